/*
 * Checks KZR_IconButton, KZR_PanelToolbarButton and KZR_StatusBarButton side by side in one row,
 * in both themes. The tests load the shared scene into the fixture's root, and button() then finds
 * the controls by object name. One test covers sizes, margins, glyph font and radius; the other
 * drives the pointer over the buttons and follows fill and glyph through their states. Fills are
 * polled with a timeout because they may take time to reach their colour, while glyph and border
 * colours are compared directly.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Reads the colour the background has at this moment, so during a transition it can be an
// intermediate value. Callers that expect a final colour poll this function.
QColor fill_of(QQuickItem* button)
{
    return button->property("background").value<QQuickItem*>()->property("color").value<QColor>();
}

QColor glyph_of(QQuickItem* button)
{
    return button->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>();
}

QObject* border_of(QQuickItem* button)
{
    return button->property("background")
        .value<QQuickItem*>()
        ->property("border")
        .value<QObject*>();
}

std::string mode_name(::testing::TestParamInfo<bool> const& param_info)
{
    return param_info.param ? "dark" : "light";
}

QByteArray const scene = "import QtQuick\nimport QtQuick.Layouts\nimport KZR_Framework\n"
                         "Item { width: 480; height: 360\n"
                         "  RowLayout { objectName: 'row'; x: 20; y: 20; spacing: 0\n"
                         "    KZR_IconButton { objectName: 'icon'; text: '\\uf053' }\n"
                         "    KZR_PanelToolbarButton { objectName: 'toolbar'; text: '\\uf00c'; "
                         "checkable: true }\n"
                         "    KZR_StatusBarButton { objectName: 'status'; text: '\\uf0e7' } } }\n";

class Glyph_buttons : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { view.set_dark_mode(GetParam()); }

    // Searches below root, so a test has to assign root from view.load() first.
    QQuickItem* button(char const* name) { return find_item(root, QString::fromLatin1(name)); }

    Controls_test_view view;
    QQuickItem* root = nullptr;
};

TEST_P(Glyph_buttons, sizes_margins_and_glyph_font_in_a_row)
{
    root = view.load(scene);
    ASSERT_NE(root, nullptr);
    view.wait_for_frames();
    QQuickItem* const icon = button("icon");
    QQuickItem* const toolbar = button("toolbar");
    QQuickItem* const status = button("status");
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(toolbar, nullptr);
    ASSERT_NE(status, nullptr);

    EXPECT_DOUBLE_EQ(icon->width(), 30);
    EXPECT_DOUBLE_EQ(icon->height(), 30);
    EXPECT_DOUBLE_EQ(toolbar->width(), 20);
    EXPECT_DOUBLE_EQ(toolbar->height(), 20);
    EXPECT_DOUBLE_EQ(toolbar->property("topPadding").toDouble(), 0);
    EXPECT_DOUBLE_EQ(toolbar->property("bottomPadding").toDouble(), 0);
    EXPECT_DOUBLE_EQ(status->width(), 20);
    EXPECT_DOUBLE_EQ(status->height(), 20);
    // The toolbar button keeps 5 px on its right; the status button 4 on each side.
    EXPECT_DOUBLE_EQ(toolbar->x(), 30);
    // The positions add up from the left: 30 for the icon button, 20 for the toolbar button, its
    // right margin of 5 and the status button's left margin of 4 put the status button at 59. Its
    // width of 20 and right margin of 4 make the row 83 wide.
    EXPECT_DOUBLE_EQ(status->x(), 30 + 20 + 5 + 4);
    EXPECT_DOUBLE_EQ(button("row")->width(), 30 + 20 + 5 + 4 + 20 + 4);

    QString const solid = view.globals()->property("font_fa7_solid_name").toString();
    for (QQuickItem* const item : { icon, toolbar, status }) {
        SCOPED_TRACE(item->objectName().toStdString());
        auto* const glyph = item->property("contentItem").value<QQuickItem*>();
        EXPECT_EQ(glyph->property("font").value<QFont>().family(), solid);
    }
    EXPECT_EQ(icon->property("font_size").toInt(), 10);
    EXPECT_EQ(toolbar->property("font_size").toInt(), 11);
    EXPECT_EQ(status->property("font_size").toInt(), 14);

    struct Scale {
        double scale;
        int size;
    };
    // The size is the base of 10 times the scale, rounded: 0.99 gives 9.9 and has to come out as
    // 10, where truncation would give 9. The last entry puts the scale back to 1.
    for (Scale const& item : { Scale { 0, 0 }, Scale { 1.5, 15 }, Scale { 0.99, 10 },
             Scale { 2, 20 }, Scale { 1, 10 } }) {
        SCOPED_TRACE(item.scale);
        icon->setProperty("icon_scale", item.scale);
        EXPECT_EQ(icon->property("font_size").toInt(), item.size);
    }

    // Round: half its width, whatever the width.
    EXPECT_DOUBLE_EQ(status->property("radius").toDouble(), 10);
    EXPECT_DOUBLE_EQ(
        status->property("background").value<QQuickItem*>()->property("radius").toDouble(), 10);
    // Only the width changes, from 20 to 26, so a radius of 13 shows that it follows the width and
    // is not a constant 10.
    status->setWidth(26);
    EXPECT_DOUBLE_EQ(status->property("radius").toDouble(), 13);
}

TEST_P(Glyph_buttons, fills_and_glyphs_follow_pointer_and_checked_state)
{
    root = view.load(scene);
    ASSERT_NE(root, nullptr);
    view.wait_for_frames();
    bool const dark = GetParam();

    struct Colours {
        char const* name;
        QColor up;
        QColor over;
        QColor down;
        QColor glyph;
        QColor glyph_over;
    };
    // These colours are values taken in the starting mode, so the loop has to finish before the
    // mode is changed further down. The icon button repeats icon_text because its glyph keeps its
    // colour under the pointer, unlike the other two.
    Colours const cases[] = {
        { "toolbar", view.globals_colour("panel_alt_button_base"),
            view.globals_colour("panel_alt_button_hover"), view.theme_colour("button_pressed"),
            view.theme_colour("text_primary"), view.globals_colour("bright_red") },
        { "status", view.globals_colour("status_bar_background"),
            view.globals_colour("status_bar_hover"), view.globals_colour("status_bar_pressed"),
            view.globals_colour("status_bar_font"), view.theme_colour("accent_blue") },
        { "icon", view.globals_colour("surface_button_base"), view.theme_colour("button_hover"),
            view.theme_colour("button_pressed"), view.globals_colour("icon_text"),
            view.globals_colour("icon_text") },
    };
    for (Colours const& item : cases) {
        SCOPED_TRACE(item.name);
        QQuickItem* const subject = button(item.name);
        ASSERT_NE(subject, nullptr);
        // Polls for up to ten seconds. qWaitFor processes events between tries, which lets a
        // colour animation advance; a plain loop would keep seeing the same colour.
        auto fill_is = [&](QColor const& expected) {
            return QTest::qWaitFor(
                [&] { return bool(colours_match(fill_of(subject), expected)); }, 10000);
        };
        view.move_away();
        EXPECT_TRUE(fill_is(item.up));
        EXPECT_TRUE(colours_match(glyph_of(subject), item.glyph));
        // In the light theme the edge is darker than the button's own fill.
        if (!dark) {
            EXPECT_TRUE(colours_match(
                border_of(subject)->property("color").value<QColor>(), item.up.darker(130)));
        }
        view.hover(subject);
        EXPECT_TRUE(fill_is(item.over));
        EXPECT_TRUE(colours_match(glyph_of(subject), item.glyph_over));
        view.press(subject);
        EXPECT_TRUE(fill_is(item.down));
        // Releasing over the button completes a click. For the checkable toolbar button this also
        // toggles its state, so its resting fill is no longer item.up and the check below is
        // skipped for it.
        view.release(subject);
        view.move_away();
        if (!subject->property("checked").toBool()) {
            EXPECT_TRUE(fill_is(item.up));
        }
    }

    // The toolbar toggle, now checked by the click.
    QQuickItem* const toolbar = button("toolbar");
    // Everything from here depends on the click made in the loop; without the checked state the
    // fill and border expectations would describe another state.
    ASSERT_TRUE(toolbar->property("checked").toBool());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return bool(
                colours_match(fill_of(toolbar), view.globals_colour("panel_alt_button_checked")));
        },
        10000));
    QObject* const edge = border_of(toolbar);
    EXPECT_TRUE(colours_match(
        edge->property("color").value<QColor>(), view.globals_colour("panel_alt_button_border")));
    EXPECT_DOUBLE_EQ(edge->property("width").toDouble(), 1);
    // The focus reason matters: Qt Quick Controls show visual focus for keyboard reasons such as
    // Tab, not for a mouse click. The edge then grows from 1 to 2.
    toolbar->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_DOUBLE_EQ(edge->property("width").toDouble(), 2);

    // A change of mode recolours the specialised colours too.
    view.set_dark_mode(!dark);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return bool(colours_match(
                fill_of(button("status")), view.globals_colour("status_bar_background")));
        },
        10000));
    EXPECT_TRUE(colours_match(glyph_of(button("status")), view.globals_colour("status_bar_font")));
    EXPECT_TRUE(colours_match(glyph_of(toolbar), view.theme_colour("text_primary")));
}

INSTANTIATE_TEST_SUITE_P(Modes, Glyph_buttons, ::testing::Values(false, true), mode_name);

} // namespace
