#pragma once

// The ladder of round time steps, the choice of one step for a pixel density, and the layers of
// the vertical time grid.

#include <array>
#include <cstdint>
#include <vector>

namespace kzr::plot {

// Grid layers of one axis, coarsest first; the first count entries of each array are used.
struct grid_layer_params_t {
    std::int32_t count = 0;
    std::array<float, 32> spacing {};
    std::array<float, 32> start {};
    std::array<float, 32> alpha {};
    std::array<float, 32> thickness {};
};

namespace detail {

// Steps in seconds, strictly increasing, long enough to cover twice the span.
std::vector<double> build_time_steps_covering(double span_seconds);

// The non-negative remainder of -value modulo step (value + result is the first multiple of
// step at or after value), exact for decimal steps below 1; 0 when not finite.
double phase_offset(double value, double step);

} // namespace detail

// The first step of the ladder whose lines lie at least min_spacing_px apart; 1 second for
// arguments that are not positive finite numbers.
double select_time_step_seconds(double span_seconds, double width_px, double min_spacing_px);

// skipped, when given, tells whether a step was left out because it does not divide the
// coarser layer's step.
grid_layer_params_t build_time_grid_layers(
    double t_min_seconds, double t_max_seconds, double width_px, double font_px, bool* skipped);

} // namespace kzr::plot
