/*
 * Takes one session restart from the user's request to the selection of the replacement session.
 * Submitting stores a pending record and sends the request, and an accepting answer adds an
 * accepted record beside it. Reconciling asks for the outcome when neither an answer nor an
 * acceptance is at hand, then selects the replacement once its log can be read. The pending record
 * carries the desktop epoch and authorization scope it was made under, and if either has changed
 * the restart is given up rather than sent again. Calls that can run other code are followed by a
 * guard test before members are touched.
 */
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QJsonArray>
#include <QUuid>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_message;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

// Gives 36 lower-case characters with hyphens and no braces. Each call makes a new id, so a status
// query stays distinct from the restart it asks about.
QString fresh_restart_request_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// A record without a capabilities array counts as not listing it, since toArray then yields an
// empty array.
bool lists_session_log_read(QJsonObject const& record)
{
    return record.value("capabilities"_L1).toArray().contains(QJsonValue(u"session_log.read"_s));
}

} // namespace

namespace transport_detail {

// Accepts exactly three shapes and returns nullopt for everything else, which the caller treats as
// a protocol failure. The size tests reject extra members: "failed" alone passes, but "failed"
// with a session_id has size 2 and does not.
std::optional<Session_restart_status> read_session_restart_status(Response_message const& response)
{
    if (!response.ok)
        return std::nullopt;
    QJsonObject const& result = response.result;
    QJsonValue const state = result.value("state"_L1);
    if (state == "failed"_L1 && result.size() == 1)
        return Session_restart_status { Session_restart_status::State::failed, {} };
    if (state == "unknown"_L1 && result.size() == 1)
        return Session_restart_status { Session_restart_status::State::unknown, {} };
    // Only "completed" carries a session id, and it must be a canonical identity because it is
    // later looked up and selected as a session.
    QJsonValue const session = result.value("session_id"_L1);
    if (state == "completed"_L1 && result.size() == 2 && session.isString()
        && corvantic::companion::is_canonical_identity(session.toString()))
        return Session_restart_status { Session_restart_status::State::completed,
            session.toString() };
    return std::nullopt;
}

} // namespace transport_detail

// The pending record keeps this true between the desktop's acceptance and the selection of the
// replacement, when no restart request is outstanding any more.
bool Corvantic_mobile_transport_source::session_restart_in_progress() const
{
    return !m_session_restart_request_id.isEmpty() || m_accepted_session_restart
        || m_pending_session_restart;
}

// Forgets the restart on this side only; nothing is sent to the desktop. All four members go
// together, so that a late answer finds no id to match and a new restart is not blocked.
void Corvantic_mobile_transport_source::end_session_restart()
{
    m_pending_session_restart.reset();
    m_session_restart_request_id.clear();
    m_session_restart_status_request_id.clear();
    m_accepted_session_restart.reset();
}

// True means the request was sent, not that the desktop accepted it. A paused handover and a
// restart already in progress are refused without a notice; the other refusals explain themselves.
bool Corvantic_mobile_transport_source::submit_session_restart()
{
    if (handover_sends_paused())
        return false;
    if (session_action_guard_up()) {
        Q_EMIT repository_notice(u"Check or acknowledge the unconfirmed action in Sessions before "
                                 u"starting another desktop action."_s);
        return false;
    }
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"sessions.restart"_s, 0) != 1) {
        Q_EMIT repository_notice(u"Session restart is unavailable on this connection."_s);
        return false;
    }
    if (session_restart_in_progress())
        return false;
    // The canvas describes the followed session, so the selected session must be that one, or the
    // request would pair one session's id with another's runtime and surface.
    if (!m_follow_generation || !m_canvas_identity || m_selected_session_id.isEmpty()
        || m_selected_session_id != m_follow_session_id) {
        Q_EMIT repository_notice(u"Wait for the current session state, then try again."_s);
        return false;
    }
    // Copied, because the values are needed again for the diagnostic after the send, when the
    // member may have changed.
    Canvas_identity const canvas = *m_canvas_identity;
    // A canvas left from an earlier follow is refused: with canvas follow generation 6 and current
    // generation 7, the user acted on an outdated state. Runtime generation 0 is never sent.
    if (canvas.follow_generation != *m_follow_generation || canvas.runtime_generation == 0
        || !canvas.restart_available) {
        Q_EMIT repository_notice(u"The desktop no longer offers Restart for this session."_s);
        return false;
    }

    Request_message const request { fresh_restart_request_id(), std::nullopt, u"sessions.restart"_s,
        { { "session_id"_L1, m_selected_session_id },
            { "follow_generation"_L1, QString::number(*m_follow_generation) },
            { "runtime_generation"_L1, QString::number(canvas.runtime_generation) },
            { "surface_id"_L1, QString::number(canvas.surface_id) } } };
    QString const session_id = m_selected_session_id;
    // The pending record and the request id are stored before the send, so that anything running
    // during the send already sees the restart as in progress.
    m_pending_session_restart = Pending_session_restart { request.request_id, session_id,
        m_desktop_instance_epoch, authorization_scope(), QString() };
    m_session_restart_request_id = request.request_id;
    Guard const guard(this);
    bool const sent = send_request(request);
    // Once the guard fails, only the local result may be used; members must not be touched.
    if (!guard.holds())
        return sent;
    // The request id is cleared but the pending record is left alone here. With the id still set,
    // reconcile_session_restart would keep waiting for an answer instead of asking for the status.
    if (!sent) {
        m_session_restart_request_id.clear();
        close_and_reconnect(u"Could not send the session restart request."_s, protocol_failure);
        return false;
    }
    // The three-argument form of arg fills all places in one pass, so a percent sign in one value
    // is not taken for a place marker.
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_COMPANION_RESTART side=companion milestone=submitted session=%1 "
        u"runtime_generation=%2 surface=%3 cause=user_action"_s.arg(
            corvantic::companion::diagnostic_identity_tag(session_id),
            QString::number(canvas.runtime_generation), QString::number(canvas.surface_id)),
        mobile_diagnostic_category());
    publish_capabilities();
    return true;
}

// Moves a pending restart one step forward, and may be called repeatedly: it selects the
// replacement, waits, asks for the status, or gives up. Without a pending record or an established
// connection it does nothing.
void Corvantic_mobile_transport_source::reconcile_session_restart()
{
    if (!m_pending_session_restart || m_phase != Transport_phase::established)
        return;
    Guard const guard(this);
    // Later steps need the connection as well as the guard, because sending or rebuilding can end
    // the established phase.
    auto const same_connection = [&] {
        return guard.holds() && m_phase == Transport_phase::established;
    };
    // This refers into the optional, so it must not be used once end_session_restart has reset it.
    Pending_session_restart const& pending = *m_pending_session_restart;
    if (pending.desktop_epoch == m_desktop_instance_epoch
        && pending.authorization_scope == authorization_scope()
        && m_negotiated_capabilities.value(u"sessions.restart"_s, 0) == 1) {
        if (!pending.replacement_session_id.isEmpty()) {
            // A replacement that is not yet observed, or not yet readable, leaves everything in
            // place for a later call. The id is copied for select_session, since that call could
            // reset the record that holds it.
            auto const observed = m_observed_sessions.constFind(pending.replacement_session_id);
            // The replacement is taken once the desktop lets its log be read.
            if (observed != m_observed_sessions.cend() && lists_session_log_read(observed->record))
                select_session(QString(pending.replacement_session_id));
            return;
        }
        // An outstanding restart answer, an acceptance or a status query already under way each
        // means waiting, so no second query is sent.
        if (!m_session_restart_request_id.isEmpty() || m_accepted_session_restart
            || !m_session_restart_status_request_id.isEmpty())
            return;
        // The query has its own id, while its argument names the original restart request, which
        // is how the desktop can tell which restart is meant.
        m_session_restart_status_request_id = fresh_restart_request_id();
        bool const sent = send_request(m_session_restart_status_request_id,
            u"sessions.restart.status"_s, { { "request_id"_L1, pending.request_id } });
        if (!sent && same_connection())
            close_and_reconnect(u"Could not check the session restart result."_s, protocol_failure);
        return;
    }

    // Another desktop instance, authorization or offer: the outcome can no longer be learnt.
    end_session_restart();
    // Sessions are rebuilt only after the restart state is dropped, so the rebuild does not see a
    // restart that is no longer tracked.
    bool const rebuilt = rebuild_sessions();
    if (!same_connection())
        return;
    if (!rebuilt) {
        close_and_reconnect(u"Desktop session records could not be mapped."_s, protocol_failure);
        return;
    }
    publish_capabilities();
    if (same_connection())
        Q_EMIT repository_notice(u"Session restart could not be confirmed after the desktop "
                                 u"connection changed. It was not sent again."_s);
}

// Acts on the outcome of a restart that was asked about. Completion leads on to the replacement
// session, while failure and an unknown outcome both return to the session still selected.
void Corvantic_mobile_transport_source::apply_session_restart_status_response(
    Response_message const& response)
{
    m_session_restart_status_request_id.clear();
    // Without a pending record the answer has nothing to apply to, so it is dropped without being
    // judged.
    if (!m_pending_session_restart)
        return;
    std::optional<transport_detail::Session_restart_status> const status =
        transport_detail::read_session_restart_status(response);
    if (!status) {
        close_and_reconnect(
            u"Desktop returned an invalid session restart status."_s, protocol_failure);
        return;
    }
    using State = transport_detail::Session_restart_status::State;
    // The pending record stays, now with the replacement id. Reconciling then takes its first
    // branch and either selects that session or waits for it to become readable.
    if (status->state == State::completed) {
        m_pending_session_restart->replacement_session_id = status->session_id;
        reconcile_session_restart();
        return;
    }
    // Both records go before the rebuild and the published capabilities, which should no longer
    // reflect a restart in progress.
    m_pending_session_restart.reset();
    m_accepted_session_restart.reset();
    Guard const guard(this);
    auto const same_connection = [&] {
        return guard.holds() && m_phase == Transport_phase::established;
    };
    bool const rebuilt = rebuild_sessions();
    if (!same_connection())
        return;
    if (!rebuilt) {
        close_and_reconnect(u"Desktop session records could not be mapped."_s, protocol_failure);
        return;
    }
    // The session remains selected but may have lost its follow during the restart, so it is
    // followed again before capabilities are published.
    if (!m_selected_session_id.isEmpty()) {
        refollow_selected_session();
        if (!same_connection())
            return;
    }
    publish_capabilities();
    if (!same_connection())
        return;
    Q_EMIT repository_notice(status->state == State::failed
            ? u"The session restart did not complete."_s
            : u"The session restart result is no longer available. It was not sent again."_s);
}

// Returns false only if the id matches neither outstanding request. Failures on the way still
// return true, because the answer has been consumed.
bool Corvantic_mobile_transport_source::handle_session_restart_response(
    Response_message const& response)
{
    if (!m_session_restart_status_request_id.isEmpty()
        && response.request_id == m_session_restart_status_request_id) {
        apply_session_restart_status_response(response);
        return true;
    }
    if (m_session_restart_request_id.isEmpty()
        || response.request_id != m_session_restart_request_id)
        return false;
    m_session_restart_request_id.clear();
    if (response.ok) {
        // Acceptance must be exactly one member, state "accepted". It means the desktop has taken
        // the request, not that the restart has finished.
        if (response.result.size() != 1 || response.result.value("state"_L1) != "accepted"_L1) {
            close_and_reconnect(
                u"Desktop returned an invalid session restart result."_s, protocol_failure);
            return true;
        }
        // The accepted record is built from the current selection and follow generation, so both
        // must still be there and agree.
        if (!m_follow_generation || m_selected_session_id.isEmpty()
            || m_selected_session_id != m_follow_session_id) {
            close_and_reconnect(
                u"Session follow changed during restart acceptance."_s, protocol_failure);
            return true;
        }
        // The pending record is kept beside this one, because it holds the request id needed if
        // the outcome has to be asked for later.
        m_accepted_session_restart =
            Accepted_session_restart { m_selected_session_id, *m_follow_generation };
        schedule_local_handover_progress();
        return true;
    }
    // A rejection ends the restart at once. The record is cleared before the rebuild, so sessions
    // and capabilities are published without it.
    m_pending_session_restart.reset();
    Guard const guard(this);
    bool const rebuilt = rebuild_sessions();
    if (!guard.holds())
        return true;
    if (!rebuilt) {
        close_and_reconnect(u"Desktop session records could not be mapped."_s, protocol_failure);
        return true;
    }
    publish_capabilities();
    if (!guard.holds())
        return true;
    // The desktop's own message is preferred, and the general text covers an absent error or an
    // empty message.
    Q_EMIT repository_notice(response.error && !response.error->message.isEmpty()
            ? response.error->message
            : u"The desktop rejected session restart."_s);
    return true;
}

} // namespace corvantic_mobile
