/*
 * Checks how samples and a time window become vertices, uniform values, buffers and ordered draw
 * commands, with no picture involved. The first tests call single functions on hand-made windows;
 * the others share a fixture that holds a Null QRhi, a renderer, a summing profiler and a list of
 * error messages. There a series map goes through prepare(), which leaves view states and commands
 * behind, and then, in whole frames, through rendering, which uses the commands up. Both fixture
 * helpers empty the profiler first, so its counters speak for the latest frame, while view states
 * and logged errors carry over from frame to frame.
 */
#include "kzr/plot/series_renderer.h"
#include "kzr/plot/stacked_series.h"
#include "series_renderer_test_support.h"

#include <cmath>
#include <cstddef>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kzr::plot {
namespace {

using test::Sample;
using test::series_of;
using gpu_sample_t = Series_renderer::gpu_sample_t;
using P = Nonfinite_sample_policy;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
// Both an extreme input and the time origin that a rejected window must be left with.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Adds up what is recorded under one name until a test clears values, so a counter reported
// several times in a frame reads as that frame's total. Scopes are not timed, only counted: open
// is back at 0 when each begin has met its end.
class Frame_profiler : public Profiler {
public:
    void begin_scope(char const*) override { ++open; }
    void end_scope() override { --open; }
    void record_value(char const* name, double value) override { values[name] += value; }
    // A name that was not recorded reads as 0, the same as one recorded with 0. Looking it up with
    // find() keeps the query from adding an entry.
    double value(std::string const& name) const
    {
        auto const it = values.find(name);
        return it == values.end() ? 0.0 : it->second;
    }
    int open = 0;
    std::map<std::string, double> values;
};

// The origin is t0 rounded down to a multiple of a unit picked by t1 - t0. With a span of two days
// the unit is 3600 s, so t0 = 7300 s gives 7200 s. It has to be a floor and not a truncation:
// -1500 in steps of 1000 becomes -2000, where truncation would give -1000, which lies after t0.
TEST(Series_time_origin, floors_to_a_unit_that_grows_with_the_span)
{
    struct Case {
        std::int64_t t0;
        std::int64_t t1;
        std::int64_t origin;
    };
    // The span from int64_min to int64_max is 2^64 - 1 ns, which a signed 64-bit subtraction
    // cannot hold, so that case also guards the way the span is taken.
    Case const cases[] = {
        // 1 µs for a span of 1.5 ms, 1 s for 1.5 s, 1 ns up to 1 ms.
        { 10'000'123'456'789, 10'000'123'456'789 + 1'500'000, 10'000'123'456'000 },
        { 10'000'123'456'789, 10'000'123'456'789 + 1'500'000'000, 10'000'000'000'000 },
        { 10'000'123'456'789, 10'000'123'456'789 + 1'000'000, 10'000'123'456'789 },
        // Floor division below zero.
        { -1'500, -1'500 + 2'000'000, -2'000 },
        // An hour for two days, a day beyond a year.
        { 7'300'000'000'000, 7'300'000'000'000 + 2 * 86'400'000'000'000, 7'200'000'000'000 },
        { 100'000'000'000'000, 100'000'000'000'000 + 400 * 86'400'000'000'000, 86'400'000'000'000 },
        // An empty or reversed window keeps nanoseconds.
        { 12'345, 12'345, 12'345 },
        { 12'345, 100, 12'345 },
        // The whole int64 range: the day floor would pass the lower limit.
        { int64_min, int64_max, int64_min },
        { int64_min + 5, int64_min + 10, int64_min + 5 },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(detail::series_time_origin(c.t0, c.t1), c.origin) << c.t0 << ".." << c.t1;
    }
}

// The integers are subtracted before anything is rounded. Near 10,000 s neighbouring floats lie
// about 0.001 s apart, so converting each time first and subtracting afterwards would lose the 789
// ns of the third case. The comparison is exact, without the tolerance of EXPECT_FLOAT_EQ, because
// a second rounding can shift the last bit.
TEST(Relative_seconds, one_rounding_over_the_whole_range)
{
    struct Case {
        std::int64_t timestamp;
        std::int64_t origin;
        float seconds;
    };
    Case const cases[] = {
        { 789, 0, 7.89e-7f },
        { 0, 789, -7.89e-7f },
        { 10'000'123'456'789, 10'000'123'456'000, 7.89e-7f },
        { 1, 0, 1e-9f },
        // The difference of the extremes is 2^64 - 1 ns, beyond int64 and exact double.
        { int64_max, int64_min, 18'446'744'073.709551615f },
        { int64_min, int64_max, -18'446'744'073.709551615f },
        { 86'400'000'000'000, 0, 86'400.0f },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(detail::relative_seconds(c.timestamp, c.origin), c.seconds)
            << c.timestamp << " - " << c.origin;
    }
}

TEST(Series_view_uniform, std140_layout_and_window_values)
{
    // A shader reads a uniform block by offset, so a member that moves would feed it wrong values
    // without any compile error. The matrix takes 64 bytes, the colour's four floats follow at 64,
    // and from 80 the scalars go in steps of 4, which also fixes v_max at 92 and height at 100.
    EXPECT_EQ(offsetof(Series_view_t, color), 64u);
    EXPECT_EQ(offsetof(Series_view_t, t_min), 80u);
    EXPECT_EQ(offsetof(Series_view_t, t_max), 84u);
    EXPECT_EQ(offsetof(Series_view_t, v_min), 88u);
    EXPECT_EQ(offsetof(Series_view_t, width), 96u);
    EXPECT_EQ(offsetof(Series_view_t, y_offset), 104u);
    EXPECT_EQ(offsetof(Series_view_t, win_h), 108u);
    EXPECT_EQ(offsetof(Series_view_t, framebuffer_y_up), 112u);

    frame_context_t frame;
    frame.height = 240;
    // glm stores matrices column by column, so column 3, row 0 must come out at flat index 3 * 4 +
    // 0 = 12.
    frame.pmv[3][0] = -1.0f;
    sample_window_t window;
    // Times go into the uniform as seconds from time_origin: 1000 - 2000 ns gives -1e-6 and 3000 -
    // 2000 ns gives 1e-6.
    window.t_min = 1'000;
    window.t_max = 3'000;
    window.time_origin = 2'000;
    window.v_min = -1.0f;
    window.v_max = 4.0f;
    window.width = 300.0f;
    // A strip of 40 pixels that begins at row 200 of a 240 pixel frame. The two heights differ on
    // purpose of the check below: height must be the window's 40 and win_h the frame's 240.
    window.height = 40.0f;
    window.y_offset = 200.0f;
    window.alpha_scale = 0.5f;
    series_data_t series;
    series.color = { 0.2f, 0.4f, 0.6f, 0.8f };
    Series_view_t const view = make_series_view_uniform(frame, series, window);
    EXPECT_EQ(view.pmv[12], -1.0f);
    EXPECT_EQ(view.pmv[0], 1.0f);
    EXPECT_EQ(view.color[2], 0.6f);
    // The series alpha times the window's alpha_scale: 0.8 * 0.5 = 0.4. The other channels are not
    // scaled.
    EXPECT_FLOAT_EQ(view.color[3], 0.4f);
    EXPECT_EQ(view.t_min, -1e-6f);
    EXPECT_EQ(view.t_max, 1e-6f);
    EXPECT_EQ(view.v_min, -1.0f);
    EXPECT_EQ(view.v_max, 4.0f);
    EXPECT_EQ(view.width, 300.0f);
    EXPECT_EQ(view.height, 40.0f);
    EXPECT_EQ(view.y_offset, 200.0f);
    EXPECT_EQ(view.win_h, 240.0f);
    // No QRhi: y down.
    EXPECT_EQ(view.framebuffer_y_up, 0);
    EXPECT_EQ(view.reserved[0] | view.reserved[1] | view.reserved[2], 0);
    // The direct form takes the colour as given.
    EXPECT_EQ(make_series_view_uniform(frame, glm::vec4(1.0f), window).color[3], 1.0f);
}

TEST(Area_contains_position, bands_between_values_and_the_axis_or_the_member_below)
{
    // The view maps 1 s to 100 pixels across and the values 2 to -2 to 100 pixels down, so pixel
    // (25, 37.5) is t = 0.25 s and value 2 - 37.5 * 0.04 = 0.5. The falling edge is at 1 there,
    // which puts the point between the axis and the data.
    sample_window_t window;
    window.t_min = 0;
    window.t_max = 1'000'000'000;
    window.width = 100.0f;
    window.height = 100.0f;
    window.v_min = -2.0f;
    window.v_max = 2.0f;
    std::vector<detail::builtin_segment_span_t> const spans { { 0, 2 } };
    // A vertex is the time in seconds, the drawn value, then the lower and upper end of its band.
    // Without stacking the last three are equal and the fill runs to zero instead, so
    // window.stacked decides how the same fields are read.
    std::vector<gpu_sample_t> const crossing { { 0.0f, 2.0f, 2.0f, 2.0f },
        { 1.0f, -2.0f, -2.0f, -2.0f } };
    // Stacked on a member whose top is 1.
    std::vector<gpu_sample_t> const stacked { { 0.0f, 2.0f, 1.0f, 2.0f },
        { 1.0f, 2.0f, 1.0f, 2.0f } };
    struct Case {
        char const* name;
        std::vector<gpu_sample_t> const* samples;
        std::int32_t hold_previous;
        bool is_stacked;
        glm::dvec2 position;
        bool inside;
    };
    // The right edge is exclusive: x = 100 in a view 100 wide is outside. A band of no height
    // contains nothing, as at (50, 50), where the edge crosses the axis. With steps the value 2
    // holds until the second sample, so (75, 12.5), which is value 1.5, is inside although the
    // sloping edge is at -1 there.
    Case const cases[] = {
        { "under the falling edge", &crossing, 0, false, { 25, 37.5 }, true },
        { "above the falling edge", &crossing, 0, false, { 25, 12.5 }, false },
        { "below the axis after the crossing", &crossing, 0, false, { 75, 62.5 }, true },
        { "above the axis after the crossing", &crossing, 0, false, { 75, 37.5 }, false },
        { "empty band at the crossing", &crossing, 0, false, { 50, 50 }, false },
        { "right of the view", &crossing, 0, false, { 100, 50 }, false },
        { "above the view", &crossing, 0, false, { 25, -1 }, false },
        { "steps hold the first value", &crossing, 1, false, { 75, 12.5 }, true },
        { "stacked band", &stacked, 0, true, { 50, 12.5 }, true },
        { "below the stacked band", &stacked, 0, true, { 50, 37.5 }, false },
    };
    for (Case const& c : cases) {
        // One window serves all the cases, so both switches are set again each time.
        window.hold_previous = c.hold_previous;
        window.stacked = c.is_stacked;
        EXPECT_EQ(Series_renderer::area_contains_position(window, *c.samples, spans, c.position),
            c.inside)
            << c.name;
    }
}

// QRhi's Null backend accepts buffers, uploads and passes without a GPU, so these tests count and
// inspect what the renderer asks for on any host. Tests with several cases may replace m_renderer;
// the configuration, profiler and error list stay.
class Series_renderer_null : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_frames = test::Rhi_frames::create(QRhi::Null, QSize(100, 100));
        // A fatal failure here makes gtest skip the test body, which uses m_frames without asking.
        // TearDown still runs, and resetting empty pointers does no harm.
        ASSERT_TRUE(m_frames);
        m_renderer = std::make_unique<Series_renderer>();
        m_config.profiler = m_profiler;
        m_config.log_error = [this](std::string const& message) { m_errors.push_back(message); };
    }
    void TearDown() override
    {
        // The renderer goes first because it holds buffers made on the QRhi that comes from
        // m_frames, and QRhi resources have to be gone before their QRhi is.
        m_renderer.reset();
        m_frames.reset();
    }

    // The context points at m_config instead of copying it, so a test can change a setting between
    // two frames and pass the same context again.
    frame_context_t frame(std::int64_t t_min, std::int64_t t_max) const
    {
        frame_context_t context = m_frames->context(t_min, t_max);
        context.config_ptr = &m_config;
        return context;
    }

    // Runs a whole frame, recording included, so commands() is of no use afterwards; prepare_only
    // is the one to call when commands are to be read. Buffers, view states and the recording of
    // custom layers can be checked after this one.
    void run(frame_context_t const& context, detail::series_map_t const& series)
    {
        m_profiler->values.clear();
        m_frames->run(*m_renderer, context, series);
    }

    // The prepared commands of the last frame, as (view, order, series id, style, outline).
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (auto const& command : m_renderer->draw_commands()) {
            // For example 0:-10:4:4 is the main view, order -10, series 4, style 4, which is a
            // fill. Lines show order 0 and style 2, dots order 10 and style 1, and the preview
            // strip has view 1. A custom layer shows style 0, and a stack's outline ends in o.
            out.push_back(std::to_string(command.view_kind) + ":" + std::to_string(command.order)
                + ":" + std::to_string(command.series_id) + ":"
                + std::to_string(std::uint32_t(command.style)) + (command.outline ? "o" : ""));
        }
        return out;
    }

    // Commands as prepare leaves them; render drops them.
    void prepare_only(frame_context_t context, detail::series_map_t const& series)
    {
        QRhiCommandBuffer* cb = nullptr;
        // A fatal assertion in a helper returns from the helper only, and the test goes on with
        // whatever the previous frame left.
        ASSERT_EQ(m_frames->rhi()->beginOffscreenFrame(&cb), QRhi::FrameOpSuccess);
        QRhiResourceUpdateBatch* updates = m_frames->rhi()->nextResourceUpdateBatch();
        context.rhi = m_frames->rhi();
        context.command_buffer = cb;
        context.render_target = m_frames->target();
        context.resource_updates = updates;
        m_profiler->values.clear();
        m_renderer->prepare(context, series);
        // The pass draws nothing, but beginPass is what takes the update batch: it submits the
        // uploads that prepare() queued and gives the batch back to the QRhi.
        cb->beginPass(m_frames->target(), Qt::black, { 1.0f, 0 }, updates);
        cb->endPass();
        m_frames->rhi()->endOffscreenFrame();
    }

    std::unique_ptr<test::Rhi_frames> m_frames;
    std::unique_ptr<Series_renderer> m_renderer;
    std::shared_ptr<Frame_profiler> m_profiler = std::make_shared<Frame_profiler>();
    Plot_config m_config;
    std::vector<std::string> m_errors;
};

// Each case gives samples and expects three things: the vertices, the runs among them that are
// joined, and the separate vertex list for lines. Times are seconds from the window's origin, so
// 10 ns becomes 1e-8.
TEST_F(Series_renderer_null, converts_planned_windows_into_vertices_and_line_windows)
{
    // Well past 10,000 s, where a float of absolute seconds could not tell these samples apart.
    // The window spans 1.5 ms, so the origin is floored to a whole microsecond and the first
    // sample keeps 789 ns, or 7.89e-7.
    constexpr std::int64_t far = 10'000'123'456'789;
    struct Case {
        char const* name;
        std::vector<Sample> samples;
        std::int64_t t_min;
        std::int64_t t_max;
        std::int32_t hold_previous;
        std::int32_t hold_last;
        P nonfinite;
        // GAP and SKIP both leave the NaN sample out and give the same four vertices; only the
        // runs differ, {0, 2} and {2, 2} against a single {0, 4}. ZERO keeps a vertex with value
        // 0. Holding the last value adds one vertex at the window's end: t_max = 40 gives 4e-8
        // with the value 2 again.
        std::vector<gpu_sample_t> vertices;
        std::vector<detail::builtin_segment_span_t> line_runs;
        // Each run has its first and last vertex repeated. Three samples make 3 + 2 = 5 entries,
        // and two runs of two make 2 * (2 + 2) = 8. Steps add a corner for each segment, at the
        // new time with the old value: 3 + 2 + 2 = 7.
        std::vector<gpu_sample_t> line_window;
    };
    auto const v = [](float x, float y) { return gpu_sample_t { x, y, y, y }; };
    Case const cases[] = {
        { "line", { { 0, 1 }, { 10, 3 }, { 20, 2 } }, 0, 20, 0, 0, P::GAP,
            { v(0, 1), v(1e-8f, 3), v(2e-8f, 2) }, { { 0, 3 } },
            { v(0, 1), v(0, 1), v(1e-8f, 3), v(2e-8f, 2), v(2e-8f, 2) } },
        { "steps expand to corners", { { 0, 1 }, { 10, 3 }, { 20, 2 } }, 0, 20, 1, 0, P::GAP,
            { v(0, 1), v(1e-8f, 3), v(2e-8f, 2) }, { { 0, 3 } },
            { v(0, 1), v(0, 1), v(1e-8f, 1), v(1e-8f, 3), v(2e-8f, 3), v(2e-8f, 2), v(2e-8f, 2) } },
        { "a gap splits the line", { { 0, 1 }, { 10, 2 }, { 20, nan }, { 30, 3 }, { 40, 4 } }, 0,
            40, 0, 0, P::GAP, { v(0, 1), v(1e-8f, 2), v(3e-8f, 3), v(4e-8f, 4) },
            { { 0, 2 }, { 2, 2 } },
            { v(0, 1), v(0, 1), v(1e-8f, 2), v(1e-8f, 2), v(3e-8f, 3), v(3e-8f, 3), v(4e-8f, 4),
                v(4e-8f, 4) } },
        { "skipped samples join", { { 0, 1 }, { 10, 2 }, { 20, nan }, { 30, 3 }, { 40, 4 } }, 0, 40,
            0, 0, P::SKIP, { v(0, 1), v(1e-8f, 2), v(3e-8f, 3), v(4e-8f, 4) }, { { 0, 4 } },
            { v(0, 1), v(0, 1), v(1e-8f, 2), v(3e-8f, 3), v(4e-8f, 4), v(4e-8f, 4) } },
        { "zeroed samples stay", { { 0, 1 }, { 10, nan }, { 20, 2 } }, 0, 20, 0, 0, P::ZERO,
            { v(0, 1), v(1e-8f, 0), v(2e-8f, 2) }, { { 0, 3 } },
            { v(0, 1), v(0, 1), v(1e-8f, 0), v(2e-8f, 2), v(2e-8f, 2) } },
        { "the last value held to the edge", { { 0, 1 }, { 10, 2 } }, 0, 40, 0, 1, P::GAP,
            { v(0, 1), v(1e-8f, 2), v(4e-8f, 2) }, { { 0, 3 } },
            { v(0, 1), v(0, 1), v(1e-8f, 2), v(4e-8f, 2), v(4e-8f, 2) } },
        { "far from zero, relative to a microsecond origin",
            { { far, 1 }, { far + 500'000, 2 }, { far + 1'000'000, 3 } }, far, far + 1'500'000, 0,
            0, P::GAP, { v(7.89e-7f, 1), v(5.00789e-4f, 2), v(1.000789e-3f, 3) }, { { 0, 3 } },
            { v(7.89e-7f, 1), v(7.89e-7f, 1), v(5.00789e-4f, 2), v(1.000789e-3f, 3),
                v(1.000789e-3f, 3) } },
    };
    for (Case const& c : cases) {
        // Every case uses series id 1, so a kept renderer would bring the previous case's view
        // state and buffers along.
        m_renderer = std::make_unique<Series_renderer>();
        auto builder = series_of(c.samples, Display_style::LINE);
        builder.hold_previous(c.hold_previous).hold_last(c.hold_last).nonfinite_policy(c.nonfinite);
        detail::series_map_t const series { { 1, builder.build() } };
        prepare_only(frame(c.t_min, c.t_max), series);
        auto const* state = m_renderer->view_state(1);
        ASSERT_TRUE(state) << c.name;
        EXPECT_TRUE(state->main.valid) << c.name;
        EXPECT_EQ(state->main.samples, c.vertices) << c.name;
        EXPECT_EQ(state->main.line_window, c.line_window) << c.name;
        ASSERT_EQ(m_renderer->draw_commands().size(), 1u) << c.name;
        EXPECT_EQ(m_renderer->draw_commands()[0].segment_spans, c.line_runs) << c.name;
        EXPECT_EQ(m_renderer->draw_commands()[0].style, Display_style::LINE) << c.name;
        // Four floats make 16 bytes a vertex, here and in the line window. The line window is
        // counted apart, so its padding and step corners do not show in sample_bytes.
        EXPECT_EQ(state->main.sample_bytes, 16 * c.vertices.size()) << c.name;
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.line_window_bytes"),
            16.0 * double(c.line_window.size()))
            << c.name;
    }
}

// A line or a fill needs two vertices to span anything. All three styles are asked for, and the
// one command left is the dots'.
TEST_F(Series_renderer_null, one_sample_draws_a_dot_and_no_line_or_area)
{
    auto const all = Display_style::DOTS | Display_style::LINE | Display_style::AREA;
    detail::series_map_t const series { { 1, series_of({ { 50, 0.5f } }, all).build() } };
    prepare_only(frame(0, 100), series);
    EXPECT_EQ(commands(), (std::vector<std::string> { "0:10:1:1" }));
}

TEST_F(Series_renderer_null, unchanged_frames_upload_nothing_and_buffers_only_grow)
{
    // The series map stays the same throughout. The data changes only through this source, so the
    // renderer has to notice a change from the source and not from a new series object.
    auto const source = test::source_of({});
    auto const ramp = [](std::size_t count) {
        std::vector<Sample> samples;
        // Timestamps run from 0 to count - 1, well inside the window of 0 to 1000 ns, so each
        // sample is uploaded and the byte counts follow from the count.
        for (std::size_t i = 0; i < count; ++i)
            samples.push_back({ (long long)(i), float(i) });
        return samples;
    };
    Rhi_series_builder builder;
    builder.style(Display_style::LINE | Display_style::DOTS)
        .data_source(source)
        .access(test::sample_policy());
    detail::series_map_t const series { { 1, builder.build() } };
    frame_context_t const context = frame(0, 1'000);

    // Ten samples need 160 bytes and get 200. Twelve need 192 and still fit; thirteen need 208, so
    // a buffer of 20 * 13 = 260 replaces the old one. Five samples afterwards stay in it. The
    // repeated counts are frames in which nothing changed.
    struct Step {
        std::size_t samples;
        bool upload;
        std::uint64_t capacity;
        bool new_buffer;
    };
    // Sizes 20 n bytes; kept while 16 n fits; never shrunk.
    Step const steps[] = {
        { 10, true, 200, true },
        { 10, false, 200, false },
        { 12, true, 200, false },
        { 13, true, 260, true },
        { 5, true, 260, false },
        { 5, false, 260, false },
    };
    QRhiBuffer const* previous = nullptr;
    std::size_t current = 0;
    for (Step const& step : steps) {
        // set_data is left out when the count repeats; that is what makes such a step an unchanged
        // frame.
        if (step.samples != current) {
            source->set_data(ramp(step.samples));
            current = step.samples;
        }
        run(context, series);
        auto const* state = m_renderer->view_state(1);
        ASSERT_TRUE(state && state->main.buffers);
        std::string const name = std::to_string(step.samples) + " samples";
        EXPECT_EQ(m_profiler->value("renderer.frame.sample_upload_count"), step.upload ? 1 : 0)
            << name;
        EXPECT_EQ(m_profiler->value("renderer.frame.uploaded_sample_bytes"),
            step.upload ? 16.0 * double(step.samples) : 0.0)
            << name;
        // The samples are the primary upload, so both counters must agree; the line window has its
        // own.
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.primary_count"),
            m_profiler->value("renderer.frame.sample_upload_count"))
            << name;
        // A line and a dots uniform block every frame.
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.uniform_bytes"), 288) << name;
        // The 288 bytes above are these two blocks of 144. They are written even in a frame that
        // uploads no samples.
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.uniform_count"), 2) << name;
        // The line window follows every fresh upload.
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.line_window_count"), step.upload ? 1 : 0)
            << name;
        // With fresh data the total is two uniform blocks, the samples and the line window, 4 in
        // all; without it only the 2 uniform blocks remain.
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.total_count"), 2 + (step.upload ? 2 : 0))
            << name;
        EXPECT_EQ(m_profiler->value("renderer.frame.upload.known_custom_count"), 0) << name;
        EXPECT_EQ(state->main.sample_capacity, step.capacity) << name;
        QRhiBuffer const* buffer = state->main.buffers->sample_buffer.get();
        EXPECT_EQ(buffer != previous, step.new_buffer) << name;
        previous = buffer;
        // Any scope the frame left open would show here, also on the path that skips the upload.
        EXPECT_EQ(m_profiler->open, 0) << name;
    }
}

// Calls the sample upload directly with hand-made windows. A window is taken only if its spans,
// counts and snapshot agree with each other; otherwise the view state is reset, so that nothing
// stale is drawn or reused.
TEST_F(Series_renderer_null, inconsistent_windows_and_the_vertex_limit_invalidate)
{
    std::vector<Sample> const samples { { 0, 1 }, { 10, 2 }, { 20, 3 }, { 30, 4 } };
    Data_access_policy const policy = test::sample_policy();
    // A consistent window over the four samples, which each case copies and then spoils in one
    // respect. It only points at samples and policy, so both must live as long as the windows do.
    sample_window_t base;
    base.snapshot.data = reinterpret_cast<std::byte const*>(samples.data());
    base.snapshot.count = samples.size();
    base.snapshot.stride = sizeof(Sample);
    base.access = &policy;
    base.first_sample = 0;
    base.window_sample_count = 4;
    base.vertex_count = 4;
    // First sample, sample count, first vertex, vertex count. Spans have to stay inside the window
    // and follow each other without holes: { 1, 4, 0, 4 } would end at sample 5 of 4, and after {
    // 0, 2, 0, 2 } the next one must start at vertex 2.
    base.spans = { { 0, 4, 0, 4 } };
    base.t_max = 30;

    struct Case {
        char const* name;
        // A plain function pointer, so the lambdas cannot capture; each works on the window it is
        // given.
        void (*change)(sample_window_t&);
        bool valid;
    };
    Case const cases[] = {
        { "consistent", [](sample_window_t&) {}, true },
        { "two spans", [](sample_window_t& w) { w.spans = { { 0, 2, 0, 2 }, { 2, 2, 2, 2 } }; },
            true },
        { "extended by one",
            [](sample_window_t& w) {
                // An extension is one extra vertex after the last sample. The flag, the total and
                // the last span must all tell of it: 4 samples, 5 vertices.
                w.extended = 1;
                w.vertex_count = 5;
                w.spans = { { 0, 4, 0, 5 } };
            },
            true },
        { "extended by two", [](sample_window_t& w) { w.extended = 2; }, false },
        { "no spans", [](sample_window_t& w) { w.spans.clear(); }, false },
        { "window past the snapshot", [](sample_window_t& w) { w.window_sample_count = 5; },
            false },
        { "span outside the window", [](sample_window_t& w) { w.spans = { { 1, 4, 0, 4 } }; },
            false },
        { "span not at the running total",
            [](sample_window_t& w) { w.spans = { { 0, 2, 0, 2 }, { 2, 2, 1, 2 } }; }, false },
        { "empty span", [](sample_window_t& w) { w.spans = { { 0, 0, 0, 0 }, { 0, 4, 0, 4 } }; },
            false },
        { "total short of the vertex count", [](sample_window_t& w) { w.vertex_count = 5; },
            false },
        { "extension vertex without the flag",
            [](sample_window_t& w) { w.spans = { { 0, 4, 0, 5 } }; }, false },
        { "no timestamp accessor",
            [](sample_window_t& w) {
                // Static because the window keeps only its address, which must still be good after
                // the lambda returns.
                static Data_access_policy const empty;
                w.access = &empty;
            },
            false },
        // Checked before anything is read: the snapshot only claims that many samples.
        { "2^28 vertices",
            [](sample_window_t& w) {
                // 2^28 vertices of 16 bytes come to 2^32 bytes, just more than the 32-bit size a
                // QRhi buffer can be given.
                std::uint64_t const n = std::uint64_t(1) << 28;
                w.snapshot.count = std::size_t(n);
                w.window_sample_count = n;
                w.vertex_count = n;
                w.spans = { { 0, n, 0, n } };
            },
            false },
    };
    frame_context_t context = frame(0, 30);
    // Taken outside a frame: uploads are queued in it but no pass submits them, so release() at
    // the end of the test has to hand it back.
    QRhiResourceUpdateBatch* updates = m_frames->rhi()->nextResourceUpdateBatch();
    context.rhi = m_frames->rhi();
    context.resource_updates = updates;
    for (Case const& c : cases) {
        Series_renderer::vbo_view_state_t state;
        // Set to values that a rejection must overwrite. With a fresh state's own values the
        // checks below could pass without any reset having taken place.
        state.window_state->time_origin = 5;
        state.line_window_dirty = false;
        sample_window_t window = base;
        c.change(window);
        EXPECT_EQ(Series_renderer::rhi_prepare_series_view_samples(context, state, window, false),
            c.valid)
            << c.name;
        EXPECT_EQ(state.valid, c.valid) << c.name;
        EXPECT_EQ(state.sample_bytes, c.valid ? 16 * window.vertex_count : 0) << c.name;
        if (!c.valid) {
            // The next frame plans afresh.
            EXPECT_EQ(state.window_state->time_origin, int64_min) << c.name;
            EXPECT_TRUE(state.line_window_dirty) << c.name;
            EXPECT_TRUE(state.samples.empty()) << c.name;
        }
    }

    // An unusable snapshot keeps what is on the GPU; a reuse uploads nothing.
    Series_renderer::vbo_view_state_t state;
    // This is the only upload for this state. The call with stride 0 and the one with the reuse
    // flag must both succeed on what it left behind, hence the upload count of 1.
    ASSERT_TRUE(Series_renderer::rhi_prepare_series_view_samples(context, state, base, false));
    sample_window_t unusable = base;
    unusable.snapshot.stride = 0;
    EXPECT_TRUE(Series_renderer::rhi_prepare_series_view_samples(context, state, unusable, false));
    EXPECT_TRUE(Series_renderer::rhi_prepare_series_view_samples(context, state, base, true));
    EXPECT_EQ(state.sample_upload_count, 1u);
    // Nothing without a QRhi; nothing to draw invalidates.
    frame_context_t no_rhi = context;
    no_rhi.rhi = nullptr;
    EXPECT_FALSE(Series_renderer::rhi_prepare_series_view_samples(no_rhi, state, base, false));
    // A window with no vertices is refused like a broken one, even though the state held good
    // samples until now.
    sample_window_t empty = base;
    empty.vertex_count = 0;
    EXPECT_FALSE(Series_renderer::rhi_prepare_series_view_samples(context, state, empty, false));
    EXPECT_FALSE(state.valid);
    updates->release();
}

TEST_F(Series_renderer_null, commands_go_by_view_then_layer_then_series)
{
    auto const all = Display_style::DOTS | Display_style::LINE | Display_style::AREA;
    std::vector<Sample> const samples { { 0, 0.2f }, { 50, 0.6f }, { 100, 0.4f } };
    // A line with a strip of its own: dots over other data.
    auto const preview_dots = [&samples] {
        // A copy of the built record, since the preview settings are added to it by hand before it
        // is shared again.
        auto record = *series_of(samples, Display_style::LINE).build();
        series_preview_config_t preview;
        preview.data_source = test::source_of({ { 0, 0.5f }, { 100, 0.5f } });
        preview.style = Display_style::DOTS;
        record.preview_config = preview;
        return std::make_shared<rhi_series_data_t>(record);
    };
    // The ids are chosen to show each sorting key: 4 has every layer, 7 has two, 9 has no style
    // and so no command, and 11 is a line in the main view but dots in the strip.
    detail::series_map_t const series {
        { 4, series_of(samples, all).build() },
        { 7, series_of(samples, Display_style::LINE | Display_style::AREA).build() },
        { 9, series_of(samples, Display_style::NONE).build() },
        { 11, preview_dots() },
    };
    frame_context_t context = frame(0, 100);
    // The strip takes the last 20 of 100 rows, which is why its window starts at 80.
    context.preview_height_px = 20.0;
    m_config.preview_visibility = 0.5;
    prepare_only(context, series);
    // The view counts first, so every main command precedes the strip's. Within a view come fills
    // at -10, lines at 0 and dots at 10, and the series id settles ties. Drawing goes in this
    // order, so later entries lie on top.
    EXPECT_EQ(commands(),
        (std::vector<std::string> { "0:-10:4:4", "0:-10:7:4", "0:0:4:2", "0:0:7:2", "0:0:11:2",
            "0:10:4:1", "1:-10:4:4", "1:-10:7:4", "1:0:4:2", "1:0:7:2", "1:10:4:1", "1:10:11:1" }));
    // 0.5 is from the strip's own source; the main data begins with 0.2.
    EXPECT_EQ(m_renderer->view_state(11)->preview.samples.front().y, 0.5f);
    // Counted from 0, entry 10 is the strip's dots of series 4. They carry the faded alpha
    // already: 1.0 * 0.5.
    auto const& preview = m_renderer->draw_commands()[10];
    EXPECT_EQ(preview.window.y_offset, 80.0f);
    EXPECT_EQ(preview.window.height, 20.0f);
    EXPECT_EQ(preview.window.width, 100.0f);
    EXPECT_EQ(preview.window.alpha_scale, 0.5f);
    EXPECT_FLOAT_EQ(preview.color.a, 0.5f);

    // A hidden strip plans no preview.
    m_config.preview_visibility = 0.0;
    // The same context again: it sees the new visibility through its pointer to m_config. The six
    // commands left are the main view's.
    prepare_only(context, series);
    EXPECT_EQ(commands().size(), 6u);
}

// Fills take 0.3 of the series alpha, so red at 0.8 ends at 0.8 * 0.3 = 0.24, while lines and dots
// keep theirs. In dark mode one particular blue is swapped for a lighter one, in fills only.
TEST_F(Series_renderer_null, colours_and_widths_of_the_built_ins)
{
    // The colour that dark mode replaces. The red beside it shows that other fills keep their red,
    // green and blue.
    glm::vec4 const blue { 0.16f, 0.45f, 0.64f, 1.0f };
    glm::vec4 const red { 1.0f, 0.0f, 0.0f, 0.8f };
    struct Case {
        char const* name;
        bool dark;
        glm::vec4 color;
        Display_style style;
        glm::vec4 expected;
    };
    Case const cases[] = {
        { "default blue fill in dark mode", true, blue, Display_style::AREA,
            { 0.3f, 0.63f, 0.88f, 0.3f } },
        { "default blue fill in light mode", false, blue, Display_style::AREA,
            { 0.16f, 0.45f, 0.64f, 0.3f } },
        { "other fill in dark mode", true, red, Display_style::AREA, { 1.0f, 0.0f, 0.0f, 0.24f } },
        { "line keeps its colour", true, blue, Display_style::LINE, blue },
        { "dots keep theirs", false, red, Display_style::DOTS, red },
    };
    std::vector<Sample> const samples { { 0, 0.2f }, { 100, 0.4f } };
    for (Case const& c : cases) {
        auto builder = series_of(samples, c.style);
        builder.color(c.color);
        frame_context_t context = frame(0, 100);
        context.dark_mode = c.dark;
        prepare_only(context, { { 1, builder.build() } });
        ASSERT_EQ(m_renderer->draw_commands().size(), 1u) << c.name;
        auto const& command = m_renderer->draw_commands()[0];
        // A tolerance is needed because the alpha is a product of floats.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(command.color[i], c.expected[i], 1e-6) << c.name << " channel " << i;
        EXPECT_EQ(command.line_width, 1.0f) << c.name;
    }
}

// Follows one group through its life on a single renderer: composed, unchanged, refused, composed
// again, and down to one member. The steps build on each other, so their order matters.
TEST_F(Series_renderer_null, stacks_draw_stacked_values_and_one_outline_on_top)
{
    // All members share the timestamps 0, 50 and 100, and each is constant, so the stacked sums
    // can be worked out by hand.
    auto const member = [](float value, std::int32_t hold_previous) {
        auto builder =
            series_of({ { 0, value }, { 50, value }, { 100, value } }, Display_style::AREA);
        builder.stack_group(1).hold_previous(hold_previous);
        return builder.build();
    };
    detail::series_map_t series { { 1, member(1, 0) }, { 2, member(2, 0) }, { 3, member(3, 0) } };
    frame_context_t context = frame(0, 100);
    context.dark_mode = true;
    context.v_max = 6.0f;
    prepare_only(context, series);
    // One fill for each member, then a single outline that belongs to the top member. Its order of
    // 20 puts it above dots as well, which have 10.
    EXPECT_EQ(commands(),
        (std::vector<std::string> { "0:-10:1:4", "0:-10:2:4", "0:-10:3:4", "0:20:3:2o" }));
    auto const& outline = m_renderer->draw_commands().back();
    EXPECT_EQ(outline.color, m_config.dark_palette.text);
    // Wider than the 1.0 that the built-in line gets from the same configuration.
    EXPECT_EQ(outline.line_width, 3.0f);
    EXPECT_TRUE(outline.window.stacked);
    // Each member drawn at its top, with the band down to the member below.
    struct Expected {
        int id;
        float base;
        float top;
    };
    // With values 1, 2 and 3 the tops add up to 1, 3 and 6, and each base is the top of the member
    // before, starting at 0.
    for (Expected const e : { Expected { 1, 0, 1 }, Expected { 2, 1, 3 }, Expected { 3, 3, 6 } }) {
        auto const* state = m_renderer->view_state(e.id);
        ASSERT_TRUE(state);
        ASSERT_EQ(state->main.samples.size(), 3u) << e.id;
        for (gpu_sample_t const& sample : state->main.samples) {
            EXPECT_EQ(sample.y, e.top) << e.id;
            EXPECT_EQ(sample.y_min, e.base) << e.id;
            EXPECT_EQ(sample.y_max, e.top) << e.id;
        }
    }
    auto const& status = m_renderer->stack_statuses().at({ 1, Series_view_kind::MAIN });
    EXPECT_EQ(status.state, 1);
    EXPECT_EQ(status.member_series_ids, (std::vector<std::int32_t> { 1, 2, 3 }));
    ASSERT_EQ(m_renderer->stack_sources().at(1).size(), 3u);
    EXPECT_EQ(m_renderer->stack_sources().at(1)[2].output.count, 3u);
    EXPECT_EQ(m_profiler->value("renderer.stacking.exact_group_count"), 1);

    // An unchanged frame answers from the stored outputs and uploads nothing.
    prepare_only(context, series);
    EXPECT_EQ(m_profiler->value("renderer.stacking.cache_hit_count"), 1);
    EXPECT_EQ(m_profiler->value("renderer.frame.sample_upload_count"), 0);
    EXPECT_EQ(commands().size(), 4u);

    // Mixed interpolation: nothing of the group is drawn, and it is said once.
    series[2] = member(2, 1);
    prepare_only(context, series);
    prepare_only(context, series);
    EXPECT_TRUE(commands().empty());
    auto const& failed = m_renderer->stack_statuses().at({ 1, Series_view_kind::MAIN });
    EXPECT_EQ(failed.state, 2);
    EXPECT_EQ(failed.reason, detail::stack_mixed_interpolation);
    EXPECT_TRUE(m_renderer->stack_sources().empty());
    // One message for two failing frames: the renderer remembers what it has already reported for
    // the group.
    EXPECT_EQ(m_errors,
        (std::vector<std::string> {
            "Stack composition suppressed: mixed interpolation (group 1)" }));
    EXPECT_TRUE(m_renderer->view_state(2)->main.stack_suppressed);

    // Composed again as soon as it can be.
    series[2] = member(2, 0);
    prepare_only(context, series);
    EXPECT_EQ(commands().size(), 4u);
    // Still the one message from before; recovering is not reported as an error.
    EXPECT_EQ(m_errors.size(), 1u);

    // Alone in its group, a member draws its own samples again.
    series.erase(1);
    series.erase(2);
    prepare_only(context, series);
    EXPECT_EQ(commands(), (std::vector<std::string> { "0:-10:3:4" }));
    // It was 6 while stacked. The y_min below was 3 in the stack too, there as the base and here
    // as the sample's own value, so y is the check that tells the two apart.
    EXPECT_EQ(m_renderer->view_state(3)->main.samples.front().y, 3.0f);
    EXPECT_EQ(m_renderer->view_state(3)->main.samples.front().y_min, 3.0f);
}

TEST_F(Series_renderer_null, view_states_follow_the_series_map_and_the_qrhi)
{
    std::vector<Sample> const samples { { 0, 0.2f }, { 100, 0.4f } };
    auto builder = series_of(samples, Display_style::LINE);
    detail::series_map_t series { { 1, builder.build() }, { 2, builder.build() } };
    frame_context_t const context = frame(0, 100);
    run(context, series);
    ASSERT_TRUE(m_renderer->view_state(2));
    // Kept only to compare addresses: removing series 2 must not cost series 1 its buffer.
    QRhiBuffer const* first = m_renderer->view_state(1)->main.buffers->sample_buffer.get();

    // A removed series loses its buffers in the next frame.
    series.erase(2);
    run(context, series);
    EXPECT_FALSE(m_renderer->view_state(2));
    EXPECT_EQ(m_renderer->view_state(1)->main.buffers->sample_buffer.get(), first);

    // A new stack group starts from a fresh state.
    builder.stack_group(5);
    // The samples are the same as before, so the upload counted below can only come from the view
    // state having been made anew.
    series[1] = builder.build();
    run(context, series);
    EXPECT_EQ(m_renderer->view_state(1)->stack_group, 5);
    EXPECT_EQ(m_profiler->value("renderer.frame.sample_upload_count"), 1);

    // Another QRhi: everything is made again on it.
    auto other = test::Rhi_frames::create(QRhi::Null, QSize(100, 100));
    ASSERT_TRUE(other);
    frame_context_t moved = other->context(0, 100);
    moved.config_ptr = &m_config;
    // This frame does not go through the fixture's run(), so the counters and the config pointer
    // are set by hand.
    m_profiler->values.clear();
    other->run(*m_renderer, moved, series);
    EXPECT_EQ(m_profiler->value("renderer.frame.sample_upload_count"), 1);
    EXPECT_EQ(m_profiler->value("renderer.frame.gpu_buffer_allocation_count"), 3);
    // The renderer's buffers now belong to the QRhi of other, a local that goes away before
    // TearDown runs, so the renderer has to be dropped here.
    m_renderer.reset();
}

TEST_F(Series_renderer_null, frames_without_a_plot_area_or_qrhi_record_nothing)
{
    detail::series_map_t const series { { 1,
        series_of({ { 0, 0.2f }, { 100, 0.4f } }, Display_style::LINE).build() } };
    // No QRhi: planning and stack feedback still run, nothing is kept for recording.
    frame_context_t context = frame(0, 100);
    m_renderer->render(context, series);
    // The generation counts frames that get as far as planning. It reaches 1 here and is still 1
    // after the frame with zero width, which is turned away earlier.
    EXPECT_EQ(m_renderer->frame_generation(), 1u);
    EXPECT_TRUE(m_renderer->draw_commands().empty());
    // The view state exists because the series was planned, but without a QRhi it holds nothing to
    // draw.
    EXPECT_FALSE(m_renderer->view_state(1)->main.valid);

    m_frames->set_plot_area(0.0, 100.0);
    prepare_only(frame(0, 100), series);
    EXPECT_EQ(m_renderer->frame_generation(), 1u);
    EXPECT_FALSE(m_renderer->prepared());

    // A range-only policy gives built-ins nothing to read.
    m_frames->set_plot_area(100.0, 100.0);
    // It has a timestamp and a range accessor but none for a single value, which is what the
    // built-in styles draw.
    Data_access_policy range_only;
    range_only.timestamp = [](void const* p) { return static_cast<Sample const*>(p)->t; };
    range_only.range = [](void const* p) {
        float const v = static_cast<Sample const*>(p)->v;
        return std::pair { v, v + 1.0f };
    };
    auto builder = series_of({ { 0, 0.2f }, { 100, 0.4f } }, Display_style::LINE);
    builder.access(range_only);
    prepare_only(frame(0, 100), { { 1, builder.build() } });
    // Unlike the frame with zero width, this one counts as prepared; it is only the series that
    // yields no command.
    EXPECT_TRUE(m_renderer->prepared());
    EXPECT_TRUE(m_renderer->draw_commands().empty());
}

// Two levels of one ramp: every sample, and every tenth.
class Two_level_source : public Data_source {
public:
    Two_level_source()
    {
        // The end is included, so the levels hold 1001 and 101 samples, and both reach t = 1000.
        for (int i = 0; i <= 1000; ++i) {
            m_levels[0].push_back({ i, float(i) });
            if (i % 10 == 0)
                m_levels[1].push_back({ i, float(i) });
        }
    }
    snapshot_result_t try_snapshot(std::size_t lod) override
    {
        snapshot_result_t result;
        auto const& samples = m_levels[lod];
        result.status = Snapshot_status::READY;
        // The snapshot points into the vector itself. That holds because the levels are filled in
        // the constructor and not touched again.
        result.snapshot.data = reinterpret_cast<std::byte const*>(samples.data());
        result.snapshot.count = samples.size();
        result.snapshot.stride = sizeof(Sample);
        // The same constant as current_sequence: the data never changes, so a different level can
        // only come from the window.
        result.snapshot.sequence = 1;
        return result;
    }
    std::size_t lod_levels() const override { return 2; }
    // How many samples of level 0 one sample of this level stands for; it has to match the i % 10
    // of the constructor.
    std::size_t lod_scale(std::size_t level) const override { return level == 0 ? 1 : 10; }
    std::size_t sample_stride() const override { return sizeof(Sample); }
    std::uint64_t current_sequence(std::size_t) const override { return 1; }

private:
    std::vector<Sample> m_levels[2];
};

TEST_F(Series_renderer_null, level_changes_are_logged_as_they_happen)
{
    std::vector<std::string> debug;
    m_config.log_debug = [&debug](std::string const& message) { debug.push_back(message); };
    Rhi_series_builder builder;
    builder.style(Display_style::LINE)
        .data_source(std::make_shared<Two_level_source>())
        .access(test::sample_policy());
    detail::series_map_t const series { { 1, builder.build() } };
    // A thousand samples on a hundred pixels: the coarser level comes closest to one per pixel.
    prepare_only(frame(0, 1'000), series);
    // The same window again: the level stays at 1, so no second message may appear.
    prepare_only(frame(0, 1'000), series);
    ASSERT_EQ(debug.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // number after pps= open.
    EXPECT_EQ(debug[0].rfind("LOD selection: series=1 level=1 pps=", 0), 0u) << debug[0];
    EXPECT_EQ(m_renderer->draw_commands().front().window.level, 1u);
    // Zoomed in, back to every sample.
    prepare_only(frame(0, 100), series);
    // 100 ns on 100 pixels is one sample of level 0 for each pixel, while level 1 would leave ten
    // pixels between samples.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].rfind("LOD selection: series=1 level=0 pps=", 0), 0u) << debug[1];
}

// A message comes when a fault appears, not in every frame that has it. A good frame in between
// makes the same fault new again.
TEST_F(Series_renderer_null, diagnostics_are_said_once)
{
    auto preview_less = series_of({ { 0, 0.2f }, { 100, 0.4f } }, Display_style::LINE);
    auto record = *preview_less.build();
    // Present but empty: a preview was asked for without a source to draw it from.
    record.preview_config = series_preview_config_t {};
    auto decreasing = series_of({ { 0, 0.1f }, { 20, 0.2f }, { 10, 0.3f } }, Display_style::LINE);
    detail::series_map_t const series {
        { 3, std::make_shared<rhi_series_data_t>(record) },
        { 5, decreasing.build() },
    };
    frame_context_t context = frame(0, 100);
    context.preview_height_px = 10.0;
    prepare_only(context, series);
    // The second frame has the same faults and must add nothing to m_errors.
    prepare_only(context, series);
    EXPECT_EQ(m_errors,
        (std::vector<std::string> { "Preview config set but preview data_source is null (series 3)",
            "Series 5 is not drawn in the main view: its timestamps decrease from 20 ns at "
            "sample 1 to 10 ns at sample 2. A data source must provide samples in "
            "non-decreasing timestamp order." }));
    // Series 3 draws its main view only; series 5 nothing.
    EXPECT_EQ(commands(), (std::vector<std::string> { "0:0:3:2" }));

    // In order again, the series draws; out of order once more, it is said again.
    auto const source = test::source_of({ { 0, 0.1f }, { 10, 0.2f } });
    // Still series 5 on the same renderer, so the memory of the earlier message is what gets
    // tested.
    decreasing.data_source(source);
    detail::series_map_t const fixed { { 5, decreasing.build() } };
    prepare_only(context, fixed);
    EXPECT_EQ(commands(), (std::vector<std::string> { "0:0:5:2", "1:0:5:2" }));
    // A new fault after a good frame: 30 is followed by 20, and this gives the third message.
    source->set_data({ { 0, 0.1f }, { 30, 0.2f }, { 20, 0.3f } });
    prepare_only(context, fixed);
    EXPECT_TRUE(commands().empty());
    ASSERT_EQ(m_errors.size(), 3u);
    EXPECT_EQ(m_errors[2].rfind("Series 5 is not drawn in the main view: its timestamps decrease "
                                "from 30 ns at sample 1 to 20 ns at sample 2.",
                  0),
        0u)
        << m_errors[2];
}

TEST_F(Series_renderer_null, the_area_under_the_pointer_is_the_one_drawn_last)
{
    std::vector<Sample> const samples { { 0, 0.5f }, { 100, 0.5f } };
    detail::series_map_t const series {
        { 1, series_of(samples, Display_style::AREA).build() },
        { 2, series_of(samples, Display_style::AREA).build() },
    };
    frame_context_t context = frame(0, 100);
    // Both fills reach from 0.5 down to the axis, rows 50 to 100, and cover each other completely.
    // Row 75 is inside both, so the draw order has to decide, and the higher id is drawn later.
    // Row 25 is value 0.75, above them.
    context.area_hover_px = std::pair { 50.0, 75.0 };
    prepare_only(context, series);
    EXPECT_TRUE(m_renderer->hovered_area_valid());
    EXPECT_EQ(m_renderer->hovered_area_series(), 2);
    // The highlight rewrites one colour.
    EXPECT_EQ(m_profiler->value("renderer.frame.upload.uniform_bytes"), 2 * 144 + 16);

    // Above both areas nothing is hovered.
    context.area_hover_px = std::pair { 50.0, 25.0 };
    prepare_only(context, series);
    EXPECT_FALSE(m_renderer->hovered_area_valid());
}

// Counts what the renderer asks of a custom layer.
struct Layer_log {
    int created = 0;
    int released = 0;
    int recorded = 0;
    // One entry for each prepare() call, in order; the two flags below are overwritten and tell of
    // the last call only.
    std::vector<bool> data_changed;
    bool had_view_uniform = false;
    bool had_samples = false;
};

// A layer for the main view only, whose order of 5 puts it between lines and dots. Layer and
// resource write to a log they do not own, so the log must outlive both.
class Probe_layer : public detail::Series_render_layer {
public:
    explicit Probe_layer(Layer_log& log)
        : m_log(log)
    {
    }
    std::string_view program_name() const override { return "probe"; }
    std::uint64_t program_key() const override { return 7; }
    std::int32_t order() const override { return 5; }
    bool applies_to(Series_view_kind view) const override { return view == Series_view_kind::MAIN; }
    std::unique_ptr<detail::Series_layer_resource> create_resources(QRhi*) override
    {
        ++m_log.created;
        return std::make_unique<Resource>(m_log);
    }

private:
    class Resource : public detail::Series_layer_resource {
    public:
        explicit Resource(Layer_log& log)
            : m_log(log)
        {
        }
        void release(QRhi*) override { ++m_log.released; }
        bool prepare(qrhi_series_prepare_context_t& context) override
        {
            m_log.data_changed.push_back(context.data_changed);
            m_log.had_view_uniform = context.view_uniform_buffer != nullptr;
            // The count of 2 fits the two-sample series of the test below; a series of another
            // length would read as having no samples.
            m_log.had_samples =
                context.sample_buffer != nullptr && context.sample_vertex_count == 2;
            return true;
        }
        void record(qrhi_series_record_context_t&) override { ++m_log.recorded; }

    private:
        Layer_log& m_log;
    };

    Layer_log& m_log;
};

// Three frames with one layer: the first uploads, the second changes nothing, the third has new
// data. One resource must serve all three, and data_changed must tell them apart as true, false,
// true.
TEST_F(Series_renderer_null, custom_layers_keep_their_resources_while_they_are_drawn)
{
    Layer_log log;
    auto const source = test::source_of({ { 0, 0.2f }, { 100, 0.4f } });
    Rhi_series_builder builder;
    builder.style(Display_style::LINE | Display_style::DOTS)
        .data_source(source)
        .access(test::sample_policy());
    auto record = *builder.build();
    record.layers.push_back(std::make_shared<Probe_layer>(log));
    detail::series_map_t series { { 1, std::make_shared<rhi_series_data_t>(record) } };
    frame_context_t const context = frame(0, 100);

    prepare_only(context, series);
    // The layer falls between line and dots by its order.
    EXPECT_EQ(commands(), (std::vector<std::string> { "0:0:1:2", "0:5:1:0", "0:10:1:1" }));
    run(context, series);
    // Two frames were prepared but only the second was rendered, so there is one recording.
    EXPECT_EQ(log.recorded, 1);
    source->set_data({ { 0, 0.3f }, { 100, 0.5f } });
    run(context, series);
    EXPECT_EQ(log.created, 1);
    EXPECT_EQ(log.data_changed, (std::vector<bool> { true, false, true }));
    EXPECT_TRUE(log.had_view_uniform);
    EXPECT_TRUE(log.had_samples);
    EXPECT_EQ(log.released, 0);
    // 144 bytes each for the line and the dots, and 128 for the view uniform handed to the layer.
    EXPECT_EQ(m_profiler->value("renderer.frame.upload.uniform_bytes"), 2 * 144 + 128);

    // Gone from the map: released in the next frame.
    series[2] = series_of({ { 0, 0.2f } }, Display_style::DOTS).build();
    series.erase(1);
    // This frame must come before the test ends: the resource refers to log, a local, while the
    // renderer lives on until TearDown.
    run(context, series);
    EXPECT_EQ(log.released, 1);
}

} // namespace
} // namespace kzr::plot
