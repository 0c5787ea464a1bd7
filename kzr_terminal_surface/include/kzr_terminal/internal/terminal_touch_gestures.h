#pragma once

// The terminal canvas's touch controller: one finger's taps, long presses, word selection,
// handle drags with edge scrolling, context menus and copies. The desktop owns the selection and
// draws it back as the overlay of later frames; the controller only sends requests, waits for
// their results and judges the finger against what is drawn now. GUI thread only.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_touch_controller.h"
#include "kzr_terminal/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_touch.h"
#include "kzr_terminal/terminal_touch_selection.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>

class QQuickItem;
class QTouchEvent;

namespace kzr_terminal::internal {

// What the canvas last drew, as far as touches need it.
struct Terminal_touch_presentation {
    Terminal_canvas_selection selection;
    terminal_cell_metrics_t metrics;
    // Item units; empty when no block cursor is drawn.
    QRectF block_cursor_rect;
};

struct terminal_selection_point_t {
    terminal_selection_row_t row;
    // A boundary between cells: 0..source columns.
    int column = 0;
};

enum class Terminal_touch_state : int {
    idle = 0,
    pressed = 1,
    selecting_word = 2,
    holding = 3,
    dragging_handle = 4,
    dismissing = 5,
    inspecting_word = 6,
    holding_selection = 7,
};

class Terminal_touch_controller : public QObject {
    Q_OBJECT

public:
    // All but `notice` must be set.
    struct Callbacks {
        std::function<std::optional<Terminal_touch_presentation>()> presentation;
        std::function<void(const Terminal_touch_selection_request&)> request;
        std::function<void(const terminal_tap_t&)> tap;
        std::function<void(Terminal_touch_menu, QRectF, std::uint64_t)> menu;
        std::function<void()> menu_dismissed;
        std::function<void(QString)> notice;
        std::function<bool()> paste_available;
        std::function<std::optional<terminal_mouse_target_t>(QPointF)> mouse_target;
        std::function<QSizeF()> cell_size;
    };

    Terminal_touch_controller(QQuickItem* item, Callbacks callbacks, bool enabled);
    ~Terminal_touch_controller() override;

    void touch_event(QTouchEvent& event);
    void touch_ungrabbed();

    [[nodiscard]] bool enabled() const { return m_enabled; }
    void set_enabled(bool enabled);
    [[nodiscard]] Terminal_tap_policy tap_policy() const { return m_tap_policy; }
    void set_tap_policy(Terminal_tap_policy policy);

    // The viewport set, when it has an area; else the item's bounding rectangle.
    [[nodiscard]] QRectF viewport() const;
    // What was set, possibly empty.
    [[nodiscard]] QRectF viewport_setting() const { return m_viewport; }
    void set_viewport(QRectF viewport);
    // The finger's last position, in item units.
    [[nodiscard]] QPointF position() const;
    [[nodiscard]] Terminal_touch_state state() const { return m_state; }

    void cancel();
    void dismiss_menu();
    // 0 dismisses whatever selection is shown. True when it did something.
    bool dismiss_selection(std::uint64_t generation);
    void activate_tap();
    // A long press the application saw outside the grid (item units).
    void request_padding_menu(QPointF position);
    // The request's id, sent from the event loop after this returns; 0 when nothing is sent.
    std::uint64_t request_copy(std::uint64_t generation);
    [[nodiscard]] bool selection_active() const;
    void complete(const Terminal_touch_selection_result& result);
    // The drawn state changed.
    void presentation_changed();

private:
    void prolonged_press();
    void extend_handle();
    void send(Terminal_touch_selection_action action, int scroll_lines = 0,
        std::optional<terminal_selection_point_t> point = std::nullopt);
    [[nodiscard]] terminal_selection_point_t point_for_position(
        const Terminal_touch_presentation& presentation) const;
    [[nodiscard]] bool press_near_block_cursor(
        const Terminal_touch_presentation& presentation) const;
    void show_paste_menu();
    void show_menu_if_presented();
    void finish_release();
    void report_notice(const QString& text);
    [[nodiscard]] bool word_target_is_current() const;

    void press(QTouchEvent& event);
    void release(QTouchEvent& event);
    void request_timed_out();
    void grab_touch();
    void drop_touch_grab();
    [[nodiscard]] bool tap_is_stable(QPointF release_position) const;

    QQuickItem* m_item = nullptr;
    Callbacks m_callbacks;
    QTimer m_long_press_timer;
    QTimer m_extend_timer;
    QTimer m_request_timeout_timer;
    bool m_enabled = false;
    Terminal_tap_policy m_tap_policy = 0;
    terminal_tap_t m_pending_tap;
    bool m_tap_invalidated = false;
    QRectF m_press_item_rect;
    QRectF m_press_viewport;
    QPointF m_press_position;
    QSizeF m_press_cell_size { -1, -1 };
    QRectF m_viewport;
    Terminal_touch_state m_state = Terminal_touch_state::idle;
    int m_touch_id = -1;
    QPointF m_press_scene_position;
    QPointF m_scene_position;
    QPointF m_grab_offset;
    QString m_gesture_id;
    int m_handle = 1;
    std::uint64_t m_next_request_id = 1;
    std::uint64_t m_pending_request_id = 0;
    std::uint64_t m_selection_generation = 0;
    std::optional<terminal_selection_source_t> m_press_source;
    std::optional<Terminal_touch_selection_request> m_word_target;
    bool m_paste_menu = false;
    bool m_word_selected = false;
    bool m_released = false;
    bool m_final_move_sent = false;
    bool m_extend_pending = false;
    bool m_menu_pending = false;
    bool m_menu_visible = false;
    bool m_selection_active_at_press = false;
};

} // namespace kzr_terminal::internal
