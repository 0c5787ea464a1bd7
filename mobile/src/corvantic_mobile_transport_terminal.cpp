#include "companion/canvas/terminal_mouse.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QMetaObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;
using Pending_mutation = Corvantic_mobile_transport_source::Pending_mutation;
using transport_detail::Mutation_answer;
using transport_detail::Mutation_answer_kind;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

bool consumed(Pending_mutation const& pending, quint64 r, quint64 n)
{
    if (pending.replay)
        return r < pending.expected_next_sequence && n == pending.expected_next_sequence;
    return r != std::numeric_limits<quint64>::max() && n == r + 1;
}

bool unconsumed(Pending_mutation const& pending, quint64 r, quint64 n)
{
    return !pending.replay && n == r && r == pending.expected_next_sequence;
}

bool click_result_matches(QJsonObject const& arguments, QJsonObject const& result)
{
    auto const request = corvantic::terminal_mouse::decode_request(arguments.value("command"_L1));
    auto const click = corvantic::terminal_mouse::decode_result(result.value("click"_L1));
    return request && click && request->request_id == click->request_id
        && result.value("state"_L1) == "accepted"_L1
        && result.value("command_id"_L1) == arguments.value("command_id"_L1)
        && result.value("session_id"_L1) == arguments.value("session_id"_L1);
}

// The command's own checks of an accepted answer.
bool accepted_result_is_valid(Pending_mutation const& pending, QJsonObject const& result)
{
    QString const& command = pending.command;
    QJsonObject const& arguments = pending.arguments;
    if (command == "session.launch"_L1)
        return corvantic::companion::is_canonical_identity(
            result.value("session_id"_L1).toString());
    if (command == "workflows.dispatch"_L1)
        return result.value("state"_L1) == "accepted"_L1;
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
    // Selections are confirmed with the terminal half's selection codec.
    return false;
}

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

namespace transport_detail {

Mutation_answer classify_mutation_response(
    Pending_mutation const& pending, Response_message const& response)
{
    if (!response.mutation_sequence || !response.next_mutation_sequence
        || *response.mutation_sequence != pending.mutation_sequence)
        return {};
    quint64 const r = *response.mutation_sequence;
    quint64 const n = *response.next_mutation_sequence;
    if (response.ok) {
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
        if (unconsumed(pending, r, n))
            return { Mutation_answer_kind::rejected, r };
        break;
    case Error_rule::conflict:
        if (r < n)
            return { Mutation_answer_kind::rejected, n };
        break;
    case Error_rule::expired:
        if (pending.replay && r < pending.expected_next_sequence
            && n == pending.expected_next_sequence)
            return { Mutation_answer_kind::expired, n };
        break;
    case Error_rule::mismatch:
        if (n < r && !pending.retried)
            return { Mutation_answer_kind::resynchronize, n };
        break;
    case Error_rule::pending:
        if (n == r && !pending.retried)
            return { Mutation_answer_kind::resynchronize, n };
        break;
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

void Corvantic_mobile_transport_source::preserve_terminal_input(QString const&)
{
}

void Corvantic_mobile_transport_source::retain_terminal_input_batch()
{
}

bool Corvantic_mobile_transport_source::select_terminal_input_batch()
{
    return false;
}

void Corvantic_mobile_transport_source::refresh_terminal_input_reveal()
{
    if (m_terminal_input_outbox.isEmpty())
        m_terminal_input_reveal_timer.stop();
}

void Corvantic_mobile_transport_source::publish_terminal_input_pending()
{
}

qsizetype Corvantic_mobile_transport_source::retained_terminal_input_item_count() const
{
    qsizetype count = 0;
    for (Retained_terminal_input_batch const& batch : m_retained_terminal_input)
        count += batch.items.size();
    return count;
}

bool Corvantic_mobile_transport_source::terminal_input_batch_is_owned_by_selected_session() const
{
    auto const batch = m_retained_terminal_input.constFind(m_selected_desktop_id);
    return batch == m_retained_terminal_input.cend() || batch->items.isEmpty()
        || batch->session_id == m_selected_session_id;
}

bool Corvantic_mobile_transport_source::terminal_input_is_admitted() const
{
    return false;
}

QString Corvantic_mobile_transport_source::terminal_editing_target() const
{
    return {};
}

void Corvantic_mobile_transport_source::pump_mutation_queue()
{
    if (handover_sends_paused()) {
        schedule_local_handover_progress();
        return;
    }
    if (session_action_in_flight()
        || (!m_session_actions_query_id.isEmpty()
            && (!m_session_actions_synchronized || m_checked_session_action))) {
        publish_session_actions_state();
        return;
    }
    if (m_transport_stopped || m_phase != Transport_phase::established || session_action_guard_up()
        || (m_mutation_state != Mutation_state::ready
            && m_mutation_state != Mutation_state::awaiting_resend))
        return;
    Guard const guard(this);
    if (select_terminal_input_batch()) {
        refresh_terminal_input_reveal();
        publish_capabilities();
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
        QString const command = m_pending_mutation ? m_pending_mutation->command
            : m_mutation_queue.isEmpty()           ? QString()
                                                   : m_mutation_queue.constFirst().command;
        if (command != "terminal.input"_L1)
            return;
    }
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
    if (m_pending_mutation->instance_epoch != m_desktop_instance_epoch)
        return;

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
    if (!error.ok() || bytes.isEmpty()) {
        abandon_pending_mutation(u"Could not encode the mutation request."_s);
        if (!guard.holds())
            return;
        m_mutation_state = Mutation_state::ready;
        pump_mutation_queue();
        return;
    }
    m_pending_mutation->request_id = request_id;
    m_pending_mutation->expected_next_sequence = m_next_mutation_sequence;
    if (send_application_message(bytes))
        m_mutation_state = Mutation_state::awaiting_response;
    else
        close_and_reconnect(u"Could not send the mutation request."_s, protocol_failure);
}

void Corvantic_mobile_transport_source::handle_mutation_response(Response_message const& response)
{
    if (!m_pending_mutation)
        return;
    Mutation_answer const answer = m_mutation_state == Mutation_state::awaiting_response
        ? transport_detail::classify_mutation_response(*m_pending_mutation, response)
        : Mutation_answer {};
    QString const error_message = response.error ? response.error->message : QString();
    Guard const guard(this);
    switch (answer.kind) {
    case Mutation_answer_kind::accepted:
    case Mutation_answer_kind::rejected: {
        m_next_mutation_sequence = answer.next_sequence;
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
        m_mutation_state = Mutation_state::resynchronizing;
        close_and_reconnect(QString(), protocol_failure);
        return;
    case Mutation_answer_kind::resynchronize:
        m_pending_mutation->retried = true;
        m_mutation_state = Mutation_state::resynchronizing;
        m_next_mutation_sequence = std::max(answer.next_sequence, m_next_mutation_sequence);
        close_and_reconnect(error_message, protocol_failure);
        return;
    case Mutation_answer_kind::resend:
        m_next_mutation_sequence = answer.next_sequence;
        m_pending_mutation->replay = true;
        m_pending_mutation->retried = true;
        m_mutation_state = Mutation_state::awaiting_resend;
        close_and_reconnect(error_message, protocol_failure);
        return;
    case Mutation_answer_kind::inconsistent:
        break;
    }
    QString const command = m_pending_mutation->command;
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
    m_mutation_state = Mutation_state::stopped;
    publish_capabilities();
}

void Corvantic_mobile_transport_source::complete_mutation(
    Pending_mutation const& mutation, QJsonObject const& result)
{
    QString const& command = mutation.command;
    if (command == "session.launch"_L1) {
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
    }
}

void Corvantic_mobile_transport_source::reject_mutation(
    Pending_mutation const& mutation, corvantic::companion::Response_error const& error)
{
    QString const& command = mutation.command;
    if (command == "session.launch"_L1 || command == "workflows.dispatch"_L1) {
        Q_EMIT repository_notice(error.message);
    } else if (command == "terminal.input"_L1) {
        finish_terminal_input(false, error.code);
    } else if (command == "terminal.mouse_click"_L1) {
        if (auto const request =
                corvantic::terminal_mouse::decode_request(mutation.arguments.value("command"_L1)))
            finish_terminal_mouse_click(mutation.arguments.value("command_id"_L1).toString(),
                { request->request_id, click_rejection_status(error.code), error.message });
    }
}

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
    if (command == "terminal.selection"_L1 || command == "sessions.readiness.attend"_L1)
        return;
    if (command == "terminal.input"_L1) {
        finish_terminal_input(false, u"indeterminate"_s);
        return;
    }
    if (!message.isEmpty())
        Q_EMIT repository_notice(message);
}

void Corvantic_mobile_transport_source::prepare_mutation_reconnect(bool parking)
{
    m_mutation_queue.removeIf(
        [](Mutation_intent const& intent) { return intent.command == "terminal.mouse_click"_L1; });
    QString const pending_click =
        m_pending_mutation && m_pending_mutation->command == "terminal.mouse_click"_L1
        ? m_pending_mutation->arguments.value("command_id"_L1).toString()
        : QString();
    for (auto it = m_mouse_click_completions.begin(); it != m_mouse_click_completions.end();) {
        if (!pending_click.isEmpty() && it.key() == pending_click) {
            ++it;
            continue;
        }
        Mouse_click_completion const completion = *it;
        it = m_mouse_click_completions.erase(it);
        QTimer::singleShot(0, this, [completion] {
            if (completion.context && completion.callback)
                completion.callback({ completion.request_id, 2, {} });
        });
    }
    Guard const guard(this);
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
    if (m_pending_mutation->command == "sessions.readiness.attend"_L1) {
        m_pending_mutation.reset();
        m_mutation_state = Mutation_state::ready;
        return;
    }
    if (parking)
        m_pending_mutation->retry_exhausted = false;
    if (m_mutation_state != Mutation_state::awaiting_response)
        return;
    // A "copy" selection in flight is answered by the terminal half; it is never sent again.
    if (m_pending_mutation->retried && !parking)
        m_pending_mutation->retry_exhausted = true;
    m_pending_mutation->replay = true;
    m_pending_mutation->retried = true;
    m_pending_mutation->request_id.clear();
    m_mutation_state = Mutation_state::awaiting_resend;
}

bool Corvantic_mobile_transport_source::reconcile_mutation_state(
    QString const& instance_epoch, quint64 next)
{
    Guard const guard(this);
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
        pending.mutation_sequence = next;
        pending.request_id.clear();
        pending.replay = false;
        m_mutation_state = Mutation_state::awaiting_resend;
        return true;
    case Mutation_state::awaiting_resend:
        if (pending.mutation_sequence > next)
            return false;
        if (click && pending.mutation_sequence == next) {
            // Never applied: a click that late is not wanted any more.
            abandon_pending_mutation(QString());
            if (guard.holds())
                m_mutation_state = Mutation_state::ready;
            return true;
        }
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
        pending.replay = pending.mutation_sequence < next;
        return true;
    default:
        return true;
    }
}

void Corvantic_mobile_transport_source::finish_mutation_resync()
{
    if (m_mutation_state != Mutation_state::resynchronizing)
        return;
    m_mutation_state = Mutation_state::ready;
    publish_capabilities();
}

// The terminal half's outbox, clicks and selections complete here once they go through the queue.
void Corvantic_mobile_transport_source::pump_terminal_input()
{
}

void Corvantic_mobile_transport_source::finish_terminal_input(bool, QString const&)
{
}

void Corvantic_mobile_transport_source::finish_terminal_mouse_click(
    QString const&, kzr_terminal::Terminal_mouse_click_result const&)
{
}

void Corvantic_mobile_transport_source::finish_terminal_selection(
    QString const&, kzr_terminal::Terminal_touch_selection_result const&)
{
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
    Q_UNUSED(queue);
    for (Mouse_click_completion const& completion : clicks) {
        if (!completion.context || !completion.callback)
            continue;
        kzr_terminal::Terminal_mouse_click_result const result { completion.request_id, 6, {} };
        QMetaObject::invokeMethod(
            completion.context.data(),
            [callback = completion.callback, result] { callback(result); }, Qt::QueuedConnection);
    }
    Guard const guard(this);
    for (Selection_completion const& completion : selections) {
        if (!completion.context || !completion.callback)
            continue;
        kzr_terminal::Terminal_touch_selection_result result;
        result.request_id = completion.request_id;
        result.status = kzr_terminal::Terminal_touch_selection_status::indeterminate;
        completion.callback(result);
        if (!guard.alive())
            return;
    }
}

void Corvantic_mobile_transport_source::terminal_viewport_sizing_deadline_expired()
{
}

void Corvantic_mobile_transport_source::forget_terminal_canvas_presentation_request()
{
    m_canvas_presentation_request_id.clear();
    m_canvas_presentation_payload = {};
    m_canvas_presentation_retry_delay_ms = 0;
    m_presentation_retry_timer.stop();
}

void Corvantic_mobile_transport_source::clear_terminal_viewport_bookkeeping()
{
    m_sizing_deadline_timer.stop();
}

} // namespace corvantic_mobile
