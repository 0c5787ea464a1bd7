#pragma once

// Canvas frames made directly for the renderer's tests: a plain screen, and a content-tail frame
// with row coverage and a selection overlay. Every frame passes the canvas's acceptance rules;
// `accepted_snapshot` takes one the way the canvas does (acceptance, drop rules, snapshot,
// validation).

#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "kzr_terminal/internal/terminal_presented_snapshot.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace kzr_terminal::test {

// A grid whose surface implies it, with the default style and a hidden cursor.
inline Terminal_canvas_frame screen_frame(int rows, int columns)
{
    Terminal_canvas_frame frame;
    frame.rows = rows;
    frame.columns = columns;
    frame.font_size = 12;
    frame.cell_width = 8;
    frame.cell_height = 16;
    frame.logical_width = columns * frame.cell_width;
    frame.logical_height = rows * frame.cell_height;
    frame.frame_sequence = 41;
    frame.publication_generation = 7;
    frame.row_origin_generation = 3;
    frame.styles = { { frame.default_foreground, frame.default_background, 0 } };
    return frame;
}

// The content extent the frame's cells and cursor imply.
inline void set_extent(
    Terminal_canvas_frame& frame, int scrollback, int offset, bool alternate = false)
{
    int bottom = frame.cells.empty() ? 0 : frame.cells.back().row + 1;
    if (frame.cursor.visible && frame.cursor.row >= 0 && frame.cursor.row < frame.rows)
        bottom = std::max(bottom, frame.cursor.row + 1);
    frame.content_extent = Terminal_canvas_content_extent { 2,
        std::min(frame.rows, std::max(1, bottom)), scrollback, offset, alternate };
}

// One row reference a row; identities tell the rows apart. `source_rows` 0: the rows.
inline Terminal_canvas_selection overlay(
    int rows, int columns, int source_rows, std::uint64_t first_identity, bool selected)
{
    Terminal_canvas_selection selection;
    selection.source = { 9, 0, 1, source_rows != 0 ? source_rows : rows, columns };
    for (int row = 0; row < rows; ++row)
        selection.rows.push_back({ first_identity + static_cast<std::uint64_t>(row), 5, 0 });
    selection.selection_generation = 11;
    selection.has_selection = selected;
    if (selected) {
        selection.touch_handles_visible = true;
        selection.start = { 1, 2, true };
        selection.end = { rows - 1, 4, true };
        selection.spans = { { 1, 2, 3 }, { rows - 1, 0, 4 } };
    }
    return selection;
}

// Row r of the screen shows absolute line scrollback - offset + r; every cell's text names
// its line, so a presented row can be traced to where it came from.
inline QString line_text(std::int64_t line)
{
    return QStringLiteral("L%1").arg(line);
}

struct Content_tail_shape {
    int rows = 10;
    int columns = 20;
    int scrollback = 100;
    int offset = 0;
    // Absolute rows.
    int content_end = 108;
    int clear_page_start = 95;
    int covered_rows = 10;
    int coverage_start = 80;
    int coverage_rows = 20;
    bool frozen = false;
    bool selection = true;
    bool coverage_selection = true;
};

// A content-tail frame: screen rows holding their line names up to the content end, a row
// coverage of earlier lines, selection overlays on both.
inline Terminal_canvas_frame content_tail_frame(const Content_tail_shape& shape = {})
{
    Terminal_canvas_frame frame = screen_frame(shape.rows, shape.columns);
    frame.styles.push_back({ 0xFF20C020, 0xFF101010, 0x08 });
    const std::int64_t first = std::int64_t { shape.scrollback } - shape.offset;
    for (int row = 0; row < shape.rows; ++row) {
        if (first + row >= shape.content_end)
            break;
        const QString text = line_text(first + row);
        frame.cells.push_back({ row, 0, static_cast<int>(text.size()), 0, text });
        frame.cells.push_back({ row, 10, 2, 1, QStringLiteral("中") });
    }
    frame.cursor = { std::min(2, shape.rows - 1), 3, 0, true, true };
    set_extent(frame, shape.scrollback, shape.offset);
    Terminal_canvas_presentation presentation;
    presentation.policy = 1;
    presentation.content_end_row_exclusive = shape.content_end;
    presentation.clear_page_start_row = shape.clear_page_start;
    presentation.covered_rows = shape.covered_rows;
    presentation.visible_rows = 24;
    presentation.offset_from_tail = shape.offset;
    presentation.frozen = shape.frozen;
    presentation.logical_cursor_visible = true;
    frame.presentation = presentation;
    if (shape.selection)
        frame.selection = overlay(shape.rows, shape.columns, 0, 1000, true);

    if (shape.coverage_rows > 0) {
        Terminal_canvas_row_coverage coverage;
        coverage.start_row = shape.coverage_start;
        coverage.row_count = shape.coverage_rows;
        coverage.styles = { { 0, 0, 0 }, { 0xFFC02020, 0xFF000000, 0 } };
        for (int row = 0; row < shape.coverage_rows; ++row) {
            const QString text = line_text(shape.coverage_start + row);
            coverage.cells.push_back({ row, 0, static_cast<int>(text.size()), 1, text });
        }
        if (shape.coverage_selection)
            coverage.selection =
                overlay(shape.coverage_rows, shape.columns, shape.rows, 5000, false);
        frame.row_coverage = coverage;
    }
    return frame;
}

// What the canvas would publish for the frame, or null when it would reject it.
inline std::shared_ptr<const internal::Terminal_render_snapshot> accepted_snapshot(
    Terminal_canvas_frame frame)
{
    if (!internal::canvas_frame_is_acceptable(frame))
        return nullptr;
    internal::drop_unfit_canvas_frame_members(frame);
    std::shared_ptr<const internal::Terminal_render_snapshot> snapshot =
        internal::make_render_snapshot(frame);
    if (internal::validate_render_snapshot(*snapshot)
        != internal::Terminal_render_snapshot_defect::none)
        return nullptr;
    return snapshot;
}

// Asks the snapshot for every window of 1 to twice its rows at every offset from -1 to two past
// the largest: each is null or validates, the presentability check agrees, and a window answers
// its own request. `check(window, rows)` sees every window that is not the snapshot itself.
// Returns how many windows were cut.
template <typename Check>
int sweep_presented_requests(
    const std::shared_ptr<const internal::Terminal_render_snapshot>& snapshot, Check check)
{
    using namespace internal;
    int cut = 0;
    for (int rows = 1; rows <= 2 * snapshot->rows; ++rows) {
        // The largest offset of a window of these rows.
        Terminal_render_snapshot probe;
        probe.rows = rows;
        probe.viewport = snapshot->viewport;
        probe.viewport.rows = rows;
        probe.source = snapshot;
        const std::int64_t largest = render_snapshot_largest_offset(probe);
        for (std::int64_t offset = -1; offset <= largest + 2; ++offset) {
            SCOPED_TRACE("rows " + std::to_string(rows) + " offset " + std::to_string(offset));
            const std::shared_ptr<const Terminal_render_snapshot> window =
                make_presented_snapshot(snapshot, rows, static_cast<int>(offset));
            EXPECT_EQ(render_snapshot_presentable(*snapshot, rows, static_cast<int>(offset)),
                window != nullptr);
            if (!window)
                continue;
            ++cut;
            EXPECT_EQ(validate_render_snapshot(*window), Terminal_render_snapshot_defect::none);
            EXPECT_EQ(window->rows, rows);
            EXPECT_EQ(window->viewport.offset_from_tail,
                std::clamp<std::int64_t>(
                    offset == -1 ? snapshot->viewport.offset_from_tail : offset, 0, largest));
            if (window == snapshot)
                continue;
            EXPECT_EQ(window->source, snapshot);
            EXPECT_FALSE(window->coverage_snapshot);
            EXPECT_EQ(make_presented_snapshot(window, 0, -1), window);
            EXPECT_TRUE(render_snapshot_presentable(*window, 0, -1));
            // Another window is cut from the source, never from the window.
            const int other_rows = rows == 1 ? 2 : 1;
            const std::shared_ptr<const Terminal_render_snapshot> other =
                make_presented_snapshot(window, other_rows, -1);
            EXPECT_EQ(render_snapshot_presentable(*window, other_rows, -1), other != nullptr);
            if (other && other != snapshot) {
                EXPECT_EQ(other->source, snapshot);
            }
            check(*window, rows);
        }
    }
    return cut;
}

} // namespace kzr_terminal::test
