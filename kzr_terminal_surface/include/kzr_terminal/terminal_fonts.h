#pragma once

// The terminal font and the size of one grid cell for a font size, a device pixel ratio, an
// advance policy and a logical DPI. GUI thread for the first call of the default family (it
// registers the shipped face); everything else is reentrant.

#include <QString>

#include <cstdint>

namespace kzr_terminal {

// How a cell's width meets the device pixel grid.
enum class Font_advance_policy : std::int32_t {
    // Grow the font size until the "M" advance reaches the next whole device pixel.
    fit_font_size = 0,
    // Keep the size; round the advance up to whole device pixels.
    ceil_advance = 1,
    // Keep the size; round the advance to the nearest whole device pixel, at least 1.
    round_advance = 2,
};

struct Cell_metrics {
    double cell_width = 0;
    double cell_height = 0;
};

// The shipped terminal face's family, or "monospace" when it could not be registered.
[[nodiscard]] QString default_monospace_font_family();

[[nodiscard]] double effective_font_size_for_font(const QString& family, double size,
    double device_pixel_ratio, Font_advance_policy policy, double logical_dpi);

[[nodiscard]] Cell_metrics cell_metrics_for_font(const QString& family, double size,
    double device_pixel_ratio, Font_advance_policy policy, double logical_dpi);

// Both values finite and above 0.
[[nodiscard]] bool cell_metrics_valid(const Cell_metrics& metrics);

} // namespace kzr_terminal
