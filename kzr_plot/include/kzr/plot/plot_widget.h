#pragma once

// The plot item: configuration, series and view state under three shared locks with growing
// revision counters, and the QML surface. The render thread reads only copies taken under the
// same locks (or atomics), once per frame while the GUI thread is blocked.

#include "kzr/msdf_text/lcd_subpixel_order.h"
#include "kzr/plot/data_source.h"
#include "kzr/plot/plot_config.h"
#include "kzr/plot/time_axis.h"

#include <QQuickRhiItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kzr::plot {

using Series_map = std::map<int, std::shared_ptr<series_data_t const>>;

// What every thread may read at any time: each group copied under its own shared lock, the
// rest from atomics.
struct plot_widget_shared_state_t {
    Plot_config config;
    std::uint64_t config_revision = 0;
    data_config_t data_cfg;
    Series_map series;
    std::uint64_t series_revision = 0;
    bool v_auto = true;
    std::int32_t visible_info = 3;
    double vbar_width_px = 0.0;
};

// What a renderer copies in its synchronisation step, while the GUI thread is blocked.
struct plot_widget_render_state_t {
    plot_widget_shared_state_t shared;
    std::string info_text;
    double font_px = 0.0;
    double label_band_px = 0.0;
    // Device pixels.
    double preview_height_px = 0.0;
    std::uint64_t area_hover_generation = 0;
    // The hover point as fractions of the item's width and height, while a hover is active.
    std::optional<std::pair<double, double>> area_hover_norm;
    QColor window_color;
    msdf_text::lcd::Resolved_lcd_subpixel_order lcd_order =
        msdf_text::lcd::Resolved_lcd_subpixel_order::NONE;
};

class Plot_widget : public QQuickRhiItem {
    Q_OBJECT
    Q_PROPERTY(int lcd_subpixel_order READ lcd_subpixel_order WRITE set_lcd_subpixel_order NOTIFY
            lcd_subpixel_order_changed)
    Q_PROPERTY(qint64 t_min READ t_min_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_max READ t_max_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_available_min READ t_available_min_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_available_max READ t_available_max_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(float v_min READ v_min NOTIFY v_limits_changed)
    Q_PROPERTY(float v_max READ v_max NOTIFY v_limits_changed)
    Q_PROPERTY(bool v_auto READ v_auto WRITE set_v_auto NOTIFY v_auto_changed)
    Q_PROPERTY(double preview_height READ preview_height WRITE set_preview_height NOTIFY
            preview_height_changed)
    Q_PROPERTY(double preview_height_target READ preview_height_target NOTIFY
            preview_height_target_changed)
    Q_PROPERTY(double preview_height_collapsed READ preview_height_collapsed CONSTANT)
    Q_PROPERTY(bool collapse_hidden_preview READ collapse_hidden_preview WRITE
            set_collapse_hidden_preview NOTIFY collapse_hidden_preview_changed)
    Q_PROPERTY(double reserved_height READ reserved_height NOTIFY preview_height_changed)
    Q_PROPERTY(double scaling_factor READ scaling_factor NOTIFY scaling_factor_changed)
    Q_PROPERTY(bool dark_mode READ dark_mode WRITE set_dark_mode NOTIFY dark_mode_changed)
    Q_PROPERTY(double grid_visibility READ grid_visibility WRITE set_grid_visibility NOTIFY
            grid_visibility_changed)
    Q_PROPERTY(double preview_visibility READ preview_visibility WRITE set_preview_visibility NOTIFY
            preview_visibility_changed)
    Q_PROPERTY(double line_width_px READ line_width_px WRITE set_line_width_px NOTIFY
            line_width_px_changed)
    Q_PROPERTY(double vbar_width_px READ vbar_width_pixels NOTIFY vbar_width_changed)
    Q_PROPERTY(double vbar_width_qml READ vbar_width_qml NOTIFY vbar_width_changed)
    Q_PROPERTY(kzr::plot::Plot_time_axis* time_axis READ time_axis WRITE set_time_axis NOTIFY
            time_axis_changed)
    Q_PROPERTY(
        QVariant hovered_series_id READ hovered_series_id_qml NOTIFY hovered_series_id_changed)
    Q_PROPERTY(QString info_text READ info_text WRITE set_info_text NOTIFY info_text_changed)

public:
    explicit Plot_widget(QQuickItem* parent = nullptr);
    ~Plot_widget() override;

    // Series (GUI thread). Each call is one locked step and one revision step.
    void add_series(int id, std::shared_ptr<series_data_t> series);
    void apply_series_updates(
        std::vector<std::pair<int, std::shared_ptr<series_data_t>>> const& updates);
    void remove_series(int id);
    void clear();
    [[nodiscard]] Series_map get_series_snapshot() const;
    [[nodiscard]] std::uint64_t series_revision() const;

    // Configuration.
    void set_config(Plot_config const& config);
    [[nodiscard]] Plot_config config() const;
    [[nodiscard]] std::uint64_t config_revision() const;
    void set_dark_mode(bool on);
    void set_grid_visibility(double visibility);
    void set_preview_visibility(double visibility);
    void set_line_width_px(double width);
    [[nodiscard]] bool dark_mode() const;
    [[nodiscard]] double grid_visibility() const;
    [[nodiscard]] double preview_visibility() const;
    [[nodiscard]] double line_width_px() const;
    // -1 automatic, else the explicit order (0 to 4).
    [[nodiscard]] int lcd_subpixel_order() const;
    void set_lcd_subpixel_order(int order);
    [[nodiscard]] msdf_text::lcd::Resolved_lcd_subpixel_order resolved_lcd_order() const;
    Q_INVOKABLE void set_visible_info(int flags);
    [[nodiscard]] int visible_info() const;
    [[nodiscard]] QString info_text() const;
    void set_info_text(QString const& text);

    // Time window in nanoseconds; QML sees milliseconds (floor division).
    [[nodiscard]] std::int64_t t_min() const;
    [[nodiscard]] std::int64_t t_max() const;
    [[nodiscard]] std::int64_t t_available_min() const;
    [[nodiscard]] std::int64_t t_available_max() const;
    [[nodiscard]] qint64 t_min_qml_ms() const;
    [[nodiscard]] qint64 t_max_qml_ms() const;
    [[nodiscard]] qint64 t_available_min_qml_ms() const;
    [[nodiscard]] qint64 t_available_max_qml_ms() const;
    void set_t_range(std::int64_t t_min, std::int64_t t_max);
    void set_available_t_range(std::int64_t a_min, std::int64_t a_max);
    void set_view(Plot_view const& view);
    void adjust_t_to_target(std::int64_t t_min, std::int64_t t_max);
    Q_INVOKABLE virtual void adjust_t_from_mouse_diff(double ref_width, double diff);
    Q_INVOKABLE virtual void adjust_t_from_mouse_diff_on_preview(double ref_width, double diff);
    Q_INVOKABLE virtual void adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos);
    Q_INVOKABLE virtual void adjust_t_from_pivot_and_scale(double pivot, double scale);
    Q_INVOKABLE virtual void adjust_v_from_mouse_diff(float ref_height, float diff);
    Q_INVOKABLE virtual void adjust_v_from_pivot_and_scale(float pivot, float scale);
    Q_INVOKABLE [[nodiscard]] virtual bool can_zoom_in() const;

    // Value range: the displayed one follows the rendered range while automatic.
    [[nodiscard]] float v_min() const;
    [[nodiscard]] float v_max() const;
    [[nodiscard]] std::pair<float, float> current_v_range() const;
    [[nodiscard]] std::pair<float, float> manual_v_range() const;
    [[nodiscard]] data_config_t data_cfg_snapshot() const;
    [[nodiscard]] bool v_auto() const;
    void set_v_auto(bool on);
    void set_v_range(float v_min, float v_max);
    Q_INVOKABLE void adjust_v_to_target(float target_vmin, float target_vmax);
    bool rendered_v_range(float& v_min, float& v_max) const;
    bool rendered_t_range(std::int64_t& t_min, std::int64_t& t_max) const;
    void set_rendered_v_range(float v_min, float v_max);
    void set_rendered_t_range(std::int64_t t_min, std::int64_t t_max);
    Q_INVOKABLE void reset_view_state();
    // Fits the value range (and, when asked, the window) to the samples in the window.
    Q_INVOKABLE void auto_adjust_view(bool adjust_t, double extra_v_scale);
    Q_INVOKABLE void auto_adjust_view(bool adjust_t, double extra_v_scale, bool anchor_zero);

    // Preview strip, logical pixels.
    [[nodiscard]] double preview_height() const;
    void set_preview_height(double height);
    void apply_preview_height(double height);
    [[nodiscard]] double preview_height_target() const;
    [[nodiscard]] double preview_height_collapsed() const;
    [[nodiscard]] bool collapse_hidden_preview() const;
    void set_collapse_hidden_preview(bool on);
    Q_INVOKABLE void set_relative_preview_height(float relative);
    Q_INVOKABLE void set_preview_height_min(double v);
    Q_INVOKABLE void set_preview_height_max(double v);
    Q_INVOKABLE void set_show_if_calculated_preview_height_below_min(bool v);
    Q_INVOKABLE void set_preview_height_steps(int steps);
    [[nodiscard]] double reserved_height() const;
    // Device pixels in and out.
    [[nodiscard]] double compute_preview_height_px(double available_px) const;
    void recalculate_preview_height(bool force);

    // Value bar: device pixels, or logical ones for QML.
    [[nodiscard]] double vbar_width_pixels() const;
    [[nodiscard]] double vbar_width_qml() const;
    Q_INVOKABLE void set_vbar_width(double vbar_width);
    void apply_vbar_width_target(double target_px, bool propagate);

    // Hover.
    Q_INVOKABLE void set_area_hover_position(double x, double y);
    Q_INVOKABLE void clear_area_hover();
    void invalidate_area_hover();
    [[nodiscard]] std::optional<int> hovered_series_id() const;
    [[nodiscard]] QVariant hovered_series_id_qml() const;
    void set_hovered_series_id(std::optional<int> id);
    [[nodiscard]] bool area_hover_active() const;
    [[nodiscard]] std::uint64_t area_hover_generation() const;

    // Samples under a cursor for QML overlays: one map per series, plus a total per stack.
    enum class Indicator_sample_mode : std::int32_t {
        INTERPOLATED = 0,
        NEAREST = 1,
    };
    Q_INVOKABLE [[nodiscard]] QVariantList get_indicator_samples(
        double x_ms, double plot_width, double plot_height, double mouse_px = -1) const;
    Q_INVOKABLE [[nodiscard]] QVariantList get_nearest_samples(
        double x_ms, double plot_width, double plot_height, double mouse_px = -1) const;
    [[nodiscard]] QVariantList get_samples_for_time(double x_ms, double plot_width,
        double plot_height, double mouse_px, Indicator_sample_mode mode) const;
    // The stacked tops of a group at t as the last frame drew them, while that frame still
    // matches the series, the window and the data.
    [[nodiscard]] std::optional<std::vector<std::pair<int, double>>> rendered_stack_values(
        int group, std::size_t count, std::int64_t t_min, std::int64_t t_max, std::int64_t t) const;

    // Stacking status: pending until a frame reports one for the current series and window.
    [[nodiscard]] detail::Rendered_stack_status stack_status(
        int group, Series_view_kind view) const;
    Q_INVOKABLE [[nodiscard]] QVariantMap get_stack_status(int group, bool preview = false) const;

    Q_INVOKABLE [[nodiscard]] QString format_timestamp_precise(qint64 timestamp_ms) const;

    // Shared time axis.
    [[nodiscard]] Plot_time_axis* time_axis() const;
    void set_time_axis(Plot_time_axis* axis);
    Q_INVOKABLE void attach_time_axis(kzr::plot::Plot_widget* other);
    void sync_time_axis_state();
    void clear_time_axis();

    // Window, screen and display.
    [[nodiscard]] double scaling_factor() const;
    [[nodiscard]] double font_px() const;
    [[nodiscard]] double label_band_px() const;
    Q_INVOKABLE double update_dpi_scaling_factor();
    void refresh_lcd_order();
    void invalidate_display_context();
    void observe_screen();
    void handle_window_changed(QQuickWindow* window);

    // Any thread.
    [[nodiscard]] plot_widget_shared_state_t read_shared_state() const;
    // GUI thread, or the render thread while the GUI thread is blocked in synchronisation.
    [[nodiscard]] plot_widget_render_state_t read_render_state() const;

Q_SIGNALS:
    void lcd_subpixel_order_changed();
    void t_limits_changed();
    void v_limits_changed();
    void v_auto_changed();
    void preview_height_changed();
    void collapse_hidden_preview_changed();
    void preview_height_target_changed(double target);
    void scaling_factor_changed();
    void dark_mode_changed();
    void grid_visibility_changed();
    void preview_visibility_changed();
    void line_width_px_changed();
    void vbar_width_changed();
    void time_axis_changed();
    void hovered_series_id_changed();
    void info_text_changed();

protected:
    void timerEvent(QTimerEvent* event) override;
    void itemChange(ItemChange change, ItemChangeData const& value) override;
    void geometryChange(QRectF const& new_geometry, QRectF const& old_geometry) override;
    QQuickRhiItemRenderer* createRenderer() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Registers PlotWidget in KzrPlot 1.0, once per process.
void register_plot_widget_qml_type();

} // namespace kzr::plot
