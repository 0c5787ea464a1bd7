/*
 * Measures and orients outlines made of contours of edges. orient_fill_left sums the signed areas
 * of the contours and reverses them together when the total is negative, which keeps their
 * directions relative to one another.
 */
#include "kzr/msdf_text/detail/shape.h"

#include <algorithm>

namespace kzr::msdf_text::detail {

double Contour::winding_area() const
{
    double area = 0.0;
    for (const Edge_segment& edge : edges) {
        // Each cross product is twice a signed triangle area from the origin, so a closed contour
        // sums to twice the area of its control polygon.
        for (int i = 0; i < edge.degree(); ++i)
            area += cross(edge.p[i], edge.p[i + 1]);
    }
    return area;
}

void Contour::reverse()
{
    // The order and the edges flip together, so joined edges still meet end to start.
    std::reverse(edges.begin(), edges.end());
    for (Edge_segment& edge : edges)
        edge.reverse();
}

std::size_t Shape::edge_count() const
{
    std::size_t count = 0;
    for (const Contour& contour : contours)
        count += contour.edges.size();
    return count;
}

Bounds Shape::bounds() const
{
    bool first = true;
    Bounds bounds;
    for (const Contour& contour : contours) {
        for (const Edge_segment& edge : contour.edges) {
            if (first) {
                bounds = { edge.start().x, edge.start().y, edge.start().x, edge.start().y };
                first = false;
            }
            edge.extend_bounds(bounds);
        }
    }
    return bounds;
}

void Shape::orient_fill_left()
{
    double area = 0.0;
    for (const Contour& contour : contours)
        area += contour.winding_area();
    if (area >= 0.0)
        return;
    for (Contour& contour : contours)
        contour.reverse();
}

} // namespace kzr::msdf_text::detail
