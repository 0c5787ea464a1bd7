/*
 * Tests KZR_RadioButton and KZR_SpinBox in both themes, using real pointer and key input as well
 * as property writes. The radio tests reach into the indicator's shape paths to read colours and
 * arc radii, and compare heights with a formula kept in a helper. The spin box tests load one
 * control with a range of 0 to 10 and a value of 5, step it with its two buttons, type into its
 * editor and check its geometry. Colours are compared right after each change, without waiting.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QQmlListReference>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Returns null if there is no indicator. path_colour uses the result unchecked, so the ring is
// asserted to exist before any colours are read.
QObject* shape_path(QQuickItem* radio, char const* name)
{
    auto* const indicator = radio->property("indicator").value<QQuickItem*>();
    return indicator == nullptr ? nullptr : find_object(indicator, QString::fromLatin1(name));
}

QColor path_colour(QQuickItem* radio, char const* name, char const* which)
{
    return shape_path(radio, name)->property(which).value<QColor>();
}

double arc_radius(QObject* path)
{
    QQmlListReference const elements(path, "pathElements");
    // Expects a path made of a single arc. Any other number of elements gives -1, which can never
    // equal a real radius and so fails the comparison.
    return elements.count() == 1 ? elements.at(0)->property("radiusX").toDouble() : -1;
}

// The extra members follow a semicolon on the same line as the text, so they must be declarations
// or nothing at all. They go to the first button only, and the second keeps its defaults for
// comparison.
QByteArray radio_scene(QByteArray const& first_members = "")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  Column { x: 20; y: 20\n"
           "    KZR_RadioButton { objectName: 'first'; text: 'Every session'; "
        + first_members
        + " }\n"
          "    KZR_RadioButton { objectName: 'second'; text: 'Only this desktop' } } }\n";
}

// The control height (30), or the label's height with the paddings where the face is taller.
double expected_height(QQuickItem* button)
{
    // The label's height depends on the font in use, so it is read from the button and not written
    // as a number. With a content height of 18 and paddings of 4 and 4 the sum is 26 and the
    // result 30; with a content height of 28 it would be 36.
    return std::max(30.0,
        button->property("implicitContentHeight").toDouble()
            + button->property("topPadding").toDouble()
            + button->property("bottomPadding").toDouble());
}

class Radio_button : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    Controls_test_view view;
};

TEST_P(Radio_button, ring_dot_and_label_follow_checked_and_enabled)
{
    QQuickItem* const root = view.load(radio_scene());
    ASSERT_NE(root, nullptr);
    QQuickItem* const first = find_item(root, QStringLiteral("first"));
    QQuickItem* const second = find_item(root, QStringLiteral("second"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(shape_path(first, "ring"), nullptr);
    QColor const accent = view.theme_colour("accent_blue");
    auto* const label = first->property("contentItem").value<QQuickItem*>();
    auto* const indicator = first->property("indicator").value<QQuickItem*>();

    EXPECT_TRUE(colours_match(
        path_colour(first, "ring", "strokeColor"), view.globals_colour("primary_text")));
    // The dot is present even when unchecked and is hidden by a transparent fill, so its radius
    // can be checked before any click.
    EXPECT_EQ(path_colour(first, "dot", "fillColor").alpha(), 0);
    EXPECT_TRUE(colours_match(
        label->property("color").value<QColor>(), view.globals_colour("strong_text")));
    EXPECT_DOUBLE_EQ(arc_radius(shape_path(first, "ring")), 7.5);
    EXPECT_DOUBLE_EQ(arc_radius(shape_path(first, "dot")), 4);
    EXPECT_DOUBLE_EQ(first->implicitHeight(), expected_height(first));
    // The mark is 16 high and centred: in a button 30 high it sits at 7.
    EXPECT_DOUBLE_EQ(indicator->y(), (first->height() - 16) / 2);

    view.hover(first);
    view.click(first);
    EXPECT_TRUE(first->property("checked").toBool());
    EXPECT_TRUE(colours_match(path_colour(first, "ring", "strokeColor"), accent));
    EXPECT_TRUE(colours_match(path_colour(first, "dot", "fillColor"), accent));
    // Exclusive with its sibling.
    view.hover(second);
    view.click(second);
    EXPECT_FALSE(first->property("checked").toBool());
    EXPECT_TRUE(second->property("checked").toBool());

    // Disabled: the indicator dims as a whole, the label changes colour instead.
    second->setEnabled(false);
    // The second button is used because it is checked at this point. Its ring colour must stay the
    // accent, since the dimming comes from the indicator's opacity and not from another colour.
    // The label does the reverse: its opacity stays 1 and its colour becomes disabled_text.
    auto* const second_indicator = second->property("indicator").value<QQuickItem*>();
    EXPECT_DOUBLE_EQ(second_indicator->opacity(), 0.45);
    EXPECT_TRUE(colours_match(path_colour(second, "ring", "strokeColor"), accent));
    auto* const second_label = second->property("contentItem").value<QQuickItem*>();
    EXPECT_DOUBLE_EQ(second_label->opacity(), 1);
    EXPECT_TRUE(colours_match(
        second_label->property("color").value<QColor>(), view.globals_colour("disabled_text")));

    // A change of theme repaints at once.
    view.set_dark_mode(!GetParam());
    // By now the second button is checked and disabled and the first is neither, so the switch is
    // tested on both ring colours.
    EXPECT_TRUE(colours_match(
        path_colour(second, "ring", "strokeColor"), view.theme_colour("accent_blue")));
    EXPECT_TRUE(colours_match(
        path_colour(first, "ring", "strokeColor"), view.globals_colour("primary_text")));
}

TEST_P(Radio_button, focus_ring_shows_with_keyboard_focus_and_space_checks)
{
    QQuickItem* const root = view.load(radio_scene());
    ASSERT_NE(root, nullptr);
    QQuickItem* const first = find_item(root, QStringLiteral("first"));
    ASSERT_NE(first, nullptr);
    QQuickItem* const ring = find_item(first, QStringLiteral("focus_ring"));
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ring->isVisible());
    // The reason has to be a keyboard one. Qt Quick Controls do not count focus gained by a mouse
    // click as visual focus.
    first->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ring->isVisible());
    EXPECT_DOUBLE_EQ(ring->width(), 22);
    // Shape keeps its paths in its default "data" list, and the first entry is taken to be the
    // ring. The count is asserted first because at(0) on an empty list gives null.
    QQmlListReference const paths(ring, "data");
    ASSERT_GE(paths.count(), 1);
    EXPECT_DOUBLE_EQ(arc_radius(paths.at(0)), 10);
    EXPECT_TRUE(colours_match(paths.at(0)->property("strokeColor").value<QColor>(),
        view.globals_colour("control_focus")));
    // Keys go to the item with active focus, so this depends on forceActiveFocus above.
    view.key(Qt::Key_Space);
    EXPECT_TRUE(first->property("checked").toBool());
}

TEST_P(Radio_button, height_never_falls_below_the_control_height_and_padding_moves_the_mark)
{
    QQuickItem* const root = view.load(radio_scene("leftPadding: 0"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const first = find_item(root, QStringLiteral("first"));
    QQuickItem* const second = find_item(root, QStringLiteral("second"));
    auto* const indicator = first->property("indicator").value<QQuickItem*>();
    // With no left padding the mark moves to the button's edge. The label's own left padding of 24
    // does not shrink with it, so the text still leaves room for the mark.
    EXPECT_DOUBLE_EQ(indicator->x(), 0);
    EXPECT_DOUBLE_EQ(
        first->property("contentItem").value<QQuickItem*>()->property("leftPadding").toDouble(),
        24);
    EXPECT_DOUBLE_EQ(second->implicitHeight(), expected_height(second));
    EXPECT_GE(second->implicitHeight(), 30);
    // The property hands out a copy of the font, so the changed font has to be written back to
    // have an effect. A 40 px face is taller than the control height of 30, so the button must
    // grow.
    QFont font = second->property("font").value<QFont>();
    font.setPixelSize(40);
    second->setProperty("font", font);
    EXPECT_GT(second->implicitHeight(), 30);
}

INSTANTIATE_TEST_SUITE_P(Modes, Radio_button, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

// The members come last on a line of their own, after range and value, and may be empty.
QByteArray spin_scene(QByteArray const& members = "")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  KZR_SpinBox { objectName: 'spin'; x: 20; y: 20; from: 0; to: 10; value: 5\n    "
        + members + " } }\n";
}

class Spin_box : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    // Gives null if the scene does not load or has no spin box, so one check by the caller covers
    // both.
    QQuickItem* load(QByteArray const& members = "")
    {
        QQuickItem* const root = view.load(spin_scene(members));
        return root == nullptr ? nullptr : find_item(root, QStringLiteral("spin"));
    }

    QQuickItem* button(QQuickItem* spin, char const* which)
    {
        // "up" and "down" are grouped properties holding an object each, and the visible button is
        // that object's indicator item.
        return spin->property(which).value<QObject*>()->property("indicator").value<QQuickItem*>();
    }

    Controls_test_view view;
};

TEST_P(Spin_box, buttons_step_the_value_and_show_hover_and_press)
{
    QQuickItem* const spin = load();
    ASSERT_NE(spin, nullptr);
    EXPECT_DOUBLE_EQ(spin->width(), 110);
    EXPECT_DOUBLE_EQ(spin->height(), 30);
    QQuickItem* const up = button(spin, "up");
    QQuickItem* const down = button(spin, "down");
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    EXPECT_DOUBLE_EQ(down->x(), 0);
    // The buttons are as wide as the control is high, so the right one starts at 110 - 30 = 80.
    // The left padding of 34 is the button's 30 and a gap of 4.
    EXPECT_DOUBLE_EQ(up->x(), 80);
    EXPECT_DOUBLE_EQ(spin->property("leftPadding").toDouble(), 34);
    auto* const background = spin->property("background").value<QQuickItem*>();
    EXPECT_TRUE(colours_match(
        background->property("color").value<QColor>(), view.globals_colour("surface_button_base")));
    QQuickItem* const up_fill = find_item(up, QStringLiteral("up_fill"));
    EXPECT_EQ(up_fill->property("color").value<QColor>().alpha(), 0);

    // The string form of the signal is looked up by name at run time, so the C++ class of the
    // control need not be known. valueModified stands for changes made by the user, so one press
    // and release must count once.
    QSignalSpy modified(spin, SIGNAL(valueModified()));
    view.hover(up);
    EXPECT_TRUE(colours_match(
        up_fill->property("color").value<QColor>(), view.theme_colour("button_hover")));
    // Press and release are separate steps here, so that the pressed fill can be read while the
    // button is held down.
    view.press(up);
    EXPECT_TRUE(colours_match(
        up_fill->property("color").value<QColor>(), view.theme_colour("button_pressed")));
    view.release(up);
    EXPECT_EQ(spin->property("value").toInt(), 6);
    EXPECT_EQ(modified.count(), 1);
    view.hover(down);
    view.click(down);
    view.click(down);
    // One step up from 5 gave 6, and two clicks down give 4.
    EXPECT_EQ(spin->property("value").toInt(), 4);
    // The actual focus state is passed on, so the check holds whether or not clicking a button
    // gives the spin box focus.
    EXPECT_TRUE(colours_match(background->property("border_color").value<QColor>(),
        view.call_globals("input_edge", { true, spin->hasActiveFocus(), true }).value<QColor>()));

    // At the top of the range the plus button dims.
    spin->setProperty("value", 10);
    EXPECT_DOUBLE_EQ(up->opacity(), 0.45);
    EXPECT_DOUBLE_EQ(down->opacity(), 1);
}

TEST_P(Spin_box, typed_numbers_are_taken_and_the_editor_follows_editable)
{
    QQuickItem* const spin = load();
    ASSERT_NE(spin, nullptr);
    auto* const editor = spin->property("contentItem").value<QQuickItem*>();
    view.click(editor);
    ASSERT_TRUE(editor->hasActiveFocus());
    EXPECT_TRUE(colours_match(
        spin->property("background").value<QQuickItem*>()->property("border_color").value<QColor>(),
        view.globals_colour("control_focus")));
    // Selects the old number so that the typed digit replaces it. Without this the 8 would be
    // added to the 5 already there. Return then commits the text as the value.
    view.key(Qt::Key_A, Qt::ControlModifier);
    view.type(QStringLiteral("8"));
    view.key(Qt::Key_Return);
    EXPECT_EQ(spin->property("value").toInt(), 8);

    // The editor item stays in place and only becomes read-only. The cursor looked up below exists
    // because the editor had focus earlier in this test, so this part has to come after the
    // typing.
    spin->setProperty("editable", false);
    EXPECT_TRUE(editor->property("readOnly").toBool());
    EXPECT_FALSE(editor->property("selectByMouse").toBool());
    // The cursor item exists once the editor has shown it; read-only, it is hidden.
    QQuickItem* const cursor = find_item(editor, QStringLiteral("spin_cursor"));
    ASSERT_NE(cursor, nullptr);
    EXPECT_FALSE(cursor->isVisible());
}

TEST_P(Spin_box, a_taller_or_disabled_spin_box)
{
    // Both buttons follow the height: 50 wide at a height of 50, with paddings of 54, again the
    // button and a gap of 4.
    QQuickItem* const spin = load("height: 50");
    ASSERT_NE(spin, nullptr);
    EXPECT_DOUBLE_EQ(button(spin, "up")->width(), 50);
    EXPECT_DOUBLE_EQ(button(spin, "down")->width(), 50);
    EXPECT_DOUBLE_EQ(spin->property("leftPadding").toDouble(), 54);
    EXPECT_DOUBLE_EQ(spin->property("rightPadding").toDouble(), 54);
    EXPECT_GE(spin->implicitWidth(), 110);

    spin->setEnabled(false);
    EXPECT_TRUE(colours_match(
        spin->property("background").value<QQuickItem*>()->property("color").value<QColor>(),
        view.globals_colour("surface_button_disabled")));
    EXPECT_TRUE(colours_match(
        spin->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>(),
        view.globals_colour("disabled_text")));
    // Disabled, both buttons dim although the value of 5 lies inside the range and either step
    // would be possible.
    EXPECT_DOUBLE_EQ(button(spin, "up")->opacity(), 0.45);
    EXPECT_DOUBLE_EQ(button(spin, "down")->opacity(), 0.45);
}

INSTANTIATE_TEST_SUITE_P(Modes, Spin_box, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

} // namespace
