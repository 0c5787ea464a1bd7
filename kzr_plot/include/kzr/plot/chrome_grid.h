#pragma once

// The arithmetic of the plot chrome's grids: the value axis' levels of round steps, and the
// explicit vertical lines cut into strips the grid shader can take (32 lines per axis at most).

#include "kzr/plot/time_grid.h"

#include <cstdint>
#include <vector>

namespace kzr::plot {

class Chrome_renderer {
public:
    // Levels from the coarsest round step (1 or 5 times a power of ten) down to the finest whose
    // lines are still a tenth of the font apart; starts measured down from the top of a region of
    // span_px with v_min at its bottom.
    static grid_layer_params_t calculate_grid_params(
        double v_min, double v_max, double span_px, double font_px);
};

namespace detail {

struct horizontal_grid_line_t {
    // From the region's left edge.
    float x = 0.0f;
    float alpha = 0.0f;
    float thickness = 0.0f;
};

struct horizontal_grid_strip_t {
    std::int32_t x = 0;
    std::int32_t width = 0;
    // Single lines, starts relative to the strip.
    grid_layer_params_t lines;
};

// Lines sorted by x.
std::vector<horizontal_grid_strip_t> build_horizontal_grid_strips(
    const std::vector<horizontal_grid_line_t>& lines, float width, bool lcd);

} // namespace detail

} // namespace kzr::plot
