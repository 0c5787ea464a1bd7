#pragma once

// Cell metrics of the terminal font resolved for a logical DPI of its own (not the screen's),
// grid sizes for an item size, and the invalidation a surface property change needs.

#include "kzr_terminal/terminal_fonts.h"

#include <QFont>
#include <QSizeF>
#include <QString>

#include <cstdint>

namespace kzr_terminal::internal {

// Item units. Valid when all four are finite and the width and height are above 0.
struct terminal_cell_metrics_t {
    double cell_width = 0;
    double cell_height = 0;
    double ascent = 0;
    double descent = 0;
};

struct terminal_grid_size_t {
    std::int32_t rows = 0;
    std::int32_t columns = 0;

    bool operator==(const terminal_grid_size_t&) const = default;
};

enum class Terminal_grid_size_status : std::int32_t {
    ok = 0,
    invalid_cell_metrics = 1,
    invalid_geometry = 2,
};

struct terminal_grid_size_result_t {
    Terminal_grid_size_status status = Terminal_grid_size_status::ok;
    terminal_grid_size_t size;
};

class Terminal_grid_metrics_provider {
public:
    virtual ~Terminal_grid_metrics_provider() = default;
    [[nodiscard]] virtual terminal_cell_metrics_t cell_metrics() const = 0;
    [[nodiscard]] virtual terminal_grid_size_result_t grid_size_for_item_geometry(
        QSizeF size) const = 0;
};

class Qt_grid_metrics_provider final : public Terminal_grid_metrics_provider {
public:
    Qt_grid_metrics_provider();
    Qt_grid_metrics_provider(
        QFont font, double device_pixel_ratio, Font_advance_policy policy, double logical_dpi);

    [[nodiscard]] const QFont& font() const { return m_font; }
    [[nodiscard]] double device_pixel_ratio() const { return m_device_pixel_ratio; }
    [[nodiscard]] double logical_dpi() const { return m_logical_dpi; }
    [[nodiscard]] Font_advance_policy font_advance_policy() const { return m_font_advance_policy; }

    void set_font(const QFont& font);
    // A ratio that is not finite and above 0 becomes 1.
    void set_device_pixel_ratio(double ratio);
    void set_logical_dpi(double dpi);
    // A policy of 3 or more becomes ceil_advance.
    void set_font_advance_policy(Font_advance_policy policy);

    [[nodiscard]] terminal_cell_metrics_t cell_metrics() const override;
    [[nodiscard]] terminal_grid_size_result_t grid_size_for_item_geometry(
        QSizeF size) const override;

private:
    QFont m_font;
    double m_device_pixel_ratio = 1.0;
    double m_logical_dpi = 96.0;
    Font_advance_policy m_font_advance_policy = Font_advance_policy::ceil_advance;
};

// The surface properties whose changes the canvas tells apart.
enum class Terminal_surface_property : std::int32_t {
    content = 0,
    cursor = 1,
    item_size = 2,
    visible_rows = 3,
    scroll_offset = 4,
    render_options = 5,
    font = 6,
    device_pixel_ratio = 7,
    logical_dpi = 8,
    font_advance_policy = 9,
};

// What a property change discards, from least to most.
enum class Terminal_surface_invalidation : std::int32_t {
    none = 0,
    repaint = 1,
    layout = 2,
    render_state = 3,
    glyphs = 4,
};

[[nodiscard]] QString kzr_terminal_default_monospace_font_family();
[[nodiscard]] bool kzr_terminal_default_monospace_font_loaded();

// max(dpi, 1) for a finite dpi above 0, else 96.
[[nodiscard]] double normalized_logical_dpi(double dpi);

// The terminal font of a family (blank: the default family) at a pixel size, resolved for the
// logical DPI.
[[nodiscard]] QFont kzr_terminal_font(QString family, double pixel_size, double logical_dpi);
// The font resolved for a paint device of the given DPI, so that its metrics follow that DPI.
[[nodiscard]] QFont kzr_terminal_font_for_logical_dpi(QFont font, double logical_dpi);

[[nodiscard]] terminal_grid_size_result_t grid_size_for_geometry(
    QSizeF size, terminal_cell_metrics_t metrics);

[[nodiscard]] Terminal_surface_invalidation invalidation_for_surface_property(
    Terminal_surface_property property);

} // namespace kzr_terminal::internal
