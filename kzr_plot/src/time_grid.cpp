/*
 * Chooses time steps for grid lines and lays out the lines in pixels. Both public functions draw
 * on one ascending list of steps: one picks the finest step whose lines are far enough apart, the
 * other stacks layers from a coarse step down to the finest that still fits. Each layer gets a
 * spacing, an offset to its first line, and an opacity and thickness that grow with the spacing.
 */
#include "kzr/plot/time_grid.h"

#include <algorithm>
#include <cmath>

namespace kzr::plot {

namespace detail {

namespace {

constexpr double subsecond_steps[] = { 0.001, 0.005, 0.01, 0.05, 0.1, 0.5 };
constexpr double exact_steps[] = { 1, 2, 10, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 43200,
    86400 };

} // namespace

// Returns the steps in ascending order, which both callers rely on. At most 6 + 13 + 23 = 42
// entries arise, because doubling ends once a step reaches 1e12, even for an infinite span.
std::vector<double> build_time_steps_covering(double span_seconds)
{
    std::vector<double> steps;
    steps.reserve(64);
    steps.insert(steps.end(), std::begin(subsecond_steps), std::end(subsecond_steps));
    steps.insert(steps.end(), std::begin(exact_steps), std::end(exact_steps));
    if (std::isnan(span_seconds))
        return steps;
    // Doubling from four days; two days is not a step.
    double const limit = std::max(2.0 * span_seconds, 345600.0);
    double a = 172800.0;
    do {
        a *= 2.0;
        steps.push_back(a);
    } while (a < limit && a < 1e12);
    return steps;
}

// Distance from value up to the next multiple of step, 0 on a multiple: value 7 with step 5 gives
// fmod(-7, 5) = -2, then 3. Fractional steps are scaled by a power of ten first, so 0.05 is
// handled as 5 and 0.12 as 12, giving 0.03.
double phase_offset(double value, double step)
{
    double const k = -std::floor(std::log10(step));
    double const scale = k > 0.0 ? std::pow(10.0, k) : 1.0;
    double const scaled_step = step * scale;
    double o = std::fmod(-value * scale, scaled_step);
    if (o < 0.0)
        o += scaled_step;
    o /= scale;
    return std::isfinite(o) ? o : 0.0;
}

} // namespace detail

namespace {

bool positive_finite(double v)
{
    return std::isfinite(v) && v > 0.0;
}

} // namespace

// For a span of 3600 s on 720 px with 80 px spacing, a second takes 0.2 px; 300 s gives 60 px, so
// 900 s is chosen. Unusable input gives 1, and the coarsest step is returned if none is wide
// enough.
double select_time_step_seconds(double span_seconds, double width_px, double min_spacing_px)
{
    if (!positive_finite(span_seconds) || !positive_finite(width_px)
        || !positive_finite(min_spacing_px))
        return 1.0;
    auto const steps = detail::build_time_steps_covering(span_seconds);
    double const pps = width_px / span_seconds;
    if (std::isnormal(pps)) {
        for (double step : steps) {
            if (pps * step >= min_spacing_px)
                return step;
        }
        return steps.back();
    }
    // span * min_spacing / width on mantissas and exponents, so nothing overflows.
    int e_span = 0;
    int e_spacing = 0;
    int e_width = 0;
    double const m_span = std::frexp(span_seconds, &e_span);
    double const m_spacing = std::frexp(min_spacing_px, &e_spacing);
    double const m_width = std::frexp(width_px, &e_width);
    double const threshold = std::ldexp(m_span * m_spacing / m_width, e_span + e_spacing - e_width);
    for (double step : steps) {
        if (step >= threshold)
            return step;
    }
    return steps.back();
}

// With a span of 100 s, 500 px and a font of 10, the top step is 60 s at 300 px, and layers go
// down to 0.5 s at 2.5 px.
grid_layer_params_t build_time_grid_layers(
    double t_min_seconds, double t_max_seconds, double width_px, double font_px, bool* skipped)
{
    grid_layer_params_t layers;
    if (skipped)
        *skipped = false;
    double const span = t_max_seconds - t_min_seconds;
    if (!(span > 0.0) || !(width_px > 0.0))
        return layers;
    auto const steps = detail::build_time_steps_covering(span);
    std::size_t const n = steps.size();
    std::size_t f = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (steps[i] <= span)
            f = i;
    }
    double const min_spacing = font_px * double(0.1f);
    // The lower limit keeps the later division defined when the font size is 0.
    double const fade = std::max(font_px * double(5.9f), 1e-6);
    double const pixels_per_second = width_px / span;
    std::size_t g = n - 1;
    for (std::size_t i = f; i + 1 < n; ++i) {
        if (pixels_per_second * steps[i] >= min_spacing) {
            g = i;
            break;
        }
    }
    double previous_step = 0.0;
    // Counts down from g to 0 inclusive without letting the unsigned index wrap inside the body.
    for (std::size_t i = g + 1; i-- > 0 && layers.count < 32;) {
        double const step = steps[i];
        float const spacing = float(pixels_per_second * step);
        if (double(spacing) < min_spacing)
            break;
        if (layers.count > 0) {
            double const u = previous_step / step;
            double const r = std::round(u);
            double const tolerance = std::min(std::max(std::fabs(u) * 1e-12, 1e-8), 1e-3);
            // A finer step must divide the last accepted one, so that coarse lines fall on fine
            // ones. The tolerance absorbs rounding in ratios of decimal steps.
            if (r < 1.0 || std::fabs(u - r) > tolerance) {
                if (skipped)
                    *skipped = true;
                continue;
            }
        }
        // Opacity rises linearly from the minimum spacing: in the example above, 10 px gives t of
        // about 9/59 = 0.15, so alpha is 0.11 and thickness 0.69.
        float const t = float(std::clamp((double(spacing) - min_spacing) / fade, 0.0, 1.0));
        float const alpha = 0.75f * t;
        std::size_t const at = std::size_t(layers.count);
        layers.spacing[at] = spacing;
        layers.start[at] = float(pixels_per_second * detail::phase_offset(t_min_seconds, step));
        layers.alpha[at] = alpha;
        layers.thickness[at] = 0.6f + 0.6f * (alpha / 0.75f);
        ++layers.count;
        previous_step = step;
    }
    return layers;
}

} // namespace kzr::plot
