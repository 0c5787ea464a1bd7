/*
 * Finds the real roots of polynomials up to degree three, writes them to the caller's array and
 * returns how many there are. A cubic is divided by its leading coefficient, or passed to the
 * quadratic solver when that coefficient is zero or relatively tiny; the quadratic falls back to a
 * linear solve in the same way.
 */
#include "kzr/msdf_text/detail/polynomial_roots.h"

#include <cmath>
#include <numbers>

namespace kzr::msdf_text::detail {

namespace {

// Below this relative size the leading coefficient is noise and the degree drops by one.
constexpr double k_degenerate_ratio = 1e-12;

int solve_depressed_cubic(double roots[3], double b, double c, double d)
{
    // x³ + b x² + c x + d, solved by the trigonometric or Cardano form.
    const double b3 = b / 3.0;
    const double q = (b * b - 3.0 * c) / 9.0;
    const double r = (b * (2.0 * b * b - 9.0 * c) + 27.0 * d) / 54.0;
    const double r2 = r * r;
    const double q3 = q * q * q;
    if (r2 < q3) {
        double t = r / std::sqrt(q3);
        // Rounding can push the ratio just outside [-1, 1], where acos gives NaN.
        t = t < -1.0 ? -1.0 : (t > 1.0 ? 1.0 : t);
        const double angle = std::acos(t);
        const double m = -2.0 * std::sqrt(q);
        roots[0] = m * std::cos(angle / 3.0) - b3;
        roots[1] = m * std::cos((angle + 2.0 * std::numbers::pi) / 3.0) - b3;
        roots[2] = m * std::cos((angle - 2.0 * std::numbers::pi) / 3.0) - b3;
        return 3;
    }
    // The sign is opposite to r, and the two magnitudes add, so nothing cancels; q / u then gives
    // the other Cardano term.
    double u = (r < 0.0 ? 1.0 : -1.0) * std::cbrt(std::fabs(r) + std::sqrt(r2 - q3));
    const double v = u == 0.0 ? 0.0 : q / u;
    roots[0] = (u + v) - b3;
    // Equal terms mean a double root: x³ - 3x + 2 has q = r = 1 and u = v = -1, giving -2 and 1.
    if (std::fabs(u - v) < 1e-14 * (std::fabs(u) + std::fabs(v) + 1.0)) {
        roots[1] = -0.5 * (u + v) - b3;
        return 2;
    }
    return 1;
}

} // namespace

int solve_quadratic(double roots[2], double a, double b, double c)
{
    if (a == 0.0 || std::fabs(b) > std::fabs(a) / k_degenerate_ratio) {
        // -1 marks the equation 0 = 0, which every x solves.
        if (b == 0.0)
            return c == 0.0 ? -1 : 0;
        roots[0] = -c / b;
        return 1;
    }
    double discriminant = b * b - 4.0 * a * c;
    if (discriminant > 0.0) {
        discriminant = std::sqrt(discriminant);
        roots[0] = (-b + discriminant) / (2.0 * a);
        roots[1] = (-b - discriminant) / (2.0 * a);
        return 2;
    }
    if (discriminant == 0.0) {
        roots[0] = -b / (2.0 * a);
        return 1;
    }
    return 0;
}

int solve_cubic(double roots[3], double a, double b, double c, double d)
{
    if (a != 0.0) {
        const double bn = b / a;
        if (std::fabs(bn) < 1.0 / k_degenerate_ratio)
            return solve_depressed_cubic(roots, bn, c / a, d / a);
    }
    return solve_quadratic(roots, b, c, d);
}

} // namespace kzr::msdf_text::detail
