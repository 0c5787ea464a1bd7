#include "kzr/msdf_text/detail/outline_preparation.h"

#include "kzr/msdf_text/detail/edge_coloring.h"
#include "kzr/msdf_text/detail/overlap_resolution.h"

namespace kzr::msdf_text::detail {

namespace {

// A corner is where the tangent turns by more than about eight degrees.
constexpr double k_corner_angle_threshold = 3.0;

} // namespace

void prepare_outline(Shape& shape, double max_piece)
{
    if (shape.edge_count() == 0)
        return;
    shape.orient_fill_left();
    resolve_overlaps(shape, max_piece);
    color_edges(shape, k_corner_angle_threshold);
}

} // namespace kzr::msdf_text::detail
