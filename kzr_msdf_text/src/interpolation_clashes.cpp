/*
 * Finds places where blending neighbouring pixels, as texture filtering does, would put the median
 * of the colour channels on the wrong side of the outline, and flattens the pixels involved to
 * their true distance. Pixels whose channels spread are noted first, then points midway between
 * neighbours are blended and judged against the winding of the shape, and the corrections are
 * written last. The bitmap must already hold the encoded true distance in channel 3.
 */
#include "kzr/msdf_text/detail/distance_field.h"
#include "kzr/msdf_text/detail/scanline_winding.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kzr::msdf_text::detail {

namespace {

constexpr double k_winding_piece_pixels = 2.0;
// Channels closer than this (in pixels) to their median cannot clash.
constexpr double k_spread_pixels = 0.25;
// Samples this close to the outline (in pixels, by the true distance) are not judged: there the
// median may differ from the rounded true distance by design, keeping corners sharp.
constexpr double k_near_outline_pixels = 0.45;

float median(float a, float b, float c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The pointers lead into the bitmap itself, so samples must be judged before any pixel is
// rewritten. Entries beyond count are not read.
struct Sample {
    // Pixels whose channels are blended, and their weights.
    int count;
    const float* pixels[4];
    double weights[4];
};

void blend(const Sample& sample, float out[4])
{
    for (int c = 0; c < 4; ++c) {
        double value = 0.0;
        for (int i = 0; i < sample.count; ++i)
            value += sample.weights[i] * sample.pixels[i][c];
        out[c] = static_cast<float>(value);
    }
}

} // namespace

void correct_interpolation_clashes(
    Float_bitmap& bitmap, const Shape& shape, const Projection& projection, double range)
{
    const int w = bitmap.width;
    const int h = bitmap.height;
    // A single pixel has no neighbour to blend with.
    if (w < 2 && h < 2)
        return;
    // Values are distance / range + 0.5; these thresholds in the same terms.
    const double pixel = 1.0 / (projection.scale * range);
    // With scale 2 and range 4 one pixel is 0.125 in encoded terms, so the limits are 0.03125 and
    // 0.05625.
    const double spread_limit = k_spread_pixels * pixel;
    const double near_limit = k_near_outline_pixels * pixel;
    std::vector<char> spread(static_cast<std::size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float* p = bitmap.at(x, y);
            const float m = median(p[0], p[1], p[2]);
            spread[static_cast<std::size_t>(y) * w + x] = std::fabs(p[0] - m) > spread_limit
                || std::fabs(p[1] - m) > spread_limit || std::fabs(p[2] - m) > spread_limit;
        }
    }
    const auto spreads = [&](int x, int y) {
        return spread[static_cast<std::size_t>(y) * w + x] != 0;
    };
    // Clashes are gathered here and corrected at the end; changing pixels at once would alter the
    // samples judged after them.
    std::vector<char> clashing(static_cast<std::size_t>(w) * h, 0);
    const auto mark = [&](int x, int y) { clashing[static_cast<std::size_t>(y) * w + x] = 1; };

    Scanline_winding winding(shape, k_winding_piece_pixels / projection.scale);
    const auto to_shape_x = [&](double px) {
        return px / projection.scale - projection.translate.x;
    };
    const auto to_shape_y = [&](double py) {
        return py / projection.scale - projection.translate.y;
    };
    // Relies on the row last given to winding.set_row, so the caller must set the sample's row
    // first. Pixels (0.9, 0.6, 0.0) and (0.0, 0.6, 0.9) both have the median 0.6, yet their blend
    // (0.45, 0.6, 0.45) has 0.45 and reads as outside.
    const auto judge = [&](const Sample& sample, double shape_x) {
        float blended[4];
        blend(sample, blended);
        if (std::fabs(blended[3] - 0.5) < near_limit)
            return false;
        const bool median_inside = median(blended[0], blended[1], blended[2]) > 0.5f;
        return median_inside != winding.inside(shape_x);
    };

    // Halfway between horizontal neighbours, on the pixel rows.
    for (int y = 0; y < h; ++y) {
        winding.set_row(to_shape_y(y + 0.5));
        for (int x = 0; x + 1 < w; ++x) {
            if (!spreads(x, y) && !spreads(x + 1, y))
                continue;
            const Sample sample { 2, { bitmap.at(x, y), bitmap.at(x + 1, y) }, { 0.5, 0.5 } };
            // Pixel centres lie at x + 0.5 and x + 1.5, so the midpoint is x + 1.
            if (judge(sample, to_shape_x(x + 1.0))) {
                mark(x, y);
                mark(x + 1, y);
            }
        }
    }
    // Between the rows: halfway between vertical neighbours, and amid four pixels.
    for (int y = 0; y + 1 < h; ++y) {
        // The line between rows y and y + 1 holds both kinds of sample below, so one set_row
        // serves them.
        winding.set_row(to_shape_y(y + 1.0));
        for (int x = 0; x < w; ++x) {
            if (spreads(x, y) || spreads(x, y + 1)) {
                const Sample sample { 2, { bitmap.at(x, y), bitmap.at(x, y + 1) }, { 0.5, 0.5 } };
                if (judge(sample, to_shape_x(x + 0.5))) {
                    mark(x, y);
                    mark(x, y + 1);
                }
            }
            if (x + 1 < w
                && (spreads(x, y) || spreads(x + 1, y) || spreads(x, y + 1)
                    || spreads(x + 1, y + 1))) {
                const Sample sample { 4,
                    { bitmap.at(x, y), bitmap.at(x + 1, y), bitmap.at(x, y + 1),
                        bitmap.at(x + 1, y + 1) },
                    { 0.25, 0.25, 0.25, 0.25 } };
                if (judge(sample, to_shape_x(x + 1.0))) {
                    mark(x, y);
                    mark(x + 1, y);
                    mark(x, y + 1);
                    mark(x + 1, y + 1);
                }
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!clashing[static_cast<std::size_t>(y) * w + x])
                continue;
            float* p = &bitmap.pixels[4 * (static_cast<std::size_t>(y) * w + x)];
            // With three equal channels the median is the true distance, at the price of a rounder
            // corner at this pixel.
            p[0] = p[1] = p[2] = p[3];
        }
    }
}

} // namespace kzr::msdf_text::detail
