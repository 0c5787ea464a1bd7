// The trial of locator candidates: a reply proves nothing by itself, so each candidate is tried
// over the pinned websocket with a probe hello, and only a `probed` connection notice proved with
// the credential's key makes it the desktop. Candidates are tried one at a time, in order of
// admission.

#include "companion/channels/companion_websocket.h"
#include "companion/locator/detail/companion_locator_client_private.h"

namespace corvantic::companion {

void Companion_locator_client::Private::try_next_candidate(std::uint64_t session_generation)
{
    if (!is_current(session_generation) || session->active || session->pending.isEmpty())
        return;
    Locator_candidate const candidate = session->pending.takeFirst();
    session->active = candidate;
    std::uint64_t const trial = ++session->attempt_counter;
    session->active_attempt = trial;

    auto* const websocket = new Companion_websocket(q);
    session->websocket = websocket;
    std::uint64_t const g = session_generation;
    QObject::connect(websocket, &Companion_websocket::trusted_connected, q,
        [this, g, trial] { send_probe_hello(g, trial); });
    QObject::connect(websocket, &Companion_websocket::trust_rejected, q,
        [this, g, trial] { fail_authentication(g, trial, false, settings.installation_id); });
    QObject::connect(websocket, &Companion_websocket::error_occurred, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::connection_failed); });
    QObject::connect(websocket, &Companion_websocket::disconnected, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::connection_failed); });
    QObject::connect(websocket, &Companion_websocket::text_message_received, q,
        [this, g, trial](QString const& text) { check_notice(g, trial, text); });
    QObject::disconnect(&attempt_timer, nullptr, q, nullptr);
    QObject::connect(&attempt_timer, &QTimer::timeout, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::attempt_timed_out); });

    Companion_websocket_target const target { candidate.endpoint, settings.installation_id,
        settings.leaf_certificate_sha256, candidate.local_address };
    // A refused open reports `trust_rejected` before it returns, and its handlers may delete
    // the client.
    QPointer<Companion_locator_client> const guard(q);
    bool const opened = websocket->open(target, nullptr);
    if (!guard || !is_current_trial(g, trial))
        return;
    if (opened)
        attempt_timer.start(settings.attempt_timeout_ms);
    else
        reject(g, trial, Locator_error_code::connection_failed);
}

bool Companion_locator_client::Private::is_current_trial(
    std::uint64_t session_generation, std::uint64_t trial) const
{
    return is_current(session_generation) && session->active && session->active_attempt == trial;
}

void Companion_locator_client::Private::send_probe_hello(
    std::uint64_t session_generation, std::uint64_t trial)
{
    if (!is_current_trial(session_generation, trial) || !session->websocket)
        return;
    // The hello needs the message encoder.
    reject(session_generation, trial, Locator_error_code::connection_failed);
}

void Companion_locator_client::Private::check_notice(
    std::uint64_t session_generation, std::uint64_t trial, QString const&)
{
    if (!is_current_trial(session_generation, trial))
        return;
    reject(session_generation, trial, Locator_error_code::connection_failed);
}

void Companion_locator_client::Private::fail_authentication(std::uint64_t session_generation,
    std::uint64_t trial, bool authenticated, QString const& installation_id)
{
    if (!is_current_trial(session_generation, trial))
        return;
    Locator_error_code const reason = session->round.record_authentication(
        *session->active, authenticated, installation_id, now());
    if (reason == Locator_error_code::round_expired)
        expire_round(session_generation);
    else
        complete_rejection(session_generation, trial, reason);
}

void Companion_locator_client::Private::reject(
    std::uint64_t session_generation, std::uint64_t trial, Locator_error_code code)
{
    if (!is_current_trial(session_generation, trial))
        return;
    Locator_error_code const refused =
        session->round.record_candidate_failure(*session->active, now());
    if (refused == Locator_error_code::round_expired)
        expire_round(session_generation);
    else
        complete_rejection(
            session_generation, trial, refused == Locator_error_code::none ? code : refused);
}

void Companion_locator_client::Private::complete_rejection(
    std::uint64_t session_generation, std::uint64_t trial, Locator_error_code reason)
{
    if (!is_current_trial(session_generation, trial))
        return;
    attempt_timer.stop();
    QObject::disconnect(&attempt_timer, nullptr, q, nullptr);
    Companion_websocket* const websocket = session->websocket.data();
    session->websocket.clear();
    Locator_candidate const candidate = *std::exchange(session->active, std::nullopt);
    session->active_attempt = 0;
    close_websocket(websocket);
    QTimer::singleShot(
        0, q, [this, session_generation] { try_next_candidate(session_generation); });
    // Last: the state is consistent and the next trial only scheduled.
    Q_EMIT q->candidate_rejected(candidate.endpoint, reason);
}

void Companion_locator_client::Private::expire_round(std::uint64_t session_generation)
{
    if (!is_current(session_generation))
        return;
    std::optional<QUrl> const active_endpoint =
        session->active ? std::optional<QUrl>(session->active->endpoint) : std::nullopt;
    clear_session();
    if (!active_endpoint) {
        Q_EMIT q->reacquisition_failed(Locator_error_code::round_expired);
        return;
    }
    QPointer<Companion_locator_client> const guard(q);
    Q_EMIT q->candidate_rejected(*active_endpoint, Locator_error_code::attempt_timed_out);
    if (guard && generation == session_generation)
        Q_EMIT q->reacquisition_failed(Locator_error_code::round_expired);
}

void Companion_locator_client::Private::close_websocket(Companion_websocket* websocket)
{
    if (!websocket)
        return;
    QObject::disconnect(websocket, nullptr, nullptr, nullptr);
    websocket->abort();
    websocket->deleteLater();
}

} // namespace corvantic::companion
