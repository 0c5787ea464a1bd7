#pragma once

// Rectangles, thin strokes and rounded corners of a render frame as quad instances with their
// premultiplied colours and grid rows, and the per-row slots that give every row of every draw
// group a fixed place in the instance buffers from frame to frame, so that a frame that changes a
// few rows uploads only those rows. Render thread, inside the frame preparation pass.

#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/qsg_atlas_instances.h"
#include "kzr_terminal/internal/terminal_render_frame.h"

#include <QColor>
#include <QRectF>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kzr_terminal::internal {

// The groups of the node's row capacities, in their order.
enum class Qsg_atlas_slot_group : std::int32_t {
    background = 0,
    overlay = 1,
    graphic = 2,
    decoration = 3,
    cursor = 4,
    top_overlay = 5,
    text_glyphs = 6,
    cursor_text_glyphs = 7,
};

// The grid row a rect lies in, -1 for one covering the whole grid height, -2 for none.
[[nodiscard]] std::int32_t qsg_atlas_rect_row(const Qsg_atlas_node_state& node, const QRectF& rect);

// Nothing for an empty rect or a colour without alpha.
void append_quad_instance(Qsg_atlas_node_state& node, const QRectF& rect, const QColor& color,
    std::int32_t row, double opacity);
// Each rect as a plain quad with its own row.
Qsg_atlas_draw_range append_rect_quads(
    Qsg_atlas_node_state& node, std::span<const Terminal_render_rect> rects, double opacity);

// Horizontal neighbours in list order of one colour, neither a stroke, joined into one rect.
[[nodiscard]] std::vector<Terminal_render_rect> merge_background_rects(
    const std::vector<Terminal_render_rect>& rects);

// Per-pixel coverage at the frame's device pixel ratio: one quad per run of equal pixels in a
// pixel row, all with the element's row.
void append_stroke_coverage_quads(
    Qsg_atlas_node_state& node, const Terminal_render_rect& stroke, double opacity);
void append_arc_coverage_quads(
    Qsg_atlas_node_state& node, const Terminal_render_arc& arc, double opacity);

// At least 8 up to 8, else rounded up to a multiple of 32; 0 for none.
[[nodiscard]] std::int32_t qsg_atlas_slot_capacity(std::int32_t needed);

// Sizes the list to the rows (zeros when its length differs) and raises each row's entry to the
// capacity its instances in the range need; empties it without rows.
void raise_row_capacities(std::vector<std::int32_t>& capacities,
    const std::vector<std::int32_t>& rows, Qsg_atlas_draw_range range, std::int32_t row_count);

// Lays the six quad groups (raw draw ranges in group order, replaced by their slotted ones) out
// in slots, raising their capacities first. Returns the largest capacity of the six lists.
std::int32_t layout_quad_instance_slots(
    Qsg_atlas_node_state& node, std::array<Qsg_atlas_draw_range, 6>& ranges);
// One glyph group from the raw glyphs into the node's glyph instances; its capacities already
// raised.
Qsg_atlas_draw_range layout_glyph_instance_slots(Qsg_atlas_node_state& node,
    Qsg_atlas_draw_range range, const std::vector<std::int32_t>& capacities,
    std::vector<Qsg_atlas_row_instance_span>& spans);

} // namespace kzr_terminal::internal
