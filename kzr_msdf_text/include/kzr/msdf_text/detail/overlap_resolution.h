#pragma once

// Outlines whose contours overlap (strokes drawn over one another, as variable fonts do) hold
// edges inside the fill; a distance field that measured to them would show seams. This turns
// such an outline into the boundary of its filled region.

#include "kzr/msdf_text/detail/shape.h"

namespace kzr::msdf_text::detail {

// Splits edges where they cross edges of other contours, drops the parts with fill on both
// sides or on neither, turns around the parts with fill on their right, and links what is left
// into closed contours again. An outline whose edges all bound the fill from their left is
// left as it is. Crossings are found on polylines with pieces of about max_piece.
void resolve_overlaps(Shape& shape, double max_piece);

} // namespace kzr::msdf_text::detail
