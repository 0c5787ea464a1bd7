/*
 * Tests how a frame decides what to draw: the level of detail, the value range of the axis, and
 * the run of samples and vertices for a series within a time window. Small in-memory sources feed
 * the planners, and tables of cases compare the results with ranges and indices worked out by
 * hand. The planners keep state between calls, so other tests plan repeatedly and use counting
 * sources and profilers to see whether work was repeated. There, raising frame_generation stands
 * for moving on to the next frame, and the state and cache must stay alive between the calls.
 */
#include "kzr/plot/frame_range_planner.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>

namespace kzr::plot::detail {
namespace {

struct Sample {
    long long t = 0;
    float v = 0.0f;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Sums recorded values by name over its whole life, so counts from several plans add up. The
// variable open rises and falls with scopes and is back at 0 when each begin had its end.
class Counting_profiler : public Profiler {
public:
    void begin_scope(char const*) override { ++open; }
    void end_scope() override { --open; }
    void record_value(char const* name, double value) override { values[name] += value; }
    // A name that was never recorded reads as 0, so a test can check that something did not
    // happen. Using find also avoids inserting an entry, as operator[] would.
    double value(std::string const& name) const
    {
        auto const it = values.find(name);
        return it == values.end() ? 0.0 : it->second;
    }
    int open = 0;
    std::map<std::string, double> values;
};

class Counting_source : public Vector_data_source<Sample> {
public:
    // Counts the request and then forwards it, so the data and status are those of the plain
    // vector source.
    snapshot_result_t try_snapshot(std::size_t lod) override
    {
        ++snapshots;
        return Vector_data_source<Sample>::try_snapshot(lod);
    }
    int snapshots = 0;
};

// Levels of one series, each sample of level i standing for scales[i] base samples.
class Lod_source : public Data_source {
public:
    Lod_source(std::vector<std::vector<Sample>> levels, std::vector<std::size_t> scales)
        : m_levels(std::move(levels))
        , m_scales(std::move(scales))
    {
    }
    // The snapshot points straight into m_levels and owns nothing, so the source must outlive it.
    // A level out of range throws from at().
    snapshot_result_t try_snapshot(std::size_t lod) override
    {
        snapshot_result_t result;
        auto const& samples = m_levels.at(lod);
        result.status = samples.empty() ? Snapshot_status::EMPTY : Snapshot_status::READY;
        result.snapshot.data = reinterpret_cast<std::byte const*>(samples.data());
        result.snapshot.count = samples.size();
        result.snapshot.stride = sizeof(Sample);
        // The data never changes after construction, so the sequence stays at 1, in agreement with
        // current_sequence.
        result.snapshot.sequence = 1;
        return result;
    }
    std::size_t lod_levels() const override { return m_levels.size(); }
    std::size_t lod_scale(std::size_t level) const override { return m_scales.at(level); }
    std::size_t sample_stride() const override { return sizeof(Sample); }
    std::uint64_t current_sequence(std::size_t) const override { return 1; }

private:
    std::vector<std::vector<Sample>> m_levels;
    std::vector<std::size_t> m_scales;
};

// Builds a typed policy from the time and value members, then erases the type so that one policy
// type serves any sample layout.
Data_access_policy sample_policy()
{
    return make_access_policy(&Sample::t, &Sample::v).erase();
}

// Sample i lies at time i * spacing with value i. With the default spacing, ramp(40) covers times
// 0 to 390, and time 100 is index 10, which makes the expected indices below easy to read.
std::vector<Sample> ramp(std::size_t count, long long spacing = 10)
{
    std::vector<Sample> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = { static_cast<long long>(i) * spacing, float(i) };
    return samples;
}

// The series holds a shared pointer to its source, so a test that keeps its own pointer can change
// the data between plans. Series left at group 0 are ranged separately in the cases below.
std::shared_ptr<series_data_t const> make_series(
    std::shared_ptr<Data_source> source, std::int32_t stack_group = 0)
{
    auto series = std::make_shared<series_data_t>();
    series->data_source = std::move(source);
    series->access = sample_policy();
    series->stack_group = stack_group;
    return series;
}

std::shared_ptr<Data_source> source_of(std::vector<Sample> samples)
{
    auto source = std::make_shared<Vector_data_source<Sample>>();
    source->set_data(std::move(samples));
    return source;
}

TEST(Choose_lod_level, closest_to_one_pixel_per_sample)
{
    struct Case {
        std::vector<std::size_t> scales;
        double pixels_per_sample;
        std::size_t expected;
    };
    // The level wanted is the one whose scale times pixels per sample lies nearest to 1. At 0.3
    // the products are 0.3, 1.2 and 4.8, so level 1 wins. For scales 1 and 3 at 0.5 they are 0.5
    // and 1.5, equally far from 1, and the finer level is kept. Zero, negative and NaN densities,
    // and an empty list, give level 0.
    Case const cases[] = {
        { { 1, 4, 16 }, 0.3, 1 },
        { { 1, 3 }, 0.5, 0 },
        { { 1, 4, 16 }, 0.0, 0 },
        { { 1, 4, 16 }, -2.0, 0 },
        { { 1, 4, 16 }, std::nan(""), 0 },
        { { 1, 4, 16 }, 0.01, 2 },
        { { 1 }, 0.01, 0 },
        { {}, 0.01, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(choose_lod_level(c.scales, c.pixels_per_sample), c.expected)
            << c.pixels_per_sample;
}

TEST(Finalize_auto_v_range, padding_zero_span_and_clamp)
{
    struct Case {
        bool clamp;
        double padding;
        float lo;
        float hi;
        float expected_lo;
        float expected_hi;
    };
    // A zero span is widened: 5 by 0.5 each way, and 1000 by 10, which is one percent. Padding is
    // a share of the span split over both ends, so 0.1 of 100 adds 5 to each. Clamping turns -5
    // into 0 when the data has no negatives, but leaves -11 alone when the data reaches -10. The
    // near-maximum floats must come through without overflowing.
    Case const cases[] = {
        { false, 0, 5, 5, 4.5f, 5.5f },
        { false, 0, 1000, 1000, 990, 1010 },
        { false, 0.1, 0, 100, -5, 105 },
        { true, 0.1, 0, 100, 0, 105 },
        { true, 0.1, -10, 10, -11, 11 },
        { false, 0, 3e38f, 3.4028235e38f, 3e38f, 3.4028235e38f },
        // Inverted or non-finite scans fall back.
        { false, 0, 5, 1, -1, 1 },
        { false, 0, nan, 1, -1, 1 },
        { false, 0, -std::numeric_limits<float>::infinity(), 1, -1, 1 },
    };
    for (auto const& c : cases) {
        // The -1 and 1 passed here are the fallback bounds that the last three cases expect back.
        auto const [lo, hi] = finalize_auto_v_range(c.clamp, -1, 1, c.padding, c.lo, c.hi);
        EXPECT_FLOAT_EQ(lo, c.expected_lo) << c.lo << ".." << c.hi;
        EXPECT_FLOAT_EQ(hi, c.expected_hi) << c.lo << ".." << c.hi;
    }
}

TEST(Frame_range_planner, automatic_and_manual_ranges)
{
    // The fallback range, -1 to 1, and the manual range, 10 to 20, are kept apart from the
    // automatic results so that a wrong choice of range shows in the numbers.
    data_config_t data;
    data.v_min = -1;
    data.v_max = 1;
    data.v_manual_min = 10;
    data.v_manual_max = 20;
    data.t_min = 0;
    data.t_max = 1000;
    std::vector<Sample> const all_nan { { 0, nan }, { 10, nan } };

    struct Case {
        char const* name;
        series_map_t series;
        bool v_auto;
        double padding;
        bool clamp;
        float lo;
        float hi;
    };
    // In the stacked pair the values add up per time: 0 + 1 = 1, then 2 + 3 = 5, so the top is 5
    // and not 3. A lone member of a group keeps its own range of 1 to 3 and does not start from
    // zero. The padded case goes from -5..105 to 0..105 after clamping.
    Case const cases[] = {
        { "manual", { { 1, make_series(source_of({ { 0, 5 } })) } }, false, 0, false, 10, 20 },
        { "constant value", { { 1, make_series(source_of({ { 0, 5 }, { 10, 5 } })) } }, true, 0,
            false, 4.5f, 5.5f },
        { "two series",
            { { 1, make_series(source_of({ { 0, 2 } })) },
                { 2, make_series(source_of({ { 0, -3 }, { 5, 1 } })) } },
            true, 0, false, -3, 2 },
        { "stacked pair",
            { { 1, make_series(source_of({ { 0, 0 }, { 1, 2 } }), 7) },
                { 2, make_series(source_of({ { 0, 1 }, { 1, 3 } }), 7) } },
            true, 0, false, 0, 5 },
        { "lone stack member is unstacked",
            { { 1, make_series(source_of({ { 0, 1 }, { 1, 3 } }), 7) } }, true, 0, false, 1, 3 },
        { "all NaN falls back", { { 1, make_series(source_of(all_nan)) } }, true, 0, false, -1, 1 },
        { "no series falls back", {}, true, 0.1, false, -1, 1 },
        { "padded and clamped", { { 1, make_series(source_of({ { 0, 0 }, { 1, 100 } })) } }, true,
            0.1, true, 0, 105 },
    };
    for (auto const& c : cases) {
        Plot_config config;
        config.auto_v_range_padding = c.padding;
        config.auto_v_range_clamp_at_zero = c.clamp;
        // A new planner for each case, so no range cached for series id 1 can answer for the next
        // one.
        Frame_range_planner planner;
        auto const plan = planner.plan(c.series, data, config, c.v_auto, true);
        EXPECT_FLOAT_EQ(plan.main_v_min, c.lo) << c.name;
        EXPECT_FLOAT_EQ(plan.main_v_max, c.hi) << c.name;
        // The plan counts as valid even when the range had to fall back.
        EXPECT_TRUE(plan.main_valid) << c.name;
        // A manual range applies to the preview as well as to the main view.
        if (!c.v_auto) {
            EXPECT_EQ(plan.preview_v_min, c.lo) << c.name;
            EXPECT_EQ(plan.preview_v_max, c.hi) << c.name;
        }
    }
}

TEST(Frame_range_planner, window_mode_and_preview_data)
{
    data_config_t data;
    data.v_min = -1;
    data.v_max = 1;
    data.t_min = 100;
    data.t_max = 200;
    series_map_t series;
    // make_series returns a pointer to const, so the series is copied to get one whose preview can
    // still be set.
    auto main = std::make_shared<series_data_t>(
        *make_series(source_of({ { 0, 50 }, { 150, 3 }, { 160, 4 }, { 300, -20 } })));
    series_preview_config_t preview;
    // These times, 0 and 1, lie outside the window of 100 to 200, so finding their values shows
    // that the preview range ignores the window.
    preview.data_source = source_of({ { 0, 100 }, { 1, 200 } });
    main->preview_config = preview;
    series[1] = main;
    Plot_config config;
    // In this mode only samples inside the window count: 3 and 4 at times 150 and 160. Over all
    // times the range would be -20 to 50.
    config.auto_v_range_mode = 2;
    Frame_range_planner planner;
    auto const plan = planner.plan(series, data, config, true, true);
    EXPECT_EQ(plan.main_v_min, 3);
    EXPECT_EQ(plan.main_v_max, 4);
    // The preview reads its own source over the whole time line.
    EXPECT_EQ(plan.preview_v_min, 100);
    EXPECT_EQ(plan.preview_v_max, 200);
    auto const without_preview = planner.plan(series, data, config, true, false);
    // With the preview switched off, its range simply repeats the main one, although the series
    // still has a preview source.
    EXPECT_EQ(without_preview.preview_v_min, 3);
    EXPECT_EQ(without_preview.preview_v_max, 4);
}

TEST(Frame_range_planner, unchanged_frames_answer_from_the_cache)
{
    auto source = std::make_shared<Counting_source>();
    source->set_data({ { 0, 1 }, { 10, 2 } });
    series_map_t series { { 1, make_series(source) }, { 2, make_series(source_of({})) } };
    data_config_t data;
    data.t_max = 100;
    auto profiler = std::make_shared<Counting_profiler>();
    Plot_config config;
    config.profiler = profiler;
    Frame_range_planner planner;

    // The empty series is remembered as known empty too.
    planner.plan(series, data, config, true, false);
    EXPECT_EQ(profiler->value("renderer.auto_range.query_count"), 2);
    // The two queries are one per series, and the counting source was read once for its own.
    EXPECT_EQ(source->snapshots, 1);
    planner.plan(series, data, config, true, false);
    EXPECT_EQ(profiler->value("renderer.auto_range.query_count"), 2);
    EXPECT_EQ(source->snapshots, 1);

    // New data makes the cached range stale for this series alone. The query count goes from 2 to
    // 3, so the empty series is still answered from the cache.
    source->set_data({ { 0, 7 }, { 10, 9 } });
    auto const plan = planner.plan(series, data, config, true, false);
    EXPECT_EQ(profiler->value("renderer.auto_range.query_count"), 3);
    EXPECT_EQ(plan.main_v_min, 7);

    // A series that leaves the map leaves the cache.
    series.erase(1);
    planner.plan(series, data, config, true, false);
    EXPECT_EQ(planner.cache().main.size(), 1u);
    // Entries follow the series map, so an id that is removed and used again later cannot meet an
    // old range.
    EXPECT_FALSE(planner.cache().main.contains(1));
}

// Keeps everything one series needs across frames. The request holds pointers into this same
// object, so a copied or moved fixture would still point at the old one; the tests construct it in
// place and change it there.
struct Window_fixture {
    Window_fixture(std::shared_ptr<Data_source> data_source)
        : source(std::move(data_source))
        , scales(source->lod_scales())
    {
        request.window_state = &state;
        request.snapshot_cache = &cache;
        request.data_source = source.get();
        request.access_policy = &policy;
        request.lod_scales = &scales;
        request.frame_generation = 1;
        request.width = 1000;
    }

    // Sets just the time window. Width, policies and frame_generation stay as the test left them,
    // and state carries over from the previous plan.
    Series_view_plan plan(std::int64_t t_min, std::int64_t t_max)
    {
        request.t_min = t_min;
        request.t_max = t_max;
        return plan_series_window(request);
    }

    std::shared_ptr<Data_source> source;
    std::vector<std::size_t> scales;
    Data_access_policy policy = sample_policy();
    series_window_state_t state;
    frame_snapshot_cache_t cache;
    series_window_plan_request_t request;
};

TEST(Plan_series_window, windows_spans_and_extension)
{
    std::vector<Sample> with_gap = ramp(10);
    // Index 4 is time 40, in the middle of the ten samples.
    with_gap[4].v = nan;
    struct Case {
        char const* name;
        std::vector<Sample> samples;
        std::int64_t t_min;
        std::int64_t t_max;
        std::int32_t hold_last;
        Nonfinite_sample_policy nonfinite;
        std::uint64_t first;
        std::uint64_t window_count;
        bool extended;
        std::vector<drawable_sample_span_t> spans;
    };
    using P = Nonfinite_sample_policy;
    // For 100 to 200, indices 10 to 20 lie inside; one before and two after make 9 to 22, which is
    // 14 samples. A span lists first sample, sample count, first vertex and vertex count. When
    // held, six samples give seven vertices, the extra one at the right edge. The gap at index 4
    // leaves 4 and 5 samples, the second span starting at vertex 4. A window past the data keeps
    // the last sample, index 9.
    Case const cases[] = {
        { "one before and two after", ramp(40), 100, 200, 0, P::GAP, 9, 14, false,
            { { 9, 14, 0, 14 } } },
        { "window at the start", ramp(40), 0, 25, 0, P::GAP, 0, 5, false, { { 0, 5, 0, 5 } } },
        { "held to the right edge", ramp(10), 50, 200, 1, P::GAP, 4, 6, true, { { 4, 6, 0, 7 } } },
        { "no hold, no extension", ramp(10), 50, 200, 0, P::GAP, 4, 6, false, { { 4, 6, 0, 6 } } },
        { "gap splits the spans", with_gap, 0, 90, 0, P::GAP, 0, 10, false,
            { { 0, 4, 0, 4 }, { 5, 5, 4, 5 } } },
        { "window past the data", ramp(10), 500, 600, 0, P::GAP, 9, 1, false, { { 9, 1, 0, 1 } } },
    };
    for (auto const& c : cases) {
        Window_fixture fixture(source_of(c.samples));
        fixture.request.hold_last = c.hold_last;
        fixture.request.nonfinite_policy = std::int32_t(c.nonfinite);
        auto const plan = fixture.plan(c.t_min, c.t_max);
        EXPECT_EQ(plan.first_sample, c.first) << c.name;
        EXPECT_EQ(plan.window_sample_count, c.window_count) << c.name;
        EXPECT_EQ(plan.extended_flag, c.extended) << c.name;
        // The extra vertex sits at the right edge of the window, and the time is 0 when there is
        // none.
        EXPECT_EQ(plan.extension_time, c.extended ? c.t_max : 0) << c.name;
        EXPECT_EQ(plan.spans, c.spans) << c.name;
        // The total is the sum over spans, so it is 9 in the gap case although the window holds 10
        // samples.
        std::uint64_t vertices = 0;
        for (auto const& span : c.spans)
            vertices += span.vertex_count;
        EXPECT_EQ(plan.vertex_count, vertices) << c.name;
        // The snapshot covers the whole source and not the window, so first_sample indexes into it
        // directly.
        EXPECT_EQ(plan.snapshot.count, c.samples.size()) << c.name;
    }
}

TEST(Plan_series_window, hold_previous_draws_the_held_value_flat)
{
    // Hold previous with hold last under SKIP: nothing inside the window, so the last
    // sample before it is drawn alone across the window.
    Window_fixture fixture(source_of({ { 0, 1 }, { 10, 2 }, { 20, nan }, { 500, 3 } }));
    fixture.request.hold_previous = 1;
    fixture.request.hold_last = 1;
    fixture.request.nonfinite_policy = std::int32_t(Nonfinite_sample_policy::SKIP);
    auto const plan = fixture.plan(100, 200);
    // Index 2 at time 20 is nearer to the window but is NaN, so the search goes back to index 1,
    // with value 2. The sample at time 500 is left out.
    EXPECT_EQ(plan.first_sample, 1u);
    EXPECT_EQ(plan.window_sample_count, 1u);
    EXPECT_TRUE(plan.extended_flag);
    // One sample yields two vertices, the sample itself and its repeat at the right edge, which is
    // what makes the line flat.
    EXPECT_EQ(plan.spans, (std::vector<drawable_sample_span_t> { { 1, 1, 0, 2 } }));
}

TEST(Plan_series_window, degenerate_requests_touch_no_data)
{
    auto source = std::make_shared<Counting_source>();
    source->set_data(ramp(10));
    Window_fixture fixture(source);
    // An empty time span, and below it a zero width, return an empty plan before the source is
    // asked for anything, as the snapshot count of 0 shows.
    auto const same = fixture.plan(50, 50);
    EXPECT_EQ(same.vertex_count, 0u);
    fixture.request.width = 0;
    EXPECT_EQ(fixture.plan(0, 50).vertex_count, 0u);
    EXPECT_EQ(source->snapshots, 0);

    fixture.request.window_state = nullptr;
    EXPECT_EQ(fixture.plan(0, 50).vertex_count, 0u);
    fixture.request.window_state = &fixture.state;
    fixture.request.lod_scales = nullptr;
    // State and width are usable again here, so the missing scales alone stop the plan.
    fixture.request.width = 100;
    EXPECT_EQ(fixture.plan(0, 50).vertex_count, 0u);
    EXPECT_EQ(source->snapshots, 0);

    Window_fixture empty(source_of({}));
    EXPECT_EQ(empty.plan(0, 50).vertex_count, 0u);
}

TEST(Plan_series_window, monotonicity_is_checked_once_per_sequence)
{
    struct Case {
        std::vector<Sample> samples;
        bool monotonic;
        std::uint64_t bad_index;
        std::int64_t previous;
        std::int64_t bad;
    };
    // Equal neighbouring times are allowed, as with 2, 2 in the first case. In the second, index 2
    // goes back from 3 to 2, and both times are reported with the index.
    Case const cases[] = {
        { { { 1, 0 }, { 2, 0 }, { 2, 0 }, { 3, 0 } }, true, 0, 0, 0 },
        { { { 1, 0 }, { 3, 0 }, { 2, 0 } }, false, 2, 3, 2 },
    };
    for (auto const& c : cases) {
        Window_fixture fixture(source_of(c.samples));
        Counting_profiler profiler;
        fixture.request.profiler = &profiler;
        auto const plan = fixture.plan(0, 10);
        // A series that is out of order yields no vertices, since a window cannot be searched in
        // unsorted times.
        EXPECT_EQ(plan.vertex_count != 0, c.monotonic);
        EXPECT_EQ(fixture.state.monotonic, c.monotonic);
        EXPECT_TRUE(fixture.state.scanned_in_this_call);
        if (!c.monotonic) {
            EXPECT_EQ(fixture.state.first_bad_index, c.bad_index);
            EXPECT_EQ(fixture.state.previous_timestamp, c.previous);
            EXPECT_EQ(fixture.state.bad_timestamp, c.bad);
        }
        fixture.request.frame_generation = 2;
        // Both the generation and the right edge change, so the plan is not a plain repeat. The
        // scan result is still kept, because the data itself is the same.
        fixture.plan(0, 11);
        EXPECT_FALSE(fixture.state.scanned_in_this_call);
        EXPECT_EQ(profiler.value("renderer.series_window.monotonicity_scan_count"), 1);
        // Scopes must balance on the early way out for unsorted data too.
        EXPECT_EQ(profiler.open, 0);
    }
}

TEST(Plan_series_window, unchanged_frames_answer_from_the_state)
{
    auto source = std::make_shared<Counting_source>();
    source->set_data(ramp(100));
    Window_fixture fixture(source);
    auto const first = fixture.plan(100, 300);
    EXPECT_FALSE(fixture.state.reused);
    // The first plan has nothing to reuse and reads the source once. Later counts are measured
    // against this 1.
    EXPECT_EQ(source->snapshots, 1);

    fixture.request.frame_generation = 2;
    auto const again = fixture.plan(100, 300);
    EXPECT_TRUE(fixture.state.reused);
    EXPECT_EQ(source->snapshots, 1);
    EXPECT_EQ(again.spans, first.spans);
    EXPECT_EQ(again.first_sample, first.first_sample);
    // A reused plan keeps its spans and indices but carries no data pointer, so a caller that
    // needs the samples has to ask for them with need_snapshot.
    EXPECT_EQ(again.snapshot.data, nullptr);

    // A plan that must carry data fetches the snapshot but plans nothing anew.
    fixture.request.frame_generation = 3;
    fixture.request.need_snapshot = 1;
    auto const with_data = fixture.plan(100, 300);
    EXPECT_TRUE(fixture.state.reused);
    EXPECT_EQ(with_data.snapshot.count, 100u);
    EXPECT_EQ(source->snapshots, 2);

    struct Change {
        char const* name;
        void (*apply)(Window_fixture&, Counting_source&);
    };
    // The changes pile up on one fixture, each compared with the plan just before it. The refused
    // cache has to stay last, since it would block reuse for any case after it and hide what that
    // case checks. The new data has the same values as the old, so replanning there depends on the
    // source having been set again and not on its contents.
    Change const changes[] = {
        { "new data", [](Window_fixture&, Counting_source& s) { s.set_data(ramp(100)); } },
        { "new width", [](Window_fixture& f, Counting_source&) { f.request.width = 999; } },
        { "new origin", [](Window_fixture& f, Counting_source&) { f.request.time_origin = 5; } },
        { "cache refused",
            [](Window_fixture& f, Counting_source&) { f.request.cache_allowed = false; } },
    };
    // Starts above the 3 used so far and goes up by one per change, so each plan belongs to a new
    // frame.
    std::uint64_t generation = 10;
    for (auto const& change : changes) {
        change.apply(fixture, *source);
        fixture.request.frame_generation = ++generation;
        fixture.plan(100, 300);
        EXPECT_FALSE(fixture.state.reused) << change.name;
    }
}

TEST(Plan_series_window, level_of_detail_follows_the_pixel_density)
{
    // 4096 base samples 1 ns apart; coarser levels average 4 and 16 of them.
    std::vector<std::vector<Sample>> levels;
    // Gives 4096, 1024 and 256 samples that all span the same time, with sample i of a level at
    // time i * scale.
    for (std::size_t scale : { 1u, 4u, 16u }) {
        std::vector<Sample> samples;
        for (std::size_t i = 0; i < 4096 / scale; ++i)
            samples.push_back({ static_cast<long long>(i * scale), float(i) });
        levels.push_back(std::move(samples));
    }
    struct Case {
        double width;
        std::uint64_t level;
    };
    // Width over about 4096 samples gives the density. At 1024 it is 0.25, and scale 4 brings that
    // to 1. At 64 even scale 16 reaches just 0.25, so the coarsest level is taken. At 2000 it is
    // near 0.49, and 0.49 is closer to 1 than the 1.95 of scale 4, so level 0 stays.
    Case const cases[] = { { 4096, 0 }, { 1024, 1 }, { 256, 2 }, { 64, 2 }, { 2000, 0 } };
    for (auto const& c : cases) {
        Window_fixture fixture(
            std::make_shared<Lod_source>(levels, std::vector<std::size_t> { 1, 4, 16 }));
        Counting_profiler profiler;
        fixture.request.profiler = &profiler;
        fixture.request.width = c.width;
        auto const plan = fixture.plan(0, 4095);
        EXPECT_EQ(plan.level, c.level) << c.width;
        EXPECT_EQ(plan.scale, fixture.scales[c.level]) << c.width;
        EXPECT_GT(plan.vertex_count, 0u) << c.width;

        // Zooming in from a coarse plan switches to a finer level.
        fixture.request.frame_generation = 2;
        // The time window is unchanged and the density rises to about 2 pixels per sample, so the
        // width alone drives the switch. Going from level 2 to 0 counts as one switch, and a plan
        // already at level 0 counts none.
        fixture.request.width = 8192;
        auto const zoomed = fixture.plan(0, 4095);
        EXPECT_EQ(zoomed.level, 0u);
        EXPECT_EQ(profiler.value("renderer.series_window.lod_switch_count"), c.level == 0 ? 0 : 1)
            << c.width;
    }
}

} // namespace
} // namespace kzr::plot::detail
