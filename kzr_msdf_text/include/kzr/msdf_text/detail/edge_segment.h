#pragma once

// One edge of an outline: a line, or a quadratic or cubic Bézier curve, with the channels of the
// distance field it belongs to.

#include "kzr/msdf_text/detail/vector2.h"

#include <array>
#include <cstdint>

namespace kzr::msdf_text::detail {

// Bits: red 1, green 2, blue 4.
enum class Edge_color : std::uint8_t {
    BLACK = 0,
    RED = 1,
    GREEN = 2,
    YELLOW = 3,
    BLUE = 4,
    MAGENTA = 5,
    CYAN = 6,
    WHITE = 7,
};

[[nodiscard]] constexpr bool has_channel(Edge_color color, int channel)
{
    return (static_cast<int>(color) >> channel & 1) != 0;
}

enum class Edge_kind : std::uint8_t { LINEAR, QUADRATIC, CUBIC };

// Distance from a point to an edge. Positive on the left of the edge's direction, which is the
// inside once a shape's contours are oriented counter-clockwise. Of two equal distances, the one
// with the smaller orthogonality is nearer: its point lies more squarely beside the edge.
struct Signed_distance {
    double distance = -1e240;
    double orthogonality = 1.0;
};

[[nodiscard]] bool nearer(const Signed_distance& a, const Signed_distance& b);

struct Bounds {
    double left = 0.0;
    double bottom = 0.0;
    double right = 0.0;
    double top = 0.0;
};

struct Edge_segment {
    Edge_kind kind = Edge_kind::LINEAR;
    // Control points; p[0] starts the edge and p[degree] ends it.
    std::array<Vector2, 4> p {};
    Edge_color color = Edge_color::WHITE;

    [[nodiscard]] static Edge_segment linear(Vector2 a, Vector2 b);
    [[nodiscard]] static Edge_segment quadratic(Vector2 a, Vector2 control, Vector2 b);
    [[nodiscard]] static Edge_segment cubic(Vector2 a, Vector2 c1, Vector2 c2, Vector2 b);

    [[nodiscard]] int degree() const { return static_cast<int>(kind) + 1; }
    [[nodiscard]] Vector2 start() const { return p[0]; }
    [[nodiscard]] Vector2 end() const { return p[degree()]; }
    [[nodiscard]] Vector2 point(double t) const;
    // The tangent at t; at an end where control points coincide, the next distinct one's.
    [[nodiscard]] Vector2 direction(double t) const;

    // The nearest point's distance, and its curve parameter in [0, 1] in param.
    [[nodiscard]] Signed_distance signed_distance(Vector2 origin, double& param) const;
    // Beyond an end of the edge, the distance to its tangent line there when that is nearer.
    void to_pseudo_distance(Signed_distance& distance, Vector2 origin, double param) const;

    // Grows bounds by the exact extent of the edge (extrema of curves included).
    void extend_bounds(Bounds& bounds) const;
    // Bounds of the control points, which hold the edge; cheap for pruning.
    [[nodiscard]] Bounds control_bounds() const;

    void split_in_thirds(Edge_segment& first, Edge_segment& second, Edge_segment& third) const;
    // The part of the edge between the parameters t0 < t1, as an edge of the same kind.
    [[nodiscard]] Edge_segment part(double t0, double t1) const;
    void reverse();
};

} // namespace kzr::msdf_text::detail
