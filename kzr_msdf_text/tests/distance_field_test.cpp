// Distance fields of shapes whose distances are known: a square, a circle and a square with a
// square hole. The true channel must match the analytic signed distance, the colour median must
// agree in sign everywhere and in value wherever no corner is near, and the field must cross
// zero on the outline.
#include "kzr/msdf_text/detail/distance_field.h"
#include "kzr/msdf_text/detail/edge_coloring.h"
#include "kzr/msdf_text/detail/outline_preparation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace {

using namespace kzr::msdf_text::detail;

constexpr double k_scale = 4.0;
constexpr double k_range = 4.0;
constexpr int k_bitmap_size = 60;
// Shape units sampled by the bitmap: about -2.4 to 12.4 on both axes.
constexpr Vector2 k_translate { 2.5, 2.5 };

Contour rectangle(double x0, double y0, double x1, double y1, bool counter_clockwise)
{
    Contour contour;
    const Vector2 a { x0, y0 }, b { x1, y0 }, c { x1, y1 }, d { x0, y1 };
    contour.edges = { Edge_segment::linear(a, b), Edge_segment::linear(b, c),
        Edge_segment::linear(c, d), Edge_segment::linear(d, a) };
    if (!counter_clockwise)
        contour.reverse();
    return contour;
}

// Four cubic quarter arcs, counter-clockwise.
Contour circle(Vector2 centre, double radius)
{
    constexpr double kappa = 0.5522847498307936;
    const double k = kappa * radius;
    const Vector2 e { centre.x + radius, centre.y }, n { centre.x, centre.y + radius };
    const Vector2 w { centre.x - radius, centre.y }, s { centre.x, centre.y - radius };
    Contour contour;
    contour.edges = {
        Edge_segment::cubic(e, e + Vector2 { 0, k }, n + Vector2 { k, 0 }, n),
        Edge_segment::cubic(n, n - Vector2 { k, 0 }, w + Vector2 { 0, k }, w),
        Edge_segment::cubic(w, w - Vector2 { 0, k }, s - Vector2 { k, 0 }, s),
        Edge_segment::cubic(s, s + Vector2 { k, 0 }, e - Vector2 { 0, k }, e),
    };
    return contour;
}

// Positive inside.
double box_distance(Vector2 p, double x0, double y0, double x1, double y1)
{
    const double dx = std::max(x0 - p.x, p.x - x1);
    const double dy = std::max(y0 - p.y, p.y - y1);
    if (dx <= 0.0 && dy <= 0.0)
        return -std::max(dx, dy);
    return -std::hypot(std::max(dx, 0.0), std::max(dy, 0.0));
}

Vector2 sample_point(int x, int y)
{
    return { (x + 0.5) / k_scale - k_translate.x, (y + 0.5) / k_scale - k_translate.y };
}

double decode(float value)
{
    return (value - 0.5) * k_range;
}

double median_of(const float* pixel)
{
    const double r = decode(pixel[0]), g = decode(pixel[1]), b = decode(pixel[2]);
    return std::max(std::min(r, g), std::min(std::max(r, g), b));
}

// Distance to a closed polygon's edges, positive where inside says.
double polygon_distance(const std::vector<Vector2>& polygon, Vector2 p, bool inside)
{
    double nearest = 1e300;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Vector2 a = polygon[i];
        const Vector2 b = polygon[(i + 1) % polygon.size()];
        const double t = std::clamp(dot(p - a, b - a) / dot(b - a, b - a), 0.0, 1.0);
        nearest = std::min(nearest, length(p - mix(a, b, t)));
    }
    return inside ? nearest : -nearest;
}

Float_bitmap field_of(Shape shape)
{
    prepare_outline(shape, 2.0 / k_scale);
    Float_bitmap bitmap;
    bitmap.width = bitmap.height = k_bitmap_size;
    bitmap.pixels.assign(4u * k_bitmap_size * k_bitmap_size, 0.0f);
    generate_mtsdf(bitmap, shape, { k_scale, k_translate }, k_range);
    return bitmap;
}

struct Known_shape {
    const char* name;
    Shape shape;
    std::function<double(Vector2)> distance;
    // Where the median must equal the true distance: away from the outline's corners.
    std::function<bool(Vector2)> median_exact;
    double tolerance;
};

std::vector<Known_shape> known_shapes()
{
    const auto beside_square = [](Vector2 p, double x0, double y0, double x1, double y1) {
        const bool inside = p.x > x0 && p.x < x1 && p.y > y0 && p.y < y1;
        return inside || (p.x > x0 && p.x < x1) || (p.y > y0 && p.y < y1);
    };
    std::vector<Known_shape> shapes;
    shapes.push_back({ "square", Shape { { rectangle(0, 0, 10, 10, true) } },
        [](Vector2 p) { return box_distance(p, 0, 0, 10, 10); },
        [=](Vector2 p) { return beside_square(p, 0, 0, 10, 10); }, 1e-9 });
    // The cubic arcs stay within 0.03 % of the radius of a true circle.
    shapes.push_back({ "circle", Shape { { circle({ 5, 5 }, 5) } },
        [](Vector2 p) { return 5.0 - std::hypot(p.x - 5.0, p.y - 5.0); },
        [](Vector2) { return true; }, 2e-3 });
    shapes.push_back({ "square with a hole",
        Shape { { rectangle(0, 0, 10, 10, true), rectangle(3, 3, 7, 7, false) } },
        [](Vector2 p) {
            return std::min(box_distance(p, 0, 0, 10, 10), -box_distance(p, 3, 3, 7, 7));
        },
        [=](Vector2 p) {
            // The hole is the inside of a square; in the ring and outside, the square the
            // point lies beside has no corner near.
            const bool in_hole = p.x > 3 && p.x < 7 && p.y > 3 && p.y < 7;
            const bool outside = box_distance(p, 0, 0, 10, 10) < 0;
            if (in_hole)
                return true;
            return outside ? beside_square(p, 0, 0, 10, 10) : beside_square(p, 3, 3, 7, 7);
        },
        1e-9 });
    // Overlapping contours: the edges inside the fill must not count.
    shapes.push_back({ "two overlapping halves of the square",
        Shape { { rectangle(0, 0, 6, 10, true), rectangle(4, 0, 10, 10, true) } },
        [](Vector2 p) { return box_distance(p, 0, 0, 10, 10); },
        [=](Vector2 p) { return beside_square(p, 0, 0, 10, 10); }, 1e-9 });
    shapes.push_back({ "a square drawn over a smaller one",
        Shape { { rectangle(0, 0, 10, 10, true), rectangle(3, 3, 7, 7, true) } },
        [](Vector2 p) { return box_distance(p, 0, 0, 10, 10); },
        [=](Vector2 p) { return beside_square(p, 0, 0, 10, 10); }, 1e-9 });
    shapes.push_back({ "a plus of two crossing bars",
        Shape { { rectangle(0, 3, 10, 7, true), rectangle(3, 0, 7, 10, true) } },
        [](Vector2 p) {
            const std::vector<Vector2> plus { { 3, 0 }, { 7, 0 }, { 7, 3 }, { 10, 3 }, { 10, 7 },
                { 7, 7 }, { 7, 10 }, { 3, 10 }, { 3, 7 }, { 0, 7 }, { 0, 3 }, { 3, 3 } };
            const bool inside =
                box_distance(p, 0, 3, 10, 7) > 0 || box_distance(p, 3, 0, 7, 10) > 0;
            return polygon_distance(plus, p, inside);
        },
        [](Vector2) { return false; }, 1e-9 });
    return shapes;
}

TEST(Distance_field, true_channel_is_the_signed_distance_to_the_outline)
{
    for (const Known_shape& known : known_shapes()) {
        SCOPED_TRACE(known.name);
        const Float_bitmap field = field_of(known.shape);
        for (int y = 0; y < field.height; ++y) {
            for (int x = 0; x < field.width; ++x) {
                const Vector2 p = sample_point(x, y);
                ASSERT_NEAR(decode(field.at(x, y)[3]), known.distance(p), known.tolerance + 1e-5)
                    << "at " << p.x << ", " << p.y;
            }
        }
    }
}

TEST(Distance_field, channel_median_keeps_the_fill_and_the_distance_beside_edges)
{
    for (const Known_shape& known : known_shapes()) {
        SCOPED_TRACE(known.name);
        const Float_bitmap field = field_of(known.shape);
        for (int y = 0; y < field.height; ++y) {
            for (int x = 0; x < field.width; ++x) {
                const Vector2 p = sample_point(x, y);
                const double expected = known.distance(p);
                const double median = median_of(field.at(x, y));
                if (std::fabs(expected) > 1e-3) {
                    ASSERT_EQ(median > 0.0, expected > 0.0) << "at " << p.x << ", " << p.y;
                }
                if (known.median_exact(p)) {
                    ASSERT_NEAR(median, expected, known.tolerance + 1e-5)
                        << "at " << p.x << ", " << p.y;
                }
            }
        }
    }
}

TEST(Distance_field, median_crosses_zero_on_the_outline_along_the_middle_row)
{
    // Row 29 samples y = 4.875; the outline crossings of that line are known.
    const int row = 29;
    const double y = sample_point(0, row).y;
    const struct {
        const char* name;
        Shape shape;
        std::vector<double> crossings;
    } cases[] = {
        { "square", Shape { { rectangle(0, 0, 10, 10, true) } }, { 0.0, 10.0 } },
        { "circle", Shape { { circle({ 5, 5 }, 5) } },
            { 5.0 - std::sqrt(25.0 - (y - 5) * (y - 5)),
                5.0 + std::sqrt(25.0 - (y - 5) * (y - 5)) } },
        { "square with a hole",
            Shape { { rectangle(0, 0, 10, 10, true), rectangle(3, 3, 7, 7, false) } },
            { 0.0, 3.0, 7.0, 10.0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Float_bitmap field = field_of(c.shape);
        std::vector<double> found;
        for (int x = 0; x + 1 < field.width; ++x) {
            const double a = median_of(field.at(x, row));
            const double b = median_of(field.at(x + 1, row));
            if ((a > 0.0) != (b > 0.0)) {
                const double xa = sample_point(x, row).x;
                found.push_back(xa + (a / (a - b)) / k_scale);
            }
        }
        ASSERT_EQ(found.size(), c.crossings.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_NEAR(found[i], c.crossings[i], 0.01);
    }
}

TEST(Distance_field, a_contour_drawn_the_other_way_round_keeps_sharp_corners)
{
    // Under the non-zero rule both bars are filled, whichever way they run.
    const Float_bitmap field =
        field_of(Shape { { rectangle(0, 0, 4, 10, true), rectangle(6, 0, 10, 10, false) } });
    // (10.875, 10.875): diagonally outside the right bar's top right corner.
    const float* corner = field.at(53, 53);
    EXPECT_NEAR(median_of(corner), -0.875, 1e-5);
    EXPECT_NEAR(decode(corner[3]), -0.875 * std::sqrt(2.0), 1e-5);
    // (8.125, 4.875): inside the right bar.
    EXPECT_NEAR(median_of(field.at(42, 29)), 1.875, 1e-5);
}

TEST(Distance_field, corners_get_distinct_colours_that_share_one_channel)
{
    Shape shape { { rectangle(0, 0, 10, 10, true), circle({ 5, 5 }, 2) } };
    color_edges(shape, 3.0);
    const std::vector<Edge_segment>& square = shape.contours[0].edges;
    for (std::size_t i = 0; i < square.size(); ++i) {
        const auto a = static_cast<int>(square[i].color);
        const auto b = static_cast<int>(square[(i + 1) % square.size()].color);
        EXPECT_NE(a, b);
        // Exactly one common channel.
        EXPECT_EQ(__builtin_popcount(a & b), 1) << "corner " << i;
    }
    // A smooth contour has no corners: all channels follow it alike.
    for (const Edge_segment& edge : shape.contours[1].edges)
        EXPECT_EQ(edge.color, Edge_color::WHITE);
}

TEST(Distance_field, a_single_corner_splits_short_contours_into_three_colours)
{
    // A teardrop of two curves: smooth where they meet at (10, 0), a corner at the origin.
    Contour teardrop;
    teardrop.edges = { Edge_segment::quadratic({ 0, 0 }, { 10, -10 }, { 10, 0 }),
        Edge_segment::quadratic({ 10, 0 }, { 10, 10 }, { 0, 0 }) };
    Shape shape { { teardrop } };
    color_edges(shape, 3.0);
    const std::vector<Edge_segment>& edges = shape.contours[0].edges;
    ASSERT_EQ(edges.size(), 6u);
    std::set<int> colours;
    for (const Edge_segment& edge : edges)
        colours.insert(static_cast<int>(edge.color));
    EXPECT_EQ(colours.size(), 3u);
    // The split keeps the outline: each piece starts where the previous ended.
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Vector2 end = edges[i].end();
        const Vector2 next = edges[(i + 1) % edges.size()].start();
        EXPECT_NEAR(end.x, next.x, 1e-12);
        EXPECT_NEAR(end.y, next.y, 1e-12);
    }
    EXPECT_NEAR(edges[1].point(0.5).x, teardrop.edges[0].point(0.5).x, 1e-12);
    EXPECT_NEAR(edges[1].point(0.5).y, teardrop.edges[0].point(0.5).y, 1e-12);
}

TEST(Distance_field, clockwise_outlines_are_turned_to_fill_on_the_left)
{
    Shape shape { { rectangle(0, 0, 10, 10, false), rectangle(3, 3, 7, 7, true) } };
    shape.orient_fill_left();
    EXPECT_GT(shape.contours[0].winding_area(), 0.0);
    EXPECT_LT(shape.contours[1].winding_area(), 0.0);
    const Float_bitmap field = field_of(shape);
    // (1.5, 5): in the ring; (5, 5): in the hole.
    EXPECT_NEAR(decode(field.at(15, 29)[3]), 1.375, 1e-5);
    EXPECT_LT(median_of(field.at(29, 29)), 0.0);
}

} // namespace
