/*
 * Tests the frame description without a native frame behind it: defaults, cleaning of numbers,
 * change signals and the handling of its window. Signal spies count emissions, which shows that
 * repeated values stay silent. The window tests set active to true by hand and use its fall back
 * to false as the sign that a window change reached the frame.
 */
#include "kzr_qml_chrome/window/native_window_frame.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(Native_window_frame, starts_with_its_defaults_and_inactive)
{
    KZR_Native_window_frame frame;
    EXPECT_EQ(frame.window(), nullptr);
    EXPECT_TRUE(frame.frame_visible());
    EXPECT_EQ(frame.frame_width(), 1.0);
    EXPECT_EQ(frame.frame_color(), QColor(Qt::black));
    EXPECT_FALSE(frame.resize_enabled());
    EXPECT_EQ(frame.resize_outward_margins(), QMarginsF());
    EXPECT_FALSE(frame.active());
}

// The steps share one frame, so each expected count depends on the width left by the step before.
// NaN is silent when the width is already 0 but signals once after 2.5.
TEST(Native_window_frame, sanitises_widths_and_signals_only_real_changes)
{
    struct Case {
        double given;
        double stored;
        int signals;
    };
    // Applied in order to one frame that starts at width 1.
    Case const steps[] = { { 1.0 + 1e-14, 1.0, 0 }, { 1.0, 1.0, 0 }, { -2.0, 0.0, 1 },
        { nan, 0.0, 0 }, { infinity, 0.0, 0 }, { 0.0, 0.0, 0 }, { 2.5, 2.5, 1 }, { nan, 0.0, 1 } };
    KZR_Native_window_frame frame;
    QSignalSpy changed(&frame, &KZR_Native_window_frame::frame_width_changed);
    for (Case const& step : steps) {
        SCOPED_TRACE(step.given);
        // Cleared for each step, so the count covers that step alone.
        changed.clear();
        frame.set_frame_width(step.given);
        EXPECT_EQ(frame.frame_width(), step.stored);
        EXPECT_EQ(changed.count(), step.signals);
    }
}

TEST(Native_window_frame, stores_unusable_margins_as_zero)
{
    KZR_Native_window_frame frame;
    QSignalSpy changed(&frame, &KZR_Native_window_frame::resize_outward_margins_changed);
    frame.set_resize_outward_margins(QMarginsF(-3.0, nan, 4.0, infinity));
    EXPECT_EQ(frame.resize_outward_margins(), QMarginsF(0.0, 0.0, 4.0, 0.0));
    EXPECT_EQ(changed.count(), 1);
    // The input differs from the first call but cleans to the same 0, 0, 4, 0, so the count stays
    // at 1. Going back to empty margins is a real change and makes it 2.
    frame.set_resize_outward_margins(QMarginsF(-1.0, 0.0, 4.0, -7.0));
    EXPECT_EQ(changed.count(), 1);
    frame.set_resize_outward_margins(QMarginsF());
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(frame.resize_outward_margins(), QMarginsF());
}

TEST(Native_window_frame, signals_each_property_once_per_change)
{
    KZR_Native_window_frame frame;
    QSignalSpy visible(&frame, &KZR_Native_window_frame::frame_visible_changed);
    QSignalSpy colour(&frame, &KZR_Native_window_frame::frame_color_changed);
    QSignalSpy resize(&frame, &KZR_Native_window_frame::resize_enabled_changed);
    QSignalSpy window(&frame, &KZR_Native_window_frame::window_changed);
    // The second round repeats the same values and must add no signals. The window is null from
    // the start, so setting null is silent even in the first round.
    for (int round = 0; round < 2; ++round) {
        frame.set_frame_visible(false);
        frame.set_frame_color(QColor(0x11, 0x22, 0x33));
        frame.set_resize_enabled(true);
        frame.set_window(nullptr);
    }
    EXPECT_EQ(visible.count(), 1);
    EXPECT_EQ(colour.count(), 1);
    EXPECT_EQ(resize.count(), 1);
    EXPECT_EQ(window.count(), 0);
    EXPECT_FALSE(frame.frame_visible());
    EXPECT_EQ(frame.frame_color(), QColor(0x11, 0x22, 0x33));
    EXPECT_TRUE(frame.resize_enabled());
}

TEST(Native_window_frame, stays_inactive_as_its_window_changes)
{
    KZR_Native_window_frame frame;
    auto window = std::make_unique<QWindow>();
    // Sized before the frame knows the window, so this resize is not observed.
    window->resize(100, 80);
    QSignalSpy window_changed(&frame, &KZR_Native_window_frame::window_changed);
    QSignalSpy active_changed(&frame, &KZR_Native_window_frame::active_changed);
    frame.set_window(window.get());
    EXPECT_EQ(frame.window(), window.get());
    EXPECT_EQ(window_changed.count(), 1);

    // Whatever claims the frame is in effect, a re-evaluation takes it back here: from window
    // geometry, from visibility and from a device pixel ratio change alike.
    frame.set_active(true);
    // Only the width changes, which is enough to trigger a re-evaluation.
    window->resize(140, 80);
    EXPECT_FALSE(frame.active());
    frame.set_active(true);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_FALSE(frame.active());
    frame.set_active(true);
    // Sent by hand so that the test needs no real screen change. sendEvent delivers at once, so
    // the event can live on the stack and the result can be checked on the next line.
    QEvent ratio_change(QEvent::DevicePixelRatioChange);
    QCoreApplication::sendEvent(window.get(), &ratio_change);
    EXPECT_FALSE(frame.active());
    // Three rounds of true and back to false make 3 * 2 = 6. Showing the window may re-evaluate
    // several times, but only the first finds active still true. set_window added nothing, as
    // active was already false.
    EXPECT_EQ(active_changed.count(), 6);
}

TEST(Native_window_frame, forgets_a_destroyed_window)
{
    KZR_Native_window_frame frame;
    auto window = std::make_unique<QWindow>();
    frame.set_window(window.get());
    // Set before the spies exist, so the single active_changed counted below is the drop caused by
    // the window's destruction.
    frame.set_active(true);
    QSignalSpy window_changed(&frame, &KZR_Native_window_frame::window_changed);
    QSignalSpy active_changed(&frame, &KZR_Native_window_frame::active_changed);
    window.reset();
    EXPECT_EQ(frame.window(), nullptr);
    EXPECT_EQ(window_changed.count(), 1);
    EXPECT_EQ(active_changed.count(), 1);
    EXPECT_FALSE(frame.active());
}

TEST(Native_window_frame, lets_go_of_a_window_it_no_longer_describes)
{
    // Declared before the windows and so destroyed after them: the second window's end is still
    // handled by a living frame.
    KZR_Native_window_frame frame;
    QWindow first;
    QWindow second;
    frame.set_window(&first);
    frame.set_window(&second);
    // Must follow both set_window calls, since each of them re-evaluates and would reset active to
    // false.
    frame.set_active(true);
    first.resize(50, 50);
    // The first window's changes no longer reach the frame.
    EXPECT_TRUE(frame.active());
    // Shows that the frame still listens to its current window; without this, a frame that had
    // lost all its connections would pass too.
    second.resize(60, 60);
    EXPECT_FALSE(frame.active());
}

} // namespace
