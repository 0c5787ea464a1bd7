#include "kzr_framework/layout/tests/support/layout_test_view.h"

#include <QQuickWindow>
#include <QTest>

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// A bare handle whose handler answers what the test sets in `reply` (a script expression of
// the requested difference `d`) and counts its calls.
QByteArray const handle_scene = R"(
    MouseArea {
        id: below; objectName: 'below'; anchors.fill: parent
        property int wheels: 0
        onWheel: function (wheel) { wheels += 1 }
    }
    KZR_Splitter {
        id: handle; objectName: 'handle'
        x: 300.3; y: 0
        property string reply: 'true'
        property int calls: 0
        property var requests: []
        property int finished: 0
        adjustment_handler: function (d) {
            calls += 1
            requests = requests.concat([d])
            return eval(reply)
        }
        onDrag_finished: finished += 1
    }
)";

// One row of the table: `reply` is what the handler evaluates, and `request` is script text pasted
// into the call, which lets a row ask for NaN or Infinity. An `expected_calls` of 0 means the
// request must be settled before the handler is consulted.
struct Adjust_case {
    char const* name;
    char const* reply;
    char const* request;
    bool blocked_input;
    bool expected_result;
    double expected_applied;
    double expected_blocked;
    int expected_calls;
};

// GoogleTest prints a parameter through this operator, so a failing row is reported by name
// instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, Adjust_case const& c)
{
    return out << c.name;
}

class Splitter_adjust : public testing::TestWithParam<Adjust_case> { };

TEST_P(Splitter_adjust, applies_the_handlers_answer_within_the_request)
{
    Adjust_case const& c = GetParam();
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    view.item("handle")->setProperty("reply", QString::fromLatin1(c.reply));
    view.eval(QStringLiteral("handle.input_blocked = %1").arg(c.blocked_input ? "true" : "false"));
    bool const result =
        view.eval(QStringLiteral("handle.adjust_items(%1)").arg(QString::fromLatin1(c.request)))
            .toBool();
    // The return value says whether the request counts as met. In the rows that reach the handler,
    // applied and blocked add up to the request: a reply of 3 to a request of 5 gives 3 and 2. In
    // the rows that don't reach it, both stay 0.
    EXPECT_EQ(result, c.expected_result);
    EXPECT_DOUBLE_EQ(view.real("handle.last_applied_difference"), c.expected_applied);
    EXPECT_DOUBLE_EQ(view.real("handle.blocked_drag_difference"), c.expected_blocked);
    EXPECT_EQ(view.eval("handle.calls").toInt(), c.expected_calls);
}

// The applied part is held between 0 and the request, with the sign respected: 7 for a request of
// 5 counts as 5, while -2 counts as 0 and is a refusal. Object replies are wrapped in parentheses
// because eval would otherwise read the braces as a block. A part given as the text '3' is still
// taken as a number.
INSTANTIATE_TEST_SUITE_P(Answers, Splitter_adjust,
    testing::Values(Adjust_case { "negligible", "true", "0.0005", false, true, 0, 0, 0 },
        Adjust_case { "not_a_number", "true", "NaN", false, false, 0, 0, 0 },
        Adjust_case { "infinite", "true", "Infinity", false, false, 0, 0, 0 },
        Adjust_case { "blocked_input", "true", "5", true, false, 0, 0, 0 },
        Adjust_case { "refused", "false", "5", false, false, 0, 5, 1 },
        Adjust_case { "all_of_a_negative_request", "true", "-4", false, true, -4, 0, 1 },
        Adjust_case { "more_than_asked", "7", "5", false, true, 5, 0, 1 },
        Adjust_case { "opposite_direction", "-2", "5", false, false, 0, 5, 1 },
        Adjust_case { "opposite_of_a_negative_request", "3", "-5", false, false, 0, -5, 1 },
        Adjust_case { "part_as_text", "({applied_difference: '3'})", "5", false, true, 3, 2, 1 },
        Adjust_case {
            "part_not_finite", "({applied_difference: 'x'})", "5", false, false, 0, 5, 1 },
        Adjust_case { "unknown_answer", "'yes'", "5", false, false, 0, 5, 1 },
        Adjust_case { "number_not_finite", "NaN", "5", false, false, 0, 5, 1 }),
    [](testing::TestParamInfo<Adjust_case> const& param_info) {
        // The name becomes part of the test's own name, so it must be unique in the table and hold
        // only letters, digits and underscores.
        return std::string(param_info.param.name);
    });

TEST(Splitter, refuses_without_a_handler)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    // With no handler the call fails but leaves the blocked difference at 0, unlike a handler's
    // refusal of 5, which leaves 5.
    view.eval("handle.adjustment_handler = null");
    EXPECT_FALSE(view.eval("handle.adjust_items(5)").toBool());
    EXPECT_DOUBLE_EQ(view.real("handle.blocked_drag_difference"), 0);
}

// The origin advances only by what the handler applied, so pointer and handle never drift
// apart.
TEST(Splitter, a_drag_requests_from_the_point_last_applied)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    // The handler reports 3 for every request, whatever its size.
    view.item("handle")->setProperty("reply", "({applied_difference: 3})");
    QQuickItem* const handle = view.item("handle");
    QPointF const start = scene_centre(handle);
    view.press(start);
    EXPECT_TRUE(view.eval("handle.drag_active").toBool());
    view.move(start + QPointF(20, 0));
    // The sideways 7 must not show up in the request, as this handle measures along x.
    view.move(start + QPointF(25, 7));
    view.item("handle")->setProperty("reply", "false");
    view.move(start + QPointF(40, 0));
    view.move(start + QPointF(30, 0));
    view.release(start + QPointF(30, 0));
    // Each accepted move advances the origin by 3: the pointer at 20 requests 20, then at 25 it
    // requests 25 - 3 = 22. The origin is now 6 and refusals leave it there, so 40 requests 34 and
    // 30 requests 24. The release at the last point adds no request.
    EXPECT_EQ(view.eval("handle.requests").toList(), (QVariantList { 20.0, 22.0, 34.0, 24.0 }));
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
    EXPECT_FALSE(view.eval("handle.drag_active").toBool());
    // The last request was refused, so this 0 shows that ending the drag clears the blocked
    // difference.
    EXPECT_DOUBLE_EQ(view.real("handle.blocked_drag_difference"), 0);
}

TEST(Splitter, a_vertical_handle_measures_along_y)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    // Turning the handle swaps its extents: it becomes 10 high and spans 640 across.
    view.eval("handle.horizontal = false; handle.x = 0; handle.y = 200");
    QQuickItem* const handle = view.item("handle");
    EXPECT_DOUBLE_EQ(handle->height(), 10);
    EXPECT_DOUBLE_EQ(handle->width(), 640);
    QPointF const start = scene_centre(handle);
    view.press(start);
    view.move(start + QPointF(30, -12));
    view.release(start + QPointF(30, -12));
    // Only the y part of the move, -12, is requested; the 30 along x is ignored.
    EXPECT_EQ(view.eval("handle.requests").toList(), (QVariantList { -12.0 }));
}

TEST(Splitter, every_drag_finishes_once)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    QQuickItem* const handle = view.item("handle");
    QPointF const centre = scene_centre(handle);
    // A press and release without movement is still a drag that finishes, but it requests nothing.
    view.click(centre);
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
    EXPECT_EQ(view.eval("handle.calls").toInt(), 0);
    // Neither a stray release nor a direct end_drag() may report a finish when no drag is running.
    view.release(centre);
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
    view.eval("handle.end_drag()");
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
}

TEST(Splitter, blocking_input_ends_a_running_drag)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    QQuickItem* const handle = view.item("handle");
    QPointF const centre = scene_centre(handle);
    view.press(centre);
    ASSERT_TRUE(view.eval("handle.drag_active").toBool());
    view.eval("handle.input_blocked = true");
    // The drag ends as soon as input is blocked, while the button is still down.
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
    EXPECT_FALSE(view.eval("handle.drag_active").toBool());
    // The child is reached by index, so its name is checked first; reordering the handle's
    // children fails here instead of testing the wrong item.
    EXPECT_EQ(view.eval("handle.children[2].objectName").toString(), "pointer_area");
    EXPECT_FALSE(view.eval("handle.children[2].enabled").toBool());
    EXPECT_FALSE(view.eval("handle.children[2].hoverEnabled").toBool());
    // The rest of the gesture must be ignored: no request and no second finish.
    view.move(centre + QPointF(20, 0));
    view.release(centre + QPointF(20, 0));
    EXPECT_EQ(view.eval("handle.calls").toInt(), 0);
    EXPECT_EQ(view.eval("handle.finished").toInt(), 1);
}

TEST(Splitter, hover_widens_the_highlight_and_the_line_fades_with_the_reveal)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    view.eval("KZR_Globals.animation_speed_factor = 0");
    QQuickItem* const handle = view.item("handle");
    QQuickItem* const fill = view.item("hover_fill");
    QQuickItem* const line = view.item("separator_line");
    ASSERT_NE(fill, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_DOUBLE_EQ(fill->opacity(), 0);
    view.controls().hover(handle);
    // Hover changes may need the event loop, which qWaitFor keeps running for up to 5000 ms until
    // the condition holds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.eval("handle.hover_active").toBool(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (fill->width()) == (10.0); }, 5000));
    // Opacity has no wait of its own, so it must be complete by the time the width reaches 10.
    EXPECT_DOUBLE_EQ(fill->opacity(), 1);
    view.controls().move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.eval("handle.hover_active").toBool(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (fill->width()) == (1.0); }, 5000));

    view.eval("handle.reveal_progress = 0.25");
    // The line's opacity is 1 minus the reveal, here 1 - 0.25. At a full reveal the line must be
    // hidden, not merely transparent.
    EXPECT_DOUBLE_EQ(line->opacity(), 0.75);
    EXPECT_TRUE(line->isVisible());
    view.eval("handle.reveal_progress = 1");
    EXPECT_FALSE(line->isVisible());
}

// The line is one device pixel thick and lies on the device-pixel grid wherever the handle
// stands (run again at twice the scale).
TEST(Splitter, the_line_sits_on_a_device_pixel)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    QQuickItem* const handle = view.item("handle");
    QQuickItem* const line = view.item("separator_line");
    ASSERT_NE(line, nullptr);
    double const ratio = std::max(1.0, view.view().devicePixelRatio());
    for (double const x : { 300.3, 41.75, 120.5, 7.1 }) {
        handle->setX(x);
        EXPECT_DOUBLE_EQ(line->width(), 1 / ratio) << x;
        // Mapping to the scene takes in the handle's own fractional position. At ratio 1 with a
        // handle 10 wide at 300.3, a centred line would start at 304.8, so it has to shift to a
        // whole pixel; the check below allows it to stray from the centre by up to one device
        // pixel.
        double const device_x = line->mapToScene(QPointF(0, 0)).x() * ratio;
        EXPECT_NEAR(device_x, std::round(device_x), 1e-9) << x;
        EXPECT_NEAR(line->x(), (handle->width() - line->width()) / 2, 1 / ratio) << x;
    }
    view.eval("handle.horizontal = false; handle.y = 33.3");
    EXPECT_DOUBLE_EQ(line->height(), 1 / ratio);
    double const device_y = line->mapToScene(QPointF(0, 0)).y() * ratio;
    EXPECT_NEAR(device_y, std::round(device_y), 1e-9);
}

TEST(Splitter, the_wheel_passes_through_unless_a_handler_takes_it)
{
    Layout_test_view view;
    ASSERT_NE(view.load(handle_scene), nullptr);
    QPoint const centre = scene_centre(view.item("handle")).toPoint();
    // Sends one wheel step of 120 at the handle's centre. sendEvent delivers it before returning,
    // so the counters can be read at once.
    auto wheel = [&] {
        QTest::mouseMove(&view.view(), centre);
        QWheelEvent event(centre, view.view().mapToGlobal(centre), QPoint(), QPoint(0, 120),
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&view.view(), &event);
    };
    wheel();
    EXPECT_EQ(view.eval("below.wheels").toInt(), 1);
    view.eval("handle.wheel_handler = function (event) { handle.calls += 100 }");
    wheel();
    // The count stays at 1 because the second step went to the handler, which adds 100 to `calls`
    // to stand apart from ordinary requests.
    EXPECT_EQ(view.eval("below.wheels").toInt(), 1);
    EXPECT_EQ(view.eval("handle.calls").toInt(), 100);
}

} // namespace
