#pragma once

// Members of a stack group resampled onto one common time grid and accumulated, bottom first.

#include "kzr/plot/data_source.h"
#include "kzr/plot/frame_range_planner.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kzr::plot::detail {

struct stacked_sample_t {
    std::int64_t timestamp = 0;
    // The member's top: base plus its own value.
    float value = 0.0f;
    // The top of the member below; 0 for the first member.
    float base = 0.0f;
};

struct stack_composition_stats_t {
    std::uint64_t grid_timestamp_count = 0;
    std::uint64_t source_read_count = 0;
    bool resampled = false;
};

inline constexpr int stack_ok = 0;
inline constexpr int stack_mixed_interpolation = 1;
inline constexpr int stack_no_drawable_data = 2;
inline constexpr int stack_incompatible_data = 3;
inline constexpr int stack_nonmonotonic_timestamps = 4;
inline constexpr int stack_no_common_time_domain = 5;
inline constexpr int stack_cumulative_overflow = 6;
inline constexpr int stack_output_limit = 7;

// Members times grid timestamps never exceed this.
inline constexpr std::size_t stack_output_limit_samples = 0x100000;

// The text of a composition status; "unknown" past the known ones.
char const* stack_composition_status_text(int status);

// About two grid timestamps per pixel of plot width, within the output limit.
std::size_t stack_timestamp_budget(double width_px, std::size_t member_count);

// plans bottom first; on success out holds one vector per member, each as long as the grid.
// Any failure leaves out empty and the stats cleared.
int compose_stacked_series(std::vector<Series_view_plan const*> const& plans,
    std::vector<std::vector<stacked_sample_t>>& out, std::size_t budget,
    stack_composition_stats_t* stats);

// Reads stacked samples: the top as value, (base, top) as range.
Data_access_policy const& stacked_sample_access();

// (t - t0) / (t1 - t0) in extended precision, clamped to 0..1; 0 when t0 equals t1.
double normalized_time_position_ns(std::int64_t t0, std::int64_t t, std::int64_t t1);

} // namespace kzr::plot::detail
