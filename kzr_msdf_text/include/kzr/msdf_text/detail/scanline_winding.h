#pragma once

// Inside or outside by the non-zero winding rule, one row of samples at a time. Sign from the
// winding rather than from the nearest edge holds for overlapping contours too.

#include "kzr/msdf_text/detail/shape.h"

#include <cstddef>
#include <vector>

namespace kzr::msdf_text::detail {

class Scanline_winding {
public:
    // Curves become polylines whose pieces are at most max_piece long.
    Scanline_winding(const Shape& shape, double max_piece);

    // Prepares the crossings of the horizontal line at y.
    void set_row(double y);
    // Whether x on the current row is inside; calls must come with x not decreasing.
    [[nodiscard]] bool inside(double x);

private:
    struct Piece {
        Vector2 a;
        Vector2 b;
    };
    struct Crossing {
        double x;
        int direction;
    };

    std::vector<Piece> m_pieces;
    std::vector<Crossing> m_crossings;
    std::size_t m_next = 0;
    int m_winding = 0;
};

} // namespace kzr::msdf_text::detail
