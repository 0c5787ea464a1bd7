/*
 * Loads small QML scenes into a Controls_test_view and checks the geometry and colours of
 * KZR_DialogFrame and KZR_Separator. Both fixtures take a bool that picks the dark or light theme,
 * and SetUp applies it before the test body loads its scene, so bindings are first evaluated in
 * that theme. The tests then switch the theme on the live items and compare again, which shows
 * that colours are bound and not fixed at load. Expected colours come from the view's own theme
 * lookups or are computed with QColor from a known surface colour.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QColor colour_of(QObject* object)
{
    return object->property("color").value<QColor>();
}

// GoogleTest appends this to the test name, giving for example "Modes/Separator.<test>/dark". Such
// suffixes must be unique within a suite and hold only letters, digits and underscores.
std::string mode_name(::testing::TestParamInfo<bool> const& param_info)
{
    return param_info.param ? "dark" : "light";
}

class Dialog_frame : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    Controls_test_view view;
};

TEST_P(Dialog_frame, is_the_background_of_a_dialog_in_the_panel_colour_and_follows_the_theme)
{
    QQuickItem* const root =
        view.load("import QtQuick\nimport QtQuick.Controls\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  Dialog { objectName: 'dialog'; x: 20; y: 20; width: 300; "
                  "height: 200; visible: true\n"
                  "    background: KZR_DialogFrame { objectName: 'frame' } } }\n");
    ASSERT_NE(root, nullptr);
    QObject* const dialog = find_object(root, QStringLiteral("dialog"));
    ASSERT_NE(dialog, nullptr);
    auto* const frame = dialog->property("background").value<QQuickItem*>();
    ASSERT_NE(frame, nullptr);
    // A visible dialog may still be running its enter transition; "opened" turns true only when
    // that is finished. Waiting here keeps the size checks below from reading a dialog that is not
    // yet in place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 10000));
    // The frame has no size of its own in the scene: the dialog stretches its background to its
    // own 300 by 200.
    EXPECT_DOUBLE_EQ(frame->width(), 300);
    EXPECT_DOUBLE_EQ(frame->height(), 200);
    EXPECT_DOUBLE_EQ(frame->property("radius").toDouble(), 6);
    auto* const border = frame->property("border").value<QObject*>();

    // The mode of the load comes first and then the opposite one, so the two instances together
    // cover a switch in both directions. The expected colours are looked up again inside the loop
    // because they belong to the mode just set.
    for (bool const dark : { GetParam(), !GetParam() }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        view.set_dark_mode(dark);
        EXPECT_TRUE(
            colours_match(colour_of(frame), view.globals_colour("panel_primary_background")));
        EXPECT_TRUE(colours_match(border->property("color").value<QColor>(),
            view.globals_colour("separator_line_emphasis")));
        EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Dialog_frame, ::testing::Values(false, true), mode_name);

class Separator : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    Controls_test_view view;
};

TEST_P(Separator, its_colour_derives_from_the_surface_it_is_drawn_on)
{
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  Rectangle { objectName: 'panel'; width: 200; height: 100; color: '#303030'\n"
                  "    KZR_Separator { objectName: 'plain'; width: 200 }\n"
                  "    KZR_Separator { objectName: 'emphasised'; level: 1; width: 200 } }\n"
                  "  Item { width: 200; height: 100\n"
                  "    KZR_Separator { objectName: 'on_item'; width: 200 } } }\n");
    ASSERT_NE(root, nullptr);
    QColor const grey(QStringLiteral("#303030"));

    struct Case {
        char const* name;
        bool dark;
        QColor expected;
    };
    // The lambda is called on the spot, so the colour is read while the light mode is in force and
    // kept as a value. These two lookups change the mode of the view, hence the explicit
    // set_dark_mode for every case below.
    QColor const panel_light = [&] {
        view.set_dark_mode(false);
        return view.theme_colour("panel_background");
    }();
    QColor const panel_dark = [&] {
        view.set_dark_mode(true);
        return view.theme_colour("panel_background");
    }();
    // In the dark mode a line is lighter than its surface, in the light mode darker, and level 1
    // uses the stronger factor. For the #303030 panel, lighter(200) doubles the value 48 to 96,
    // which is #606060. The 'on_item' line lies on a plain Item, which has no colour, so its
    // expected colour derives from the theme's panel_background instead.
    Case const cases[] = {
        { "plain", true, grey.lighter(200) },
        { "emphasised", true, grey.lighter(210) },
        { "plain", false, grey.darker(118) },
        { "emphasised", false, grey.darker(130) },
        { "on_item", true, panel_dark.lighter(200) },
        { "on_item", false, panel_light.darker(118) },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(std::string(item.name) + (item.dark ? " dark" : " light"));
        view.set_dark_mode(item.dark);
        QQuickItem* const line = find_item(root, QString::fromLatin1(item.name));
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(colours_match(colour_of(line), item.expected));
        EXPECT_TRUE(line->property("antialiasing").toBool());
    }

    // A change of the surface's colour carries over.
    QQuickItem* const panel = find_item(root, QStringLiteral("panel"));
    // Written to the live panel after the load: 'plain' has to follow through its binding. In the
    // dark mode #404040 has the value 64, so lighter(200) gives 128, or #808080.
    panel->setProperty("color", QColor(QStringLiteral("#404040")));
    view.set_dark_mode(true);
    EXPECT_TRUE(colours_match(colour_of(find_item(root, QStringLiteral("plain"))),
        QColor(QStringLiteral("#404040")).lighter(200)));
}

TEST_P(Separator, stretches_across_a_layout_and_keeps_its_thickness)
{
    QQuickItem* const root =
        view.load("import QtQuick\nimport QtQuick.Layouts\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  ColumnLayout { objectName: 'column'; width: 300; height: 200\n"
                  "    KZR_Separator { objectName: 'horizontal' }\n"
                  "    Item { Layout.fillHeight: true } }\n"
                  "  RowLayout { objectName: 'row'; y: 220; width: 300; height: 100\n"
                  "    KZR_Separator { objectName: 'vertical'; vertical: true }\n"
                  "    Item { Layout.fillWidth: true } }\n"
                  "  KZR_Separator { objectName: 'loose_h'; x: 400 }\n"
                  "  KZR_Separator { objectName: 'loose_v'; x: 420; vertical: true } }\n");
    ASSERT_NE(root, nullptr);
    // Layouts arrange their children when items are polished before a frame, so sizes read
    // straight after the load could still be the unarranged ones.
    view.wait_for_frames();

    struct Case {
        char const* name;
        double width;
        double height;
    };
    // A line fills only the direction it runs in: 300 from the column's width, 100 from the row's
    // height. Outside a layout nothing stretches it, so both loose lines stay at 1 by 1 until
    // someone gives them a length.
    Case const cases[] = {
        { "horizontal", 300, 1 },
        { "vertical", 1, 100 },
        { "loose_h", 1, 1 },
        { "loose_v", 1, 1 },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.name);
        QQuickItem* const line = find_item(root, QString::fromLatin1(item.name));
        ASSERT_NE(line, nullptr);
        EXPECT_DOUBLE_EQ(line->width(), item.width);
        EXPECT_DOUBLE_EQ(line->height(), item.height);
        EXPECT_DOUBLE_EQ(line->property("line_width").toDouble(), 1);
    }

    // Room to spare never makes the lines thicker: a layout whose only child is the line.
    QQuickItem* const second =
        view.load("import QtQuick\nimport QtQuick.Layouts\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  ColumnLayout { width: 300; height: 200\n"
                  "    KZR_Separator { objectName: 'horizontal' } }\n"
                  "  RowLayout { y: 220; width: 300; height: 100\n"
                  "    KZR_Separator { objectName: 'vertical'; vertical: true } } }\n");
    ASSERT_NE(second, nullptr);
    view.wait_for_frames();
    QQuickItem* const horizontal = find_item(second, QStringLiteral("horizontal"));
    QQuickItem* const vertical = find_item(second, QStringLiteral("vertical"));
    // The first scene had a filler item to take up the spare room. Here nothing else claims the
    // column's 200 px of height or the row's 300 px of width, and the thickness must still be 1.
    EXPECT_DOUBLE_EQ(horizontal->width(), 300);
    EXPECT_DOUBLE_EQ(horizontal->height(), 1);
    EXPECT_DOUBLE_EQ(vertical->width(), 1);
    EXPECT_DOUBLE_EQ(vertical->height(), 100);
}

INSTANTIATE_TEST_SUITE_P(Modes, Separator, ::testing::Values(false, true), mode_name);

} // namespace
