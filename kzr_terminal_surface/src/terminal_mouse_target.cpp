/*
 * Turns a point in item coordinates into the terminal cell that mouse input should address.
 * terminal_mouse_target finds the displayed row and column, then native_mouse_position converts
 * the displayed row into a row of the live screen, below the scrollback. Points on scrollback,
 * blank rows or outside the grid give no target.
 */
#include "kzr_terminal/internal/terminal_mouse_target.h"

#include <cmath>
#include <cstdint>

namespace kzr_terminal::internal {

std::optional<terminal_grid_position_t> native_mouse_position(
    const std::shared_ptr<const Terminal_render_snapshot>& snapshot,
    terminal_grid_position_t position, bool translate)
{
    if (!snapshot)
        return std::nullopt;
    const Terminal_render_snapshot& s = *snapshot;
    // This path does no range check; terminal_mouse_target checks the result against the mapping
    // itself.
    if (!translate || s.viewport.alternate_screen == 1)
        return position;
    if (s.rows <= 0 || s.columns <= 0 || position.row < 0 || position.row >= s.rows
        || position.column < 0 || position.column >= s.columns)
        return std::nullopt;

    std::int64_t line = 0;
    std::int64_t screen_rows = s.rows;
    if (s.source) {
        if (static_cast<std::size_t>(position.row) >= s.row_map.size())
            return std::nullopt;
        // A presented window looks its line up in row_map, where a negative entry is a blank row.
        line = s.row_map[static_cast<std::size_t>(position.row)];
        if (line < 0)
            return std::nullopt;
        screen_rows = s.source->rows;
    } else {
        line = std::int64_t { position.row } + s.viewport.scrollback_rows
            - s.viewport.offset_from_tail;
    }
    const std::int64_t native_row = line - s.viewport.scrollback_rows;
    if (native_row < 0 || native_row >= screen_rows)
        return std::nullopt;
    return terminal_grid_position_t { static_cast<int>(native_row), position.column };
}

std::optional<terminal_mouse_target_t> terminal_mouse_target(
    const std::shared_ptr<const Terminal_render_snapshot>& snapshot,
    terminal_cell_metrics_t metrics, QPointF point)
{
    if (!snapshot || !snapshot->mouse_input || snapshot->mouse_input->version != 1)
        return std::nullopt;
    const Terminal_render_snapshot& s = *snapshot;
    const double w = metrics.cell_width;
    const double h = metrics.cell_height;
    if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0 || !std::isfinite(metrics.ascent)
        || !std::isfinite(metrics.descent))
        return std::nullopt;
    const double x = point.x();
    const double y = point.y();
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= w * s.columns
        || y >= h * s.rows)
        return std::nullopt;

    const int display_row = static_cast<int>(std::floor(y / h));
    const int column = static_cast<int>(std::floor(x / w));
    // The last uncovered_rows rows have no content in the snapshot, so a click there has no cell
    // to address.
    if (!s.source && display_row >= s.rows - s.uncovered_rows)
        return std::nullopt;
    const std::optional<terminal_grid_position_t> native =
        native_mouse_position(snapshot, { display_row, column }, true);
    const terminal_mouse_source_t& mapping = s.mouse_input->source;
    if (!native || native->row < 0 || native->row >= mapping.rows
        || native->column >= mapping.columns)
        return std::nullopt;
    return terminal_mouse_target_t { mapping, s.frame_sequence, s.publication_generation,
        display_row, native->row, native->column };
}

} // namespace kzr_terminal::internal
