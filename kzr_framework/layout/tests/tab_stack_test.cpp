/*
 * Checks the tab stack through QML: each test loads a scene into its own view, changes the stack
 * and its panels by script or mouse, and reads the results back as script values. Most use
 * stack_scene, where fill() adds panels a, b and c and the tree object counts the calls the stack
 * makes to its layout root; the rest declare their panels inside the stack. The tests keep apart
 * the selected index, which is what was asked for, and the presented index, which is the panel on
 * show or -1 when there is none.
 */
#include "kzr_framework/layout/tests/support/layout_test_view.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// A tab stack under a stand-in layout tree that counts the hooks the stack calls, and panels to
// hand it.
QByteArray const stack_scene = R"(
    QtObject {
        id: tree
        property int saves: 0
        property int removals: 0
        property int activations: 0
        property int selections: 0
        property bool layout_internal_mutation_active: false
        function save_layout_after_user_change() { saves += 1 }
        function remove_empty_stack(s) { removals += 1 }
        function stack_tab_activated(s) { activations += 1 }
        function stack_selected_tab_changed(s) { selections += 1 }
    }
    KZR_ML_TabStack { id: stack; objectName: 'stack'; width: 400; height: 300; layout_root: tree }
    KZR_Middle_Panel { id: a; objectName: 'a'; title: 'A' }
    KZR_Middle_Panel { id: b; objectName: 'b'; title: 'B' }
    KZR_Middle_Panel { id: c; objectName: 'c'; title: 'C' }
    Item { id: plain; objectName: 'plain' }
    Item { id: elsewhere }
    function fill() { stack.add(a); stack.add(b); stack.add(c) }
    function visibility() {
        return stack.children_items.map(function (p) { return p.visible ? 1 : 0 })
    }
)";

// Gives a script's array a type that gtest can compare and print entry by entry. An entry that
// cannot be converted reads as 0.
std::vector<int> ints(QVariant const& value)
{
    std::vector<int> out;
    for (QVariant const& entry : value.toList())
        out.push_back(entry.toInt());
    return out;
}

TEST(Tab_stack, an_empty_stack_presents_nothing_and_is_hidden)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    EXPECT_EQ(view.eval("stack.presented_tab_index").toInt(), -1);
    // The selected index rests at 0 even with no panels, so it cannot tell whether there is
    // anything to show; the presented index does that with -1.
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 0);
    EXPECT_FALSE(view.eval("stack.logical_visible").toBool());
    EXPECT_FALSE(view.eval("stack.visible").toBool());
    EXPECT_TRUE(view.eval("stack.collapsed").toBool());
    EXPECT_DOUBLE_EQ(view.real("stack.tab_strip_height"), 0);
    EXPECT_EQ(view.eval("stack.presented_panel === null").toBool(), true);
}

// One row of the table: a selection, a change to the three panels, and what the stack must then
// present and count. The row is applied to a freshly filled stack, so rows do not depend on each
// other.
struct Presentation_case {
    char const* name;
    int selected;
    // Statement run after the selection, on panels a, b and c.
    char const* change;
    // When this is -1 the stack itself must be hidden, and the size checks are skipped because
    // there is no presented panel to measure.
    int expected_presented;
    // One entry for each panel in stack order, 1 for a visible one. The presented panel is the
    // only one that may be visible, so a row holds at most a single 1.
    std::vector<int> expected_visibility;
    // Counts the panels that could be presented, which need both layout_visible and
    // layout_available.
    int expected_visible_count;
    // Counts by layout_visible alone. In "all_hidden" panel b is merely unavailable, so this stays
    // 1 while the visible count drops to 0.
    int expected_logical_count;
};

// gtest prints a parameter through this operator; without it a failure would show the bytes of the
// struct instead of the row's name.
std::ostream& operator<<(std::ostream& out, Presentation_case const& c)
{
    return out << c.name;
}

class Tab_stack_presentation : public testing::TestWithParam<Presentation_case> { };

TEST_P(Tab_stack_presentation, presents_the_selected_panel_or_its_nearest_presentable_neighbour)
{
    Presentation_case const& c = GetParam();
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill()");
    view.eval("stack.selected_tab_index = " + QString::number(c.selected));
    view.eval(QString::fromLatin1(c.change));
    EXPECT_EQ(view.eval("stack.presented_tab_index").toInt(), c.expected_presented);
    // Hiding the selected panel changes what is presented but not the selection. That is what lets
    // "hidden_and_shown_again" come back to b without selecting it anew.
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), c.selected);
    EXPECT_EQ(ints(view.eval("visibility()")), c.expected_visibility);
    EXPECT_EQ(view.eval("stack.visible_tab_count").toInt(), c.expected_visible_count);
    EXPECT_EQ(view.eval("stack.logical_visible_count").toInt(), c.expected_logical_count);
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 3);
    EXPECT_EQ(view.eval("stack.visible").toBool(), c.expected_presented != -1);
    if (c.expected_presented != -1) {
        // The panel gets the stack's full 400 x 300, so the 24 of the tab strip is not taken off
        // its height.
        EXPECT_DOUBLE_EQ(view.real("stack.presented_panel.width"), 400);
        EXPECT_DOUBLE_EQ(view.real("stack.presented_panel.height"), 300);
        EXPECT_DOUBLE_EQ(view.real("stack.tab_strip_height"), 24);
    }
}

// A hidden selection looks to the later panels first: with b (1) hidden, a (0) and c (2) are
// equally near and c is presented. When c (2) itself is hidden nothing follows it, so the stack
// goes back to b (1). The change "0" in the first row is a statement without effect.
INSTANTIATE_TEST_SUITE_P(Tables, Tab_stack_presentation,
    testing::Values(Presentation_case { "selected_shown", 1, "0", 1, { 0, 1, 0 }, 3, 3 },
        Presentation_case {
            "selected_hidden_goes_forward", 1, "b.layout_visible = false", 2, { 0, 0, 1 }, 2, 2 },
        Presentation_case {
            "last_hidden_goes_backward", 2, "c.layout_visible = false", 1, { 0, 1, 0 }, 2, 2 },
        Presentation_case { "first_two_hidden", 0,
            "a.layout_visible = false; b.layout_visible = false", 2, { 0, 0, 1 }, 1, 1 },
        Presentation_case { "unavailable_stays_logically_visible", 1, "b.layout_available = false",
            2, { 0, 0, 1 }, 2, 3 },
        Presentation_case { "all_hidden", 1,
            "a.layout_visible = false; b.layout_available = false; c.layout_visible = false", -1,
            { 0, 0, 0 }, 0, 1 },
        Presentation_case { "hidden_and_shown_again", 1,
            "b.layout_visible = false; b.layout_visible = true", 1, { 0, 1, 0 }, 3, 3 }),
    [](testing::TestParamInfo<Presentation_case> const& param_info) {
        // The row's name becomes part of the test's name, so it must be unique and made of
        // letters, digits and underscores.
        return std::string(param_info.param.name);
    });

TEST(Tab_stack, a_stack_with_no_presentable_panel_tells_its_split_layout)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_SplitLayout {
            id: split; objectName: 'split'; width: 400; height: 200
            Rectangle { id: beside; objectName: 'beside' }
        }
        KZR_ML_TabStack {
            id: stack; objectName: 'stack'
            KZR_Middle_Panel { id: p; objectName: 'p' }
            KZR_Middle_Panel { id: q; objectName: 'q' }
        })"),
        nullptr);
    // A stack is part of the engine: declared inside a split layout it is not adopted, the
    // tree adds it.
    view.eval("stack.parent = split; split.add(stack, 1)");
    EXPECT_TRUE(view.eval("split.child_logical_visible(stack)").toBool());
    // Two children share the 400 wide split, so the stack gets 200 and passes that width on to p,
    // the panel it presents.
    EXPECT_DOUBLE_EQ(view.real("stack.width"), 200);
    EXPECT_DOUBLE_EQ(view.real("p.width"), 200);
    // With both panels unavailable the stack has nothing to present. Its logical_visible turns
    // false, the split stops counting it as a visible child, and the rectangle beside it takes the
    // full 400.
    view.eval("p.layout_available = false; q.layout_available = false");
    EXPECT_FALSE(view.eval("stack.logical_visible").toBool());
    EXPECT_FALSE(view.eval("split.child_logical_visible(stack)").toBool());
    EXPECT_DOUBLE_EQ(view.real("beside.width"), 400);
    // One presentable panel is enough to bring the stack back. The selection still points at p,
    // which stays unavailable, so q is presented in its place at the restored width of 200.
    view.eval("q.layout_available = true");
    EXPECT_TRUE(view.eval("split.child_logical_visible(stack)").toBool());
    EXPECT_EQ(view.eval("stack.presented_panel === q").toBool(), true);
    EXPECT_DOUBLE_EQ(view.real("q.width"), 200);
}

TEST(Tab_stack, adding_keeps_the_selected_panel_selected)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("stack.add(a); stack.add(b); stack.selected_tab_index = 1");
    // Adding a panel that is already in the stack must not list it twice, so the count stays at 2.
    view.eval("stack.add(b)");
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 2);
    // With true as the second argument the panel goes to the front: [a, b] becomes [c, a, b], and
    // the selected index moves from 1 to 2 so that it still means b.
    view.eval("stack.add(c, true)");
    EXPECT_EQ(view.eval("stack.children_items[0] === c").toBool(), true);
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 2);
    EXPECT_EQ(view.eval("stack.presented_panel === b").toBool(), true);
    // A panel becomes a child of the stack's inner host item, not of the stack itself.
    EXPECT_EQ(view.eval("c.parent.objectName").toString(), "panel_host");
    // The refusal reaches both sides: the caller gets it as a thrown error, and the log gets the
    // same text.
    EXPECT_EQ(view.error_of("stack.add(null)"), "KZR_ML_TabStack: cannot add a null panel.");
    EXPECT_TRUE(view.logged("KZR_ML_TabStack: cannot add a null panel."));
}

TEST(Tab_stack, removing_moves_the_selection_as_little_as_it_can)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 1");
    // Taking b (1) out of [a, b, c] leaves [a, c]. The index stays at 1, which now means c, the
    // panel that followed b.
    view.eval("stack.remove(b)");
    EXPECT_EQ(view.eval("b.parent === null").toBool(), true);
    // A removed panel is left without a parent, and it must show again as soon as it is given one
    // outside the stack.
    EXPECT_TRUE(view.eval("b.parent = elsewhere; b.visible").toBool());
    EXPECT_EQ(view.eval("stack.selected_panel === c").toBool(), true);
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 1);

    // With false as the second argument the stack gives up the panel but leaves it under the panel
    // host. Here [a, c] becomes [c], so the index drops from 1 to 0 to stay with c.
    view.eval("stack.remove(a, false)");
    EXPECT_EQ(view.eval("a.parent.objectName").toString(), "panel_host");
    EXPECT_EQ(view.eval("stack.selected_panel === c").toBool(), true);
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 0);

    // The message names the item by its objectName; the item without one is reported as
    // <anonymous>.
    EXPECT_EQ(view.error_of("stack.remove(plain)"),
        "KZR_ML_TabStack: attempted to remove an unmanaged panel plain.");
    EXPECT_EQ(view.error_of("stack.remove(elsewhere)"),
        "KZR_ML_TabStack: attempted to remove an unmanaged panel <anonymous>.");
}

TEST(Tab_stack, removing_the_last_selected_panel_selects_the_new_last)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 2");
    // Nothing follows c to take its place, so index 2 would point past the end of [a, b] and is
    // brought back to 1.
    view.eval("stack.remove(c)");
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 1);
    EXPECT_EQ(view.eval("stack.presented_panel === b").toBool(), true);
}

TEST(Tab_stack, the_emptied_stack_asks_the_tree_to_remove_it_once_later)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("stack.add(a); stack.add(b); stack.selected_tab_index = 1");
    // The count is read in the same script that empties the stack and is still 0, because the
    // request to the tree is made later, from the event loop.
    EXPECT_EQ(view.eval("stack.remove(a); stack.remove(b); tree.removals").toInt(), 0);
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (view.eval("tree.removals").toInt()) == (1); }, 5000));
    // Another round of events gives a second request the chance to arrive, so that the check below
    // can tell one request from two.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.eval("tree.removals").toInt(), 1);

    // Not while the tree itself is mutating.
    view.eval("tree.layout_internal_mutation_active = true; stack.add(a); stack.remove(a)");
    // Nothing is expected to happen, so there is no condition to wait for. Two rounds of the event
    // loop give a deferred request its chance to run before the count is compared.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.eval("tree.removals").toInt(), 1);
}

TEST(Tab_stack, reorder_keeps_the_selected_panel_and_refuses_bad_lists)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 0");
    // This list has the right length and holds only managed panels, but it repeats a and omits c.
    // Checking the length, or that each entry is managed, would not be enough to refuse it.
    EXPECT_EQ(view.error_of("stack.reorder_items([a, a, b])"),
        "KZR_ML_TabStack: reorder_items received an unknown panel.");
    EXPECT_EQ(view.error_of("stack.reorder_items([a, b])"),
        "KZR_ML_TabStack: reorder_items length mismatch.");
    EXPECT_TRUE(view.logged("KZR_ML_TabStack: reorder_items length mismatch."));
    // A refused list must leave the old order whole, with no part of the new one applied.
    EXPECT_EQ(
        view.eval("stack.children_items.map(function (p) { return p.objectName })").toStringList(),
        (QStringList { "a", "b", "c" }));

    EXPECT_EQ(view.error_of("stack.reorder_items([c, a, b])"), "");
    EXPECT_EQ(
        view.eval("stack.children_items.map(function (p) { return p.objectName })").toStringList(),
        (QStringList { "c", "a", "b" }));
    // Panel a has moved from index 0 to 1, and the selection has followed the panel instead of
    // keeping the number.
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 1);
    EXPECT_EQ(view.eval("stack.presented_panel === a").toBool(), true);
    // The headers follow in the same order.
    for (int i = 0; i < 3; ++i) {
        // The number in a header's name is its present position, not the panel it first stood for,
        // so tab_header_0 must now carry the title of c.
        QQuickItem* const header = view.item(QStringLiteral("tab_header_%1").arg(i));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->property("title").toString(), (QStringList { "C", "A", "B" })[i]);
    }
}

TEST(Tab_stack, follows_the_children_of_its_panel_host)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_TabStack {
            id: stack; objectName: 'stack'; width: 300; height: 200
            KZR_Middle_Panel { id: a; objectName: 'a' }
            KZR_Middle_Panel { id: b; objectName: 'b' }
        }
        Item { id: elsewhere }
        Item { id: plain; objectName: 'plain' }
        Item { id: internal; property bool is_layout_internal: true })"),
        nullptr);
    // Panels declared inside the stack become tabs without any call of add().
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 2);
    EXPECT_TRUE(view.eval("stack.tab_animations_ready").toBool());
    // Giving a panel another parent is a way of removing it: the stack must drop the tab and must
    // not pull the panel back.
    view.eval("a.parent = elsewhere");
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 1);
    EXPECT_EQ(view.eval("a.parent === elsewhere").toBool(), true);
    // The presented panel's parent is the panel host, so this puts the item straight into it. It
    // becomes the last tab although it is a bare Item and add() was not called.
    view.eval("plain.parent = stack.presented_panel.parent");
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 2);
    EXPECT_EQ(view.eval("stack.children_items[1] === plain").toBool(), true);
    // An item marked is_layout_internal may live in the host without becoming a tab, so the count
    // stays at 2.
    view.eval("internal.parent = plain.parent");
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 2);
}

// The plain item has no layout_visible to write to, so the stack has to remember its state; a
// panel that has the property gets it set there instead.
TEST(Tab_stack, panels_without_a_visibility_property_keep_it_in_their_record)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("stack.add(plain); stack.add(a)");
    // Taken after the panels are added, so that only the saves caused by the visibility change are
    // measured.
    int const saves = view.eval("tree.saves").toInt();
    view.eval("stack.set_panel_logical_visible(plain, false)");
    EXPECT_FALSE(view.eval("stack.panel_logical_visible(plain)").toBool());
    EXPECT_EQ(view.eval("stack.presented_panel === a").toBool(), true);
    EXPECT_EQ(view.eval("tree.saves").toInt(), saves + 1);
    // The same call on a writes the panel's own property. Now neither panel can be presented,
    // which gives -1.
    view.eval("stack.set_panel_logical_visible(a, false)");
    EXPECT_FALSE(view.eval("a.layout_visible").toBool());
    EXPECT_EQ(view.eval("stack.presented_tab_index").toInt(), -1);
    EXPECT_EQ(view.error_of("stack.set_panel_logical_visible(elsewhere, true)"),
        "KZR_ML_TabStack: panel <anonymous> is not managed by this stack.");
}

TEST(Tab_stack, titles_fall_back_to_the_name_and_the_position)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    EXPECT_EQ(view.eval("stack.panel_title(a, 0)").toString(), "A");
    // Spaces around a title are trimmed. A title of nothing but spaces therefore counts as none,
    // and the objectName is used.
    EXPECT_EQ(view.eval("a.title = '  Log  '; stack.panel_title(a, 0)").toString(), "Log");
    EXPECT_EQ(view.eval("a.title = '   '; stack.panel_title(a, 0)").toString(), "a");
    // With neither title nor name the position is used, counted from 1, so index 2 gives 3.
    EXPECT_EQ(view.eval("stack.panel_title(elsewhere, 2)").toString(), "Panel 3");
}

// The panel, loops and interval are JavaScript source pasted into the call, which lets a row pass
// null, a fraction or a quoted string as easily as a whole number.
struct Blink_case {
    char const* name;
    char const* panel;
    char const* loops;
    char const* interval;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, Blink_case const& c)
{
    return out << c.name;
}

class Tab_stack_blink : public testing::TestWithParam<Blink_case> { };

TEST_P(Tab_stack_blink, accepts_only_whole_counts_for_the_presented_panel)
{
    Blink_case const& c = GetParam();
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 1");
    EXPECT_EQ(view.eval(QStringLiteral("stack.request_tab_title_blink(%1, %2, %3)")
                            .arg(QString::fromLatin1(c.panel), QString::fromLatin1(c.loops),
                                QString::fromLatin1(c.interval)))
                  .toBool(),
        c.accepted);
    // An accepted request is held as the pending blink; a refused one must leave that null, not
    // just return false.
    EXPECT_EQ(view.eval("stack.pending_tab_title_blink !== null").toBool(), c.accepted);
}

// Both numbers must be whole, above zero for the loops, and fit a signed 32-bit integer:
// 2147483647 is taken and 2147483648 is not. Text is refused even when it reads as a number. Panel
// a is in the stack but b is the presented one, so a request for a fails too.
INSTANTIATE_TEST_SUITE_P(Tables, Tab_stack_blink,
    testing::Values(Blink_case { "presented", "b", "2", "150", true },
        Blink_case { "largest", "b", "2147483647", "2147483647", true },
        Blink_case { "not_presented", "a", "2", "150", false },
        Blink_case { "no_panel", "null", "2", "150", false },
        Blink_case { "zero_loops", "b", "0", "150", false },
        Blink_case { "fraction", "b", "1.5", "150", false },
        Blink_case { "too_many", "b", "2147483648", "150", false },
        Blink_case { "interval_as_text", "b", "2", "'150'", false }),
    [](testing::TestParamInfo<Blink_case> const& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Tab_stack, a_pending_blink_goes_with_its_panel)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 1");
    ASSERT_TRUE(view.eval("stack.request_tab_title_blink(b, 2, 150)").toBool());
    // The request belongs to b, so presenting c in its place must drop it instead of letting it
    // pass to the new panel.
    view.eval("stack.selected_tab_index = 2");
    EXPECT_EQ(view.eval("stack.pending_tab_title_blink").isNull(), true);
    ASSERT_TRUE(view.eval("stack.request_tab_title_blink(c, 2, 150)").toBool());
    // Removing the panel presents another one as well, so the request made for c must not survive
    // it.
    view.eval("stack.remove(c)");
    EXPECT_EQ(view.eval("stack.pending_tab_title_blink").isNull(), true);
}

TEST(Tab_stack, clicking_a_tab_selects_it_and_tells_the_tree)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill(); stack.selected_tab_index = 0");
    // Filling the stack and selecting may already have called the hooks, so the counts after the
    // click are compared with these and not with zero.
    int const saves = view.eval("tree.saves").toInt();
    int const selections = view.eval("tree.selections").toInt();
    // The headers get their places when the scene is polished. Without the wait the centre worked
    // out below might not be where the header ends up, and the click could miss it.
    view.settle();
    QQuickItem* const header = view.item("tab_header_2");
    ASSERT_NE(header, nullptr);
    view.click(scene_centre(header));
    EXPECT_EQ(view.eval("stack.selected_tab_index").toInt(), 2);
    EXPECT_EQ(view.eval("stack.presented_panel === c").toBool(), true);
    // One click must report exactly one change of selection and one save, while activation may be
    // reported more than once.
    EXPECT_EQ(view.eval("tree.selections").toInt(), selections + 1);
    EXPECT_EQ(view.eval("tree.saves").toInt(), saves + 1);
    EXPECT_GE(view.eval("tree.activations").toInt(), 1);
    // Panel c has no item inside that could take focus, so the panel itself receives it.
    EXPECT_TRUE(view.eval("c.activeFocus").toBool());
    EXPECT_TRUE(header->property("selected").toBool());

    // A hidden panel's tab is gone, and activating it by index is refused.
    view.eval("a.layout_visible = false");
    EXPECT_FALSE(view.item("tab_header_0")->isVisible());
    // Index 0 exists but its panel is hidden, and index 7 lies past the three tabs. Both are
    // refused with false, not with an error, and a drag of the hidden tab cannot start either.
    EXPECT_FALSE(view.eval("stack.activate_tab(0)").toBool());
    EXPECT_FALSE(view.eval("stack.activate_tab(7)").toBool());
    EXPECT_FALSE(view.eval("stack.begin_tab_drag(0, Qt.point(0, 0))").toBool());
}

TEST(Tab_stack, close_requests_go_to_closeable_panels)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill()");
    view.eval("b.tab_closeable = true");
    // A panel that is not closeable refuses quietly with false, whereas index 3, one past the last
    // tab, is an error of the caller and throws.
    EXPECT_FALSE(view.eval("stack.request_tab_close(0, null)").toBool());
    EXPECT_EQ(view.error_of("stack.request_tab_close(3, null)"),
        "KZR_ML_TabStack: close requested for invalid tab index 3.");
    // Connecting, requesting and counting in one script shows that the signal is emitted during
    // the call, exactly once, and returns the answer together with the count.
    QVariant const closed =
        view.eval("(function () { let n = 0; b.tab_close_requested.connect(function () { n += 1 });"
                  " const accepted = stack.request_tab_close(1, stack); return [accepted, n] })()");
    EXPECT_EQ(closed.toList(), (QVariantList { true, 1 }));
    // The stack only passes the request on. The panel stays a tab until something else removes it,
    // so the count is still 3.
    EXPECT_EQ(view.eval("stack.tab_count").toInt(), 3);
}

TEST(Tab_stack, tab_rectangles_cover_the_visible_tab)
{
    Layout_test_view view;
    ASSERT_NE(view.load(stack_scene), nullptr);
    view.eval("fill()");
    // The rectangle is compared with the header's geometry, which is final only after the pending
    // polish has run.
    view.settle();
    QVariantMap const rect = view.eval("stack.tab_local_rect(b)").toMap();
    QQuickItem* const header = view.item("tab_header_1");
    ASSERT_NE(header, nullptr);
    EXPECT_DOUBLE_EQ(rect.value("x").toDouble(), header->x());
    EXPECT_DOUBLE_EQ(rect.value("y").toDouble(), 0);
    EXPECT_DOUBLE_EQ(rect.value("width").toDouble(), header->width());
    EXPECT_DOUBLE_EQ(rect.value("height").toDouble(), header->height());
    // An item that is not in the stack has no rectangle, and neither has a managed panel while its
    // tab is hidden; callers must expect null in both cases.
    EXPECT_TRUE(view.eval("stack.tab_local_rect(plain) === null").toBool());
    view.eval("b.layout_visible = false");
    EXPECT_TRUE(view.eval("stack.tab_local_rect(b) === null").toBool());
}

// Each panel keeps the item that last had focus in it; switching back returns focus there.
TEST(Tab_stack_focus, switching_tabs_returns_focus_to_the_remembered_item)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        QtObject {
            id: tree
            property int activations: 0
            function stack_tab_activated(s) { activations += 1 }
        }
        KZR_ML_TabStack {
            id: stack; objectName: 'stack'; width: 400; height: 300; layout_root: tree
            KZR_Middle_Panel {
                id: a; objectName: 'a'; title: 'A'
                TextInput { id: a_first; objectName: 'a_first'; y: 40; width: 100; height: 20; activeFocusOnTab: true }
                TextInput { id: a_field; objectName: 'a_field'; y: 80; width: 100; height: 20 }
            }
            KZR_Middle_Panel {
                id: b; objectName: 'b'; title: 'B'
                TextInput { id: b_field; objectName: 'b_field'; y: 40; width: 100; height: 20; focus: true }
            }
            KZR_Middle_Panel { id: c; objectName: 'c'; title: 'C' }
        })"),
        nullptr);
    view.settle();
    // The click goes to the second field, not the first, so that a later return to it can only
    // come from the stack's memory. It also counts as an activation of the stack.
    view.click(scene_centre(view.item("a_field")));
    ASSERT_TRUE(view.eval("a_field.activeFocus").toBool());
    EXPECT_GE(view.eval("tree.activations").toInt(), 1);

    // Panel b has not had focus yet, so there is nothing to remember and the field it declares
    // with focus: true is chosen.
    view.click(scene_centre(view.item("tab_header_1")));
    EXPECT_TRUE(view.eval("b_field.activeFocus").toBool());
    EXPECT_FALSE(view.eval("a.visible").toBool());
    view.click(scene_centre(view.item("tab_header_0")));
    EXPECT_TRUE(view.eval("a_field.activeFocus").toBool());

    // A remembered item that was disabled meanwhile gives way to the declared one.
    view.click(scene_centre(view.item("tab_header_2")));
    // With no focusable item inside, c takes the focus itself, which also moves it out of a before
    // the remembered field is disabled.
    EXPECT_TRUE(view.eval("c.activeFocus").toBool());
    view.eval("a_field.enabled = false");
    view.click(scene_centre(view.item("tab_header_0")));
    // The first field is the one in a that asks for focus by Tab, and it takes over when the
    // remembered field cannot hold focus.
    EXPECT_TRUE(view.eval("a_first.activeFocus").toBool());

    // Hiding the presented panel takes focus out of it without giving it to another panel.
    view.eval("a.layout_visible = false");
    EXPECT_FALSE(view.eval("a_first.activeFocus").toBool());
    EXPECT_FALSE(view.eval("b_field.activeFocus").toBool());
    EXPECT_EQ(view.eval("stack.owned_window_focus_item").isNull(), true);
    // Losing focus by being hidden does not clear the memory: the field that last had it is still
    // recorded for a.
    EXPECT_EQ(view.eval("stack.remembered_panel_focus_item(a) === a_first").toBool(), true);
}

} // namespace
