#pragma once

// Which axis labels a frame shows and where: value labels on the bar right of the plot area and
// time labels under it, chosen level by level from coarse to fine and kept only when they fit.
// Formatting and measuring are injected, so the calculator never touches fonts.

#include "kzr/plot/plot_config.h"
#include "kzr/plot/profiler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kzr::plot {

struct v_label_t {
    double value = 0.0;
    // From the top of the plot area to the label centre.
    float y = 0.0f;
    std::string text;
};

struct h_label_t {
    std::int64_t timestamp = 0;
    // From the left of the plot area to the label's left edge.
    float x = 0.0f;
    // From the top of the plot area to the baseline.
    float y = 0.0f;
    std::string text;
};

struct frame_layout_result_t {
    double usable_width = 0.0;
    double usable_height = 0.0;
    double vbar_width = 0.0;
    float max_v_label_width = 0.0f;
    std::vector<h_label_t> h_labels;
    std::vector<v_label_t> v_labels;
    std::int32_t value_decimals = 1;
    bool subsecond_labels = false;
    std::int32_t h_label_mode = 0;
};

// The built-in value label: an integer for fewer than one decimal, else fixed notation; values
// out of range in scientific notation, and never a negative zero.
std::string format_axis_fixed_or_int(int decimals, double value);

class Layout_calculator {
public:
    struct parameters_t {
        float v_min = 0.0f;
        float v_max = 0.0f;
        std::int64_t t_min = 0;
        std::int64_t t_max = 0;
        double usable_width = 0.0;
        double usable_height = 0.0;
        double vbar_width = 0.0;
        double label_area_height = 0.0;
        double font_px = 0.0;
        float h_label_line_factor = 1.05f;
        std::uint64_t measure_cache_key = 0;
        float monospace_advance_px = 0.0f;
        bool monospace_advance_reliable = false;
        std::function<std::string(std::int64_t timestamp_ns, std::int64_t step_ns)>
            timestamp_formatter;
        std::int64_t timestamp_format_key = 0;
        std::function<std::optional<std::vector<Horizontal_tick>>(Horizontal_tick_context const&)>
            horizontal_tick_provider;
        bool tick_labels_forward = true;
        std::function<std::string(double value, value_format_context_t const&)> value_formatter;
        std::int64_t value_format_key = 0;
        std::function<float(char const*)> measure_text;
        Profiler* profiler = nullptr;
    };

    struct result_t {
        std::vector<v_label_t> v_labels;
        std::vector<h_label_t> h_labels;
        std::int32_t value_decimals = 1;
        bool subsecond_labels = false;
        // 0 automatic, 1 explicit ticks, 2 explicit ticks rejected (not strictly increasing).
        std::int32_t h_label_mode = 0;
        float max_v_label_width = 0.0f;
    };

    using extent_t = std::pair<float, float>;

    [[nodiscard]] result_t calculate(parameters_t const& parameters) const;

    // Both sorted by start; true when the new extents keep gap to each other and to the
    // accepted ones.
    [[nodiscard]] bool fits_with_gap(std::vector<extent_t> const& new_extents,
        std::vector<extent_t> const& accepted_extents, float gap) const;

    // The explicit-tick path: false when there is no provider or it answers nothing, so that
    // automatic labels follow.
    bool calculate_explicit_horizontal_labels(
        parameters_t const& parameters, result_t& result) const;

private:
    void calculate_value_labels(parameters_t const& parameters, result_t& result) const;
    void calculate_automatic_horizontal_labels(
        parameters_t const& parameters, result_t& result) const;

    // Scratch storage reused between calls.
    mutable std::vector<std::pair<double, float>> m_candidates;
    mutable std::vector<extent_t> m_level_extents;
    mutable std::vector<extent_t> m_accepted_extents;
    mutable std::vector<float> m_taken_y;
    mutable std::vector<double> m_accepted_values;
};

namespace detail {

struct time_label_context_key_t {
    double step_seconds = 0.0;
    double span_seconds = 0.0;
    float advance_px = 0.0f;
    bool advance_reliable = false;
    std::uint64_t measure_cache_key = 0;
    double font_px = 0.0;
    std::uint64_t signature_hash = 0;

    friend bool operator==(
        time_label_context_key_t const&, time_label_context_key_t const&) = default;
    [[nodiscard]] std::uint64_t hash() const;
};

struct time_label_entry_t {
    std::string text;
    float width = 0.0f;
};

std::uint64_t combine_hash(std::uint64_t h, std::uint64_t part);

// Formatted time labels and their widths, per thread, across frames: up to 8 contexts in
// least-recently-used order, each with up to 4096 labels by timestamp.
class Time_label_cache {
public:
    using table_t = std::unordered_map<std::int64_t, time_label_entry_t>;
    static constexpr std::size_t max_contexts = 8;
    static constexpr std::size_t max_labels = 4096;

    // The context's table, made most recent; a new context evicts the least recent one.
    table_t& table(time_label_context_key_t const& key);
    // Empties a full table first.
    static time_label_entry_t& insert(
        table_t& table, std::int64_t timestamp, time_label_entry_t entry);

    [[nodiscard]] std::size_t context_count() const { return m_contexts.size(); }
    [[nodiscard]] bool contains(time_label_context_key_t const& key) const;

    static Time_label_cache& for_this_thread();

private:
    struct context_t {
        time_label_context_key_t key;
        std::uint64_t hash = 0;
        table_t table;
    };
    std::list<context_t> m_contexts;
};

} // namespace detail
} // namespace kzr::plot
