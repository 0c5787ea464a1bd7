#pragma once

// A glyph outline: closed contours of edges, filled by the non-zero winding rule.

#include "kzr/msdf_text/detail/edge_segment.h"

#include <cstddef>
#include <vector>

namespace kzr::msdf_text::detail {

struct Contour {
    std::vector<Edge_segment> edges;

    // Twice the enclosed area, positive for a counter-clockwise contour (control points taken
    // as a polygon, which has the sign of the curve's own area).
    [[nodiscard]] double winding_area() const;
    void reverse();
};

struct Shape {
    std::vector<Contour> contours;

    [[nodiscard]] std::size_t edge_count() const;
    // The exact extent of every edge; all zero for a shape without edges.
    [[nodiscard]] Bounds bounds() const;
    // Turns every contour around when the outline as a whole runs clockwise, so that the fill
    // lies on the left of each outer edge, where distances are positive.
    void orient_fill_left();
};

} // namespace kzr::msdf_text::detail
