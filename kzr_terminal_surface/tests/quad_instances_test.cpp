// Quad instances and row slots: row attribution, premultiplied colours, the background merge,
// stroke and arc coverage, slot capacities and the slot layouts of quads and glyphs.
#include "kzr_terminal/internal/qsg_atlas_quad_instances.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace kzr_terminal::internal;

// The node gets only the four values that the helpers under test need, and the rest keeps its
// defaults. Cells are 10 wide and by default 20 high, so row r covers y from 20r up to 20(r + 1).
Qsg_atlas_node_state grid(int rows, double cell_height = 20, double ratio = 1)
{
    Qsg_atlas_node_state node;
    node.row_count = rows;
    node.current_frame.cell_metrics = { 10, cell_height, 15, 5 };
    node.current_frame.device_pixel_ratio = ratio;
    return node;
}

TEST(Quad_instances, rows_of_rects)
{
    const Qsg_atlas_node_state node = grid(24);
    struct Case {
        QRectF rect;
        int row;
    };
    // A rect belongs to a row only if it lies wholly inside it. The bottom edge is exclusive: y 20
    // to 40 is still row 1, while y 15 to 25 crosses the edge at 20 and gives -2. Height 480 is
    // all 24 rows and gives -1. A rect that starts at 480, or has no height, also gives -2.
    for (const Case& c : { Case { QRectF(0, 0, 5, 10), 0 }, Case { QRectF(0, 10, 5, 10), 0 },
             Case { QRectF(0, 15, 5, 10), -2 }, Case { QRectF(0, 0, 5, 480), -1 },
             Case { QRectF(0, 20, 5, 20), 1 }, Case { QRectF(0, 470, 5, 10), 23 },
             Case { QRectF(0, 480, 5, 10), -2 }, Case { QRectF(0, 5, 5, 0), -2 } })
        EXPECT_EQ(qsg_atlas_rect_row(node, c.rect), c.row) << c.rect.y() << " " << c.rect.height();
    // Without rows or without a cell height no row can be derived, so both give -2 and not row 0.
    EXPECT_EQ(qsg_atlas_rect_row(grid(0), QRectF(0, 0, 5, 5)), -2);
    EXPECT_EQ(qsg_atlas_rect_row(grid(3, 0), QRectF(0, 0, 5, 5)), -2);
}

TEST(Quad_instances, colours_are_premultiplied_after_the_opacity)
{
    Qsg_atlas_node_state node = grid(4);
    // The opacity goes into the alpha first, and the channels are then multiplied by that alpha
    // and rounded to steps of 1/255. Here alpha is 128 / 255 * 0.5, or 64 steps. Red becomes 64
    // steps, and green 0.251 * 100 = 25.1, so 25 steps.
    append_quad_instance(node, QRectF(1, 2, 3, 4), QColor(255, 100, 0, 128), 0, 0.5);
    ASSERT_EQ(node.quad_instances.size(), 1U);
    const Qsg_atlas_quad_instance& quad = node.quad_instances[0];
    const double a = 128 / 255.0 * 0.5;
    EXPECT_FLOAT_EQ(quad.color[3], 64.0F / 255.0F);
    EXPECT_FLOAT_EQ(quad.color[0], static_cast<float>(std::round(a * 255) / 255));
    EXPECT_FLOAT_EQ(quad.color[1], static_cast<float>(std::round(a * 100) / 255));
    EXPECT_EQ(quad.color[2], 0);
    EXPECT_EQ(quad.rect[2], 3);
    // The row list runs parallel to the instance list, so each append must add to both or to
    // neither.
    EXPECT_EQ(node.quad_instance_rows, std::vector<std::int32_t> { 0 });
    // Nothing for a transparent colour or an empty rect, not even a row.
    append_quad_instance(node, QRectF(1, 2, 3, 4), QColor(255, 0, 0, 0), 0, 1);
    append_quad_instance(node, QRectF(1, 2, 0, 4), QColor(255, 0, 0), 0, 1);
    EXPECT_EQ(node.quad_instances.size(), 1U);
    EXPECT_EQ(node.quad_instance_rows.size(), 1U);
}

TEST(Quad_instances, backgrounds_merge_along_a_row_of_one_colour)
{
    const QColor blue(0, 0, 255);
    // The blue pair touches and merges. The first red rect ends at 30 and the next starts at
    // 30.002, which is already too wide a gap to join. The last rect touches its neighbour at
    // 40.002 in the same colour, yet stays separate because it is a stroke.
    const std::vector<Terminal_render_rect> rects { { QRectF(0, 0, 10, 20), blue, false },
        { QRectF(10, 0, 10, 20), blue, false }, { QRectF(20, 0, 10, 20), Qt::red, false },
        { QRectF(30.002, 0, 10, 20), Qt::red, false },
        { QRectF(40.002, 0, 10, 20), Qt::red, true } };
    const std::vector<Terminal_render_rect> merged = merge_background_rects(rects);
    ASSERT_EQ(merged.size(), 4U);
    EXPECT_EQ(merged[0].rect, QRectF(0, 0, 20, 20));
    EXPECT_EQ(merged[0].color, blue);
    EXPECT_EQ(merged[1].rect, QRectF(20, 0, 10, 20));
    EXPECT_EQ(merged[2].rect.x(), 30.002);
    EXPECT_TRUE(merged[3].stroke);
}

TEST(Quad_instances, a_thin_stroke_covers_its_pixel_rows_in_proportion)
{
    Qsg_atlas_node_state node = grid(24, 20, 2);
    // At ratio 2 a pixel is 0.5 units, so this stroke is exactly one pixel row thick, from 10 to
    // 10.5. The coverages add up to 1.25, not 1: the edges fall off softly into the rows above and
    // below instead of following the exact area.
    append_stroke_coverage_quads(node, { QRectF(0, 10, 10, 0.5), Qt::white, true }, 1);
    // Pixel rows 19, 20 and 21 (centres 9.75, 10.25, 10.75), each one run.
    ASSERT_EQ(node.quad_instances.size(), 3U);
    const float expected[3] = { 0.25F, 0.75F, 0.25F };
    for (int k = 0; k < 3; ++k) {
        const Qsg_atlas_quad_instance& quad = node.quad_instances[static_cast<std::size_t>(k)];
        // Pixel row 19 starts at 19 * 0.5 = 9.5, so the quads lie on the pixel grid and not on the
        // stroke's own edges.
        EXPECT_FLOAT_EQ(quad.rect[1], (19 + k) * 0.5F);
        EXPECT_FLOAT_EQ(quad.rect[3], 0.5F);
        EXPECT_FLOAT_EQ(quad.rect[0], 0);
        EXPECT_FLOAT_EQ(quad.rect[2], 10);
        // Coverage reaches the alpha in steps of 1/255: 0.25 gives 64 steps and 0.75 gives 191.
        EXPECT_NEAR(quad.color[3], std::round(expected[k] * 255) / 255, 1e-6);
        EXPECT_EQ(node.quad_instance_rows[static_cast<std::size_t>(k)], 0);
    }
}

TEST(Quad_instances, each_arc_kind_stays_in_its_quadrant)
{
    struct Case {
        Terminal_render_arc_kind kind;
        // The quarter of the cell the arc's pixels lie in: right or left, bottom or top.
        bool right;
        bool bottom;
    };
    // ╭ bends from the bottom edge to the right edge: its pixels lie towards the bottom right.
    for (const Case& c : { Case { Terminal_render_arc_kind::down_and_right, true, true },
             Case { Terminal_render_arc_kind::down_and_left, false, true },
             Case { Terminal_render_arc_kind::up_and_left, false, false },
             Case { Terminal_render_arc_kind::up_and_right, true, false } }) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Qsg_atlas_node_state node = grid(4, 20, 1);
        append_arc_coverage_quads(node, { c.kind, QRectF(0, 0, 10, 20), Qt::white, 1 }, 1);
        // Without this check an arc that produced no quads would pass, because the loop below
        // would have nothing to test.
        ASSERT_FALSE(node.quad_instances.empty());
        for (const Qsg_atlas_quad_instance& quad : node.quad_instances) {
            // A quad is judged by its centre, so a run of several pixels counts by its middle.
            const double cx = quad.rect[0] + quad.rect[2] / 2;
            const double cy = quad.rect[1] + quad.rect[3] / 2;
            // The cell's middle lines, give or take the stroke's reach of one unit.
            EXPECT_TRUE(c.right ? cx >= 4 : cx <= 6) << cx;
            EXPECT_TRUE(c.bottom ? cy >= 9 : cy <= 11) << cy;
        }
    }
}

TEST(Row_slots, capacities_round_up_and_never_shrink)
{
    // Needs of 1 to 8 share one size and 9 to 32 the next, so a row can gain a few instances
    // without moving the rows behind it. A row that needs nothing gets no slots.
    for (const auto& [needed, capacity] : std::vector<std::pair<int, int>> {
             { 0, 0 }, { 1, 8 }, { 3, 8 }, { 8, 8 }, { 9, 32 }, { 32, 32 }, { 33, 64 } })
        EXPECT_EQ(qsg_atlas_slot_capacity(needed), capacity) << needed;

    std::vector<std::int32_t> capacities;
    std::vector<std::int32_t> rows(20, 1);
    // All 20 instances belong to row 1 of 3, and 20 rounds up to 32.
    raise_row_capacities(capacities, rows, { 0, 20 }, 3);
    EXPECT_EQ(capacities, (std::vector<std::int32_t> { 0, 32, 0 }));
    rows.assign(5, 1);
    // Five instances alone would need 8 slots, but the 32 reached before is kept.
    raise_row_capacities(capacities, rows, { 0, 5 }, 3);
    EXPECT_EQ(capacities, (std::vector<std::int32_t> { 0, 32, 0 }));
    // Another row count starts again from zeros.
    raise_row_capacities(capacities, rows, { 0, 5 }, 4);
    EXPECT_EQ(capacities, (std::vector<std::int32_t> { 0, 8, 0, 0 }));
    raise_row_capacities(capacities, rows, { 0, 5 }, 0);
    EXPECT_TRUE(capacities.empty());
}

TEST(Row_slots, the_clear_rect_comes_before_the_slots_and_rows_keep_their_places)
{
    Qsg_atlas_node_state node = grid(3);
    // The last rect belongs to row 1 but follows the one of row 2, so the layout has to regroup by
    // row. The first covers all 60 units of height and so counts as the clear rect, with row -1.
    const std::vector<Terminal_render_rect> backgrounds {
        { QRectF(0, 0, 100, 60), Qt::black, false }, { QRectF(0, 20, 10, 20), Qt::red, false },
        { QRectF(0, 40, 10, 20), Qt::green, false }, { QRectF(10, 20, 10, 20), Qt::blue, false }
    };
    std::array<Qsg_atlas_draw_range, 6> ranges {};
    ranges[0] = append_rect_quads(node, backgrounds, 1);
    ASSERT_EQ(ranges[0], (Qsg_atlas_draw_range { 0, 4 }));
    // The layout rewrites the node's instances and the ranges in place. The four appended quads
    // become 1 + 8 + 8 = 17 slots.
    const std::int32_t largest = layout_quad_instance_slots(node, ranges);
    EXPECT_EQ(largest, 8);
    // The clear rect, then 8 slots for row 1 and 8 for row 2.
    EXPECT_EQ(ranges[0], (Qsg_atlas_draw_range { 0, 17 }));
    EXPECT_EQ(node.quad_instance_rows[0], -1);
    // A span holds row, first slot and slot count. Row 0 has no quads and therefore no span.
    EXPECT_EQ(node.quad_row_spans,
        (std::vector<Qsg_atlas_row_instance_span> { { 1, 1, 8 }, { 2, 9, 8 } }));
    // Within a row the quads keep the order in which they were appended: red at x 0, then blue at
    // x 10.
    EXPECT_EQ(node.quad_instances[1].rect[1], 20);
    EXPECT_EQ(node.quad_instances[2].rect[0], 10);
    EXPECT_EQ(node.quad_instances[9].rect[1], 40);
    // Unfilled slots are zero-sized.
    EXPECT_EQ(node.quad_instances[3].rect[2], 0);
    // Spare slots carry the row number too, so a span belongs to one row throughout.
    for (std::size_t i = 1; i < 9; ++i)
        EXPECT_EQ(node.quad_instance_rows[i], 1);
    EXPECT_EQ(node.row_capacities[0], (std::vector<std::int32_t> { 0, 8, 8 }));
    // A range without quads still gets a capacity list sized to the row count.
    EXPECT_TRUE(node.row_capacities[1].size() == 3U);
}

TEST(Row_slots, glyphs_go_into_their_rows_slots_and_the_rest_after)
{
    Qsg_atlas_node_state node = grid(2);
    node.raw_glyph_instances.resize(4);
    // Each glyph is tagged 1 to 4 in rect[0], so its final slot can be recognised.
    for (std::size_t i = 0; i < 4; ++i)
        node.raw_glyph_instances[i].rect[0] = static_cast<float>(i + 1);
    node.raw_glyph_instance_rows = { 1, -2, 1, 0 };
    std::vector<std::int32_t>& capacities = node.row_capacities[6];
    raise_row_capacities(capacities, node.raw_glyph_instance_rows, { 0, 4 }, 2);
    // The capacities must be raised before this call, which takes them as given. Rows 0 and 1 get
    // 8 slots each, and the glyph without a row goes behind them: 8 + 8 + 1 = 17.
    const Qsg_atlas_draw_range range =
        layout_glyph_instance_slots(node, { 0, 4 }, capacities, node.glyph_row_spans);
    EXPECT_EQ(range, (Qsg_atlas_draw_range { 0, 17 }));
    EXPECT_EQ(node.glyph_instances[0].rect[0], 4);
    EXPECT_EQ(node.glyph_instances[8].rect[0], 1);
    EXPECT_EQ(node.glyph_instances[9].rect[0], 3);
    EXPECT_EQ(node.glyph_instances[16].rect[0], 2);
    // The glyph of row -2 is neither padded nor covered by a span.
    EXPECT_EQ(node.glyph_instance_rows[16], -2);
    EXPECT_EQ(node.glyph_instance_rows[8], 1);
    EXPECT_EQ(node.glyph_row_spans,
        (std::vector<Qsg_atlas_row_instance_span> { { 0, 0, 8 }, { 1, 8, 8 } }));
}

} // namespace
