/*
 * Fills a four-channel float bitmap with distances to a shape's outline: three channels measured
 * to the edges that carry their colour, and a fourth with the plain distance. For a pixel, the
 * loop over the edges finds the nearest edge per channel and the nearest overall, while the
 * scanline winding gives the plain distance its sign. The winners are then turned into
 * pseudo-distances, checked against that sign and encoded. A last pass over the finished bitmap
 * corrects clashes between neighbouring pixels. Edges must already have their colours.
 */
#include "kzr/msdf_text/detail/distance_field.h"

#include "kzr/msdf_text/detail/scanline_winding.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kzr::msdf_text::detail {

namespace {

// Curves are followed by the winding test to within a small part of a pixel.
constexpr double k_winding_piece_pixels = 2.0;

struct Edge_entry {
    const Edge_segment* edge;
    Bounds hull;
};

struct Channel_choice {
    Signed_distance distance;
    const Edge_entry* entry = nullptr;
    double param = 0.0;
};

double distance_to_hull(const Bounds& hull, Vector2 point)
{
    // At most one outer term per axis is positive, and the 0.0 covers a point within the box's
    // span. For a box from 0 to 10 and x = 13, dx is max(-13, 0, 3) = 3.
    const double dx = std::max({ hull.left - point.x, 0.0, point.x - hull.right });
    const double dy = std::max({ hull.bottom - point.y, 0.0, point.y - hull.top });
    return std::hypot(dx, dy);
}

double median(double a, double b, double c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

} // namespace

void generate_mtsdf(
    Float_bitmap& bitmap, const Shape& shape, const Projection& projection, double range)
{
    std::vector<Edge_entry> entries;
    entries.reserve(shape.edge_count());
    for (const Contour& contour : shape.contours) {
        for (const Edge_segment& edge : contour.edges)
            entries.push_back({ &edge, edge.control_bounds() });
    }
    Scanline_winding winding(shape, k_winding_piece_pixels / projection.scale);
    const auto encode = [range](
                            double distance) { return static_cast<float>(distance / range + 0.5); };

    for (int y = 0; y < bitmap.height; ++y) {
        const double shape_y = (y + 0.5) / projection.scale - projection.translate.y;
        winding.set_row(shape_y);
        for (int x = 0; x < bitmap.width; ++x) {
            const Vector2 origin { (x + 0.5) / projection.scale - projection.translate.x, shape_y };
            Channel_choice channels[3];
            double nearest = 1e240;
            for (const Edge_entry& entry : entries) {
                // An edge is skipped once its box lies farther off than the best of all three
                // channels and the overall best, since the curve lies within its control box. The
                // strict comparison below still lets ties through to nearer().
                const double far_enough =
                    std::max({ nearest, std::fabs(channels[0].distance.distance),
                        std::fabs(channels[1].distance.distance),
                        std::fabs(channels[2].distance.distance) });
                if (distance_to_hull(entry.hull, origin) > far_enough)
                    continue;
                double param = 0.0;
                const Signed_distance distance = entry.edge->signed_distance(origin, param);
                nearest = std::min(nearest, std::fabs(distance.distance));
                for (int channel = 0; channel < 3; ++channel) {
                    if (has_channel(entry.edge->color, channel)
                        && nearer(distance, channels[channel].distance)) {
                        channels[channel] = { distance, &entry, param };
                    }
                }
            }
            const double true_distance = winding.inside(origin.x) ? nearest : -nearest;
            double values[3];
            for (int channel = 0; channel < 3; ++channel) {
                Channel_choice& choice = channels[channel];
                if (choice.entry == nullptr) {
                    values[channel] = true_distance;
                    continue;
                }
                // Done on the channel's own copy after the search, so that edges compete by true
                // distance and nearest keeps it.
                choice.entry->edge->to_pseudo_distance(choice.distance, origin, choice.param);
                values[channel] = choice.distance.distance;
            }
            const double middle = median(values[0], values[1], values[2]);
            // When the median's side disagrees with the winding, the three channels fall back to
            // the true distance: 1.2, 0.8 and -0.3 with a true distance of -0.3 have the median
            // 0.8 and become -0.3.
            if ((middle > 0.0) != (true_distance > 0.0) && true_distance != 0.0)
                values[0] = values[1] = values[2] = true_distance;
            float* pixel = &bitmap.pixels[4 * (static_cast<std::size_t>(y) * bitmap.width + x)];
            pixel[0] = encode(values[0]);
            pixel[1] = encode(values[1]);
            pixel[2] = encode(values[2]);
            pixel[3] = encode(true_distance);
        }
    }
    correct_interpolation_clashes(bitmap, shape, projection, range);
}

} // namespace kzr::msdf_text::detail
