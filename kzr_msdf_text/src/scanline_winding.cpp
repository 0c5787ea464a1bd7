/*
 * Tests points against a shape with the non-zero winding rule, one row at a time. The constructor
 * flattens the edges into straight pieces, set_row collects and sorts the crossings of those
 * pieces with the row, and inside sums the directions of the crossings left of x. Queries on a row
 * must come in non-decreasing x, because the cursor moves forward until the next set_row.
 */
#include "kzr/msdf_text/detail/scanline_winding.h"

#include "kzr/msdf_text/detail/polyline.h"

#include <algorithm>
#include <cmath>

namespace kzr::msdf_text::detail {

Scanline_winding::Scanline_winding(const Shape& shape, double max_piece)
{
    for (const Contour& contour : shape.contours) {
        for (const Edge_segment& edge : contour.edges) {
            const std::vector<double> params = polyline_params(edge, max_piece);
            Vector2 previous = edge.start();
            for (std::size_t i = 1; i < params.size(); ++i) {
                // The last piece ends on edge.end() itself, so rounding in the parameters cannot
                // open a gap.
                const Vector2 next = i + 1 == params.size() ? edge.end() : edge.point(params[i]);
                m_pieces.push_back({ previous, next });
                previous = next;
            }
        }
    }
}

void Scanline_winding::set_row(double y)
{
    m_crossings.clear();
    for (const Piece& piece : m_pieces) {
        // Half-open in y, so a vertex on the row is counted once.
        int direction = 0;
        if (piece.a.y <= y && y < piece.b.y)
            direction = 1;
        else if (piece.b.y <= y && y < piece.a.y)
            direction = -1;
        if (direction == 0)
            continue;
        // The half-open test has ruled out a.y == b.y, so the divisor is not zero.
        const double t = (y - piece.a.y) / (piece.b.y - piece.a.y);
        m_crossings.push_back({ piece.a.x + (piece.b.x - piece.a.x) * t, direction });
    }
    std::sort(m_crossings.begin(), m_crossings.end(),
        [](const Crossing& l, const Crossing& r) { return l.x < r.x; });
    m_next = 0;
    m_winding = 0;
}

bool Scanline_winding::inside(double x)
{
    while (m_next < m_crossings.size() && m_crossings[m_next].x < x) {
        m_winding += m_crossings[m_next].direction;
        ++m_next;
    }
    return m_winding != 0;
}

} // namespace kzr::msdf_text::detail
