/*
 * Rebuilds overlapping contours so that the outline has fill on its left only. Edges are flattened
 * to straight pieces, crossings between pieces of different contours become splits of the original
 * edges, and each part between splits is kept, reversed or dropped by testing the winding on both
 * sides of its middle. The kept parts are then linked end to start into new contours. Linking
 * compares points exactly, which is why crossing points and edge ends are carried along rather
 * than computed twice. A shape that needs no change keeps its contours.
 */
#include "kzr/msdf_text/detail/overlap_resolution.h"

#include "kzr/msdf_text/detail/polyline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kzr::msdf_text::detail {

namespace {

// Splits this close to an edge's end would only make slivers.
constexpr double k_end_param_margin = 1e-7;

// A straight stretch of one edge from parameter t0 to t1. The edge index counts over all contours,
// as in contour_of and splits.
struct Piece {
    Vector2 a;
    Vector2 b;
    std::size_t edge;
    double t0;
    double t1;
};

struct Split {
    double t;
    Vector2 point;
};

std::vector<Piece> flatten(const std::vector<const Edge_segment*>& edges, double max_piece)
{
    std::vector<Piece> pieces;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const Edge_segment& edge = *edges[e];
        const std::vector<double> params = polyline_params(edge, max_piece);
        Vector2 previous = edge.start();
        for (std::size_t i = 1; i < params.size(); ++i) {
            // The last piece ends on the edge's stored end rather than a computed point, so the
            // polylines of joined edges meet without a gap for the winding ray to slip through.
            const Vector2 next = i + 1 == params.size() ? edge.end() : edge.point(params[i]);
            pieces.push_back({ previous, next, e, params[i - 1], params[i] });
            previous = next;
        }
    }
    return pieces;
}

// Non-zero winding of the polylines at a point, by a ray to the right.
bool inside(const std::vector<Piece>& pieces, Vector2 point)
{
    int winding = 0;
    for (const Piece& piece : pieces) {
        // Half-open in y, so where an outline passes through a vertex it counts once, and a
        // horizontal piece does not count. The division below therefore has a non-zero divisor.
        const bool up = piece.a.y <= point.y && point.y < piece.b.y;
        const bool down = piece.b.y <= point.y && point.y < piece.a.y;
        if (!up && !down)
            continue;
        const double t = (point.y - piece.a.y) / (piece.b.y - piece.a.y);
        if (piece.a.x + (piece.b.x - piece.a.x) * t > point.x)
            winding += up ? 1 : -1;
    }
    return winding != 0;
}

bool boxes_overlap(const Piece& p, const Piece& q)
{
    return std::max(p.a.x, p.b.x) >= std::min(q.a.x, q.b.x)
        && std::max(q.a.x, q.b.x) >= std::min(p.a.x, p.b.x)
        && std::max(p.a.y, p.b.y) >= std::min(q.a.y, q.b.y)
        && std::max(q.a.y, q.b.y) >= std::min(p.a.y, p.b.y);
}

// Where the pieces of different contours cross, as splits of both edges at one shared point.
void find_crossings(const std::vector<Piece>& pieces, const std::vector<std::size_t>& contour_of,
    std::vector<std::vector<Split>>& splits)
{
    // Sweep along x: only pieces whose x ranges overlap are compared.
    std::vector<std::size_t> order(pieces.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto min_x = [&pieces](std::size_t i) { return std::min(pieces[i].a.x, pieces[i].b.x); };
    std::sort(order.begin(), order.end(),
        [&min_x](std::size_t l, std::size_t r) { return min_x(l) < min_x(r); });
    for (std::size_t oi = 0; oi < order.size(); ++oi) {
        const Piece& p = pieces[order[oi]];
        const double p_max_x = std::max(p.a.x, p.b.x);
        // The order is by left end, so the first piece that starts beyond p's right end rules out
        // the rest.
        for (std::size_t oj = oi + 1; oj < order.size() && min_x(order[oj]) <= p_max_x; ++oj) {
            const Piece& q = pieces[order[oj]];
            // Pieces of one contour are not compared, so the ends that neighbours share give no
            // splits, and neither do a contour's crossings with itself.
            if (contour_of[p.edge] == contour_of[q.edge] || !boxes_overlap(p, q))
                continue;
            const Vector2 r = p.b - p.a;
            const Vector2 s = q.b - q.a;
            const double denominator = cross(r, s);
            if (denominator == 0.0)
                continue;
            // Solves p.a + u r = q.a + v s: taking the cross product of both sides with s removes
            // v, and with r removes u.
            const double u = cross(q.a - p.a, s) / denominator;
            const double v = cross(q.a - p.a, r) / denominator;
            if (u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0)
                continue;
            const Vector2 point = p.a + u * r;
            // The parameter is interpolated along the straight piece: t0 = 0.25, t1 = 0.5 and u =
            // 0.4 give 0.35. On a curve that is close but not exact, so the shared point is stored
            // with it.
            splits[p.edge].push_back({ p.t0 + u * (p.t1 - p.t0), point });
            splits[q.edge].push_back({ q.t0 + v * (q.t1 - q.t0), point });
        }
    }
}

// The parts of one edge between its splits, each ending exactly on its split point.
void split_edge(const Edge_segment& edge, std::vector<Split>& edge_splits,
    std::vector<Edge_segment>& parts, std::vector<double>& middles)
{
    std::sort(edge_splits.begin(), edge_splits.end(),
        [](const Split& a, const Split& b) { return a.t < b.t; });
    double t0 = 0.0;
    Vector2 start = edge.start();
    const auto emit = [&](double t1, Vector2 end) {
        Edge_segment part = edge.part(t0, t1);
        // Moves the ends onto the stored points, since edge.part computes its own and link needs
        // exact equality.
        part.p[0] = start;
        part.p[part.degree()] = end;
        parts.push_back(part);
        middles.push_back((t0 + t1) / 2);
        t0 = t1;
        start = end;
    };
    for (const Split& split : edge_splits) {
        // Splits at either end or right next to the previous one are dropped, such as a crossing
        // found twice at the joint of two pieces. With one split at 0.4 the middles are 0.2 and
        // 0.7; with none the whole edge is one part.
        if (split.t <= t0 + k_end_param_margin || split.t >= 1.0 - k_end_param_margin)
            continue;
        emit(split.t, split.point);
    }
    emit(1.0, edge.end());
}

// Follows kept edges end to start into closed contours.
std::vector<Contour> link(std::vector<Edge_segment> edges)
{
    std::vector<Contour> contours;
    std::vector<bool> used(edges.size(), false);
    for (std::size_t first = 0; first < edges.size(); ++first) {
        if (used[first])
            continue;
        Contour contour;
        std::size_t current = first;
        while (true) {
            used[current] = true;
            contour.edges.push_back(edges[current]);
            const Vector2 end = edges[current].end();
            // Tested before looking for a next edge, so a single edge that ends where it starts
            // closes at once.
            if (end == edges[first].start())
                break;
            std::size_t next = edges.size();
            for (std::size_t k = 0; k < edges.size(); ++k) {
                if (!used[k] && edges[k].start() == end) {
                    next = k;
                    break;
                }
            }
            if (next == edges.size())
                break;
            current = next;
        }
        contours.push_back(std::move(contour));
    }
    return contours;
}

} // namespace

void resolve_overlaps(Shape& shape, double max_piece)
{
    // These pointers lead into shape.contours, which must stay unchanged until the assignment at
    // the end.
    std::vector<const Edge_segment*> edges;
    std::vector<std::size_t> contour_of;
    for (std::size_t c = 0; c < shape.contours.size(); ++c) {
        for (const Edge_segment& edge : shape.contours[c].edges) {
            edges.push_back(&edge);
            contour_of.push_back(c);
        }
    }
    if (edges.empty())
        return;
    const std::vector<Piece> pieces = flatten(edges, max_piece);
    std::vector<std::vector<Split>> splits(edges.size());
    if (shape.contours.size() > 1)
        find_crossings(pieces, contour_of, splits);

    // Each part is judged just beside its middle: fill on the left only is a boundary as drawn.
    const double offset = max_piece / 8;
    bool changed = false;
    std::vector<Edge_segment> kept;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        std::vector<Edge_segment> parts;
        std::vector<double> middles;
        split_edge(*edges[e], splits[e], parts, middles);
        changed = changed || parts.size() > 1;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const Vector2 middle = edges[e]->point(middles[k]);
            const Vector2 tangent = normalized(edges[e]->direction(middles[k]));
            const Vector2 normal { -tangent.y, tangent.x };
            const bool fill_left = inside(pieces, middle + offset * normal);
            const bool fill_right = inside(pieces, middle - offset * normal);
            // Fill on both sides means the part lies within the merged fill, and no fill on either
            // side means it bounds nothing; both are dropped.
            if (fill_left == fill_right) {
                changed = true;
                continue;
            }
            if (fill_right) {
                parts[k].reverse();
                changed = true;
            }
            kept.push_back(parts[k]);
        }
    }
    if (!changed)
        return;
    shape.contours = link(std::move(kept));
}

} // namespace kzr::msdf_text::detail
