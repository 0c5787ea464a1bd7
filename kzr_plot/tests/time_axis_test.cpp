/*
 * Pins down how a plot's visible time window moves, at three levels: a free function that shifts a
 * range, a plain model whose operations return axis_changed, axis_unchanged or axis_rejected, and
 * a QObject axis that reports changes by signals. Times are int64 nanoseconds, while the calls
 * with qml_ms in their names use milliseconds. Two tests run tables of cases; the others take
 * objects through a sequence, so signal counts there are running totals that depend on the calls
 * before.
 */
#include "kzr/plot/time_axis.h"

#include <QSignalSpy>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kzr::plot {
namespace {

using detail::axis_changed;
using detail::axis_rejected;
using detail::axis_unchanged;
using detail::Time_axis_model;

constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Writes the fields directly instead of calling the setters, so a case starts from exactly this
// window, with no clamping or rejection on the way.
Time_axis_model model_of(time_range_t window, std::optional<time_range_t> available = {})
{
    Time_axis_model model;
    model.t_min = window.t_min;
    model.t_max = window.t_max;
    model.t_min_set = model.t_max_set = true;
    if (available) {
        model.t_available_min = available->t_min;
        model.t_available_max = available->t_max;
        model.t_available_min_set = model.t_available_max_set = true;
    }
    return model;
}

TEST(Translate_time_range, saturates_and_pins)
{
    using D = Time_translation_direction;
    struct Case {
        time_range_t range;
        std::uint64_t duration;
        D direction;
        std::optional<time_range_t> expected;
    };
    // A shift keeps the span and stops at the end of the time line. In the first row only 5 ns are
    // left above max - 5, so a shift of 100 becomes 5. In the sixth, the gap from min + 8 to max
    // is 8 less than the largest uint64, so that shift saturates too. An empty range gives no
    // result.
    Case const cases[] = {
        { { max - 10, max - 5 }, 100, D::FORWARD, time_range_t { max - 5, max } },
        { { max - 10, max - 5 }, 0, D::FORWARD, time_range_t { max - 10, max - 5 } },
        { { 0, 10 }, 5, D::FORWARD, time_range_t { 5, 15 } },
        { { 0, 10 }, 5, D::BACKWARD, time_range_t { -5, 5 } },
        { { min + 3, min + 8 }, 100, D::BACKWARD, time_range_t { min, min + 5 } },
        { { min, min + 8 }, std::numeric_limits<std::uint64_t>::max(), D::FORWARD,
            time_range_t { max - 8, max } },
        { { 5, 5 }, 1, D::FORWARD, std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(translate_time_range_by_duration_ns(c.range, c.duration, c.direction), c.expected)
            << c.range.t_min << " by " << c.duration;
    }
}

TEST(Time_axis_model, pans_zooms_and_preview_positions)
{
    struct Case {
        char const* name;
        Time_axis_model model;
        // A plain function pointer, so the lambdas in the table must stay captureless and carry
        // their arguments as constants.
        std::uint16_t (*operation)(Time_axis_model&);
        std::uint16_t result;
        time_range_t window;
    };
    // A drag moves the window by its share of the width: 10 of 100 pixels is a tenth of the 1000
    // span, so 100 ns, and rightwards means earlier. On the preview the share is taken of the
    // available range and rightwards means later. A preview position centres the window: pixel 100
    // of 200 is time 500, so a span of 100 becomes 450 to 550. A zoom holds the time under the
    // pivot: with 0.5 and 0.5, 500 stays put and the span halves.
    Case const cases[] = {
        { "drag right shows earlier", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff(100, 10); }, axis_changed,
            { -100, 900 } },
        { "drag left shows later", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff(100, -10); }, axis_changed,
            { 100, 1100 } },
        { "pan clamped into available", model_of({ 0, 1000 }, time_range_t { 0, 2000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff(100, 10); }, axis_unchanged,
            { 0, 1000 } },
        { "pan of zero width rejected", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff(0, 10); }, axis_rejected,
            { 0, 1000 } },
        { "NaN pan moves nothing", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff(100, nan); }, axis_unchanged,
            { 0, 1000 } },
        { "preview drag follows the finger", model_of({ 0, 100 }, time_range_t { 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff_on_preview(100, 10); },
            axis_changed, { 100, 200 } },
        { "preview drag needs an available range", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_diff_on_preview(100, 10); },
            axis_rejected, { 0, 100 } },
        { "preview position at the right end", model_of({ 0, 100 }, time_range_t { 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_pos_on_preview(200, 200); },
            axis_changed, { 900, 1000 } },
        { "preview position in the middle", model_of({ 0, 100 }, time_range_t { 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_pos_on_preview(200, 100); },
            axis_changed, { 450, 550 } },
        { "preview position left of the strip", model_of({ 400, 500 }, time_range_t { 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_mouse_pos_on_preview(200, -30); },
            axis_changed, { 0, 100 } },
        { "zoom in around the middle", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, 0.5); },
            axis_changed, { 250, 750 } },
        { "pivot beyond 1 acts as 1", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(1.5, 0.5); },
            axis_changed, { 500, 1000 } },
        { "negative pivot acts as 0", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(-1, 0.5); },
            axis_changed, { 0, 500 } },
        { "NaN pivot acts as 0", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(nan, 0.5); },
            axis_changed, { 0, 500 } },
        { "zoom out clamped", model_of({ 0, 1000 }, time_range_t { 0, 1500 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, 4); },
            axis_changed, { 0, 1500 } },
        { "zoom out to the whole time line", model_of({ -10, 10 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, 1e30); },
            axis_changed, { min, max } },
        { "zoom to nothing rejected", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, 1e-9); },
            axis_rejected, { 0, 1000 } },
        { "NaN scale rejected", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, nan); },
            axis_rejected, { 0, 1000 } },
        { "zero scale rejected", model_of({ 0, 1000 }),
            [](Time_axis_model& m) { return m.adjust_t_from_pivot_and_scale(0.5, 0); },
            axis_rejected, { 0, 1000 } },
        { "start beyond the end carries the window", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_t_min(500); }, axis_changed, { 500, 600 } },
        { "start that would lose the span rejected", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_t_min(max - 50); }, axis_rejected, { 0, 100 } },
        { "end before the start carries the window", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_t_max(-50); }, axis_changed, { -150, -50 } },
        { "equal end unchanged", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_t_max(100); }, axis_unchanged, { 0, 100 } },
        { "available range clamps the window", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_available_t_range(50, 1000); }, axis_changed,
            { 50, 150 } },
        { "inverted available range rejected", model_of({ 0, 100 }),
            [](Time_axis_model& m) { return m.set_available_t_range(10, 10); }, axis_rejected,
            { 0, 100 } },
    };
    // Copied by value because each operation changes its model and the table is const.
    for (auto c : cases) {
        // A pan that clamping brings back to where it began is unchanged, while a zero width, a
        // NaN scale or a span that vanishes is rejected. A start moved past the end carries the
        // span along, so 500 turns 0 to 100 into 500 to 600; max - 50 would need an end beyond max
        // and is refused.
        EXPECT_EQ(c.operation(c.model), c.result) << c.name;
        EXPECT_EQ(c.model.window(), c.window) << c.name;
    }
}

TEST(Time_axis_model, partial_windows_and_available_ranges)
{
    Time_axis_model model;
    EXPECT_EQ(model.set_t_max(100), axis_changed);
    // With the end at 100, a start of 100 would make an empty window and is refused; 10 completes
    // the pair.
    EXPECT_EQ(model.set_t_min(100), axis_rejected);
    EXPECT_EQ(model.set_t_min(10), axis_changed);
    EXPECT_TRUE(model.view_initialized());

    Time_axis_model fresh;
    // With neither window bound set, the available range becomes the window.
    EXPECT_EQ(fresh.set_available_t_range(0, 50), axis_changed);
    EXPECT_EQ(fresh.window(), (time_range_t { 0, 50 }));
    EXPECT_TRUE(fresh.view_initialized());
    EXPECT_EQ(fresh.set_available_t_range(0, 50), axis_unchanged);

    // One bound of the window set: the window and its flags stay.
    Time_axis_model half;
    half.set_t_min(7);
    // The result is axis_changed because the available range itself is new, even though the window
    // is left alone.
    EXPECT_EQ(half.set_available_t_range(0, 50), axis_changed);
    EXPECT_FALSE(half.t_max_set);
    EXPECT_EQ(half.t_min, 7);
}

TEST(Plot_time_axis, qml_milliseconds_and_change_signals)
{
    Plot_time_axis axis;
    QSignalSpy limits(&axis, &Plot_time_axis::t_limits_changed);
    EXPECT_EQ(axis.t_min_qml_ms(), 0);
    axis.set_t_range_qml_ms(5, 5);
    EXPECT_EQ(limits.count(), 0);
    EXPECT_FALSE(axis.view_initialized());

    axis.set_t_range_qml_ms(-3, 1000);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_EQ(axis.t_min(), -3'000'000);
    EXPECT_EQ(axis.t_min_qml_ms(), -3);
    axis.set_t_range_qml_ms(-3, 1000);
    EXPECT_EQ(limits.count(), 1);

    // The window is stored as given, outside the available range too.
    axis.set_available_t_range_qml_ms(0, 500);
    // The window of -3 to 1000 ms is wider than the new available range, so it shrinks to 0 to
    // 500, with one signal for both changes.
    EXPECT_EQ(limits.count(), 2);
    EXPECT_EQ(axis.t_min_qml_ms(), 0);
    EXPECT_EQ(axis.t_max_qml_ms(), 500);
    axis.set_t_range_qml_ms(-100, 900);
    EXPECT_EQ(axis.t_min_qml_ms(), -100);

    axis.adjust_t_to_target(0, 100'000'000);
    EXPECT_EQ(axis.t_max_qml_ms(), 100);
    // None of the next three calls may signal: the target is already shown, 100 to 100 is empty,
    // and a drag over zero width is rejected.
    int const before = limits.count();
    axis.adjust_t_to_target(0, 100'000'000);
    axis.adjust_t_to_target(100, 100);
    axis.adjust_t_from_mouse_diff(0, 5);
    EXPECT_EQ(limits.count(), before);

    // The int64 range ends between 9223372036854 and 9223372036855 ms. The larger value saturates
    // at max, or at min when negative, and the smaller still converts exactly.
    EXPECT_EQ(Plot_time_axis::ns_from_qml_ms(-9223372036855), min);
    EXPECT_EQ(Plot_time_axis::ns_from_qml_ms(9223372036855), max);
    EXPECT_EQ(Plot_time_axis::ns_from_qml_ms(9223372036854), 9223372036854'000'000);
    // The conversion back floors: -1 ns lies in millisecond -1, not 0, and 1'999'999 ns is still
    // in millisecond 1.
    EXPECT_EQ(Plot_time_axis::qml_ms_from_ns(-1), -1);
    EXPECT_EQ(Plot_time_axis::qml_ms_from_ns(1'999'999), 1);
}

TEST(Plot_time_axis, available_bounds_one_at_a_time)
{
    Plot_time_axis axis;
    QSignalSpy limits(&axis, &Plot_time_axis::t_limits_changed);
    axis.set_t_available_min(100);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_FALSE(axis.available_initialized());
    EXPECT_TRUE(axis.any_available_bound_initialized());
    // 100 ns floors to 0 ms, so a reading of 0 does not mean the bound is unset.
    EXPECT_EQ(axis.t_available_min_qml_ms(), 0);
    axis.set_t_available_min(100);
    EXPECT_EQ(limits.count(), 1);
    axis.set_t_available_max(50);
    EXPECT_EQ(limits.count(), 1);
    axis.set_t_available_max(2'000'000);
    EXPECT_EQ(limits.count(), 2);
    EXPECT_TRUE(axis.available_initialized());
    // Once both available bounds are known, the window, which had none, takes them over.
    EXPECT_EQ(axis.t_max(), 2'000'000);
}

// Each reporting object has its own entry and the shared width is the largest of them, as long as
// syncing is on.
TEST(Plot_time_axis, shared_vbar_width)
{
    Plot_time_axis axis;
    QObject first;
    QObject second;
    QSignalSpy widths(&axis, &Plot_time_axis::shared_vbar_width_changed);
    QSignalSpy sync(&axis, &Plot_time_axis::sync_vbar_width_changed);
    axis.update_shared_vbar_width(&first, 40);
    EXPECT_EQ(widths.count(), 0);

    axis.set_sync_vbar_width(true);
    axis.set_sync_vbar_width(true);
    EXPECT_EQ(sync.count(), 1);
    // Of these five reports two change the shared width, to 40 and then to 55. A difference of
    // 1e-13 is within tolerance, and a NaN width or a null reporter is ignored.
    axis.update_shared_vbar_width(&first, 40);
    axis.update_shared_vbar_width(&second, 55);
    axis.update_shared_vbar_width(&second, 55 + 1e-13);
    axis.update_shared_vbar_width(&first, std::nan(""));
    axis.update_shared_vbar_width(nullptr, 90);
    ASSERT_EQ(widths.count(), 2);
    EXPECT_EQ(widths.at(1).at(0).toDouble(), 55);

    axis.clear_shared_vbar_width(&second);
    // With the 55 gone the largest left is 40, so the NaN did not replace it.
    EXPECT_EQ(axis.shared_vbar_width_px(), 40);
    axis.set_sync_vbar_width(false);
    EXPECT_EQ(axis.shared_vbar_width_px(), 0);
    EXPECT_EQ(widths.count(), 4);
    EXPECT_EQ(sync.count(), 2);
}

// One object at a time owns the indicator, the last to activate it, and only that owner can switch
// it off.
TEST(Plot_time_axis, indicator_ownership)
{
    Plot_time_axis axis;
    QObject first;
    QObject second;
    QSignalSpy changes(&axis, &Plot_time_axis::indicator_state_changed);
    axis.set_indicator_state(nullptr, true, 5);
    EXPECT_EQ(changes.count(), 0);

    axis.set_indicator_state(&first, true, 5, 1.7);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(axis.indicator_owned_by(&first));
    EXPECT_EQ(axis.indicator_t(), 5'000'000);
    EXPECT_EQ(axis.indicator_x_norm(), 1.0);
    axis.set_indicator_state(&first, true, 5, 1.0 + 1e-13);
    EXPECT_EQ(changes.count(), 1);

    // Another plot takes the indicator without a position: the old position goes.
    axis.set_indicator_state(&second, true, 5);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_FALSE(axis.indicator_x_norm_valid());

    // The first object lost ownership when the second activated the indicator, so its late release
    // must not switch it off.
    axis.set_indicator_state(&first, false, 0);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_TRUE(axis.indicator_active());
    axis.set_indicator_state(&second, false, 0);
    EXPECT_EQ(changes.count(), 3);
    EXPECT_FALSE(axis.indicator_active());
    EXPECT_FALSE(axis.indicator_owned_by(&second));
    axis.set_indicator_state(&second, false, 0);
    EXPECT_EQ(changes.count(), 3);
}

} // namespace
} // namespace kzr::plot
