#pragma once

// Assigns each edge the channels of the field it shapes, so that the median of three channels
// keeps sharp corners: at every corner the two edges differ in colour and share one channel.

#include "kzr/msdf_text/detail/shape.h"

namespace kzr::msdf_text::detail {

// A corner is where the tangent turns by more than pi - angle_threshold radians. Contours
// without corners are white; one with a single corner gets three colours along its length
// (short contours are split into thirds for that); the others change colour at each corner.
void color_edges(Shape& shape, double angle_threshold);

} // namespace kzr::msdf_text::detail
