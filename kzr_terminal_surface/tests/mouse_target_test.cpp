// Which desktop cell a point on a drawn snapshot clicks: screen rows through the viewport's
// scroll, the alternate screen as drawn, presented content-tail rows through their line map,
// and the points and metrics that name no cell.
#include "kzr_terminal/internal/terminal_mouse_target.h"
#include "render_test_frames.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// Builds frames with a known history, scroll offset and screen kind, turns them into snapshots
// with accepted_snapshot, and checks which target terminal_mouse_target returns for a pixel
// position. The first two tests query the snapshot as drawn, while the last cuts a window with
// make_presented_snapshot and compares targets with its row_map. A frame needs its mouse_input
// before it is accepted, because a snapshot without one yields no target. Both centre() and the
// calls under test use these metrics, so a cell is 8 wide and 16 high on both sides.
constexpr terminal_cell_metrics_t k_metrics { 8, 16, 12, 4 };

// The mouse source repeats the frame's own size, scrollback, screen kind and
// row_origin_generation, so mapping and drawn grid agree. Change both together when adding a
// parameter.
Terminal_canvas_frame mapped_frame(
    int rows, int columns, int scrollback, int offset, bool alternate = false)
{
    Terminal_canvas_frame frame = screen_frame(rows, columns);
    set_extent(frame, scrollback, offset, alternate);
    frame.mouse_input = Terminal_canvas_mouse_input { 1,
        { 21, 22, frame.row_origin_generation, rows, columns, scrollback, alternate ? 1 : 0 } };
    return frame;
}

// Row comes first, yet x is computed from the column: centre(1, 1) is the point (12, 24). Half a
// cell of margin keeps rounding at cell borders out of the tests that use it.
QPointF centre(int row, int column)
{
    return QPointF((column + 0.5) * k_metrics.cell_width, (row + 0.5) * k_metrics.cell_height);
}

TEST(Mouse_target, names_the_desktop_screen_cell_under_the_point)
{
    struct Case {
        const char* label;
        int scrollback;
        int offset;
        bool alternate;
        QPointF point;
        // Empty when the point must name no cell; display_row is then not compared.
        std::optional<terminal_grid_position_t> native;
        int display_row;
    };
    const double right_edge = 80 * k_metrics.cell_width;
    // A scrolled screen row is the drawn row minus the offset: 12 - 10 = 2, while 3 - 10 = -7 lies
    // in history. Right and bottom edges are exclusive, so x = 640 would be column 80 of 0..79. At
    // x = -0.5 plain truncation of -0.0625 would wrongly give column 0.
    const Case cases[] = {
        { "at the tail", 100, 0, false, centre(0, 0), terminal_grid_position_t { 0, 0 }, 0 },
        { "scrolled 10 rows up, a history row", 100, 10, false, centre(3, 5), std::nullopt, 0 },
        { "scrolled 10 rows up, a screen row", 100, 10, false, centre(12, 5),
            terminal_grid_position_t { 2, 5 }, 12 },
        { "the alternate screen as drawn", 0, 0, true, centre(5, 7),
            terminal_grid_position_t { 5, 7 }, 5 },
        { "just inside the right edge", 100, 0, false, QPointF(right_edge - 0.25, 20),
            terminal_grid_position_t { 1, 79 }, 1 },
        { "exactly on the right edge", 100, 0, false, QPointF(right_edge, 20), std::nullopt, 0 },
        { "exactly on the bottom edge", 100, 0, false, QPointF(4, 24 * 16.0), std::nullopt, 0 },
        { "left of the grid", 100, 0, false, QPointF(-0.5, 20), std::nullopt, 0 },
        { "not a number", 100, 0, false, QPointF(std::numeric_limits<double>::quiet_NaN(), 20),
            std::nullopt, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Terminal_canvas_frame frame =
            mapped_frame(24, 80, c.scrollback, c.offset, c.alternate);
        const auto snapshot = accepted_snapshot(frame);
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(snapshot->mouse_input);
        const std::optional<terminal_mouse_target_t> target =
            terminal_mouse_target(snapshot, k_metrics, c.point);
        // Fatal on purpose: once both sides agree on having a value, the dereferences of target
        // and c.native below are valid.
        ASSERT_EQ(target.has_value(), c.native.has_value());
        if (!target)
            continue;
        EXPECT_EQ(target->source, frame.mouse_input->source);
        EXPECT_EQ(target->frame_sequence, frame.frame_sequence);
        EXPECT_EQ(target->publication_generation, frame.publication_generation);
        EXPECT_EQ(target->display_row, c.display_row);
        EXPECT_EQ(target->row, c.native->row);
        EXPECT_EQ(target->column, c.native->column);
    }
}

TEST(Mouse_target, needs_a_mapping_and_usable_metrics)
{
    Terminal_canvas_frame unmapped = mapped_frame(24, 80, 100, 0);
    unmapped.mouse_input.reset();
    EXPECT_FALSE(terminal_mouse_target(accepted_snapshot(unmapped), k_metrics, centre(1, 1)));
    EXPECT_FALSE(terminal_mouse_target(nullptr, k_metrics, centre(1, 1)));

    const auto snapshot = accepted_snapshot(mapped_frame(24, 80, 100, 0));
    // Baseline for the loop below: the same snapshot and point do give a target with good metrics,
    // so a missing target there is due to the metrics alone.
    ASSERT_TRUE(terminal_mouse_target(snapshot, k_metrics, centre(1, 1)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero width, negative height, a NaN ascent and an infinite height. The ascent plays no part
    // in dividing a point into cells, yet a bad one still rejects the whole set.
    for (const terminal_cell_metrics_t& m : { terminal_cell_metrics_t { 0, 16, 12, 4 },
             terminal_cell_metrics_t { 8, -16, 12, 4 }, terminal_cell_metrics_t { 8, 16, nan, 4 },
             terminal_cell_metrics_t { 8, std::numeric_limits<double>::infinity(), 12, 4 } })
        EXPECT_FALSE(terminal_mouse_target(snapshot, m, centre(1, 1)))
            << m.cell_width << " " << m.cell_height << " " << m.ascent;
}

TEST(Mouse_target, a_presented_row_clicks_its_screen_line_and_a_blank_or_history_row_nothing)
{
    Terminal_canvas_frame frame = content_tail_frame();
    frame.mouse_input = Terminal_canvas_mouse_input { 1,
        { 21, 22, frame.row_origin_generation, frame.rows, frame.columns, 100, 0 } };
    const auto built = accepted_snapshot(frame);
    ASSERT_TRUE(built);
    const auto presented = make_presented_snapshot(built, 24, 0);
    ASSERT_TRUE(presented);
    ASSERT_TRUE(presented->source);

    int screen_rows = 0;
    int history_rows = 0;
    int blank_rows = 0;
    for (int row = 0; row < presented->rows; ++row) {
        SCOPED_TRACE(row);
        const std::int32_t line = presented->row_map[static_cast<std::size_t>(row)];
        const std::optional<terminal_mouse_target_t> target =
            terminal_mouse_target(presented, k_metrics, centre(row, 3));
        if (line < 0) {
            ++blank_rows;
            EXPECT_FALSE(target);
        } else if (line < 100) {
            ++history_rows;
            EXPECT_FALSE(target);
        } else {
            ++screen_rows;
            ASSERT_TRUE(target);
            EXPECT_EQ(target->display_row, row);
            EXPECT_EQ(target->row, line - 100);
            EXPECT_EQ(target->column, 3);
        }
    }
    // The window shows some of each.
    EXPECT_GT(screen_rows, 0);
    EXPECT_GT(history_rows, 0);
    EXPECT_GT(blank_rows, 0);
    // Untranslated positions stay as they are.
    EXPECT_EQ(
        native_mouse_position(presented, { 30, 50 }, false), (terminal_grid_position_t { 30, 50 }));
    // With translation asked for, row 24 is one past the window's rows 0..23 and gives no
    // position.
    EXPECT_FALSE(native_mouse_position(presented, { 24, 0 }, true));
}

} // namespace
