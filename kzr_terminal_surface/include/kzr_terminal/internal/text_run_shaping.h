#pragma once

// Shaping one text run with Qt's text layout into flat glyph records, the font setting that
// keeps printable ASCII on the cell grid, the sizes text is drawn at, and the rounding that puts
// every glyph on the physical pixel grid. The MSDF text path is compiled out; its entry points
// report that it is never available. Render thread, on fonts copied from the captured frame.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"

#include <QFont>
#include <QPoint>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

struct Qsg_atlas_shaped_glyph_record {
    // -1 for the synthetic runs of the ASCII probe.
    std::int32_t run_index = 0;
    bool cursor_text = false;
    std::int32_t glyph_run_index = 0;
    std::int32_t glyph_in_run = 0;
    std::int32_t row = 0;
    std::int32_t source_line = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    std::int32_t run_column = 0;
    std::int32_t column = 0;
    // At least 1.
    std::int32_t column_span = 1;
    // The UTF-16 range of the run's text that the glyph's cluster covers.
    std::int64_t string_start = 0;
    std::int64_t string_end = 0;
    std::uint32_t glyph_index = 0;
    // The face the layout chose: the run's font or a fallback.
    QRawFont raw_font;
    QString face_id;
    // Physical pixels.
    double pixel_size = 0;
    // Item units.
    double pen_x = 0;
    double pen_y = 0;
    QRectF bounds;
};

struct Qsg_atlas_shaped_text_run_result {
    std::vector<Qsg_atlas_shaped_glyph_record> records;
    // Glyphs the layout gave no string index.
    std::int32_t missing_string_indexes = 0;
    // String indexes outside the text, clamped into it.
    std::int32_t clamped_string_indexes = 0;
};

struct qsg_atlas_text_draw_sizes_t {
    double raster_pixel_size = 0;
    std::int32_t msdf_draw_pixel_height = 1;
    terminal_cell_metrics_t metrics;
};

struct qsg_atlas_msdf_shared_bake_stats_t {
    std::uint64_t bakes = 0;
    std::uint64_t hits = 0;
    std::uint64_t failures = 0;
    std::uint64_t atlas_bytes = 0;
};

// The device pixel ratio when it is finite and above 1, else 1: the one scale every rounding of
// the renderer uses.
[[nodiscard]] inline double qsg_atlas_effective_scale(double device_pixel_ratio)
{
    return std::isfinite(device_pixel_ratio) && device_pixel_ratio > 1 ? device_pixel_ratio : 1.0;
}

// Half away from zero, as std::round, without its library call (every glyph pays for it).
[[nodiscard]] inline double qsg_atlas_round(double value)
{
    // Not a number, infinite, or so large that it is whole already.
    if (!(std::abs(value) < 4503599627370496.0))
        return value;
    const double whole = static_cast<double>(static_cast<std::int64_t>(value));
    const double rest = value - whole;
    if (rest >= 0.5)
        return whole + 1;
    if (rest <= -0.5)
        return whole - 1;
    return whole == 0 ? std::copysign(0.0, value) : whole;
}

// Kerning off, the six ligature and contextual features off, and no shaping where the script
// does not need it.
[[nodiscard]] QFont qsg_atlas_cell_stable_ascii_layout_font(const QFont& font);

[[nodiscard]] Qsg_atlas_shaped_text_run_result qsg_atlas_shape_text_run(
    const Terminal_render_text_run& run, const QFont& font, terminal_cell_metrics_t metrics,
    double physical_scale, std::int32_t run_index, bool cursor_text);

[[nodiscard]] qsg_atlas_text_draw_sizes_t qsg_atlas_text_draw_sizes(
    const QFont& font, double device_pixel_ratio, Font_advance_policy policy, double logical_dpi);
[[nodiscard]] bool qsg_atlas_text_draws_differently(const qsg_atlas_text_draw_sizes_t& a,
    const qsg_atlas_text_draw_sizes_t& b, Terminal_text_renderer_policy policy);

[[nodiscard]] double qsg_atlas_physical_pixel_size(const QRawFont& font, double scale);
[[nodiscard]] double qsg_atlas_physical_pixel_size(
    const QFont& font, double scale, double logical_dpi);
[[nodiscard]] std::int32_t qsg_atlas_msdf_draw_pixel_height(
    terminal_cell_metrics_t metrics, double device_pixel_ratio);

// Each finite coordinate to its nearest physical pixel.
[[nodiscard]] inline QPointF qsg_atlas_snapped_physical_point(
    QPointF point, double device_pixel_ratio)
{
    const double s = qsg_atlas_effective_scale(device_pixel_ratio);
    const auto snap = [s](double c) { return std::isfinite(c) ? qsg_atlas_round(c * s) / s : c; };
    return { snap(point.x()), snap(point.y()) };
}

// The glyph image starts on a physical pixel and is drawn one texel per physical pixel.
[[nodiscard]] inline QRectF qsg_atlas_snapped_glyph_draw_rect(
    QPointF pen, QPoint offset, QSize size, double device_pixel_ratio, bool pen_already_snapped)
{
    const double s = qsg_atlas_effective_scale(device_pixel_ratio);
    if (!pen_already_snapped)
        pen = qsg_atlas_snapped_physical_point(pen, device_pixel_ratio);
    const auto physical = [s](double c) {
        const double scaled = c * s;
        return std::isfinite(scaled) ? std::clamp(qsg_atlas_round(scaled), -9.0e15, 9.0e15) : 0.0;
    };
    return QRectF((physical(pen.x()) + offset.x()) / s, (physical(pen.y()) + offset.y()) / s,
        std::max(size.width(), 0) / s, std::max(size.height(), 0) / s);
}

struct qsg_atlas_pen_t {
    double x = 0;
    double y = 0;
};

// Where a glyph lies in its run: the record's fields that place it.
struct qsg_atlas_glyph_cell_t {
    std::int32_t column = 0;
    std::int32_t column_span = 1;
    std::int64_t string_start = 0;
    std::int64_t string_end = 0;
};

// A record of one printable ASCII unit exactly on its cell gets its cell's pen; anything else
// keeps the pen it has.
[[nodiscard]] qsg_atlas_pen_t qsg_atlas_cell_stable_pen_position(
    const Qsg_atlas_shaped_glyph_record& record, const Terminal_render_text_run& run,
    double cell_width, double pen_x, double pen_y, double device_pixel_ratio);
[[nodiscard]] qsg_atlas_pen_t qsg_atlas_cell_stable_pen_position(const qsg_atlas_glyph_cell_t& cell,
    const Terminal_render_text_run& run, double cell_width, double pen_x, double pen_y,
    double device_pixel_ratio);

[[nodiscard]] bool qsg_atlas_msdf_text_available_for_font(const QFont& font);
[[nodiscard]] qsg_atlas_msdf_shared_bake_stats_t qsg_atlas_msdf_shared_bake_stats();
bool qsg_atlas_clear_msdf_shared_bakes_for_testing();

} // namespace kzr_terminal::internal
