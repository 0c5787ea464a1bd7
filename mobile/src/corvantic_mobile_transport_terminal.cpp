#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QMetaObject>

#include <utility>

namespace corvantic_mobile {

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

void Corvantic_mobile_transport_source::abandon_pending_mutation(QString const&)
{
    m_pending_mutation.reset();
}

void Corvantic_mobile_transport_source::prepare_mutation_reconnect(bool)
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
