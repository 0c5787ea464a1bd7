#pragma once

// The multi-channel and true signed distance field of a coloured shape, as floats.

#include "kzr/msdf_text/detail/shape.h"

#include <vector>

namespace kzr::msdf_text::detail {

// Bitmap pixel (x, y) samples the shape at ((x + 0.5) / scale - translate.x,
// (y + 0.5) / scale - translate.y): row 0 is the bottom row.
struct Projection {
    double scale = 1.0;
    Vector2 translate;
};

// Four floats a pixel: red, green and blue carry the distance to the nearest edge of their
// channel (beyond an edge's ends, to its tangent line), alpha the true distance; each mapped so
// that 0.5 lies on the outline, 1 is range / 2 inside and 0 range / 2 outside (shape units).
struct Float_bitmap {
    int width = 0;
    int height = 0;
    std::vector<float> pixels;

    [[nodiscard]] const float* at(int x, int y) const { return &pixels[4 * (y * width + x)]; }
};

// A pixel whose channel median falls on the other side of the outline than the winding says is
// set to the true distance in all channels, so the median never inverts the fill; then
// interpolation clashes are corrected (below).
void generate_mtsdf(
    Float_bitmap& bitmap, const Shape& shape, const Projection& projection, double range);

// Between neighbouring pixels whose channels disagree, the interpolated median can cross the
// outline where the shape does not (a notch or spur by a corner). Where the median halfway
// between pixels, or amid four, falls on the wrong side of the outline by the winding, those
// pixels keep only their true distance.
void correct_interpolation_clashes(
    Float_bitmap& bitmap, const Shape& shape, const Projection& projection, double range);

} // namespace kzr::msdf_text::detail
