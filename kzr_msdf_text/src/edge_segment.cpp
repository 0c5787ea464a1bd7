/*
 * Holds the geometry of one outline edge, a line or a quadratic or cubic Bézier curve: evaluating
 * it, measuring signed distances to it, bounding it, and cutting or reversing it. A distance is
 * positive to the left of the edge's direction, so reversing an edge flips the sign.
 * signed_distance also hands back the parameter of the nearest point, and to_pseudo_distance needs
 * that same parameter later to tell whether an end point was nearest. Control points sit in p[0]
 * to p[degree()], with the end point last.
 */
#include "kzr/msdf_text/detail/edge_segment.h"

#include "kzr/msdf_text/detail/polynomial_roots.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kzr::msdf_text::detail {

namespace {

// Starts of the Newton search for the nearest point on a cubic curve.
constexpr int k_cubic_search_starts = 8;
constexpr int k_cubic_search_steps = 4;

double sign_of(double value)
{
    // Zero counts as positive, so a point straight ahead of an end keeps its distance instead of
    // having it multiplied by 0.
    return value >= 0.0 ? 1.0 : -1.0;
}

// The distance to an end point: signed by the side of the tangent the origin lies on, and as
// orthogonal as the tangent and the way to the origin are.
Signed_distance end_distance(Vector2 tangent, Vector2 end, Vector2 origin)
{
    const Vector2 to_origin = origin - end;
    return { sign_of(cross(tangent, to_origin)) * length(to_origin),
        std::fabs(dot(normalized(tangent), normalized(to_origin))) };
}

void include_point(Bounds& bounds, Vector2 point)
{
    bounds.left = std::min(bounds.left, point.x);
    bounds.bottom = std::min(bounds.bottom, point.y);
    bounds.right = std::max(bounds.right, point.x);
    bounds.top = std::max(bounds.top, point.y);
}

// The two ends are tried first, then the candidates strictly inside (0, 1), which may come in any
// order and need not be minima, since each is measured. A candidate must be strictly nearer, so a
// tie keeps the end point, with param exactly 0 or 1.
Signed_distance nearest_on_curve(
    const Edge_segment& edge, Vector2 origin, double& param, const double* candidates, int count)
{
    Signed_distance best = end_distance(edge.direction(0.0), edge.start(), origin);
    param = 0.0;
    const Signed_distance at_end = end_distance(edge.direction(1.0), edge.end(), origin);
    if (std::fabs(at_end.distance) < std::fabs(best.distance)) {
        best = at_end;
        param = 1.0;
    }
    for (int i = 0; i < count; ++i) {
        const double t = candidates[i];
        if (!(t > 0.0 && t < 1.0))
            continue;
        const Vector2 to_origin = origin - edge.point(t);
        const double distance = length(to_origin);
        if (distance < std::fabs(best.distance)) {
            best = { sign_of(cross(edge.direction(t), to_origin)) * distance, 0.0 };
            param = t;
        }
    }
    return best;
}

} // namespace

bool nearer(const Signed_distance& a, const Signed_distance& b)
{
    const double da = std::fabs(a.distance);
    const double db = std::fabs(b.distance);
    // Two edges that share a corner give the same distance from beyond it; the one whose tangent
    // is closer to perpendicular wins, as its sign tells the side more surely. For distances 5 and
    // 5 with orthogonality 0.6 and 0.9, the edge with 0.6 wins. A full tie returns false, so the
    // earlier edge stays.
    return da < db || (da == db && a.orthogonality < b.orthogonality);
}

Edge_segment Edge_segment::linear(Vector2 a, Vector2 b)
{
    return { Edge_kind::LINEAR, { a, b, {}, {} } };
}

Edge_segment Edge_segment::quadratic(Vector2 a, Vector2 control, Vector2 b)
{
    return { Edge_kind::QUADRATIC, { a, control, b, {} } };
}

Edge_segment Edge_segment::cubic(Vector2 a, Vector2 c1, Vector2 c2, Vector2 b)
{
    return { Edge_kind::CUBIC, { a, c1, c2, b } };
}

Vector2 Edge_segment::point(double t) const
{
    switch (kind) {
    case Edge_kind::LINEAR:
        return mix(p[0], p[1], t);
    case Edge_kind::QUADRATIC:
        return mix(mix(p[0], p[1], t), mix(p[1], p[2], t), t);
    case Edge_kind::CUBIC: {
        const Vector2 mid = mix(p[1], p[2], t);
        return mix(mix(mix(p[0], p[1], t), mid, t), mix(mid, mix(p[2], p[3], t), t), t);
    }
    }
    return p[0];
}

// Points along the tangent but leaves out the derivative's constant factor, so the length is not
// the true speed. Where a control point coincides with an end, the derivative vanishes there and a
// chord to a farther point stands in, so that corner tests and signs have a direction.
Vector2 Edge_segment::direction(double t) const
{
    switch (kind) {
    case Edge_kind::LINEAR:
        return p[1] - p[0];
    case Edge_kind::QUADRATIC: {
        const Vector2 d = mix(p[1] - p[0], p[2] - p[1], t);
        return d == Vector2 {} ? p[2] - p[0] : d;
    }
    case Edge_kind::CUBIC: {
        const Vector2 d =
            mix(mix(p[1] - p[0], p[2] - p[1], t), mix(p[2] - p[1], p[3] - p[2], t), t);
        if (d == Vector2 {}) {
            if (t <= 0.0)
                return p[2] - p[0];
            if (t >= 1.0)
                return p[3] - p[1];
        }
        return d;
    }
    }
    return {};
}

Signed_distance Edge_segment::signed_distance(Vector2 origin, double& param) const
{
    switch (kind) {
    case Edge_kind::LINEAR: {
        const Vector2 along = p[1] - p[0];
        const double squared = dot(along, along);
        // t is the foot of the perpendicular on the endless line, or 0 for a zero-length edge.
        // From (0, 0) to (10, 0), the origin (3, 4) gives t = 0.3 and distance 4; (13, 4) gives t
        // = 1.3, so the end at distance 5 is taken, with orthogonality 0.6.
        const double t = squared > 0.0 ? dot(origin - p[0], along) / squared : 0.0;
        if (t > 0.0 && t < 1.0) {
            const Vector2 foot = mix(p[0], p[1], t);
            const Signed_distance beside {
                sign_of(cross(along, origin - foot)) * length(origin - foot), 0.0
            };
            const Vector2 end_point = t > 0.5 ? p[1] : p[0];
            // The foot can be farther than the nearer end only through rounding; then the end is
            // taken.
            if (std::fabs(beside.distance) <= length(origin - end_point)) {
                param = t;
                return beside;
            }
        }
        param = t > 0.5 ? 1.0 : 0.0;
        return end_distance(along, param > 0.5 ? p[1] : p[0], origin);
    }
    case Edge_kind::QUADRATIC: {
        // Where (B(t) - origin) · B'(t) = 0: a cubic in t.
        const Vector2 qa = p[0] - origin;
        const Vector2 ab = p[1] - p[0];
        const Vector2 br = p[2] - p[1] - ab;
        double roots[3];
        int count = solve_cubic(
            roots, dot(br, br), 3.0 * dot(ab, br), 2.0 * dot(ab, ab) + dot(qa, br), dot(qa, ab));
        return nearest_on_curve(*this, origin, param, roots, std::max(count, 0));
    }
    case Edge_kind::CUBIC: {
        // The condition for the nearest point on a cubic has degree five, so Newton's method runs
        // from nine evenly spaced starts, 0, 1/8 and so on up to 1. A start may settle on a
        // farther local extreme; nearest_on_curve sorts that out by measuring.
        double candidates[k_cubic_search_starts + 1];
        for (int i = 0; i <= k_cubic_search_starts; ++i) {
            double t = static_cast<double>(i) / k_cubic_search_starts;
            for (int step = 0; step < k_cubic_search_steps; ++step) {
                const Vector2 offset = point(t) - origin;
                const Vector2 d1 = 3.0
                    * mix(mix(p[1] - p[0], p[2] - p[1], t), mix(p[2] - p[1], p[3] - p[2], t), t);
                const Vector2 d2 = 6.0 * mix(p[2] - 2.0 * p[1] + p[0], p[3] - 2.0 * p[2] + p[1], t);
                // The derivative of offset · d1. It needs the true factors 3 and 6, which
                // direction() leaves out. At a zero slope there is no Newton step, so the search
                // stops at the current t.
                const double slope = dot(d1, d1) + dot(offset, d2);
                if (slope == 0.0)
                    break;
                t = std::clamp(t - dot(offset, d1) / slope, 0.0, 1.0);
            }
            candidates[i] = t;
        }
        return nearest_on_curve(*this, origin, param, candidates, k_cubic_search_starts + 1);
    }
    }
    param = 0.0;
    return {};
}

void Edge_segment::to_pseudo_distance(Signed_distance& distance, Vector2 origin, double param) const
{
    const bool at_start = param <= 0.0;
    if (!at_start && param < 1.0)
        return;
    const Vector2 tangent = normalized(direction(at_start ? 0.0 : 1.0));
    const Vector2 to_origin = origin - (at_start ? start() : end());
    const double along = dot(to_origin, tangent);
    // Beyond an end the edge is treated as running on along its tangent. For the line from (0, 0)
    // to (10, 0) and the origin (13, 4), along is 3 and beside is 4, so the distance 5 becomes 4.
    // An origin that is not beyond the end keeps its distance.
    if (at_start ? along >= 0.0 : along <= 0.0)
        return;
    const double beside = cross(tangent, to_origin);
    if (std::fabs(beside) <= std::fabs(distance.distance)) {
        distance.distance = beside;
        distance.orthogonality = 0.0;
    }
}

void Edge_segment::extend_bounds(Bounds& bounds) const
{
    include_point(bounds, start());
    include_point(bounds, end());
    if (kind == Edge_kind::QUADRATIC) {
        // B'(t) = 0 per axis: t = (p0 - p1) / (p0 - 2 p1 + p2).
        const Vector2 denominator = p[0] - 2.0 * p[1] + p[2];
        // A zero denominator means this coordinate changes at a constant rate, so its extremes are
        // the ends. For y values 0, 2, 0 the denominator is -4 and t = -2 / -4 = 0.5, where y is
        // 1.
        if (denominator.x != 0.0) {
            const double t = (p[0].x - p[1].x) / denominator.x;
            if (t > 0.0 && t < 1.0)
                include_point(bounds, point(t));
        }
        if (denominator.y != 0.0) {
            const double t = (p[0].y - p[1].y) / denominator.y;
            if (t > 0.0 && t < 1.0)
                include_point(bounds, point(t));
        }
    } else if (kind == Edge_kind::CUBIC) {
        // B'(t) / 3 = a t² + b t + c per axis.
        const Vector2 a0 = p[1] - p[0];
        const Vector2 a1 = p[2] - p[1];
        const Vector2 a2 = p[3] - p[2];
        const Vector2 a = a0 - 2.0 * a1 + a2;
        const Vector2 b = 2.0 * (a1 - a0);
        double roots[2];
        int count = solve_quadratic(roots, a.x, b.x, a0.x);
        for (int i = 0; i < count; ++i) {
            if (roots[i] > 0.0 && roots[i] < 1.0)
                include_point(bounds, point(roots[i]));
        }
        count = solve_quadratic(roots, a.y, b.y, a0.y);
        for (int i = 0; i < count; ++i) {
            if (roots[i] > 0.0 && roots[i] < 1.0)
                include_point(bounds, point(roots[i]));
        }
    }
}

// Encloses the curve but may be larger than it, which is enough for ruling edges out by distance.
// The loop stops at degree() because the slots of p after that hold no point of the edge.
Bounds Edge_segment::control_bounds() const
{
    Bounds bounds { p[0].x, p[0].y, p[0].x, p[0].y };
    for (int i = 1; i <= degree(); ++i)
        include_point(bounds, p[i]);
    return bounds;
}

void Edge_segment::split_in_thirds(
    Edge_segment& first, Edge_segment& second, Edge_segment& third) const
{
    constexpr double a = 1.0 / 3.0;
    constexpr double b = 2.0 / 3.0;
    switch (kind) {
    case Edge_kind::LINEAR:
        // Neighbouring thirds get their shared end from the same expression, so the points are
        // exactly equal and the contour stays joined.
        first = linear(p[0], point(a));
        second = linear(point(a), point(b));
        third = linear(point(b), p[1]);
        break;
    case Edge_kind::QUADRATIC:
        first = quadratic(p[0], mix(p[0], p[1], a), point(a));
        // The middle third's control point is the curve's blossom at (1/3, 2/3).
        second = quadratic(point(a), mix(mix(p[0], p[1], a), mix(p[1], p[2], a), b), point(b));
        third = quadratic(point(b), mix(p[1], p[2], b), p[2]);
        break;
    case Edge_kind::CUBIC: {
        // De Casteljau at 1/3, then at 1/2 of the rest.
        const Vector2 p01 = mix(p[0], p[1], a);
        const Vector2 p12 = mix(p[1], p[2], a);
        const Vector2 p23 = mix(p[2], p[3], a);
        const Vector2 p012 = mix(p01, p12, a);
        const Vector2 p123 = mix(p12, p23, a);
        const Vector2 at_a = mix(p012, p123, a);
        first = cubic(p[0], p01, p012, at_a);
        const Edge_segment rest = cubic(at_a, p123, p23, p[3]);
        const Vector2 r01 = mix(rest.p[0], rest.p[1], 0.5);
        const Vector2 r12 = mix(rest.p[1], rest.p[2], 0.5);
        const Vector2 r23 = mix(rest.p[2], rest.p[3], 0.5);
        const Vector2 r012 = mix(r01, r12, 0.5);
        const Vector2 r123 = mix(r12, r23, 0.5);
        const Vector2 at_b = mix(r012, r123, 0.5);
        second = cubic(at_a, r01, r012, at_b);
        third = cubic(at_b, r123, r23, p[3]);
        break;
    }
    }
    first.color = second.color = third.color = color;
}

Edge_segment Edge_segment::part(double t0, double t1) const
{
    // De Casteljau at t1 keeps [0, t1]; then at t0 / t1 of that keeps [t0, t1].
    const auto head = [](const Edge_segment& edge, double t) {
        Edge_segment out = edge;
        const int n = edge.degree();
        std::array<Vector2, 4> points = edge.p;
        out.p[0] = points[0];
        for (int level = 1; level <= n; ++level) {
            // Each pass overwrites points[i] from points[i + 1], which still holds the previous
            // level, so the order must stay ascending. The first point of a level is a control
            // point of the head.
            for (int i = 0; i <= n - level; ++i)
                points[i] = mix(points[i], points[i + 1], t);
            out.p[level] = points[0];
        }
        return out;
    };
    const auto tail = [](const Edge_segment& edge, double t) {
        Edge_segment out = edge;
        const int n = edge.degree();
        std::array<Vector2, 4> points = edge.p;
        out.p[n] = points[n];
        for (int level = 1; level <= n; ++level) {
            for (int i = 0; i <= n - level; ++i)
                points[i] = mix(points[i], points[i + 1], t);
            out.p[n - level] = points[n - level];
        }
        return out;
    };
    Edge_segment out = t1 < 1.0 ? head(*this, t1) : *this;
    // The head has its own range from 0 to 1, so t0 must be rescaled: for the part from 0.25 to
    // 0.75 the tail is cut at 1/3.
    if (t0 > 0.0 && t1 > 0.0)
        out = tail(out, t0 / t1);
    return out;
}

void Edge_segment::reverse()
{
    const int n = degree();
    // The middle control point of a quadratic stays put: n = 2 swaps one pair, n = 3 two.
    for (int i = 0; i < (n + 1) / 2; ++i)
        std::swap(p[i], p[n - i]);
}

} // namespace kzr::msdf_text::detail
