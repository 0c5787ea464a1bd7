#pragma once

// The Qt Quick item that shows one terminal canvas. It takes whole frames (a frame is taken or
// refused whole), publishes its grid as properties, hands the latest snapshot to the render
// node and reports what the render thread drew. GUI thread, except updatePaintNode.

#include "kzr_terminal/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_touch.h"
#include "kzr_terminal/terminal_touch_selection.h"

#include <QQuickItem>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <memory>

class QScreen;
class QTouchEvent;

namespace kzr_terminal {

// Raises the default surface format to what the renderer's shaders need when Qt Quick draws
// through OpenGL. Call once before any window exists.
void apply_terminal_renderer_minimum_surface_format();

namespace internal {
class Hierarchical_profiler;
class Qsg_atlas_recorder;
struct Terminal_render_snapshot;
class KZR_TerminalCanvas_render_bridge;
class Terminal_touch_controller;
} // namespace internal

} // namespace kzr_terminal

class KZR_TerminalCanvas : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString fontFamily READ font_family WRITE set_font_family NOTIFY font_family_changed)
    Q_PROPERTY(QString fontStyle READ font_style WRITE set_font_style NOTIFY font_style_changed)
    Q_PROPERTY(int fontWeight READ font_weight WRITE set_font_weight NOTIFY font_weight_changed)
    Q_PROPERTY(bool fontItalic READ font_italic WRITE set_font_italic NOTIFY font_italic_changed)
    Q_PROPERTY(double fontSize READ font_size WRITE set_font_size NOTIFY font_size_changed)
    Q_PROPERTY(bool authoritativeCellMetricsEnabled READ authoritative_cell_metrics_enabled WRITE
            set_authoritative_cell_metrics_enabled NOTIFY
                authoritative_cell_metrics_enabled_changed)
    Q_PROPERTY(int rows READ rows NOTIFY frame_changed)
    Q_PROPERTY(int presentationRows READ presentation_rows WRITE set_presentation_rows NOTIFY
            presentation_rows_changed)
    Q_PROPERTY(int columns READ columns NOTIFY frame_changed)
    Q_PROPERTY(double cellHeight READ cell_height NOTIFY frame_changed)
    Q_PROPERTY(bool contentExtentAvailable READ content_extent_available NOTIFY frame_changed)
    Q_PROPERTY(int contentBottomRowExclusive READ content_bottom_row_exclusive NOTIFY frame_changed)
    Q_PROPERTY(int scrollbackRows READ scrollback_rows NOTIFY frame_changed)
    Q_PROPERTY(int viewportOffsetFromTail READ viewport_offset_from_tail NOTIFY frame_changed)
    Q_PROPERTY(bool alternateScreen READ alternate_screen NOTIFY frame_changed)
    Q_PROPERTY(qulonglong frameSequence READ frame_sequence NOTIFY frame_changed)
    Q_PROPERTY(qulonglong frameGeneration READ frame_generation NOTIFY frame_changed)
    Q_PROPERTY(bool renderReady READ render_ready NOTIFY render_status_changed)
    Q_PROPERTY(qulonglong renderedFrameGeneration READ rendered_frame_generation NOTIFY
            render_status_changed)
    Q_PROPERTY(
        qulonglong renderedFrameSequence READ rendered_frame_sequence NOTIFY render_status_changed)
    Q_PROPERTY(qulonglong renderedPublicationGeneration READ rendered_publication_generation NOTIFY
            render_status_changed)
    Q_PROPERTY(QString renderError READ render_error NOTIFY render_error_changed)
    Q_PROPERTY(bool touchSelectionEnabled READ touch_selection_enabled WRITE
            set_touch_selection_enabled NOTIFY touch_selection_enabled_changed)
    Q_PROPERTY(QRectF touchViewport READ touch_viewport WRITE set_touch_viewport NOTIFY
            touch_viewport_changed)

public:
    explicit KZR_TerminalCanvas(QQuickItem* parent = nullptr);
    ~KZR_TerminalCanvas() override;

    // True when the frame was taken or the canvas cleared (null frame); false when it was
    // refused or not called on the item's thread. A refused frame changes nothing.
    bool set_canvas_frame(std::shared_ptr<const kzr_terminal::Terminal_canvas_frame> frame);
    // The held frame: the accepted copy, with the members that did not fit dropped.
    [[nodiscard]] std::shared_ptr<const kzr_terminal::Terminal_canvas_frame> canvas_frame() const;

    [[nodiscard]] QString font_family() const;
    void set_font_family(const QString& family);
    [[nodiscard]] QString font_style() const;
    void set_font_style(const QString& style);
    [[nodiscard]] int font_weight() const;
    void set_font_weight(int weight);
    [[nodiscard]] bool font_italic() const;
    void set_font_italic(bool italic);
    [[nodiscard]] double font_size() const;
    void set_font_size(double size);
    [[nodiscard]] bool authoritative_cell_metrics_enabled() const;
    void set_authoritative_cell_metrics_enabled(bool enabled);
    [[nodiscard]] int presentation_rows() const;
    void set_presentation_rows(int rows);

    [[nodiscard]] int rows() const;
    [[nodiscard]] int columns() const;
    [[nodiscard]] double cell_height() const;
    [[nodiscard]] bool content_extent_available() const;
    [[nodiscard]] int content_bottom_row_exclusive() const;
    [[nodiscard]] int scrollback_rows() const;
    [[nodiscard]] int viewport_offset_from_tail() const;
    [[nodiscard]] bool alternate_screen() const;
    [[nodiscard]] qulonglong frame_sequence() const;
    [[nodiscard]] qulonglong frame_generation() const;

    [[nodiscard]] bool render_ready() const;
    [[nodiscard]] qulonglong rendered_frame_generation() const;
    [[nodiscard]] qulonglong rendered_frame_sequence() const;
    [[nodiscard]] qulonglong rendered_publication_generation() const;
    [[nodiscard]] QString render_error() const;

    [[nodiscard]] bool touch_selection_enabled() const;
    void set_touch_selection_enabled(bool enabled);
    [[nodiscard]] QRectF touch_viewport() const;
    void set_touch_viewport(const QRectF& viewport);
    // Carried by every tap; a change cancels the gesture under way.
    [[nodiscard]] kzr_terminal::Terminal_tap_policy terminal_tap_policy() const;
    void set_terminal_tap_policy(kzr_terminal::Terminal_tap_policy policy);

    void cancel_touch_gesture();
    // Hands the desktop's answer to the touch gesture, then emits touch_selection_completed.
    void complete_touch_selection_request(
        const kzr_terminal::Terminal_touch_selection_result& result);

    Q_INVOKABLE qulonglong request_touch_selection_copy(qulonglong generation);
    Q_INVOKABLE bool touch_selection_active() const;
    Q_INVOKABLE void activate_terminal_tap();
    Q_INVOKABLE bool dismiss_touch_selection(qulonglong generation = 0);
    Q_INVOKABLE void request_touch_padding_menu(QPointF position);

Q_SIGNALS:
    void font_family_changed();
    void font_style_changed();
    void font_weight_changed();
    void font_italic_changed();
    void font_size_changed();
    void authoritative_cell_metrics_enabled_changed();
    void frame_changed();
    void presentation_rows_changed();
    void render_status_changed();
    void render_error_changed();
    void cursor_blink_phase_changed(bool visible);
    void touch_selection_enabled_changed();
    void touch_viewport_changed();
    void terminal_tapped(kzr_terminal::terminal_tap_t tap);
    void touch_selection_requested(kzr_terminal::Terminal_touch_selection_request request);
    void touch_selection_completed(kzr_terminal::Terminal_touch_selection_result result);
    void touch_context_menu_requested(
        kzr_terminal::Terminal_touch_menu menu, QRectF anchor, qulonglong selection_generation);
    void touch_context_menu_dismissed();
    void touch_selection_notice(QString reason);

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void touchUngrabEvent() override;
    void touchEvent(QTouchEvent* event) override;
    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
    void releaseResources() override;
    // Whether a paste can be offered now; the application's item knows its clipboard.
    [[nodiscard]] virtual bool touch_paste_available() const;

private:
    friend class kzr_terminal::internal::KZR_TerminalCanvas_render_bridge;
    struct Private;

    void refresh_render_state();
    void refresh_render_status();
    void refresh_cursor_blink(bool was_blinking);
    void toggle_cursor_blink_phase();
    void bind_window_signals(QQuickWindow* window);
    void bind_screen_signals(QScreen* screen);
    void clear_canvas_frame();

    // The touch controller's nine callbacks, answered from what the render thread last drew.
    [[nodiscard]] kzr_terminal::internal::Terminal_touch_controller* make_touch_controller();

    std::unique_ptr<Private> d;
    // Destroyed before d.
    std::unique_ptr<kzr_terminal::internal::Terminal_touch_controller> m_touch_controller;
    QString m_font_family;
    QString m_font_style;
    int m_font_weight = 400;
    bool m_font_italic = false;
    double m_font_size = 13.0;
    bool m_authoritative_cell_metrics_enabled = false;
    int m_presentation_rows = 0;
};

namespace kzr_terminal::internal {

// For the application's item and tooling: the parts of the canvas they share with it.
class KZR_TerminalCanvas_render_bridge {
public:
    [[nodiscard]] static std::shared_ptr<Qsg_atlas_recorder> qsg_atlas_recorder(
        const KZR_TerminalCanvas& canvas);
    [[nodiscard]] static std::shared_ptr<const Terminal_render_snapshot> render_snapshot(
        const KZR_TerminalCanvas& canvas);
    static void set_render_profiler(
        KZR_TerminalCanvas& canvas, std::shared_ptr<Hierarchical_profiler> profiler);
};

} // namespace kzr_terminal::internal
