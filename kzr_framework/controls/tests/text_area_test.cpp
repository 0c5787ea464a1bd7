/*
 * Loads a small QML scene around a KZR_TextArea, drives it with synthetic mouse and key input, and
 * checks its fill, theme values, wrapping, Escape handling, hover tip, edit menu and focus loss.
 * Text_area prepares the engine and colour mode in SetUp; its load() then builds the scene from a
 * string of extra members and stores the root and area that the other helpers read. A test
 * therefore has to call load() successfully before it uses those helpers. Effects that may arrive
 * late, such as a colour, a menu or a focus change, are polled with a ten second limit. The suite
 * runs once in light mode and once in dark mode.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_qml_chrome/runtime/chrome_runtime.h"

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The members are pasted inside the braces of the KZR_TextArea, so they must be QML bindings
// separated by semicolons. The scene counts the Escape presses that reach it, which shows whether
// the area kept one for itself. The grey rectangle starts at y 220, well below the area's bottom
// edge at 140, so a press on it is outside the area.
QByteArray area_scene(QByteArray const& members)
{
    return "import QtQuick\nimport KZR_Framework\nimport KZR_Chrome\n"
           "Item { id: scene; objectName: 'scene'; width: 480; height: 360\n"
           "  property int escapes: 0\n"
           "  Keys.onPressed: (event) => { if (event.key === Qt.Key_Escape) ++scene.escapes }\n"
           "  KZR_TextInputFocusController { window: scene.Window.window }\n"
           "  KZR_TextArea { objectName: 'area'; x: 20; y: 20; width: 240; height: 120\n    "
        + members
        + " }\n"
          "  Rectangle { objectName: 'empty'; x: 20; y: 220; width: 200; height: 100; "
          "color: 'gray' } }\n";
}

QColor colour_of(QObject* object, char const* name = "color")
{
    return object->property(name).value<QColor>();
}

// The frame is the control's background item. Tests read both the fill colour and the hovered flag
// from it, not from the area itself.
QQuickItem* frame_of(QQuickItem* area)
{
    return area->property("background").value<QQuickItem*>();
}

// Supplies the suffix of the test name, so a failure reads as .../light or .../dark instead of
// .../0 or .../1.
std::string mode_name(::testing::TestParamInfo<bool> const& param_info)
{
    return param_info.param ? "dark" : "light";
}

class Text_area : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Has to come before any load(), because area_scene imports KZR_Chrome and uses its focus
        // controller.
        ASSERT_TRUE(kzr_init_qml_chrome_runtime(view.engine()));
        view.set_dark_mode(GetParam());
    }

    // Each call overwrites root and area, so pointers kept from an earlier scene must not be used
    // afterwards. Returns null when the scene fails to load or holds no item named area; callers
    // assert on that before going on.
    QQuickItem* load(QByteArray const& members = "")
    {
        root = view.load(area_scene(members));
        area = root == nullptr ? nullptr : find_item(root, QStringLiteral("area"));
        return area;
    }

    // Looks up the frame and its colour again on every poll, so a fill that reaches the expected
    // colour gradually or a little later still passes. The result is false after ten seconds
    // without a match.
    bool fill_is(QColor const& expected)
    {
        return QTest::qWaitFor(
            [&] { return bool(colours_match(colour_of(frame_of(area)), expected)); }, 10000);
    }

    // Lists the row texts from top to bottom. A row with no text, such as a separator, is written
    // as "-" so that it still takes its place in the list.
    QStringList menu_rows(QObject* menu)
    {
        QStringList texts;
        int const count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(
                menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            QString const text = item->property("text").toString();
            texts.append(text.isEmpty() ? QStringLiteral("-") : text);
        }
        return texts;
    }

    Controls_test_view view;
    QQuickItem* root = nullptr;
    QQuickItem* area = nullptr;
};

// Here own is the theme's normal panel background, while custom is the colour that the case sets
// through bg_color.
enum class Fill { own, error, disabled, custom };

// Validity is stored apart from the fill because one does not follow from the other: a disabled
// area with valid text has the disabled fill and is still valid.
struct Fill_case {
    char const* name;
    QByteArray members;
    Fill fill;
    bool valid;
};

TEST_P(Text_area, validity_and_state_choose_the_frame_fill)
{
    // The table fixes the precedence. A refused text gives the error fill even when the area is
    // disabled, and an empty text is put to the validator like any other. A validator that is not
    // a function is ignored, so 'abcd' with validator 'x' stays valid. With the limit of 3, 'abc'
    // passes and 'abcd' fails.
    Fill_case const cases[] = {
        { "no_validator", "text: 'abc'", Fill::own, true },
        { "valid", "text: 'abc'; validator: (t) => t.length <= 3", Fill::own, true },
        { "invalid", "text: 'abcd'; validator: (t) => t.length <= 3", Fill::error, false },
        { "empty_refused", "validator: (t) => t.length > 0", Fill::error, false },
        { "empty_refused_disabled", "validator: (t) => t.length > 0; enabled: false", Fill::error,
            false },
        { "string_validator", "text: 'abcd'; validator: 'x'", Fill::own, true },
        { "disabled", "text: 'abc'; enabled: false", Fill::disabled, true },
        { "own_colour", "text: 'abc'; bg_color: 'cyan'", Fill::custom, true },
    };
    for (Fill_case const& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_NE(load(item.members), nullptr);
        EXPECT_EQ(area->property("is_valid").toBool(), item.valid);
        QColor expected;
        switch (item.fill) {
        case Fill::own:
            expected = view.globals_colour("panel_primary_background");
            break;
        case Fill::error:
            expected = view.theme_colour("highlight_error");
            break;
        case Fill::disabled:
            expected = view.theme_colour("surface_bright");
            break;
        case Fill::custom:
            expected = QColor(Qt::cyan);
            break;
        }
        EXPECT_TRUE(fill_is(expected));
    }

    // Typing re-evaluates the validator.
    ASSERT_NE(load("text: 'abc'; validator: (t) => t.length <= 3"), nullptr);
    // Clicks at x 220 of 240, on the first line. End then puts the cursor after 'abc', so the
    // typed d makes 'abcd', whose length of 4 breaks the limit; Backspace brings it back to 3.
    view.click_at(area, QPointF(area->width() - 20, 14));
    ASSERT_TRUE(area->hasActiveFocus());
    view.key(Qt::Key_End);
    view.type(QStringLiteral("d"));
    EXPECT_FALSE(area->property("is_valid").toBool());
    EXPECT_TRUE(fill_is(view.theme_colour("highlight_error")));
    view.key(Qt::Key_Backspace);
    EXPECT_TRUE(area->property("is_valid").toBool());
    EXPECT_TRUE(fill_is(view.globals_colour("panel_primary_background")));
    // A change of mode repaints.
    view.set_dark_mode(!GetParam());
    // The expected colour is read after the switch, so it belongs to the new mode.
    EXPECT_TRUE(fill_is(view.globals_colour("panel_primary_background")));
}

TEST_P(Text_area, font_colours_paddings_and_wrapping_come_from_the_theme)
{
    ASSERT_NE(load("placeholderText: 'Notes'"), nullptr);
    EXPECT_EQ(area->property("font").value<QFont>().family(),
        view.globals()->property("font_quvo_name").toString());
    EXPECT_EQ(area->property("font").value<QFont>().pixelSize(), 14);
    EXPECT_TRUE(colours_match(colour_of(area), view.globals_colour("strong_text")));
    EXPECT_TRUE(colours_match(
        colour_of(area, "placeholderTextColor"), view.globals_colour("disabled_text")));
    EXPECT_TRUE(
        colours_match(colour_of(area, "selectionColor"), view.theme_colour("status_progress")));
    EXPECT_TRUE(
        colours_match(colour_of(area, "selectedTextColor"), view.globals_colour("selection_text")));
    EXPECT_TRUE(area->property("selectByMouse").toBool());
    EXPECT_TRUE(area->property("clear_focus_on_outside_click").toBool());
    EXPECT_DOUBLE_EQ(area->property("leftPadding").toDouble(), 8);
    EXPECT_DOUBLE_EQ(area->property("rightPadding").toDouble(), 8);
    EXPECT_DOUBLE_EQ(area->property("topPadding").toDouble(), 6);
    EXPECT_DOUBLE_EQ(area->property("bottomPadding").toDouble(), 6);

    // A long line wraps at the area's width.
    int const one_line = area->property("lineCount").toInt();
    EXPECT_EQ(one_line, 1);
    area->setProperty(
        "text", QStringLiteral("a sentence long enough to need more than one line in this area"));
    EXPECT_GT(area->property("lineCount").toInt(), 1);
    // The room for text is the width of 240 less the left and right paddings of 8 each, which is
    // 224.
    EXPECT_LE(area->property("contentWidth").toDouble(), 240 - 16);
}

TEST_P(Text_area, escape_leaves_the_area_and_goes_no_further_other_keys_edit)
{
    ASSERT_NE(load(), nullptr);
    view.click_at(area, QPointF(20, 14));
    ASSERT_TRUE(area->hasActiveFocus());
    view.type(QStringLiteral("ab"));
    // Return adds a line break here and leaves the focus in place, so the c lands on a second
    // line.
    view.key(Qt::Key_Return);
    view.type(QStringLiteral("c"));
    EXPECT_EQ(area->property("text").toString(), QStringLiteral("ab\nc"));

    view.key(Qt::Key_Escape);
    EXPECT_FALSE(area->hasActiveFocus());
    // An Escape that the area did not accept would travel up to its parent, the scene, and raise
    // this count.
    EXPECT_EQ(root->property("escapes").toInt(), 0);
    EXPECT_EQ(area->property("text").toString(), QStringLiteral("ab\nc"));
    // An Escape the area does not take reaches the scene, which counts it.
    root->forceActiveFocus();
    view.key(Qt::Key_Escape);
    EXPECT_EQ(root->property("escapes").toInt(), 1);
}

TEST_P(Text_area, hover_shows_the_tip_and_leaves_clicks_and_selection_to_the_text)
{
    ASSERT_NE(load("text: 'hello world'; tip: 'Free-form notes'"), nullptr);
    QObject* const tip = find_object(area, QStringLiteral("tip"));
    ASSERT_NE(tip, nullptr);
    QQuickItem* const frame = frame_of(area);
    EXPECT_FALSE(frame->property("hovered").toBool());
    view.hover(area, QPointF(20, 14));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->property("hovered").toBool(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Free-form notes"));

    // A drag over the first word selects it through the hover area.
    QRectF first;
    QRectF fifth;
    // Asks for the cursor rectangles before character 0 and before character 5; the second one
    // marks the end of "hello".
    QMetaObject::invokeMethod(
        area, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, 0));
    QMetaObject::invokeMethod(
        area, "positionToRectangle", Q_RETURN_ARG(QRectF, fifth), Q_ARG(int, 5));
    QPointF const from(first.x() + 1, first.center().y());
    QPointF const to(fifth.x(), fifth.center().y());
    view.press_at(area, from);
    // An intermediate move makes this a drag in steps, and not a jump from press to release.
    QTest::mouseMove(
        &view.view(), area->mapToScene(QPointF((from.x() + to.x()) / 2, from.y())).toPoint());
    QTest::mouseMove(&view.view(), area->mapToScene(to).toPoint());
    view.release_at(area, to);
    EXPECT_TRUE(area->hasActiveFocus());
    EXPECT_EQ(area->property("selectedText").toString(), QStringLiteral("hello"));

    view.move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !frame->property("hovered").toBool(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("opened").toBool(); }, 10000));
    // With an empty tip the frame still reports hover, but nothing may appear. Some frames are let
    // through first, so that a tip that does open has a chance to show.
    area->setProperty("tip", QString());
    view.hover(area, QPointF(20, 14));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->property("hovered").toBool(); }, 10000));
    view.wait_for_frames();
    EXPECT_FALSE(tip->property("visible").toBool());
}

TEST_P(Text_area, right_click_opens_the_edit_menu_and_read_only_offers_copy_and_select_all)
{
    ASSERT_NE(load("text: 'hello world'"), nullptr);
    auto* const menu = find_object(area, QStringLiteral("edit_menu"));
    ASSERT_NE(menu, nullptr);
    view.click_at(area, QPointF(20, 14));
    ASSERT_TRUE(area->hasActiveFocus());
    // Waits for the menu to be open and then for frames, so that the rows have their places before
    // a test clicks one.
    auto open_menu = [&] {
        view.hover(area, QPointF(20, 14));
        view.click_at(area, QPointF(20, 14), Qt::RightButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
        view.wait_for_frames();
    };
    open_menu();
    EXPECT_EQ(menu->property("count").toInt(), 9);
    // The menu is closed and out of sight before readOnly changes, so the next opening begins from
    // a closed menu.
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));

    area->setProperty("readOnly", true);
    open_menu();
    EXPECT_EQ(menu_rows(menu), (QStringList { "Copy", "Select All" }));
    // The rows are looked up under the menu's contentItem, because a popup's content is not a
    // visual child of the area.
    QQuickItem* const select_all = find_item(menu->property("contentItem").value<QQuickItem*>(),
        QStringLiteral("select_all_action_item"));
    ASSERT_NE(select_all, nullptr);
    view.hover(select_all);
    view.click(select_all);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    EXPECT_EQ(area->property("selectedText").toString(), QStringLiteral("hello world"));
}

TEST_P(Text_area, a_press_outside_takes_the_focus_away)
{
    ASSERT_NE(load("text: 'hello'"), nullptr);
    QQuickItem* const empty = find_item(root, QStringLiteral("empty"));
    ASSERT_NE(empty, nullptr);
    view.click_at(area, QPointF(20, 14));
    ASSERT_TRUE(area->hasActiveFocus());
    view.click(empty);
    // The focus may go a little after the press, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !area->hasActiveFocus(); }, 10000));
}

INSTANTIATE_TEST_SUITE_P(Modes, Text_area, ::testing::Values(false, true), mode_name);

} // namespace
