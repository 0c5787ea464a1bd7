#pragma once

// The visible time window of a plot with its pan and zoom arithmetic, and the axis object several
// plots share so that they move together.

#include "kzr/plot/plot_config.h"

#include <QHash>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace kzr::plot {

enum class Time_translation_direction : std::int32_t {
    BACKWARD = 0,
    FORWARD = 1,
};

// The range moved by a duration, saturating; a range that would lose its span is pinned at the
// end of the time line. Nothing for an unusable range.
std::optional<time_range_t> translate_time_range_by_duration_ns(
    time_range_t range, std::uint64_t duration, Time_translation_direction direction);

namespace detail {

// Low byte: the request was handled; high byte: the model changed.
inline constexpr std::uint16_t axis_rejected = 0;
inline constexpr std::uint16_t axis_unchanged = 0x0001;
inline constexpr std::uint16_t axis_changed = 0x0101;

constexpr bool axis_result_changed(std::uint16_t result)
{
    return (result >> 8) == 1;
}

struct Time_axis_model {
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t t_available_min = 0;
    std::int64_t t_available_max = 0;
    bool t_min_set = false;
    bool t_max_set = false;
    bool t_available_min_set = false;
    bool t_available_max_set = false;

    [[nodiscard]] bool view_initialized() const { return t_min_set && t_max_set; }
    [[nodiscard]] bool available_initialized() const
    {
        return t_available_min_set && t_available_max_set;
    }
    [[nodiscard]] time_range_t window() const { return { t_min, t_max }; }
    [[nodiscard]] time_range_t available() const { return { t_available_min, t_available_max }; }

    std::uint16_t set_t_min(std::int64_t value);
    std::uint16_t set_t_max(std::int64_t value);
    std::uint16_t set_available_t_range(std::int64_t a, std::int64_t b);
    // Dragging content to the right (a positive diff) shows earlier times.
    std::uint16_t adjust_t_from_mouse_diff(double ref_width, double diff);
    // The preview shows the available range; dragging on it moves the window with the finger.
    std::uint16_t adjust_t_from_mouse_diff_on_preview(double ref_width, double diff);
    std::uint16_t adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos);
    // scale < 1 zooms in around the pivot (a fraction of the window), > 1 out.
    std::uint16_t adjust_t_from_pivot_and_scale(double pivot, double scale);

    friend bool operator==(Time_axis_model const&, Time_axis_model const&) = default;

private:
    std::uint16_t store_window(time_range_t window);
};

} // namespace detail

class Plot_time_axis : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 t_min READ t_min_qml_ms WRITE set_t_min_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_max READ t_max_qml_ms WRITE set_t_max_qml_ms NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_available_min READ t_available_min_qml_ms WRITE set_t_available_min_qml_ms
            NOTIFY t_limits_changed)
    Q_PROPERTY(qint64 t_available_max READ t_available_max_qml_ms WRITE set_t_available_max_qml_ms
            NOTIFY t_limits_changed)
    Q_PROPERTY(bool sync_vbar_width READ sync_vbar_width WRITE set_sync_vbar_width NOTIFY
            sync_vbar_width_changed)
    Q_PROPERTY(bool indicator_active READ indicator_active NOTIFY indicator_state_changed)
    Q_PROPERTY(qint64 indicator_t READ indicator_t_qml_ms NOTIFY indicator_state_changed)
    Q_PROPERTY(
        bool indicator_x_norm_valid READ indicator_x_norm_valid NOTIFY indicator_state_changed)
    Q_PROPERTY(double indicator_x_norm READ indicator_x_norm NOTIFY indicator_state_changed)

public:
    explicit Plot_time_axis(QObject* parent = nullptr);
    ~Plot_time_axis() override;

    // Milliseconds of QML to nanoseconds, saturating; nanoseconds back by floor division.
    static std::int64_t ns_from_qml_ms(qint64 ms);
    static qint64 qml_ms_from_ns(std::int64_t ns);

    Q_INVOKABLE void set_t_range_qml_ms(qint64 t_min_ms, qint64 t_max_ms);
    Q_INVOKABLE void set_available_t_range_qml_ms(
        qint64 t_available_min_ms, qint64 t_available_max_ms);
    Q_INVOKABLE void adjust_t_from_mouse_diff(double ref_width, double diff);
    Q_INVOKABLE void adjust_t_from_mouse_diff_on_preview(double ref_width, double diff);
    Q_INVOKABLE void adjust_t_from_mouse_pos_on_preview(double ref_width, double x_pos);
    Q_INVOKABLE void adjust_t_from_pivot_and_scale(double pivot, double scale);
    Q_INVOKABLE void set_indicator_state(QObject* owner, bool active, qint64 t_ms);
    Q_INVOKABLE void set_indicator_state(QObject* owner, bool active, qint64 t_ms, double x_norm);
    Q_INVOKABLE bool indicator_owned_by(QObject* owner) const;

    [[nodiscard]] qint64 t_min_qml_ms() const;
    [[nodiscard]] qint64 t_max_qml_ms() const;
    [[nodiscard]] qint64 t_available_min_qml_ms() const;
    [[nodiscard]] qint64 t_available_max_qml_ms() const;
    void set_t_min_qml_ms(qint64 ms) { set_t_min(ns_from_qml_ms(ms)); }
    void set_t_max_qml_ms(qint64 ms) { set_t_max(ns_from_qml_ms(ms)); }
    void set_t_available_min_qml_ms(qint64 ms) { set_t_available_min(ns_from_qml_ms(ms)); }
    void set_t_available_max_qml_ms(qint64 ms) { set_t_available_max(ns_from_qml_ms(ms)); }

    [[nodiscard]] std::int64_t t_min() const { return m_model->t_min; }
    [[nodiscard]] std::int64_t t_max() const { return m_model->t_max; }
    [[nodiscard]] std::int64_t t_available_min() const { return m_model->t_available_min; }
    [[nodiscard]] std::int64_t t_available_max() const { return m_model->t_available_max; }
    void set_t_min(std::int64_t value);
    void set_t_max(std::int64_t value);
    void set_t_available_min(std::int64_t value);
    void set_t_available_max(std::int64_t value);
    // Stores the window as given, without fitting it into the available range.
    void set_t_range(std::int64_t t_min, std::int64_t t_max);
    void set_available_t_range(std::int64_t t_available_min, std::int64_t t_available_max);
    [[nodiscard]] bool view_initialized() const { return m_model->view_initialized(); }
    [[nodiscard]] bool available_initialized() const { return m_model->available_initialized(); }
    [[nodiscard]] bool any_view_bound_initialized() const;
    [[nodiscard]] bool any_available_bound_initialized() const;
    // The window a plot wants, fitted into the available range.
    void adjust_t_to_target(std::int64_t t_min, std::int64_t t_max);
    [[nodiscard]] detail::Time_axis_model const& model() const { return *m_model; }

    [[nodiscard]] bool sync_vbar_width() const { return m_sync_vbar_width; }
    void set_sync_vbar_width(bool on);
    void update_shared_vbar_width(QObject const* plot, double width_px);
    void clear_shared_vbar_width(QObject const* plot);
    [[nodiscard]] double shared_vbar_width_px() const { return m_shared_vbar_width_px; }

    [[nodiscard]] bool indicator_active() const { return m_indicator_active; }
    [[nodiscard]] std::int64_t indicator_t() const { return m_indicator_t; }
    [[nodiscard]] qint64 indicator_t_qml_ms() const { return qml_ms_from_ns(m_indicator_t); }
    [[nodiscard]] bool indicator_x_norm_valid() const { return m_indicator_x_norm_valid; }
    [[nodiscard]] double indicator_x_norm() const { return m_indicator_x_norm; }

Q_SIGNALS:
    void t_limits_changed();
    void sync_vbar_width_changed();
    void shared_vbar_width_changed(double width_px);
    void indicator_state_changed();

private:
    void apply(std::uint16_t result);
    void recompute_shared_vbar_width();
    void update_indicator(QObject* owner, bool active, qint64 t_ms, std::optional<double> x_norm);

    std::unique_ptr<detail::Time_axis_model> m_model;
    bool m_sync_vbar_width = false;
    QHash<QObject const*, double> m_vbar_widths;
    double m_shared_vbar_width_px = 0.0;
    // Only compared, never followed: a plot clears its indicator when it goes.
    QObject* m_indicator_owner = nullptr;
    bool m_indicator_active = false;
    std::int64_t m_indicator_t = 0;
    double m_indicator_x_norm = 0.0;
    bool m_indicator_x_norm_valid = false;
};

} // namespace kzr::plot
