#include "mobile/src/corvantic_mobile_scroll_chain.h"

namespace corvantic_mobile {

Corvantic_mobile_scroll_chain::Corvantic_mobile_scroll_chain(QQuickItem* parent)
    : QQuickItem(parent)
{
    setFiltersChildMouseEvents(true);
}

Corvantic_mobile_scroll_chain::~Corvantic_mobile_scroll_chain() = default;

void Corvantic_mobile_scroll_chain::set_inner_flickable(QQuickItem* item)
{
    if (item == m_inner_flickable.data())
        return;
    m_inner_flickable = item;
    Q_EMIT inner_flickable_changed();
}

void Corvantic_mobile_scroll_chain::set_outer_flickable(QQuickItem* item)
{
    if (item == m_outer_flickable.data())
        return;
    m_outer_flickable = item;
    Q_EMIT outer_flickable_changed();
}

void Corvantic_mobile_scroll_chain::set_handed_over(bool handed_over)
{
    if (handed_over == m_handed_over)
        return;
    m_handed_over = handed_over;
    Q_EMIT handed_over_changed();
}

void Corvantic_mobile_scroll_chain::reset_gesture()
{
    m_tracked_point_id = -1;
    ++m_gesture_generation;
    set_handed_over(false);
}

void Corvantic_mobile_scroll_chain::observe_window(QQuickWindow* window)
{
    m_observed_window = window;
}

bool Corvantic_mobile_scroll_chain::eventFilter(QObject*, QEvent*)
{
    return false;
}

bool Corvantic_mobile_scroll_chain::childMouseEventFilter(QQuickItem*, QEvent*)
{
    return false;
}

void Corvantic_mobile_scroll_chain::reset_after_release(quint64 generation)
{
    if (generation == m_gesture_generation)
        reset_gesture();
}

} // namespace corvantic_mobile
