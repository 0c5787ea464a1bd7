#pragma once

// Per-frame planning on the render thread: the value ranges of the main area and the preview,
// and for each series and view the level of detail and the sample window to draw. Both keep
// caches so that an unchanged frame reads no sample data.

#include "kzr/plot/data_source.h"
#include "kzr/plot/plot_config.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kzr::plot {

// A run of consecutive drawable samples; its vertices follow the previous span's.
struct drawable_sample_span_t {
    std::uint64_t first_sample = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t first_vertex = 0;
    std::uint64_t vertex_count = 0;

    friend bool operator==(drawable_sample_span_t const&, drawable_sample_span_t const&) = default;
};

struct Series_view_plan {
    std::int32_t series_id = 0;
    std::int32_t view_kind = 0;
    Data_source* data_source = nullptr;
    Data_access_policy const* access_policy = nullptr;
    std::uint64_t level = 0;
    std::uint64_t scale = 1;
    Data_snapshot snapshot;
    std::uint64_t data_sequence = 0;
    std::uint64_t first_sample = 0;
    std::uint64_t window_sample_count = 0;
    std::uint64_t extended = 0;
    std::uint64_t vertex_count = 0;
    std::vector<drawable_sample_span_t> spans;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t time_origin = 0;
    bool extended_flag = false;
    std::int64_t extension_time = 0;
    std::int32_t hold_previous = 0;
    bool stacked = false;
    std::int32_t hold_last = 0;
    std::int32_t nonfinite_policy = 0;
    std::uint32_t style = 0;
    float v_min = 0.0f;
    float v_max = 1.0f;
    float width = 0.0f;
    float height = 0.0f;
    float y_offset = 0.0f;
    float alpha_scale = 1.0f;
    double pixels_per_sample = 0.0;
};

namespace detail {

using series_map_t = std::map<int, std::shared_ptr<series_data_t const>>;

struct frame_range_plan_t {
    float main_v_min = 0.0f;
    float main_v_max = 1.0f;
    bool main_valid = false;
    float preview_v_min = 0.0f;
    float preview_v_max = 1.0f;
    bool preview_valid = false;
};

// An access policy's accessor set, as caches recognise it.
struct access_policy_cache_key_t {
    Data_access_policy const* policy = nullptr;
    std::uint64_t layout_key = 0;
    std::uint64_t generation = 0;
    std::uint8_t kind = 0;
    bool has_timestamp = false;
    bool has_value = false;
    bool has_range = false;

    friend bool operator==(
        access_policy_cache_key_t const&, access_policy_cache_key_t const&) = default;
};

access_policy_cache_key_t make_access_policy_cache_key(
    Data_access_policy const& policy, erased_access_policy_t const& view);

// One series' range answer with everything it depends on.
struct auto_range_entry_t {
    std::uint64_t source_identity = 0;
    access_policy_cache_key_t policy;
    std::uint64_t semantics_key = 0;
    bool key_unknown = true;
    std::uint64_t level = 0;
    std::int64_t t_from = 0;
    std::int64_t t_to = 0;
    std::int32_t hold_previous = 0;
    std::int32_t hold_last = 0;
    std::int32_t nonfinite_policy = 0;
    std::uint64_t sequence = 0;
    bool known_empty = false;
    float v_min = 0.0f;
    float v_max = 0.0f;
    bool valid = false;
};

struct auto_range_cache_t {
    std::map<int, auto_range_entry_t> main;
    std::map<int, auto_range_entry_t> preview;
};

// The per-series, per-view memory of the last accepted window plan and monotonicity check.
struct series_window_state_t {
    std::uint64_t sample_count = 0;
    std::uint64_t data_sequence = 0;
    std::uint64_t source_identity = 0;
    std::uint64_t monotonicity_sequence = 0;
    // No check recorded while this is the largest value.
    std::uint64_t monotonicity_level = ~std::uint64_t(0);
    std::uint64_t monotonicity_identity = 0;
    access_policy_cache_key_t monotonicity_key;
    bool scanned_in_this_call = false;
    std::uint64_t samples_scanned = 0;
    bool monotonic = true;
    std::uint64_t first_bad_index = 0;
    std::int64_t previous_timestamp = 0;
    std::int64_t bad_timestamp = 0;
    std::uint8_t kind = 0;
    access_policy_cache_key_t policy_key;
    std::uint64_t first_sample = 0;
    std::uint64_t vertex_count = 0;
    bool has_plan = false;
    std::uint64_t level = 0;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    double width = 0.0;
    std::int32_t hold_last = 0;
    std::int32_t nonfinite_policy = 0;
    double pixels_per_sample = 0.0;
    bool extended = false;
    std::int32_t hold_previous = 0;
    std::uint64_t window_sample_count = 0;
    std::uint64_t window_extended = 0;
    std::vector<drawable_sample_span_t> spans;
    std::int64_t time_origin = 0;
    bool reused = false;
};

// One LOD snapshot per view and frame, shared by the levels the search tries.
struct frame_snapshot_cache_t {
    std::uint64_t generation = 0;
    std::uint64_t level = ~std::uint64_t(0);
    Data_source const* source = nullptr;
    Data_snapshot snapshot;
    std::shared_ptr<void const> recent_holder;

    void reset();
};

struct series_window_plan_request_t {
    std::int32_t series_id = 0;
    std::int32_t view_kind = 0;
    series_window_state_t* window_state = nullptr;
    frame_snapshot_cache_t* snapshot_cache = nullptr;
    std::uint64_t frame_generation = 0;
    Data_source* data_source = nullptr;
    Data_access_policy const* access_policy = nullptr;
    std::vector<std::size_t> const* lod_scales = nullptr;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t time_origin = 0;
    double width = 0.0;
    std::int32_t hold_last = 0;
    std::int32_t nonfinite_policy = 0;
    std::uint32_t style = 0;
    std::int32_t hold_previous = 0;
    std::int32_t need_snapshot = 0;
    bool cache_allowed = true;
    Profiler* profiler = nullptr;
};

std::pair<float, float> resolve_main_v_range(series_map_t const& series,
    data_config_t const& data_config, Plot_config const& config, bool v_auto,
    auto_range_cache_t* cache);
std::pair<float, float> resolve_preview_v_range(series_map_t const& series,
    data_config_t const& data_config, Plot_config const& config, auto_range_cache_t* cache);
// Widens v_min and v_max by every visible series (stacked groups as sums); true when one
// contributed.
bool scan_auto_v_range(series_map_t const& series, std::int64_t t_min, std::int64_t t_max,
    Plot_config const& config, bool preview, auto_range_cache_t* cache, float& v_min, float& v_max);
std::pair<float, float> finalize_auto_v_range(bool clamp_at_zero, float fallback_min,
    float fallback_max, double padding, float scanned_min, float scanned_max);

// The level whose samples come closest to one per pixel; the finer level wins a tie.
std::size_t choose_lod_level(std::vector<std::size_t> const& scales, double pixels_per_sample);

Series_view_plan plan_series_window(series_window_plan_request_t const& request);

class Frame_range_planner {
public:
    frame_range_plan_t plan(series_map_t const& series, data_config_t const& data_config,
        Plot_config const& config, bool v_auto, bool preview_active);

    [[nodiscard]] auto_range_cache_t const& cache() const { return m_cache; }

private:
    auto_range_cache_t m_cache;
};

} // namespace detail
} // namespace kzr::plot
