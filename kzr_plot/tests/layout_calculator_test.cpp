/*
 * Runs the layout calculator on hand-built parameters and checks the labels it returns, their
 * positions and the profiler calls it makes. The two parameter helpers fix the font size and
 * character advance, so each expected label set can be worked out from pixels per unit. Value
 * labels and time labels follow the same idea: coarse steps are placed first, and a finer step is
 * taken only while its labels keep their distance. Smaller tests exercise the number formatter,
 * the gap check and the label cache on their own. Tests share no calculator, though several reuse
 * one across their own cases.
 */
#include "kzr/plot/layout_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace kzr::plot {
namespace {

// Timestamps and time steps are in nanoseconds, so windows and steps below are written as
// multiples of this.
constexpr std::int64_t second = 1'000'000'000;

std::vector<double> values_of(std::vector<v_label_t> const& labels)
{
    std::vector<double> values;
    for (auto const& label : labels)
        values.push_back(label.value);
    return values;
}

std::vector<std::string> texts_of(std::vector<h_label_t> const& labels)
{
    std::vector<std::string> texts;
    for (auto const& label : labels)
        texts.push_back(label.text);
    return texts;
}

// With the advance fixed at 6 pixels and marked reliable, a text's width is its length times 6.
// The time range stays at its defaults, so only the value axis is set up.
Layout_calculator::parameters_t value_parameters(float v_min, float v_max, double height)
{
    Layout_calculator::parameters_t p;
    p.v_min = v_min;
    p.v_max = v_max;
    p.usable_height = height;
    p.label_area_height = height + 10;
    p.font_px = 12;
    p.monospace_advance_px = 6;
    p.monospace_advance_reliable = true;
    return p;
}

// On 600 pixels a 60-second window gives 10 pixels per second, the scale that several expected
// positions below rely on. Callers that need another width, advance or formatter overwrite the
// field afterwards.
Layout_calculator::parameters_t time_parameters(std::int64_t t_min, std::int64_t t_max)
{
    Layout_calculator::parameters_t p;
    p.t_min = t_min;
    p.t_max = t_max;
    p.usable_width = 600;
    p.usable_height = 100;
    p.font_px = 10;
    p.monospace_advance_px = 7;
    p.monospace_advance_reliable = true;
    p.timestamp_formatter = &default_format_timestamp;
    return p;
}

TEST(Format_axis_fixed_or_int, integers_fixed_and_scientific)
{
    struct Case {
        int decimals;
        double value;
        char const* expected;
    };
    // Halves round away from zero: 2.5 gives 3 and -2.25 with one decimal gives -2.3. A negative
    // value that rounds to zero loses its sign, so -0.4 reads 0. NaN and infinity read 0. 1e20 is
    // beyond 64-bit integers, and 1e306 scaled by 1000 would overflow a double, so both come out
    // in scientific form. A negative count of decimals acts as none.
    Case const cases[] = {
        { 0, 2.4, "2" },
        { 0, -0.4, "0" },
        { 0, 2.5, "3" },
        { 0, -2.5, "-3" },
        { 2, 1.006, "1.01" },
        { 2, -0.001, "0.00" },
        { 1, std::nan(""), "0" },
        { 0, std::numeric_limits<double>::infinity(), "0" },
        { 0, 1e20, "1e+20" },
        { 3, 1e306, "1e+306" },
        { 1, -2.25, "-2.3" },
        { -3, 12.0, "12" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_axis_fixed_or_int(c.decimals, c.value), c.expected)
            << c.decimals << " " << c.value;
}

TEST(Fits_with_gap, neighbours_and_accepted_extents)
{
    using E = std::vector<Layout_calculator::extent_t>;
    struct Case {
        char const* name;
        E added;
        E accepted;
        bool fits;
    };
    // With a gap of 10, 35 after 30 leaves 5 and fails, 71 before 80 leaves 9 and fails, and 40
    // after 30 leaves exactly 10 and passes. New extents are held to the gap among themselves too:
    // 10 to 15 fails even with nothing accepted yet.
    Case const cases[] = {
        { "nothing new", {}, { { 0, 100 } }, true },
        { "clear of everything", { { 50, 60 } }, { { 0, 30 }, { 80, 90 } }, true },
        { "too close on the left", { { 35, 40 } }, { { 0, 30 } }, false },
        { "too close on the right", { { 50, 71 } }, { { 80, 90 } }, false },
        { "overlapping", { { 10, 20 } }, { { 0, 30 } }, false },
        { "exactly the gap", { { 40, 50 } }, { { 0, 30 }, { 60, 70 } }, true },
        { "new extents crowd each other", { { 0, 10 }, { 15, 20 } }, {}, false },
    };
    Layout_calculator const calculator;
    for (auto const& c : cases)
        EXPECT_EQ(calculator.fits_with_gap(c.added, c.accepted, 10), c.fits) << c.name;
}

TEST(Value_labels, coarse_levels_first_and_crowded_levels_dropped)
{
    // 0 to 100 on 400 pixels with a 12-pixel font: 50, then 10; the 5 level (20 pixels apart,
    // under 12 + 10) is dropped.
    auto p = value_parameters(0, 100, 400);
    Layout_calculator const calculator;
    auto const result = calculator.calculate(p);
    // The labels come back in ascending order although 50 belongs to a coarser level than its
    // neighbours. The value 100 would sit at y 0, the very top, and gets no label.
    EXPECT_EQ(values_of(result.v_labels),
        (std::vector<double> { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90 }));
    EXPECT_EQ(result.value_decimals, 0);
    // Non-negative numbers carry a leading space where a minus sign would stand, so signed and
    // unsigned labels line up.
    EXPECT_EQ(result.v_labels.front().text, " 0");
    EXPECT_EQ(result.v_labels.back().text, " 90");
    // Pixels count down from the top: 10 is a tenth of the range, so it lies 40 pixels above the
    // bottom, at 400 - 40 = 360.
    EXPECT_FLOAT_EQ(result.v_labels[1].y, 360);
    // The widest text is three characters, the leading space included, such as " 90".
    EXPECT_FLOAT_EQ(result.max_v_label_width, 3 * 6);
}

TEST(Value_labels, decimals_signs_and_formatter)
{
    struct Case {
        float v_min;
        float v_max;
        double height;
        std::vector<std::string> texts;
        int decimals;
    };
    // Labels need 12 + 10 = 22 pixels between them. For 0 to 1 on 100 pixels, 0.5 is 50 pixels
    // apart but 0.1 only 10, so two labels remain. For -10 to 10, a step of 5 is 25 pixels and
    // fits. For 0 to 0.25 on 400 pixels, 0.05 is 80 pixels and fits, while 0.01 is 16 and does
    // not. The decimals follow the finest step kept.
    Case const cases[] = {
        { 0, 1, 100, { " 0.0", " 0.5" }, 1 },
        { -10, 10, 100, { "-10", "-5", " 0", " 5" }, 0 },
        { 0, 0.25f, 400, { " 0.00", " 0.05", " 0.10", " 0.15", " 0.20" }, 2 },
    };
    Layout_calculator const calculator;
    for (auto const& c : cases) {
        auto const result = calculator.calculate(value_parameters(c.v_min, c.v_max, c.height));
        std::vector<std::string> texts;
        for (auto const& label : result.v_labels)
            texts.push_back(label.text);
        EXPECT_EQ(texts, c.texts) << c.v_min << ".." << c.v_max;
        EXPECT_EQ(result.value_decimals, c.decimals) << c.v_min << ".." << c.v_max;
    }

    auto p = value_parameters(0, 1, 100);
    std::vector<value_format_context_t> contexts;
    // Returns an empty text for zero to exercise the fallback: that label must show the built-in "
    // 0.0". The other text is used as given, apart from the leading space put before it.
    p.value_formatter = [&contexts](double value, value_format_context_t const& context) {
        contexts.push_back(context);
        return value == 0 ? std::string() : "v" + std::to_string(context.decimals);
    };
    auto const formatted = calculator.calculate(p);
    ASSERT_EQ(formatted.v_labels.size(), 2u);
    EXPECT_EQ(formatted.v_labels[0].text, " 0.0");
    EXPECT_EQ(formatted.v_labels[1].text, " v1");
    // Stops the test here if the formatter was never called, since indexing an empty vector is
    // undefined.
    ASSERT_FALSE(contexts.empty());
    EXPECT_EQ(contexts[0].purpose, 0);
    EXPECT_EQ(contexts[0].step, 0.5);

    // A range without extent and a plot without height leave nothing to scale by, so no labels
    // come back and the decimals settle at 1.
    for (auto const& degenerate : { value_parameters(5, 5, 100), value_parameters(0, 1, 0) }) {
        auto const result = calculator.calculate(degenerate);
        EXPECT_TRUE(result.v_labels.empty());
        EXPECT_EQ(result.value_decimals, 1);
    }
}

TEST(Explicit_time_labels, modes_and_collisions)
{
    auto base = time_parameters(0, 1000);
    base.usable_width = 1000;
    base.monospace_advance_px = 4;
    using Ticks = std::vector<Horizontal_tick>;
    // Five characters: 20 pixels wide, one pixel per nanosecond.
    Ticks const crowded { { 0, "aaaaa" }, { 5, "bbbbb" }, { 100, "ccccc" }, { 400, "" },
        { 1100, "ddddd" }, { -30, "eeeee" } };
    // The same ticks in ascending order. The provider's answer must be strictly ascending, so the
    // unsorted list is refused whole rather than sorted.
    Ticks const sorted_crowded { { -30, "eeeee" }, { 0, "aaaaa" }, { 5, "bbbbb" }, { 100, "ccccc" },
        { 400, "" }, { 1100, "ddddd" } };
    struct Case {
        char const* name;
        std::optional<Ticks> ticks;
        bool forward;
        int mode;
        std::vector<std::string> texts;
    };
    // Mode 1 means the provider's ticks were used, even if there were none; mode 0 that it gave no
    // answer and automatic labels took over; mode 2 that its list was refused, leaving no labels.
    // In the sorted list, "aaaaa" and "bbbbb" start 5 pixels apart but are 20 wide, so one must
    // go, and the direction flag picks which. The ticks at -30 and 1100 lie outside the window and
    // get no label, nor does the one at 400.
    Case const cases[] = {
        { "empty answer", Ticks {}, true, 1, {} },
        { "no answer", std::nullopt, true, 0, { "00:00:00.000" } },
        { "repeated timestamp", Ticks { { 5, "a" }, { 5, "b" } }, true, 2, {} },
        { "earlier wins", sorted_crowded, true, 1, { "aaaaa", "ccccc" } },
        { "later wins", sorted_crowded, false, 1, { "bbbbb", "ccccc" } },
        { "unsorted", crowded, true, 2, {} },
    };
    Layout_calculator const calculator;
    for (auto const& c : cases) {
        auto p = base;
        p.tick_labels_forward = c.forward;
        auto const ticks = c.ticks;
        Horizontal_tick_context seen;
        // Copies the context out so it can be checked once the calculation is over. Capturing by
        // reference is fine because the provider is called while this loop body's locals are
        // alive.
        p.horizontal_tick_provider = [&](Horizontal_tick_context const& context) {
            seen = context;
            return ticks;
        };
        auto const result = calculator.calculate(p);
        EXPECT_EQ(result.h_label_mode, c.mode) << c.name;
        EXPECT_EQ(texts_of(result.h_labels), c.texts) << c.name;
        EXPECT_EQ(seen.width_px, 1000) << c.name;
        EXPECT_EQ(seen.min_label_gap_px, 10.0f) << c.name;
        // The measuring function is called after calculate has returned, so it must be set and
        // still usable. Three characters at 4 pixels give 12.
        ASSERT_TRUE(seen.measure_text) << c.name;
        EXPECT_EQ(seen.measure_text("abc"), 12.0f) << c.name;
        // Time labels sit below the plot area: its height of 100 plus 1.05 times the font size of
        // 10, so 110.5.
        for (auto const& label : result.h_labels)
            EXPECT_FLOAT_EQ(label.y, 100 + 1.05f * 10) << c.name;
    }
}

TEST(Automatic_time_labels, levels_from_coarse_to_fine)
{
    // 60 seconds on 600 pixels with a 7-pixel advance: 60, 30 and 10 seconds fit; the 2-second
    // step (20 pixels) is under 4 * 7 + 10 and ends the levels.
    auto p = time_parameters(0, 60 * second);
    std::vector<std::int64_t> steps;
    p.timestamp_formatter = [&steps](std::int64_t t, std::int64_t step) {
        steps.push_back(step);
        return default_format_timestamp(t, step);
    };
    p.timestamp_format_key = 1;
    Layout_calculator const calculator;
    auto const result = calculator.calculate(p);
    EXPECT_EQ(result.h_label_mode, 0);
    // The window's end at 60 seconds would fall on x 600, the right edge, and gets no label. At 10
    // seconds the labels are 100 pixels apart and 8 * 7 = 56 wide, which leaves more than the gap.
    EXPECT_EQ(texts_of(result.h_labels),
        (std::vector<std::string> {
            "00:00:00", "00:00:10", "00:00:20", "00:00:30", "00:00:40", "00:00:50" }));
    for (std::size_t i = 0; i < result.h_labels.size(); ++i)
        EXPECT_FLOAT_EQ(result.h_labels[i].x, 100.0f * float(i));
    EXPECT_FALSE(result.subsecond_labels);
    // The 2-second step must be dropped before any of its texts are formatted, so the formatter
    // never sees it.
    EXPECT_EQ(std::ranges::count(steps, 2 * second), 0);
    EXPECT_GT(std::ranges::count(steps, 10 * second), 0);

    // Sub-second windows say so.
    auto short_window = time_parameters(0, second / 2);
    auto const fine = calculator.calculate(short_window);
    EXPECT_FALSE(fine.h_labels.empty());
    EXPECT_TRUE(fine.subsecond_labels);
}

TEST(Automatic_time_labels, repeated_texts_keep_the_winning_end)
{
    struct Case {
        bool forward;
        float x;
    };
    // Of labels with equal text only one survives: the first at x 0 when going forward, or the
    // last, at 50 seconds and x 500, when going backward. One calculator serves both cases, so the
    // first result must not colour the second.
    Case const cases[] = { { true, 0 }, { false, 500 } };
    Layout_calculator const calculator;
    for (auto const& c : cases) {
        auto p = time_parameters(0, 60 * second);
        // Minutes only: every label of the window reads the same.
        p.timestamp_formatter = [](std::int64_t t, std::int64_t) {
            return default_format_timestamp(t, 60 * second);
        };
        p.timestamp_format_key = 2;
        p.tick_labels_forward = c.forward;
        auto const result = calculator.calculate(p);
        ASSERT_EQ(result.h_labels.size(), 1u) << c.forward;
        EXPECT_EQ(result.h_labels[0].text, "00:00");
        EXPECT_FLOAT_EQ(result.h_labels[0].x, c.x);
    }
}

TEST(Automatic_time_labels, degenerate_and_extreme_windows)
{
    Layout_calculator const calculator;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Stepping past the last label would exceed the 64-bit range here, and so would rounding the
    // start down to a step in the next window.
    auto const at_end = calculator.calculate(time_parameters(max - 60 * second, max));
    EXPECT_FALSE(at_end.h_labels.empty());
    for (auto const& label : at_end.h_labels)
        EXPECT_LE(label.timestamp, max);
    auto const at_start = calculator.calculate(time_parameters(min, min + 60 * second));
    EXPECT_FALSE(at_start.h_labels.empty());
    // The span of this window does not fit in a signed 64-bit integer, so the difference of its
    // ends cannot be taken directly in that type.
    auto const whole = calculator.calculate(time_parameters(min, max));
    EXPECT_FALSE(whole.h_labels.empty());

    struct Case {
        std::int64_t t_min;
        std::int64_t t_max;
        double width;
        bool formatter;
    };
    // An empty window, a reversed one, no width and no formatter each yield no labels instead of
    // an error.
    Case const empty[] = {
        { 0, 0, 600, true },
        { 10, 0, 600, true },
        { 0, 60 * second, 0, true },
        { 0, 60 * second, 600, false },
    };
    for (auto const& c : empty) {
        auto p = time_parameters(c.t_min, c.t_max);
        p.usable_width = c.width;
        if (!c.formatter)
            p.timestamp_formatter = nullptr;
        EXPECT_TRUE(calculator.calculate(p).h_labels.empty()) << c.t_min << " " << c.width;
    }
}

TEST(Time_label_cache, least_recently_used_contexts_and_full_tables)
{
    detail::Time_label_cache cache;
    auto key = [](int i) {
        detail::time_label_context_key_t k;
        k.step_seconds = double(i);
        return k;
    };
    // Eight contexts fill the cache. Looking up 0 again makes 1 the least recently used, so adding
    // 8 pushes out 1 and keeps 0.
    for (int i = 0; i < 8; ++i)
        cache.table(key(i));
    EXPECT_EQ(cache.context_count(), 8u);
    cache.table(key(0));
    cache.table(key(8));
    EXPECT_EQ(cache.context_count(), 8u);
    EXPECT_TRUE(cache.contains(key(0)));
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_TRUE(cache.contains(key(8)));

    auto& table = cache.table(key(0));
    for (std::int64_t t = 0; t < 4096; ++t)
        detail::Time_label_cache::insert(table, t, { "x", 1 });
    EXPECT_EQ(table.size(), 4096u);
    // A table holds at most 4096 entries. One more empties it first, so only the new entry is left
    // and earlier texts have to be made again.
    detail::Time_label_cache::insert(table, 5000, { "y", 1 });
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(5000).text, "y");

    // Keys differ in every part.
    auto other = key(0);
    // Only the signature hash differs, with the step unchanged, yet the key must hash differently
    // and must not find the table of key 0.
    other.signature_hash = 1;
    EXPECT_NE(other.hash(), key(0).hash());
    EXPECT_FALSE(cache.contains(other));
}

TEST(Automatic_time_labels, panning_at_a_fixed_zoom_reuses_cached_labels)
{
    Layout_calculator const calculator;
    auto p = time_parameters(0, 60 * second);
    int formatted = 0;
    p.timestamp_formatter = [&formatted](std::int64_t t, std::int64_t step) {
        ++formatted;
        return default_format_timestamp(t, step);
    };
    p.timestamp_format_key = 3;
    // With the advance marked unreliable, widths come from measure_text, which makes each
    // measurement countable.
    p.monospace_advance_reliable = false;
    int measured = 0;
    p.measure_text = [&measured](char const* text) {
        ++measured;
        return 7.0f * float(std::strlen(text));
    };
    auto const first = calculator.calculate(p);
    EXPECT_FALSE(first.h_labels.empty());
    int const first_measures = measured;
    // Without a measurement in the first run, the limit on the second run would hold even if
    // nothing were cached.
    ASSERT_GT(first_measures, 0);
    // The same window again measures only the final arrangement's labels.
    measured = 0;
    auto const again = calculator.calculate(p);
    // Rejected candidates must take their widths from the cache; at most one measurement per label
    // shown is allowed.
    EXPECT_LE(measured, int(again.h_labels.size()));
}

} // namespace
} // namespace kzr::plot

namespace kzr::plot {
namespace {

// Follows how deeply scopes are nested. A final depth of zero is not enough, since a close before
// its open would also end at zero, so going below zero is remembered for good.
class Scope_recorder : public Profiler {
public:
    void begin_scope(char const* name) override
    {
        ++depth;
        names.emplace_back(name);
    }
    void end_scope() override
    {
        --depth;
        if (depth < 0)
            unbalanced = true;
    }
    void record_value(char const*, double) override { ++values; }
    int depth = 0;
    bool unbalanced = false;
    int values = 0;
    std::vector<std::string> names;
};

TEST(Layout_profiling, scopes_open_and_close_in_pairs)
{
    Scope_recorder recorder;
    auto p = time_parameters(0, 60 * second);
    // Adding a value range to the time window gives both axes something to lay out under the
    // profiler.
    p.v_min = 0;
    p.v_max = 100;
    p.label_area_height = 110;
    p.profiler = &recorder;
    Layout_calculator const calculator;
    auto const result = calculator.calculate(p);
    EXPECT_FALSE(result.h_labels.empty());
    EXPECT_EQ(recorder.depth, 0);
    EXPECT_FALSE(recorder.unbalanced);
    ASSERT_FALSE(recorder.names.empty());
    // Names are stored as scopes open, so the first one is the outermost scope of the calculation.
    EXPECT_EQ(recorder.names.front(), "renderer.frame.calculate_layout.impl.cache_miss.pass1");
    EXPECT_GT(recorder.values, 0);
}

} // namespace
} // namespace kzr::plot
