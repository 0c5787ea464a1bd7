/*
 * Checks the check box and the switch in dark and light mode, covering geometry, colours, pointer
 * and keyboard input, focus frames and animation. Two parameterised fixtures set the mode, load a
 * QML scene and return the control, and the tests then drive it and read its parts back by
 * objectName or through its indicator. The switch scene also measures text and records whether the
 * thumb was ever seen between its end positions. Sliding is governed by a global speed factor:
 * tests set it to 0 to make moves immediate or to 10 to make them slow, and the fixture sets it to
 * 1 afterwards.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <gtest/gtest.h>

namespace {

QColor colour_of(QObject* object, char const* name = "color")
{
    return object->property(name).value<QColor>();
}

QColor border_of(QQuickItem* rectangle)
{
    // The colour belongs to the grouped border object and not to the rectangle, so the lookup
    // takes two steps. The item passed in must be one with a border object, such as a QML
    // Rectangle.
    return rectangle->property("border").value<QObject*>()->property("color").value<QColor>();
}

double border_width_of(QQuickItem* rectangle)
{
    return rectangle->property("border").value<QObject*>()->property("width").toDouble();
}

std::string mode_name(::testing::TestParamInfo<bool> const& param_info)
{
    // Shared by both suites, so a failing test's name ends in the mode in which it ran.
    return param_info.param ? "dark" : "light";
}

QByteArray check_box_scene(QByteArray const& members = "")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  KZR_CheckBox { objectName: 'box'; x: 20; y: 20; text: 'Keep the keyboard hidden'\n"
           "    "
        + members + " } }\n";
}

// Runs each test once per mode, with true meaning dark. GoogleTest creates a new fixture object
// for each test, so neither the view nor the check box is shared between them.
class Check_box : public ::testing::TestWithParam<bool> {
protected:
    // Runs before the test body, so the mode is already set when load() creates the scene.
    void SetUp() override { view.set_dark_mode(GetParam()); }

    // Returns null when the scene does not load, so tests assert on the result before using it.
    // The members are pasted into the check box's QML body.
    QQuickItem* load(QByteArray const& members = "")
    {
        QQuickItem* const root = view.load(check_box_scene(members));
        return root == nullptr ? nullptr : find_item(root, QStringLiteral("box"));
    }

    static QQuickItem* indicator(QQuickItem* box)
    {
        return box->property("indicator").value<QQuickItem*>();
    }

    Controls_test_view view;
};

TEST_P(Check_box, each_check_state_draws_its_box_mark_and_dash)
{
    QQuickItem* const box = load();
    ASSERT_NE(box, nullptr);
    QQuickItem* const square = indicator(box);
    QQuickItem* const mark = find_item(box, QStringLiteral("check_mark"));
    QQuickItem* const dash = find_item(box, QStringLiteral("dash"));
    ASSERT_NE(square, nullptr);
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(dash, nullptr);
    // Read once, since the mode stays the same until the loop and the geometry checks are over.
    QColor const accent = view.theme_colour("accent_blue");

    struct Case {
        Qt::CheckState state;
        bool filled;
        bool mark_shown;
        bool dash_shown;
    };
    // The order matters: the loop ends with the unchecked state, and the outline check after the
    // theme change at the end relies on the box being unfilled.
    Case const cases[] = {
        { Qt::Checked, true, true, false },
        { Qt::PartiallyChecked, true, false, true },
        { Qt::Unchecked, false, false, false },
    };
    for (Case const& item : cases) {
        // Adds the state to the failure message, as the loop would otherwise not show which case
        // failed.
        SCOPED_TRACE(int(item.state));
        box->setProperty("checkState", int(item.state));
        if (item.filled) {
            EXPECT_TRUE(colours_match(colour_of(square), accent));
            EXPECT_TRUE(colours_match(border_of(square), accent));
        } else {
            // Unchecked, the square is fully transparent, so only its outline shows and the
            // remaining colour components of the fill do not matter.
            EXPECT_EQ(colour_of(square).alpha(), 0);
            EXPECT_TRUE(
                colours_match(border_of(square), view.globals_colour("separator_line_emphasis")));
        }
        EXPECT_EQ(mark->isVisible(), item.mark_shown);
        EXPECT_EQ(dash->isVisible(), item.dash_shown);
    }

    EXPECT_DOUBLE_EQ(square->width(), 16);
    EXPECT_DOUBLE_EQ(square->height(), 16);
    EXPECT_DOUBLE_EQ(square->property("radius").toDouble(), 4);
    EXPECT_DOUBLE_EQ(border_width_of(square), 1);
    EXPECT_DOUBLE_EQ(square->x(), box->property("leftPadding").toDouble());
    // Centred vertically in the control: with a height of 30, y is (30 - 16) / 2 = 7.
    EXPECT_DOUBLE_EQ(square->y(), (box->height() - 16) / 2);
    EXPECT_EQ(mark->property("text").toString(), QString(QChar(0xf00c)));
    EXPECT_EQ(mark->property("font").value<QFont>().pixelSize(), 7);
    EXPECT_TRUE(colours_match(colour_of(mark), view.theme_colour("text_on_surface")));
    EXPECT_DOUBLE_EQ(dash->width(), 8);
    EXPECT_DOUBLE_EQ(dash->height(), 2);
    // The dash is centred in the 16 pixel square: (16 - 8) / 2 = 4 across and (16 - 2) / 2 = 7
    // down.
    EXPECT_DOUBLE_EQ(dash->x(), 4);
    EXPECT_DOUBLE_EQ(dash->y(), 7);
    EXPECT_TRUE(colours_match(colour_of(dash), view.theme_colour("text_on_surface")));
    auto* const label = box->property("contentItem").value<QQuickItem*>();
    // The 16 pixels of the box plus a gap of 8, which keeps the text clear of the square.
    EXPECT_DOUBLE_EQ(label->property("leftPadding").toDouble(), 24);
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("strong_text")));

    // A change of theme repaints the outline at once.
    view.set_dark_mode(!GetParam());
    EXPECT_TRUE(colours_match(border_of(square), view.globals_colour("separator_line_emphasis")));
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("strong_text")));
}

TEST_P(Check_box, pointer_and_space_toggle_and_the_focus_frame_follows_active_focus)
{
    QQuickItem* const box = load();
    ASSERT_NE(box, nullptr);
    QQuickItem* const frame = find_item(box, QStringLiteral("focus_frame"));
    ASSERT_NE(frame, nullptr);
    // The control's type is defined in QML, so its signal has no C++ member to refer to and is
    // connected by its signature. The spy counts toggles made by the user.
    QSignalSpy toggled(box, SIGNAL(toggled()));
    QColor const unchecked_fill = colour_of(indicator(box));

    // Hovering and pressing change nothing drawn, but hover is reported.
    view.hover(box);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->property("hovered").toBool(); }, 10000));
    // Press and release are sent separately so that the pressed look can be checked in between.
    // The state changes on release, not on press.
    view.press(box);
    EXPECT_EQ(colour_of(indicator(box)), unchecked_fill);
    view.release(box);
    EXPECT_TRUE(box->property("checked").toBool());
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_TRUE(find_item(box, QStringLiteral("check_mark"))->isVisible());

    // The frame depends on active focus, and the space key sent below also needs it, so the focus
    // has to come first.
    box->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_TRUE(frame->isVisible());
    // The 16 pixel square with 3 pixels on each side: 16 + 2 * 3 = 22, which is also why x is -3.
    // The frame surrounds the square only, not the label.
    EXPECT_DOUBLE_EQ(frame->width(), 22);
    EXPECT_DOUBLE_EQ(frame->height(), 22);
    EXPECT_DOUBLE_EQ(frame->x(), -3);
    EXPECT_DOUBLE_EQ(frame->property("radius").toDouble(), 6);
    EXPECT_DOUBLE_EQ(border_width_of(frame), 2);
    EXPECT_EQ(colour_of(frame).alpha(), 0);
    EXPECT_TRUE(colours_match(border_of(frame), view.theme_colour("accent_blue")));
    view.key(Qt::Key_Space);
    EXPECT_FALSE(box->property("checked").toBool());
    // One toggle from the pointer and one from the space key.
    EXPECT_EQ(toggled.count(), 2);
    box->setFocus(false);
    EXPECT_FALSE(frame->isVisible());
}

TEST_P(Check_box, disabled_dims_the_box_and_recolours_the_label)
{
    QQuickItem* const box = load("checkState: Qt.PartiallyChecked; enabled: false");
    ASSERT_NE(box, nullptr);
    QQuickItem* const square = indicator(box);
    // Only the square is dimmed. The label keeps full opacity and takes the disabled text colour
    // instead, so it is not faded twice.
    EXPECT_DOUBLE_EQ(square->opacity(), 0.45);
    EXPECT_TRUE(colours_match(colour_of(square), view.theme_colour("accent_blue")));
    EXPECT_TRUE(find_item(box, QStringLiteral("dash"))->isVisible());
    auto* const label = box->property("contentItem").value<QQuickItem*>();
    EXPECT_DOUBLE_EQ(label->opacity(), 1);
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("disabled_text")));
    view.hover(box);
    view.click(box);
    // A click on a disabled box must leave even the partial state alone.
    EXPECT_EQ(box->property("checkState").toInt(), int(Qt::PartiallyChecked));
    box->setEnabled(true);
    EXPECT_DOUBLE_EQ(square->opacity(), 1);
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("strong_text")));
}

TEST_P(Check_box, implicit_height_stays_the_control_height_with_a_larger_font)
{
    QQuickItem* const box = load();
    ASSERT_NE(box, nullptr);
    EXPECT_DOUBLE_EQ(box->implicitHeight(), 30);
    EXPECT_EQ(box->property("font").value<QFont>().pixelSize(), 14);
    QFont font = box->property("font").value<QFont>();
    // A 40 pixel font is taller than the 30 pixel control, so a height derived from the text would
    // show up here.
    font.setPixelSize(40);
    box->setProperty("font", font);
    EXPECT_DOUBLE_EQ(box->implicitHeight(), 30);
}

INSTANTIATE_TEST_SUITE_P(Modes, Check_box, ::testing::Values(false, true), mode_name);

// The scene measures rail texts with the rail text's own font, so the expected widths need no
// knowledge of the face.
QByteArray switch_scene(QByteArray const& members = "")
{
    // The two aliases let C++ set a text on the root and read its advance width back. The handler
    // sets saw_midway as soon as smooth_position lies strictly between 0 and 1, and it stays set
    // until a test clears it, so a slide is noticed even if no one polls at the right moment.
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  property alias advance: metrics.advanceWidth\n"
           "  property alias measured: metrics.text\n"
           "  TextMetrics { id: metrics; font.family: KZR_Globals.font_quvo_name; "
           "font.pixelSize: 9 }\n"
           "  KZR_Switch { objectName: 'switch'; x: 40; y: 40\n"
           "    property bool saw_midway: false\n"
           "    onSmooth_positionChanged: if (smooth_position > 0 && smooth_position < 1) "
           "saw_midway = true\n    "
        + members + " } }\n";
}

// Keeps the scene's root beside the view, because advance() works on the root's aliases and not on
// the switch.
class Switch : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    // Runs even when a fatal assertion ended the test early, so a factor of 0 or 10 does not
    // outlast the test that set it. The view is a member and still exists at this point.
    void TearDown() override
    {
        if (view.globals() != nullptr)
            view.globals()->setProperty("animation_speed_factor", 1);
    }

    QQuickItem* load(QByteArray const& members = "")
    {
        root = view.load(switch_scene(members));
        return root == nullptr ? nullptr : find_item(root, QStringLiteral("switch"));
    }

    // Needs a successful load() first, since it writes to the stored root. The metrics update with
    // the assignment, so the width can be read at once.
    double advance(QString const& text)
    {
        root->setProperty("measured", text);
        return root->property("advance").toDouble();
    }

    static QQuickItem* rail(QQuickItem* control)
    {
        return control->property("indicator").value<QQuickItem*>();
    }

    bool wait_for_position(QQuickItem* control, double position)
    {
        // Compares exactly, so a slide has to finish on precisely the requested value. The limit
        // of 20 seconds leaves room for slowed animations.
        return QTest::qWaitFor(
            [&] { return control->property("smooth_position").toDouble() == position; }, 20000);
    }

    Controls_test_view view;
    QQuickItem* root = nullptr;
};

TEST_P(Switch, without_text_the_rail_is_fifty_by_eighteen_and_the_text_hidden)
{
    QQuickItem* const control = load();
    ASSERT_NE(control, nullptr);
    QQuickItem* const track = rail(control);
    EXPECT_DOUBLE_EQ(control->implicitWidth(), 50);
    EXPECT_DOUBLE_EQ(control->implicitHeight(), 30);
    EXPECT_DOUBLE_EQ(track->width(), 50);
    EXPECT_DOUBLE_EQ(track->height(), 18);
    // The 18 pixel rail is centred in the 30 pixel control: (30 - 18) / 2 = 6.
    EXPECT_DOUBLE_EQ(track->y(), 6);
    EXPECT_DOUBLE_EQ(track->property("radius").toDouble(), 12);
    EXPECT_FALSE(find_item(control, QStringLiteral("rail_text"))->isVisible());
    QQuickItem* const thumb = find_item(control, QStringLiteral("thumb"));
    EXPECT_DOUBLE_EQ(thumb->width(), 24);
    EXPECT_DOUBLE_EQ(thumb->height(), 24);
    EXPECT_DOUBLE_EQ(thumb->property("radius").toDouble(), 12);
    EXPECT_DOUBLE_EQ(thumb->x(), 0);
    // The thumb's position is relative to the rail. At 24 pixels it is taller than the rail's 18
    // and stands out by 3 above and below: (18 - 24) / 2 = -3.
    EXPECT_DOUBLE_EQ(thumb->y(), -3);
    EXPECT_TRUE(colours_match(border_of(thumb), view.globals_colour("switch_border")));

    // A wider switch keeps the rail at its right end.
    control->setWidth(120);
    // The rail is aligned to the right: 120 - 50 = 70.
    EXPECT_DOUBLE_EQ(track->x(), 70);
}

TEST_P(Switch, the_rail_widens_for_its_text_up_to_twice_its_base_width)
{
    QQuickItem* const control = load();
    ASSERT_NE(control, nullptr);
    QQuickItem* const track = rail(control);
    QQuickItem* const label = find_item(control, QStringLiteral("rail_text"));
    QString const texts[] = {
        QStringLiteral("I"),
        QStringLiteral("On"),
        QStringLiteral("Enabled"),
        QStringLiteral("Every session"),
        QStringLiteral("Notify me about every session on this desktop"),
    };
    // The widths depend on the installed font, so these flags prove that the texts really covered
    // all three ranges. Otherwise a different font could leave a branch below untested without any
    // failure.
    bool saw_short = false;
    bool saw_whole = false;
    bool saw_elided = false;
    for (QString const& text : texts) {
        SCOPED_TRACE(text.toStdString());
        double const a = advance(text);
        control->setProperty("text", text);
        // The text needs 36 pixels beside it, 24 for the thumb and 6 on each side, and the result
        // is held between 50 and 100. An advance of 40 gives 76, one of 10 gives 50 and one of 80
        // gives 100.
        double const expected = std::min(100.0, std::max(50.0, a + 36));
        EXPECT_DOUBLE_EQ(track->width(), expected);
        EXPECT_DOUBLE_EQ(control->implicitWidth(), expected);
        EXPECT_TRUE(label->isVisible());
        // Margins may shrink from 6 to 4 before the text is elided, so 24 + 2 * 4 = 32 is
        // reserved. At the full width of 100 that leaves 68 for the text.
        double const t = std::max(0.0, std::min(a, expected - 32));
        EXPECT_DOUBLE_EQ(label->width(), t);
        // Centred in the part not covered by the thumb, which shifts the centre by half a thumb,
        // 12 pixels. The next line keeps at least 4 pixels on both sides. An advance of 40 gives
        // 38 - 20 + 12 = 30, and one of 80 gives 50 - 34 + 12 = 28.
        double const wanted = expected / 2 - t / 2 + 12;
        EXPECT_DOUBLE_EQ(label->x(), std::max(4.0, std::min(expected - t - 4, wanted)));
        // In this range the rail is exactly a + 36 wide, so the advance cancels out and x is 30
        // for each such text: 24 for the thumb plus 6.
        if (a >= 14 && a <= 64) {
            // Whole, with 6 px from the thumb.
            EXPECT_DOUBLE_EQ(label->x(), 30);
            saw_whole = true;
        }
        saw_short = saw_short || a + 36 < 50;
        saw_elided = saw_elided || a > 68;
        if (a > 68) {
            EXPECT_DOUBLE_EQ(label->width(), 68);
            EXPECT_TRUE(label->property("truncated").toBool());
        }
    }
    EXPECT_TRUE(saw_short);
    EXPECT_TRUE(saw_whole);
    EXPECT_TRUE(saw_elided);

    // Checked, the label moves to the free part left of the thumb.
    QString const text = QStringLiteral("Enabled");
    double const a = advance(text);
    control->setProperty("text", text);
    // With a factor of 0 the thumb jumps to its end, so the label is not measured on the way
    // there.
    view.globals()->setProperty("animation_speed_factor", 0);
    control->setProperty("checked", true);
    ASSERT_TRUE(wait_for_position(control, 1));
    EXPECT_DOUBLE_EQ(label->x(), 6);
    // Mirrors the unchecked layout, with 6 pixels at the left and 24 + 6 = 30 at the right. An
    // advance of 40 on a rail of 76 ends at 46, which is 76 - 30.
    EXPECT_DOUBLE_EQ(label->x() + a, track->width() - 30);
    control->setProperty("text", QString());
    EXPECT_DOUBLE_EQ(track->width(), 50);
    EXPECT_FALSE(label->isVisible());
}

TEST_P(Switch, rail_thumb_and_text_colours_follow_state)
{
    QQuickItem* const control = load("text: 'Auto'");
    ASSERT_NE(control, nullptr);
    QQuickItem* const track = rail(control);
    QQuickItem* const thumb = find_item(control, QStringLiteral("thumb"));
    QQuickItem* const label = find_item(control, QStringLiteral("rail_text"));
    view.globals()->setProperty("animation_speed_factor", 0);
    // The thumb's colour may take time to arrive, so it is waited for. The expected colour is
    // looked up at the call, which makes it follow the mode then in force.
    auto thumb_is = [&](char const* name) {
        QColor const expected = view.globals_colour(name);
        return QTest::qWaitFor(
            [&] { return bool(colours_match(colour_of(thumb), expected)); }, 10000);
    };

    EXPECT_TRUE(colours_match(colour_of(track), view.theme_colour("surface_light")));
    EXPECT_EQ(colour_of(track).alpha(), 255);
    EXPECT_TRUE(colours_match(border_of(track), view.theme_colour("panel_background_alt")));
    EXPECT_TRUE(thumb_is("switch_thumb_enabled"));
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("strong_text")));

    view.hover(control);
    EXPECT_TRUE(thumb_is("switch_thumb_hover"));
    view.press(control);
    EXPECT_TRUE(thumb_is("switch_thumb_pressed"));
    view.release(control);
    EXPECT_TRUE(control->property("checked").toBool());
    ASSERT_TRUE(wait_for_position(control, 1));
    // The pointer has not moved since the press, so the release returns the thumb to its hover
    // colour and not to the plain enabled one.
    EXPECT_TRUE(thumb_is("switch_thumb_hover"));
    EXPECT_DOUBLE_EQ(thumb->x(), track->width() - 24);
    EXPECT_TRUE(colours_match(colour_of(track), view.globals_colour("switch_rail_on")));
    EXPECT_TRUE(colours_match(colour_of(label), view.theme_colour("text_on_surface")));
    view.move_away();
    EXPECT_TRUE(thumb_is("switch_thumb_enabled"));

    // Disabled while on: the thumb stays at the right end.
    control->setEnabled(false);
    EXPECT_TRUE(thumb_is("switch_thumb_disabled"));
    EXPECT_DOUBLE_EQ(thumb->x(), track->width() - 24);
    EXPECT_TRUE(colours_match(colour_of(track), view.theme_colour("surface_bright")));
    EXPECT_TRUE(colours_match(border_of(track), view.theme_colour("surface_light")));
    EXPECT_TRUE(colours_match(colour_of(label), view.globals_colour("disabled_text")));

    // Overridden colours are used; the theme's others follow a change of mode.
    control->setEnabled(true);
    // The switch is on with its thumb at the right end, so the rail shows the overriding colour
    // unmixed.
    control->setProperty("rail_color_on", QColor(QStringLiteral("#00ff00")));
    EXPECT_TRUE(colours_match(colour_of(track), QColor(QStringLiteral("#00ff00"))));
    view.set_dark_mode(!GetParam());
    EXPECT_TRUE(thumb_is("switch_thumb_enabled"));
    EXPECT_TRUE(colours_match(border_of(track), view.theme_colour("panel_background_alt")));
}

TEST_P(Switch, the_rail_blends_its_end_colours_by_the_thumb_position)
{
    QQuickItem* const control = load();
    ASSERT_NE(control, nullptr);
    QQuickItem* const track = rail(control);
    // The two end colours differ in red and blue but share their green, so a blend that ran the
    // wrong way or mixed up the channels would show.
    control->setProperty("rail_color_on", QColor(200, 100, 0));
    control->setProperty("rail_color_off", QColor(0, 100, 200));
    view.globals()->setProperty("animation_speed_factor", 0);
    // Set directly, without toggling, to hold the thumb at a quarter of its way.
    control->setProperty("smooth_position", 0.25);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control->property("smooth_position").toDouble() == 0.25; }, 10000));
    // A quarter of the way from off to on: red 0 + 0.25 * 200 = 50, green stays at 100, blue 200 -
    // 0.25 * 200 = 150.
    EXPECT_TRUE(colours_match(colour_of(track), QColor(50, 100, 150)));
    EXPECT_EQ(colour_of(track).alpha(), 255);
    // The thumb can travel 50 - 24 = 26 pixels, so a quarter of the way is 6.5.
    EXPECT_DOUBLE_EQ(find_item(control, QStringLiteral("thumb"))->x(), 0.25 * 26);
}

TEST_P(Switch, toggles_slide_after_creation_but_the_first_value_does_not)
{
    QQuickItem* const control = load("checked: true");
    ASSERT_NE(control, nullptr);
    QQuickItem* const thumb = find_item(control, QStringLiteral("thumb"));
    EXPECT_DOUBLE_EQ(control->property("smooth_position").toDouble(), 1);
    EXPECT_DOUBLE_EQ(thumb->x(), 26);
    EXPECT_TRUE(colours_match(colour_of(rail(control)), view.globals_colour("switch_rail_on")));
    // The initial value is judged only after completion, so that a slide started during creation
    // would have been recorded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return control->property("component_is_completed").toBool(); }, 10000));
    EXPECT_FALSE(control->property("saw_midway").toBool());

    // A slow factor leaves many frames for the slide to be seen in.
    view.globals()->setProperty("animation_speed_factor", 10);
    QSignalSpy toggled(control, SIGNAL(toggled()));
    view.hover(control);
    view.click(control);
    EXPECT_FALSE(control->property("checked").toBool());
    EXPECT_EQ(toggled.count(), 1);
    ASSERT_TRUE(wait_for_position(control, 0));
    // The flag was still false before the click, so it can only have been set by this slide.
    EXPECT_TRUE(control->property("saw_midway").toBool());
    EXPECT_DOUBLE_EQ(thumb->x(), 0);

    // A factor of 0 makes the change immediate.
    view.globals()->setProperty("animation_speed_factor", 0);
    // The previous slide left the flag set, so it is cleared before the immediate change is
    // checked.
    control->setProperty("saw_midway", false);
    control->setProperty("checked", true);
    ASSERT_TRUE(wait_for_position(control, 1));
    EXPECT_FALSE(control->property("saw_midway").toBool());
}

TEST_P(Switch, forced_on_shows_the_lock_and_changes_nothing_else)
{
    QQuickItem* const control = load("forced_on: true");
    ASSERT_NE(control, nullptr);
    QQuickItem* const lock = find_item(control, QStringLiteral("lock"));
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isVisible());
    EXPECT_DOUBLE_EQ(lock->x(), 11);
    EXPECT_DOUBLE_EQ(lock->y(), 3);
    EXPECT_EQ(lock->property("text").toString(), QString(QChar(0xf023)));
    EXPECT_EQ(lock->property("font").value<QFont>().pixelSize(), 9);
    EXPECT_TRUE(colours_match(colour_of(lock), view.globals_colour("switch_forced_label")));
    // Drawn over the thumb, which stays at the left.
    QQuickItem* const thumb = find_item(control, QStringLiteral("thumb"));
    QList<QQuickItem*> const order = rail(control)->childItems();
    // Among siblings with equal z, a later child is painted on top of an earlier one, so the order
    // in childItems() tells which of the two is in front.
    EXPECT_GT(order.indexOf(lock), order.indexOf(thumb));
    EXPECT_FALSE(control->property("checked").toBool());
    EXPECT_DOUBLE_EQ(thumb->x(), 0);
    EXPECT_TRUE(control->isEnabled());

    view.globals()->setProperty("animation_speed_factor", 0);
    view.hover(control);
    view.click(control);
    // forced_on does not block input: the click still toggles the switch, and the flag keeps its
    // value.
    EXPECT_TRUE(control->property("checked").toBool());
    EXPECT_TRUE(control->property("forced_on").toBool());
    control->setProperty("forced_on", false);
    EXPECT_FALSE(lock->isVisible());
}

TEST_P(Switch, focus_comes_by_tab_only_and_the_frame_surrounds_the_whole_control)
{
    QQuickItem* const control = load("text: 'Auto'");
    ASSERT_NE(control, nullptr);
    QQuickItem* const frame = find_item(control, QStringLiteral("focus_frame"));
    ASSERT_NE(frame, nullptr);
    view.globals()->setProperty("animation_speed_factor", 0);
    view.hover(control);
    view.click(control);
    EXPECT_TRUE(control->property("checked").toBool());
    // A click toggles the switch without giving it focus, so no frame appears for users of the
    // pointer.
    EXPECT_FALSE(control->hasActiveFocus());
    EXPECT_FALSE(frame->isVisible());

    control->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_DOUBLE_EQ(frame->x(), -3);
    EXPECT_DOUBLE_EQ(frame->y(), -3);
    // 3 pixels on each side of the control, hence 6 more than its width and height. The check
    // box's frame, in contrast, goes round its square only.
    EXPECT_DOUBLE_EQ(frame->width(), control->width() + 6);
    EXPECT_DOUBLE_EQ(frame->height(), control->height() + 6);
    EXPECT_DOUBLE_EQ(frame->property("radius").toDouble(), 6);
    EXPECT_DOUBLE_EQ(border_width_of(frame), 2);
    EXPECT_TRUE(colours_match(border_of(frame), view.theme_colour("accent_blue")));
    view.key(Qt::Key_Space);
    EXPECT_FALSE(control->property("checked").toBool());
}

TEST_P(Switch, a_tip_shows_on_hover_only_when_it_has_text)
{
    QQuickItem* const control = load("tip: 'Start with the desktop'");
    ASSERT_NE(control, nullptr);
    // The switch has a "tip" property that holds the text, while the popup itself is found by its
    // objectName, also "tip".
    QObject* const tip = find_object(control, QStringLiteral("tip"));
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(tip->property("opened").toBool());
    view.hover(control);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Start with the desktop"));
    view.move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("opened").toBool(); }, 10000));

    // Cleared while the pointer is away, so the next hover starts from a closed tip. The switch
    // must report the hover, yet the tip has to stay hidden.
    control->setProperty("tip", QString());
    view.hover(control);
    ASSERT_TRUE(QTest::qWaitFor([&] { return control->property("hovered").toBool(); }, 10000));
    view.wait_for_frames();
    EXPECT_FALSE(tip->property("visible").toBool());
}

INSTANTIATE_TEST_SUITE_P(Modes, Switch, ::testing::Values(false, true), mode_name);

} // namespace
