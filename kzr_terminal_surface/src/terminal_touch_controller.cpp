/*
 * Computes the square for a selection handle, centred on the endpoint's column edge just below its
 * row and kept inside the area.
 */
#include "kzr_terminal/internal/terminal_touch_controller.h"

#include <algorithm>

namespace kzr_terminal::internal {

namespace {

double kept_inside(double coordinate, double extent, double side)
{
    if (coordinate < 0)
        return 0;
    // An area smaller than the handle pins it to zero.
    return std::min(coordinate, std::max(extent - side, 0.0));
}

} // namespace

QRectF terminal_touch_handle_rect(const terminal_canvas_selection_endpoint_t& endpoint,
    const terminal_cell_metrics_t& metrics, QSizeF area)
{
    // A cell height of 25 gives 17.5, while 40 gives 28 and is held to 22.
    const double side = std::clamp(0.7 * metrics.cell_height, 14.0, 22.0);
    const double x = endpoint.column * metrics.cell_width - side / 2;
    const double y = (endpoint.row + 1.0) * metrics.cell_height;
    return QRectF(
        kept_inside(x, area.width(), side), kept_inside(y, area.height(), side), side, side);
}

} // namespace kzr_terminal::internal
