// The trial of locator candidates: a reply proves nothing by itself, so each candidate is tried
// over the pinned websocket with a probe hello, and only a `probed` connection notice proved with
// the credential's key makes it the desktop. Candidates are tried one at a time, in order of
// admission.

#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/locator/detail/companion_locator_client_private.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"

#include <variant>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

QString const connection_ownership_capability = u"connection.ownership"_s;

} // namespace

// Takes the oldest pending candidate and opens its websocket. It does nothing when the session has
// changed, a trial is already running or the queue is empty, so a scheduled call that comes too
// late is harmless.
void Companion_locator_client::Private::try_next_candidate(std::uint64_t session_generation)
{
    if (!is_current(session_generation) || session->active || session->pending.isEmpty())
        return;
    Locator_candidate const candidate = session->pending.takeFirst();
    session->active = candidate;
    // Each trial gets its own number. Handlers capture it with the session generation, so a late
    // signal from an earlier candidate's websocket or timer fails is_current_trial and is ignored.
    std::uint64_t const trial = ++session->attempt_counter;
    session->active_attempt = trial;

    auto* const websocket = new Companion_websocket(q);
    session->websocket = websocket;
    std::uint64_t const g = session_generation;
    // All handlers are connected before open is called, since open can emit before it returns.
    QObject::connect(websocket, &Companion_websocket::trusted_connected, q,
        [this, g, trial] { send_probe_hello(g, trial); });
    // Nothing was proved by the peer, so the failure is recorded as not authenticated, with the
    // expected installation.
    QObject::connect(websocket, &Companion_websocket::trust_rejected, q,
        [this, g, trial] { fail_authentication(g, trial, false, settings.installation_id); });
    QObject::connect(websocket, &Companion_websocket::error_occurred, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::connection_failed); });
    QObject::connect(websocket, &Companion_websocket::disconnected, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::connection_failed); });
    QObject::connect(websocket, &Companion_websocket::text_message_received, q,
        [this, g, trial](QString const& text) { check_notice(g, trial, text); });
    // The timer is shared by all trials. Dropping the previous handler keeps one expiry from
    // calling reject once for each trial so far.
    QObject::disconnect(&attempt_timer, nullptr, q, nullptr);
    QObject::connect(&attempt_timer, &QTimer::timeout, q,
        [this, g, trial] { reject(g, trial, Locator_error_code::attempt_timed_out); });

    Companion_websocket_target const target { candidate.endpoint, settings.installation_id,
        settings.leaf_certificate_sha256, candidate.local_address };
    // A refused open reports `trust_rejected` before it returns, and its handlers may delete
    // the client.
    QPointer<Companion_locator_client> const guard(q);
    bool const opened = websocket->open(target, nullptr);
    // A handler run inside open may have ended this trial already. Going on would start the timer
    // for a finished trial or reject it twice.
    if (!guard || !is_current_trial(g, trial))
        return;
    // One timeout spans connecting, the hello and the notice; it is not restarted when the
    // connection comes up.
    if (opened)
        attempt_timer.start(settings.attempt_timeout_ms);
    else
        reject(g, trial, Locator_error_code::connection_failed);
}

bool Companion_locator_client::Private::is_current_trial(
    std::uint64_t session_generation, std::uint64_t trial) const
{
    // The session test comes first, so an outdated generation is refused before the trial fields
    // are read.
    return is_current(session_generation) && session->active && session->active_attempt == trial;
}

// Runs on trusted_connected, so the credential is sent only after the websocket has reported the
// peer as trusted.
void Companion_locator_client::Private::send_probe_hello(
    std::uint64_t session_generation, std::uint64_t trial)
{
    if (!is_current_trial(session_generation, trial) || !session->websocket)
        return;
    Hello_message hello;
    hello.protocol_major = 1;
    hello.protocol_minor = 0;
    hello.installation_id = settings.installation_id;
    hello.client_id = settings.client_id;
    hello.credential_id = settings.credential_id;
    hello.credential = settings.credential;
    hello.capability_versions = { { connection_ownership_capability, { 1 } } };
    // The same attempt that answers_probe later compares with the notice, which ties the answer to
    // this search.
    hello.connection_attempt = session->connection_attempt;
    // The hello carries the credential: its encoded copies are wiped once sent.
    QByteArray bytes = encode_message(Companion_message(std::move(hello)), nullptr);
    if (bytes.isEmpty()) {
        reject(session_generation, trial, Locator_error_code::connection_failed);
        return;
    }
    QString text = QString::fromUtf8(bytes);
    // Wiped as soon as the text form exists, before sending, so the later exits need not handle
    // this copy.
    secure_wipe(bytes);
    qint64 const sent = session->websocket->send_text_message(text);
    secure_wipe(text);
    // The result is tested after the wipe, so the text is wiped whether or not sending worked.
    if (sent < 0)
        reject(session_generation, trial, Locator_error_code::connection_failed);
}

// A notice with the right attempt id but another credential, generation or intent is not an
// answer. The installation is left out here on purpose of order: check_notice compares it
// afterwards, because a mismatch there takes a different failure path.
bool Companion_locator_client::Private::answers_probe(Connection_notice const& notice) const
{
    Connection_attempt const& probe = session->connection_attempt;
    return notice.kind == Connection_notice_kind::probed
        && notice.credential_id == settings.credential_id
        && notice.attempt.attempt_id == probe.attempt_id
        && notice.attempt.generation == probe.generation
        && notice.attempt.intent == Connection_intent::probe;
}

// The first text message decides the trial: each path below selects the candidate, rejects it or
// ends the round, and none waits for a second message.
void Companion_locator_client::Private::check_notice(
    std::uint64_t session_generation, std::uint64_t trial, QString const& text)
{
    if (!is_current_trial(session_generation, trial))
        return;
    Decode_result const decoded = decode_message(text.toUtf8(), Message_size_class::standard);
    // The kind is checked before std::get below, which throws if the variant holds another message
    // type.
    if (!decoded.message || message_kind(*decoded.message) != Message_kind::response) {
        reject(session_generation, trial, Locator_error_code::connection_failed);
        return;
    }
    QByteArray key = connection_notice_key(settings.credential);
    std::optional<Connection_notice> const notice =
        decode_connection_notice(std::get<Response_message>(*decoded.message), key);
    // The derived key is wiped before the result is looked at, so that both the accepting and
    // refusing paths run without it.
    secure_wipe(key);
    if (!notice || !answers_probe(*notice)) {
        reject(session_generation, trial, Locator_error_code::connection_failed);
        return;
    }
    // The notice was proved with the key yet names another installation, so it is recorded as
    // authenticated with the id it reported, and the round supplies the reason.
    if (notice->installation_id != settings.installation_id) {
        fail_authentication(session_generation, trial, true, notice->installation_id);
        return;
    }
    // A matching notice is still not enough: the round has the last word, and only `none` lets the
    // candidate be selected.
    Locator_error_code const outcome = session->round.record_authentication(
        *session->active, true, notice->installation_id, now());
    if (outcome == Locator_error_code::round_expired) {
        expire_round(session_generation);
        return;
    }
    if (outcome != Locator_error_code::none) {
        reject(session_generation, trial, outcome);
        return;
    }
    // The search is over before anyone hears of it.
    Locator_candidate const selected = *session->active;
    // The candidate is copied first, since its endpoint and address are needed for the signal
    // after the session has been cleared.
    clear_session();
    Q_EMIT q->endpoint_authenticated(selected.endpoint, selected.local_address);
}

// Serves both a refused trust check and a proved notice from the wrong installation. Unlike
// reject, it takes no code from the caller; the reason comes from the round.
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
    // The failure is recorded even when the caller already knows the code. That code is reported
    // only if the round answers `none`; for example, a timeout stays attempt_timed_out unless the
    // round refuses the record with its own code.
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
    // Emptying `active` makes is_current_trial false from here on, so anything that still arrives
    // for this trial is ignored.
    Locator_candidate const candidate = *std::exchange(session->active, std::nullopt);
    session->active_attempt = 0;
    close_websocket(websocket);
    // The next trial starts from the event loop, not inside the websocket or timer handler that
    // led here. With q as context the call is dropped if a listener deletes the client, and the
    // generation stops it if the session has changed.
    QTimer::singleShot(
        0, q, [this, session_generation] { try_next_candidate(session_generation); });
    // Last: the state is consistent and the next trial only scheduled.
    Q_EMIT q->candidate_rejected(candidate.endpoint, reason);
}

void Companion_locator_client::Private::expire_round(std::uint64_t session_generation)
{
    if (!is_current(session_generation))
        return;
    // Copied before the session is cleared. It also decides the signals: with a candidate on
    // trial, its rejection is emitted before the failure of the whole search; otherwise only the
    // failure is.
    std::optional<QUrl> const active_endpoint =
        session->active ? std::optional<QUrl>(session->active->endpoint) : std::nullopt;
    clear_session();
    if (!active_endpoint) {
        Q_EMIT q->reacquisition_failed(Locator_error_code::round_expired);
        return;
    }
    QPointer<Companion_locator_client> const guard(q);
    Q_EMIT q->candidate_rejected(*active_endpoint, Locator_error_code::attempt_timed_out);
    // A listener of the first signal may have deleted the client or begun a new search; the
    // failure must not then be emitted for the old one.
    if (guard && generation == session_generation)
        Q_EMIT q->reacquisition_failed(Locator_error_code::round_expired);
}

void Companion_locator_client::Private::close_websocket(Companion_websocket* websocket)
{
    if (!websocket)
        return;
    // Disconnected before abort, so that signals caused by aborting do not come back as another
    // rejection. Deletion is deferred because this can run inside a signal of the same websocket.
    QObject::disconnect(websocket, nullptr, nullptr, nullptr);
    websocket->abort();
    websocket->deleteLater();
}

} // namespace corvantic::companion
