/*
 * Splits an edge into straight pieces: the count comes from the control polygon's length over
 * max_piece, and the parameters are spaced evenly in t.
 */
#include "kzr/msdf_text/detail/polyline.h"

#include <cmath>

namespace kzr::msdf_text::detail {

namespace {

constexpr int k_max_pieces_per_curve = 256;

} // namespace

int polyline_pieces(const Edge_segment& edge, double max_piece)
{
    if (edge.kind == Edge_kind::LINEAR)
        return 1;
    double polygon = 0.0;
    for (int i = 0; i < edge.degree(); ++i)
        polygon += length(edge.p[i + 1] - edge.p[i]);
    const double wanted = std::ceil(polygon / max_piece);
    // The negated test also catches NaN. A curve whose polygon is 5 long with max_piece 2 gives
    // ceil(2.5) = 3.
    if (!(wanted >= 2.0))
        return 2;
    return wanted > k_max_pieces_per_curve ? k_max_pieces_per_curve : static_cast<int>(wanted);
}

std::vector<double> polyline_params(const Edge_segment& edge, double max_piece)
{
    const int count = polyline_pieces(edge, max_piece);
    std::vector<double> params(static_cast<std::size_t>(count) + 1);
    for (int i = 0; i <= count; ++i)
        params[i] = static_cast<double>(i) / count;
    return params;
}

} // namespace kzr::msdf_text::detail
