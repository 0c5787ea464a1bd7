/*
 * Tests how an input frame's border responds to enabled, focused, hovered and use_border, first on
 * a bare KZR_InputFrame and then on the one behind a KZR_TextField. The bare frame is driven
 * through its properties from a table of states, in both themes. The text field tests use pointer,
 * focus and enabled changes instead, and check that the frame picks the state up. Animation is
 * part of the picture: a speed factor of 0 lets colours be read at once, while the fading test
 * leaves it on to see the start and the end of a fade.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QQuickItem* frame_of(QQuickItem* control)
{
    return control->property("background").value<QQuickItem*>();
}

QColor drawn_border(QQuickItem* frame)
{
    return frame->property("border").value<QObject*>()->property("color").value<QColor>();
}

// Names the expected edge instead of its colour, which depends on the theme and is looked up
// inside the test. "none" stands for a fully transparent border, that is an alpha of 0.
enum class Edge { plain, hovered, focus, none };

// The four flags are written to the frame; edge and width are what it must then show. In the
// table, disabled overrides focus and hover, and focus overrides hover. Without a border the width
// still follows focus, 2 against 1, though nothing is drawn.
struct Frame_case {
    char const* name;
    bool enabled;
    bool focused;
    bool hovered;
    bool use_border;
    Edge edge;
    double width;
};

// Every state in both modes; the expected edge is named, so swapped arguments of input_edge show.
Frame_case const frame_cases[] = {
    { "idle", true, false, false, true, Edge::plain, 1 },
    { "hovered", true, false, true, true, Edge::hovered, 1 },
    { "focused", true, true, false, true, Edge::focus, 2 },
    { "focused_and_hovered", true, true, true, true, Edge::focus, 2 },
    { "disabled_focused", false, true, true, true, Edge::plain, 1 },
    { "disabled", false, false, false, true, Edge::plain, 1 },
    { "no_border_focused", true, true, false, false, Edge::none, 2 },
    { "no_border_idle", true, false, true, false, Edge::none, 1 },
};

class Input_frame_states : public ::testing::TestWithParam<bool> { };

TEST_P(Input_frame_states, border_colour_and_width_follow_the_state)
{
    Controls_test_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root = view.load("import QtQuick\nimport KZR_Framework\n"
                                       "Item { width: 480; height: 360\n"
                                       "  KZR_InputFrame { objectName: 'frame'; x: 10; y: 10; "
                                       "width: 120; height: 30 } }\n");
    ASSERT_NE(root, nullptr);
    QQuickItem* const frame = find_item(root, QStringLiteral("frame"));
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(colours_match(
        frame->property("color").value<QColor>(), view.globals_colour("panel_primary_background")));
    EXPECT_DOUBLE_EQ(frame->property("radius").toDouble(), 4);

    QColor const plain = view.globals_colour("separator_line_emphasis");
    QColor const focus = view.globals_colour("control_focus");
    // The arguments match the enabled, focused and hovered columns of the "hovered" row: true,
    // false, true.
    QColor const hovered = view.call_globals("input_edge", { true, false, true }).value<QColor>();
    // If either colour equalled the plain one, the switch below could not tell a wrong edge from
    // the right one, so the test stops here.
    ASSERT_FALSE(colours_match(hovered, plain));
    ASSERT_FALSE(colours_match(focus, plain));
    for (Frame_case const& c : frame_cases) {
        SCOPED_TRACE(c.name);
        // One frame serves all rows, so each row sets all four inputs; leaving one out would let
        // the previous row's state leak in.
        frame->setEnabled(c.enabled);
        frame->setProperty("focused", c.focused);
        frame->setProperty("hovered", c.hovered);
        frame->setProperty("use_border", c.use_border);
        // Read right after the writes with no wait, so the bare frame has to change its colour
        // without a fade.
        QColor const border = frame->property("border_color").value<QColor>();
        switch (c.edge) {
        case Edge::plain:
            EXPECT_TRUE(colours_match(border, plain));
            break;
        case Edge::hovered:
            EXPECT_TRUE(colours_match(border, hovered));
            break;
        case Edge::focus:
            EXPECT_TRUE(colours_match(border, focus));
            break;
        case Edge::none:
            EXPECT_EQ(border.alpha(), 0);
            // The border that is actually painted is checked as well, since border_color alone
            // would not show that it reaches the border.
            EXPECT_EQ(drawn_border(frame).alpha(), 0);
            break;
        }
        EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), c.width);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Input_frame_states, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

// The members go on a line of their own inside the first field, so they can be any QML
// declarations or nothing. The second field gives the focus somewhere to go when the first one has
// to lose it.
QByteArray field_scene(QByteArray const& members = "")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  KZR_TextField { objectName: 'field'; x: 20; y: 20; width: 200; text: 'abc'\n    "
        + members + " }\n  KZR_TextField { objectName: 'other'; x: 20; y: 100; width: 200 } }\n";
}

// The text field's frame: state from the field, colours faded, the width at once.
TEST(Text_input_frame, takes_its_state_from_the_editor)
{
    Controls_test_view view;
    // Set before the load, so no fade runs and the colours below can be compared straight after
    // each event.
    view.globals()->setProperty("animation_speed_factor", 0);
    QQuickItem* const root = view.load(field_scene());
    ASSERT_NE(root, nullptr);
    QQuickItem* const field = find_item(root, QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    QQuickItem* const frame = frame_of(field);
    ASSERT_NE(frame, nullptr);
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 1);
    EXPECT_TRUE(colours_match(frame->property("border_color").value<QColor>(),
        view.globals_colour("separator_line_emphasis")));

    view.hover(field);
    EXPECT_TRUE(frame->property("hovered").toBool());
    EXPECT_TRUE(colours_match(frame->property("border_color").value<QColor>(),
        view.call_globals("input_edge", { true, false, true }).value<QColor>()));
    view.move_away();
    EXPECT_FALSE(frame->property("hovered").toBool());

    view.click(field);
    ASSERT_TRUE(field->hasActiveFocus());
    EXPECT_TRUE(frame->property("focused").toBool());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 2);
    EXPECT_TRUE(colours_match(
        frame->property("border_color").value<QColor>(), view.globals_colour("control_focus")));

    // The field still has focus, so the width stays 2 while the colour becomes transparent.
    field->setProperty("use_border", false);
    EXPECT_EQ(frame->property("border_color").value<QColor>().alpha(), 0);
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 2);

    field->setEnabled(false);
    // An item's enabled state reaches its child items, so the frame is disabled along with the
    // field. The width drops back to 1 even though the border is still switched off.
    EXPECT_FALSE(frame->isEnabled());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 1);
}

TEST(Text_input_frame, fades_colours_but_not_the_width)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(field_scene());
    ASSERT_NE(root, nullptr);
    QQuickItem* const field = find_item(root, QStringLiteral("field"));
    ASSERT_NE(field, nullptr);
    QQuickItem* const frame = frame_of(field);
    ASSERT_NE(frame, nullptr);
    // The base duration is 60, scaled by the factor: 1.5 gives 90, and 0.333 gives 19.98, which is
    // cut down to 19 and not rounded to 20.
    EXPECT_EQ(frame->property("_fade_duration").toInt(), 60);
    view.globals()->setProperty("animation_speed_factor", 1.5);
    EXPECT_EQ(frame->property("_fade_duration").toInt(), 90);
    view.globals()->setProperty("animation_speed_factor", 0.333);
    EXPECT_EQ(frame->property("_fade_duration").toInt(), 19);
    // Back to normal speed before the fades below. A factor of 0 here would make the colour jump
    // and break the check that it starts out plain.
    view.globals()->setProperty("animation_speed_factor", 1);
    QColor const plain = view.globals_colour("separator_line_emphasis");
    QColor const focus = view.globals_colour("control_focus");

    // Focus is given directly and not by a click, so the pointer plays no part and the fade runs
    // from plain to focus. No events may be processed between this line and the check for plain,
    // or the fade could already have moved.
    field->forceActiveFocus();
    ASSERT_TRUE(field->hasActiveFocus());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 2);
    // The fade moves the colour only as frames pass.
    EXPECT_TRUE(colours_match(frame->property("border_color").value<QColor>(), plain));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return colours_match(frame->property("border_color").value<QColor>(), focus); },
        10000));

    // Focus goes: the width narrows at once while the colour fades back.
    find_item(root, QStringLiteral("other"))->forceActiveFocus();
    ASSERT_FALSE(field->hasActiveFocus());
    EXPECT_DOUBLE_EQ(frame->property("border_width").toDouble(), 1);
    EXPECT_TRUE(colours_match(frame->property("border_color").value<QColor>(), focus));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return colours_match(frame->property("border_color").value<QColor>(), plain); },
        10000));

    // Factor 0: a change takes effect at once though the frame is animated.
    view.globals()->setProperty("animation_speed_factor", 0);
    // The field's text is 'abc', so an effective_value of 'x' differs from it and the fill has to
    // be highlight_modified, with no wait in between.
    field->setProperty("effective_value", QStringLiteral("x"));
    EXPECT_TRUE(colours_match(
        frame->property("color").value<QColor>(), view.theme_colour("highlight_modified")));
}

} // namespace
