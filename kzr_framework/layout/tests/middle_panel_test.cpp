/*
 * Loads small QML scenes through Layout_test_view and checks a KZR_Middle_Panel first on its own,
 * then inside a KZR_ML_TabStack, where the panel's properties drive its tab. Each test builds its
 * own view, requires load() to return a non-null item, changes the scene by evaluating expressions
 * in it, and then reads items found by object name. The tests share nothing but the constant scene
 * text, so they can run in any order. Sizes and click positions are read after settle(), and hover
 * effects are awaited with a time limit.
 */
#include "kzr_framework/layout/tests/support/layout_test_view.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

TEST(Middle_panel, defaults_describe_a_plain_visible_panel)
{
    Layout_test_view view;
    ASSERT_NE(view.load("KZR_Middle_Panel { id: panel; objectName: 'panel' }"), nullptr);
    struct Default {
        char const* expression;
        QVariant expected;
    };
    // Object and colour properties are tested inside the expression, so each entry yields a plain
    // value that can be compared as text.
    Default const defaults[] = {
        { "panel.title", QString() },
        { "panel.tab_tip", QString() },
        { "panel.tab_tip_paths.length", 0 },
        { "panel.tab_tint.a", 0.0 },
        { "panel.tab_icon_source.toString()", QString() },
        { "panel.tab_adornment_component === null", true },
        { "panel.tab_closeable", false },
        { "panel.tab_context_menu_actions_provider === null", true },
        { "panel.layout_visible", true },
        { "panel.layout_available", true },
        { "panel.layout_preferred_size", 0.0 },
        { "Qt.colorEqual(panel.color, KZR_Globals.panel_soft_background)", true },
    };
    for (Default const& entry : defaults) {
        QVariant const value = view.eval(QString::fromLatin1(entry.expression));
        // Both sides become text, so a 0 matches whether QML hands back an integer or a
        // floating-point number.
        EXPECT_EQ(value.toString(), entry.expected.toString()) << entry.expression;
    }
}

TEST(Middle_panel, in_a_layout_it_fills_the_room_and_keeps_its_minimum_height)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        QtLayouts.ColumnLayout {
            width: 300; height: 40
            KZR_Middle_Panel { id: panel }
        }
        QtLayouts.RowLayout {
            y: 100; width: 300; height: 240; spacing: 0
            KZR_Middle_Panel { id: wide }
            Item { QtLayouts.Layout.preferredWidth: 100 }
        })",
                  "import QtQuick.Layouts as QtLayouts\n"),
        nullptr);
    view.settle();
    // The column is only 40 high, so the panel's minimum height wins and it extends past the
    // layout.
    EXPECT_DOUBLE_EQ(view.real("panel.height"), 100);
    EXPECT_DOUBLE_EQ(view.real("panel.width"), 300);
    // The sibling asks for 100 of the 300 and the spacing is 0, which leaves 200.
    EXPECT_DOUBLE_EQ(view.real("wide.width"), 200);
    EXPECT_DOUBLE_EQ(view.real("wide.height"), 240);
}

TEST(Middle_panel, close_requests_are_signalled_and_the_panel_stays)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_Middle_Panel {
            id: panel; objectName: 'panel'
            property int closes: 0
            onTab_close_requested: closes += 1
        })"),
        nullptr);
    // A request with an argument and one without must both raise the signal, giving 2 closes.
    view.eval("panel.request_tab_close(scene_root)");
    view.eval("panel.request_tab_close()");
    EXPECT_EQ(view.eval("panel.closes").toInt(), 2);
    EXPECT_EQ(view.eval("panel.parent === scene_root").toBool(), true);
}

// A stack of middle panels: what each panel carries shows on its tab.
QByteArray const stack_of_panels = R"(
    KZR_ML_TabStack {
        id: stack; objectName: 'stack'; width: 400; height: 300
        KZR_Middle_Panel {
            id: first; objectName: 'first'; title: 'Build'; tab_tip: 'Build output of the project'
            property int closes: 0
            onTab_close_requested: closes += 1
        }
        KZR_Middle_Panel { id: second; objectName: 'second'; title: '   ' }
        KZR_Middle_Panel { id: third }
    })";

// Reads the text of the tab at the given index. EXPECT_NE is used because gtest's ASSERT macros
// need a function returning void; a missing header is recorded as a failure and yields an empty
// string.
QString header_title(Layout_test_view& view, int index)
{
    QQuickItem* const header = view.item(QStringLiteral("tab_header_%1").arg(index));
    EXPECT_NE(header, nullptr);
    return header == nullptr ? QString()
                             : find_item(header, "tab_title")->property("text").toString();
}

TEST(Middle_panel, tab_titles_fall_back_to_the_name_then_the_position)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_of_panels), nullptr);
    EXPECT_EQ(header_title(view, 0), "Build");
    // The title of three blanks counts as no title, so the object name is used; the third panel
    // has neither, so index 2 becomes "Panel 3".
    EXPECT_EQ(header_title(view, 1), "second");
    EXPECT_EQ(header_title(view, 2), "Panel 3");
    view.eval("first.title = ' Tests '");
    EXPECT_EQ(header_title(view, 0), "Tests");
}

TEST(Middle_panel, the_tab_shows_the_tip_while_hovered)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_of_panels), nullptr);
    view.settle();
    QQuickItem* const header = view.item("tab_header_0");
    ASSERT_NE(header, nullptr);
    QObject* const tip = find_object(header, "tab_tip");
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(tip->property("visible").toBool());
    view.controls().hover(header);
    // The tip need not appear at once after the hover, so its visibility is polled for up to five
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("visible").toBool(); }, 5000));
    EXPECT_EQ(tip->property("text").toString(), "Build output of the project");
    view.controls().move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 5000));

    // A panel without a tip shows none.
    QQuickItem* const other = view.item("tab_header_1");
    view.controls().hover(other);
    // Wait until the hover has arrived; otherwise the tip could be hidden merely because nothing
    // had happened yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return other->property("hovered").toBool(); }, 5000));
    EXPECT_FALSE(find_object(other, "tab_tip")->property("visible").toBool());
}

TEST(Middle_panel, the_tab_shows_the_icon_when_there_is_one)
{
    // Declared before the view so that it is destroyed after it: the directory and the icon in it
    // are deleted with this object.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString const path = folder.filePath(QStringLiteral("icon.png"));
    QImage icon(14, 14, QImage::Format_ARGB32);
    icon.fill(QColor(200, 40, 40));
    ASSERT_TRUE(icon.save(path));

    Layout_test_view view;
    ASSERT_NE(view.load(stack_of_panels), nullptr);
    QQuickItem* const image = find_item(view.item("tab_header_0"), "tab_icon");
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(image->isVisible());
    view.eval(
        QStringLiteral("first.tab_icon_source = '%1'").arg(QUrl::fromLocalFile(path).toString()));
    // The icon shows as soon as a source is set; loading the picture may finish later, so its
    // status is awaited separately.
    EXPECT_TRUE(image->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (image->property("status").toInt()) == (1); }, 5000)); // Image.Ready
    view.eval("first.tab_icon_source = ''");
    EXPECT_FALSE(image->isVisible());
}

TEST(Middle_panel, a_closeable_tab_closes_through_its_owner)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_of_panels), nullptr);
    QQuickItem* const close = find_item(view.item("tab_header_0"), "tab_close_button");
    ASSERT_NE(close, nullptr);
    EXPECT_FALSE(close->isVisible());
    EXPECT_FALSE(view.eval("stack.panel_closeable(first)").toBool());
    view.eval("first.tab_closeable = true");
    EXPECT_TRUE(close->isVisible());
    // The button has only just become visible, so let the scene settle before taking its centre as
    // the click position.
    view.settle();
    view.click(scene_centre(close));
    EXPECT_EQ(view.eval("first.closes").toInt(), 1);
    // The click only raises the signal. The stack still has 3 tabs, with the panel in its place,
    // until the owner acts.
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 3);
    EXPECT_EQ(view.eval("stack.children_items[0] === first").toBool(), true);
}

TEST(Middle_panel, hiding_a_panel_hides_its_tab_and_keeps_its_place)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_of_panels), nullptr);
    QQuickItem* const header = view.item("tab_header_0");
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(header->isVisible());
    view.eval("first.layout_visible = false");
    EXPECT_FALSE(header->isVisible());
    EXPECT_FALSE(view.eval("first.visible").toBool());
    // The next panel is presented while the first is hidden, and the first returns to the front
    // once it is visible again. Its index stays 0 throughout.
    EXPECT_EQ(view.eval("stack.presented_panel === second").toBool(), true);
    EXPECT_EQ(view.eval("stack.children_items.indexOf(first)").toInt(), 0);
    view.eval("first.layout_visible = true");
    EXPECT_TRUE(header->isVisible());
    EXPECT_EQ(view.eval("stack.presented_panel === first").toBool(), true);
    // Unavailability hides the tab just as layout_visible does, again without giving up the index.
    view.eval("first.layout_available = false");
    EXPECT_FALSE(header->isVisible());
    EXPECT_EQ(view.eval("stack.children_items.indexOf(first)").toInt(), 0);
}

} // namespace
