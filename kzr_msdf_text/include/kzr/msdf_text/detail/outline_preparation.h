#pragma once

// What a loaded outline goes through before its distance field: the fill put on the left of
// every boundary edge, overlaps resolved, and the edges coloured.

#include "kzr/msdf_text/detail/shape.h"

namespace kzr::msdf_text::detail {

// max_piece: the length, in shape units, of the polyline pieces that find crossings and judge
// sides (a couple of atlas pixels).
void prepare_outline(Shape& shape, double max_piece);

} // namespace kzr::msdf_text::detail
