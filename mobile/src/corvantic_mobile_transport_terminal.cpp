/*
 * Carries out the phone's terminal and mutation requests to the desktop and reconciles the answers
 * with local state. Mutations are numbered and sent one at a time: pump_mutation_queue sends,
 * classify_mutation_response judges the numbers in the answer, and the reconnect and reconcile
 * methods decide whether an unanswered one is replayed, renumbered or given up. Scroll gestures,
 * return to tail, canvas presentation and viewport sizing travel outside that sequence and are
 * instead tied to the canvas identity they were made for, so a changed connection, session or
 * surface retires them. Signals and callbacks may re-enter the object, so state is settled before
 * they run and a Guard is tested afterwards.
 */
#include "companion/canvas/terminal_mouse.h"
#include "companion/canvas/terminal_presentation.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/protocol_basics.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/detail/terminal_operation_rules.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvantic_mobile {

using namespace Qt::Literals::StringLiterals;

namespace {

QString fresh_request_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;
using Pending_mutation = Corvantic_mobile_transport_source::Pending_mutation;
using transport_detail::Mutation_answer;
using transport_detail::Mutation_answer_kind;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

// Checks that the desktop used up sequence number r and now expects n. For a first send n must be
// r + 1, so 7 is answered with 8; the limit test keeps r + 1 from wrapping to 0. For a replay the
// desktop's next number was already learned at reconnect, so n must equal that number exactly, and
// r must lie below it.
bool consumed(Pending_mutation const& pending, quint64 r, quint64 n)
{
    if (pending.replay)
        return r < pending.expected_next_sequence && n == pending.expected_next_sequence;
    return r != std::numeric_limits<quint64>::max() && n == r + 1;
}

// Checks that the desktop refused the request without using its number, so the next mutation may
// carry the same one: sent as 7, answered with next 7. A replay cannot qualify.
bool unconsumed(Pending_mutation const& pending, quint64 r, quint64 n)
{
    return !pending.replay && n == r && r == pending.expected_next_sequence;
}

// Ties an accepted click to its request at two levels: the request id inside the encoded click and
// the command and session ids around it. A result that fails to decode counts as a mismatch.
bool click_result_matches(QJsonObject const& arguments, QJsonObject const& result)
{
    auto const request = corvantic::terminal_mouse::decode_request(arguments.value("command"_L1));
    auto const click = corvantic::terminal_mouse::decode_result(result.value("click"_L1));
    return request && click && request->request_id == click->request_id
        && result.value("state"_L1) == "accepted"_L1
        && result.value("command_id"_L1) == arguments.value("command_id"_L1)
        && result.value("session_id"_L1) == arguments.value("session_id"_L1);
}

// Works like the click check but also compares the action, so the result of one selection action
// cannot complete another.
bool selection_result_matches(QJsonObject const& arguments, QJsonObject const& result)
{
    auto const request =
        kzr_terminal::touch_selection_codec::decode_request(arguments.value("command"_L1));
    auto const selection =
        kzr_terminal::touch_selection_codec::decode_result(result.value("selection"_L1));
    return request && selection && request->request_id == selection->request_id
        && request->action == selection->action && result.value("state"_L1) == "accepted"_L1
        && result.value("command_id"_L1) == arguments.value("command_id"_L1)
        && result.value("session_id"_L1) == arguments.value("session_id"_L1);
}

// Codes not listed here become indeterminate, because an unfamiliar rejection does not tell
// whether the selection took effect.
kzr_terminal::Terminal_touch_selection_status selection_rejection_status(QString const& code)
{
    using Status = kzr_terminal::Terminal_touch_selection_status;
    if (code == "stale_target"_L1)
        return Status::stale_source;
    if (code == "invalid_arguments"_L1)
        return Status::invalid_request;
    if (code == "capability_unavailable"_L1 || code == "target_unavailable"_L1)
        return Status::unavailable;
    return Status::indeterminate;
}

// The command's own checks of an accepted answer.
bool accepted_result_is_valid(Pending_mutation const& pending, QJsonObject const& result)
{
    QString const& command = pending.command;
    QJsonObject const& arguments = pending.arguments;
    // A launch has no session id in its arguments to compare with, so the check is limited to the
    // form of the returned one. complete_mutation later waits for that id to be observed.
    if (command == "session.launch"_L1)
        return corvantic::companion::is_canonical_identity(
            result.value("session_id"_L1).toString());
    if (command == "workflows.dispatch"_L1)
        return result.value("state"_L1) == "accepted"_L1;
    // The two flags are checked for type and not for value: an answer with accepted set to false
    // is still well formed. The three echoed fields must equal what was sent.
    if (command == "sessions.readiness.attend"_L1)
        return result.value("accepted"_L1).isBool() && result.value("changed"_L1).isBool()
            && result.value("reason"_L1).isString()
            && result.value("session_id"_L1) == arguments.value("session_id"_L1)
            && result.value("generation"_L1) == arguments.value("generation"_L1)
            && result.value("result_token"_L1) == arguments.value("result_token"_L1);
    if (command == "terminal.input"_L1)
        return result.value("state"_L1) == "accepted"_L1
            && result.value("session_id"_L1) == arguments.value("session_id"_L1);
    if (command == "terminal.mouse_click"_L1)
        return click_result_matches(arguments, result);
    if (command == "terminal.selection"_L1)
        return selection_result_matches(arguments, result);
    // A command without a branch above is never considered validly accepted, so its successful
    // answer is classified as inconsistent. A new mutation command needs its own check here.
    return false;
}

// Groups error codes by which pair of sequence numbers may accompany them and by what recovery
// follows. classify_mutation_response turns each group into an answer.
enum class Error_rule : std::uint8_t {
    consumed,
    unconsumed,
    conflict,
    expired,
    mismatch,
    pending,
    waiter,
    unknown
};

// The table is built on the first call and kept for later ones. A code that is not in it yields
// unknown, which leads to an inconsistent answer rather than to a plain rejection, since nothing
// is known about whether the sequence number was used.
Error_rule error_rule(QString const& code)
{
    static QHash<QString, Error_rule> const rules = [] {
        QHash<QString, Error_rule> table;
        for (char const* name : { "not_found", "owner_unavailable", "launcher_unavailable",
                 "owner_rejected", "launch_failed", "dispatch_not_submitted", "dispatch_rejected",
                 "dispatch_indeterminate", "message_not_running", "message_closing",
                 "message_generation_changed", "message_busy", "message_rejected",
                 "message_deadline_expired", "message_indeterminate", "terminal_unavailable",
                 "terminal_generation_changed", "terminal_input_rejected",
                 "terminal_input_indeterminate" })
            table.insert(QString::fromLatin1(name), Error_rule::consumed);
        // These refusals leave the sequence number free, unlike the list above, so moving a code
        // between the two lists changes which next number is accepted with it.
        for (char const* name : { "capability_unavailable", "invalid_arguments",
                 "target_unavailable", "stale_target", "mutation_sequence_exhausted" })
            table.insert(QString::fromLatin1(name), Error_rule::unconsumed);
        table.insert(u"idempotency_conflict"_s, Error_rule::conflict);
        table.insert(u"idempotency_expired"_s, Error_rule::expired);
        table.insert(u"mutation_sequence_mismatch"_s, Error_rule::mismatch);
        table.insert(u"pending_limit"_s, Error_rule::pending);
        table.insert(u"response_waiter_limit"_s, Error_rule::waiter);
        return table;
    }();
    return rules.value(code, Error_rule::unknown);
}

// Unlisted codes give 6, the same status that abandoned clicks and clicks still waiting in
// complete_waiting_terminal_operations receive. Status 2 is also used for clicks dropped by a
// reconnect.
int click_rejection_status(QString const& code)
{
    if (code == "stale_target"_L1)
        return 2;
    if (code == "capability_unavailable"_L1 || code == "target_unavailable"_L1)
        return 3;
    if (code == "invalid_arguments"_L1)
        return 4;
    return 6;
}

} // namespace

// Callers dereference m_follow_generation after this returns true, so the has_value test must stay
// part of it.
bool Corvantic_mobile_transport_source::selected_session_followed() const
{
    return !m_selected_session_id.isEmpty() && m_follow_session_id == m_selected_session_id
        && m_follow_generation.has_value();
}

// An "end" only needs the gesture's session, connection and follow: the canvas may have moved on.
bool Corvantic_mobile_transport_source::terminal_viewport_scroll_target_holds(
    Terminal_viewport_scroll_target const& target, bool ending) const
{
    // The scroll capability must have been negotiated at exactly version 2; a missing entry reads
    // as 0 and fails.
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"terminal.viewport.scroll"_s, 0) != 2
        || !selected_session_followed() || !m_canvas_identity)
        return false;
    // These comparisons apply to all phases. A gesture begun on connection 3 cannot send anything
    // on connection 4, not even its end.
    if (target.session_id != m_selected_session_id
        || target.session_id != m_canvas_identity->session_id
        || target.connection_generation != m_connection_generation
        || target.follow_generation != m_canvas_identity->follow_generation)
        return false;
    // Runtime and surface are deliberately left uncompared for an end, so a gesture can still be
    // closed after the canvas has been replaced within the same follow.
    if (ending)
        return true;
    return m_canvas_identity->follow_generation == *m_follow_generation
        && target.runtime_generation == m_canvas_identity->runtime_generation
        && target.surface_id == m_canvas_identity->surface_id;
}

// Opens a gesture with its own id, which the later updates and the end repeat. Just one gesture
// can be open; a second begin is refused until the first is finished.
bool Corvantic_mobile_transport_source::begin_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const& target)
{
    if (m_scroll_gesture || m_selected_session_id.isEmpty()
        || m_phase != Transport_phase::established)
        return false;
    if (!terminal_viewport_scroll_target_holds(target, false))
        return false;
    // The gesture is stored before sending because send_terminal_viewport_scroll_request reads its
    // id and target from the member. If the send fails, finishing it removes it again.
    m_scroll_gesture = Terminal_viewport_scroll_gesture { fresh_request_id(), target, 0, {} };
    if (!send_terminal_viewport_scroll_request(u"begin"_s, 0)) {
        finish_terminal_viewport_scroll(u"dispatch_rejected"_s);
        return false;
    }
    return true;
}

// Adds wheel steps to the open gesture. The caller passes the target it sees now, and it has to
// equal the one the gesture began with, down to size and ownership epoch; a difference closes the
// gesture instead of scrolling a canvas the user did not start on.
bool Corvantic_mobile_transport_source::submit_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const& target, int wheel_steps)
{
    if (!m_scroll_gesture || !detail::scroll_steps_in_range(wheel_steps))
        return false;
    Terminal_viewport_scroll_target const& started = m_scroll_gesture->target;
    if (target.session_id != started.session_id
        || target.connection_generation != started.connection_generation
        || target.follow_generation != started.follow_generation
        || target.runtime_generation != started.runtime_generation
        || target.surface_id != started.surface_id
        || target.ownership_epoch != started.ownership_epoch
        || target.logical_width != started.logical_width
        || target.logical_height != started.logical_height
        || target.presentation_rows != started.presentation_rows) {
        // The cause is set before closing because finish_terminal_viewport_scroll prefers a
        // recorded cause over the outcome it is given, which here would be "submitted".
        m_scroll_gesture->cause = u"canvas_changed"_s;
        end_terminal_viewport_gesture();
        return false;
    }
    // The running total is tested before it is changed. Steps that would leave the range are
    // refused while the gesture stays open, and the first recorded cause is kept for the
    // diagnostic at its end.
    if (!detail::scroll_total_in_range(m_scroll_gesture->total_steps, wheel_steps)) {
        if (m_scroll_gesture->cause.isEmpty())
            m_scroll_gesture->cause = u"summary_exhausted"_s;
        return false;
    }
    // The total is raised before sending because the message carries the sum including these
    // steps: updates of 3 and then -1 report total_steps 3 and then 2.
    m_scroll_gesture->total_steps += wheel_steps;
    if (!send_terminal_viewport_scroll_request(u"update"_s, wheel_steps)) {
        // The gesture is tested again after the send rather than assumed to have survived it.
        if (m_scroll_gesture && m_scroll_gesture->cause.isEmpty())
            m_scroll_gesture->cause = u"dispatch_rejected"_s;
        return false;
    }
    // Scrolling away again supersedes a return to newest output.
    if (terminal_viewport_return_to_tail_target_is_current()) {
        m_pending_return_to_tail.reset();
        publish_terminal_viewport_return_to_tail(
            Terminal_viewport_return_to_tail_state::retired, {});
    }
    return true;
}

void Corvantic_mobile_transport_source::end_terminal_viewport_scroll()
{
    end_terminal_viewport_gesture();
}

// Sends the end while the gesture is still stored, since the request is built from it, and then
// removes it. It is removed even if the end could not be sent, so a failed send cannot block the
// next gesture.
void Corvantic_mobile_transport_source::end_terminal_viewport_gesture()
{
    if (!m_scroll_gesture)
        return;
    if (!send_terminal_viewport_scroll_request(u"end"_s, 0) && m_scroll_gesture
        && m_scroll_gesture->cause.isEmpty())
        m_scroll_gesture->cause = u"dispatch_rejected"_s;
    finish_terminal_viewport_scroll(u"submitted"_s);
}

// Clears the gesture and decides what to report. A recorded cause wins over the outcome:
// "canvas_changed" followed by outcome "submitted" logs canvas_changed, while "submitted" without
// a cause ends silently.
void Corvantic_mobile_transport_source::finish_terminal_viewport_scroll(QString const& outcome)
{
    if (!m_scroll_gesture)
        return;
    // The gesture is moved into a local first so that its cause and session id are still at hand
    // after the member is reset.
    Terminal_viewport_scroll_gesture const gesture = std::move(*m_scroll_gesture);
    m_scroll_gesture.reset();
    QString const cause = gesture.cause.isEmpty() ? outcome : gesture.cause;
    if (cause == u"submitted"_s)
        return;
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_COMPANION_TERMINAL_SCROLL side=mobile milestone=interrupted session=%1 cause=%2"_s
            .arg(corvantic::companion::diagnostic_identity_tag(gesture.target.session_id), cause),
        mobile_diagnostic_category());
}

// Builds a phase of the open gesture from the stored target and checks it against the live canvas
// right before sending. No answer is tracked here, so the return value speaks for the send and not
// for the desktop's reaction.
bool Corvantic_mobile_transport_source::send_terminal_viewport_scroll_request(
    QString const& phase, int wheel_steps)
{
    if (!m_scroll_gesture || m_phase != Transport_phase::established)
        return false;
    Terminal_viewport_scroll_target const& target = m_scroll_gesture->target;
    if (!terminal_viewport_scroll_target_holds(target, phase == u"end"_s))
        return false;
    // The 64-bit counters go out as decimal strings because a JSON number held as a double is
    // exact just up to 2^53; beyond that two different generations could look equal.
    QJsonObject arguments {
        { u"gesture_id"_s, m_scroll_gesture->gesture_id },
        { u"phase"_s, phase },
        { u"session_id"_s, target.session_id },
        { u"follow_generation"_s, QString::number(target.follow_generation) },
        { u"runtime_generation"_s, QString::number(target.runtime_generation) },
        { u"surface_id"_s, QString::number(target.surface_id) },
        { u"ownership_epoch"_s, QString::number(target.ownership_epoch) },
        { u"logical_width"_s, target.logical_width },
        { u"logical_height"_s, target.logical_height },
        { u"wheel_steps"_s, wheel_steps },
        { u"total_steps"_s, double(m_scroll_gesture->total_steps) },
    };
    // The presentation block is present just for a positive row count, so its absence means that
    // the target had none.
    if (target.presentation_rows > 0)
        arguments.insert(u"presentation"_s,
            QJsonObject { { u"version"_s, 1 }, { u"rows"_s, target.presentation_rows } });
    return send_request(fresh_request_id(), u"terminal.viewport.scroll"_s, arguments);
}

// Compares the pending request with the connection, session, follow, runtime and surface in force
// now. The canvas revision is left out on purpose: it is expected to grow while waiting for the
// tail frame.
bool Corvantic_mobile_transport_source::terminal_viewport_return_to_tail_target_is_current() const
{
    if (!m_pending_return_to_tail || m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"terminal.viewport.return_to_tail"_s, 0) != 1
        || !selected_session_followed() || !m_canvas_identity)
        return false;
    Pending_terminal_viewport_return_to_tail const& pending = *m_pending_return_to_tail;
    return pending.connection_generation == m_connection_generation
        && pending.session_id == m_selected_session_id
        && pending.session_id == m_canvas_identity->session_id
        && pending.follow_generation == m_canvas_identity->follow_generation
        && pending.follow_generation == *m_follow_generation
        && pending.runtime_generation == m_canvas_identity->runtime_generation
        && pending.surface_id == m_canvas_identity->surface_id;
}

// Turns a request whose canvas is gone into the retired state. It does nothing when no request is
// pending or the target still holds, so it may be called at any point.
void Corvantic_mobile_transport_source::retire_terminal_viewport_return_to_tail_if_stale()
{
    if (!m_pending_return_to_tail || terminal_viewport_return_to_tail_target_is_current())
        return;
    m_pending_return_to_tail.reset();
    publish_terminal_viewport_return_to_tail(Terminal_viewport_return_to_tail_state::retired, {});
}

// Announces a state once and keeps the deadline timer in step with it: the timer may run on in the
// two waiting states, and any other state stops it. Callers settle m_pending_return_to_tail before
// calling, because a listener may submit again from within the signal.
void Corvantic_mobile_transport_source::publish_terminal_viewport_return_to_tail(
    Terminal_viewport_return_to_tail_state state, QString const& message)
{
    // Stopping comes before the duplicate test below, so that repeating an already published final
    // state still ends a running timer.
    if (state != Terminal_viewport_return_to_tail_state::awaiting_response
        && state != Terminal_viewport_return_to_tail_state::awaiting_frame)
        m_return_to_tail_timer.stop();
    if (m_return_to_tail.state == state && m_return_to_tail.message == message)
        return;
    m_return_to_tail = { state, message };
    Q_EMIT terminal_viewport_return_to_tail_changed(m_return_to_tail);
}

// Asks the desktop to show the newest output. Success needs two things in either order, an
// accepted answer and a newer frame at the tail, which handle_return_to_tail_response and
// note_return_to_tail_frame collect between them.
bool Corvantic_mobile_transport_source::submit_terminal_viewport_return_to_tail()
{
    // Without this a request left over from an earlier canvas would make the next test report
    // success for a return that can no longer happen.
    retire_terminal_viewport_return_to_tail_if_stale();
    if (m_pending_return_to_tail)
        return true;
    // The target is refused when the canvas shows the alternate buffer, or when its runtime
    // generation or surface id is still 0. A refusal here publishes no state.
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"terminal.viewport.return_to_tail"_s, 0) != 1
        || !selected_session_followed() || !m_canvas_identity
        || m_canvas_identity->session_id != m_selected_session_id
        || m_canvas_identity->follow_generation != *m_follow_generation
        || m_canvas_identity->runtime_generation == 0 || m_canvas_identity->surface_id == 0
        || m_canvas_identity->alternate_buffer)
        return false;
    Canvas_identity const& canvas = *m_canvas_identity;
    corvantic::companion::Request_message const request { fresh_request_id(), std::nullopt,
        u"terminal.viewport.return_to_tail"_s,
        QJsonObject {
            { u"session_id"_s, m_selected_session_id },
            { u"follow_generation"_s, QString::number(canvas.follow_generation) },
            { u"runtime_generation"_s, QString::number(canvas.runtime_generation) },
            { u"surface_id"_s, QString::number(canvas.surface_id) },
        } };
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(request), &error);
    // Encoding is checked before anything becomes pending, so this path has just a state to
    // publish.
    if (!error.ok() || bytes.isEmpty()) {
        publish_terminal_viewport_return_to_tail(
            Terminal_viewport_return_to_tail_state::indeterminate,
            u"The return-to-newest request could not be encoded."_s);
        return false;
    }
    // The request becomes pending, and the timer starts, before the bytes leave. It keeps the
    // current canvas revision, so later only a newer frame counts, and begins in phase 1, waiting
    // for the answer, with no tail frame seen.
    m_pending_return_to_tail = Pending_terminal_viewport_return_to_tail { request.request_id,
        m_connection_generation, m_selected_session_id, canvas.follow_generation,
        canvas.runtime_generation, canvas.surface_id, canvas.revision, 1, false };
    m_return_to_tail_timer.start();
    if (!send_application_message(bytes)) {
        m_pending_return_to_tail.reset();
        publish_terminal_viewport_return_to_tail(
            Terminal_viewport_return_to_tail_state::indeterminate,
            u"The return-to-newest request could not be sent."_s);
        return false;
    }
    publish_terminal_viewport_return_to_tail(
        Terminal_viewport_return_to_tail_state::awaiting_response, {});
    return true;
}

// Returns true when the response belonged to this request, even if it was stale, rejected or
// malformed; false leaves it for another handler.
bool Corvantic_mobile_transport_source::handle_return_to_tail_response(
    corvantic::companion::Response_message const& response)
{
    if (!m_pending_return_to_tail || m_pending_return_to_tail->request_id != response.request_id)
        return false;
    // An answer for a canvas that has since changed is taken but not judged: the request is
    // retired instead.
    if (!terminal_viewport_return_to_tail_target_is_current()) {
        retire_terminal_viewport_return_to_tail_if_stale();
        return true;
    }
    // In phase 2 the answer has already been accepted, so a repeated one is swallowed.
    if (m_pending_return_to_tail->phase != 1)
        return true;
    // A copy is taken because the member is reset on several paths below while its values are
    // still needed.
    Pending_terminal_viewport_return_to_tail const pending = *m_pending_return_to_tail;
    if (!response.ok) {
        m_pending_return_to_tail.reset();
        QString const code = response.error ? response.error->code : QString();
        QString const message = response.error && !response.error->message.isEmpty()
            ? response.error->message
            : u"The desktop rejected return to newest output."_s;
        // Just the code return_to_tail_indeterminate leaves the outcome open; other errors,
        // including a missing one, count as a rejection.
        publish_terminal_viewport_return_to_tail(code == u"return_to_tail_indeterminate"_s
                ? Terminal_viewport_return_to_tail_state::indeterminate
                : Terminal_viewport_return_to_tail_state::rejected,
            message);
        return true;
    }
    QJsonObject const& result = response.result;
    // A counter must arrive as a string in canonical decimal form and equal the one sent. A JSON
    // number fails even when its value is right.
    auto const counter = [&](QString const& key, quint64 expected) {
        QJsonValue const value = result.value(key);
        std::optional<quint64> const number =
            value.isString() ? transport_detail::canonical_decimal(value.toString()) : std::nullopt;
        return number && *number == expected;
    };
    // The result must have exactly these five members, so an additional one also makes it invalid.
    bool const valid = result.size() == 5 && result.value(u"state"_s) == u"accepted"_s
        && result.value(u"session_id"_s) == pending.session_id
        && counter(u"follow_generation"_s, pending.follow_generation)
        && counter(u"runtime_generation"_s, pending.runtime_generation)
        && counter(u"surface_id"_s, pending.surface_id);
    if (!valid) {
        m_pending_return_to_tail.reset();
        // Publishing emits a signal, and a listener may change the connection or the object
        // itself, so the reconnect is made conditional on the guard.
        Guard const guard(this);
        publish_terminal_viewport_return_to_tail(
            Terminal_viewport_return_to_tail_state::indeterminate,
            u"The desktop returned an invalid return-to-newest result."_s);
        if (guard.holds())
            close_and_reconnect(u"Desktop returned an invalid return-to-newest result."_s,
                Locator_recovery_failure_class::pre_established_protocol_failure);
        return true;
    }
    // The frame overtook the answer, so both halves are now present and there is nothing left to
    // wait for.
    if (pending.tail_frame_seen) {
        m_pending_return_to_tail.reset();
        publish_terminal_viewport_return_to_tail(
            Terminal_viewport_return_to_tail_state::confirmed, {});
        return true;
    }
    // Phase 2 waits for the frame, with the timer from the submission still running; the time
    // allowed covers answer and frame together.
    m_pending_return_to_tail->phase = 2;
    publish_terminal_viewport_return_to_tail(
        Terminal_viewport_return_to_tail_state::awaiting_frame, {});
    return true;
}

// A frame shows the tail when none of its records places the viewport above it.
void Corvantic_mobile_transport_source::note_return_to_tail_frame(
    corvantic::companion::Terminal_canvas_frame const& frame)
{
    // The revision is read from m_canvas_identity, so that must already describe this frame. With
    // a request made at revision 40, revision 40 is ignored and 41 is the first that can confirm
    // it.
    if (!m_pending_return_to_tail || !m_canvas_identity
        || !terminal_viewport_return_to_tail_target_is_current()
        || m_canvas_identity->revision <= m_pending_return_to_tail->revision)
        return;
    bool const at_tail = (!frame.content_extent || frame.content_extent->offset_from_tail == 0)
        && (!frame.presentation || frame.presentation->offset_from_tail == 0);
    if (!at_tail)
        return;
    // A tail frame before the answer is remembered rather than treated as confirmation, since the
    // desktop may still reject the request. The mark is not taken back by later frames.
    if (m_pending_return_to_tail->phase == 1) {
        m_pending_return_to_tail->tail_frame_seen = true;
        return;
    }
    m_pending_return_to_tail.reset();
    publish_terminal_viewport_return_to_tail(Terminal_viewport_return_to_tail_state::confirmed, {});
}

// Retiring first separates two endings: a request whose canvas went away is reported as retired,
// and one that is still current but unconfirmed as indeterminate.
void Corvantic_mobile_transport_source::return_to_tail_timed_out()
{
    retire_terminal_viewport_return_to_tail_if_stale();
    if (!m_pending_return_to_tail)
        return;
    m_pending_return_to_tail.reset();
    publish_terminal_viewport_return_to_tail(Terminal_viewport_return_to_tail_state::indeterminate,
        u"Newest output could not be confirmed."_s);
}

// Remembers the wanted row count even if it cannot be sent yet, so a later call of the send method
// can pick it up. Zero is allowed and negative counts are ignored.
void Corvantic_mobile_transport_source::request_terminal_canvas_presentation(int rows)
{
    if (rows < 0)
        return;
    // A changed count starts with a fresh retry delay, while asking again for the same one keeps
    // the delay that has built up.
    if (!m_requested_presentation_rows || *m_requested_presentation_rows != rows)
        m_canvas_presentation_retry_delay_ms = 0;
    m_requested_presentation_rows = rows;
    send_terminal_canvas_presentation();
}

// Sends the remembered row count for the current canvas. It can be called repeatedly: it returns
// quietly while a request is in flight, a retry is waiting, or the canvas is not ready.
void Corvantic_mobile_transport_source::send_terminal_canvas_presentation()
{
    if (!m_requested_presentation_rows || !m_canvas_presentation_request_id.isEmpty()
        || m_presentation_retry_timer.isActive())
        return;
    if (!m_canvas_identity || !selected_session_followed()
        || m_canvas_identity->session_id != m_selected_session_id
        || m_phase != Transport_phase::established)
        return;
    if (m_negotiated_capabilities.value(
            corvantic::terminal_presentation::k_capability.toString(), 0)
            != 1
        || m_canvas_identity->follow_generation != *m_follow_generation)
        return;
    int const rows = *m_requested_presentation_rows;
    // The count is judged against the columns of the canvas in force now, so one that does not fit
    // is kept and may fit a later canvas.
    if (!detail::presentation_rows_fit(rows, m_canvas_identity->columns))
        return;
    QJsonObject const arguments {
        { u"version"_s, 1 },
        { u"session_id"_s, m_selected_session_id },
        { u"follow_generation"_s, QString::number(m_canvas_identity->follow_generation) },
        { u"runtime_generation"_s, QString::number(m_canvas_identity->runtime_generation) },
        { u"surface_id"_s, QString::number(m_canvas_identity->surface_id) },
        { u"rows"_s, rows },
    };
    // The comparison covers the session, generations and surface as well as the rows. The same row
    // count is therefore sent again for a new surface but not twice for the same one.
    if (arguments == m_canvas_presentation_payload)
        return;
    QString const request_id = fresh_request_id();
    if (!send_request(request_id, u"terminal.canvas.presentation"_s, arguments))
        return;
    // Recorded after a successful send, because a payload noted earlier would make the next
    // attempt look like a duplicate and suppress it.
    m_canvas_presentation_payload = arguments;
    m_canvas_presentation_request_id = request_id;
}
namespace transport_detail {

// Judges an answer by its sequence numbers first and its content second, without changing any
// state. Here r is the number the answer refers to and n the next one the desktop expects. An
// empty result means that numbers and content do not fit together, which handle_mutation_response
// treats as inconsistent.
Mutation_answer classify_mutation_response(
    Pending_mutation const& pending, Response_message const& response)
{
    // Both numbers must be present and r must echo the pending mutation; without that nothing else
    // in the answer can be attributed to it.
    if (!response.mutation_sequence || !response.next_mutation_sequence
        || *response.mutation_sequence != pending.mutation_sequence)
        return {};
    quint64 const r = *response.mutation_sequence;
    quint64 const n = *response.next_mutation_sequence;
    if (response.ok) {
        // Even a well formed success is not believed if the number was not consumed. For a first
        // send of 7, next 8 with a valid result is accepted; next 7 or 9 is inconsistent.
        if (consumed(pending, r, n) && accepted_result_is_valid(pending, response.result))
            return { Mutation_answer_kind::accepted, n };
        return {};
    }
    if (!response.error)
        return {};
    switch (error_rule(response.error->code)) {
    case Error_rule::consumed:
        if (consumed(pending, r, n))
            return { Mutation_answer_kind::rejected, n };
        break;
    case Error_rule::unconsumed:
        // The returned next number is r itself, so the mutation that follows reuses it.
        if (unconsumed(pending, r, n))
            return { Mutation_answer_kind::rejected, r };
        break;
    // A conflict needs no exact successor: the number was taken, perhaps long ago, so any n above
    // r is accepted and adopted.
    case Error_rule::conflict:
        if (r < n)
            return { Mutation_answer_kind::rejected, n };
        break;
    // An expired result makes sense just for a replay, because a first send has no earlier result
    // that could have been dropped.
    case Error_rule::expired:
        if (pending.replay && r < pending.expected_next_sequence
            && n == pending.expected_next_sequence)
            return { Mutation_answer_kind::expired, n };
        break;
    // The desktop is behind: 9 was sent but it expects 6. One recovery is allowed; once retried is
    // set, the same answer becomes inconsistent, which keeps the reconnects from looping.
    case Error_rule::mismatch:
        if (n < r && !pending.retried)
            return { Mutation_answer_kind::resynchronize, n };
        break;
    // Here the number was not used, n equals r, so the mutation can be numbered again after a
    // reconnect.
    case Error_rule::pending:
        if (n == r && !pending.retried)
            return { Mutation_answer_kind::resynchronize, n };
        break;
    // The number was used but the result was not delivered. The mutation is resent under the same
    // number to obtain its answer, instead of being given a new one, which could run it twice.
    case Error_rule::waiter:
        if (r < n && !pending.retried)
            return { Mutation_answer_kind::resend, n };
        break;
    case Error_rule::unknown:
        break;
    }
    return {};
}

} // namespace transport_detail

// Sends the next mutation if nothing stands in its way. There is one pending mutation at a time,
// and it stays in m_pending_mutation until it is answered or abandoned; this method is called
// again after each such step.
void Corvantic_mobile_transport_source::pump_mutation_queue()
{
    if (handover_sends_paused()) {
        schedule_local_handover_progress();
        return;
    }
    // Session actions take precedence: mutations wait while one is in flight, and also while a
    // query for them is open that has not been synchronized or has a checked action.
    if (session_action_in_flight()
        || (!m_session_actions_query_id.isEmpty()
            && (!m_session_actions_synchronized || m_checked_session_action))) {
        publish_session_actions_state();
        return;
    }
    // Sending is possible from ready and awaiting_resend. In awaiting_response, resynchronizing
    // and stopped the queue just grows.
    if (m_transport_stopped || m_phase != Transport_phase::established || session_action_guard_up()
        || (m_mutation_state != Mutation_state::ready
            && m_mutation_state != Mutation_state::awaiting_resend))
        return;
    Guard const guard(this);
    if (select_terminal_input_batch()) {
        refresh_terminal_input_reveal();
        publish_capabilities();
        // The next round goes through the event loop instead of a direct call, so several batches
        // in a row do not nest and listeners get their turn in between.
        if (guard.holds() && !m_transport_stopped)
            QMetaObject::invokeMethod(
                this, [this] { pump_mutation_queue(); }, Qt::QueuedConnection);
        return;
    }
    pump_terminal_input();
    if (!guard.holds())
        return;
    // A launched session must show before anything but typing may follow it.
    if (!m_launched_session_id.isEmpty()) {
        // The command that would go next is the pending one, or else the head of the queue.
        // Anything but typing waits until m_launched_session_id is cleared.
        QString const command = m_pending_mutation ? m_pending_mutation->command
            : m_mutation_queue.isEmpty()           ? QString()
                                                   : m_mutation_queue.constFirst().command;
        if (command != "terminal.input"_L1)
            return;
    }
    // A mutation kept for a resend skips this block and retains its number. A new one takes the
    // next number but does not advance it; that happens when the answer arrives.
    if (!m_pending_mutation) {
        if (m_mutation_queue.isEmpty())
            return;
        Mutation_intent const intent = m_mutation_queue.takeFirst();
        Pending_mutation pending;
        pending.command = intent.command;
        pending.arguments = intent.arguments;
        pending.instance_epoch = m_desktop_instance_epoch;
        pending.mutation_sequence = m_next_mutation_sequence;
        pending.expected_next_sequence = m_next_mutation_sequence;
        m_pending_mutation = std::move(pending);
    }
    quint64 const generation = m_connection_generation;
    // When this reports that the click is no longer wanted, the call below pumps again for the
    // next mutation. That relies on the click having left m_pending_mutation; otherwise it would
    // recurse on the same one.
    if (!terminal_click_still_wanted(*m_pending_mutation)) {
        if (guard.holds())
            pump_mutation_queue();
        return;
    }
    // Here the test is for the object being alive and the connection unchanged, using the
    // generation taken before the checks, since answering a selection runs a callback.
    if (!terminal_selection_still_current(*m_pending_mutation)) {
        if (guard.alive() && m_connection_generation == generation)
            pump_mutation_queue();
        return;
    }
    if (!guard.holds() || !m_pending_mutation)
        return;
    // A number is meaningful just within the desktop run that issued it, so a mutation prepared
    // under another instance epoch is held back until reconciliation has dealt with it.
    if (m_pending_mutation->instance_epoch != m_desktop_instance_epoch)
        return;
    // The typed text lives in the outbox, so a queued input mutation is given up if the outbox is
    // empty or its first operation is not supported by this connection.
    if (m_pending_mutation->command == "terminal.input"_L1
        && (m_terminal_input_outbox.isEmpty()
            || !terminal_input_operation_is_supported(
                m_terminal_input_outbox.constFirst().operation))) {
        abandon_pending_mutation(QString());
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::ready;
        publish_capabilities();
        return;
    }

    // Each send gets a new request id, a resend too. The sequence number is what lets the desktop
    // recognise a repeated mutation.
    QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(corvantic::companion::Request_message {
            request_id,
            m_pending_mutation->mutation_sequence,
            m_pending_mutation->command,
            m_pending_mutation->arguments,
        }),
        &error);
    // Nothing was sent, so m_next_mutation_sequence is unchanged and the next mutation takes over
    // the unused number.
    if (!error.ok() || bytes.isEmpty()) {
        abandon_pending_mutation(u"Could not encode the mutation request."_s);
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::ready;
        pump_mutation_queue();
        return;
    }
    m_pending_mutation->request_id = request_id;
    // Fixes what consumed will compare with. If mutation 7 is resent after the desktop reported
    // next 8, this is 8, and the replay's answer must carry next 8 as well.
    m_pending_mutation->expected_next_sequence = m_next_mutation_sequence;
    // On failure the pending mutation is kept, so it can be sent after the reconnect.
    if (send_application_message(bytes))
        m_mutation_state = Mutation_state::awaiting_response;
    else
        close_and_reconnect(u"Could not send the mutation request."_s, protocol_failure);
}

// Applies the classified answer: it advances the sequence, finishes or keeps the pending mutation,
// and chooses between pumping on and reconnecting.
void Corvantic_mobile_transport_source::handle_mutation_response(Response_message const& response)
{
    if (!m_pending_mutation)
        return;
    // An answer that arrives in any other state than awaiting_response is not examined and falls
    // through to the inconsistent handling.
    Mutation_answer const answer = m_mutation_state == Mutation_state::awaiting_response
        ? transport_detail::classify_mutation_response(*m_pending_mutation, response)
        : Mutation_answer {};
    QString const error_message = response.error ? response.error->message : QString();
    Guard const guard(this);
    switch (answer.kind) {
    case Mutation_answer_kind::accepted:
    case Mutation_answer_kind::rejected: {
        m_next_mutation_sequence = answer.next_sequence;
        // The mutation is taken out and the state set to ready before its completion runs, so a
        // callback that submits another one meets a free slot.
        Pending_mutation const done = *std::exchange(m_pending_mutation, std::nullopt);
        m_mutation_state = Mutation_state::ready;
        if (answer.kind == Mutation_answer_kind::accepted)
            complete_mutation(done, response.result);
        else
            reject_mutation(done, *response.error);
        if (guard.holds())
            pump_mutation_queue();
        return;
    }
    case Mutation_answer_kind::expired:
        m_next_mutation_sequence = answer.next_sequence;
        abandon_pending_mutation(u"Mutation outcome is indeterminate because its retained result "
                                 u"expired; state is being resynchronized."_s);
        if (!guard.holds())
            return;
        // The state is set after abandoning, behind the guard, because abandoning may emit a
        // notice whose listener replaces this state.
        m_mutation_state = Mutation_state::resynchronizing;
        close_and_reconnect(QString(), protocol_failure);
        return;
    case Mutation_answer_kind::resynchronize:
        m_pending_mutation->retried = true;
        m_mutation_state = Mutation_state::resynchronizing;
        // The known next number does not move backwards: with 9 stored and an answer of 6 it stays
        // 9. reconcile_mutation_state then judges the number the desktop reports after the
        // reconnect.
        m_next_mutation_sequence = std::max(answer.next_sequence, m_next_mutation_sequence);
        close_and_reconnect(error_message, protocol_failure);
        return;
    case Mutation_answer_kind::resend:
        m_next_mutation_sequence = answer.next_sequence;
        // Marking it as a replay keeps the same sequence number in use, and retried allows no
        // second recovery of this kind.
        m_pending_mutation->replay = true;
        m_pending_mutation->retried = true;
        m_mutation_state = Mutation_state::awaiting_resend;
        close_and_reconnect(error_message, protocol_failure);
        return;
    case Mutation_answer_kind::inconsistent:
        break;
    }
    QString const command = m_pending_mutation->command;
    // Clicks and selections are tied to what is on screen at that moment, so an unclear one is
    // answered and dropped. The state returns to ready and does not hold up other actions.
    if (command == "terminal.mouse_click"_L1 || command == "terminal.selection"_L1) {
        abandon_pending_mutation(QString());
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::ready;
        close_and_reconnect(command == "terminal.selection"_L1
                ? u"The terminal selection result could not be confirmed; reconnecting to "
                  u"refresh it."_s
                : QString(),
            protocol_failure);
        return;
    }
    // The first inconsistency ends the mutation but leads to a fresh synchronization. If the
    // mutation had already been retried, recovery stops below instead of reconnecting again.
    if (!m_pending_mutation->retried) {
        abandon_pending_mutation(u"Mutation outcome is indeterminate because the desktop returned "
                                 u"an inconsistent mutation response."_s);
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::resynchronizing;
        close_and_reconnect(u"Desktop mutation state is being resynchronized."_s, protocol_failure);
        return;
    }
    abandon_pending_mutation(
        u"Mutation outcome is indeterminate; automatic mutation recovery stopped."_s);
    if (!guard.holds())
        return;
    // pump_mutation_queue does not send in this state, and a plain reconnect does not leave it, so
    // the queue remains halted.
    m_mutation_state = Mutation_state::stopped;
    publish_capabilities();
}

void Corvantic_mobile_transport_source::complete_mutation(
    Pending_mutation const& mutation, QJsonObject const& result)
{
    QString const& command = mutation.command;
    if (command == "session.launch"_L1) {
        // The id is kept until the session appears among the observed ones, and the pump holds
        // back other commands meanwhile. If it is already there, the id is cleared before the
        // signal, so a listener no longer meets the hold.
        m_launched_session_id = result.value("session_id"_L1).toString();
        if (m_observed_sessions.contains(m_launched_session_id))
            Q_EMIT session_started(std::exchange(m_launched_session_id, QString()));
    } else if (command == "workflows.dispatch"_L1) {
        Q_EMIT repository_notice(u"Workflow dispatch was accepted."_s);
    } else if (command == "terminal.input"_L1) {
        finish_terminal_input(true, QString());
    } else if (command == "terminal.mouse_click"_L1) {
        if (auto const click = corvantic::terminal_mouse::decode_result(result.value("click"_L1)))
            finish_terminal_mouse_click(
                mutation.arguments.value("command_id"_L1).toString(), *click);
    } else if (command == "terminal.selection"_L1) {
        if (auto const selection =
                kzr_terminal::touch_selection_codec::decode_result(result.value("selection"_L1)))
            finish_terminal_selection(
                mutation.arguments.value("command_id"_L1).toString(), *selection);
    }
}

// Reports a refusal through the channel of its command: a notice for launches and dispatches, the
// outbox for typing, a completion for clicks and selections. A refused readiness command is
// dropped without a word.
void Corvantic_mobile_transport_source::reject_mutation(
    Pending_mutation const& mutation, corvantic::companion::Response_error const& error)
{
    QString const& command = mutation.command;
    if (command == "session.launch"_L1 || command == "workflows.dispatch"_L1) {
        Q_EMIT repository_notice(error.message);
    } else if (command == "terminal.input"_L1) {
        finish_terminal_input(false, error.code);
    } else if (command == "terminal.mouse_click"_L1) {
        // The error answer holds no click or selection result, so the request is decoded again
        // from the sent arguments to recover the id that the waiting completion needs.
        if (auto const request =
                corvantic::terminal_mouse::decode_request(mutation.arguments.value("command"_L1)))
            finish_terminal_mouse_click(mutation.arguments.value("command_id"_L1).toString(),
                { request->request_id, click_rejection_status(error.code), error.message });
    } else if (command == "terminal.selection"_L1) {
        if (auto const request = kzr_terminal::touch_selection_codec::decode_request(
                mutation.arguments.value("command"_L1))) {
            kzr_terminal::Terminal_touch_selection_result result;
            result.request_id = request->request_id;
            result.action = request->action;
            result.status = selection_rejection_status(error.code);
            result.reason = error.message;
            finish_terminal_selection(mutation.arguments.value("command_id"_L1).toString(), result);
        }
    }
}

// Gives up the pending mutation with an unknown outcome. Clicks, selections and typing are
// finished through their own completions and ignore the message; others show it unless it is
// empty. It leaves m_mutation_state alone, so callers set that afterwards, once the guard has been
// tested. With nothing pending, a message is still shown.
void Corvantic_mobile_transport_source::abandon_pending_mutation(QString const& message)
{
    std::optional<Pending_mutation> const pending = std::exchange(m_pending_mutation, std::nullopt);
    QString const command = pending ? pending->command : QString();
    if (command == "terminal.mouse_click"_L1) {
        if (auto const request =
                corvantic::terminal_mouse::decode_request(pending->arguments.value("command"_L1)))
            finish_terminal_mouse_click(pending->arguments.value("command_id"_L1).toString(),
                { request->request_id, 6, {} });
        return;
    }
    if (command == "terminal.selection"_L1) {
        if (auto const request = kzr_terminal::touch_selection_codec::decode_request(
                pending->arguments.value("command"_L1))) {
            kzr_terminal::Terminal_touch_selection_result result;
            result.request_id = request->request_id;
            result.action = request->action;
            result.status = kzr_terminal::Terminal_touch_selection_status::indeterminate;
            finish_terminal_selection(pending->arguments.value("command_id"_L1).toString(), result);
        }
        return;
    }
    if (command == "sessions.readiness.attend"_L1)
        return;
    if (command == "terminal.input"_L1) {
        finish_terminal_input(false, u"indeterminate"_s);
        return;
    }
    if (!message.isEmpty())
        Q_EMIT repository_notice(message);
}

// Sorts the mutations when a connection ends into those that may be sent again and those that lose
// their meaning. With parking set, the loss does not count against the retry limit.
void Corvantic_mobile_transport_source::prepare_mutation_reconnect(bool parking)
{
    // Clicks not yet sent are dropped, because by the time a new connection stands the screen
    // under them may have changed.
    m_mutation_queue.removeIf(
        [](Mutation_intent const& intent) { return intent.command == "terminal.mouse_click"_L1; });
    QString const pending_click =
        m_pending_mutation && m_pending_mutation->command == "terminal.mouse_click"_L1
        ? m_pending_mutation->arguments.value("command_id"_L1).toString()
        : QString();
    // Answers the dropped clicks with status 2 and spares the pending one, whose fate is decided
    // below. The callbacks run from the event loop, since one called here could alter the table
    // during the iteration.
    for (auto it = m_mouse_click_completions.begin(); it != m_mouse_click_completions.end();) {
        if (!pending_click.isEmpty() && it.key() == pending_click) {
            ++it;
            continue;
        }
        Mouse_click_completion const completion = *it;
        it = m_mouse_click_completions.erase(it);
        QTimer::singleShot(0, this, [completion] {
            if (completion.receiver && completion.done)
                completion.done({ completion.request.request_id, 2, {} });
        });
    }
    Guard const guard(this);
    // A pending click that is neither in flight nor waiting for a resend has no answer to come, so
    // it ends now.
    if (!pending_click.isEmpty() && m_mutation_state != Mutation_state::awaiting_response
        && m_mutation_state != Mutation_state::awaiting_resend) {
        abandon_pending_mutation(QString());
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::ready;
    }
    m_mutation_queue.removeIf([](Mutation_intent const& intent) {
        return intent.command == "sessions.readiness.attend"_L1;
    });
    if (!m_pending_mutation)
        return;
    // A readiness command is discarded even if it was already sent, and its number is settled by
    // the desktop's report at the next reconciliation.
    if (m_pending_mutation->command == "sessions.readiness.attend"_L1) {
        m_pending_mutation.reset();
        m_mutation_state = Mutation_state::ready;
        return;
    }
    if (parking)
        m_pending_mutation->retry_exhausted = false;
    // Just a mutation that was really in flight needs the treatment below. One already waiting for
    // a resend or a resynchronization keeps its state, and so does not use up its retry twice.
    if (m_mutation_state != Mutation_state::awaiting_response)
        return;
    // A "copy" in flight is never sent again: its text would come too late to be wanted.
    if (m_pending_mutation->command == "terminal.selection"_L1) {
        std::optional<kzr_terminal::Terminal_touch_selection_request> const request =
            kzr_terminal::touch_selection_codec::decode_request(
                m_pending_mutation->arguments.value("command"_L1));
        if (request && request->action == kzr_terminal::Terminal_touch_selection_action::copy) {
            QString const command_id =
                m_pending_mutation->arguments.value("command_id"_L1).toString();
            m_pending_mutation.reset();
            m_mutation_state = Mutation_state::ready;
            std::optional<Selection_completion> completion;
            if (auto const found = m_selection_completions.constFind(command_id);
                found != m_selection_completions.cend()) {
                completion = *found;
                m_selection_completions.erase(found);
            }
            // The completion is called from the event loop, after the reconnect has gone on. The
            // generation is read when the lambda runs, so it detects a connection change caused by
            // the callback itself, in which case the pump is left alone.
            QTimer::singleShot(0, this, [this, completion] {
                quint64 const generation = m_connection_generation;
                Guard const alive(this);
                if (completion && completion->receiver && completion->done) {
                    kzr_terminal::Terminal_touch_selection_result result;
                    result.request_id = completion->request.request_id;
                    result.action = completion->request.action;
                    result.status = kzr_terminal::Terminal_touch_selection_status::indeterminate;
                    completion->done(result);
                }
                if (alive.alive() && m_connection_generation == generation)
                    pump_mutation_queue();
            });
            return;
        }
    }
    // Counts losses: the first sets retried, the second finds it set and marks the retries as
    // exhausted, and reconcile_mutation_state then gives the mutation up. A parked connection
    // skips this step.
    if (m_pending_mutation->retried && !parking)
        m_pending_mutation->retry_exhausted = true;
    m_pending_mutation->replay = true;
    m_pending_mutation->retried = true;
    m_pending_mutation->request_id.clear();
    m_mutation_state = Mutation_state::awaiting_resend;
}

// Compares the desktop's epoch and next number with what is stored and decides the fate of the
// pending mutation. It returns false in one case, a resend whose number lies beyond what the
// desktop expects; otherwise the new state has been taken over.
bool Corvantic_mobile_transport_source::reconcile_mutation_state(
    QString const& instance_epoch, quint64 next)
{
    Guard const guard(this);
    // An empty stored epoch means that this is the first synchronization, so there is nothing to
    // compare and the values are simply adopted further down.
    if (!m_mutation_instance_epoch.isEmpty() && m_mutation_instance_epoch != instance_epoch) {
        // The desktop restarted: nothing it held for this phone survives.
        m_next_mutation_sequence = next;
        m_mutation_instance_epoch = instance_epoch;
        m_launched_session_id.clear();
        if (m_pending_mutation) {
            abandon_pending_mutation(u"Mutation outcome is indeterminate after the desktop "
                                     u"restarted; state was resynchronized without retrying it."_s);
            if (!guard.holds())
                return true;
            m_mutation_state = Mutation_state::resynchronizing;
        }
        publish_capabilities();
        return true;
    }
    // Within one desktop run the next number may not fall. If 9 is stored and 6 is reported, the
    // two sides disagree about what was done, so sending stops rather than risking a repeated
    // action.
    if (!m_mutation_instance_epoch.isEmpty() && next < m_next_mutation_sequence) {
        abandon_pending_mutation(u"The companion and desktop disagree about a previous action. "
                                 u"Automatic retries are paused. Restart the companion app to "
                                 u"enable actions again."_s);
        if (!guard.holds())
            return true;
        m_next_mutation_sequence = next;
        m_mutation_state = Mutation_state::stopped;
        publish_capabilities();
        return true;
    }
    m_mutation_instance_epoch = instance_epoch;
    m_next_mutation_sequence = next;
    if (!m_pending_mutation)
        return true;
    Pending_mutation& pending = *m_pending_mutation;
    bool const click = pending.command == "terminal.mouse_click"_L1;
    switch (m_mutation_state) {
    case Mutation_state::resynchronizing:
        if (click) {
            abandon_pending_mutation(QString());
            if (guard.holds())
                m_mutation_state = Mutation_state::ready;
            return true;
        }
        // After a resynchronization the mutation counts as never applied, so it receives the
        // desktop's current number and goes out as a first send.
        pending.mutation_sequence = next;
        pending.request_id.clear();
        pending.replay = false;
        m_mutation_state = Mutation_state::awaiting_resend;
        return true;
    case Mutation_state::awaiting_resend:
        // With 9 waiting and 8 reported, the desktop has a gap that resending cannot fill, so the
        // caller is told that the states cannot be reconciled.
        if (pending.mutation_sequence > next)
            return false;
        if (click && pending.mutation_sequence == next) {
            // Never applied: a click that late is not wanted any more.
            abandon_pending_mutation(QString());
            if (guard.holds())
                m_mutation_state = Mutation_state::ready;
            return true;
        }
        // Terminal commands are reported by their own completions and let the queue go on. For
        // launches and dispatches an unknown outcome halts all further mutations.
        if (pending.retry_exhausted) {
            bool const terminal = click || pending.command == "terminal.input"_L1
                || pending.command == "terminal.selection"_L1;
            abandon_pending_mutation(terminal
                    ? QString()
                    : u"Mutation outcome is indeterminate after repeated connection loss; "
                      u"automatic mutation recovery stopped."_s);
            if (guard.holds())
                m_mutation_state = terminal ? Mutation_state::ready : Mutation_state::stopped;
            return true;
        }
        pending.request_id.clear();
        // The reported number tells whether the lost send arrived. With mutation 7, a next of 8
        // means that it was consumed and is replayed for its answer; a next of 7 means that it was
        // not, and it goes out as a first send.
        pending.replay = pending.mutation_sequence < next;
        return true;
    default:
        return true;
    }
}

// Ends just the resynchronizing state. A stopped queue stays stopped and a waiting resend stays
// waiting, so calling this in another state has no effect.
void Corvantic_mobile_transport_source::finish_mutation_resync()
{
    if (m_mutation_state != Mutation_state::resynchronizing)
        return;
    m_mutation_state = Mutation_state::ready;
    publish_capabilities();
}

// Everything waiting is taken out first, so that a callback that submits again, or stops the
// transport again, meets empty tables and each waiter is answered exactly once.
void Corvantic_mobile_transport_source::complete_waiting_terminal_operations()
{
    QList<Mutation_intent> const queue = std::exchange(m_mutation_queue, {});
    QHash<QString, Mouse_click_completion> const clicks =
        std::exchange(m_mouse_click_completions, {});
    QHash<QString, Selection_completion> const selections =
        std::exchange(m_selection_completions, {});
    // Typed input that was only queued never left: it stays in the outbox.
    if (std::ranges::any_of(queue,
            [](Mutation_intent const& intent) { return intent.command == "terminal.input"_L1; }))
        m_terminal_input_in_flight = false;
    for (Mouse_click_completion const& completion : clicks) {
        if (!completion.receiver || !completion.done)
            continue;
        kzr_terminal::Terminal_mouse_click_result const result { completion.request.request_id, 6,
            {} };
        // Click callbacks are queued on their receiver, so they run after this method and are
        // discarded if the receiver is destroyed first.
        QMetaObject::invokeMethod(
            completion.receiver.data(), [done = completion.done, result] { done(result); },
            Qt::QueuedConnection);
    }
    // Selection callbacks are called directly, unlike the clicks above, so one of them may destroy
    // this object. The loop uses local tables and checks after each call whether it may go on.
    Guard const guard(this);
    for (Selection_completion const& completion : selections) {
        if (!completion.receiver || !completion.done)
            continue;
        kzr_terminal::Terminal_touch_selection_result result;
        result.request_id = completion.request.request_id;
        result.action = completion.request.action;
        result.status = kzr_terminal::Terminal_touch_selection_status::indeterminate;
        completion.done(result);
        if (!guard.alive())
            return;
    }
}

// Clearing the payload allows an identical request to be sent again, and clearing the id frees the
// slot for it. The wanted row count is kept, so the presentation can be requested anew.
void Corvantic_mobile_transport_source::forget_terminal_canvas_presentation_request()
{
    m_canvas_presentation_request_id.clear();
    m_canvas_presentation_payload = {};
    m_canvas_presentation_retry_delay_ms = 0;
    m_presentation_retry_timer.stop();
}

void Corvantic_mobile_transport_source::clear_terminal_viewport_bookkeeping()
{
    clear_terminal_viewport_sizing();
}

// Takes a snapshot of who owns the size of which terminal. It gives nothing until the canvas
// belongs to the current follow and its counters and dimensions are all nonzero, so callers can
// treat an empty result as a canvas still to come.
std::optional<Corvantic_mobile_transport_source::Terminal_viewport_sizing_target>
Corvantic_mobile_transport_source::terminal_viewport_sizing_target() const
{
    if (m_phase != Transport_phase::established || !selected_session_followed()
        || !m_canvas_identity || m_canvas_identity->session_id != m_selected_session_id
        || m_negotiated_capabilities.value(u"terminal.viewport.sizing"_s, 0) != 1)
        return std::nullopt;
    Canvas_identity const& canvas = *m_canvas_identity;
    if (canvas.follow_generation != *m_follow_generation || canvas.runtime_generation == 0
        || canvas.surface_id == 0 || canvas.sizing_epoch == 0 || canvas.rows == 0
        || canvas.columns == 0)
        return std::nullopt;
    return Terminal_viewport_sizing_target { m_connection_generation, m_selected_session_id,
        canvas.follow_generation, canvas.runtime_generation, canvas.surface_id, canvas.sizing_epoch,
        static_cast<int>(canvas.sizing_authority) };
}

// Accepts a claim, resize or release and hands it to the pump. The newest accepted intent waits in
// m_queued_sizing_intent, the last one sent stays in m_sent_sizing_intent, and
// m_pending_sizing_request exists while an answer is due. Refusals emit a notice and return false.
bool Corvantic_mobile_transport_source::submit_terminal_viewport_sizing(
    QString const& intent, int logical_width, int logical_height)
{
    Guard const guard(this);
    auto const refuse = [&](QString const& notice) {
        Q_EMIT repository_notice(notice);
        return false;
    };
    bool const release = intent == u"release"_s;
    // A release makes a waiting resize pointless, so that is dropped at once, even if the release
    // itself is refused below.
    if (release)
        m_queued_sizing_intent.reset();
    if ((intent != u"claim"_s && intent != u"resize"_s && !release)
        || !detail::viewport_size_in_range(logical_width, logical_height))
        return refuse(u"The terminal viewport is outside the supported sizing range."_s);
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"terminal.viewport.sizing"_s, 0) != 1)
        return refuse(u"Terminal viewport sizing is unavailable on this connection."_s);
    QString const busy =
        u"A terminal sizing action is already in progress. Wait for it to finish and retry."_s;
    bool const deadline_runs = m_sizing_deadline_timer.isActive();
    // A claim changes the ownership epoch, so it may start only when no request, confirmation or
    // refresh is outstanding.
    if (intent == u"claim"_s
        && (m_pending_sizing_request || deadline_runs || m_sizing_refresh_target))
        return refuse(busy);
    bool const release_in_flight =
        m_pending_sizing_request && m_pending_sizing_request->intent.intent == u"release"_s;
    // Releasing twice is harmless: the first is on its way, so the second reports success without
    // sending.
    if (release && release_in_flight)
        return true;
    if (!release
        && (release_in_flight
            || (m_queued_sizing_intent && m_queued_sizing_intent->intent == u"release"_s)))
        return refuse(busy);
    // Picks the state the intent is meant for: the target of a refresh, else the one already
    // confirmed by an answer while its canvas is still awaited, else the canvas now shown. Using
    // an older canvas after a confirmed claim would carry the outdated epoch.
    std::optional<Terminal_viewport_sizing_target> target = m_sizing_refresh_target;
    if (!target && !m_pending_sizing_request && deadline_runs && m_sent_sizing_intent)
        target = m_sent_sizing_intent->target;
    if (!target)
        target = terminal_viewport_sizing_target();
    if (!target)
        return refuse(u"Wait for the current terminal viewport, then try again."_s);
    // A resize may follow a claim that is still unanswered, although the target does not show
    // ownership yet. It waits in the queue and receives the new target once the claim is
    // confirmed.
    bool const claim_pending =
        m_pending_sizing_request && m_pending_sizing_request->intent.intent == u"claim"_s;
    if (intent != u"claim"_s && !claim_pending && target->sizing_authority != 1)
        return refuse(u"Terminal sizing ownership changed. Wait for refresh and retry."_s);
    // When idle, the last sent intent is forgotten, or the pump would take a renewed claim of the
    // same size for a duplicate and send nothing.
    if ((intent == u"claim"_s || release) && !m_pending_sizing_request && !m_sizing_refresh_target
        && !deadline_runs)
        m_sent_sizing_intent.reset();
    m_queued_sizing_intent =
        Terminal_viewport_sizing_intent { *target, intent, logical_width, logical_height };
    return pump_terminal_viewport_sizing();
}

// Sends the queued intent once no request or refresh is open and the canvas matches its target.
// True also covers waiting and having nothing to do; false means that the intent was cancelled or
// could not be sent.
bool Corvantic_mobile_transport_source::pump_terminal_viewport_sizing()
{
    if (!m_queued_sizing_intent || m_pending_sizing_request || m_sizing_refresh_target)
        return true;
    std::optional<Terminal_viewport_sizing_target> const target = terminal_viewport_sizing_target();
    if (!target || *target != m_queued_sizing_intent->target)
        return true;
    Terminal_viewport_sizing_intent const queued = *m_queued_sizing_intent;
    if (queued.intent != u"claim"_s && target->sizing_authority != 1) {
        m_queued_sizing_intent.reset();
        Q_EMIT repository_notice(u"This companion no longer owns terminal sizing. The pending "
                                 u"viewport request was cancelled."_s);
        return false;
    }
    // Skips what the desktop has already been told. A claim carries a size, so a claim of 800 by
    // 600 followed by a resize to 800 by 600 sends nothing, while a resize to 800 by 500 goes out.
    if (m_sent_sizing_intent && m_sent_sizing_intent->target == *target
        && m_sent_sizing_intent->logical_width == queued.logical_width
        && m_sent_sizing_intent->logical_height == queued.logical_height
        && (m_sent_sizing_intent->intent == queued.intent
            || (m_sent_sizing_intent->intent == u"claim"_s && queued.intent == u"resize"_s)))
        return true;
    corvantic::companion::Request_message const request { fresh_request_id(), std::nullopt,
        u"terminal.viewport.sizing"_s,
        QJsonObject {
            { u"intent"_s, queued.intent },
            { u"session_id"_s, target->session_id },
            { u"follow_generation"_s, QString::number(target->follow_generation) },
            { u"runtime_generation"_s, QString::number(target->runtime_generation) },
            { u"surface_id"_s, QString::number(target->surface_id) },
            { u"expected_ownership_epoch"_s, QString::number(target->ownership_epoch) },
            { u"logical_width"_s, queued.logical_width },
            { u"logical_height"_s, queued.logical_height },
        } };
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(request), &error);
    // The queued intent is left in place. After the answer it equals the sent one and is skipped
    // by the test above, whereas a newer resize that replaced it in the meantime differs and is
    // sent.
    m_sent_sizing_intent = queued;
    m_pending_sizing_request = Pending_terminal_viewport_sizing { request.request_id, queued };
    // The deadline covers the answer and the canvas that confirms it, so a good answer alone does
    // not stop it.
    m_sizing_deadline_timer.start();
    if (!error.ok() || bytes.isEmpty() || !send_application_message(bytes)) {
        clear_terminal_viewport_sizing();
        Q_EMIT repository_notice(u"Could not send the terminal viewport sizing request."_s);
        return false;
    }
    write_mobile_diagnostic(QtDebugMsg,
        u"CORVANTIC_TERMINAL_VIEWPORT_SIZING side=companion milestone=start session=%1 "
        u"principal=this_companion intent=%2 follow_generation=%3 runtime_generation=%4 "
        u"surface=%5 epoch=%6 width=%7 height=%8 result=submitted cause=user_viewport"_s.arg(
            corvantic::companion::diagnostic_identity_tag(target->session_id), queued.intent,
            QString::number(target->follow_generation), QString::number(target->runtime_generation),
            QString::number(target->surface_id), QString::number(target->ownership_epoch),
            QString::number(queued.logical_width), QString::number(queued.logical_height)),
        mobile_diagnostic_category());
    return true;
}

// Returns false for a response to some other request. A valid answer is not the end of a claim or
// resize: reconcile_terminal_viewport_sizing waits for a canvas that shows the same state.
bool Corvantic_mobile_transport_source::handle_sizing_response(
    corvantic::companion::Response_message const& response)
{
    if (!m_pending_sizing_request || m_pending_sizing_request->request_id != response.request_id)
        return false;
    Terminal_viewport_sizing_intent const asked = m_pending_sizing_request->intent;
    m_pending_sizing_request.reset();
    if (!response.ok) {
        QString const message = response.error && !response.error->message.isEmpty()
            ? response.error->message
            : u"The desktop rejected terminal viewport sizing."_s;
        Guard const guard(this);
        // A rejection means that the local view of the ownership may be outdated, so the canvas is
        // fetched again before the user is told.
        refresh_terminal_viewport_sizing();
        if (guard.holds())
            Q_EMIT repository_notice(message);
        return true;
    }
    // Claim and release raise the ownership epoch by one and resize keeps it. Sent against epoch
    // 4, a claim must be answered with 5 and a resize with 4.
    quint64 const expected = asked.target.ownership_epoch + (asked.intent == u"resize"_s ? 0 : 1);
    QJsonValue const epoch_value = response.result.value(u"ownership_epoch"_s);
    // 0 is never a valid epoch, so it stands for an unreadable one.
    quint64 const epoch = epoch_value.isString()
        ? transport_detail::canonical_decimal(epoch_value.toString()).value_or(0)
        : 0;
    if (response.result.size() != 1 || epoch == 0 || epoch != expected) {
        close_and_reconnect(u"Desktop returned an invalid terminal sizing result."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return true;
    }
    if (asked.intent == u"release"_s) {
        clear_terminal_viewport_sizing();
        return true;
    }
    // The new epoch and the ownership are written into the sent and queued intents, so a resize
    // entered during the claim is now addressed to the state that the claim created.
    if (asked.intent == u"claim"_s) {
        Terminal_viewport_sizing_target owned = asked.target;
        owned.ownership_epoch = epoch;
        owned.sizing_authority = 1;
        if (m_sent_sizing_intent)
            m_sent_sizing_intent->target = owned;
        if (m_queued_sizing_intent)
            m_queued_sizing_intent->target = owned;
    }
    reconcile_terminal_viewport_sizing();
    return true;
}

void Corvantic_mobile_transport_source::cancel_terminal_viewport_sizing(QString const& notice)
{
    clear_terminal_viewport_sizing();
    if (!notice.isEmpty())
        Q_EMIT repository_notice(notice);
}

// Compares the expected sizing state with the current canvas and then confirms, goes on waiting or
// cancels. A confirmation stops the deadline and lets the next queued intent out.
void Corvantic_mobile_transport_source::reconcile_terminal_viewport_sizing()
{
    if (!m_sent_sizing_intent)
        return;
    QString const changed =
        u"Terminal sizing changed. The pending viewport request was cancelled."_s;
    std::optional<Terminal_viewport_sizing_target> const current =
        terminal_viewport_sizing_target();
    // The follow generation is left out because following the session again is expected to change
    // it. The branches that need it compare it themselves.
    auto const same_terminal = [&](Terminal_viewport_sizing_target const& expected) {
        return current && current->connection_generation == expected.connection_generation
            && current->session_id == expected.session_id
            && current->runtime_generation == expected.runtime_generation
            && current->surface_id == expected.surface_id;
    };
    if (m_sizing_refresh_target) {
        Terminal_viewport_sizing_target expected = *m_sizing_refresh_target;
        if (expected.connection_generation != m_connection_generation
            || expected.session_id != m_selected_session_id
            || m_phase != Transport_phase::established) {
            cancel_terminal_viewport_sizing({});
            return;
        }
        if (!current)
            return; // the refollow's first canvas is still to come
        // The claim may have taken effect although its answer never arrived. Expecting epoch 4 and
        // finding 5 with ownership here is therefore accepted as success and not as a change by
        // someone else.
        if (m_sent_sizing_intent->intent == u"claim"_s
            && current->ownership_epoch == expected.ownership_epoch + 1
            && current->sizing_authority == 1) {
            expected.ownership_epoch = current->ownership_epoch;
            expected.sizing_authority = 1;
        }
        if (same_terminal(expected) && current->ownership_epoch == expected.ownership_epoch
            && current->sizing_authority == expected.sizing_authority) {
            // Both intents take over the whole current target, including the new follow
            // generation, or the pump would find them unequal to the canvas and wait on.
            m_sent_sizing_intent->target = *current;
            if (m_queued_sizing_intent)
                m_queued_sizing_intent->target = *current;
            m_sizing_refresh_target.reset();
            m_sizing_deadline_timer.stop();
            pump_terminal_viewport_sizing();
            return;
        }
        cancel_terminal_viewport_sizing(changed);
        return;
    }
    Terminal_viewport_sizing_target expected = m_pending_sizing_request
        ? m_pending_sizing_request->intent.target
        : m_sent_sizing_intent->target;
    // The canvas may show the result of a claim or release before its answer arrives. Epoch 5
    // against an expected 4 is then allowed for in the local copy, and the request stays pending
    // until the answer comes.
    if (m_pending_sizing_request && current
        && m_pending_sizing_request->intent.intent != u"resize"_s
        && current->ownership_epoch == expected.ownership_epoch + 1) {
        expected.ownership_epoch = current->ownership_epoch;
        expected.sizing_authority = m_pending_sizing_request->intent.intent == u"claim"_s ? 1 : 0;
    }
    // A frame from before a confirmed claim.
    if (!m_pending_sizing_request && current && m_sent_sizing_intent->intent == u"claim"_s
        && expected.ownership_epoch == current->ownership_epoch + 1 && same_terminal(expected)
        && current->follow_generation == expected.follow_generation)
        return;
    if (same_terminal(expected) && current->follow_generation == expected.follow_generation
        && current->ownership_epoch == expected.ownership_epoch
        && current->sizing_authority == expected.sizing_authority) {
        // With an answer outstanding a matching canvas proves nothing yet, so the deadline runs
        // on.
        if (!m_pending_sizing_request) {
            m_sizing_deadline_timer.stop();
            pump_terminal_viewport_sizing();
        }
        return;
    }
    cancel_terminal_viewport_sizing(changed);
}

// Fetches the sizing state again after a rejection or an expired deadline. The expected target is
// kept aside and the session is followed anew; reconciliation then compares the first new canvas
// with it.
void Corvantic_mobile_transport_source::refresh_terminal_viewport_sizing()
{
    if (!m_sent_sizing_intent)
        return;
    m_sizing_refresh_target = m_sent_sizing_intent->target;
    m_pending_sizing_request.reset();
    // The desktop's gesture is closed before its canvas is taken away.
    if (m_scroll_gesture) {
        if (m_scroll_gesture->cause.isEmpty())
            m_scroll_gesture->cause = u"sizing_refresh"_s;
        end_terminal_viewport_gesture();
    }
    // Dropping the identity makes terminal_viewport_sizing_target return nothing until a new
    // canvas arrives, so the old one cannot be mistaken for the refreshed state.
    m_canvas_identity.reset();
    m_sizing_deadline_timer.start();
    Guard const guard(this);
    refollow_selected_session();
    if (guard.holds())
        publish_capabilities();
}

// Works in two stages: the first expiry starts a refresh, which restarts the timer, and an expiry
// during that refresh just informs the user. The refresh target then remains set, so a late canvas
// can still settle it.
void Corvantic_mobile_transport_source::terminal_viewport_sizing_deadline_expired()
{
    Guard const guard(this);
    if (m_sizing_refresh_target) {
        Q_EMIT repository_notice(
            u"Terminal sizing could not be refreshed. Reconnect to try again."_s);
        return;
    }
    m_pending_sizing_request.reset();
    refresh_terminal_viewport_sizing();
    if (guard.alive())
        Q_EMIT repository_notice(
            u"Terminal sizing could not be confirmed. Refreshing the terminal state."_s);
}

// The timer and the four records are reset together, because each is interpreted in the light of
// the others; a leftover refresh target, for example, would block the pump and refuse new claims.
void Corvantic_mobile_transport_source::clear_terminal_viewport_sizing()
{
    m_sizing_deadline_timer.stop();
    m_pending_sizing_request.reset();
    m_queued_sizing_intent.reset();
    m_sent_sizing_intent.reset();
    m_sizing_refresh_target.reset();
}

} // namespace corvantic_mobile
