#pragma once

// The touch controller's geometry: where a selection endpoint's handle hangs. Frame building
// draws the handles from it and the controller hit-tests them with it.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QRectF>
#include <QSizeF>

namespace kzr_terminal::internal {

// The handle square below an endpoint's row: 0.7 cell heights clamped into 14..22, centred on
// the endpoint's column boundary, kept inside `area` (item units).
[[nodiscard]] QRectF terminal_touch_handle_rect(
    const terminal_canvas_selection_endpoint_t& endpoint, const terminal_cell_metrics_t& metrics,
    QSizeF area);

} // namespace kzr_terminal::internal
