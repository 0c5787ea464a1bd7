/*
 * Tests a QML split layout by loading small scenes into a view, driving them with JavaScript
 * expressions, and comparing the resulting factors, sizes, positions and splitter states with
 * expected values. Most tests share one scene whose script helpers fill the layout and read
 * geometry along or across its current axis, so a single set of checks serves both orientations.
 * Three suites are table driven, covering the sizing pass, splitter boundary moves and pointer
 * drags, while the remaining tests cover adding, removing, reordering, delegates, guards,
 * visibility and tabs. Each test loads its own view, so no scene state passes from one test to the
 * next.
 */
#include "kzr_framework/layout/tests/support/layout_test_view.h"

#include <QTest>

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// A split layout under a stand-in layout tree, and three plain children to hand it.
QByteArray const split_scene = R"(
    QtObject {
        id: tree
        property int saves: 0
        property bool layout_internal_mutation_active: false
        property QtObject drop_overlay: QtObject {
            id: overlay
            property bool reveal_scene_sampling_active: false
            property real reveal_progress: 0
        }
        function save_layout_after_user_change() { saves += 1 }
    }
    KZR_ML_SplitLayout { id: split; objectName: 'split'; width: 400; height: 300; layout_root: tree }
    Rectangle { id: r0; objectName: 'r0'; color: 'red' }
    Rectangle { id: r1; objectName: 'r1'; color: 'green' }
    Rectangle { id: r2; objectName: 'r2'; color: 'blue' }
    Item { id: elsewhere }
    property var items: [r0, r1, r2]
    property int factor_publications: 0
    Connections { target: split; function onFactorsChanged() { scene_root.factor_publications += 1 } }
    function populate(count, factors, visible) {
        for (let i = 0; i < count; ++i) {
            items[i].parent = split
            split.add(items[i], 1, false, visible[i])
        }
        split.factors = factors
        split.adjust_children_size()
    }
    function along(item) { return split.horizontal ? item.width : item.height }
    function across(item) { return split.horizontal ? item.height : item.width }
    function position(item) { return split.horizontal ? item.x : item.y }
    function splitter_rows() {
        return split.splitters.map(function (s) {
            return [s.visible ? 1 : 0, s.left_item_index, s.right_item_index,
                    split.horizontal ? s.x : s.y]
        })
    }
)";

// Flattens a script array into doubles. A value that is not a list gives an empty vector, so an
// expression that yields nothing usable shows up as a size mismatch in expect_near, and an entry
// that cannot be converted becomes 0.
std::vector<double> numbers(QVariant const& value)
{
    std::vector<double> out;
    for (QVariant const& entry : value.toList())
        out.push_back(entry.toDouble());
    return out;
}

// Compares element by element with a tolerance of 1e-6, since thirds and sixths of an extent have
// no exact binary form. The size check must come first because the loop indexes both vectors.
// ASSERT_EQ returns from this helper only, so the calling test carries on after a size mismatch.
void expect_near(
    std::vector<double> const& actual, std::vector<double> const& expected, char const* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " at " << i;
}

// One row of the sizing table. The layout is always 400 by 300, so horizontal rows share out 400
// and vertical rows 300.
struct Pass_case {
    char const* name;
    bool horizontal;
    int count;
    // JavaScript array text, pasted into the populate call as it stands. This lets a row pass
    // values such as NaN or 'x' that a vector of doubles could not carry.
    char const* factors;
    char const* visible;
    std::vector<double> stored_factors;
    // One entry per child, with hidden children included at 0.
    std::vector<double> extents;
    // Holds the participating children only, so it is shorter than extents when a child is hidden
    // and empty when all are.
    std::vector<double> positions;
    // Per splitter: visible, left index, right index, position along the axis.
    std::vector<std::vector<double>> splitters;
    bool layout_visible;
};

// GoogleTest prints a parameter through this operator, so a failure shows the row's name rather
// than a dump of its bytes.
std::ostream& operator<<(std::ostream& out, Pass_case const& c)
{
    return out << c.name;
}

class Split_layout_pass : public testing::TestWithParam<Pass_case> { };

// Runs one sizing pass per table row and checks what it leaves behind: stored factors, child
// geometry, splitter assignments and the layout's own visibility.
TEST_P(Split_layout_pass, shares_the_extent_among_participating_children_by_factor)
{
    Pass_case const& c = GetParam();
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    // The orientation is set before any child is added, so the final pass and the script helpers,
    // which read split.horizontal on each call, agree on the axis.
    view.eval(QStringLiteral("split.horizontal = %1").arg(c.horizontal ? "true" : "false"));
    // The two array texts go in through one two-argument arg call, which fills both places in a
    // single step, so nothing inside the first text can be taken for a place marker.
    view.eval(QStringLiteral("populate(%1, %2, %3)")
            .arg(c.count)
            .arg(QString::fromLatin1(c.factors), QString::fromLatin1(c.visible)));
    expect_near(numbers(view.eval("split.factors")), c.stored_factors, "factors");
    expect_near(numbers(view.eval("split.children_items.map(along)")), c.extents, "extents");
    // Across the axis each participating child must fill the layout: 300 high in a horizontal
    // layout, 400 wide in a vertical one. Hidden children are filtered out, so their cross size is
    // left open.
    std::vector<double> const participating_across =
        numbers(view.eval("split.children_items.filter(function (item, i) {"
                          " return split.child_logical_visible(item) }).map(across)"));
    for (double const value : participating_across)
        EXPECT_DOUBLE_EQ(value, c.horizontal ? 300 : 400);
    std::vector<double> const positions =
        numbers(view.eval("split.children_items.filter(function (item) {"
                          " return split.child_logical_visible(item) }).map(position)"));
    expect_near(positions, c.positions, "positions");
    QVariantList const rows = view.eval("splitter_rows()").toList();
    // The counts must match before the loop, which uses the expected count to index the actual
    // rows.
    ASSERT_EQ(static_cast<std::size_t>(rows.size()), c.splitters.size());
    for (std::size_t i = 0; i < c.splitters.size(); ++i) {
        std::vector<double> const row = numbers(rows[static_cast<qsizetype>(i)]);
        EXPECT_EQ(row[0], c.splitters[i][0]) << "splitter " << i;
        EXPECT_EQ(row[1], c.splitters[i][1]) << "splitter " << i;
        EXPECT_EQ(row[2], c.splitters[i][2]) << "splitter " << i;
        // A hidden splitter's position is not checked, so the trailing 0 in its table row carries
        // no meaning.
        if (row[0] != 0) {
            EXPECT_NEAR(row[3], c.splitters[i][3], 1e-6) << "splitter " << i;
        }
    }
    EXPECT_EQ(view.eval("split.visible").toBool(), c.layout_visible);
    EXPECT_EQ(view.eval("split.logical_visible").toBool(), c.layout_visible);
}

// Extents divide by the participants' factors alone. In hidden_middle_child these are 1 and 2, so
// 400 splits into 133.3 and 266.7; splitter 0 joins children 0 and 2, and the spare splitter is
// hidden with both indices at -1. Splitters sit 5 before the boundary, hence 195 for a boundary at
// 200. An invalid factor on a visible child takes the mean of the valid ones, or 1 when there are
// none, while a hidden child keeps its invalid factor untouched.
INSTANTIATE_TEST_SUITE_P(Tables, Split_layout_pass,
    testing::Values(Pass_case { "two_halves", true, 2, "[0.5, 0.5]", "[true, true]", { 0.5, 0.5 },
                        { 200, 200 }, { 0, 200 }, { { 1, 0, 1, 195 } }, true },
        Pass_case { "hidden_middle_child", true, 3, "[1, 1, 2]", "[true, false, true]", { 1, 1, 2 },
            { 400.0 / 3, 0, 800.0 / 3 }, { 0, 400.0 / 3 },
            { { 1, 0, 2, 400.0 / 3 - 5 }, { 0, -1, -1, 0 } }, true },
        Pass_case { "all_hidden", true, 2, "[1, 1]", "[false, false]", { 1, 1 }, { 0, 0 }, {},
            { { 0, -1, -1, 0 } }, false },
        Pass_case { "invalid_factors_take_the_mean", true, 3, "[0.5, -1, NaN]",
            "[true, true, true]", { 0.5, 0.5, 0.5 }, { 400.0 / 3, 400.0 / 3, 400.0 / 3 },
            { 0, 400.0 / 3, 800.0 / 3 }, { { 1, 0, 1, 400.0 / 3 - 5 }, { 1, 1, 2, 800.0 / 3 - 5 } },
            true },
        Pass_case { "no_valid_factor", true, 3, "[0, -2, 'x']", "[true, true, true]", { 1, 1, 1 },
            { 400.0 / 3, 400.0 / 3, 400.0 / 3 }, { 0, 400.0 / 3, 800.0 / 3 },
            { { 1, 0, 1, 400.0 / 3 - 5 }, { 1, 1, 2, 800.0 / 3 - 5 } }, true },
        Pass_case { "hidden_child_keeps_an_invalid_factor", true, 3, "[0.5, 0, 1.5]",
            "[true, false, true]", { 0.5, 0, 1.5 }, { 100, 0, 300 }, { 0, 100 },
            { { 1, 0, 2, 95 }, { 0, -1, -1, 0 } }, true },
        Pass_case { "vertical_quarters", false, 2, "[0.25, 0.75]", "[true, true]", { 0.25, 0.75 },
            { 75, 225 }, { 0, 75 }, { { 1, 0, 1, 70 } }, true },
        Pass_case { "single_child", true, 1, "[3]", "[true]", { 3 }, { 400 }, { 0 }, {}, true }),
    [](testing::TestParamInfo<Pass_case> const& param_info) {
        // The row name becomes part of the test name, so it must be unique within its table and
        // use only letters, digits and underscores.
        return std::string(param_info.param.name);
    });

TEST(Split_layout, an_empty_layout_is_invisible)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    EXPECT_FALSE(view.eval("split.visible").toBool());
    // An explicit pass over no children must leave the layout without records or splitters.
    view.eval("split.adjust_children_size()");
    EXPECT_EQ(view.eval("split.child_records.length").toInt(), 0);
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 0);
}

TEST(Split_layout, adds_normalise_factors_and_bring_one_splitter_each)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    // The item is parented to the layout before add, because a managed child whose parent is
    // something else is dropped by the next pass. The factor passed here is 0, yet an only child
    // ends up with factor 1.
    view.eval("r0.parent = split; split.add(r0, 0)");
    expect_near(numbers(view.eval("split.factors")), { 1 }, "first");
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 0);
    // The new factor is weighed against the existing ones and the result is scaled to a sum of 1:
    // 1 and 1 become 0.5 and 0.5.
    view.eval("r1.parent = split; split.add(r1, 1)");
    expect_near(numbers(view.eval("split.factors")), { 0.5, 0.5 }, "second");
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 1);
    // The third argument puts the item at the front. Factor 2 joins an existing sum of 1, making
    // 3, so the newcomer gets 2/3 and the two halves shrink to 1/6 each.
    view.eval("r2.parent = split; split.add(r2, 2, true)");
    expect_near(numbers(view.eval("split.factors")), { 2.0 / 3, 1.0 / 6, 1.0 / 6 }, "third");
    EXPECT_EQ(view.eval("split.children_items[0] === r2").toBool(), true);
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 2);
    expect_near(numbers(view.eval("split.children_items.map(along)")),
        { 400.0 * 2 / 3, 400.0 / 6, 400.0 / 6 }, "extents");
}

// Children declared inside the layout are taken in without any call to add. Three of them share a
// width of 300 as 100 each, with a visible splitter in both gaps.
TEST(Split_layout, declared_children_get_equal_factors)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_SplitLayout {
            id: split; objectName: 'split'; width: 300; height: 100
            Rectangle { objectName: 'a' }
            Rectangle { objectName: 'b' }
            Rectangle { objectName: 'c' }
        })"),
        nullptr);
    expect_near(numbers(view.eval("split.factors")), { 1.0 / 3, 1.0 / 3, 1.0 / 3 }, "factors");
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 2);
    EXPECT_EQ(
        view.eval("split.splitters.filter(function (s) { return s.visible }).length").toInt(), 2);
    expect_near(numbers(view.eval("split.children_items.map(function (i) { return i.x })")),
        { 0, 100, 200 }, "positions");
    EXPECT_TRUE(view.eval("split.visible").toBool());
}

TEST(Split_layout, remove_clears_the_parent_and_drops_one_splitter)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(3, [0.25, 0.25, 0.5], [true, true, true])");
    // Removing an item the layout does not manage logs a message and leaves all three records in
    // place.
    view.eval("split.remove(elsewhere)");
    EXPECT_TRUE(view.logged("KZR_ML_SplitLayout: Attempted to remove an item that does not exist "
                            "in its children_items list."));
    EXPECT_EQ(view.eval("split.child_records.length").toInt(), 3);

    view.eval("split.remove(r1)");
    // Removal clears the item's parent, whereas a child that moves to another parent by itself
    // keeps that new parent.
    EXPECT_EQ(view.eval("r1.parent === null").toBool(), true);
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 1);
    // The remaining factors are not scaled back to a sum of 1. The extents still fill the layout
    // because the pass divides by the sum: 400 * 0.25 / 0.75 is 133.3.
    expect_near(numbers(view.eval("split.factors")), { 0.25, 0.5 }, "factors");
    expect_near(
        numbers(view.eval("split.children_items.map(along)")), { 400.0 / 3, 800.0 / 3 }, "extents");
    // The splitter list has already shrunk, but the splitter item gets up to five seconds of event
    // processing to leave the layout's children. Splitters are told apart by their left_item_index
    // property, which the plain rectangles lack.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return (view.eval("split.children.filter(function (c) {"
                              " return c.left_item_index !== undefined }).length")
                           .toInt())
                == (1);
        },
        5000));
}

TEST(Split_layout, children_that_leave_or_die_are_pruned)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(3, [1, 1, 1], [true, true, true])");
    // Reparenting alone takes the child out of the layout, and the count is already down when the
    // next expression runs. The layout must not overwrite the parent the item has just been given.
    view.eval("r0.parent = elsewhere");
    EXPECT_EQ(view.eval("split.children_items.length").toInt(), 2);
    EXPECT_EQ(view.eval("r0.parent === elsewhere").toBool(), true);
    // QML carries out destroy() after the running script has finished, so the count has to be
    // awaited rather than read at once.
    view.eval("r2.destroy()");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (view.eval("split.children_items.length").toInt()) == (1); }, 5000));
    EXPECT_EQ(view.eval("split.children_items[0] === r1").toBool(), true);
    // With one child left, no splitter remains and that child takes the whole 400.
    EXPECT_DOUBLE_EQ(view.real("r1.width"), 400);
    EXPECT_EQ(view.eval("split.splitters.length").toInt(), 0);

    // An item handed to add without being parented first goes again with the next pass.
    view.eval("split.add(elsewhere, 1)");
    EXPECT_EQ(view.eval("split.children_items.length").toInt(), 1);
}

TEST(Split_layout, reorder_moves_factors_with_their_children_and_refuses_bad_lists)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(2, [0.25, 0.75], [true, true])");
    // A list of one item for two managed children is refused. The error text is short, while the
    // log line carries the context checked below.
    EXPECT_EQ(view.error_of("split.reorder_items([r0])"),
        "KZR_ML_SplitLayout: reorder_items length mismatch.");
    bool found = false;
    for (QString const& line : view.log_lines()) {
        // A substring match is used because the line goes on with a stack trace after "stack=".
        if (line.contains(
                QStringLiteral("KZR_ML_SplitLayout: reorder_items length mismatch. layout=split "
                               "orientation=horizontal ordered_count=1 managed_count=2 "
                               "mutation_depth=unavailable stack=")))
            found = true;
    }
    EXPECT_TRUE(found);
    // This list has the right length, so it passes the length check. The repeated item is then
    // refused with the same message as a stranger.
    EXPECT_EQ(view.error_of("split.reorder_items([r0, r0])"),
        "KZR_ML_SplitLayout: reorder_items received an unknown item.");
    EXPECT_EQ(view.error_of("split.reorder_items([r0, elsewhere])"),
        "KZR_ML_SplitLayout: reorder_items received an unknown item.");
    // Refused calls leave the factors as they were.
    expect_near(numbers(view.eval("split.factors")), { 0.25, 0.75 }, "unchanged");

    // Each factor travels with its child: r1 brings 0.75 to the front and takes 300 of the 400,
    // and r0 starts where it ends.
    EXPECT_EQ(view.error_of("split.reorder_items([r1, r0])"), "");
    expect_near(numbers(view.eval("split.factors")), { 0.75, 0.25 }, "reordered");
    EXPECT_DOUBLE_EQ(view.real("r1.x"), 0);
    EXPECT_DOUBLE_EQ(view.real("r1.width"), 300);
    EXPECT_DOUBLE_EQ(view.real("r0.x"), 300);
}

TEST(Split_layout, factor_writes_change_only_what_differs)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(2, [0.5, 0.5], [true, true])");
    // Populating publishes factors too, so the later counts are measured against this baseline.
    int const before = view.eval("factor_publications").toInt();
    // Writing equal values returns false and emits no change signal. A write that alters a single
    // entry returns true and emits exactly one.
    EXPECT_FALSE(view.eval("split.set_factor_values([0.5, 0.5])").toBool());
    EXPECT_EQ(view.eval("factor_publications").toInt(), before);
    EXPECT_TRUE(view.eval("split.set_factor_values([0.2, 0.5])").toBool());
    EXPECT_EQ(view.eval("factor_publications").toInt(), before + 1);
    // A factor write alone moves nothing.
    EXPECT_DOUBLE_EQ(view.real("r0.width"), 200);
    // Child 0 receives factor 1 and child 1 factor 3. These are stored as given, without scaling
    // to a sum of 1.
    EXPECT_TRUE(view.eval("split.set_child_factors(0, 1, 1, 3)").toBool());
    expect_near(numbers(view.eval("split.factors")), { 1, 3 }, "pair");
    EXPECT_EQ(view.error_of("split.set_factor_values([1])"),
        "KZR_ML_SplitLayout: factor count does not match child count.");
    EXPECT_TRUE(view.logged("KZR_ML_SplitLayout: factor count does not match child count."));
    EXPECT_EQ(view.error_of("split.set_factor_values_at_indices([0, 1], [1])"),
        "KZR_ML_SplitLayout: factor index/value count mismatch.");
    // Factors assigned from outside are adopted by the records.
    view.eval("split.factors = [2, 6]");
    expect_near(numbers(view.eval("split.child_records.map(function (r) { return r.factor })")),
        { 2, 6 }, "adopted");
}

// A delegate may replace the factors during a pass. The scripted one records what it was shown,
// returns a preset answer and can ask for another pass from inside the current one.
TEST(Split_layout, the_sizing_delegate_assigns_factors_for_the_pass)
{
    Layout_test_view view;
    ASSERT_NE(view.load(QByteArray(split_scene) + R"(
        QtObject {
            id: delegate
            property var answer: undefined
            property var seen: null
            property bool request_again: false
            function assign_node_factors(layout, logical, snapshot) {
                seen = { logical: logical, width: snapshot.available_width,
                         count: snapshot.children_items.length }
                if (request_again)
                    layout.adjust_children_size()
                return answer
            }
        })"),
        nullptr);
    view.eval("populate(3, [1, 1, 1], [true, false, true])");
    view.eval("split.sizing_delegate = delegate");
    // The answer is indexed by child, hidden ones included. The 7 belongs to hidden r1 and is not
    // stored, so r1 keeps its 1. The participants' 3 and 1 give r0 400 * 3 / 4 = 300.
    view.eval("delegate.answer = [3, 7, 1]; split.adjust_children_size()");
    // The second argument lists the indices of the participating children, while the snapshot's
    // width covers the whole layout.
    EXPECT_EQ(view.eval("delegate.seen.logical").toList(), (QVariantList { 0, 2 }));
    EXPECT_EQ(view.eval("delegate.seen.width").toDouble(), 400);
    // Only the participating children's factors are stored; the target keeps the whole answer.
    expect_near(numbers(view.eval("split.factors")), { 3, 1, 1 }, "stored");
    expect_near(numbers(view.eval("split.delegate_target_factors")), { 3, 7, 1 }, "target");
    EXPECT_DOUBLE_EQ(view.real("r0.width"), 300);

    // The answer must have one factor per managed child. Two values match the number of
    // participants but not the three children, so they are refused.
    EXPECT_EQ(view.error_of("delegate.answer = [1, 2]; split.adjust_children_size()"),
        "KZR_ML_SplitLayout: sizing delegate returned an invalid factor count.");
    // The flag must be cleared even when the pass throws, so that a failed pass does not leave the
    // layout marked as busy.
    EXPECT_FALSE(view.eval("split.adjusting_children_size").toBool());

    // The delegate now asks for a new pass every time it is consulted, so the layout can never
    // settle. It has to give up with an error instead of looping, and leave neither a running nor
    // a pending pass behind.
    EXPECT_EQ(view.error_of("delegate.answer = undefined; delegate.request_again = true;"
                            " split.adjust_children_size()"),
        "KZR_ML_SplitLayout: visibility-dependent layout did not converge for split.");
    EXPECT_FALSE(view.eval("split.adjusting_children_size").toBool());
    EXPECT_FALSE(view.eval("split.pending_relayout").toBool());
}

TEST(Split_layout, the_mutation_guard_admits_only_the_roots_own_mutations)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("split.requires_layout_mutation_guard = true; r0.parent = split");
    QString const refusal = QStringLiteral(
        "KZR_ML_SplitLayout: external %1 is not allowed for middle-layout leaf split; use "
        "layout_root shared placement helpers.");
    EXPECT_EQ(view.error_of("split.add(r0, 1)"), refusal.arg("add"));
    // The guard comes before the ordinary checks. Here r0 is not managed and the empty list below
    // matches the empty layout in length, yet both calls report the guard's refusal.
    EXPECT_EQ(view.error_of("split.remove(r0)"), refusal.arg("remove"));
    EXPECT_EQ(view.error_of("split.reorder_items([])"), refusal.arg("reorder_items"));
    EXPECT_EQ(view.eval("split.child_records.length").toInt(), 0);
    // Once the layout root marks a mutation of its own as active, the same add goes through.
    view.eval("tree.layout_internal_mutation_active = true");
    EXPECT_EQ(view.error_of("split.add(r0, 1)"), "");
    EXPECT_EQ(view.eval("split.child_records.length").toInt(), 1);
}

TEST(Split_layout, set_child_logical_visible_reports_changes_and_refuses_strangers)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(2, [0.5, 0.5], [true, true])");
    // This changes the item's own visible property only; its logical visibility in the layout
    // stays true. The next call therefore reports no change, yet still makes the item visible
    // again.
    view.eval("r0.visible = false");
    EXPECT_FALSE(view.eval("split.set_child_logical_visible(r0, true)").toBool());
    EXPECT_TRUE(view.eval("r0.visible").toBool());
    // The value 0 counts as false. Since this is a real change the call returns true, and r1 takes
    // the full width without a separate call for a pass.
    EXPECT_TRUE(view.eval("split.set_child_logical_visible(r0, 0)").toBool());
    EXPECT_FALSE(view.eval("r0.visible").toBool());
    EXPECT_DOUBLE_EQ(view.real("r1.width"), 400);
    EXPECT_EQ(view.eval("split.logical_child_indices()").toList(), (QVariantList { 1 }));
    EXPECT_EQ(view.error_of("split.set_child_logical_visible(elsewhere, true)"),
        "KZR_ML_SplitLayout: cannot set logical visibility for an unmanaged child.");
}

// Middle panels report their presentability and nested layouts their logical visibility;
// both travel up the tree.
TEST(Split_layout, visibility_travels_up_from_panels_and_nested_layouts)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_SplitLayout {
            id: outer; objectName: 'outer'; width: 400; height: 200
            Rectangle { id: plain; objectName: 'plain' }
            KZR_ML_SplitLayout {
                id: inner; objectName: 'inner'; horizontal: false
                KZR_Middle_Panel { id: p; objectName: 'p' }
                KZR_Middle_Panel { id: q; objectName: 'q' }
            }
        })"),
        nullptr);
    // The outer layout gives inner half of its 400 width. Inner is vertical, so its two panels
    // share the height of 200.
    EXPECT_DOUBLE_EQ(view.real("inner.width"), 200);
    EXPECT_DOUBLE_EQ(view.real("inner.height"), 200);
    EXPECT_DOUBLE_EQ(view.real("p.height"), 100);
    EXPECT_DOUBLE_EQ(view.real("p.width"), 200);
    // Hiding one panel stays inside the nested layout: q takes over its height while inner keeps
    // its place in outer.
    view.eval("p.layout_visible = false");
    EXPECT_FALSE(view.eval("inner.child_logical_visible(p)").toBool());
    EXPECT_FALSE(view.eval("p.visible").toBool());
    EXPECT_DOUBLE_EQ(view.real("q.height"), 200);
    // With both panels out, each through a different property, inner is no longer logically
    // visible. The outer layout then gives plain the whole width and hides the splitter.
    view.eval("q.layout_available = false");
    EXPECT_FALSE(view.eval("inner.logical_visible").toBool());
    EXPECT_FALSE(view.eval("inner.visible").toBool());
    EXPECT_FALSE(view.eval("outer.child_logical_visible(inner)").toBool());
    EXPECT_DOUBLE_EQ(view.real("plain.width"), 400);
    EXPECT_FALSE(view.eval("outer.splitters[0].visible").toBool());
    view.eval("q.layout_available = true");
    EXPECT_TRUE(view.eval("outer.child_logical_visible(inner)").toBool());
    EXPECT_DOUBLE_EQ(view.real("plain.width"), 200);
    // Only q has come back. p still has layout_visible set to false, so q keeps the full height.
    EXPECT_DOUBLE_EQ(view.real("q.height"), 200);
}

TEST(Split_layout, titled_children_show_a_tab_at_their_corner)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_SplitLayout {
            id: split; objectName: 'split'; width: 400; height: 200
            Rectangle { id: plain; objectName: 'plain' }
            KZR_Middle_Panel {
                id: panel; objectName: 'panel'; title: 'Build log'; tab_closeable: true
                property int close_requests: 0
                onTab_close_requested: close_requests += 1
            }
        })"),
        nullptr);
    EXPECT_EQ(view.eval("split.titled_tab_count").toInt(), 1);
    // The tabs are looked up only after the view has settled, since their geometry is checked
    // below.
    view.settle();
    QQuickItem* const strip = view.item("tab_strip_container");
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(strip->isVisible());
    QQuickItem* const plain_tab = view.item("tab_delegate_0");
    QQuickItem* const panel_tab = view.item("tab_delegate_1");
    ASSERT_NE(plain_tab, nullptr);
    ASSERT_NE(panel_tab, nullptr);
    // Both children have a tab delegate, but the one for the child without a title stays hidden.
    EXPECT_FALSE(plain_tab->isVisible());
    EXPECT_TRUE(panel_tab->isVisible());
    // The tab starts at the panel's left edge, which is half of 400.
    EXPECT_DOUBLE_EQ(panel_tab->x(), 200);
    EXPECT_DOUBLE_EQ(panel_tab->y(), 0);
    EXPECT_GT(panel_tab->width(), 0);
    EXPECT_EQ(find_item(panel_tab, "tab_title")->property("text").toString(), "Build log");
    QQuickItem* const close = find_item(panel_tab, "tab_close_button");
    ASSERT_NE(close, nullptr);
    ASSERT_TRUE(close->isVisible());
    view.click(scene_centre(close));
    // Closing is only a request. The panel counts the signal and stays in the layout until it is
    // removed below.
    EXPECT_EQ(view.eval("panel.close_requests").toInt(), 1);
    EXPECT_EQ(view.eval("split.children_items.length").toInt(), 2);

    view.eval("split.remove(panel)");
    EXPECT_EQ(view.eval("split.titled_tab_count").toInt(), 0);
    EXPECT_FALSE(strip->isVisible());
}

// The middle-layout splitter moves the boundary between its two neighbours and keeps their
// factors in step.
struct Boundary_case {
    char const* name;
    char const* factors;
    // The two extents are written straight onto the items, so they need not match what the factors
    // would give.
    double first_extent;
    double second_extent;
    // Signed distance along the axis; a positive value enlarges the first child.
    double request;
    bool expected_result;
    std::vector<double> expected_factors;
    std::vector<double> expected_extents;
};

std::ostream& operator<<(std::ostream& out, Boundary_case const& c)
{
    return out << c.name;
}

class Split_layout_boundary : public testing::TestWithParam<Boundary_case> { };

TEST_P(Split_layout_boundary, moves_within_the_floors)
{
    Boundary_case const& c = GetParam();
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    // The layout is made exactly as wide as both children together, so they fill it without a gap.
    view.eval("split.width = " + QString::number(c.first_extent + c.second_extent));
    view.eval(QStringLiteral("populate(2, %1, [true, true])").arg(QString::fromLatin1(c.factors)));
    // Geometry as given, whatever the factors say.
    view.eval(
        QStringLiteral("r0.width = %1; r1.x = %1; r1.width = %2; split.splitters[0].x = %1 - 5")
            .arg(c.first_extent)
            .arg(c.second_extent));
    double const splitter_x = view.real("split.splitters[0].x");
    bool const result =
        view.eval("split.splitters[0].adjust_layout_items(" + QString::number(c.request) + ")")
            .toBool();
    EXPECT_EQ(result, c.expected_result);
    expect_near(numbers(view.eval("split.factors")), c.expected_factors, "factors");
    expect_near(numbers(view.eval("[r0.width, r1.width]")), c.expected_extents, "extents");
    // A move happens in full or not at all. A refused request leaves children, factors and
    // splitter where they were instead of moving them as far as the floor.
    double const moved = result ? c.request : 0;
    EXPECT_DOUBLE_EQ(view.real("r1.x"), c.first_extent + moved);
    EXPECT_DOUBLE_EQ(view.real("split.splitters[0].x"), splitter_x + moved);
}

// The pair's factor sum is divided by the new extents. For pair_keeps_its_sum, 0.2 + 0.3 = 0.5 and
// 120 of 200 gives 0.5 * 0.6 = 0.3. The floor is 10 and may be reached: moving 190 leaves the
// second child 10 and succeeds, while 191 would leave 9 and is refused. The same floor holds for
// the first child with negative requests.
INSTANTIATE_TEST_SUITE_P(Tables, Split_layout_boundary,
    testing::Values(Boundary_case { "halves", "[0.5, 0.5]", 200, 200, 50, true, { 0.625, 0.375 },
                        { 250, 150 } },
        Boundary_case {
            "pair_keeps_its_sum", "[0.2, 0.3]", 100, 100, 20, true, { 0.3, 0.2 }, { 120, 80 } },
        Boundary_case { "leaves_exactly_the_floor", "[0.5, 0.5]", 200, 200, 190, true,
            { 0.975, 0.025 }, { 390, 10 } },
        Boundary_case { "would_cross_the_floor", "[0.5, 0.5]", 200, 200, 191, false, { 0.5, 0.5 },
            { 200, 200 } },
        Boundary_case { "first_would_cross_the_floor", "[0.5, 0.5]", 200, 200, -191, false,
            { 0.5, 0.5 }, { 200, 200 } },
        Boundary_case { "towards_the_first", "[0.5, 0.5]", 200, 200, -100, true, { 0.25, 0.75 },
            { 100, 300 } }),
    [](testing::TestParamInfo<Boundary_case> const& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Split_layout_boundary_refusals, unassigned_or_hidden_neighbours_refuse)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(3, [1, 1, 1], [true, true, true])");
    // An index of -1 marks a side without a neighbour.
    view.eval("split.splitters[1].right_item_index = -1");
    EXPECT_FALSE(view.eval("split.splitters[1].adjust_layout_items(5)").toBool());
    // A pass assigns the indices afresh, which undoes the forced -1 before the other side is
    // tried.
    view.eval("split.adjust_children_size()");
    view.eval("split.splitters[0].left_item_index = -1");
    EXPECT_FALSE(view.eval("split.splitters[0].adjust_layout_items(5)").toBool());
    view.eval("split.adjust_children_size()");
    EXPECT_TRUE(view.eval("split.splitters[0].adjust_layout_items(5)").toBool());
    // A splitter joins only neighbours that take part; forcing it onto a hidden one refuses.
    view.eval("split.set_child_logical_visible(r1, false)");
    view.eval("split.splitters[1].left_item_index = 0; split.splitters[1].right_item_index = 1");
    EXPECT_FALSE(view.eval("split.splitters[1].adjust_layout_items(5)").toBool());
}

struct Drag_case {
    char const* name;
    bool horizontal;
};

std::ostream& operator<<(std::ostream& out, Drag_case const& c)
{
    return out << c.name;
}

class Split_layout_drag : public testing::TestWithParam<Drag_case> { };

// A real pointer drag: the boundary follows the pointer, stops at the floor, follows again once
// the pointer is back within reach, and the end of the drag asks the tree to save once.
TEST_P(Split_layout_drag, the_boundary_follows_the_pointer_within_the_floors)
{
    bool const horizontal = GetParam().horizontal;
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    // Both sides are 400, so the same expected numbers hold in either orientation.
    view.eval(QStringLiteral("split.horizontal = %1; split.width = 400; split.height = 400")
            .arg(horizontal ? "true" : "false"));
    view.eval("populate(2, [0.5, 0.5], [true, true])");
    QQuickItem* const splitter = qvariant_cast<QQuickItem*>(view.eval("split.splitters[0]"));
    ASSERT_NE(splitter, nullptr);
    // Turns a distance along the layout's axis into a pointer offset in the scene.
    auto along = [&](double d) { return horizontal ? QPointF(d, 0) : QPointF(0, d); };
    QPointF const start = scene_centre(splitter);
    view.press(start);
    view.move(start + along(30));
    expect_near(numbers(view.eval("[along(r0), along(r1)]")), { 230, 170 }, "first move");
    expect_near(numbers(view.eval("split.factors")), { 0.575, 0.425 }, "first factors");
    // Pointer positions count from the press, so this would leave the second child 5, below the
    // floor of 10. The boundary stays at 230 rather than jumping to the nearest allowed place.
    view.move(start + along(195));
    expect_near(numbers(view.eval("[along(r0), along(r1)]")), { 230, 170 }, "past the floor");
    // The boundary lands at 200 - 50 = 150, measured from the start of the drag, so the refused
    // move leaves no offset behind.
    view.move(start + along(-50));
    expect_near(numbers(view.eval("[along(r0), along(r1)]")), { 150, 250 }, "back within reach");
    EXPECT_DOUBLE_EQ(view.real("position(r1)"), 150);
    EXPECT_EQ(view.eval("tree.saves").toInt(), 0);
    view.release(start + along(-50));
    EXPECT_EQ(view.eval("tree.saves").toInt(), 1);
    // The next pass reproduces the dragged geometry.
    view.eval("split.adjust_children_size()");
    // The drag has updated the factors along with the geometry. Otherwise this pass would put the
    // children back at 200 each.
    expect_near(numbers(view.eval("[along(r0), along(r1)]")), { 150, 250 }, "after a pass");
    EXPECT_NEAR(view.real("position(split.splitters[0])"), 145, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Orientations, Split_layout_drag,
    testing::Values(Drag_case { "horizontal", true }, Drag_case { "vertical", false }),
    [](testing::TestParamInfo<Drag_case> const& param_info) {
        return std::string(param_info.param.name);
    });

TEST(Split_layout_drag_preview, the_drop_preview_blocks_the_splitter_and_fades_its_line)
{
    Layout_test_view view;
    ASSERT_NE(view.load(split_scene), nullptr);
    view.eval("populate(2, [0.5, 0.5], [true, true])");
    QQuickItem* const splitter = qvariant_cast<QQuickItem*>(view.eval("split.splitters[0]"));
    ASSERT_NE(splitter, nullptr);
    QQuickItem* const line = find_item(splitter, "separator_line");
    ASSERT_NE(line, nullptr);
    QPointF const start = scene_centre(splitter);
    view.press(start);
    view.move(start + QPointF(10, 0));
    EXPECT_DOUBLE_EQ(view.real("r0.width"), 210);
    // The preview starts in the middle of a drag. It ends the drag, which saves once, and fades
    // the line to 1 - 0.4 = 0.6.
    view.eval("overlay.reveal_scene_sampling_active = true; overlay.reveal_progress = 0.4");
    EXPECT_EQ(view.eval("tree.saves").toInt(), 1);
    EXPECT_FALSE(view.eval("split.splitters[0].drag_active").toBool());
    EXPECT_DOUBLE_EQ(line->opacity(), 0.6);
    // Children stop clipping while the overlay samples the scene.
    EXPECT_FALSE(view.eval("r0.clip").toBool());
    // The button is still down, but further movement and the release must neither move the
    // boundary nor save a second time.
    view.move(start + QPointF(40, 0));
    view.release(start + QPointF(40, 0));
    EXPECT_DOUBLE_EQ(view.real("r0.width"), 210);
    // A direct request is refused as well while the overlay samples the scene.
    EXPECT_FALSE(view.eval("split.splitters[0].adjust_items(5)").toBool());
    view.eval("overlay.reveal_scene_sampling_active = false");
    EXPECT_TRUE(view.eval("r0.clip").toBool());
    EXPECT_EQ(view.eval("tree.saves").toInt(), 1);
}

// The layout has no root to save through, and the drag must still move the boundary: 20 to the
// left turns 200 and 200 into 180 and 220.
TEST(Split_layout_drag_preview, without_a_layout_root_a_drag_saves_nothing)
{
    Layout_test_view view;
    ASSERT_NE(view.load(R"(
        KZR_ML_SplitLayout {
            id: split; objectName: 'split'; width: 400; height: 200
            Rectangle { id: a }
            Rectangle { id: b }
        })"),
        nullptr);
    QQuickItem* const splitter = qvariant_cast<QQuickItem*>(view.eval("split.splitters[0]"));
    ASSERT_NE(splitter, nullptr);
    QPointF const start = scene_centre(splitter);
    view.press(start);
    view.move(start + QPointF(-20, 0));
    view.release(start + QPointF(-20, 0));
    EXPECT_DOUBLE_EQ(view.real("a.width"), 180);
    EXPECT_DOUBLE_EQ(view.real("b.width"), 220);
}

} // namespace
