/*
 * Turns a value range into up to 32 grid layers of ever finer steps, and a list of single grid
 * lines into strips with 32 line slots each. The layers come from walking a 1-5-10 ladder of steps
 * downwards until lines crowd closer than a tenth of the font size. The strips cover the rounded
 * width from left to right without gaps, shrinking to one-pixel columns where lines are too dense.
 * The lines must arrive sorted by ascending x, because the scans stop at the first one out of
 * reach.
 */
#include "kzr/plot/chrome_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kzr::plot {

namespace {

// The step sequence ..., 0.1, 0.5, 1, 5, 10, ...: a step knows whether its mantissa is 1.
struct step_t {
    double value = 1.0;
    bool one = true;

    // A mantissa of 1 goes up by 5 and a mantissa of 5 by 2, so 1 leads to 5, 10 and 50; down()
    // undoes this and gives 0.5, 0.1 and 0.05.
    [[nodiscard]] step_t up() const
    {
        return one ? step_t { value * 5.0, false } : step_t { value * 2.0, true };
    }
    [[nodiscard]] step_t down() const
    {
        return one ? step_t { value / 2.0, false } : step_t { value / 5.0, true };
    }
};

// From a to the first multiple of g at or above it, in scaled decimal so that steps below 1
// do not leave binary residue.
double offset_to_multiple(double a, double g)
{
    if (!std::isfinite(a) || !std::isfinite(g) || g <= 0.0)
        return 0.0;
    double scale = 1.0;
    if (g < 1.0)
        scale = std::pow(10.0, -std::floor(std::log10(g)));
    const double g_scaled = g * scale;
    const double a_scaled = a * scale;
    if (!std::isfinite(scale) || !std::isfinite(g_scaled) || !std::isfinite(a_scaled))
        return 0.0;
    // With a = 0.23 and g = 0.1 the scale is 10, so fmod sees 2 - 2.3 = -0.3 and w is -0.03;
    // adding g gives 0.07, which leads to the line at 0.3.
    double w = std::fmod(2.0 * g_scaled - a_scaled, g_scaled) / scale;
    if (w < 0.0)
        w += g;
    return std::isfinite(w) ? w : 0.0;
}

float line_mask(float distance, float thickness)
{
    // Full coverage up to a tenth of the thickness, then a smooth fall to zero one pixel further
    // out.
    const float h = thickness * 0.1f;
    const float t = std::clamp((distance - h) / 1.0f, 0.0f, 1.0f);
    return 1.0f - t * t * (3.0f - 2.0f * t);
}

} // namespace

grid_layer_params_t Chrome_renderer::calculate_grid_params(
    double v_min, double v_max, double span_px, double font_px)
{
    grid_layer_params_t levels;
    const double range = v_max - v_min;
    if (!(range > 0.0) || !(span_px > 0.0))
        return levels;

    // Above 5 the search climbs to the largest step still below the range: 30 gives 10. Otherwise
    // it descends while the next step still exceeds the range: 0.3 gives 0.5.
    step_t top;
    if (range > 5.0) {
        while (top.up().value < range)
            top = top.up();
    } else {
        while (top.down().value > range)
            top = top.down();
    }

    const double pixels_per_unit = span_px / range;
    const double tenth = double(0.1f) * font_px;
    const double fade_px = std::max(double(5.9f) * font_px, 1e-6);
    step_t step = top;
    for (int i = 0; i < 32; ++i, step = step.down()) {
        const double spacing = pixels_per_unit * step.value;
        if (spacing < tenth)
            break;
        const double w = offset_to_multiple(v_min, step.value);
        // With a 10 px font alpha is 0 at a spacing of 1 px and reaches 0.75 at 60 px; 30.5 px
        // gives 0.375 and a thickness of 0.9.
        const double alpha =
            0.75 * std::clamp((double(float(spacing)) - tenth) / fade_px, 0.0, 1.0);
        levels.spacing[i] = float(spacing);
        // v_min sits at span_px and larger values at smaller coordinates, hence the subtraction.
        levels.start[i] = float(span_px - w * pixels_per_unit);
        levels.alpha[i] = float(alpha);
        levels.thickness[i] = float(0.6 + 0.6 * (alpha / 0.75));
        levels.count = i + 1;
    }
    return levels;
}

namespace detail {

std::vector<horizontal_grid_strip_t> build_horizontal_grid_strips(
    const std::vector<horizontal_grid_line_t>& lines, float width, bool lcd)
{
    std::vector<horizontal_grid_strip_t> strips;
    const float rounded = std::round(width);
    if (!std::isfinite(rounded) || rounded < 1.0f || rounded > 2147483647.0f)
        return strips;
    const std::int64_t total = std::int64_t(rounded);

    float reach = 2.0f;
    for (const horizontal_grid_line_t& line : lines)
        reach = std::max(reach, line.thickness * 0.1f + 2.0f);
    // A spacing wider than the whole plot makes each slot show one line instead of a repeating
    // pattern.
    const float single = std::max(2.0f * rounded + 4.0f * reach, 1'000'000.0f);
    const float margin =
        reach + 2.0f * (std::nextafter(single, std::numeric_limits<float>::infinity()) - single);
    const float last_x = rounded + margin;

    std::size_t first = 0;
    std::int64_t i = 0;
    while (i < total) {
        while (first < lines.size() && lines[first].x < float(i) - margin)
            ++first;
        std::size_t remaining = 0;
        while (first + remaining < lines.size() && lines[first + remaining].x <= last_x)
            ++remaining;
        std::int64_t end = total;
        // The strip ends before the 33rd line can touch it: at x = 100 with a margin of 2.245 it
        // ends at 97. If that is not past i, the single-column path below takes over and still
        // advances by one.
        if (remaining > 32)
            end = std::clamp(std::int64_t(std::floor(lines[first + 32].x - margin)), i, total);

        horizontal_grid_strip_t strip;
        strip.x = std::int32_t(i);
        if (end > i) {
            strip.width = std::int32_t(end - i);
            for (std::size_t k = 0; k < std::min<std::size_t>(remaining, 32); ++k) {
                const horizontal_grid_line_t& line = lines[first + k];
                strip.lines.spacing[k] = single;
                strip.lines.start[k] = line.x - float(i);
                strip.lines.alpha[k] = line.alpha;
                strip.lines.thickness[k] = line.thickness;
                strip.lines.count = std::int32_t(k + 1);
            }
            strips.push_back(strip);
            i = end;
            continue;
        }

        // Too many lines to advance: one column with the strongest line at each sample.
        strip.width = 1;
        // Index 0 must stay the pixel centre, because without lcd it is the sole sample taken.
        static constexpr float lcd_offsets[] = { 0.0f, -1.0f, -2.0f / 3.0f, -1.0f / 3.0f,
            1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
        const std::size_t samples = lcd ? 7 : 1;
        std::vector<std::size_t> chosen;
        for (std::size_t s = 0; s < samples; ++s) {
            const float at = float(i) + 0.5f + lcd_offsets[s];
            float best = 0.0f;
            std::size_t best_index = lines.size();
            for (std::size_t k = first; k < first + remaining; ++k) {
                if (std::abs(lines[k].x - at) > margin)
                    continue;
                const float coverage =
                    line_mask(std::abs(lines[k].x - at), lines[k].thickness) * lines[k].alpha;
                if (coverage > best) {
                    best = coverage;
                    best_index = k;
                }
            }
            if (best_index < lines.size()
                && std::find(chosen.begin(), chosen.end(), best_index) == chosen.end())
                chosen.push_back(best_index);
        }
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            const horizontal_grid_line_t& line = lines[chosen[k]];
            strip.lines.spacing[k] = single;
            strip.lines.start[k] = line.x - float(i);
            strip.lines.alpha[k] = line.alpha;
            strip.lines.thickness[k] = line.thickness;
            strip.lines.count = std::int32_t(k + 1);
        }
        strips.push_back(strip);
        i += 1;
    }
    return strips;
}

} // namespace detail

} // namespace kzr::plot
