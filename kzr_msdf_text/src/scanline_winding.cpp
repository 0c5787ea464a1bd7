#include "kzr/msdf_text/detail/scanline_winding.h"

#include <algorithm>
#include <cmath>

namespace kzr::msdf_text::detail {

namespace {

constexpr int k_max_pieces_per_curve = 256;

int pieces_for(const Edge_segment& edge, double max_piece)
{
    if (edge.kind == Edge_kind::LINEAR)
        return 1;
    double polygon = 0.0;
    for (int i = 0; i < edge.degree(); ++i)
        polygon += length(edge.p[i + 1] - edge.p[i]);
    const double wanted = std::ceil(polygon / max_piece);
    if (!(wanted >= 2.0))
        return 2;
    return wanted > k_max_pieces_per_curve ? k_max_pieces_per_curve : static_cast<int>(wanted);
}

} // namespace

Scanline_winding::Scanline_winding(const Shape& shape, double max_piece)
{
    for (const Contour& contour : shape.contours) {
        for (const Edge_segment& edge : contour.edges) {
            const int count = pieces_for(edge, max_piece);
            Vector2 previous = edge.start();
            for (int i = 1; i <= count; ++i) {
                // The last point is the end point itself, so contours stay closed exactly.
                const Vector2 next = i == count ? edge.end() : edge.point(double(i) / count);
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
