/*
 * Stacks several series on top of each other by giving them one common time grid and adding their
 * values member by member. Each plan is first read into strictly ascending points, then the time
 * range shared by all members is found. The grid is the union of the members' timestamps in that
 * range, or an evenly spaced one when the union exceeds the budget. Members are summed in plan
 * order, each using the finished tops of the one before it. The result reaches the caller only
 * when every step succeeded.
 */
#include "kzr/plot/stacked_series.h"

#include <algorithm>
#include <cmath>

namespace kzr::plot::detail {

namespace {

struct point_t {
    std::int64_t t = 0;
    float v = 0.0f;
};

// A member's window as read: equal timestamps merged (the last value wins), with the virtual
// sample at the extension time when the plan holds its last value to the edge.
struct member_t {
    std::vector<point_t> points;
};

// Stops at the first problem and returns its status, possibly with member partly filled, so the
// points may be used only after stack_ok. That status also guarantees at least one point, which
// the composition relies on when it takes front() and back().
int read_member(Series_view_plan const& plan, member_t& member, std::uint64_t& reads)
{
    Data_snapshot const& snapshot = plan.snapshot;
    if (!snapshot.usable() || !plan.access_policy)
        return stack_no_drawable_data;
    auto const view = make_erased_access_policy_view(*plan.access_policy);
    if (!view.value_fn || !view.timestamp_fn)
        return stack_no_drawable_data;
    // The point list has no way to mark a break, so anything but exactly one span is refused
    // instead of being interpolated across.
    if (plan.spans.size() != 1)
        return stack_incompatible_data;
    drawable_sample_span_t const& span = plan.spans.front();
    if (span.sample_count == 0)
        return stack_no_drawable_data;
    // Compares against the remainder instead of adding, so huge values cannot wrap. With count 100
    // and first_sample 90, a sample_count of 20 exceeds the remaining 10 and is refused.
    if (span.first_sample > snapshot.count
        || span.sample_count > snapshot.count - span.first_sample)
        return stack_incompatible_data;
    auto const nonfinite = Nonfinite_sample_policy(plan.nonfinite_policy);
    member.points.clear();
    member.points.reserve(std::size_t(span.sample_count) + 1);
    for (std::uint64_t i = span.first_sample; i < span.first_sample + span.sample_count; ++i) {
        void const* sample = snapshot.at(std::size_t(i));
        sample_draw_value_t drawn;
        ++reads;
        if (read_sample_draw_value(view, sample, nonfinite, drawn) != 0)
            return stack_incompatible_data;
        std::int64_t const t = view.timestamp_fn(view, sample);
        if (!member.points.empty()) {
            if (t < member.points.back().t)
                return stack_incompatible_data;
            // Merging keeps timestamps strictly ascending, which the grid cursors and the binary
            // search need. Samples (10, 1), (10, 2), (20, 3) become (10, 2), (20, 3).
            if (t == member.points.back().t) {
                member.points.back().v = drawn.value;
                continue;
            }
        }
        member.points.push_back({ t, drawn.value });
    }
    // One vertex more than samples marks the held edge. With the last sample at 50 and an
    // extension time of 80, a point at 80 repeats its value; a last sample already at 80 needs
    // none.
    if (span.vertex_count == span.sample_count + 1
        && member.points.back().t != plan.extension_time) {
        if (plan.extension_time < member.points.back().t)
            return stack_incompatible_data;
        member.points.push_back({ plan.extension_time, member.points.back().v });
    }
    return stack_ok;
}

bool build_uniform_grid(
    std::int64_t start, std::int64_t end, std::size_t budget, std::vector<std::int64_t>& grid)
{
    grid.clear();
    if (start == end) {
        grid.push_back(start);
        return true;
    }
    if (budget < 2)
        return false;
    // Subtracts as unsigned so that a range wider than the int64 maximum still gives the right
    // length.
    std::uint64_t const span = std::uint64_t(end) - std::uint64_t(start);
    std::uint64_t const intervals = budget - 1;
    std::uint64_t const step = span / intervals;
    std::uint64_t const remainder = span % intervals;
    grid.reserve(budget);
    for (std::uint64_t i = 0; i < budget; ++i) {
        // Splitting the span into quotient and remainder avoids multiplying i by the full span,
        // and it lands exactly on end. From 0 to 10 with a budget of 4, step is 3 and remainder 1,
        // giving 0, 3, 6, 10.
        std::uint64_t const offset = i * step + (i * remainder) / intervals;
        grid.push_back(std::int64_t(std::uint64_t(start) + offset));
    }
    return true;
}

// Expects at to be the last point not later than t. Holding, or having no later point, returns
// that point's value; otherwise (10, 2) and (20, 4) give 3 at t = 15.
float value_at(std::vector<point_t> const& points, std::size_t at, std::int64_t t, bool hold)
{
    point_t const& earlier = points[at];
    if (hold || at + 1 >= points.size() || earlier.t >= t)
        return earlier.v;
    point_t const& later = points[at + 1];
    double const f = normalized_time_position_ns(earlier.t, t, later.t);
    return float(double(earlier.v) + (double(later.v) - double(earlier.v)) * f);
}

} // namespace

char const* stack_composition_status_text(int status)
{
    switch (status) {
    case stack_ok:
        return "ok";
    case stack_mixed_interpolation:
        return "mixed interpolation";
    case stack_no_drawable_data:
        return "no drawable data";
    case stack_incompatible_data:
        return "incompatible data";
    case stack_nonmonotonic_timestamps:
        return "nonmonotonic timestamps";
    case stack_no_common_time_domain:
        return "no common time domain";
    case stack_cumulative_overflow:
        return "cumulative overflow";
    case stack_output_limit:
        return "output limit";
    default:
        return "unknown";
    }
}

std::size_t stack_timestamp_budget(double width_px, std::size_t member_count)
{
    if (member_count == 0)
        return 0;
    std::size_t const cap = stack_output_limit_samples / member_count;
    // With more members than the limit, cap is 0 and cap - 1 below would wrap, so that case leaves
    // here. The composition then reports stack_output_limit for the zero budget.
    if (!std::isfinite(width_px) || width_px <= 0.0 || member_count > stack_output_limit_samples)
        return cap;
    double const pixels = std::ceil(width_px);
    // Compared as double before the cast, so a huge width cannot overflow size_t. A width of 99.5
    // rounds up to 100 pixels and asks for 201 timestamps, two per pixel plus one.
    if (pixels > double((cap - 1) / 2))
        return cap;
    return std::min(cap, std::size_t(2.0 * pixels) + 1);
}

double normalized_time_position_ns(std::int64_t t0, std::int64_t t, std::int64_t t1)
{
    if (t0 == t1)
        return 0.0;
    // Converts before subtracting, since the difference of two distant int64 timestamps could
    // overflow.
    long double const f = (static_cast<long double>(t) - static_cast<long double>(t0))
        / (static_cast<long double>(t1) - static_cast<long double>(t0));
    return double(std::clamp(f, 0.0L, 1.0L));
}

int compose_stacked_series(std::vector<Series_view_plan const*> const& plans,
    std::vector<std::vector<stacked_sample_t>>& out, std::size_t budget,
    stack_composition_stats_t* stats)
{
    if (stats)
        *stats = {};
    // Emptied before anything is read, so a failure leaves no stale layers. The plans' snapshots
    // must therefore not point into out.
    out.clear();
    out.shrink_to_fit();
    if (budget == 0)
        return stack_output_limit;
    if (plans.size() < 2 || std::ranges::any_of(plans, [](auto const* p) { return !p; }))
        return stack_no_drawable_data;
    for (auto const* plan : plans) {
        if (plan->hold_previous != plans.front()->hold_previous)
            return stack_mixed_interpolation;
    }
    bool const hold = plans.front()->hold_previous == 1;

    std::uint64_t reads = 0;
    std::vector<member_t> members(plans.size());
    for (std::size_t m = 0; m < plans.size(); ++m) {
        int const status = read_member(*plans[m], members[m], reads);
        if (status != stack_ok)
            return status;
    }

    // Intersects the members' ranges: 0..100 and 40..120 give 40..100. A single shared instant is
    // accepted.
    std::int64_t start = members.front().points.front().t;
    std::int64_t end = members.front().points.back().t;
    for (auto const& member : members) {
        start = std::max(start, member.points.front().t);
        end = std::min(end, member.points.back().t);
    }
    if (start > end)
        return stack_no_common_time_domain;

    std::vector<std::int64_t> grid;
    bool resampled = false;
    {
        std::vector<std::size_t> cursors(members.size(), 0);
        for (std::size_t m = 0; m < members.size(); ++m) {
            auto const& points = members[m].points;
            while (cursors[m] < points.size() && points[cursors[m]].t < start)
                ++cursors[m];
        }
        // Merges the sorted timestamps: take the smallest under the cursors, then advance every
        // cursor standing on it, so shared times appear once. Members at 0, 10, 20 and 0, 5, 20
        // give 0, 5, 10, 20.
        for (;;) {
            bool any = false;
            std::int64_t d = 0;
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (cursors[m] < members[m].points.size()) {
                    std::int64_t const t = members[m].points[cursors[m]].t;
                    d = any ? std::min(d, t) : t;
                    any = true;
                }
            }
            if (!any || d > end)
                break;
            // Reached only when one more timestamp is due, so a union of exactly budget entries is
            // kept. At least budget + 1 distinct times then lie in the range, which keeps the
            // uniform grid free of repeats.
            if (grid.size() >= budget) {
                if (!build_uniform_grid(start, end, budget, grid))
                    return stack_output_limit;
                resampled = true;
                break;
            }
            grid.push_back(d);
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (cursors[m] < members[m].points.size() && members[m].points[cursors[m]].t == d)
                    ++cursors[m];
            }
        }
    }
    // Limits grid size times member count; dividing avoids an overflowing product.
    if (grid.size() > stack_output_limit_samples / members.size())
        return stack_output_limit;
    if (grid.empty())
        return stack_no_drawable_data;

    std::vector<std::vector<stacked_sample_t>> result(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
        auto const& points = members[m].points;
        auto& samples = result[m];
        samples.reserve(grid.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            std::int64_t const t = grid[i];
            if (resampled) {
                auto const after = std::upper_bound(points.begin(), points.end(), t,
                    [](std::int64_t value, point_t const& p) { return value < p.t; });
                at = after == points.begin() ? 0 : std::size_t(after - points.begin()) - 1;
            } else {
                while (at + 1 < points.size() && points[at + 1].t <= t)
                    ++at;
            }
            // Shares index i with the member below, which works because all members use one grid.
            // Values 2 and 3 become the bands 0..2 and 2..5.
            float const base = m == 0 ? 0.0f : result[m - 1][i].value;
            float const top = base + value_at(points, at, t, hold);
            if (!std::isfinite(top))
                return stack_cumulative_overflow;
            samples.push_back({ t, top, base });
        }
    }
    out = std::move(result);
    if (stats) {
        stats->grid_timestamp_count = grid.size();
        stats->source_read_count = reads;
        stats->resampled = resampled;
    }
    return stack_ok;
}

// One policy, built on first use, serves all stacked samples. Its value is the cumulative top, so
// a member's own contribution is value minus base.
Data_access_policy const& stacked_sample_access()
{
    static Data_access_policy const policy = [] {
        Data_access_policy made;
        made.timestamp = [](void const* p) {
            return static_cast<long long>(static_cast<stacked_sample_t const*>(p)->timestamp);
        };
        made.value = [](void const* p) { return static_cast<stacked_sample_t const*>(p)->value; };
        made.range = [](void const* p) {
            auto const* s = static_cast<stacked_sample_t const*>(p);
            return std::pair { s->base, s->value };
        };
        return made;
    }();
    return policy;
}

} // namespace kzr::plot::detail
