/*
 * Gives every edge of a contour a colour, that is, a set of channels, so that edges meeting at a
 * corner differ and the distance field can keep the corner sharp. color_contour finds the corners
 * and then picks one of three ways: white without corners, a three-part division with one, and
 * changing two-channel colours with more. With one corner and fewer than three edges the edge list
 * is replaced by a longer one, so references into it do not survive.
 */
#include "kzr/msdf_text/detail/edge_coloring.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kzr::msdf_text::detail {

namespace {

bool is_corner(Vector2 incoming, Vector2 outgoing, double cross_threshold)
{
    const Vector2 a = normalized(incoming);
    const Vector2 b = normalized(outgoing);
    // The cross product of unit vectors is the sine of the turn, which is small again near a full
    // reversal; the dot product catches turns of 90 degrees or more.
    return dot(a, b) <= 0.0 || std::fabs(cross(a, b)) > cross_threshold;
}

// The next of the three two-channel colours after current that is not banned.
Edge_color switch_color(Edge_color current, Edge_color banned)
{
    constexpr Edge_color cycle[3] = { Edge_color::CYAN, Edge_color::MAGENTA, Edge_color::YELLOW };
    int index = 0;
    while (index < 3 && cycle[index] != current)
        ++index;
    for (int step = 1; step <= 3; ++step) {
        // From MAGENTA with CYAN banned, the first step gives YELLOW; from YELLOW with CYAN
        // banned, the first step is refused and the second gives MAGENTA.
        const Edge_color candidate = cycle[(index + step) % 3];
        if (candidate != current && candidate != banned)
            return candidate;
    }
    return cycle[(index + 1) % 3];
}

void color_teardrop(Contour& contour, std::size_t corner)
{
    // Both outer colours share red with each other at the corner; white shares everything.
    constexpr Edge_color colors[3] = { Edge_color::MAGENTA, Edge_color::WHITE, Edge_color::YELLOW };
    std::vector<Edge_segment>& edges = contour.edges;
    if (edges.size() >= 3) {
        const std::size_t m = edges.size();
        // Integer division shares the edges out in order: with m = 4 the colour indices are 0, 0,
        // 1, 2, so two edges are magenta, one white and one yellow.
        for (std::size_t i = 0; i < m; ++i)
            edges[(corner + i) % m].color = colors[(3 * i) / m];
        return;
    }
    // Too few edges for three colours: split each into thirds, starting at the corner.
    std::vector<Edge_segment> parts;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        Edge_segment first;
        Edge_segment second;
        Edge_segment third;
        edges[(corner + i) % edges.size()].split_in_thirds(first, second, third);
        parts.push_back(first);
        parts.push_back(second);
        parts.push_back(third);
    }
    const std::size_t m = parts.size();
    for (std::size_t i = 0; i < m; ++i)
        parts[i].color = colors[(3 * i) / m];
    edges = std::move(parts);
}

void color_contour(Contour& contour, double cross_threshold)
{
    std::vector<Edge_segment>& edges = contour.edges;
    if (edges.empty())
        return;
    std::vector<std::size_t> corners;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // Adding the size before subtracting 1 keeps the unsigned index from wrapping below zero;
        // edge 0 is compared with the last edge, and a lone edge with itself.
        const Edge_segment& previous = edges[(i + edges.size() - 1) % edges.size()];
        if (is_corner(previous.direction(1.0), edges[i].direction(0.0), cross_threshold))
            corners.push_back(i);
    }
    if (corners.empty()) {
        for (Edge_segment& edge : edges)
            edge.color = Edge_color::WHITE;
        return;
    }
    if (corners.size() == 1) {
        color_teardrop(contour, corners.front());
        return;
    }
    const std::size_t m = edges.size();
    const std::size_t start = corners.front();
    const Edge_color initial = Edge_color::CYAN;
    Edge_color color = initial;
    std::size_t spline = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // Starting at a corner keeps each run between corners whole. With 8 edges and corners 1, 4
        // and 6, edges 1 to 3 are CYAN, 4 and 5 MAGENTA, and 6, 7 and 0 YELLOW.
        const std::size_t index = (start + i) % m;
        if (i > 0 && spline + 1 < corners.size() && index == corners[spline + 1]) {
            ++spline;
            // The last spline meets the first at the starting corner, so it avoids its colour.
            color = switch_color(color, spline + 1 == corners.size() ? initial : Edge_color::BLACK);
        }
        edges[index].color = color;
    }
}

} // namespace

void color_edges(Shape& shape, double angle_threshold)
{
    const double cross_threshold = std::sin(angle_threshold);
    for (Contour& contour : shape.contours)
        color_contour(contour, cross_threshold);
}

} // namespace kzr::msdf_text::detail
