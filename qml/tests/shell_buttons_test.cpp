/*
 * Loads small QML scenes into a test view and checks how the mobile controls look, measure and
 * react: the action style, buttons, menu rows, progress bar, badge and section bar. A test builds
 * its own view, picks the colour mode where that matters, loads a scene whose root exposes the
 * control under test, then finds inner parts by object name. Many expected colours are read from
 * the view's own theme or tinted from it, so those checks follow a palette change. Layout and
 * input may settle later, and such checks poll with a time limit before plain comparisons follow.
 */
#include "qml/tests/mobile_qml_test.h"

#include <QFont>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// ---- action style ----

class Action_style : public ::testing::TestWithParam<bool> { };

// Calls a script function of the object by name and returns its result as a colour. The object and
// the argument are wrapped by the view's engine, since script values belong to one engine. A
// script error marks the test failed but does not stop it: the conversion below still runs and the
// caller compares whatever it yields.
QColor call_colour(
    Controls_test_view& view, QObject* object, char const* function, QColor const& argument)
{
    QJSValue const target = view.engine().toScriptValue(object);
    QJSValue const result =
        target.property(QString::fromLatin1(function))
            .callWithInstance(target, { view.engine().toScriptValue(argument) });
    EXPECT_FALSE(result.isError()) << result.toString().toStdString();
    return result.toVariant().value<QColor>();
}

TEST_P(Action_style, derives_the_capsule_colours_from_the_header)
{
    bool const dark = GetParam();
    Mobile_qml_view view;
    view.set_dark_mode(dark);
    QQuickItem* const root =
        view.load(mobile_scene("Item { property var style: CorvanticActionStyle {} }\n"));
    ASSERT_NE(root, nullptr);
    auto* const style = root->property("style").value<QObject*>();
    ASSERT_NE(style, nullptr);
    QColor const header = view.globals_colour("header_bar_background");
    EXPECT_TRUE(same_colour(colour_of(style, "chrome_background_color"), header));
    EXPECT_DOUBLE_EQ(style->property("button_width").toDouble(), 36.0);
    EXPECT_DOUBLE_EQ(style->property("border_width").toDouble(), 1.0);
    EXPECT_EQ(style->property("color_duration").toInt(), 156);
    EXPECT_DOUBLE_EQ(style->property("resting_glyph_opacity").toDouble(), 0.75);

    struct Tinted {
        char const* name;
        QColor dark_overlay;
        QColor light_overlay;
    };
    // Overlays are written as alpha, red, green, blue: 0x20ffffff is white at 32 of 255, about an
    // eighth, and 0x16000000 is black at 22 of 255. They go through fromRgba because the QColor
    // constructor taking a QRgb drops the alpha and would make each overlay opaque.
    for (Tinted const& row : { Tinted { "active_background_color", QColor::fromRgba(0x20ffffff),
                                   QColor::fromRgba(0x16000000) },
             Tinted { "unselected_action_background_color", QColor::fromRgba(0x28000000),
                 QColor::fromRgba(0x10000000) },
             Tinted { "action_separator_color", QColor::fromRgba(0x30ffffff),
                 QColor::fromRgba(0x40000000) } }) {
        EXPECT_TRUE(same_colour(
            colour_of(style, row.name), tint(header, dark ? row.dark_overlay : row.light_overlay)))
            << row.name;
    }
    EXPECT_TRUE(same_colour(colour_of(style, "outline_color"),
        dark ? tint(header, QColor::fromRgba(0x30ffffff)) : QColor::fromRgba(0xffffffff)));
    EXPECT_TRUE(
        same_colour(colour_of(style, "selected_glyph_color"), QColor::fromRgba(0xffffffff)));
    QColor const icon = view.globals_colour("icon_text");
    EXPECT_TRUE(same_colour(colour_of(style, "idle_glyph_color"), dark ? icon : icon.darker(130)));

    QColor const selected_dark(0xff283e44);
    QColor const selected = colour_of(style, "selected_fill");
    if (dark) {
        EXPECT_TRUE(same_colour(selected, selected_dark));
    } else {
        // The light fill keeps the hue of the dark one and takes fixed saturation and value. For
        // 283e44 the hue is about 0.536, while its own saturation of 0.41 and value of 0.27 give
        // way to 0.44 and 0.61. The tolerance of 0.005 is a little more than one step of an 8-bit
        // channel (1/255, about 0.004).
        EXPECT_NEAR(selected.hsvHueF(), selected_dark.hsvHueF(), 0.005);
        EXPECT_NEAR(selected.hsvSaturationF(), 0.44, 0.005);
        EXPECT_NEAR(selected.valueF(), 0.61, 0.005);
    }

    // This colour is unrelated to the header, so a function that tinted the chrome instead of its
    // argument would fail here.
    QColor const resting(0xff336699);
    EXPECT_TRUE(same_colour(call_colour(view, style, "lifted_hover_color", resting),
        tint(resting, dark ? QColor::fromRgba(0x20ffffff) : QColor::fromRgba(0x16000000))));
    EXPECT_TRUE(same_colour(call_colour(view, style, "lifted_pressed_color", resting),
        tint(resting, dark ? QColor::fromRgba(0x2bffffff) : QColor::fromRgba(0x1f000000))));

    // Another surface moves every tint with it; durations follow the speed factor.
    QColor const surface(0xff404080);
    style->setProperty("chrome_background_color", surface);
    EXPECT_TRUE(same_colour(colour_of(style, "active_background_color"),
        tint(surface, dark ? QColor::fromRgba(0x20ffffff) : QColor::fromRgba(0x16000000))));
    // The duration is read again without reloading the style: 156 times 0.5 is 78. The factor sits
    // on the globals object, not on the style, which is why it is put back to 1 at the end.
    view.globals()->setProperty("animation_speed_factor", 0.5);
    EXPECT_EQ(style->property("color_duration").toInt(), 78);
    view.globals()->setProperty("animation_speed_factor", 1);
}

// Bool() supplies false and true, so the suite runs in light and in dark mode; mode_name builds
// the suffix that tells the two runs apart.
INSTANTIATE_TEST_SUITE_P(Modes, Action_style, ::testing::Bool(), mode_name);

// ---- text and icon buttons ----

TEST(Mobile_button, sizes_its_text_by_its_font)
{
    Mobile_qml_view view;
    // The two buttons differ in where their size comes from: the first takes 19 from the pane, the
    // second sets 23 itself. One change of the pane's font then shows both that inheritance is
    // live and that an explicit size wins.
    QQuickItem* const root = view.load(mobile_scene(
        "Pane { width: 480; height: 360; font.pixelSize: 19; padding: 0\n"
        "  property alias inherited: inherited\n  property alias own: own\n"
        "  property int clicks: 0\n"
        "  Column {\n"
        "    MobileButton { id: inherited; width: 200; height: 48; text: 'Reconnect'; onClicked: "
        "clicks += 1 }\n"
        "    MobileButton { id: own; width: 200; height: 48; text: 'Forget'; font.pixelSize: 23 }\n"
        "  }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const inherited = root->property("inherited").value<QQuickItem*>();
    auto* const own = root->property("own").value<QQuickItem*>();
    // Reads the font of the text item that does the drawing, not the button's own property, so a
    // button that keeps the right number but fails to hand it on is caught.
    auto const text_size = [](QQuickItem* button) {
        return button->property("contentItem")
            .value<QQuickItem*>()
            ->property("font")
            .value<QFont>()
            .pixelSize();
    };
    EXPECT_EQ(inherited->property("font_size").toInt(), 19);
    EXPECT_EQ(text_size(inherited), 19);
    EXPECT_EQ(text_size(own), 23);
    // The font is replaced as one QFont value, because QObject::setProperty does not resolve a
    // grouped path such as font.pixelSize. Just the pixel size is set in the new font, so that is
    // the part the children take over from it.
    root->setProperty("font", QVariant::fromValue([] {
        QFont font;
        font.setPixelSize(16);
        return font;
    }()));
    EXPECT_EQ(text_size(inherited), 16);
    EXPECT_EQ(text_size(own), 23);

    view.tap(inherited);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (root->property("clicks").toInt()) == (1); }, 5000));
}

// Gives the size of the painted background, which can be smaller than the button around it. The
// button passed in must have a background item.
QSizeF background_size(QQuickItem* button)
{
    return button->property("background").value<QQuickItem*>()->size();
}

class Header_icon_button : public ::testing::TestWithParam<bool> { };

TEST_P(Header_icon_button, shows_one_glyph_in_the_icon_face)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    // The button stands in a RowLayout, so its size comes from what it asks of the layout rather
    // than from an explicit width. In the click handler, parent.parent climbs from the button over
    // the layout to the root item that holds the counter. The doubled backslash leaves the escape
    // for the QML parser to turn into the glyph.
    QQuickItem* const root = view.load(
        mobile_scene("Item { width: 480; height: 360\n  property alias button: button\n  property "
                     "int clicks: 0\n"
                     "  RowLayout { x: 50; y: 50\n"
                     "    MobileHeaderIconButton { id: button; objectName: 'mobile_header_menu'\n"
                     "      action_size: 40; glyph_pixel_size: 17; glyph_object_name: "
                     "'mobile_header_menu_glyph'\n"
                     "      touch_layout: true; frame_inset: 2; dark_outline_color: '#ff445566'\n"
                     "      text: '\\u22ee'; Accessible.name: 'Connection menu'; onClicked: "
                     "parent.parent.clicks += 1 }\n"
                     "  }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const button = root->property("button").value<QQuickItem*>();
    // The layout may assign sizes after loading, so the width is awaited first; height and
    // background are compared after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (button->width()) == (40.0); }, 5000));
    EXPECT_DOUBLE_EQ(button->height(), 40.0);
    EXPECT_EQ(button->property("focusPolicy").toInt(), Qt::NoFocus);
    EXPECT_DOUBLE_EQ(button->property("radius").toDouble(), 3.0);
    // The frame inset of 2 is taken off on both sides of the 40: 40 - 2 * 2 = 36.
    EXPECT_EQ(background_size(button), QSizeF(36, 36));

    QQuickItem* const glyph = find_item(button, QStringLiteral("mobile_header_menu_glyph"));
    ASSERT_NE(glyph, nullptr);
    EXPECT_EQ(glyph, button->property("contentItem").value<QQuickItem*>());
    EXPECT_EQ(glyph->property("text").toString(), QStringLiteral("\u22ee"));
    QFont const font = glyph->property("font").value<QFont>();
    EXPECT_EQ(font.family(), view.globals()->property("font_fa7_solid_name").toString());
    EXPECT_EQ(font.pixelSize(), 17);
    EXPECT_TRUE(same_colour(colour_of(glyph, "color"), view.globals_colour("strong_text")));
    EXPECT_DOUBLE_EQ(glyph->opacity(), 1.0);
    EXPECT_EQ(glyph->property("horizontalAlignment").toInt(), Qt::AlignHCenter);
    EXPECT_EQ(glyph->property("verticalAlignment").toInt(), Qt::AlignVCenter);

    button->setProperty("glyph_color", QColor::fromRgba(0xffff8800));
    button->setProperty("glyph_opacity", 0.75);
    EXPECT_TRUE(same_colour(colour_of(glyph, "color"), QColor::fromRgba(0xffff8800)));
    EXPECT_DOUBLE_EQ(glyph->opacity(), 0.75);

    view.tap(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (root->property("clicks").toInt()) == (1); }, 5000));
    EXPECT_FALSE(button->hasActiveFocus());
}

INSTANTIATE_TEST_SUITE_P(Modes, Header_icon_button, ::testing::Bool(), mode_name);

// ---- compact menu item ----

class Compact_menu_item : public ::testing::TestWithParam<bool> { };

// Opens a real menu with an ordinary row, a disabled one and one with its own implicit height. The
// first row is then taken through highlight, press and release in that order, because each colour
// check builds on the state before it.
TEST_P(Compact_menu_item, is_a_dense_row_in_the_theme_colours)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root =
        view.load(mobile_scene("Item { width: 480; height: 360\n  property alias menu: menu\n  "
                               "property string chosen: ''\n"
                               "  Menu { id: menu; width: 200; font.pixelSize: 13\n"
                               "    CorvanticCompactMenuItem { objectName: 'item_close'; "
                               "owner_menu: menu; text: 'Close <b>now</b>'\n"
                               "      onTriggered: chosen = 'close' }\n"
                               "    CorvanticCompactMenuItem { objectName: 'item_off'; owner_menu: "
                               "menu; text: 'Remove'; enabled: false }\n"
                               "    CorvanticCompactMenuItem { objectName: 'item_tall'; "
                               "owner_menu: menu; text: 'Tall'; implicitHeight: 48 }\n"
                               "  }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_TRUE(QMetaObject::invokeMethod(menu, "open"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    // The popup's content is shown in the window's overlay rather than beneath the scene root, so
    // the rows are searched from the menu's content item.
    QQuickItem* const content = menu->property("contentItem").value<QQuickItem*>();
    QQuickItem* const item = find_item(content, QStringLiteral("item_close"));
    QQuickItem* const off = find_item(content, QStringLiteral("item_off"));
    QQuickItem* const tall = find_item(content, QStringLiteral("item_tall"));
    ASSERT_TRUE(item != nullptr && off != nullptr && tall != nullptr);

    EXPECT_DOUBLE_EQ(item->height(), 24.0);
    EXPECT_DOUBLE_EQ(tall->height(), 48.0);
    EXPECT_DOUBLE_EQ(item->width(), menu->property("availableWidth").toDouble());
    EXPECT_EQ(item->property("indicator").value<QQuickItem*>(), nullptr);
    EXPECT_DOUBLE_EQ(item->property("leftPadding").toDouble(), 6.0);
    EXPECT_DOUBLE_EQ(item->property("topPadding").toDouble(), 0.0);
    auto* const text = item->property("contentItem").value<QQuickItem*>();
    // Plain text keeps the bold tags in the first row's text visible as typed; automatic format
    // detection would turn them into styling.
    EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 13);
    EXPECT_TRUE(same_colour(colour_of(text, "color"), view.globals_colour("strong_text")));
    EXPECT_TRUE(same_colour(colour_of(off->property("contentItem").value<QQuickItem*>(), "color"),
        view.globals_colour("disabled_text")));

    auto* const background = item->property("background").value<QQuickItem*>();
    EXPECT_DOUBLE_EQ(background->property("radius").toDouble(), 2.0);
    EXPECT_EQ(colour_of(background, "color").alpha(), 0);
    item->setProperty("highlighted", true);
    EXPECT_TRUE(same_colour(colour_of(background, "color"), view.theme_colour("button_hover")));
    view.press(item);
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->property("pressed").toBool(); }, 5000));
    EXPECT_TRUE(same_colour(colour_of(background, "color"), view.theme_colour("button_pressed")));
    view.release(item);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (root->property("chosen").toString()) == (QStringLiteral("close")); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Modes, Compact_menu_item, ::testing::Bool(), mode_name);

// ---- progress bar ----

TEST(Corvantic_progress_bar, fills_from_the_left_or_sweeps_while_shown)
{
    Mobile_qml_view view;
    QQuickItem* const root =
        view.load(mobile_scene("Item { width: 480; height: 360\n  property alias bar: bar\n"
                               "  CorvanticProgressBar { id: bar; x: 20; y: 20; width: 300; "
                               "height: 4; value: 0.5 }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const bar = root->property("bar").value<QQuickItem*>();
    QQuickItem* const indicator = find_item(bar, QStringLiteral("corvantic_progress_indicator"));
    ASSERT_NE(indicator, nullptr);
    QObject* const sweep = find_object(bar, QStringLiteral("corvantic_progress_sweep"));
    ASSERT_NE(sweep, nullptr);
    auto* const background = bar->property("background").value<QQuickItem*>();
    EXPECT_TRUE(same_colour(colour_of(background, "color"), view.theme_colour("status_progress")));
    EXPECT_DOUBLE_EQ(background->opacity(), 0.24);
    EXPECT_TRUE(same_colour(colour_of(indicator, "color"), view.theme_colour("status_progress")));

    ASSERT_TRUE(QTest::qWaitFor([&] { return (indicator->width()) == (150.0); }, 5000));
    EXPECT_DOUBLE_EQ(indicator->x(), 0.0);
    EXPECT_DOUBLE_EQ(
        indicator->height(), bar->property("contentItem").value<QQuickItem*>()->height());
    EXPECT_FALSE(sweep->property("running").toBool());
    EXPECT_FALSE(bar->property("contentItem").value<QQuickItem*>()->clip());

    // Hidden, an indeterminate bar runs nothing.
    bar->setVisible(false);
    // The bar is hidden before it becomes indeterminate. In the reverse order the sweep could
    // start for a moment, and this check would no longer cover a bar that never had a reason to
    // run.
    bar->setProperty("indeterminate", true);
    EXPECT_FALSE(sweep->property("running").toBool());
    bar->setVisible(true);
    EXPECT_TRUE(sweep->property("running").toBool());
    EXPECT_DOUBLE_EQ(sweep->property("duration").toInt(), 1200);
    EXPECT_EQ(sweep->property("loops").toInt(), -1);
    EXPECT_TRUE(bar->property("contentItem").value<QQuickItem*>()->clip());
    ASSERT_TRUE(QTest::qWaitFor([&] { return (indicator->width()) == (100.0); }, 5000));
    // The third moves across the track.
    double const first = indicator->x();
    ASSERT_TRUE(QTest::qWaitFor([&] { return indicator->x() != first; }, 5000));
    // The strip is a third of the track, 300 / 3 = 100. At -100 it lies just outside the left end
    // and at 300 just outside the right end. That is why the content item clips in this mode and
    // not in the other, where the fill stays inside.
    EXPECT_GE(indicator->x(), -100.0);
    EXPECT_LE(indicator->x(), 300.0);

    // Hiding a parent stops it too.
    root->setVisible(false);
    EXPECT_FALSE(sweep->property("running").toBool());
}

// ---- framed badge ----

class Framed_badge : public ::testing::TestWithParam<bool> { };

TEST_P(Framed_badge, carries_a_hairline_edge_of_the_surface)
{
    bool const dark = GetParam();
    Mobile_qml_view view;
    view.set_dark_mode(dark);
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 480; height: 360\n  property alias badge: badge\n"
        "  MobileFramedBadge { id: badge; x: 50; y: 50; repository_summary: true; compact: true\n"
        "    changed_count: 3; untracked_count: 1 }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const badge = root->property("badge").value<QQuickItem*>();
    auto* const border = badge->property("border").value<QObject*>();
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1.0);
    QColor const surface = view.theme_colour("surface_bright");
    // lighter(200) doubles the HSV value and darker(125) divides it by 1.25, so 40 becomes 80 in
    // dark mode and 250 becomes 200 in light mode.
    EXPECT_TRUE(
        same_colour(colour_of(border, "color"), dark ? surface.lighter(200) : surface.darker(125)));
    // The segments sit inside the frame.
    QQuickItem* const segment = find_item(badge, QStringLiteral("repo_status_summary_segment_0"));
    ASSERT_NE(segment, nullptr);
    EXPECT_DOUBLE_EQ(segment->height(), 20.0);
    EXPECT_DOUBLE_EQ(segment->parentItem()->y(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Framed_badge, ::testing::Bool(), mode_name);

// ---- section bar ----

QByteArray section_bar_scene(QByteArray const& members)
{
    // The given members are pasted into the body of the bar, so they must be valid QML there,
    // parted by semicolons or line breaks. The root is 480 wide and the bar spans it, which is
    // where the button widths below come from. Height is bound to implicitHeight, so a change of
    // inset or touch size reaches the real height.
    return mobile_scene("Item { width: 480; height: 360\n  property alias bar: bar\n"
                        "  MobileSectionBar { id: bar; objectName: 'mobile_section_bar'\n"
                        "    anchors.left: parent.left; anchors.right: parent.right; "
                        "anchors.bottom: parent.bottom\n"
                        "    height: implicitHeight\n    "
        + members + "\n  }\n}\n");
}

// Returns null when the bar has no button with this index; the count below relies on that.
QQuickItem* section_button(QQuickItem* bar, int index)
{
    return find_item(bar, QStringLiteral("mobile_section_button_%1").arg(index));
}

// Counts upwards from index 0 until a lookup fails, so indices must run without a gap. With four
// labels it finds 0 to 3, gets null for 4 and returns 4.
int section_button_count(QQuickItem* bar)
{
    int count = 0;
    while (section_button(bar, count) != nullptr)
        ++count;
    return count;
}

class Section_bar : public ::testing::TestWithParam<bool> { };

TEST_P(Section_bar, marks_the_active_section_in_the_theme)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root =
        view.load(section_bar_scene("section_labels: ['Sessions', 'Repositories', 'Usage and "
                                    "Quota', 'About']; active_section: 1"));
    ASSERT_NE(root, nullptr);
    auto* const bar = root->property("bar").value<QQuickItem*>();
    EXPECT_TRUE(same_colour(colour_of(bar, "color"), view.theme_colour("panel_background")));
    QQuickItem* const line = find_item(bar, QStringLiteral("mobile_section_bar_top_line"));
    ASSERT_NE(line, nullptr);
    EXPECT_DOUBLE_EQ(line->height(), 1.0);
    EXPECT_DOUBLE_EQ(line->y(), 0.0);
    EXPECT_DOUBLE_EQ(line->width(), bar->width());
    EXPECT_TRUE(
        same_colour(colour_of(line, "color"), view.globals_colour("separator_line_emphasis")));

    ASSERT_EQ(section_button_count(bar), 4);
    for (int i = 0; i < 4; ++i) {
        QQuickItem* const button = section_button(bar, i);
        bool const selected = i == 1;
        EXPECT_EQ(button->property("selected").toBool(), selected) << i;
        // Four buttons share 480 evenly: 120 each, starting at 0, 120, 240 and 360.
        EXPECT_DOUBLE_EQ(button->width(), 120.0);
        EXPECT_DOUBLE_EQ(button->x(), 120.0 * i);
        auto* const label = button->property("contentItem").value<QQuickItem*>();
        QFont const font = label->property("font").value<QFont>();
        EXPECT_EQ(font.bold(), selected);
        EXPECT_EQ(font.pixelSize(), 13);
        EXPECT_EQ(font.family(), view.globals()->property("font_quvo_name").toString());
        EXPECT_EQ(label->property("elide").toInt(), Qt::ElideRight);
        EXPECT_TRUE(same_colour(colour_of(label, "color"),
            view.globals_colour(selected ? "strong_text" : "disabled_text")));
        auto* const background = button->property("background").value<QQuickItem*>();
        if (selected)
            EXPECT_TRUE(same_colour(
                colour_of(background, "color"), view.globals_colour("tab_background_selected")));
        else
            EXPECT_EQ(colour_of(background, "color").alpha(), 0);
        QQuickItem* const marker =
            find_item(bar, QStringLiteral("mobile_section_button_marker_%1").arg(i));
        // A marker exists for each button, and the selection shows or hides it, so unselected ones
        // are tested for visibility and not for absence.
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker->isVisible(), selected);
        EXPECT_DOUBLE_EQ(marker->height(), 2.0);
        EXPECT_DOUBLE_EQ(marker->y() + marker->height(), background->height());
        EXPECT_TRUE(same_colour(colour_of(marker, "color"), view.theme_colour("accent_blue")));
    }
    // Eliding shortens what is drawn and leaves the text property whole, so the complete label can
    // be compared even where 120 is too narrow for it.
    EXPECT_EQ(section_button(bar, 2)
                  ->property("contentItem")
                  .value<QQuickItem*>()
                  ->property("text")
                  .toString(),
        QStringLiteral("Usage and Quota"));

    // The window moves the selection; the marks follow.
    bar->setProperty("active_section", 3);
    EXPECT_FALSE(section_button(bar, 1)->property("selected").toBool());
    EXPECT_TRUE(section_button(bar, 3)->property("selected").toBool());
    EXPECT_TRUE(find_item(bar, QStringLiteral("mobile_section_button_marker_3"))->isVisible());
    EXPECT_FALSE(find_item(bar, QStringLiteral("mobile_section_button_marker_1"))->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Modes, Section_bar, ::testing::Bool(), mode_name);

TEST(Section_bar_taps, report_the_section_and_leave_the_choice_to_the_window)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(section_bar_scene(
        "section_labels: ['Sessions', 'Repositories', 'Usage and Quota', 'About']"));
    ASSERT_NE(root, nullptr);
    auto* const bar = root->property("bar").value<QQuickItem*>();
    // section_selected is declared in QML and has no C++ member to point at, so the spy takes the
    // string form. The signature text has to match the signal exactly, including the int.
    QSignalSpy selected(bar, SIGNAL(section_selected(int)));
    view.tap(section_button(bar, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (selected.count()) == (1); }, 5000));
    EXPECT_EQ(selected.at(0).at(0).toInt(), 2);
    EXPECT_EQ(bar->property("active_section").toInt(), 0);
    // The active section still reports.
    view.tap(section_button(bar, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (selected.count()) == (2); }, 5000));
    EXPECT_EQ(selected.at(1).at(0).toInt(), 0);
    view.click(section_button(bar, 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (selected.count()) == (3); }, 5000));
    EXPECT_EQ(selected.at(2).at(0).toInt(), 3);
}

TEST(Section_bar_counts, buttons_follow_the_labels)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(section_bar_scene("section_labels: []"));
    ASSERT_NE(root, nullptr);
    auto* const bar = root->property("bar").value<QQuickItem*>();
    EXPECT_EQ(section_button_count(bar), 0);
    // The bar keeps its implicit height without any buttons, so the height does not come from
    // them.
    EXPECT_DOUBLE_EQ(bar->implicitHeight(), 56.0);

    bar->setProperty(
        "section_labels", QStringList { QStringLiteral("One"), QStringLiteral("Two") });
    ASSERT_EQ(section_button_count(bar), 2);
    EXPECT_DOUBLE_EQ(section_button(bar, 0)->width(), 240.0);
    bar->setProperty("section_labels",
        QStringList { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") });
    ASSERT_EQ(section_button_count(bar), 3);
    EXPECT_DOUBLE_EQ(section_button(bar, 2)->width(), 160.0);
    // An empty variant stands for no list at all and must be taken like an empty list, removing
    // the three buttons.
    bar->setProperty("section_labels", QVariant());
    EXPECT_EQ(section_button_count(bar), 0);
}

// Gives the insets different values, 20 left, 60 right and 24 below, so swapping two of them would
// show up in the numbers.
TEST(Section_bar_insets, keep_the_buttons_above_the_gesture_bar_and_inside_the_sides)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(section_bar_scene(
        "section_labels: ['Sessions', 'Repositories']; bottom_system_inset: 24\n"
        "    left_system_inset: 20; right_system_inset: 60; touch_target_height: 44"));
    ASSERT_NE(root, nullptr);
    auto* const bar = root->property("bar").value<QQuickItem*>();
    // The 32 is made up of the bottom inset of 24 and 8 more on top of the touch height: 44 + 24 +
    // 8 = 76.
    EXPECT_DOUBLE_EQ(bar->implicitHeight(), 44.0 + 32.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (bar->height()) == (76.0); }, 5000));
    QQuickItem* const row = find_item(bar, QStringLiteral("mobile_section_buttons"));
    ASSERT_NE(row, nullptr);
    EXPECT_DOUBLE_EQ(row->x(), 20.0);
    EXPECT_DOUBLE_EQ(row->y(), 1.0);
    EXPECT_DOUBLE_EQ(row->width(), 480.0 - 80.0);
    for (int i = 0; i < 2; ++i) {
        QQuickItem* const button = section_button(bar, i);
        EXPECT_DOUBLE_EQ(button->height(), 76.0 - 1.0 - 24.0);
        EXPECT_DOUBLE_EQ(button->width(), 200.0);
        // A button's position is relative to its row, so it is mapped into the bar before being
        // held against the insets. The bottom then lies at 1 + 51 = 52, exactly 76 - 24, and the
        // second button ends at 20 + 400 = 420, exactly 480 - 60.
        QRectF const in_bar =
            button->mapRectToItem(bar, QRectF(0, 0, button->width(), button->height()));
        EXPECT_LE(in_bar.bottom(), bar->height() - 24.0);
        EXPECT_GE(in_bar.left(), 20.0);
        EXPECT_LE(in_bar.right(), 480.0 - 60.0);
    }
}

} // namespace
