#pragma once

// The plain records passed between the plot widget, its render side and the producers, and two
// pure helpers on times.

#include "kzr/msdf_text/lcd_subpixel_order.h"
#include "kzr/plot/data_source.h"
#include "kzr/plot/profiler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec4.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kzr::plot {

struct time_range_t {
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;

    friend bool operator==(time_range_t const&, time_range_t const&) = default;
};

struct data_config_t {
    float v_min = 0.0f;
    float v_max = 0.0f;
    float v_manual_min = 0.0f;
    float v_manual_max = 0.0f;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t t_available_min = 0;
    std::int64_t t_available_max = 0;
};

// An empty member leaves that part of the view unchanged.
struct Plot_view {
    std::optional<time_range_t> t_range;
    std::optional<time_range_t> t_available_range;
    std::optional<std::pair<float, float>> v_range;
    std::optional<bool> v_auto;
};

struct value_format_context_t {
    // 0 value-axis label, 1 indicator value, 2 info overlay value.
    std::int32_t purpose = 0;
    std::int32_t decimals = 0;
    std::string_view label;
    double step = 1.0;
};

struct Horizontal_tick_context {
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    double width_px = 0.0;
    double total_width_px = 0.0;
    float min_label_gap_px = 10.0f;
    float label_padding_px = 3.0f;
    // Text width in the plot's label font; 0 or less when it cannot measure.
    std::function<float(std::string const&)> measure_text;
};

struct Horizontal_tick {
    std::int64_t timestamp_ns = 0;
    std::string label;
};

enum class Series_view_kind : std::int32_t {
    MAIN = 0,
    PREVIEW = 1,
};

struct Plot_config {
    bool dark_mode = false;
    bool show_text = true;
    double grid_visibility = 1.0;
    double preview_visibility = 1.0;
    Color_palette dark_palette = Color_palette::dark();
    Color_palette light_palette = Color_palette::light();
    std::function<std::string(std::int64_t timestamp_ns, std::int64_t step_ns)> timestamp_formatter;
    std::int64_t timestamp_format_key = 0;
    std::function<std::optional<std::vector<Horizontal_tick>>(Horizontal_tick_context const&)>
        horizontal_tick_provider;
    bool tick_labels_forward = true;
    std::function<std::string(double value, value_format_context_t const&)> value_formatter;
    std::int64_t value_format_key = 0;
    std::function<std::pair<std::size_t, glm::vec4>(std::string_view text, bool dark_mode)>
        value_label_suffix_color;
    std::shared_ptr<Profiler> profiler;
    double base_font_px = 10.0;
    double base_label_band_px = 14.0;
    std::function<void(std::string const&)> log_debug;
    std::function<void(std::string const&)> log_error;
    double fixed_preview_height = 0.0;
    bool transparent_background = false;
    bool snap_to_pixels = false;
    double line_width_px = 1.0;
    double dot_diameter_px = 1.0;
    double area_fill_alpha = 0.3;
    double outline_extra_width_px = 2.0;
    std::int32_t auto_v_range_mode = 0;
    double auto_v_range_padding = 0.0;
    bool auto_v_range_clamp_at_zero = false;
    float v_floor = 0.0f;
    bool v_floor_enabled = false;
    msdf_text::lcd::lcd_request_t lcd_request;
};

namespace detail {

struct Rendered_stack_source {
    std::int32_t series_id = 0;
    Data_source const* data_source = nullptr;
    std::uint64_t level = 0;
    std::uint64_t data_sequence = 0;
    std::int32_t hold_previous = 0;
    // The stacked output; its holder keeps the samples alive.
    Data_snapshot output;
};

struct Rendered_stack_status {
    std::int32_t group = 0;
    std::int32_t view_kind = 0;
    // 1 listed, 2 suppressed.
    std::int32_t state = 0;
    // 0 none, else the composition failure (1 mixed interpolation ... 7 output limit).
    std::int32_t reason = 0;
    std::vector<std::int32_t> member_series_ids;
    std::vector<Rendered_stack_source> member_sources;
};

} // namespace detail

// The window fitted into the available range: a wider one becomes the available range, a
// narrower one keeps its width and centre unless it sticks out. Nothing for an empty window.
std::optional<time_range_t> clamp_time_range_to_available_ns(
    time_range_t window, time_range_t available);

// The built-in time label: UTC "HH:MM" from a minute step, else "HH:MM:SS", with as many
// fraction digits as the step needs.
std::string default_format_timestamp(std::int64_t timestamp_ns, std::int64_t step_ns);

} // namespace kzr::plot
