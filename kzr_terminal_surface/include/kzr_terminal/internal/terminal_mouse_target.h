#pragma once

// Which desktop terminal cell a point on the drawn canvas names, so that a tap can be sent as a
// mouse click on it. Only cells of the desktop's screen can be clicked: history rows above it,
// blank presented rows and rows a content-tail presentation leaves uncovered give nothing.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/terminal_touch.h"

#include <QPointF>

#include <memory>
#include <optional>

namespace kzr_terminal::internal {

struct terminal_grid_position_t {
    int row = 0;
    int column = 0;

    bool operator==(const terminal_grid_position_t&) const = default;
};

// A grid position of the snapshot in the desktop terminal's screen rows; with `translate` false,
// or on the alternate screen, the position as it is.
[[nodiscard]] std::optional<terminal_grid_position_t> native_mouse_position(
    const std::shared_ptr<const Terminal_render_snapshot>& snapshot,
    terminal_grid_position_t position, bool translate);

// The cell under `point` (item units) of a snapshot drawn with `metrics`.
[[nodiscard]] std::optional<terminal_mouse_target_t> terminal_mouse_target(
    const std::shared_ptr<const Terminal_render_snapshot>& snapshot,
    terminal_cell_metrics_t metrics, QPointF point);

} // namespace kzr_terminal::internal
