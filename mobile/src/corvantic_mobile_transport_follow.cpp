/*
 * Asks the desktop to follow one chosen session and one chosen repository, and checks the answers
 * before their generations are kept. A selection is stored and the state of the old one dropped
 * and announced before the request goes out under a new id, so an answer can be compared with what
 * was last asked for. The accepted repository generation is then the key for stopping line history
 * and for reading a commit message: requests and answers that do not fit it are turned down.
 * Signals can run connected slots at once, and those may change this object, so a Guard is
 * consulted between emits before work goes on.
 */
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/repository/repository_commits.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/repository/repository_fields.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/desktop_event_mapping.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QJsonArray>
#include <QUuid>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

// A random UUID of 36 characters without braces. Answers to the line-history and commit-message
// requests are matched by comparing this string with the one kept when the request was sent.
QString new_request_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// A record without a "capabilities" array reads as an empty array and so gives false. Both
// following a session and preparing its presentation depend on this entry.
bool lists_session_log_read(QJsonObject const& record)
{
    return record.value("capabilities"_L1).toArray().contains(QJsonValue(u"session_log.read"_s));
}

// With error and text left out, the message carries only the repository, generation and oid.
// Unusable and replaced requests are answered that way, so the receiver gets a reply without an
// error to show.
Mirrored_repository_commit_message commit_message(QString const& repository_id, quint64 generation,
    QString const& oid, QString const& error = {}, QString const& text = {})
{
    return { repository_id, generation, oid, false, error, text };
}

bool is_object_id(QString const& oid)
{
    // The lengths are those of SHA-1 and SHA-256 digests in hex, 20 and 32 bytes at two digits a
    // byte. An abbreviated id of 7 digits or one with upper-case digits is refused before a
    // request is built.
    return (oid.size() == 40 || oid.size() == 64) && corvantic::companion::is_lowercase_hex(oid);
}

} // namespace

// Session follow.

void Corvantic_mobile_transport_source::select_session(QString const& session_id)
{
    // An empty id is a valid choice and means that no session is selected. It is stored before the
    // canvas is cleared, because clear_terminal_canvas announces the reset under
    // m_selected_session_id and must name the new session.
    m_selected_session_id = session_id;
    clear_terminal_viewport_bookkeeping();
    end_session_restart();
    Guard const guard(this);
    clear_terminal_canvas(true);
    if (!guard.holds())
        return;
    Q_EMIT session_log_reset(session_id, {});
    if (!guard.holds())
        return;
    // Comes last so that listeners have dropped the old canvas and log before the desktop is asked
    // for the new session.
    refollow_selected_session();
}

void Corvantic_mobile_transport_source::refollow_selected_session()
{
    // The old request id and generation are dropped ahead of the early returns below. A session
    // that cannot be followed yet therefore leaves no generation of the previous one behind, while
    // m_follow_session_id already names the one that is wanted.
    m_follow_request_id.clear();
    m_follow_session_id = m_selected_session_id;
    m_follow_generation.reset();
    if (m_phase != Transport_phase::established)
        return;
    // A session is asked for only once it has been observed and its record lists session_log.read.
    // An empty selection has no record to look up and goes straight on to the request, where it is
    // sent as JSON null.
    if (!m_selected_session_id.isEmpty()) {
        auto const observed = m_observed_sessions.constFind(m_selected_session_id);
        if (observed == m_observed_sessions.cend() || !lists_session_log_read(observed->record))
            return;
    }
    m_follow_request_id = new_request_id();
    QJsonObject const arguments { { "session_id"_L1,
        m_selected_session_id.isEmpty() ? QJsonValue(QJsonValue::Null)
                                        : QJsonValue(m_selected_session_id) } };
    if (!send_request(m_follow_request_id, u"session.follow"_s, arguments))
        close_and_reconnect(
            u"Could not request the selected session activity."_s, protocol_failure);
}

void Corvantic_mobile_transport_source::handle_follow_response(Response_message const& response)
{
    if (response.ok) {
        // The result is judged against the session last asked for. Either fault drops the
        // connection before the generation is stored, so m_follow_generation is set only from a
        // result that passed the check.
        Follow_result_check const check = check_follow_result(response.result, m_follow_session_id);
        switch (check.fault) {
        case Follow_result_check::Fault::result:
            close_and_reconnect(u"Desktop returned an invalid follow result."_s, protocol_failure);
            return;
        case Follow_result_check::Fault::generation:
            close_and_reconnect(
                u"Desktop returned an invalid follow generation."_s, protocol_failure);
            return;
        case Follow_result_check::Fault::none:
            break;
        }
        m_follow_generation = check.generation;
        publish_capabilities();
        return;
    }
    if (response.error) {
        Guard const guard(this);
        Q_EMIT repository_notice(response.error->message);
        if (!guard.holds())
            return;
        // The selected session no longer exists on the desktop, so the selection is emptied, which
        // also sends a new follow with null. Without the test for a nonempty id, a not_found
        // answer to that null request would select the empty session again and repeat without end.
        if (response.error->code == "not_found"_L1 && !m_follow_session_id.isEmpty()
            && m_follow_session_id == m_selected_session_id) {
            select_session({});
            return;
        }
    }
    // Reached for other errors and for a failed answer without an error object. The selection
    // stays, but it has no generation.
    m_follow_generation.reset();
    publish_capabilities();
}

// Drops what belongs to the current follow but keeps m_selected_session_id, so
// refollow_selected_session can ask for the same session again. Unlike clear_terminal_canvas, it
// does not itself publish capabilities or emit the canvas reset.
void Corvantic_mobile_transport_source::clear_follow_state()
{
    forget_terminal_canvas_presentation_request();
    m_frame_images_assembler.reset();
    m_coverage_images_assembler.reset();
    m_canvas_row_coverage.reset();
    m_terminal_canvas.reset();
    m_canvas_payload = {};
    m_canvas_binary_payload.clear();
    m_consecutive_presentation_faults = 0;
    m_follow_request_id.clear();
    m_follow_session_id.clear();
    m_follow_generation.reset();
    clear_terminal_viewport_bookkeeping();
    m_session_restart_request_id.clear();
    m_session_restart_status_request_id.clear();
    m_canvas_identity.reset();
    m_current_terminal_input_target.reset();
    retire_terminal_viewport_return_to_tail_if_stale();
}

void Corvantic_mobile_transport_source::clear_terminal_canvas(bool forget_presentation)
{
    clear_terminal_viewport_bookkeeping();
    m_frame_images_assembler.reset();
    m_coverage_images_assembler.reset();
    m_canvas_row_coverage.reset();
    m_terminal_canvas.reset();
    m_canvas_payload = {};
    m_canvas_binary_payload.clear();
    // With false, the canvas content goes but the presentation request, canvas identity, input
    // target and fault count survive. Two faults counted before such a clear are still two
    // afterwards.
    if (forget_presentation) {
        forget_terminal_canvas_presentation_request();
        m_canvas_identity.reset();
        m_current_terminal_input_target.reset();
        m_consecutive_presentation_faults = 0;
    }
    Guard const guard(this);
    publish_capabilities();
    if (guard.holds())
        Q_EMIT terminal_canvas_reset(m_selected_session_id);
}

// An empty id cancels quietly, while a malformed id or a connection that is not established is
// answered with false at once. Otherwise the session is remembered, and true is emitted when its
// record lists session_log.read. If it does not yet, a later call with the same id checks again.
void Corvantic_mobile_transport_source::prepare_session_presentation(QString const& session_id)
{
    if (session_id.isEmpty()) {
        m_presentation_timer.stop();
        m_presentation_session_id.clear();
        m_presentation_prepared = false;
        return;
    }
    if (m_phase != Transport_phase::established
        || !corvantic::companion::is_canonical_identity(session_id)) {
        m_presentation_timer.stop();
        m_presentation_session_id.clear();
        m_presentation_prepared = false;
        Q_EMIT session_presentation_prepared(session_id, false);
        return;
    }
    // Only a change of session restarts the timer. Repeated calls for the same session cannot push
    // its timeout back.
    if (session_id != m_presentation_session_id) {
        m_presentation_session_id = session_id;
        m_presentation_prepared = false;
        m_presentation_timer.start();
    }
    auto const observed = m_observed_sessions.constFind(session_id);
    if (observed != m_observed_sessions.cend() && lists_session_log_read(observed->record)
        && !m_presentation_prepared) {
        // Set before the emit, so a slot that calls back with the same id does not cause a second
        // signal.
        m_presentation_prepared = true;
        Q_EMIT session_presentation_prepared(session_id, true);
    }
}

// Unsent terminal input of the selected desktop, dropped for good.
void Corvantic_mobile_transport_source::discard_retained_terminal_input(QString const& cause)
{
    auto const retained = m_retained_terminal_input.constFind(m_selected_desktop_id);
    if (m_terminal_input_outbox.isEmpty() && retained == m_retained_terminal_input.cend())
        return;
    // Written before the input is removed, while there are still items to count.
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_COMPANION_TERMINAL_INPUT side=companion milestone=dropped items=%1 cause=%2"_s
            .arg(QString::number(retained_terminal_input_item_count()), cause),
        mobile_diagnostic_category());
    // Input kept under other desktop ids is left in place.
    m_retained_terminal_input.remove(m_selected_desktop_id);
    m_terminal_input_outbox.clear();
    m_terminal_input_target.reset();
    m_terminal_input_owner_removed = false;
    m_terminal_input_indeterminate = false;
    Guard const guard(this);
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    if (guard.holds())
        publish_capabilities();
}

// Repository follow.

void Corvantic_mobile_transport_source::select_repository(QString const& repository_id)
{
    // The old follow and both pending requests are dropped before the first emit. A late answer to
    // one of them then finds no matching id. m_requested_repository_id holds what the answer must
    // name, and m_followed_repository_id stays empty until an answer is accepted.
    m_selected_repository_id = repository_id;
    m_repository_follow_request_id.clear();
    m_pending_line_history_stop.reset();
    m_pending_commit_message.reset();
    m_requested_repository_id = repository_id;
    m_followed_repository_id.clear();
    m_repository_follow_generation.reset();
    Guard const guard(this);
    Q_EMIT repository_detail_changed({});
    if (!guard.holds())
        return;
    Q_EMIT repository_commits_changed({});
    if (!guard.holds())
        return;
    Q_EMIT repository_commit_message_changed({});
    if (!guard.holds())
        return;
    // A capability that was not negotiated reads as version 0, which is handed to the version
    // check like any other value.
    if (m_phase == Transport_phase::established
        && corvantic::companion::repository_detail_version_supported(
            m_negotiated_capabilities.value(u"repository_detail.read"_s, 0))) {
        m_repository_follow_request_id = new_request_id();
        QJsonObject const arguments { { "repository_id"_L1,
            repository_id.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(repository_id) } };
        if (!send_request(m_repository_follow_request_id, u"repository.follow"_s, arguments))
            close_and_reconnect(u"Could not request the selected repository."_s, protocol_failure);
        return;
    }
    // Clearing the selection needs no notice, since there is no repository whose detail could be
    // missing.
    if (repository_id.isEmpty())
        return;
    Q_EMIT repository_notice(u"Repository detail is unavailable from this desktop."_s);
    if (guard.holds())
        publish_repository_unavailable(repository_id);
}

void Corvantic_mobile_transport_source::handle_repository_follow_response(
    Response_message const& response)
{
    m_repository_follow_request_id.clear();
    Guard const guard(this);
    bool accepted = false;
    if (response.ok) {
        bool const valid = corvantic::companion::validate_repository_follow_result(response.result,
            m_negotiated_capabilities.value(u"repository_detail.read"_s, 0), u"result"_s)
                               .ok();
        QString const repository_id = response.result.value("repository_id"_L1).toString();
        std::optional<quint64> const generation = payload_generation(response.result);
        // A null repository_id reads as an empty string and so matches a request that was sent
        // with null. Generation 0 is refused here, as it is by the two requests that later quote
        // the generation.
        if (valid && repository_id == m_requested_repository_id && generation && *generation != 0) {
            m_followed_repository_id = repository_id;
            m_repository_follow_generation = generation;
            accepted = true;
        }
    } else if (response.error) {
        Q_EMIT repository_notice(response.error->message);
        if (!guard.holds())
            return;
    }
    // A successful answer that failed the checks ends here too, though without a notice of its
    // own. The requested id is cleared last because this call still needs it.
    if (!accepted)
        publish_repository_unavailable(m_requested_repository_id);
    if (guard.holds())
        m_requested_repository_id.clear();
}

// Sends a detail that names the repository and marks its sections unavailable, unlike the empty
// values that clear the view. The commit history travels in its own signal with its own text.
void Corvantic_mobile_transport_source::publish_repository_unavailable(QString const& repository_id)
{
    Mirrored_load_state const unavailable { false, u"Repository detail is unavailable."_s };
    Mirrored_repository_detail detail;
    detail.repository_id = repository_id;
    detail.detail_state = unavailable;
    detail.branches_state = unavailable;
    detail.line_count_history_state = unavailable;
    detail.workflows_state = unavailable;
    detail.workflow_runs_state = unavailable;
    Guard const guard(this);
    Q_EMIT repository_detail_changed(detail);
    if (!guard.holds())
        return;
    Mirrored_repository_commits commits;
    commits.repository_id = repository_id;
    commits.commits_state = { false, u"Repository commit history is unavailable."_s };
    Q_EMIT repository_commits_changed(commits);
}

// Forgets the follow and empties the three views, but keeps m_selected_repository_id and sends
// nothing to the desktop. The members are reset before the first emit, so a slot that calls back
// in finds no followed repository.
void Corvantic_mobile_transport_source::clear_repository_follow_state()
{
    m_repository_follow_request_id.clear();
    m_pending_line_history_stop.reset();
    m_pending_commit_message.reset();
    m_requested_repository_id.clear();
    m_followed_repository_id.clear();
    m_repository_follow_generation.reset();
    Guard const guard(this);
    Q_EMIT repository_detail_changed({});
    if (!guard.holds())
        return;
    Q_EMIT repository_commits_changed({});
    if (guard.holds())
        Q_EMIT repository_commit_message_changed({});
}

bool Corvantic_mobile_transport_source::stop_repository_line_history(
    QString const& repository_id, quint64 generation)
{
    // The stop must name exactly the repository and generation being followed. An empty
    // m_repository_follow_generation compares unequal to any number, so nothing is sent before a
    // follow has been accepted.
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"repository_line_history.control"_s, 0) != 1
        || !corvantic::companion::is_canonical_identity(repository_id) || generation == 0
        || repository_id != m_followed_repository_id
        || m_repository_follow_generation != generation)
        return false;
    // One stop is in flight at a time. A second call before the answer returns true without
    // sending anything.
    if (m_pending_line_history_stop)
        return true;
    QString const request_id = new_request_id();
    // The generation is sent as decimal text, which keeps all 64 bits. A JSON number read as a
    // double is exact for whole numbers only up to 9007199254740992.
    if (send_request(request_id, u"repository.line_history.stop"_s,
            { { "repository_id"_L1, repository_id },
                { "generation"_L1, QString::number(generation) } })) {
        // Recorded only after the send succeeded, so a failed send from an idle state leaves
        // nothing pending to block another try.
        m_pending_line_history_stop = { request_id, repository_id, generation };
        return true;
    }
    Q_EMIT repository_notice(u"Line-count history could not be stopped."_s);
    return false;
}

bool Corvantic_mobile_transport_source::handle_repository_line_history_stop_response(
    Response_message const& response)
{
    // False means that the response belongs to some other request. Once the id matches, the result
    // is true whatever the outcome was.
    if (!m_pending_line_history_stop
        || response.request_id != m_pending_line_history_stop->request_id)
        return false;
    Pending_repository_line_history_stop const stop =
        *std::exchange(m_pending_line_history_stop, {});
    // The follow has changed since the stop was sent, so its outcome no longer matters and no
    // notice is shown.
    if (stop.repository_id != m_followed_repository_id
        || m_repository_follow_generation != stop.generation)
        return true;
    QString const failed = u"Line-count history could not be stopped."_s;
    if (response.ok) {
        bool const stopped = corvantic::companion::validate_repository_line_history_stop_result(
                                 response.result, u"result"_s)
                                 .ok()
            && response.result.value("repository_id"_L1).toString() == stop.repository_id
            && payload_generation(response.result) == stop.generation;
        // Success gives no signal from here; only a failure is reported.
        if (!stopped)
            Q_EMIT repository_notice(failed);
        return true;
    }
    Q_EMIT repository_notice(response.error ? response.error->message : failed);
    return true;
}

bool Corvantic_mobile_transport_source::request_repository_commit_message(
    QString const& repository_id, quint64 generation, QString const& oid)
{
    bool const usable = m_negotiated_capabilities.value(u"repository_commit_message.read"_s, 0) == 1
        && m_phase == Transport_phase::established && !repository_id.isEmpty()
        && corvantic::companion::is_canonical_identity(repository_id) && generation != 0
        && is_object_id(oid) && repository_id == m_followed_repository_id
        && m_repository_follow_generation == generation;
    if (!usable) {
        Q_EMIT repository_commit_message_changed(commit_message(repository_id, generation, oid));
        return false;
    }
    Guard const guard(this);
    // Only one read is tracked. If another commit was pending, its requester gets an empty
    // message, and the new request then takes its place. Repeating the same commit skips this
    // message but still sends again under a new id.
    if (m_pending_commit_message
        && (m_pending_commit_message->repository_id != repository_id
            || m_pending_commit_message->generation != generation
            || m_pending_commit_message->oid != oid)) {
        Q_EMIT repository_commit_message_changed(
            commit_message(m_pending_commit_message->repository_id,
                m_pending_commit_message->generation, m_pending_commit_message->oid));
        if (!guard.holds())
            return false;
    }
    QString const request_id = new_request_id();
    if (send_request(request_id, u"repository.commit_message.read"_s,
            { { "repository_id"_L1, repository_id },
                { "generation"_L1, QString::number(generation) }, { "oid"_L1, oid } })) {
        m_pending_commit_message = { request_id, repository_id, generation, oid };
        return true;
    }
    Q_EMIT repository_commit_message_changed(commit_message(
        repository_id, generation, oid, u"This commit message could not be requested."_s));
    return false;
}

bool Corvantic_mobile_transport_source::handle_repository_commit_message_response(
    Response_message const& response)
{
    if (!m_pending_commit_message || response.request_id != m_pending_commit_message->request_id)
        return false;
    // Taken out before the emits below, so a slot may ask for another commit without this one
    // being in the way.
    Pending_repository_commit_message const pending = *std::exchange(m_pending_commit_message, {});
    QString const unavailable = u"This commit message is unavailable."_s;
    if (!response.ok) {
        Q_EMIT repository_commit_message_changed(
            commit_message(pending.repository_id, pending.generation, pending.oid,
                response.error ? response.error->message : unavailable));
        return true;
    }
    QJsonObject const& result = response.result;
    // The result must fit both the request and the repository followed now. A correct answer that
    // arrives after the follow changed is thus reported as unavailable. A result without a
    // generation yields an empty optional, which equals no number and fails too.
    bool const valid =
        corvantic::companion::validate_repository_commit_message_result(result,
            m_negotiated_capabilities.value(u"repository_commit_message.read"_s, 0), u"result"_s)
            .ok()
        && result.value("repository_id"_L1).toString() == pending.repository_id
        && result.value("oid"_L1).toString() == pending.oid
        && payload_generation(result) == pending.generation
        && m_followed_repository_id == pending.repository_id
        && m_repository_follow_generation == pending.generation;
    Q_EMIT repository_commit_message_changed(valid
            ? commit_message(pending.repository_id, pending.generation, pending.oid, {},
                  result.value("full_message"_L1).toString())
            : commit_message(pending.repository_id, pending.generation, pending.oid, unavailable));
    return true;
}

} // namespace corvantic_mobile
