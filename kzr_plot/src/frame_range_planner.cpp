/*
 * Chooses the value range of the main and preview plots, and the samples and level of detail a
 * series draws for a time window. Frame_range_planner::plan scans the enabled series, with a cache
 * keyed by series id, then pads and checks the result. plan_series_window validates its request
 * and lets Window_planner search the levels: it fetches a snapshot, cuts out the window, groups
 * drawable samples into spans and moves to another level if the pixel density suits that better.
 * Window state kept between calls lets an unchanged request be answered without planning again;
 * the snapshot cache serves one frame.
 */
#include "kzr/plot/frame_range_planner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kzr::plot::detail {

namespace {

// Seeds the scan in resolve_auto with an inverted range and bounds the padding in
// finalize_auto_v_range.
constexpr float float_max = 3.4028235e38f;

std::uint64_t identity_of(Data_source const& source)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(source.identity()));
}

bool finite_range(float lo, float hi)
{
    return std::isfinite(lo) && std::isfinite(hi) && lo <= hi;
}

// policy is non-null in a choice made by choose_view, as it starts at the series' own access;
// source may be null and has to be tested.
struct view_choice_t {
    Data_source* source = nullptr;
    Data_access_policy const* policy = nullptr;
    std::int32_t hold_previous = 0;
};

// The preview overrides source, policy and hold_previous independently, so a preview source can be
// paired with the main policy. A preview policy counts only if it has a timestamp and either a
// value or a range function; otherwise the main one stays.
view_choice_t choose_view(series_data_t const& series, bool preview)
{
    view_choice_t choice { series.data_source.source, &series.access, series.hold_previous };
    if (!preview || !series.preview_config)
        return choice;
    auto const& preview_config = *series.preview_config;
    if (preview_config.data_source.source)
        choice.source = preview_config.data_source.source;
    auto const& access = preview_config.access;
    if (access.timestamp && (access.value || access.range))
        choice.policy = &access;
    if (preview_config.hold_previous)
        choice.hold_previous = *preview_config.hold_previous;
    return choice;
}

} // namespace

// Functions are recorded as present or absent, not by address, so swapping one for another shows
// up only through the policy's address, layout_key, generation or kind.
access_policy_cache_key_t make_access_policy_cache_key(
    Data_access_policy const& policy, erased_access_policy_t const& view)
{
    return { &policy, policy.layout_key, policy.generation, view.kind, view.timestamp_fn != nullptr,
        view.value_fn != nullptr, view.range_fn != nullptr };
}

// With source null, Window_planner::fetch cannot match this entry, even in a frame numbered 0.
// Clearing the snapshot and recent_holder also lets go of what the last frame held.
void frame_snapshot_cache_t::reset()
{
    generation = 0;
    level = ~std::uint64_t(0);
    source = nullptr;
    snapshot = {};
    recent_holder.reset();
}

// Widens v_min and v_max in place and returns whether any series contributed, so the caller must
// seed them, normally with an inverted range. Mode 2 looks at the visible window, but only for the
// main plot; mode 1 reads the last level over all time, and other cases read level 0.
bool scan_auto_v_range(series_map_t const& series, std::int64_t t_min, std::int64_t t_max,
    Plot_config const& config, bool preview, auto_range_cache_t* cache, float& v_min, float& v_max)
{
    bool const window_mode = config.auto_v_range_mode == 2 && !preview;
    std::int64_t const from = window_mode ? t_min : std::numeric_limits<std::int64_t>::min();
    std::int64_t const to = window_mode ? t_max : std::numeric_limits<std::int64_t>::max();
    Profiler* profiler = config.profiler.get();

    // Members are counted before the main loop because the first member of a group must already
    // know whether it is stacked. A group with a single counted member is treated like an
    // unstacked series.
    std::map<std::int32_t, int> group_members;
    for (auto const& [id, entry] : series) {
        if (!entry || !entry->enabled || entry->stack_group == 0)
            continue;
        if (choose_view(*entry, preview).source)
            ++group_members[entry->stack_group];
    }
    std::map<int, auto_range_entry_t>* entries = nullptr;
    if (cache) {
        entries = preview ? &cache->preview : &cache->main;
        // Drops entries of series that have left the map; a series that is merely disabled keeps
        // its entry.
        std::erase_if(*entries, [&](auto const& item) { return !series.contains(item.first); });
    }
    struct sums_t {
        float low = 0.0f;
        float high = 0.0f;
    };
    std::map<std::int32_t, sums_t> group_sums;
    bool found = false;

    for (auto const& [id, entry] : series) {
        if (!entry || !entry->enabled)
            continue;
        view_choice_t const choice = choose_view(*entry, preview);
        Data_access_policy const& policy = *choice.policy;
        if (!choice.source || (!policy.value && !policy.range))
            continue;
        std::size_t const levels = choice.source->lod_levels();
        if (levels == 0)
            continue;
        std::size_t const level = config.auto_v_range_mode == 1 ? levels - 1 : 0;

        data_query_context_t context;
        context.policy = &policy;
        context.counters = profiler;
        // Only a policy with fresh keys and a non-zero semantics_key may use the range cache.
        // Otherwise the result is neither looked up nor stored, and the higher of the two revision
        // counters is passed to the source as the version.
        bool const keyed = !policy.keys_stale && policy.semantics_key != 0;
        context.semantics_key = keyed ? policy.semantics_key : 0;
        context.key_unknown = !keyed;
        context.policy_version =
            keyed ? policy.key_revision : std::max(policy.generation, policy.key_revision);
        context.t_min = from;
        context.t_max = to;
        context.hold_previous = choice.hold_previous;
        context.hold_last = entry->hold_last;
        context.nonfinite_policy = std::int32_t(entry->nonfinite_policy);

        auto const view = make_erased_access_policy_view(policy);
        auto_range_entry_t dependencies;
        dependencies.source_identity = identity_of(*choice.source);
        dependencies.policy = make_access_policy_cache_key(policy, view);
        dependencies.semantics_key = context.semantics_key;
        dependencies.key_unknown = context.key_unknown;
        dependencies.level = level;
        dependencies.t_from = from;
        dependencies.t_to = to;
        dependencies.hold_previous = context.hold_previous;
        dependencies.hold_last = context.hold_last;
        dependencies.nonfinite_policy = context.nonfinite_policy;
        // Outside window mode, from and to are the limits of int64, so panning keeps an entry
        // usable. In window mode a moved window fails this test and the source is queried again.
        auto const same_dependencies = [&](auto_range_entry_t const& e) {
            return e.source_identity == dependencies.source_identity
                && e.policy == dependencies.policy && e.semantics_key == dependencies.semantics_key
                && e.key_unknown == dependencies.key_unknown && e.level == dependencies.level
                && e.t_from == from && e.t_to == to && e.hold_previous == context.hold_previous
                && e.hold_last == context.hold_last
                && e.nonfinite_policy == context.nonfinite_policy;
        };

        float lo = 0.0f;
        float hi = 0.0f;
        bool have = false;
        bool answered = false;
        if (keyed && entries) {
            std::uint64_t const present = choice.source->current_sequence(level);
            auto const it = entries->find(id);
            // A sequence of 0 cannot show that the data is unchanged, so it never counts as a hit.
            // A hit marked known_empty sets answered but not have, which skips the series without
            // a query.
            if (present != 0 && it != entries->end() && it->second.valid
                && same_dependencies(it->second) && it->second.sequence == present) {
                answered = true;
                if (!it->second.known_empty) {
                    lo = it->second.v_min;
                    hi = it->second.v_max;
                    have = true;
                }
            }
        }
        if (!answered) {
            record_value(profiler, "renderer.auto_range.query_count", 1.0);
            v_range_result_t answer = choice.source->query_v_range(level, context);
            // The qualified call bypasses the source's own override and runs the base class query.
            // If that is unsupported too, the switch below falls back to reading samples.
            if (answer.status == V_range_status::UNSUPPORTED)
                answer = choice.source->Data_source::query_v_range(level, context);
            // The entry takes the sequence reported with the answer rather than the one read
            // before the query, so it is tied to the data that was measured.
            auto const store = [&](bool known_empty) {
                if (!entries || !keyed || answer.sequence == 0)
                    return;
                auto_range_entry_t stored = dependencies;
                stored.sequence = answer.sequence;
                stored.known_empty = known_empty;
                stored.v_min = answer.v_min;
                stored.v_max = answer.v_max;
                stored.valid = true;
                (*entries)[id] = stored;
            };
            switch (answer.status) {
            case V_range_status::OK:
                // A non-finite or inverted answer is not stored, so the series adds nothing now
                // and is queried again on the next scan.
                if (finite_range(answer.v_min, answer.v_max)) {
                    lo = answer.v_min;
                    hi = answer.v_max;
                    have = true;
                    store(false);
                }
                break;
            case V_range_status::EMPTY:
                store(true);
                break;
            case V_range_status::UNSUPPORTED: {
                // Without timestamps no window applies: the whole level, unless the range
                // must come from the visible window.
                if (window_mode)
                    break;
                record_value(profiler, "renderer.auto_range.range_scan_count", 1.0);
                snapshot_result_t const taken = choice.source->try_snapshot(level);
                if (taken.status != Snapshot_status::READY)
                    break;
                auto const nonfinite = entry->nonfinite_policy;
                bool abandoned = false;
                // Code 0 widens the range, code 2 ends the scan and discards what was gathered,
                // and other codes skip the sample. The outcome is not stored, so this scan is
                // repeated on each call that reaches it.
                for (std::size_t i = 0; i < taken.snapshot.count && !abandoned; ++i) {
                    sample_draw_value_t drawn;
                    int const read =
                        read_sample_draw_value(view, taken.snapshot.at(i), nonfinite, drawn);
                    if (read == 2) {
                        abandoned = true;
                    } else if (read == 0) {
                        lo = have ? std::min(lo, drawn.low) : drawn.low;
                        hi = have ? std::max(hi, drawn.high) : drawn.high;
                        have = true;
                    }
                }
                if (abandoned)
                    have = false;
                break;
            }
            default:
                break;
            }
        }
        if (!have)
            continue;

        auto const group = group_members.find(entry->stack_group);
        if (entry->stack_group != 0 && group != group_members.end() && group->second >= 2) {
            // The stacked bound is the sum of the members' bounds; the baseline 0 stays in.
            sums_t& sums = group_sums[entry->stack_group];
            // For members [1, 3] and [-2, 4] the first gives [0, 3] and sums 1 and 3; the second
            // adds 1 - 2 = -1 and 3 + 4 = 7, so the group spans [-1, 7]. Including the sums before
            // the addition keeps the lower edge of each layer in range.
            v_min = std::min({ v_min, sums.low + lo, sums.low });
            v_max = std::max({ v_max, sums.high + hi, sums.high });
            sums.low += lo;
            sums.high += hi;
        } else {
            v_min = std::min(v_min, lo);
            v_max = std::max(v_max, hi);
        }
        found = true;
    }
    return found;
}

// Returns the fallback for an inverted or non-finite scan. Otherwise it opens a flat range, pads
// it and may pull the lower end back to zero, in that order, so that the clamp also removes
// padding added below zero.
std::pair<float, float> finalize_auto_v_range(bool clamp_at_zero, float fallback_min,
    float fallback_max, double padding, float scanned_min, float scanned_max)
{
    std::pair<float, float> const fallback { fallback_min, fallback_max };
    if (scanned_max < scanned_min || !std::isfinite(scanned_min) || !std::isfinite(scanned_max))
        return fallback;
    auto const clamp_double = [](double v) {
        return std::clamp(v, -double(float_max), double(float_max));
    };
    float lo = scanned_min;
    float hi = scanned_max;
    if (lo == hi) {
        // A flat range needs some height to be drawable: 100 becomes 99 to 101 through the one per
        // cent pad, and 0 becomes -0.5 to 0.5 through the minimum.
        float const pad = std::max(std::fabs(lo) * 0.01f, 0.5f);
        lo = float(clamp_double(double(scanned_min) - double(pad)));
        hi = float(clamp_double(double(scanned_max) + double(pad)));
    }
    // Computed in double because the span of two finite floats can overflow a float, as from -3e38
    // to 3e38.
    double const span = double(hi) - double(lo);
    if (std::isfinite(padding) && padding > 0.0 && span > 0.0) {
        double const centre = (double(lo) + double(hi)) / 2.0;
        // For 0 to 10 with padding 0.1 the centre is 5 and half is 1.1 * 10 / 2 = 5.5, giving -0.5
        // to 10.5. The min and max below keep rounding from cutting into the scanned range.
        double const half = (1.0 + padding) * span / 2.0;
        lo = std::min(lo, float(clamp_double(centre - half)));
        hi = std::max(hi, float(clamp_double(centre + half)));
    }
    // Tests the scanned minimum, not the padded one: data that really goes below zero keeps its
    // lower end, while 0 to 10 padded to -0.5 becomes 0 to 10.5.
    if (clamp_at_zero && scanned_min >= 0.0f && lo < 0.0f)
        lo = 0.0f;
    if (std::isfinite(lo) && std::isfinite(hi) && lo < hi)
        return { lo, hi };
    return fallback;
}

namespace {

std::pair<float, float> resolve_auto(series_map_t const& series, data_config_t const& data_config,
    Plot_config const& config, bool preview, auto_range_cache_t* cache)
{
    // The inverted seed lets the first contributing series set both ends. If none contributes, the
    // configured v_min and v_max are returned without padding.
    float lo = float_max;
    float hi = -float_max;
    if (!scan_auto_v_range(
            series, data_config.t_min, data_config.t_max, config, preview, cache, lo, hi))
        return { data_config.v_min, data_config.v_max };
    return finalize_auto_v_range(config.auto_v_range_clamp_at_zero, data_config.v_min,
        data_config.v_max, config.auto_v_range_padding, lo, hi);
}

} // namespace

std::pair<float, float> resolve_main_v_range(series_map_t const& series,
    data_config_t const& data_config, Plot_config const& config, bool v_auto,
    auto_range_cache_t* cache)
{
    if (!v_auto)
        return { data_config.v_manual_min, data_config.v_manual_max };
    return resolve_auto(series, data_config, config, false, cache);
}

std::pair<float, float> resolve_preview_v_range(series_map_t const& series,
    data_config_t const& data_config, Plot_config const& config, auto_range_cache_t* cache)
{
    return resolve_auto(series, data_config, config, true, cache);
}

// The preview is scanned separately only when the range is automatic and the preview is active;
// otherwise it copies the main range. Both scans use m_cache, but its separate main and preview
// maps keep them from overwriting each other's entries.
frame_range_plan_t Frame_range_planner::plan(series_map_t const& series,
    data_config_t const& data_config, Plot_config const& config, bool v_auto, bool preview_active)
{
    frame_range_plan_t plan;
    auto const main = resolve_main_v_range(series, data_config, config, v_auto, &m_cache);
    plan.main_v_min = main.first;
    plan.main_v_max = main.second;
    plan.main_valid = finite_range(main.first, main.second);
    if (v_auto && preview_active) {
        auto const preview = resolve_preview_v_range(series, data_config, config, &m_cache);
        plan.preview_v_min = preview.first;
        plan.preview_v_max = preview.second;
        plan.preview_valid = finite_range(preview.first, preview.second);
    } else {
        plan.preview_v_min = plan.main_v_min;
        plan.preview_v_max = plan.main_v_max;
        plan.preview_valid = plan.main_valid;
    }
    return plan;
}

std::size_t choose_lod_level(std::vector<std::size_t> const& scales, double pixels_per_sample)
{
    if (!(pixels_per_sample > 0.0) || scales.size() < 2)
        return 0;
    std::size_t best = 0;
    double best_error = std::fabs(double(scales[0]) * pixels_per_sample - 1.0);
    for (std::size_t i = 1; i < scales.size(); ++i) {
        double const error = std::fabs(double(scales[i]) * pixels_per_sample - 1.0);
        if (error < best_error) {
            best_error = error;
            best = i;
        }
    }
    return best;
}

namespace {

// Visited flags of the level search, inline up to 32 levels.
class Visited_levels {
public:
    explicit Visited_levels(std::size_t count)
    {
        if (count > m_inline.size())
            m_heap.assign(count, 0);
    }
    // An empty m_heap means the inline array is in use. There is no bounds check, so level must be
    // below the count given to the constructor.
    bool test(std::size_t level) const
    {
        return m_heap.empty() ? m_inline[level] != 0 : m_heap[level] != 0;
    }
    void set(std::size_t level)
    {
        if (m_heap.empty())
            m_inline[level] = 1;
        else
            m_heap[level] = 1;
    }

private:
    std::array<std::uint8_t, 32> m_inline {};
    std::vector<std::uint8_t> m_heap;
};

// valid is stricter than a READY status: it also requires a usable snapshot, so test it before
// reading snapshot.
struct fetch_t {
    Snapshot_status status = Snapshot_status::EMPTY;
    Data_snapshot snapshot;
    bool valid = false;
};

// A vertex_count of 0 makes state_matches fail, so the old window can't be served again, and the
// impossible monotonicity_level forces a new order check. has_plan and level survive, so the next
// search still starts at the last level.
void clear_window_state(series_window_state_t& state)
{
    state.spans.clear();
    state.vertex_count = 0;
    state.extended = false;
    state.window_extended = 0;
    state.pixels_per_sample = 0.0;
    state.monotonicity_level = ~std::uint64_t(0);
    state.monotonic = true;
}

// Dereferences the request's pointers in its constructor, so plan_series_window must have checked
// them for null. It keeps references and is meant to live for one run.
class Window_planner {
public:
    explicit Window_planner(series_window_plan_request_t const& request)
        : r(request)
        , state(*request.window_state)
        , cache(*request.snapshot_cache)
        , source(*request.data_source)
        , policy(*request.access_policy)
        , scales(*request.lod_scales)
        , view(make_erased_access_policy_view(policy))
        , key(make_access_policy_cache_key(policy, view))
        , identity(identity_of(source))
        , nonfinite(Nonfinite_sample_policy(request.nonfinite_policy))
    {
    }

    void run(Series_view_plan& plan);

private:
    // Says whether the saved window answers this request, leaving data freshness to the caller.
    // run compares the sequence itself when it wants current data, and ignores it when an older
    // window is better than none.
    bool state_matches(std::size_t level) const
    {
        return level == state.level && r.cache_allowed && state.vertex_count != 0
            && identity == state.source_identity && key == state.policy_key
            && r.t_min == state.t_min && r.t_max == state.t_max && r.width == state.width
            && r.hold_last == state.hold_last && r.nonfinite_policy == state.nonfinite_policy
            && r.hold_previous == state.hold_previous && r.time_origin == state.time_origin;
    }

    // Leaves plan.snapshot unset; run adds it when the request needs one.
    void answer_from_state(Series_view_plan& plan, std::size_t level) const
    {
        plan.level = level;
        plan.scale = level < scales.size() ? scales[level] : 1;
        plan.first_sample = state.first_sample;
        plan.window_sample_count = state.window_sample_count;
        plan.extended = state.window_extended;
        plan.extended_flag = state.extended;
        plan.vertex_count = state.vertex_count;
        plan.spans = state.spans;
        plan.pixels_per_sample = state.pixels_per_sample;
        plan.data_sequence = state.data_sequence;
        fill_request_fields(plan);
        state.reused = true;
    }

    // Reads plan.extended_flag, so call it after that field has been set.
    void fill_request_fields(Series_view_plan& plan) const
    {
        plan.t_min = r.t_min;
        plan.t_max = r.t_max;
        plan.time_origin = r.time_origin;
        plan.width = float(r.width);
        plan.extension_time = plan.extended_flag ? r.t_max : 0;
    }

    // Returns the snapshot cached for this frame, source and level, or asks the source and caches
    // a usable answer. An empty source clears the window state, while a busy or failed one leaves
    // it, so that run can fall back on the last window.
    fetch_t fetch(std::size_t level)
    {
        Profiler_scope scope(r.profiler, "process_view.try_snapshot");
        fetch_t result;
        if (cache.generation == r.frame_generation && cache.level == level
            && cache.source == &source && cache.snapshot.usable()) {
            result.status = Snapshot_status::READY;
            result.snapshot = cache.snapshot;
            result.valid = true;
            return result;
        }
        snapshot_result_t taken = source.try_snapshot(level);
        result.status = taken.status;
        if (taken.status == Snapshot_status::READY && taken.snapshot.usable()) {
            cache.generation = r.frame_generation;
            cache.level = level;
            cache.source = &source;
            cache.snapshot = taken.snapshot;
            // The holder is copied before taken.snapshot is moved from in the next step.
            cache.recent_holder = taken.snapshot.holder;
            result.snapshot = std::move(taken.snapshot);
            result.valid = true;
            return result;
        }
        if (taken.status == Snapshot_status::EMPTY
            || (taken.status == Snapshot_status::READY && taken.snapshot.count == 0))
            clear_window_state(state);
        return result;
    }

    std::int64_t timestamp(Data_snapshot const& snapshot, std::size_t i) const
    {
        return view.timestamp_fn(view, snapshot.at(i));
    }

    // Returns 0 for a sample that can be drawn and 2 when planning must stop; callers treat other
    // codes as a gap. The value itself is not needed here.
    int read(Data_snapshot const& snapshot, std::size_t i) const
    {
        sample_draw_value_t drawn;
        return read_sample_draw_value(view, snapshot.at(i), nonfinite, drawn);
    }

    // The binary searches in run need sorted timestamps. The full scan is remembered by sequence,
    // level, identity and policy key, so unchanged data is scanned once. Equal neighbours pass;
    // the first decrease ends the scan and its index and both timestamps are kept in the state.
    bool check_monotonic(Data_snapshot const& snapshot, std::size_t level)
    {
        if (state.monotonicity_sequence == snapshot.sequence && state.monotonicity_level == level
            && state.monotonicity_identity == identity && state.monotonicity_key == key)
            return state.monotonic;
        bool monotonic = true;
        std::uint64_t read_count = 0;
        std::int64_t previous = 0;
        for (std::size_t i = 0; i < snapshot.count; ++i) {
            std::int64_t const t = timestamp(snapshot, i);
            ++read_count;
            if (i > 0 && t < previous) {
                monotonic = false;
                state.first_bad_index = i;
                state.previous_timestamp = previous;
                state.bad_timestamp = t;
                break;
            }
            previous = t;
        }
        state.monotonicity_sequence = snapshot.sequence;
        state.monotonicity_level = level;
        state.monotonicity_identity = identity;
        state.monotonicity_key = key;
        state.monotonic = monotonic;
        state.samples_scanned = read_count;
        state.scanned_in_this_call = true;
        record_value(r.profiler, "renderer.series_window.monotonicity_scan_count", 1.0);
        record_value(
            r.profiler, "renderer.series_window.monotonicity_scan_samples", double(read_count));
        return monotonic;
    }

    series_window_plan_request_t const& r;
    series_window_state_t& state;
    frame_snapshot_cache_t& cache;
    Data_source& source;
    Data_access_policy const& policy;
    std::vector<std::size_t> const& scales;
    // Members are initialised in declaration order: key reads policy and view, and identity reads
    // source, so those have to stay declared first.
    erased_access_policy_t const view;
    access_policy_cache_key_t const key;
    std::uint64_t const identity;
    Nonfinite_sample_policy const nonfinite;
};

// Starts at the level of the last plan and moves until the level fits the pixel density it yields.
// A plain return before the end leaves the plan without a window. scales must not be empty, or n -
// 1 would wrap; plan_series_window checks this.
void Window_planner::run(Series_view_plan& plan)
{
    std::size_t const n = scales.size();
    bool const has_timestamp = view.timestamp_fn != nullptr;
    bool const skip = nonfinite == Nonfinite_sample_policy::SKIP;
    Visited_levels visited(n);
    std::size_t m = state.has_plan ? std::min<std::size_t>(n - 1, state.level) : 0;
    auto const step_down = [&]() {
        if (m == 0 || visited.test(m - 1))
            return false;
        --m;
        return true;
    };

    // Each pass marks a new level or returns, so the search ends after at most n levels.
    for (std::size_t tries = 0; tries < n + 1; ++tries) {
        if (visited.test(m))
            return;
        visited.set(m);
        std::size_t const scale = scales[m];
        std::uint64_t const present = source.current_sequence(m);

        fetch_t fetched;
        bool fetched_already = false;
        // Nothing has changed since the saved window, so it can be reused. Without a snapshot
        // request the source is not asked for one at all; with one, the saved window is combined
        // with the snapshot only if their sequences agree, and otherwise planning goes on with
        // what was fetched.
        if (present != 0 && present == state.data_sequence && state_matches(m)) {
            if (r.need_snapshot == 0) {
                answer_from_state(plan, m);
                return;
            }
            fetched = fetch(m);
            fetched_already = true;
            if (fetched.status == Snapshot_status::BUSY
                || fetched.status == Snapshot_status::FAILED) {
                answer_from_state(plan, m);
                return;
            }
            if (fetched.valid && fetched.snapshot.sequence == present) {
                answer_from_state(plan, m);
                plan.snapshot = fetched.snapshot;
                plan.data_sequence = fetched.snapshot.sequence;
                return;
            }
        }
        if (!fetched_already)
            fetched = fetch(m);
        if (!fetched.valid) {
            // A busy or failed source gets the last matching window, even if newer data exists, so
            // that the series does not vanish for a frame. Without a match, the next lower level
            // is tried.
            if (fetched.status != Snapshot_status::READY && fetched.status != Snapshot_status::EMPTY
                && state_matches(m)) {
                answer_from_state(plan, m);
                return;
            }
            if (!step_down())
                return;
            continue;
        }
        Data_snapshot const& snapshot = fetched.snapshot;
        std::size_t const count = snapshot.count;

        if (has_timestamp && !check_monotonic(snapshot, m))
            return;

        std::size_t first = 0;
        std::size_t end = count;
        bool extension_wanted = false;
        if (has_timestamp) {
            Profiler_scope scope(r.profiler, "process_view.binary_search");
            std::size_t lo = 0;
            std::size_t hi = count;
            while (lo < hi) {
                std::size_t const mid = lo + (hi - lo) / 2;
                if (timestamp(snapshot, mid) < r.t_min)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // For times 0, 10, 20, 30, 40, 50 and a window of 15 to 25, lb is 2 and ub is 3, so
            // first is 1 and end is 5: samples 10 to 40. The extra samples on both sides let lines
            // run on past the window's edges.
            std::size_t const lb = lo;
            hi = count;
            while (lo < hi) {
                std::size_t const mid = lo + (hi - lo) / 2;
                if (timestamp(snapshot, mid) <= r.t_max)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            std::size_t const ub = lo;
            first = lb > 0 ? lb - 1 : 0;
            end = std::min(count, ub + 2);
            // Holding the last value is needed only if the data stops before the right edge of the
            // window.
            extension_wanted = r.hold_last == 1 && timestamp(snapshot, count - 1) < r.t_max;
        }

        bool extended = false;
        if (first >= end) {
            bool aborted = false;
            if (extension_wanted) {
                std::size_t i = count;
                while (i-- > 0) {
                    int const status = read(snapshot, i);
                    if (status == 2) {
                        aborted = true;
                        break;
                    }
                    if (status == 0) {
                        first = i;
                        end = i + 1;
                        extended = true;
                        break;
                    }
                    if (!skip)
                        break;
                }
            }
            if (!extended) {
                if (aborted || !step_down())
                    return;
                continue;
            }
        } else {
            extended = end == count && extension_wanted;
        }

        // When both holds are on and bad samples are skipped, the sample just before the window
        // may itself be undrawable. This step walks back to the nearest drawable one: if sample 1
        // precedes the window but can't be drawn and sample 0 can, first becomes 0.
        if (has_timestamp && r.hold_previous == 1 && r.hold_last == 1 && skip) {
            bool in_window = false;
            for (std::size_t i = first; i < count; ++i) {
                std::int64_t const t = timestamp(snapshot, i);
                if (t > r.t_max)
                    break;
                if (t < r.t_min)
                    continue;
                int const status = read(snapshot, i);
                if (status == 2)
                    return;
                if (status == 0) {
                    in_window = true;
                    break;
                }
            }
            if (timestamp(snapshot, first) < r.t_min) {
                std::size_t held = count;
                // Visits first, then each lower index down to 0; decrementing inside the test
                // keeps the unsigned counter from wrapping in the body.
                for (std::size_t i = first + 1; i-- > 0;) {
                    int const status = read(snapshot, i);
                    if (status == 2)
                        return;
                    if (status == 0) {
                        held = i;
                        break;
                    }
                }
                if (held != count) {
                    first = held;
                    if (!in_window) {
                        // Only the held value: drawn flat across the window.
                        end = held + 1;
                        extended = true;
                    }
                } else if (!in_window) {
                    return;
                }
            }
        }

        // Joins neighbouring drawable samples into spans and starts a new span after a gap. If 3,
        // 4 and 6 can be drawn but 5 can't, the spans are {3, 2, 0, 2} and {6, 1, 2, 1}, the third
        // number being the count of vertices before the span.
        std::vector<drawable_sample_span_t> spans;
        std::uint64_t vertices = 0;
        for (std::size_t i = first; i < end; ++i) {
            int const status = read(snapshot, i);
            if (status == 2)
                return;
            if (status != 0)
                continue;
            if (!spans.empty() && spans.back().first_sample + spans.back().sample_count == i) {
                ++spans.back().sample_count;
                ++spans.back().vertex_count;
            } else {
                spans.push_back({ i, 1, vertices, 1 });
            }
            ++vertices;
        }
        // The hold adds a vertex but no sample, so vertex_count exceeds sample_count by one in the
        // last span. Unless bad samples are skipped, that span must reach end, since a gap there
        // leaves no value to hold.
        if (extended) {
            if (!spans.empty()
                && (skip || spans.back().first_sample + spans.back().sample_count == end)) {
                ++spans.back().vertex_count;
                ++vertices;
            } else if (spans.empty() && skip) {
                // Nothing in the window can be drawn, so an earlier sample is sought. It yields
                // two vertices, the sample and its held copy.
                for (std::size_t i = end; i-- > 0;) {
                    int const status = read(snapshot, i);
                    if (status == 2)
                        return;
                    if (status == 0) {
                        spans.push_back({ i, 1, 0, 2 });
                        vertices = 2;
                        break;
                    }
                }
            }
        }

        // Converts the window to base samples: 1000 samples at scale 4 make 4000, which at a width
        // of 800 gives 0.2 pixels per base sample. An overflowing product ends the search without
        // a window.
        std::uint64_t const k = std::uint64_t(end - first) + (extended ? 1 : 0);
        std::uint64_t product = 0;
        if (__builtin_mul_overflow(k, std::uint64_t(scale), &product))
            return;
        double const per_base_sample = product == 0 ? 0.0 : r.width / double(product);
        std::size_t const h = choose_lod_level(scales, per_base_sample);
        // A level already tried is not revisited. If two levels each prefer the other, the one
        // reached second is kept instead of looping between them.
        if (h != m && !visited.test(h)) {
            m = h;
            continue;
        }

        // Has to run before state.level is overwritten below, as it compares the old level with
        // the new one.
        if (state.has_plan && state.source_identity == identity && state.level != m)
            record_value(r.profiler, "renderer.series_window.lod_switch_count", 1.0);
        state.data_sequence = present;
        state.source_identity = identity;
        state.policy_key = key;
        state.sample_count = count;
        state.level = m;
        state.time_origin = r.time_origin;
        state.first_sample = first;
        state.vertex_count = vertices;
        state.t_min = r.t_min;
        state.t_max = r.t_max;
        state.width = r.width;
        state.hold_last = r.hold_last;
        state.nonfinite_policy = r.nonfinite_policy;
        state.hold_previous = r.hold_previous;
        state.pixels_per_sample = per_base_sample * double(scale);
        state.extended = extended;
        state.window_extended = extended ? 1 : 0;
        state.window_sample_count = end - first;
        // Copied here because spans is moved into the plan further down.
        state.spans = spans;
        state.has_plan = true;

        plan.level = m;
        plan.scale = scale;
        plan.first_sample = first;
        plan.window_sample_count = end - first;
        plan.extended = extended ? 1 : 0;
        plan.extended_flag = extended;
        plan.vertex_count = vertices;
        plan.spans = std::move(spans);
        plan.snapshot = snapshot;
        plan.data_sequence = snapshot.sequence;
        plan.pixels_per_sample = state.pixels_per_sample;
        fill_request_fields(plan);
        return;
    }
}

} // namespace

// Copies the descriptive fields first, so a request that can't be planned still returns a plan
// naming its series, source and policy, but with no window.
Series_view_plan plan_series_window(series_window_plan_request_t const& request)
{
    Series_view_plan plan;
    plan.series_id = request.series_id;
    plan.view_kind = request.view_kind;
    plan.data_source = request.data_source;
    plan.access_policy = request.access_policy;
    plan.style = request.style;
    plan.hold_previous = request.hold_previous;
    plan.hold_last = request.hold_last;
    plan.nonfinite_policy = request.nonfinite_policy;
    if (!request.window_state)
        return plan;
    series_window_state_t& state = *request.window_state;
    // Cleared on each call, so both flags describe this call alone.
    state.reused = false;
    state.scanned_in_this_call = false;
    if (!request.snapshot_cache || !request.data_source || !request.access_policy
        || !request.lod_scales)
        return plan;
    state.kind = make_erased_access_policy_view(*request.access_policy).kind;
    // The negated comparison also rejects a NaN width.
    if (request.lod_scales->empty() || request.t_min >= request.t_max || !(request.width > 0.0))
        return plan;
    // The first request of a new frame empties the cache; later ones in that frame share its
    // snapshot when source and level agree.
    if (request.snapshot_cache->generation != request.frame_generation)
        request.snapshot_cache->reset();
    Window_planner(request).run(plan);
    return plan;
}

} // namespace kzr::plot::detail
