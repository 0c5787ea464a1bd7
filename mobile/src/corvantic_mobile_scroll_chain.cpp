/*
 * Decides, for each one-finger drag that starts in the inner list, whether the list or the page
 * around it scrolls. childMouseEventFilter records the press, then on each move switches the
 * page's child filtering off while the list keeps the drag and back on once the list is at its
 * edge. The filter on the window sees touches that no longer pass through this item, so the end of
 * a gesture is noticed there too. Both paths end in reset_gesture, which restores the page's
 * filtering and raises the generation that makes queued resets stale.
 */
#include "mobile/src/corvantic_mobile_scroll_chain.h"

#include <QEvent>
#include <QEventPoint>
#include <QGuiApplication>
#include <QStyleHints>
#include <QTouchEvent>

#include <cmath>

namespace corvantic_mobile {

namespace {

bool read_flag(QQuickItem const* item, char const* name)
{
    // The items are held as plain QQuickItem, so their edge flags are read by name; an item
    // without the property reads as false.
    return item->property(name).toBool();
}

bool usable(QQuickItem const* item)
{
    return item->isVisible() && item->isEnabled();
}

} // namespace

Corvantic_mobile_scroll_chain::Corvantic_mobile_scroll_chain(QQuickItem* parent)
    : QQuickItem(parent)
{
    // Without this, Qt would not pass the children's touches to childMouseEventFilter.
    setFiltersChildMouseEvents(true);
    connect(this, &QQuickItem::windowChanged, this, &Corvantic_mobile_scroll_chain::observe_window);
    connect(this, &QQuickItem::visibleChanged, this, [this] {
        if (!isVisible())
            reset_gesture();
    });
    connect(this, &QQuickItem::enabledChanged, this, [this] {
        if (!isEnabled())
            reset_gesture();
    });
    // A parent given to the base constructor may already have brought a window, before
    // windowChanged was connected.
    observe_window(window());
}

Corvantic_mobile_scroll_chain::~Corvantic_mobile_scroll_chain()
{
    // The base leaves its window after this part is gone and tells of it through these
    // signals; nothing of this part may answer them then.
    disconnect(this, nullptr, this, nullptr);
    reset_gesture();
    disconnect(m_window_active);
    if (m_observed_window)
        m_observed_window->removeEventFilter(this);
}

void Corvantic_mobile_scroll_chain::set_inner_flickable(QQuickItem* item)
{
    if (item == m_inner_flickable.data())
        return;
    reset_gesture();
    disconnect(m_inner_destroyed);
    m_inner_flickable = item;
    if (item) {
        m_inner_destroyed =
            connect(item, &QObject::destroyed, this, &Corvantic_mobile_scroll_chain::reset_gesture);
    }
    Q_EMIT inner_flickable_changed();
}

void Corvantic_mobile_scroll_chain::set_outer_flickable(QQuickItem* item)
{
    if (item == m_outer_flickable.data())
        return;
    // Must come before the pointer changes: the saved filtering belongs to the old page and has to
    // be put back there.
    reset_gesture();
    disconnect(m_outer_destroyed);
    m_outer_flickable = item;
    if (item) {
        // QPointers are already null when destroyed is emitted, so the reset clears the gesture
        // without touching the dying page.
        m_outer_destroyed =
            connect(item, &QObject::destroyed, this, &Corvantic_mobile_scroll_chain::reset_gesture);
    }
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
    // The saved value means something only while a point is tracked, so it is restored before the
    // id is cleared.
    if (tracking() && m_outer_flickable)
        m_outer_flickable->setFiltersChildMouseEvents(m_saved_outer_filtering);
    m_tracked_point_id = -1;
    // Raised even when idle, so that a release queued earlier can't end a gesture begun later.
    ++m_gesture_generation;
    set_handed_over(false);
}

void Corvantic_mobile_scroll_chain::observe_window(QQuickWindow* window)
{
    reset_gesture();
    disconnect(m_window_active);
    if (m_observed_window)
        m_observed_window->removeEventFilter(this);
    m_observed_window = window;
    if (window) {
        window->installEventFilter(this);
        m_window_active = connect(window, &QWindow::activeChanged, this, [this] {
            if (m_observed_window && !m_observed_window->isActive())
                reset_gesture();
        });
    }
}

bool Corvantic_mobile_scroll_chain::childMouseEventFilter(QQuickItem* item, QEvent* event)
{
    auto const type = event->type();
    if (type == QEvent::TouchEnd || type == QEvent::TouchCancel) {
        reset_gesture();
        return false;
    }
    if (type != QEvent::TouchBegin && type != QEvent::TouchUpdate)
        return false;
    auto const* touch = static_cast<QTouchEvent const*>(event);
    // A second finger ends the gesture; the drag is not resumed when one finger is left.
    if (touch->points().size() != 1) {
        reset_gesture();
        return false;
    }

    QQuickItem* const inner = m_inner_flickable.data();
    QQuickItem* const outer = m_outer_flickable.data();
    if (!inner || !outer || !usable(inner) || !usable(outer) || !outer->isAncestorOf(this) || !item
        || (item != inner && !inner->isAncestorOf(item)))
        return false;

    QEventPoint const& point = touch->points().constFirst();
    if (point.state() == QEventPoint::State::Pressed) {
        // Comes before the page's filtering is read, as an unfinished gesture may have left it
        // switched off and that would be saved as its normal state.
        reset_gesture();
        // A page that does not filter now has given its children the drag already.
        if (!outer->filtersChildMouseEvents())
            return false;
        m_tracked_point_id = point.id();
        // Scene coordinates, because local ones would shift as the list's content moves under the
        // finger.
        m_press_x = m_last_x = point.scenePosition().x();
        m_press_y = m_last_y = point.scenePosition().y();
        m_saved_outer_filtering = outer->filtersChildMouseEvents();
        inner->setKeepTouchGrab(false);
        inner->setKeepMouseGrab(false);
        return false;
    }

    // Drops updates of another finger, and those after a reset, when the tracked id is -1.
    if (point.id() != m_tracked_point_id)
        return false;
    double const previous_y = m_last_y;
    m_last_x = point.scenePosition().x();
    m_last_y = point.scenePosition().y();
    if (!m_handed_over) {
        // The distance from the press tells whether the drag is vertical, the last step which way
        // it goes now. With a drag distance of 10, a press at 300 moved to 340 and then 335 gives
        // 35 and -5: vertical enough, and now moving up, so the end edges are checked.
        double const vertical = std::abs(m_last_y - m_press_y);
        double const horizontal = std::abs(m_last_x - m_press_x);
        double const step = m_last_y - previous_y;
        if (vertical > QGuiApplication::styleHints()->startDragDistance() && vertical > horizontal
            && step != 0) {
            // A finger moving up scrolls towards the end.
            char const* const edge = step < 0 ? "atYEnd" : "atYBeginning";
            // When both are at the edge the list keeps the drag. The test runs again on each move,
            // so the handover can come in the middle of a drag.
            if (read_flag(inner, edge) && !read_flag(outer, edge)) {
                // Filtering is back on before handed_over_changed is emitted. The handover then
                // holds until the gesture is reset, even if the finger turns back.
                outer->setFiltersChildMouseEvents(m_saved_outer_filtering);
                set_handed_over(true);
            }
        }
    }
    // While the list keeps the drag the page must not steal it.
    outer->setFiltersChildMouseEvents(m_handed_over && m_saved_outer_filtering);
    if (m_handed_over) {
        // Cleared on each move after the handover, since a list that set these flags again would
        // stop the page from taking the grab.
        inner->setKeepTouchGrab(false);
        inner->setKeepMouseGrab(false);
    }
    return false;
}

bool Corvantic_mobile_scroll_chain::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_observed_window.data() || !tracking())
        return false;
    QQuickItem const* const inner = m_inner_flickable.data();
    QQuickItem const* const outer = m_outer_flickable.data();
    // The items may be hidden, disabled, moved or destroyed in the middle of a drag; the page's
    // filtering must not stay off then.
    if (!inner || !outer || !usable(this) || !usable(inner) || !usable(outer)
        || !outer->isAncestorOf(this)) {
        reset_gesture();
        return false;
    }
    switch (event->type()) {
    case QEvent::TouchUpdate: {
        auto const* touch = static_cast<QTouchEvent const*>(event);
        if (touch->points().size() != 1 || touch->points().constFirst().id() != m_tracked_point_id)
            reset_gesture();
        break;
    }
    case QEvent::Hide:
    case QEvent::WindowDeactivate:
    // A new touch while one is still tracked means its end was missed. The window filter runs
    // before the items get the event, so the press can start a fresh gesture afterwards.
    case QEvent::TouchBegin:
    case QEvent::TouchCancel:
        reset_gesture();
        break;
    case QEvent::TouchEnd: {
        // The page may hold the grab by now, so the release need not pass this item; a new
        // press before this runs keeps its own gesture.
        quint64 const generation = m_gesture_generation;
        // Queued so that the release is delivered before the page's filtering and handed_over
        // change; Qt drops the call if this item is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, generation] { reset_after_release(generation); }, Qt::QueuedConnection);
        break;
    }
    default:
        break;
    }
    return false;
}

// A release queued at generation 7 does nothing once a new press has raised it to 8.
void Corvantic_mobile_scroll_chain::reset_after_release(quint64 generation)
{
    if (generation == m_gesture_generation)
        reset_gesture();
}

} // namespace corvantic_mobile
