#pragma once

// Plane vectors of outline geometry, in double precision.

#include <cmath>

namespace kzr::msdf_text::detail {

struct Vector2 {
    double x = 0.0;
    double y = 0.0;

    friend constexpr Vector2 operator+(Vector2 a, Vector2 b) { return { a.x + b.x, a.y + b.y }; }
    friend constexpr Vector2 operator-(Vector2 a, Vector2 b) { return { a.x - b.x, a.y - b.y }; }
    friend constexpr Vector2 operator-(Vector2 a) { return { -a.x, -a.y }; }
    friend constexpr Vector2 operator*(double s, Vector2 a) { return { s * a.x, s * a.y }; }
    friend constexpr Vector2 operator*(Vector2 a, double s) { return { s * a.x, s * a.y }; }
    friend constexpr bool operator==(Vector2, Vector2) = default;
};

[[nodiscard]] constexpr double dot(Vector2 a, Vector2 b)
{
    return a.x * b.x + a.y * b.y;
}

// Positive when b points to the left of a (y up).
[[nodiscard]] constexpr double cross(Vector2 a, Vector2 b)
{
    return a.x * b.y - a.y * b.x;
}

[[nodiscard]] inline double length(Vector2 a)
{
    return std::hypot(a.x, a.y);
}

// The zero vector stays zero rather than turning into NaNs.
[[nodiscard]] inline Vector2 normalized(Vector2 a)
{
    const double len = length(a);
    return len > 0.0 ? Vector2 { a.x / len, a.y / len } : Vector2 {};
}

[[nodiscard]] constexpr Vector2 mix(Vector2 a, Vector2 b, double t)
{
    return { a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t };
}

} // namespace kzr::msdf_text::detail
