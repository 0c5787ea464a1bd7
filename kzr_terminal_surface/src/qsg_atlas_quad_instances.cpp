/*
 * Turns terminal rectangles, strokes and arcs into coloured quad instances, then regroups quads
 * and glyphs into blocks of slots per grid row. The append functions push onto node.quad_instances
 * and, in step, onto node.quad_instance_rows, whose tag is a row index, -1 for a rectangle at
 * least as tall as the grid, or -2 for one tied to no single row. The layout functions run
 * afterwards: they read the tags, place instances into row blocks with spare room, and hand back
 * draw ranges for the new positions. Capacities must have been raised from the same range and tags
 * before slots are filled.
 */
#include "kzr_terminal/internal/qsg_atlas_quad_instances.h"

#include "kzr_terminal/internal/text_run_shaping.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace kzr_terminal::internal {

namespace {

// Yields -2 for an index outside the vector, so a draw range reaching past the recorded tags gives
// entries without a row instead of an out-of-bounds read.
std::int32_t row_entry(const std::vector<std::int32_t>& rows, std::int64_t i)
{
    return i >= 0 && i < static_cast<std::int64_t>(rows.size()) ? rows[static_cast<std::size_t>(i)]
                                                                : -2;
}

// One device pixel in item units.
double pixel_size(double device_pixel_ratio)
{
    // NaN needs its own test because std::max(NaN, 1.0) returns NaN. Ratios below 1 count as 1, so
    // a pixel is at most one item unit wide; a ratio of 2 gives 0.5.
    return 1.0 / (std::isnan(device_pixel_ratio) ? 1.0 : std::max(device_pixel_ratio, 1.0));
}

// Visits the pixel rows and columns of an element, emitting one quad per run of equal pixels.
template <typename Coverage>
void append_coverage(Qsg_atlas_node_state& node, const QColor& color, std::int32_t row,
    double opacity, double p, std::int64_t row_first, std::int64_t row_end,
    std::int64_t column_first, std::int64_t column_end, Coverage coverage)
{
    // Degenerate or absurd geometry draws nothing rather than walking millions of pixels.
    if (row_end - row_first > 65536 || column_end - column_first > 65536)
        return;
    const int alpha8 = color.alpha();
    for (std::int64_t j = row_first; j < row_end; ++j) {
        // Coverage is sampled at pixel centres: with p = 0.5, row 3 is tested at y = 0.5 * 3.5 =
        // 1.75.
        const double cy = p * (static_cast<double>(j) + 0.5);
        std::int64_t run_start = column_first;
        // No computed alpha equals -1, so the first pixel opens a new run and the flush it
        // triggers emits nothing.
        int run_alpha = -1;
        const auto flush = [&](std::int64_t end) {
            if (run_alpha > 0) {
                QColor run_color = color;
                run_color.setAlpha(run_alpha);
                append_quad_instance(node,
                    QRectF(p * static_cast<double>(run_start), p * static_cast<double>(j),
                        p * static_cast<double>(end - run_start), p),
                    run_color, row, opacity);
            }
        };
        for (std::int64_t i = column_first; i < column_end; ++i) {
            const double cx = p * (static_cast<double>(i) + 0.5);
            // Coverage exceeds 1 inside a thick stroke and drops below 0 outside it. The excess is
            // cut here, and the c > 0 test turns negative values and NaN into alpha 0. Coverage
            // 0.25 with a colour alpha of 200 gives 50.
            const double c = std::min(coverage(cx, cy), 1.0);
            const int alpha =
                c > 0 ? std::clamp(static_cast<int>(qsg_atlas_round(c * alpha8)), 0, 255) : 0;
            if (alpha != run_alpha) {
                flush(i);
                run_start = i;
                run_alpha = alpha;
            }
        }
        // No alpha change follows the last run, so a run touching the final column is emitted here
        // or lost.
        flush(column_end);
    }
}

std::int64_t floor_index(double value)
{
    // Casting a double beyond the int64 range is undefined, so large values are cut to 1e12 either
    // way first. This also keeps the index differences taken in append_coverage far from overflow.
    return static_cast<std::int64_t>(std::clamp(std::floor(value), -1.0e12, 1.0e12));
}

std::int64_t ceil_index(double value)
{
    return static_cast<std::int64_t>(std::clamp(std::ceil(value), -1.0e12, 1.0e12));
}

// Stroke and arc drawing test this before computing indices, because NaN passes through std::clamp
// and would reach the integer cast.
bool finite_rect(const QRectF& rect)
{
    return std::isfinite(rect.x()) && std::isfinite(rect.y()) && std::isfinite(rect.width())
        && std::isfinite(rect.height());
}

} // namespace

// Finds the row tag for a rectangle. With 20-unit cells, y = 40 and height 20 lie in row 2, while
// height 21 reaches into row 3 and gives -2.
std::int32_t qsg_atlas_rect_row(const Qsg_atlas_node_state& node, const QRectF& rect)
{
    const std::int32_t rows = node.row_count;
    const double ch = node.current_frame.cell_metrics.cell_height;
    const double y = rect.y();
    const double h = rect.height();
    // The negated comparisons also reject NaN heights, which a plain h <= 0 would let through.
    if (rows < 1 || !(h > 0) || !(ch > 0))
        return -2;
    // Tested before the single-row case, so in a one-row grid a rectangle filling the row gets -1,
    // not 0.
    if (y <= 0 && h >= ch * rows)
        return -1;
    const double r = std::floor(y / ch);
    if (!(r >= 0 && r < rows))
        return -2;
    // The 0.001 pulls the bottom edge back inside: a rectangle ending exactly at 60 with 20-unit
    // cells would otherwise count as touching row 3.
    return std::floor(std::max(y + h - 0.001, 0.0) / ch) == r ? static_cast<std::int32_t>(r) : -2;
}

void append_quad_instance(Qsg_atlas_node_state& node, const QRectF& rect, const QColor& color,
    std::int32_t row, double opacity)
{
    // Skipped quads get no row tag either, which keeps the two vectors the same length. NaN sizes
    // fail these tests too.
    if (!(rect.width() > 0) || !(rect.height() > 0) || color.alpha() < 1)
        return;
    const double a = std::clamp(color.alphaF() * opacity, 0.0, 1.0);
    Qsg_atlas_quad_instance& quad = node.quad_instances.emplace_back();
    quad.rect[0] = static_cast<float>(rect.x());
    quad.rect[1] = static_cast<float>(rect.y());
    quad.rect[2] = static_cast<float>(rect.width());
    quad.rect[3] = static_cast<float>(rect.height());
    // Colour channels are premultiplied by the final alpha and rounded to 8-bit steps before
    // scaling to 0..1. Opaque red 255 at opacity 0.2 becomes 51 / 255 = 0.2.
    quad.color[0] = static_cast<float>(qsg_atlas_round(a * color.red()) / 255);
    quad.color[1] = static_cast<float>(qsg_atlas_round(a * color.green()) / 255);
    quad.color[2] = static_cast<float>(qsg_atlas_round(a * color.blue()) / 255);
    quad.color[3] = static_cast<float>(qsg_atlas_round(a * 255) / 255);
    node.quad_instance_rows.push_back(row);
}

Qsg_atlas_draw_range append_rect_quads(
    Qsg_atlas_node_state& node, std::span<const Terminal_render_rect> rects, double opacity)
{
    const auto before = static_cast<std::int32_t>(node.quad_instances.size());
    for (const Terminal_render_rect& rect : rects)
        append_quad_instance(
            node, rect.rect, rect.color, qsg_atlas_rect_row(node, rect.rect), opacity);
    // The count comes from the vector's growth, not from rects.size(), since empty or fully
    // transparent rectangles add no quad.
    return { before, static_cast<std::int32_t>(node.quad_instances.size()) - before };
}

// Joins neighbouring fills of equal colour into one rectangle, comparing each input only with the
// last output. Rectangles must therefore arrive left to right within a row to merge; input order
// is kept, and strokes pass through unmerged.
std::vector<Terminal_render_rect> merge_background_rects(
    const std::vector<Terminal_render_rect>& rects)
{
    std::vector<Terminal_render_rect> merged;
    merged.reserve(rects.size());
    for (const Terminal_render_rect& rect : rects) {
        if (!merged.empty()) {
            Terminal_render_rect& last = merged.back();
            if (!last.stroke && !rect.stroke && last.color.rgba() == rect.color.rgba()
                && std::abs(last.rect.y() - rect.rect.y()) < 0.001
                && std::abs(last.rect.height() - rect.rect.height()) < 0.001
                && std::abs(last.rect.x() + last.rect.width() - rect.rect.x()) < 0.001) {
                // The width is taken from the new right edge rather than summed, so small gaps
                // within the tolerance don't build up. Rectangles at x = 0 and x = 10, both 10
                // wide, become one of width 20.
                last.rect.setWidth(rect.rect.x() + rect.rect.width() - last.rect.x());
                continue;
            }
        }
        merged.push_back(rect);
    }
    return merged;
}

// Draws a straight line with soft long edges, running along the longer side of the rectangle; a
// square counts as horizontal. The pixel window is widened by half a unit on each side to hold the
// fading edge.
void append_stroke_coverage_quads(
    Qsg_atlas_node_state& node, const Terminal_render_rect& stroke, double opacity)
{
    const QRectF& r = stroke.rect;
    if (!finite_rect(r))
        return;
    const double p = pixel_size(node.current_frame.device_pixel_ratio);
    const double x = r.x();
    const double y = r.y();
    const double w = r.width();
    const double h = r.height();
    const bool horizontal = h <= w;
    append_coverage(node, stroke.color, qsg_atlas_rect_row(node, r), opacity, p,
        floor_index((y - 0.5) / p), ceil_index((y - 0.5 + h + 1) / p), floor_index((x - 0.5) / p),
        ceil_index((x - 0.5 + w + 1) / p), [=](double cx, double cy) {
            if (horizontal) {
                if (cx < x || cx > x + w)
                    return 0.0;
                // Coverage falls linearly with distance from the centre line. At one pixel per
                // unit, a line at y = 10 with height 1 fills row 10 completely, while at y = 10.5
                // it gives rows 10 and 11 half coverage each.
                return (h * 0.5 + 0.5) - std::abs(cy - (y + h * 0.5));
            }
            if (cy < y || cy > y + h)
                return 0.0;
            return (w * 0.5 + 0.5) - std::abs(cx - (x + w * 0.5));
        });
}

// Draws a quarter ellipse centred on one corner of the rectangle with radii of half its size, so
// the curve joins the midpoints of the two edges that meet at that corner.
void append_arc_coverage_quads(
    Qsg_atlas_node_state& node, const Terminal_render_arc& arc, double opacity)
{
    const QRectF& r = arc.rect;
    if (!finite_rect(r) || !std::isfinite(arc.stroke_width))
        return;
    const double p = pixel_size(node.current_frame.device_pixel_ratio);
    const double x = r.x();
    const double y = r.y();
    const double w = r.width();
    const double h = r.height();
    const double rx = w * 0.5;
    const double ry = h * 0.5;
    constexpr double pi = std::numbers::pi;
    // These defaults serve the kind that falls through the switch: centre at the bottom right,
    // angles from pi to 3 pi / 2. Since y grows downwards, that quarter lies up and left of the
    // centre.
    double centre_x = x + w;
    double centre_y = y + h;
    double from = pi;
    double to = 3 * pi / 2;
    switch (arc.kind) {
    case Terminal_render_arc_kind::down_and_left:
        centre_x = x;
        from = 3 * pi / 2;
        to = 2 * pi;
        break;
    case Terminal_render_arc_kind::up_and_left:
        centre_x = x;
        centre_y = y;
        from = 0;
        to = pi / 2;
        break;
    case Terminal_render_arc_kind::up_and_right:
        centre_y = y;
        from = pi / 2;
        to = pi;
        break;
    default:
        break;
    }
    const double half_stroke = arc.stroke_width * 0.5 + 0.5;
    append_coverage(node, arc.color, qsg_atlas_rect_row(node, r), opacity, p, floor_index(y / p),
        ceil_index((y + h) / p), floor_index(x / p), ceil_index((x + w) / p),
        [=](double cx, double cy) {
            if (!(rx > 0) || !(ry > 0))
                return 0.0;
            // Dividing by the radii gives the ellipse's parametric angle, and the point at that
            // angle is what the distance is measured to. This is the nearest point when rx equals
            // ry and an approximation otherwise. atan2 returns negative angles for the upper half,
            // hence the shift into 0..2 pi.
            double theta = std::atan2((cy - centre_y) / ry, (cx - centre_x) / rx);
            if (theta < 0)
                theta += 2 * pi;
            if (theta < from || theta > to)
                return 0.0;
            const double ex = centre_x + std::cos(theta) * rx;
            const double ey = centre_y + std::sin(theta) * ry;
            return half_stroke - std::hypot(cx - ex, cy - ey);
        });
}

// Rounds up in coarse steps so that small changes in a row's count keep its capacity: 1 to 8 need
// 8 slots, 9 to 32 need 32, and 33 needs 64.
std::int32_t qsg_atlas_slot_capacity(std::int32_t needed)
{
    if (needed < 1)
        return 0;
    if (needed <= 8)
        return 8;
    return static_cast<std::int32_t>((std::int64_t { needed } + 31) / 32 * 32);
}

// Raises capacities to fit the tags in the range and never lowers them while the row count stays
// the same. A row with 5 entries gets 8, 9 entries later raise it to 32, and a return to 2 leaves
// it at 32. A changed row count starts again from zero.
void raise_row_capacities(std::vector<std::int32_t>& capacities,
    const std::vector<std::int32_t>& rows, Qsg_atlas_draw_range range, std::int32_t row_count)
{
    if (row_count < 1) {
        capacities.clear();
        return;
    }
    if (capacities.size() != static_cast<std::size_t>(row_count))
        capacities.assign(static_cast<std::size_t>(row_count), 0);
    std::vector<std::int32_t> counts(static_cast<std::size_t>(row_count), 0);
    for (std::int64_t i = range.first; i < std::int64_t { range.first } + range.count; ++i) {
        const std::int32_t v = row_entry(rows, i);
        if (v >= 0 && v < row_count)
            ++counts[static_cast<std::size_t>(v)];
    }
    for (std::size_t r = 0; r < counts.size(); ++r)
        capacities[r] = std::max(capacities[r], qsg_atlas_slot_capacity(counts[r]));
}

// Rebuilds the quad list group by group and rewrites each range in place, returning the largest
// row capacity met. With two rows, fresh capacities and tags -1, 0, 1, -2, 0, the first quad stays
// at index 0, row 0 owns slots 1 to 8, row 1 owns 9 to 16, and the -2 quad lands at 17. The new
// range is 0 with count 18.
std::int32_t layout_quad_instance_slots(
    Qsg_atlas_node_state& node, std::array<Qsg_atlas_draw_range, 6>& ranges)
{
    std::vector<Qsg_atlas_quad_instance> raw = std::move(node.quad_instances);
    std::vector<std::int32_t> raw_rows = std::move(node.quad_instance_rows);
    // A moved-from vector is valid but its contents are unspecified, so both are cleared before
    // refilling.
    node.quad_instances.clear();
    node.quad_instance_rows.clear();
    node.quad_row_spans.clear();
    const std::int32_t rows = node.row_count;
    std::int32_t largest = 0;
    for (std::size_t group = 0; group < ranges.size(); ++group) {
        std::vector<std::int32_t>& capacities = node.row_capacities[group];
        const Qsg_atlas_draw_range range = ranges[group];
        // Must come before any placement: it makes every row's block large enough for its quads,
        // so next_slot cannot run into the next row.
        raise_row_capacities(capacities, raw_rows, range, rows);
        const auto slottable = [&](std::int32_t v) {
            return v >= 0 && v < rows && static_cast<std::size_t>(v) < capacities.size()
                && capacities[static_cast<std::size_t>(v)] > 0;
        };
        const auto new_first = static_cast<std::int32_t>(node.quad_instances.size());
        const std::int64_t end = std::min<std::int64_t>(
            std::int64_t { range.first } + range.count, static_cast<std::int64_t>(raw.size()));
        std::int64_t i = std::max(range.first, 0);
        // Unslotted quads ahead of the first row quad stay ahead of the slot block, which keeps
        // them earlier in the instance order.
        for (; i < end && !slottable(row_entry(raw_rows, i)); ++i) {
            node.quad_instances.push_back(raw[static_cast<std::size_t>(i)]);
            node.quad_instance_rows.push_back(row_entry(raw_rows, i));
        }
        std::vector<std::int64_t> next_slot(capacities.size(), 0);
        if (rows >= 1 && !capacities.empty()) {
            std::int64_t cursor = static_cast<std::int64_t>(node.quad_instances.size());
            const std::int64_t total =
                std::accumulate(capacities.begin(), capacities.end(), std::int64_t { 0 });
            // Slots that receive no quad keep the value-initialised instance created here, and
            // they still count towards the group's range.
            node.quad_instances.resize(static_cast<std::size_t>(cursor + total));
            for (std::size_t r = 0; r < capacities.size(); ++r) {
                next_slot[r] = cursor;
                const std::int32_t k = capacities[r];
                largest = std::max(largest, k);
                if (k < 1)
                    continue;
                node.quad_row_spans.push_back(
                    { static_cast<std::int32_t>(r), static_cast<std::int32_t>(cursor), k });
                node.quad_instance_rows.insert(node.quad_instance_rows.end(),
                    static_cast<std::size_t>(k), static_cast<std::int32_t>(r));
                cursor += k;
            }
        }
        // From here on, row quads fill their blocks in input order, and unslotted ones go behind
        // the whole block even if row quads followed them in the input.
        for (; i < end; ++i) {
            const std::int32_t v = row_entry(raw_rows, i);
            if (slottable(v)) {
                node.quad_instances[static_cast<std::size_t>(
                    next_slot[static_cast<std::size_t>(v)]++)] = raw[static_cast<std::size_t>(i)];
                continue;
            }
            node.quad_instances.push_back(raw[static_cast<std::size_t>(i)]);
            node.quad_instance_rows.push_back(v);
        }
        ranges[group] = { new_first,
            static_cast<std::int32_t>(node.quad_instances.size()) - new_first };
    }
    return largest;
}

// Appends one slotted range to the glyph list, leaving the raw glyphs, earlier output and existing
// spans in place. Unlike the quad version it doesn't raise capacities: each must already cover the
// row's glyphs in this range, or next_slot would write into the following row's block.
Qsg_atlas_draw_range layout_glyph_instance_slots(Qsg_atlas_node_state& node,
    Qsg_atlas_draw_range range, const std::vector<std::int32_t>& capacities,
    std::vector<Qsg_atlas_row_instance_span>& spans)
{
    const std::int32_t rows = node.row_count;
    const auto new_first = static_cast<std::int32_t>(node.glyph_instances.size());
    std::vector<std::int64_t> next_slot(capacities.size(), 0);
    if (rows >= 1 && !capacities.empty()) {
        std::int64_t cursor = new_first;
        const std::int64_t total =
            std::accumulate(capacities.begin(), capacities.end(), std::int64_t { 0 });
        node.glyph_instances.resize(static_cast<std::size_t>(cursor + total));
        node.glyph_instance_rows.resize(node.glyph_instances.size(), -2);
        for (std::size_t r = 0; r < capacities.size(); ++r) {
            next_slot[r] = cursor;
            const std::int32_t k = capacities[r];
            if (k < 1)
                continue;
            spans.push_back({ static_cast<std::int32_t>(r), static_cast<std::int32_t>(cursor), k });
            std::fill_n(node.glyph_instance_rows.begin() + cursor, k, static_cast<std::int32_t>(r));
            cursor += k;
        }
    }
    const std::int64_t end = std::min<std::int64_t>(std::int64_t { range.first } + range.count,
        static_cast<std::int64_t>(node.raw_glyph_instances.size()));
    for (std::int64_t i = std::max(range.first, 0); i < end; ++i) {
        const std::int32_t v = row_entry(node.raw_glyph_instance_rows, i);
        if (v >= 0 && v < rows && static_cast<std::size_t>(v) < capacities.size()
            && capacities[static_cast<std::size_t>(v)] > 0) {
            node.glyph_instances[static_cast<std::size_t>(
                next_slot[static_cast<std::size_t>(v)]++)] =
                node.raw_glyph_instances[static_cast<std::size_t>(i)];
            continue;
        }
        // Glyphs without a slot follow the block and are tagged -2 whatever their raw tag was.
        node.glyph_instances.push_back(node.raw_glyph_instances[static_cast<std::size_t>(i)]);
        node.glyph_instance_rows.push_back(-2);
    }
    return { new_first, static_cast<std::int32_t>(node.glyph_instances.size()) - new_first };
}

} // namespace kzr_terminal::internal
