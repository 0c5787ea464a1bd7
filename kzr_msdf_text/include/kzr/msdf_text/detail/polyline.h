#pragma once

// Edges as polylines, for the winding of samples and for finding where contours cross.

#include "kzr/msdf_text/detail/edge_segment.h"

#include <vector>

namespace kzr::msdf_text::detail {

// How many straight pieces follow the edge with none longer than about max_piece: one for a
// line, at least two and at most 256 for a curve.
[[nodiscard]] int polyline_pieces(const Edge_segment& edge, double max_piece);

// The curve parameter of each point of the polyline, from 0 to 1; the edge's own end points
// stand first and last exactly, so that contours stay closed.
[[nodiscard]] std::vector<double> polyline_params(const Edge_segment& edge, double max_piece);

} // namespace kzr::msdf_text::detail
