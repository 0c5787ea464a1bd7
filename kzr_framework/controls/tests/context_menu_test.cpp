/*
 * Exercises the context menu control end to end by writing small QML scenes as text, loading them
 * into a live view and reading the results back by property name. The helpers build the scene and
 * its actions, open the menu with a right click, then find rows and their named parts for the
 * checks. Each test makes its own view, so no state passes from one test to another. Within a
 * scene, the triggered list on the root gathers the names of the actions that ran, in order. A
 * scene has to load first, and checks on displayed rows come after the menu reports that it is
 * opened.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <ostream>

namespace {

// A menu that opens where the right button is pressed, as the editors' menus do.
QByteArray menu_scene(QByteArray const& menu_members, QByteArray const& actions)
{
    // The ids icon and trailing are in scope for the actions pasted in below, so an action can
    // bind icon_component: icon. Both components read their data from their parent, which shows
    // whether the row hands the action's data down to what it loads. update_width runs on
    // completion, once the declared actions exist; actions added later are not measured by this
    // call.
    return "import QtQuick\nimport QtQuick.Controls\nimport KZR_Framework\n"
           "Item { id: scene; width: 480; height: 360\n"
           "  property alias menu: menu\n"
           "  property var triggered: []\n"
           "  Component { id: icon; Rectangle { objectName: 'icon'; color: 'red'; "
           "property var shown: parent ? parent.icon_data : null } }\n"
           "  Component { id: trailing; Text { objectName: 'trailing'; text: parent ? "
           "parent.trailing_data : '' } }\n"
           "  MouseArea { objectName: 'area'; anchors.fill: parent; acceptedButtons: "
           "Qt.RightButton\n"
           "    onPressed: (mouse) => menu.popup(mouse.x, mouse.y) }\n"
           "  KZR_ContextMenu { id: menu; objectName: 'menu'\n    "
        + menu_members + "\n" + actions + "\n    Component.onCompleted: update_width() } }\n";
}

// Name and text land inside single-quoted QML strings, so neither may contain a single quote. The
// extra text goes inside the Action's braces as further members, separated by semicolons when
// there are several.
QByteArray action(QByteArray const& name, QByteArray const& text, QByteArray const& extra = "")
{
    // concat builds a new array and assigns it, which makes QML see the property change; pushing
    // into the existing array would not notify.
    return "    Action { objectName: '" + name + "'; text: '" + text
        + "'; onTriggered: scene.triggered = scene.triggered.concat(['" + name + "']); " + extra
        + " }\n";
}

// Computes the expected text width independently of the menu. Family, pixel size and weight have
// to match what the menu uses for its rows, or the width checks fail for reasons unrelated to
// layout. The result is fractional, hence the 0.01 tolerances in the comparisons.
double advance(Controls_test_view& view, QString const& text, bool bold = false)
{
    QFont font(view.globals()->property("font_quvo_name").toString());
    font.setPixelSize(14);
    font.setBold(bold);
    return QFontMetricsF(font).horizontalAdvance(text);
}

QQuickItem* row(QObject* menu, int index)
{
    // Starts as null so that a failed call by name yields null instead of an indeterminate
    // pointer.
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
    return item;
}

QQuickItem* part(QQuickItem* row, char const* name)
{
    return find_item(row, QString::fromLatin1(name));
}

// One layout variant: menu_members go into the menu itself, while extra goes only into the longer
// of the two actions. The name doubles as the test's suffix.
struct Width_case {
    char const* name;
    QByteArray menu_members;
    QByteArray extra;
    double row_text_margin;
    double side_margins; // menu_content_width − widest text
    // Room kept to the right of the text; side_margins already includes it, so the two must not be
    // added together.
    double trailing_reservation;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Width_case. Without it a failure message would not show the readable case name.
void PrintTo(Width_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Context_menu_width : public ::testing::TestWithParam<Width_case> { };

TEST_P(Context_menu_width, fits_the_widest_action_text)
{
    Width_case const& c = GetParam();
    Controls_test_view view;
    QQuickItem* const root = view.load(
        menu_scene(c.menu_members, action("short", "Go") + action("long", "Copy path", c.extra)));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    double const widest = advance(view, QStringLiteral("Copy path"));
    EXPECT_NEAR(menu->property("widest_text_width").toDouble(), widest, 0.01);
    EXPECT_DOUBLE_EQ(menu->property("row_text_margin").toDouble(), c.row_text_margin);
    EXPECT_DOUBLE_EQ(menu->property("trailing_reservation").toDouble(), c.trailing_reservation);
    EXPECT_NEAR(menu->property("menu_content_width").toDouble(), widest + c.side_margins, 0.01);
    // The menu is 8 wider than its content: in the plain case, text plus 44 inside and text plus
    // 52 outside.
    EXPECT_NEAR(menu->property("implicitWidth").toDouble(), widest + c.side_margins + 8, 0.01);

    view.hover(root);
    view.click_at(root, QPointF(40, 40), Qt::RightButton);
    // opened becomes true only after any enter transition has finished, and qWaitFor keeps events
    // running meanwhile. The 10000 ms limit is an upper bound, not a fixed delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    // The short "Go" row is checked as well, since both rows must take the width set by "Copy
    // path".
    for (int i = 0; i < 2; ++i) {
        QQuickItem* const item = row(menu, i);
        ASSERT_NE(item, nullptr);
        EXPECT_NEAR(item->width(), widest + c.side_margins, 0.01);
        QQuickItem* const text = part(item, "menu_text");
        ASSERT_NE(text, nullptr);
        EXPECT_DOUBLE_EQ(text->x(), std::trunc(c.row_text_margin));
        // What remains to the right of the text inside the content item. With a trailing width of
        // 40 this is 44; with none, the text reaches the right edge.
        EXPECT_NEAR(
            item->property("contentItem").value<QQuickItem*>()->width() - text->x() - text->width(),
            c.trailing_reservation, 0.01);
    }
}

// The plain case has 22 on either side of the text, giving 44. An icon raises the left margin to
// 30, so 30 + 22 = 52, while compact padding leaves 24 on the left and nothing on the right. A
// trailing width of 40 reserves 44, and 44 + 44 = 88. The text '40' counts like the number,
// whereas false reserves nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Context_menu_width,
    ::testing::Values(Width_case { "plain", "", "", 22, 44, 0 },
        Width_case { "with_icon", "", "property Component icon_component: icon", 30, 52, 0 },
        Width_case { "compact_with_icon", "compact_action_padding: true",
            "property Component icon_component: icon", 24, 24, 0 },
        Width_case { "trailing", "", "property real trailing_width: 40", 22, 88, 44 },
        Width_case { "trailing_as_text", "", "property string trailing_width: '40'", 22, 88, 44 },
        Width_case { "trailing_false", "", "property bool trailing_width: false", 22, 44, 0 }),
    [](::testing::TestParamInfo<Width_case> const& param_info) {
        // googletest needs these names to be unique within the suite and free of spaces or
        // punctuation, which limits what a case may be called.
        return std::string(param_info.param.name);
    });

TEST(Context_menu, an_empty_menu_keeps_its_margins_and_stale_actions_keep_the_width)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(menu_scene("", ""));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_DOUBLE_EQ(menu->property("menu_content_width").toDouble(), 44);
    EXPECT_DOUBLE_EQ(menu->property("implicitWidth").toDouble(), 52);

    // Added without update_width: the width stays until someone asks for it.
    QJSValue const add = view.engine().evaluate(
        QStringLiteral("(function(menu) { menu.addAction(Qt.createQmlObject("
                       "'import QtQuick.Controls; Action { text: \"A much longer entry\" }', "
                       "menu)) })"));
    // A script error would make evaluate return an error object, which is not callable, so a typo
    // in the snippet stops the test here.
    ASSERT_TRUE(add.isCallable());
    add.call(QJSValueList { view.engine().toScriptValue(menu) });
    // Shows that the action really arrived; otherwise the unchanged width below would prove
    // nothing.
    EXPECT_EQ(menu->property("count").toInt(), 1);
    EXPECT_DOUBLE_EQ(menu->property("menu_content_width").toDouble(), 44);
    QMetaObject::invokeMethod(menu, "update_width");
    EXPECT_NEAR(menu->property("menu_content_width").toDouble(),
        44 + advance(view, QStringLiteral("A much longer entry")), 0.01);
}

// The five actions become rows 0 to 4 in declaration order, and the checks below rely on those
// indices. The 'fake' action carries the string 'true' as its separator value, to show that only a
// real boolean turns a row into a separator.
TEST(Context_menu, rows_draw_separators_emphasis_disabled_parts_and_names)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(menu_scene("",
        action("open", "Open", "property bool emphasized: true")
            + "    Action { property bool separator: true; enabled: false }\n"
              "    Action { objectName: 'fake'; text: 'Fake'; property string separator: 'true' "
              "}\n"
            + action("save", "Save",
                "enabled: false; property Component icon_component: icon; property string "
                "icon_data: 'disk'; "
                "property Component trailing_component: trailing; property string trailing_data: "
                "'Ctrl+S'; "
                "property int trailing_width: 40")
            + "    Action { text: 'Wrap'; checkable: true; checked: true }\n"));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    // Bold metrics for the emphasised entry.
    double const widest = std::max(advance(view, QStringLiteral("Open"), true),
        std::max(advance(view, QStringLiteral("Fake")), advance(view, QStringLiteral("Save"))));
    EXPECT_NEAR(menu->property("widest_text_width").toDouble(), widest, 0.01);
    view.hover(root);
    view.click_at(root, QPointF(30, 30), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));

    QQuickItem* const open = row(menu, 0);
    ASSERT_NE(open, nullptr);
    // A row takes its name from its action plus "_item"; the separator's action has no name, and
    // its row's name stays empty instead of becoming a bare suffix.
    EXPECT_EQ(open->objectName(), QStringLiteral("open_item"));
    EXPECT_TRUE(part(open, "menu_text")->property("font").value<QFont>().bold());
    EXPECT_DOUBLE_EQ(open->height(), 24);

    QQuickItem* const separator = row(menu, 1);
    ASSERT_NE(separator, nullptr);
    EXPECT_EQ(separator->objectName(), QString());
    EXPECT_DOUBLE_EQ(separator->height(), 9);
    EXPECT_FALSE(separator->isEnabled());
    QQuickItem* const line = part(separator, "separator_line");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    EXPECT_DOUBLE_EQ(line->opacity(), 0.75);
    EXPECT_FALSE(separator->property("background").value<QQuickItem*>()->isVisible());
    EXPECT_FALSE(part(separator, "check_glyph")->isVisible());
    // The loader exists in the separator row too, but inactive, so it creates no icon.
    EXPECT_FALSE(part(separator, "icon_loader")->property("active").toBool());

    QQuickItem* const fake = row(menu, 2);
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->objectName(), QStringLiteral("fake_item"));
    // A non-empty string is truthy in JavaScript, so a plain truth test in the row would wrongly
    // give true here.
    EXPECT_FALSE(fake->property("separator").toBool());
    EXPECT_DOUBLE_EQ(fake->height(), 24);
    EXPECT_FALSE(part(fake, "separator_line")->isVisible());

    QQuickItem* const save = row(menu, 3);
    ASSERT_NE(save, nullptr);
    // Disabling shows in two ways: the text switches colour, while the icon and trailing loaders
    // fade to 0.55 opacity.
    EXPECT_FALSE(save->isEnabled());
    EXPECT_TRUE(colours_match(part(save, "menu_text")->property("color").value<QColor>(),
        view.globals_colour("disabled_text")));
    QQuickItem* const icon_loader = part(save, "icon_loader");
    QQuickItem* const trailing_loader = part(save, "trailing_loader");
    ASSERT_NE(icon_loader, nullptr);
    ASSERT_NE(trailing_loader, nullptr);
    EXPECT_DOUBLE_EQ(icon_loader->opacity(), 0.55);
    EXPECT_DOUBLE_EQ(trailing_loader->opacity(), 0.55);
    // A Loader's item is null until its component has been created, so both pointers are checked
    // before their properties are read.
    auto* const icon = icon_loader->property("item").value<QObject*>();
    auto* const trailing = trailing_loader->property("item").value<QObject*>();
    ASSERT_NE(icon, nullptr);
    ASSERT_NE(trailing, nullptr);
    EXPECT_EQ(icon->property("shown").toString(), QStringLiteral("disk"));
    EXPECT_EQ(trailing->property("text").toString(), QStringLiteral("Ctrl+S"));
    // The loader gets exactly the 40 the action asked for; the extra 4 seen in the width cases
    // belongs to the reservation around it.
    EXPECT_DOUBLE_EQ(trailing_loader->width(), 40);
    EXPECT_DOUBLE_EQ(trailing_loader->height(), 22);
    EXPECT_DOUBLE_EQ(icon_loader->width(), 20);
    EXPECT_DOUBLE_EQ(icon_loader->x(), 4);

    QQuickItem* const wrap = row(menu, 4);
    ASSERT_NE(wrap, nullptr);
    QQuickItem* const glyph = part(wrap, "check_glyph");
    ASSERT_NE(glyph, nullptr);
    EXPECT_TRUE(glyph->isVisible());
    EXPECT_EQ(glyph->property("text").toString(), QStringLiteral("\uf14a"));
    EXPECT_TRUE(colours_match(
        glyph->property("color").value<QColor>(), view.globals_colour("strong_text")));
    // Changes the row while the menu is open, so the glyph has to follow through its binding,
    // without reopening.
    wrap->setProperty("checked", false);
    EXPECT_EQ(glyph->property("text").toString(), QStringLiteral("\uf0c8"));
}

// Rows are 0 open, 1 separator, 2 save (disabled) and 3 close. The menu is opened three times in
// one scene, and the triggered list grows across all of them, so later expectations include
// earlier results.
TEST(Context_menu, opens_at_the_pointer_and_is_driven_by_keys_and_pointer)
{
    Controls_test_view view;
    view.set_dark_mode(true);
    QQuickItem* const root = view.load(menu_scene("",
        action("open", "Open") + "    Action { property bool separator: true; enabled: false }\n"
            + action("save", "Save", "enabled: false") + action("close", "Close")));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    view.hover(root);
    view.click_at(root, QPointF(120, 80), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    // The mouse area fills the root, so the clicked point reaches popup with the same coordinates.
    EXPECT_DOUBLE_EQ(menu->property("x").toDouble(), 120);
    EXPECT_DOUBLE_EQ(menu->property("y").toDouble(), 80);

    // The highlighted row takes the hover fill; keys skip the separator and the disabled row.
    view.key(Qt::Key_Down);
    EXPECT_EQ(menu->property("currentIndex").toInt(), 0);
    QQuickItem* const open = row(menu, 0);
    EXPECT_TRUE(open->property("highlighted").toBool());
    EXPECT_TRUE(colours_match(
        open->property("background").value<QQuickItem*>()->property("color").value<QColor>(),
        view.theme_colour("button_hover")));
    view.key(Qt::Key_Down);
    // From row 0 the next stop is row 3, passing over rows 1 and 2.
    EXPECT_EQ(menu->property("currentIndex").toInt(), 3);
    // Only alpha is compared, because a fully transparent fill looks the same whatever its colour.
    EXPECT_EQ(open->property("background")
                  .value<QQuickItem*>()
                  ->property("color")
                  .value<QColor>()
                  .alpha(),
        0);
    view.key(Qt::Key_Return);
    // Waits on visible rather than opened, because a popup stays visible until any exit transition
    // has ended. Opening it again for the next step needs the previous one to be gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    EXPECT_EQ(root->property("triggered").toStringList(), QStringList { QStringLiteral("close") });

    // Escape closes without triggering; a click on a row triggers it.
    view.click_at(root, QPointF(60, 60), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    view.key(Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    EXPECT_EQ(root->property("triggered").toStringList().size(), 1);

    view.click_at(root, QPointF(60, 60), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    view.wait_for_frames();
    QQuickItem* const save = row(menu, 2);
    view.hover(save);
    view.click(save);
    // A click on the disabled row must leave the menu open. That it triggered nothing is confirmed
    // by the final list, which has no "save" in it.
    EXPECT_TRUE(menu->property("visible").toBool());
    view.hover(row(menu, 0));
    // Press and release are sent separately so that the pressed fill can be read while the button
    // is held; the action's effect is checked after the release.
    view.press(row(menu, 0));
    EXPECT_TRUE(colours_match(row(menu, 0)
                                  ->property("background")
                                  .value<QQuickItem*>()
                                  ->property("color")
                                  .value<QColor>(),
        view.theme_colour("button_pressed")));
    view.release(row(menu, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    EXPECT_EQ(root->property("triggered").toStringList(),
        (QStringList { QStringLiteral("close"), QStringLiteral("open") }));
}

TEST(Context_menu, scrolls_only_when_cut_in_height)
{
    Controls_test_view view;
    QByteArray actions;
    for (int i = 0; i < 6; ++i)
        actions += action("entry" + QByteArray::number(i), "Entry " + QByteArray::number(i));
    QQuickItem* const root = view.load(menu_scene("", actions));
    ASSERT_NE(root, nullptr);
    auto* const menu = root->property("menu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    view.hover(root);
    view.click_at(root, QPointF(20, 20), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    auto* const list = menu->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list, nullptr);
    // Six rows of 24 make 144, which fits the 360 high scene when opened at y 20, so the list has
    // no need to scroll yet.
    EXPECT_DOUBLE_EQ(list->property("contentHeight").toDouble(), 6 * 24);
    EXPECT_FALSE(list->property("interactive").toBool());
    EXPECT_TRUE(list->clip());

    // 80 is less than the 144 of content, which must make the list interactive while the menu is
    // still open.
    menu->setProperty("height", 80);
    EXPECT_TRUE(list->property("interactive").toBool());
    EXPECT_EQ(list->property("boundsBehavior").toInt(), 0); // Flickable.StopAtBounds
}

} // namespace
