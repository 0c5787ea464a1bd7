/*
 * Turns single-finger touch on a terminal item into taps, word selection, handle drags and menus.
 * touch_event() feeds press() and release(), and the long-press timer chooses between a menu and a
 * word lookup. Steps of a gesture go out through send() and come back through complete(), with
 * m_pending_request_id allowing one such request at a time. Work that has to wait is kept in flags
 * and retried from complete() or presentation_changed(). cancel() is the common way back to idle.
 */
#include "kzr_terminal/internal/terminal_touch_gestures.h"

#include <QEventPoint>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQuickItem>
#include <QStyleHints>
#include <QTouchEvent>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kzr_terminal::internal {

namespace {

// Period at which scrolling repeats while a dragged handle rests near the top or bottom edge.
constexpr int k_extend_interval_ms = 100;
// Limits the wait for a result and, after a clear, the further wait for a presentation that
// reflects it.
constexpr int k_request_timeout_ms = 5000;
constexpr int k_scroll_extend_lines = 3;
// Added on each side of the handle, so a 14-unit handle responds across 34 units.
constexpr double k_handle_hit_margin = 10;
constexpr double k_edge_zone = 20;

const char* const k_not_confirmed = "The terminal did not confirm the pressed text.";
const char* const k_no_longer_available = "The pressed terminal text is no longer available.";
const char* const k_changed = "The pressed terminal text changed before it could be selected.";

QString new_gesture_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int start_drag_distance()
{
    return QGuiApplication::styleHints()->startDragDistance();
}

// A move of 3 across and 4 down counts as 7, the same measure as Qt's manhattanLength().
double manhattan(QPointF a, QPointF b)
{
    return std::abs(a.x() - b.x()) + std::abs(a.y() - b.y());
}

// A change of session, mapping, buffer or grid size makes the targets differ even at equal row and
// column, so tap_is_stable() rejects a click whose cell is no longer the one pressed.
bool same_cell(const terminal_mouse_target_t& a, const terminal_mouse_target_t& b)
{
    return a.source.session_epoch == b.source.session_epoch
        && a.source.mapping_generation == b.source.mapping_generation
        && a.source.buffer == b.source.buffer && a.source.rows == b.source.rows
        && a.source.columns == b.source.columns && a.display_row == b.display_row && a.row == b.row
        && a.column == b.column;
}

bool has_selection(const std::optional<Terminal_touch_presentation>& p)
{
    return p && p->selection.has_selection;
}

// These actions need a presentation with at least one row to turn the finger position into a text
// point. The others can be sent with only the source remembered from the press.
bool needs_point(Terminal_touch_selection_action action)
{
    using A = Terminal_touch_selection_action;
    return action == A::select_word || action == A::begin_handle || action == A::move_handle
        || action == A::scroll_extend || action == A::inspect_word;
}

} // namespace

Terminal_touch_controller::Terminal_touch_controller(
    QQuickItem* item, Callbacks callbacks, bool enabled)
    : m_item(item)
    , m_callbacks(std::move(callbacks))
    , m_enabled(enabled)
{
    register_terminal_touch_meta_types();
    // The long-press and timeout timers fire once per start, while the extend timer repeats until
    // it is stopped.
    m_long_press_timer.setSingleShot(true);
    m_extend_timer.setInterval(k_extend_interval_ms);
    m_request_timeout_timer.setSingleShot(true);
    m_request_timeout_timer.setInterval(k_request_timeout_ms);
    connect(&m_long_press_timer, &QTimer::timeout, this, [this] { prolonged_press(); });
    connect(&m_extend_timer, &QTimer::timeout, this, [this] { extend_handle(); });
    connect(&m_request_timeout_timer, &QTimer::timeout, this, [this] { request_timed_out(); });
}

Terminal_touch_controller::~Terminal_touch_controller() = default;

void Terminal_touch_controller::set_enabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    // A running gesture is ended under the old setting, including its cancel request and menu
    // dismissal, before the switch takes effect.
    cancel();
    m_enabled = enabled;
}

void Terminal_touch_controller::set_tap_policy(Terminal_tap_policy policy)
{
    if (policy == m_tap_policy)
        return;
    cancel();
    m_tap_policy = policy;
}

// Falls back to the whole item until a viewport with a positive width and height has been set.
QRectF Terminal_touch_controller::viewport() const
{
    if (m_viewport.width() > 0 && m_viewport.height() > 0)
        return m_viewport;
    return m_item->boundingRect();
}

void Terminal_touch_controller::set_viewport(QRectF viewport)
{
    m_viewport = viewport;
}

// The finger is stored in scene coordinates and mapped on each use, so the result stays right if
// the item moves under a resting finger.
QPointF Terminal_touch_controller::position() const
{
    return m_item->mapFromScene(m_scene_position);
}

void Terminal_touch_controller::touch_event(QTouchEvent& event)
{
    if (!m_enabled) {
        event.ignore();
        return;
    }
    event.accept();
    if (event.type() == QEvent::TouchCancel) {
        cancel();
        m_touch_id = -1;
        return;
    }
    if (event.points().size() != 1) {
        // A second finger ends the gesture, and ignoring the event lets Qt offer it to other
        // items.
        cancel();
        if (event.type() == QEvent::TouchEnd) {
            m_state = Terminal_touch_state::idle;
            m_touch_id = -1;
        }
        event.ignore();
        return;
    }
    // Events are still accepted while a selection is being dismissed, but they start nothing until
    // the clear has finished.
    if (m_state == Terminal_touch_state::dismissing)
        return;

    const QEventPoint& point = event.points().front();
    switch (point.state()) {
    case QEventPoint::Pressed:
        press(event);
        return;
    case QEventPoint::Released:
        release(event);
        return;
    default:
        break;
    }
    if (point.id() != m_touch_id)
        return;
    m_scene_position = point.scenePosition();
    if (m_state == Terminal_touch_state::pressed) {
        // Once the finger has travelled too far the touch can be neither a tap nor a long press.
        // cancel() also resets m_touch_id, so later moves of this finger are skipped by the id
        // check above.
        if (manhattan(m_scene_position, m_press_scene_position) > start_drag_distance())
            cancel();
    } else if (m_state == Terminal_touch_state::dragging_handle) {
        extend_handle();
    }
}

void Terminal_touch_controller::press(QTouchEvent& event)
{
    const QEventPoint& point = event.points().front();
    // Another point is still being tracked, so both are given up rather than guessing which one
    // leads.
    if (m_touch_id != -1) {
        cancel();
        return;
    }
    // A press during an unanswered request only dismisses. m_touch_id stays -1, so the rest of
    // this touch is ignored.
    if (m_pending_request_id != 0) {
        dismiss_selection(0);
        return;
    }

    const std::optional<Terminal_touch_presentation> presentation = m_callbacks.presentation();
    // Must be read before dismiss_menu(), which clears the menu flags that selection_active()
    // looks at. Otherwise a tap meant to close a menu would also count as a terminal tap.
    m_selection_active_at_press = selection_active();
    dismiss_menu();
    m_touch_id = point.id();
    m_press_scene_position = m_scene_position = point.scenePosition();
    m_tap_invalidated = false;
    m_grab_offset = QPointF(0, 0);
    m_press_position = point.position();
    m_press_cell_size = m_callbacks.cell_size();
    m_press_item_rect = m_item->mapRectToScene(m_item->boundingRect());
    m_press_viewport = viewport();
    m_pending_tap = { m_tap_policy, std::nullopt };
    // The target under the finger is fixed now, so that release can check that the same cell is
    // still there.
    if (m_tap_policy == k_terminal_tap_policy_cell_click
        && m_press_viewport.contains(m_press_position))
        m_pending_tap.target = m_callbacks.mouse_target(m_press_position);
    m_gesture_id = new_gesture_id();
    m_released = m_final_move_sent = false;
    m_state = Terminal_touch_state::pressed;
    m_press_source.reset();

    if (presentation) {
        const Terminal_canvas_selection& overlay = presentation->selection;
        m_press_source = overlay.source;
        m_selection_generation = overlay.selection_generation;
        if (overlay.touch_handles_visible) {
            const terminal_cell_metrics_t& m = presentation->metrics;
            const QSizeF area(overlay.source.columns * m.cell_width,
                static_cast<double>(overlay.rows.size()) * m.cell_height);
            const terminal_canvas_selection_endpoint_t* endpoints[] = { &overlay.start,
                &overlay.end };
            // The start handle is tested first and the loop stops at a hit, so it wins where the
            // two hit areas overlap.
            for (int handle = 0; handle < 2; ++handle) {
                const terminal_canvas_selection_endpoint_t& endpoint = *endpoints[handle];
                if (!endpoint.present)
                    continue;
                const QRectF hit = terminal_touch_handle_rect(endpoint, m, area)
                                       .adjusted(-k_handle_hit_margin, -k_handle_hit_margin,
                                           k_handle_hit_margin, k_handle_hit_margin);
                if (!hit.contains(m_press_position))
                    continue;
                m_handle = handle;
                m_state = Terminal_touch_state::dragging_handle;
                // Distance from the finger to the bottom of the endpoint's cell edge. Subtracting
                // it later keeps the endpoint from jumping when the handle is grabbed off centre.
                // It and the state must be set before send(), which uses both to compute the
                // point.
                m_grab_offset = m_press_position
                    - QPointF(endpoint.column * m.cell_width, (endpoint.row + 1.0) * m.cell_height);
                event.setExclusiveGrabber(point, m_item);
                m_item->setKeepTouchGrab(true);
                send(Terminal_touch_selection_action::begin_handle);
                break;
            }
        }
    }
    if (m_state == Terminal_touch_state::pressed) {
        // Read on each press, so a changed platform setting applies to the next touch.
        m_long_press_timer.setInterval(QGuiApplication::styleHints()->mousePressAndHoldInterval());
        m_long_press_timer.start();
    }
}

void Terminal_touch_controller::release(QTouchEvent& event)
{
    const QEventPoint& point = event.points().front();
    m_long_press_timer.stop();
    m_extend_timer.stop();
    m_extend_pending = false;
    m_released = true;
    // Cleared before the grab is dropped, because touch_ungrabbed() cancels the gesture while an
    // id is set.
    m_touch_id = -1;
    m_scene_position = point.scenePosition();
    drop_touch_grab();

    switch (m_state) {
    case Terminal_touch_state::pressed: {
        m_state = Terminal_touch_state::idle;
        // Uses the value saved by press(), since the menu that was open then has already been
        // closed.
        if (m_selection_active_at_press) {
            dismiss_selection(0);
            return;
        }
        const bool stable = tap_is_stable(point.position());
        // A cell click is dropped when its cell or the geometry changed. Other policies carry no
        // target and only have to stay within the drag distance.
        if (!stable && m_pending_tap.policy == k_terminal_tap_policy_cell_click)
            return;
        if (manhattan(m_scene_position, m_press_scene_position) > start_drag_distance())
            return;
        // Returns false when there was nothing to dismiss, and only then is the touch a real tap.
        if (!dismiss_selection(0))
            m_callbacks.tap(m_pending_tap);
        return;
    }
    case Terminal_touch_state::selecting_word:
    case Terminal_touch_state::dragging_handle:
        finish_release();
        return;
    case Terminal_touch_state::holding:
        show_paste_menu();
        return;
    // The lookup is still unanswered. complete() sees m_released and then either selects the word
    // and ends the gesture or opens the paste menu.
    case Terminal_touch_state::inspecting_word:
        return;
    case Terminal_touch_state::holding_selection: {
        const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
        if (!has_selection(p)) {
            cancel();
            return;
        }
        // The selection already exists, so no request is needed and its menu can be shown at once.
        m_state = Terminal_touch_state::idle;
        m_menu_pending = true;
        m_selection_generation = p->selection.selection_generation;
        show_menu_if_presented();
        return;
    }
    default:
        m_state = Terminal_touch_state::idle;
        return;
    }
}

// Tells whether the press still means the same thing at release: same cell, same item placement,
// viewport and cell size, and a release point inside the viewport.
bool Terminal_touch_controller::tap_is_stable(QPointF release_position) const
{
    if (m_tap_invalidated)
        return false;
    if (m_pending_tap.target) {
        const std::optional<terminal_mouse_target_t> now =
            m_callbacks.mouse_target(m_press_position);
        if (!now || !same_cell(*m_pending_tap.target, *now))
            return false;
    }
    // QRectF and QSizeF compare fuzzily.
    const QRectF effective = viewport();
    return m_item->mapRectToScene(m_item->boundingRect()) == m_press_item_rect
        && effective == m_press_viewport && m_callbacks.cell_size() == m_press_cell_size
        && effective.contains(release_position);
}

// Losing the grab matters only while a finger is tracked. The controller's own release of the grab
// clears the id first and so passes through here without effect.
void Terminal_touch_controller::touch_ungrabbed()
{
    if (m_touch_id != -1)
        cancel();
}

void Terminal_touch_controller::prolonged_press()
{
    if (m_state != Terminal_touch_state::pressed)
        return;
    grab_touch();
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (!p) {
        m_state = Terminal_touch_state::holding;
        return;
    }
    m_selection_generation = p->selection.selection_generation;
    if (p->selection.has_selection) {
        m_state = Terminal_touch_state::holding_selection;
    } else if (p->selection.word_query.value_or(0) != 1) {
        // Word lookup is used only when word_query is 1. With another value or none, the hold can
        // lead only to the paste menu.
        m_state = Terminal_touch_state::holding;
    } else if (m_callbacks.paste_available() && press_near_block_cursor(*p)) {
        // Holding on the cursor asks for paste, so the word beneath it is not looked up.
        m_state = Terminal_touch_state::holding;
    } else {
        m_state = Terminal_touch_state::inspecting_word;
        send(Terminal_touch_selection_action::inspect_word);
    }
}

bool Terminal_touch_controller::press_near_block_cursor(
    const Terminal_touch_presentation& presentation) const
{
    if (presentation.block_cursor_rect.isEmpty())
        return false;
    const QRectF cursor = m_item->mapRectToScene(presentation.block_cursor_rect);
    const QRectF scene_viewport = m_item->mapRectToScene(viewport());
    if (!cursor.intersects(scene_viewport))
        return false;
    // The margin is a quarter of the cursor size, at most 6: an 8 by 20 cursor grows by 2 sideways
    // and 5 up and down.
    const double dx = std::min(0.25 * cursor.width(), 6.0);
    const double dy = std::min(0.25 * cursor.height(), 6.0);
    return cursor.adjusted(-dx, -dy, dx, dy).intersected(scene_viewport).contains(m_scene_position);
}

void Terminal_touch_controller::extend_handle()
{
    if (m_state != Terminal_touch_state::dragging_handle || m_released)
        return;
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    // Moves that arrive during a request collapse into one flag. When it is replayed the latest
    // finger position is used, so the positions in between are skipped and no queue builds up.
    if (m_pending_request_id != 0 || !p) {
        m_extend_pending = true;
        return;
    }
    const double zone = std::max(p->metrics.cell_height, k_edge_zone);
    const double y = position().y();
    const QRectF area = viewport();
    // In a viewport from 0 to 400 with 18-unit cells the zone is 20: above y 20 the request
    // scrolls by 3, below 380 by -3. The timer keeps this going while the finger is still.
    if (y < area.top() + zone) {
        if (!m_extend_timer.isActive())
            m_extend_timer.start();
        send(Terminal_touch_selection_action::scroll_extend, k_scroll_extend_lines);
    } else if (y > area.bottom() - zone) {
        if (!m_extend_timer.isActive())
            m_extend_timer.start();
        send(Terminal_touch_selection_action::scroll_extend, -k_scroll_extend_lines);
    } else {
        m_extend_timer.stop();
        send(Terminal_touch_selection_action::move_handle, 0);
    }
}

// Maps the finger to a row and a column boundary. The presentation must have at least one row,
// which send() checks beforehand.
terminal_selection_point_t Terminal_touch_controller::point_for_position(
    const Terminal_touch_presentation& presentation) const
{
    const Terminal_canvas_selection& overlay = presentation.selection;
    const terminal_cell_metrics_t& m = presentation.metrics;
    const QPointF p = position();
    const bool dragging = m_state == Terminal_touch_state::dragging_handle;
    const int last_row = static_cast<int>(overlay.rows.size()) - 1;
    // While dragging, half a cell is taken off to aim at the middle of the row. With 20-unit cells
    // and the endpoint in row 3, its bottom is at 80; a grab at 90 has offset 10, so 90 - 10 - 10
    // = 70 gives row 3 again.
    const double y = p.y() - m_grab_offset.y() - (dragging ? m.cell_height / 2 : 0.0);
    int row = static_cast<int>(std::clamp(std::floor(y / m.cell_height), 0.0, double(last_row)));
    // A handle cannot settle on a row with identity 0, so the nearest row with another identity is
    // taken, the upper one at equal distance. If row 10 is such a row and the closest usable one
    // is row 6, the result is 6. With none, the row stays.
    if (dragging && overlay.rows[static_cast<std::size_t>(row)].identity == 0) {
        for (int distance = 1; distance <= last_row; ++distance) {
            if (row - distance >= 0
                && overlay.rows[static_cast<std::size_t>(row - distance)].identity != 0) {
                row -= distance;
                break;
            }
            if (row + distance <= last_row
                && overlay.rows[static_cast<std::size_t>(row + distance)].identity != 0) {
                row += distance;
                break;
            }
        }
    }
    // Rounds to the nearest boundary, so the column may equal the column count, which is the edge
    // after the last cell.
    const double column = std::clamp(std::round((p.x() - m_grab_offset.x()) / m.cell_width), 0.0,
        double(overlay.source.columns));
    return { overlay.rows[static_cast<std::size_t>(row)], static_cast<int>(column) };
}

void Terminal_touch_controller::send(Terminal_touch_selection_action action, int scroll_lines,
    std::optional<terminal_selection_point_t> point)
{
    using A = Terminal_touch_selection_action;
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    const bool with_point = needs_point(action);
    if (with_point && (!p || p->selection.rows.empty())) {
        // A drag survives a missing presentation: the step is marked for presentation_changed() to
        // retry, and the final move counts as unsent. Other actions that need a point end the
        // gesture.
        if (action == A::move_handle || action == A::scroll_extend) {
            m_extend_pending = true;
            m_final_move_sent = false;
        } else {
            cancel();
        }
        return;
    }
    if (!with_point && !p && !m_press_source) {
        cancel();
        return;
    }

    Terminal_touch_selection_request request;
    request.request_id = m_next_request_id++;
    request.gesture_id = m_gesture_id;
    request.action = action;
    // The source seen at press time is used for the whole gesture, so its requests keep referring
    // to the content that was touched.
    request.source = m_press_source ? *m_press_source : p->selection.source;
    if (with_point) {
        terminal_selection_point_t at = point ? *point : point_for_position(*p);
        // A word needs the cell under the finger, not the nearest boundary. At x 30 with 8-unit
        // cells, rounding 3.75 would give column 4, while floor gives 3.
        if (!point && (action == A::select_word || action == A::inspect_word)) {
            const double cell = std::floor(position().x() / p->metrics.cell_width);
            at.column = static_cast<int>(
                std::clamp(cell, 0.0, double(std::max(0, request.source.columns - 1))));
        }
        request.row = at.row;
        request.column = at.column;
    }
    request.handle = m_handle;
    request.selection_generation = m_selection_generation;
    request.scroll_lines = scroll_lines;
    if (p)
        request.presentation = p->selection.presentation;

    // Kept so that the later select_word uses exactly the inspected row and column, even if the
    // finger has moved since.
    if (action == A::inspect_word)
        m_word_target = request;
    // Set before the callback runs, so that complete() accepts a result delivered from inside it.
    m_pending_request_id = request.request_id;
    m_request_timeout_timer.start();
    m_callbacks.request(request);
}

void Terminal_touch_controller::complete(const Terminal_touch_selection_result& result)
{
    using A = Terminal_touch_selection_action;
    // Drops late answers to requests that were cancelled or timed out. Copies never occupy the
    // pending slot, so their results are not handled here.
    if (result.action == A::copy || result.request_id == 0
        || result.request_id != m_pending_request_id)
        return;
    m_pending_request_id = 0;
    m_request_timeout_timer.stop();

    if (result.status != Terminal_touch_selection_status::ok) {
        // Read before cancel(), which clears both fields.
        const bool word_involved = m_word_target.has_value() || m_word_selected;
        cancel();
        if (word_involved)
            report_notice(
                result.reason.isEmpty() ? QString::fromUtf8(k_no_longer_available) : result.reason);
        return;
    }

    // Must precede word_target_is_current(), which compares the presentation with this generation.
    m_selection_generation = result.selection_generation;
    if (result.action == A::inspect_word) {
        if (result.word_available && word_target_is_current()) {
            // Copied because the member is reset before the row and column are sent on.
            const Terminal_touch_selection_request target = *m_word_target;
            m_word_target.reset();
            if (*result.word_available) {
                m_state = Terminal_touch_state::selecting_word;
                m_word_selected = true;
                send(A::select_word, 0, terminal_selection_point_t { target.row, target.column });
            } else {
                m_state = Terminal_touch_state::holding;
                if (m_released)
                    show_paste_menu();
            }
        } else {
            cancel();
            report_notice(QString::fromUtf8(k_changed));
        }
        return;
    }

    if (m_state == Terminal_touch_state::dismissing) {
        // This result belongs to the request that was pending when the dismissal began, so the
        // postponed clear can go out now.
        if (result.action != A::clear) {
            send(A::clear);
        } else {
            // The clear is confirmed but may not be on screen yet. The timer is restarted to limit
            // that wait, and the check runs at once in case the presentation is already up to
            // date.
            m_request_timeout_timer.start();
            presentation_changed();
        }
        return;
    }
    if (result.action == A::cancel_gesture)
        return;
    if (result.action == A::end_gesture) {
        m_state = Terminal_touch_state::idle;
        m_released = m_final_move_sent = m_extend_pending = false;
        m_gesture_id.clear();
        m_word_target.reset();
        m_word_selected = false;
        // The menu waits until a presentation carries the generation just received.
        m_menu_pending = true;
        show_menu_if_presented();
        return;
    }
    if (m_state == Terminal_touch_state::idle) {
        send(A::cancel_gesture);
    } else if (m_released) {
        finish_release();
    } else if (m_extend_pending) {
        m_extend_pending = false;
        extend_handle();
    }
}

// Ends a released gesture one request at a time. A handle drag first sends a last move_handle for
// the release position; its result leads back here through complete(), and end_gesture follows. A
// word selection goes straight to end_gesture.
void Terminal_touch_controller::finish_release()
{
    if (!m_released || m_pending_request_id != 0)
        return;
    if (m_state == Terminal_touch_state::dragging_handle && !m_final_move_sent) {
        // Set before send(), which resets it when there is no presentation to take the point from,
        // so that the move is tried again.
        m_final_move_sent = true;
        send(Terminal_touch_selection_action::move_handle);
    } else if (m_state == Terminal_touch_state::selecting_word
        || m_state == Terminal_touch_state::dragging_handle) {
        send(Terminal_touch_selection_action::end_gesture);
    }
}

// The looked-up word still counts only if the source and generation match and its row is still
// among the presented rows.
bool Terminal_touch_controller::word_target_is_current() const
{
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (!p || !m_word_target)
        return false;
    const Terminal_canvas_selection& overlay = p->selection;
    return overlay.source == m_word_target->source
        && overlay.selection_generation == m_selection_generation
        && std::find(overlay.rows.begin(), overlay.rows.end(), m_word_target->row)
        != overlay.rows.end();
}

void Terminal_touch_controller::presentation_changed()
{
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (p && m_press_source && *m_press_source != p->selection.source) {
        // Read before cancel() drops the word target, so that the user is told only when a word
        // press was lost.
        const bool had_word = m_word_target.has_value();
        cancel();
        if (had_word)
            report_notice(QString::fromUtf8(k_no_longer_available));
        return;
    }
    if (m_word_target && !word_target_is_current()) {
        cancel();
        report_notice(QString::fromUtf8(k_no_longer_available));
        return;
    }
    if (m_state == Terminal_touch_state::dismissing) {
        // A newer generation is accepted as well, since the presentation may have moved past the
        // one that confirmed the clear.
        if (p && m_pending_request_id == 0
            && p->selection.selection_generation >= m_selection_generation)
            cancel();
        return;
    }
    if (m_menu_visible) {
        // The paste menu is outdated once a selection exists. The selection menu is outdated once
        // its selection is gone or has another generation.
        const bool stale = m_paste_menu
            ? has_selection(p)
            : !has_selection(p) || p->selection.selection_generation != m_selection_generation;
        if (stale)
            dismiss_menu();
    }
    show_menu_if_presented();
    // Replays the step that was put off for lack of a presentation, as the final move if the
    // finger has been lifted.
    if (p && m_extend_pending && m_pending_request_id == 0) {
        m_extend_pending = false;
        if (m_released)
            finish_release();
        else
            extend_handle();
    }
}

void Terminal_touch_controller::show_menu_if_presented()
{
    if (!m_menu_pending)
        return;
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (!has_selection(p) || p->selection.selection_generation != m_selection_generation)
        return;
    const terminal_cell_metrics_t& m = p->metrics;
    // A null QRectF has no effect in united(), so the origin is not pulled in. With 8 by 20 cells,
    // a span at row 2, column 5, width 3 and one at row 3, column 0, width 4 unite to (0, 40), 64
    // wide and 40 high.
    QRectF anchor;
    for (const terminal_canvas_selection_span_t& span : p->selection.spans)
        anchor = anchor.united(QRectF(span.column * m.cell_width, span.row * m.cell_height,
            span.width * m.cell_width, m.cell_height));
    anchor = anchor.intersected(viewport());
    // Cleared even when no part of the selection is in view, so the menu does not pop up later on
    // scrolling.
    m_menu_pending = false;
    if (anchor.isEmpty())
        return;
    m_paste_menu = false;
    m_menu_visible = true;
    m_callbacks.menu(Terminal_touch_menu::selection, anchor, m_selection_generation);
}

void Terminal_touch_controller::show_paste_menu()
{
    // A selection may have appeared during the hold, and the paste menu is offered only without
    // one.
    if (has_selection(m_callbacks.presentation())) {
        cancel();
        return;
    }
    m_state = Terminal_touch_state::idle;
    m_menu_visible = m_paste_menu = true;
    const QPointF at = position();
    // A small rect around the finger gives the menu a non-empty anchor: (50, 30) becomes (49, 29)
    // to (51, 31).
    m_callbacks.menu(Terminal_touch_menu::paste, QRectF(at - QPointF(1, 1), QSizeF(2, 2)),
        m_selection_generation);
}

// Also drops a menu that is still waiting and the word target. The callback runs only if a menu
// was really showing.
void Terminal_touch_controller::dismiss_menu()
{
    m_menu_pending = false;
    m_word_target.reset();
    m_paste_menu = false;
    if (m_menu_visible) {
        m_menu_visible = false;
        m_callbacks.menu_dismissed();
    }
}

void Terminal_touch_controller::request_padding_menu(QPointF position)
{
    cancel();
    // Stored after cancel() because show_paste_menu() takes its anchor from the scene position.
    m_scene_position = m_item->mapToScene(position);
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (has_selection(p)) {
        m_menu_pending = true;
        m_selection_generation = p->selection.selection_generation;
        show_menu_if_presented();
    } else {
        show_paste_menu();
    }
}

void Terminal_touch_controller::cancel()
{
    // Built before the fields it reads are reset. Only word selection and handle drags need it, as
    // the other states have no gesture to undo on the receiving side.
    std::optional<Terminal_touch_selection_request> cancel_request;
    if (m_state != Terminal_touch_state::dismissing && !m_gesture_id.isEmpty() && m_press_source
        && (m_state == Terminal_touch_state::selecting_word
            || m_state == Terminal_touch_state::dragging_handle)) {
        Terminal_touch_selection_request request;
        request.request_id = m_next_request_id++;
        request.gesture_id = m_gesture_id;
        request.action = Terminal_touch_selection_action::cancel_gesture;
        request.source = *m_press_source;
        request.selection_generation = m_selection_generation;
        request.handle = 1;
        cancel_request = std::move(request);
    }
    m_long_press_timer.stop();
    m_extend_timer.stop();
    m_request_timeout_timer.stop();
    m_pending_request_id = 0;
    m_state = Terminal_touch_state::idle;
    // Reset before drop_touch_grab(), so that a resulting touch_ungrabbed() does not enter
    // cancel() again.
    m_touch_id = -1;
    m_extend_pending = m_word_selected = m_released = false;
    m_press_source.reset();
    m_gesture_id.clear();
    m_menu_pending = false;
    m_word_target.reset();
    m_paste_menu = false;
    if (m_menu_visible) {
        m_menu_visible = false;
        m_callbacks.menu_dismissed();
    }
    drop_touch_grab();
    // Sent last, so a callback that calls back into the controller finds it idle. The id is not
    // recorded as pending, which makes complete() ignore the answer.
    if (cancel_request)
        m_callbacks.request(*cancel_request);
}

// Generation 0 dismisses unconditionally. Another value works only if it is the presented
// generation, no request is pending and no finger is down. Returns true if something was closed or
// a clear is under way.
bool Terminal_touch_controller::dismiss_selection(std::uint64_t generation)
{
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (generation != 0
        && !(p && p->selection.selection_generation == generation && m_pending_request_id == 0
            && m_touch_id == -1))
        return false;
    using S = Terminal_touch_state;
    if (m_state == S::dismissing)
        return true;
    const bool before_selection = m_state == S::idle || m_state == S::pressed
        || m_state == S::holding || m_state == S::inspecting_word
        || m_state == S::holding_selection;
    // Without a selection there is nothing to clear by request, so resetting local state is
    // enough. What was open is noted before cancel() wipes it.
    if (before_selection && !has_selection(p)) {
        const bool menu = m_menu_visible || m_menu_pending;
        const bool acted = menu || m_state == S::inspecting_word || m_state == S::holding_selection;
        cancel();
        return acted;
    }
    m_long_press_timer.stop();
    m_extend_timer.stop();
    dismiss_menu();
    m_touch_id = -1;
    drop_touch_grab();
    m_extend_pending = false;
    m_state = S::dismissing;
    // If a request is still out, the clear is left to complete(), which sends it once that result
    // arrives.
    if (m_pending_request_id == 0) {
        if (p) {
            m_press_source = p->selection.source;
            m_selection_generation = p->selection.selection_generation;
        }
        m_gesture_id = new_gesture_id();
        send(Terminal_touch_selection_action::clear);
    }
    return true;
}

// A tap without a touch point: it goes through the same dismissal as a finger tap and carries no
// target.
void Terminal_touch_controller::activate_tap()
{
    if (!dismiss_selection(0))
        m_callbacks.tap({ m_tap_policy, std::nullopt });
}

// Returns the id of the copy request, or 0 when the given generation is not the one presented. It
// leaves the gesture state and the pending slot alone, so a copy can run beside them.
std::uint64_t Terminal_touch_controller::request_copy(std::uint64_t generation)
{
    const std::optional<Terminal_touch_presentation> p = m_callbacks.presentation();
    if (!p || p->selection.selection_generation != generation)
        return 0;
    Terminal_touch_selection_request request;
    request.request_id = m_next_request_id++;
    request.gesture_id = new_gesture_id();
    request.action = Terminal_touch_selection_action::copy;
    request.source = p->selection.source;
    request.selection_generation = generation;
    request.handle = 1;
    // Queued so that the caller has the returned id before the request goes out. With this as
    // context, Qt drops the call if the controller is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, request] { m_callbacks.request(request); }, Qt::QueuedConnection);
    return request.request_id;
}

// Counts selections that are still being made or cleared and menus that are open or waiting, not
// only a selection already presented.
bool Terminal_touch_controller::selection_active() const
{
    using S = Terminal_touch_state;
    if (m_state == S::selecting_word || m_state == S::dragging_handle || m_state == S::dismissing
        || m_state == S::inspecting_word || m_state == S::holding_selection || m_menu_pending
        || m_menu_visible)
        return true;
    return has_selection(m_callbacks.presentation());
}

void Terminal_touch_controller::request_timed_out()
{
    // As in complete(), the word flags have to be read before cancel() clears them.
    const bool word_involved = m_word_target.has_value() || m_word_selected;
    cancel();
    if (word_involved)
        report_notice(QString::fromUtf8(k_not_confirmed));
}

void Terminal_touch_controller::report_notice(const QString& text)
{
    // The notice callback may be left unset. The others are called without such a test and must be
    // provided.
    if (m_callbacks.notice)
        m_callbacks.notice(text);
}

void Terminal_touch_controller::grab_touch()
{
    // The press was accepted, so the item already holds the point; keeping the grab stops a
    // flickable ancestor from taking it over.
    m_item->setKeepTouchGrab(true);
}

// Callers set m_touch_id to -1 first, because giving up the points can lead to touch_ungrabbed().
void Terminal_touch_controller::drop_touch_grab()
{
    m_item->setKeepTouchGrab(false);
    m_item->ungrabTouchPoints();
}

} // namespace kzr_terminal::internal
