#pragma once

// Real roots of low-degree polynomials, for the nearest point on a quadratic curve.

namespace kzr::msdf_text::detail {

// Roots of a x² + b x + c; returns their count (0 to 2), or -1 when every x is a root.
int solve_quadratic(double roots[2], double a, double b, double c);

// Roots of a x³ + b x² + c x + d; returns their count (0 to 3), or -1 when every x is a root.
int solve_cubic(double roots[3], double a, double b, double c, double d);

} // namespace kzr::msdf_text::detail
