/*
 * Runs JavaScript snippets against the Geometry script and compares the text they return, from
 * single tree and measuring functions up to whole placement decisions. A table row supplies the
 * snippet and the expected text; a fixture puts shared helper code in front, runs it in a fresh
 * harness and compares. The lower suites build a model, forecast a change, usually normalize it
 * and print its shape, sizing records and rects. The upper ones call Geometry.choose on a snapshot
 * and describe the plan it returns. Two closing tests check properties of a plan that do not fit
 * into one row.
 */
#include "kzr_framework/layout/tests/support/layout_script_harness.h"

#include <QJSValue>
#include <QString>

#include <gtest/gtest.h>
#include <string>

namespace kzr::layout::testing {
namespace {

// Each case is the body of a function that builds a model with the builders of
// support/builders.js (short names below) and returns a text to compare.
struct Script_case {
    // Printed by PrintTo when a case is reported. The suites pass no name generator, so gtest
    // numbers the tests and this text is what links a number to its row.
    std::string name;
    // JavaScript statements ending in a return, placed directly after the prelude. The pieces of
    // one body are adjacent C++ literals, which join without line breaks: a JavaScript line
    // comment would swallow the rest of the body, and a missing semicolon is not made good by a
    // line end. Helper functions declared here live only as long as the run of this case.
    std::string body;
    // The whole returned text, compared exactly, so spacing and number format matter. JavaScript's
    // join turns null and undefined into empty text, while String(null) gives "null". That is why
    // find_item_panel_and_inside maps its results through String first, and why some other
    // expectations contain nothing but a space or end in one.
    std::string expected;
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// Script_case. Without it gtest would print the raw bytes of the struct as the parameter.
void PrintTo(Script_case const& c, std::ostream* out)
{
    *out << c.name;
}

// Put in front of each body, and again by the plan tests at the end. root() fixes the name 'root',
// which the expected labels rely on. base() makes the model that forecasts work on: clone_tree
// copies the snapshot and numbers the nodes in pre-order, then refresh_visibility marks which
// nodes have something to present. Keep that sequence, since the marks belong to the copy. For a
// root with stacks a and b the orders are 0, 1 and 2, so a body can name its target as { order: 1
// } and pass 3 as the next free order.
QString const prelude = QStringLiteral(
    "var S = T.stack, P = T.panel, N = T.node, I = T.incoming, F = T.profile;\n"
    "function root(horizontal, children) { return N('root', horizontal, children); }\n"
    "function base(snapshot) { var model = Geometry.clone_tree(snapshot); "
    "Geometry.refresh_visibility(model); return model; }\n");

// Fixture for the suites that test Geometry's functions one at a time. Gtest builds a new fixture
// for each case, so a body may change weights, rects or panels of its model without affecting the
// next one. All suites instantiated on this class run the same TEST_P, so a second TEST_P here
// would run over each of their rows as well.
class Placement_script : public ::testing::TestWithParam<Script_case> {
protected:
    // Constructed anew before each test body, with any load error kept for the body to check. As a
    // member it also outlives the QJSValue that the body holds.
    Layout_script_harness m_scripts;
};

// Many bodies follow one path: base() gives the state before, split_forecast or join_forecast the
// state after, normalize tidies and lays out the latter, and incumbent_effects compares the two.
// Where adjust_donor_share is used it runs before normalize, because the share it sets must be in
// the records when the rects are computed. With the adjusted share of 200, stack a goes from 400
// to 200 wide and the effects report a maximum of 0.5; a rejected forecast returns null.
TEST_P(Placement_script, gives_the_expected_result)
{
    // Checked first and fatally, so a script that failed to load is reported with its own message
    // instead of as a puzzling error from the body.
    ASSERT_EQ(m_scripts.load_error(), QString());
    // The prelude must come first because the body calls its short names. Both become one function
    // body, which is what makes the plain return statement legal.
    QJSValue const result = m_scripts.run(prelude + QString::fromStdString(GetParam().body));
    // An exception thrown in the body arrives as an error value. Without this check its text would
    // be compared with the expected one, and the failure would look like a wrong result.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // Rects are written with at most three decimals, which keeps thirds comparable. In
    // one_neighbour_shrinks_too_much the weights are 10 and 1, and the new stack takes their mean,
    // 5.5. Over a sum of 16.5, a width of 1100 gives 666.667, 366.667 and 66.667, so b falls from
    // 100 to two thirds of its width. A returned null is compared as the text "null".
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Model, Placement_script, ::testing::Values(
    // Orders are pre-order positions; parent links are rebuilt; records and rects are copies.
    Script_case{"clone_numbers_in_pre_order",
        "var model = Geometry.clone_tree(root(true, [S('a', [P('p1')]), N('n', false, [S('b', [P('p2')]), S('c', [P('p3')])])]));"
        "return Geometry.collect_nodes(model, []).map(function (n) {"
        "  return T.label(n) + n.order + (n.parent ? '<' + T.label(n.parent) : '') + (n.token === '' ? '' : '?'); }).join(' ');",
        "root0 a1<root n2<root b3<n c4<n"},
    Script_case{"clone_keeps_given_orders_and_tokens",
        "var first = Geometry.clone_tree(root(true, [S('a', [P('p1')])]));"
        "first.children.push(Geometry.fresh_stack(first, I('x'), 1, 7));"
        "var second = Geometry.clone_tree(first);"
        "return Geometry.collect_nodes(second, []).map(function (n) { return T.label(n) + n.order; }).join(' ');",
        "root0 a1 new_stack7"},
    Script_case{"clone_is_independent",
        "var snapshot = T.snapshot(root(true, [S('a', [P('p1')], 'e2')]), 400, 300);"
        "var model = Geometry.clone_tree(snapshot);"
        "model.children[0].slot_sizing.weight = 9; model.children[0].rect.width = 1; model.children[0].panels.pop();"
        "return T.sizing(snapshot) + ' ' + T.rects(snapshot);",
        "a:e2 a=0,0,400,300"},
    Script_case{"missing_record_counts_as_expanding",
        "var snapshot = root(true, [S('a', [P('p1')])]); delete snapshot.children[0].slot_sizing;"
        "return T.sizing(Geometry.clone_tree(snapshot));",
        "a:e1"},
    Script_case{"find_item_panel_and_inside",
        "var model = Geometry.clone_tree(root(true, [S('a', [P('p1')]), N('n', false, [S('b', [P('p2'), P('p3')]), S('c', [P('p4')])])]));"
        "var b = Geometry.find_item(model, T.item('b'));"
        "return [T.label(Geometry.find_panel(model, T.item('p3'))), Geometry.find_panel(model, T.item('zz')),"
        "  Geometry.find_item(model, null), Geometry.inside(b, Geometry.find_item(model, T.item('n'))),"
        "  Geometry.inside(b, Geometry.find_item(model, T.item('a'))), Geometry.inside(b, b)].map(String).join(' ');",
        "b null null true false true"},
    Script_case{"visibility_follows_presentable_panels",
        "var model = Geometry.clone_tree(root(true, [S('a', [P('p1', null, false)]), N('n', false, [S('b', [P('p2', null, false), P('p3')])])]));"
        "Geometry.refresh_visibility(model);"
        "return Geometry.collect_nodes(model, []).map(function (n) { return T.label(n) + ':' + n.visible; }).join(' ');",
        "root:true a:false n:true b:true"},
    Script_case{"mean_weight",
        "var model = root(true, [S('a', [], 'e2'), S('b', [], 'p120'), S('c', [], 'e')]); model.children[2].slot_sizing.weight = 0;"
        "return [Geometry.mean_weight(model), Geometry.mean_weight(root(true, [])), Geometry.mean_weight(root(true, [S('d', [], 'p40')]))].join(' ');",
        "1.5 1 1"}
));

// Most rows lay out through T.snapshot, which uses a floor of 50 per stack. In nested_weights, 800
// is split 1 to 3 into 200 and 600. In subtree_floor_along_axis the node's share would be 200 * 1
// / 100 = 2, but its two stacks side by side need 100, so it is held there and a keeps the other
// 100; stacked vertically they need only 50, and a gets 150. In recursive_floor_values the hidden
// stack adds nothing, while a node or stack without children still counts one minimum. A negative
// width gives extents of 0, not negative ones.
INSTANTIATE_TEST_SUITE_P(Layout, Placement_script, ::testing::Values(
    Script_case{"even_halves",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1000, 600));",
        "a=0,0,500,600 b=500,0,500,600"},
    Script_case{"vertical_fractions",
        "return T.rects(T.snapshot(root(false, [S('a', [P('p1')]), S('b', [P('p2')])]), 300, 601));",
        "a=0,0,300,300.5 b=0,300.5,300,300.5"},
    Script_case{"preferred_beside_expanding",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')], 'p120'), S('b', [P('p2')])]), 500, 300));",
        "a=0,0,120,300 b=120,0,380,300"},
    Script_case{"actual_overrides_preferred",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')], 'p120a200'), S('b', [P('p2')])]), 500, 300));",
        "a=0,0,200,300 b=200,0,300,300"},
    // An invisible child takes no part: it gets no extent and the others close up.
    Script_case{"invisible_child_takes_no_room",
        "var model = T.snapshot(root(true, [S('a', [P('p1')]), S('h', [P('p0', null, false)], 'p300'), S('b', [P('p2')])]), 900, 300);"
        "return T.rects(model) + ' h=' + model.children[1].rect.x + ',' + model.children[1].rect.width;",
        "a=0,0,450,300 b=450,0,450,300 h=450,0"},
    Script_case{"nested_weights",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')]), N('n', false, [S('b', [P('p2')]), S('c', [P('p3')])], 'e3')]), 800, 600));",
        "a=0,0,200,600 b=200,0,600,300 c=200,300,600,300"},
    // Floors of a subtree add up along its own axis and take the largest across it.
    Script_case{"subtree_floor_along_axis",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')], 'e99'), N('n', true, [S('b', [P('p2')]), S('c', [P('p3')])])]), 200, 300));",
        "a=0,0,100,300 b=100,0,50,300 c=150,0,50,300"},
    Script_case{"subtree_floor_across_axis",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')], 'e99'), N('n', false, [S('b', [P('p2')]), S('c', [P('p3')])])]), 200, 300));",
        "a=0,0,150,300 b=150,0,50,150 c=150,150,50,150"},
    Script_case{"recursive_floor_values",
        "var n = N('n', true, [S('b', [P('p2')]), N('m', false, [S('c', [P('p3')]), S('d', [P('p4')])]), S('h', [P('p5', null, false)])]);"
        "Geometry.refresh_visibility(n);"
        "return [Geometry.recursive_floor(n, true, 50), Geometry.recursive_floor(n, false, 50),"
        "  Geometry.recursive_floor(N('e', true, []), true, 50), Geometry.recursive_floor(S('s', []), false, 30)].join(' ');",
        "100 100 50 30"},
    Script_case{"floors_overflow_proportionally",
        "return T.rects(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 80, 300));",
        "a=0,0,40,300 b=40,0,40,300"},
    Script_case{"degenerate_rect",
        "var model = root(true, [S('a', [P('p1')]), S('b', [P('p2')])]); model.rect = { x: 0, y: 0, width: -10, height: 0 };"
        "Geometry.allocate(model, 50); return T.rects(model);",
        "a=0,0,0,0 b=0,0,0,0"}
));

// normalize changes the model in place and lays it out again, so shape and rects are read
// afterwards. In single_child_takes_the_slot the stack's own weight 5 is dropped for the node's 3,
// giving 800 * 3 / 4 = 600. In rules_chain removing the empty stack leaves a node with one child,
// which triggers the next rule. In same_orientation_splice_rebases_weights, 100 of 900 goes to d,
// the rest is 400 for a and 400 for the node, and that splits into 100 and 300; these extents
// become the weights. The root is never replaced by a lone stack, but it takes over a lone split
// child's orientation.
INSTANTIATE_TEST_SUITE_P(Normalization, Placement_script, ::testing::Values(
    Script_case{"empty_stack_removed",
        "var model = T.snapshot(root(true, [S('a', []), S('b', [P('p2')])]), 600, 300);"
        "Geometry.normalize(model, 50); return T.shape(model) + ' ' + T.rects(model);",
        "h(b[p2]) b=0,0,600,300"},
    Script_case{"hidden_stack_kept",
        "var model = T.snapshot(root(true, [S('a', [P('p1', null, false)]), S('b', [P('p2')])]), 600, 300);"
        "Geometry.normalize(model, 50); return T.shape(model);",
        "h(a[~p1] b[p2])"},
    // A split node left with one child is replaced by it, and the child takes the node's record.
    Script_case{"single_child_takes_the_slot",
        "var model = T.snapshot(root(true, [N('n', false, [S('a', [P('p1')], 'e5')], 'e3'), S('b', [P('p2')])]), 800, 300);"
        "Geometry.normalize(model, 50); return T.shape(model) + ' ' + T.sizing(model) + ' ' + T.rects(model);",
        "h(a[p1] b[p2]) a:e3 b:e1 a=0,0,600,300 b=600,0,200,300"},
    Script_case{"empty_split_child_removed",
        "var model = T.snapshot(root(true, [S('a', [P('p1')]), N('n', false, [])]), 800, 300);"
        "Geometry.normalize(model, 50); return T.shape(model);",
        "h(a[p1])"},
    Script_case{"rules_chain",
        "var model = T.snapshot(root(true, [N('n', false, [S('a', []), S('b', [P('p2')])], 'p300'), S('c', [P('p3')])]), 800, 300);"
        "Geometry.normalize(model, 50); return T.shape(model) + ' ' + T.sizing(model);",
        "h(b[p2] c[p3]) b:p300a0 c:e1"},
    // A nested split of the same orientation is spliced; expanding weights become the extents
    // they had, so nothing moves.
    Script_case{"same_orientation_splice_rebases_weights",
        "var model = T.snapshot(root(true, [S('a', [P('p1')]), N('n', true, [S('b', [P('p2')]), S('c', [P('p3')], 'e3')]), S('d', [P('p4')], 'p100')]), 900, 300);"
        "var before = T.rects(model); Geometry.normalize(model, 50);"
        "return T.shape(model) + ' ' + T.sizing(model) + ' ' + (T.rects(model) === before);",
        "h(a[p1] b[p2] c[p3] d[p4]) a:e400 b:e100 c:e300 d:p100a0 true"},
    Script_case{"root_absorbs_single_split_child",
        "var model = T.snapshot(root(true, [N('n', false, [S('a', [P('p1')]), S('b', [P('p2')], 'e2')])]), 600, 300);"
        "Geometry.normalize(model, 50); return T.shape(model) + ' ' + T.sizing(model) + ' ' + T.rects(model);",
        "v(a[p1] b[p2]) a:e1 b:e2 a=0,0,600,100 b=0,100,600,200"},
    Script_case{"root_keeps_single_stack",
        "var model = T.snapshot(root(true, [S('a', [P('p1')])]), 600, 300);"
        "Geometry.normalize(model, 50); return T.shape(model);",
        "h(a[p1])"},
    Script_case{"deep_nesting_collapses",
        "var model = T.snapshot(root(true, [N('n', false, [N('m', true, [N('k', false, [S('a', [P('p1')]), S('b', [P('p2')])])])])]), 600, 300);"
        "Geometry.normalize(model, 50); return T.shape(model);",
        "v(a[p1] b[p2])"}
));

// Targets are matched by order, so a bare { order: 1 } is enough, and the last number of a split
// or root forecast is the first free order. The new stack takes that number and a new parent the
// following one: with 3 passed in, split_cross_axis reports 4 for the group. An expanding newcomer
// gets its siblings' mean weight, (2 + 4) / 2 = 3, while a preferred size of 150 becomes a
// preferred record. The incoming panel is taken out of its old stack, so it never appears twice.
// In join_forecast the last number is the minimum extent used when normalizing.
INSTANTIATE_TEST_SUITE_P(Forecasts, Placement_script, ::testing::Values(
    Script_case{"split_same_axis_after",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')]), S('b', [P('p2')])])), I('x'), { order: 1 }, 'right', 3);"
        "return T.shape(f.root) + ' group=' + T.label(f.group) + ' donor=' + T.label(f.donor) + ' ' + (f.addition === f.stack) + ' ' + f.stack.order;",
        "h(a[p1] new_stack[x] b[p2]) group=root donor=a true 3"},
    Script_case{"split_same_axis_before",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')]), S('b', [P('p2')])])), I('x'), { order: 2 }, 'left', 3);"
        "return T.shape(f.root);",
        "h(a[p1] new_stack[x] b[p2])"},
    Script_case{"split_takes_mean_weight",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')], 'e2'), S('b', [P('p2')], 'e4')])), I('x'), { order: 1 }, 'right', 3);"
        "return T.sizing(f.root);",
        "a:e2 new_stack:e3 b:e4"},
    Script_case{"split_preferred_incoming",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')])])), I('x', null, 150), { order: 1 }, 'left', 2);"
        "return T.sizing(f.root);",
        "new_stack:p150a0 a:e1"},
    // Across the parent's axis a new node takes the target's place and record.
    Script_case{"split_cross_axis",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')], 'e3'), S('b', [P('p2')])])), I('x'), { order: 1 }, 'bottom', 3);"
        "return T.shape(f.root) + ' ' + T.sizing(f.root) + ' group=' + T.label(f.group) + ' ' + f.group.order;",
        "h(v(a[p1] new_stack[x]) b[p2]) new_parent:e3 a:e1 new_stack:e1 b:e1 group=new_parent 4"},
    Script_case{"split_moves_the_incoming",
        "var f = Geometry.split_forecast(base(root(true, [S('a', [P('p1')]), S('b', [P('x'), P('p2')])])), I('x'), { order: 1 }, 'right', 3);"
        "return T.shape(f.root);",
        "h(a[p1] new_stack[x] b[p2])"},
    Script_case{"split_unknown_edge",
        "return Geometry.split_forecast(base(root(true, [S('a', [P('p1')])])), I('x'), { order: 1 }, 'middle', 2);",
        "null"},
    Script_case{"root_single_stack_turns",
        "return T.shape(Geometry.root_forecast(base(root(true, [S('a', [P('p1')])])), I('x'), 'top', 2));",
        "v(new_stack[x] a[p1])"},
    Script_case{"root_empty_turns",
        "return T.shape(Geometry.root_forecast(base(root(true, [])), I('x'), 'bottom', 1));",
        "v(new_stack[x])"},
    Script_case{"root_same_axis_appends",
        "return T.shape(Geometry.root_forecast(base(root(true, [S('a', [P('p1')]), S('b', [P('p2')])])), I('x'), 'right', 3));",
        "h(a[p1] b[p2] new_stack[x])"},
    Script_case{"root_cross_axis_wraps",
        "var r = Geometry.root_forecast(base(root(true, [S('a', [P('p1')]), S('b', [P('p2')])])), I('x'), 'bottom', 3);"
        "return T.shape(r) + ' ' + T.label(r.children[0]) + r.children[0].order;",
        "v(h(a[p1] b[p2]) new_stack[x]) new_parent4"},
    Script_case{"join_moves_and_normalizes",
        "var r = Geometry.join_forecast(base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('x')])]), 600, 300)), I('x'), { order: 1 }, 50);"
        "return T.shape(r) + ' ' + T.rects(r);",
        "h(a[p1 x]) a=0,0,600,300"},
    Script_case{"join_own_stack_updates_entry",
        "var r = Geometry.join_forecast(base(root(true, [S('a', [P('x', null, false), P('p1')])])), I('x', F()), { order: 1 }, 50);"
        "return T.shape(r) + ' ' + (r.children[0].panels[0].profile.kind);",
        "h(a[x p1]) panel"}
));

// A deficit is the missing part of what is needed: 25 of 50 gives 0.5, and a need of 0 gives 0.
// relationship_tier is the position in the preferred panels followed by the preferred kinds, so
// 'editor' after one panel and 'log' is 2; no match gives the combined length, also 2 here.
// region_overlap is a fraction of the rect's own area, and an unknown region counts as 1.
// donor_fits holds the newcomer to the minimum too: with 250, a width of 400 leaves 150 and fails.
// In better, the first score entry that differs beyond the tolerance decides.
INSTANTIATE_TEST_SUITE_P(Measures, Placement_script, ::testing::Values(
    Script_case{"deficits",
        "return [Geometry.deficit(25, 50), Geometry.deficit(60, 50), Geometry.deficit(10, 0),"
        "  JSON.stringify(Geometry.deficits({ x: 0, y: 0, width: 100, height: 50 },"
        "    { minimum_width: 200, minimum_height: 50, comfortable_width: 400, comfortable_height: 100 }))].join(' ');",
        "0.5 0 0 [0.5,0,0.75,0.5]"},
    Script_case{"stack_metrics_over_presentable_profiled_panels",
        "var s = S('a', [P('p1', F({ min: [100, 60], comfortable: [300, 80] })), P('p2', F({ min: [200, 50] })),"
        "  P('p3', F({ min: [900, 900] }), false), P('p4')]);"
        "return JSON.stringify(Geometry.stack_metrics(s));",
        "{\"minimum_width\":200,\"minimum_height\":60,\"comfortable_width\":300,\"comfortable_height\":80}"},
    Script_case{"region_overlap",
        "var ws = { x: 0, y: 0, width: 1200, height: 600 };"
        "function o(x, y, w, h, region) { return Geometry.region_overlap({ x: x, y: y, width: w, height: h }, ws, region); }"
        "return [o(0, 0, 600, 600, 'left'), o(0, 0, 600, 600, 'right'), o(300, 0, 600, 600, 'left'),"
        "  o(0, 0, 1200, 150, 'top'), o(0, 0, 1200, 150, 'bottom'), o(0, 0, 600, 600, 'center'),"
        "  o(0, 0, 600, 600, 'any'), o(0, 0, 600, 600, undefined), o(0, 0, 600, 600, 'diagonal'),"
        "  o(0, 0, 0, 600, 'left'), o(900, 0, 300, 600, 'left')].join(' ');",
        "1 0 0.5 1 0 0.25 1 1 1 0 0"},
    Script_case{"relationship_tier",
        "var s = S('a', [P('p1', F({ kind: 'terminal' })), P('p2', F({ kind: 'editor' })), P('p3', F({ kind: 'log' }), false)]);"
        "return [Geometry.relationship_tier(s, F({ panels: ['p9', 'p2'], kinds: ['terminal'] })),"
        "  Geometry.relationship_tier(s, F({ panels: ['p9'], kinds: ['log', 'editor'] })),"
        "  Geometry.relationship_tier(s, F({ panels: ['p9'], kinds: ['log'] })),"
        "  Geometry.relationship_tier(s, F()), Geometry.relationship_tier(s, null)].join(' ');",
        "1 2 2 0 0"},
    Script_case{"in_neighborhood",
        "var ws = { x: 0, y: 0, width: 1200, height: 600 };"
        "var left = S('a', [P('p1', F({ kind: 'terminal' }))]); left.rect = { x: 0, y: 0, width: 600, height: 600 };"
        "var right = S('b', [P('p2')]); right.rect = { x: 600, y: 0, width: 600, height: 600 };"
        "function n(s, fields) { return Geometry.in_neighborhood(s, F(fields), ws); }"
        "return [n(right, {}), n(right, { kinds: ['terminal'] }), n(left, { kinds: ['terminal'] }),"
        "  n(left, { region: 'left' }), n(right, { region: 'left' }), n(right, { kinds: ['terminal'], region: 'right' })].join(' ');",
        "true false true true false true"},
    Script_case{"desired_loss",
        "function d(w, h, fields) { return Geometry.desired_loss({ x: 0, y: 0, width: w, height: h }, F(fields)); }"
        "var free = { min: [50, 50] }; free.desired = [0, 0];"
        "return [d(300, 600, { desired: [300, 600] }), d(450, 600, { desired: [300, 600] }), d(300, 150, { desired: [300, 600] }),"
        "  d(400, 200, { min: [1, 1], desired: [400, 200], aspect: [0, 1] }), d(400, 200, { min: [1, 1], desired: [400, 200], aspect: [4, 0] }),"
        "  Geometry.desired_loss({ x: 0, y: 0, width: 0, height: 0 }, null)].join(' ');",
        "0 0.5 0.75 1 0.5 0"},
    Script_case{"donor_fits",
        "var donor = S('a', [P('p1', F())]); donor.rect = { x: 0, y: 0, width: 400, height: 600 };"
        "function f(comfortable, horizontal, minimum) { return Geometry.donor_fits(donor, I('x', F({ comfortable: comfortable })), horizontal, minimum); }"
        "return [f([200, 400], true, 50), f([200, 400], false, 50), f([360, 400], true, 50), f([200, 600], false, 50),"
        "  f([50, 50], true, 250)].join(' ');",
        "true true false false false"},
    Script_case{"same_rect_and_loss",
        "var a = { x: 0, y: 0, width: 400, height: 300 };"
        "return [Geometry.same_rect(a, { x: 0.00005, y: 0, width: 400, height: 300 }), Geometry.same_rect(a, { x: 0, y: 0, width: 400.001, height: 300 }),"
        "  Geometry.rect_loss(a, { x: 0, y: 0, width: 300, height: 300 }), Geometry.rect_loss(a, { x: 0, y: 0, width: 500, height: 150 })].join(' ');",
        "true false 0.25 0.5"},
    // Every element of the score vector, for a tab whose destination lies partly in the region
    // and is too narrow for the newcomer's comfort but not for its minimum.
    Script_case{"rank_candidate_score",
        "var destination = S('a', [P('p1', F({ kind: 'log', desired: [400, 600] })), P('x', F({ min: [100, 100], comfortable: [400, 300], desired: [400, 300], kinds: ['log'] }))]);"
        "destination.rect = { x: 400, y: 0, width: 300, height: 600 }; destination.order = 3;"
        "var plan = Geometry.make_plan('tab', null, destination, null, null, '', 0);"
        "var score = Geometry.rank_candidate(plan, destination, destination, destination.panels[1].profile,"
        "  { x: 0, y: 0, width: 1200, height: 600 }, { maximum: 0.25, total: 0.5 }, 0, 0);"
        "return JSON.stringify(score) + ' ' + (plan.score === score);",
        "[1,0,0,1,0,0,0,1,0.25,0.5,2,3,0,0] true"},
    Script_case{"rank_candidate_region_class",
        "var ws = { x: 0, y: 0, width: 1200, height: 600 };"
        "function cls(x, w) { var d = S('a', [P('x', F({ region: 'left' }))]); d.rect = { x: x, y: 0, width: w, height: 600 }; d.order = 1;"
        "  var s = Geometry.rank_candidate(Geometry.make_plan('split', null, d, null, d, 'left', 0), d, d, d.panels[0].profile, ws, { maximum: 0, total: 0 }, 1, 1);"
        "  return s[3] + ':' + s[5] + ':' + s[6] + ':' + s[10] + ':' + s[12] + ':' + s[13]; }"
        "return [cls(0, 600), cls(300, 600), cls(500, 400), cls(600, 600)].join(' ');",
        "0:0:0:0:1:1 0:0:0.5:0:1:1 0:1:0.75:0:1:1 0:2:1:0:1:1"},
    Script_case{"better_compares_with_tolerance",
        "function b(x, y) { return Geometry.better({ score: x }, y === null ? null : { score: y }); }"
        "return [b([0, 1], null), b([0, 1], [0, 1.0000005]), b([0, 1], [0, 1.00001]), b([1, 0], [0, 9]), b([0, 1, 2], [0, 1, 2])].join(' ');",
        "true false true false false"}
));

// What a forecast does to the panels already on screen: moving or crowding them rejects it.
INSTANTIATE_TEST_SUITE_P(Incumbent_effects, Placement_script, ::testing::Values(
    // A new stack sharing equally with three neighbours takes a quarter from each.
    Script_case{"neighbour_shrinks_too_much",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')]), S('c', [P('p3')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F({ comfortable: [200, 50], desired: [200, 600] })), a, 'right', 4);"
        "Geometry.normalize(f.root, 50);"
        "return JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, b0, true, f.stack));",
        "null"},
    // The small neighbour gives a third of its width, though the new stack could take that much.
    Script_case{"one_neighbour_shrinks_too_much",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')], 'e10'), S('b', [P('p2')], 'e1')]), 1100, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F()), a, 'right', 3);"
        "Geometry.normalize(f.root, 50);"
        "return T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, b0, true, f.stack));",
        "a=0,0,666.667,600 new_stack=666.667,0,366.667,600 b=1033.333,0,66.667,600 null"},
    Script_case{"adjusted_share_keeps_neighbours",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')]), S('c', [P('p3')])]), 1200, 600));"
        "var a = b0.children[0]; var x = I('x', F({ comfortable: [200, 50], desired: [200, 600] }));"
        "var f = Geometry.split_forecast(b0, x, a, 'right', 4);"
        "var share = Geometry.adjust_donor_share(f, b0, a, x, 50); Geometry.normalize(f.root, 50);"
        "return share + ' ' + T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, b0, true, f.stack));",
        "200 a=0,0,200,600 new_stack=200,0,200,600 b=400,0,400,600 c=800,0,400,600 {\"maximum\":0.5,\"total\":0.5}"},
    // Each neighbour gives only 5 %, but together they give more than a fifth of the new stack.
    Script_case{"total_donation_too_large",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F(), 60), a, 'right', 3);"
        "Geometry.normalize(f.root, 50);"
        "return T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, b0, true, f.stack));",
        "a=0,0,570,600 new_stack=570,0,60,600 b=630,0,570,600 null"},
    // Shrinking the donor below what its panels need comfortably rejects the split.
    Script_case{"donor_crowded",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1', F({ comfortable: [50, 400] }))]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F()), a, 'bottom', 3); Geometry.normalize(f.root, 50);"
        "return T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, a, false, f.stack));",
        "a=0,0,600,300 new_stack=0,300,600,300 b=600,0,600,600 null"},
    // A donor too narrow already may not be made to host a split, even one that leaves its width.
    Script_case{"donor_already_uncomfortable",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1', F({ comfortable: [700, 50] }))]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F()), a, 'bottom', 3); Geometry.normalize(f.root, 50);"
        "return T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, a, false, f.stack));",
        "a=0,0,600,300 new_stack=0,300,600,300 b=600,0,600,600 null"},
    Script_case{"newcomer_uncomfortable",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F({ comfortable: [500, 400] })), a, 'bottom', 3); Geometry.normalize(f.root, 50);"
        "return JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, a, false, f.stack));",
        "null"},
    // Across the parent's axis only the donor changes; the others keep their rects exactly.
    Script_case{"cross_axis_split_touches_only_the_donor",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F()), a, 'bottom', 3); Geometry.normalize(f.root, 50);"
        "return T.rects(f.root) + ' ' + JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, a, a, false, f.stack));",
        "a=0,0,600,300 new_stack=0,300,600,300 b=600,0,600,600 {\"maximum\":0.5,\"total\":0.5}"},
    Script_case{"rect_moved_outside_the_group",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 600));"
        "var a = b0.children[0]; var f = Geometry.split_forecast(b0, I('x', F()), a, 'right', 3); Geometry.normalize(f.root, 50);"
        "return JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), f.root, null, null, true, null));",
        "null"},
    Script_case{"emptied_visible_stack",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('x')])]), 1200, 600));"
        "var r = Geometry.join_forecast(b0, I('x'), b0.children[0], 50);"
        "return JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), r, null, null, true, null));",
        "null"},
    // Inside the group a neighbour may give a little, but never below what it needs.
    Script_case{"crowded_neighbour",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1', F({ comfortable: [600, 50] }))]), S('b', [P('p2')])]), 1200, 600));"
        "var after = Geometry.clone_tree(b0); after.children[0].rect.width = 580;"
        "return JSON.stringify(Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), after, null, b0, true, null));",
        "null"},
    Script_case{"neighbour_gives_a_little",
        "var b0 = base(T.snapshot(root(true, [S('a', [P('p1', F())]), S('b', [P('p2')])]), 1200, 600));"
        "var after = Geometry.clone_tree(b0); after.children[0].rect.width = 570;"
        "var effects = Geometry.incumbent_effects(Geometry.collect_nodes(b0, []), after, null, b0, true, null);"
        "return effects.maximum + ' ' + effects.total;",
        "0.05 0.05"}
));
// clang-format on

// The planner's choice on whole layouts: "<plan> | <forecast shape> | <visible stacks' rects>".
QString const choice_prelude = QStringLiteral(
    "function choose(snapshot, incoming, options) {\n"
    "  var plan = Geometry.choose(snapshot, incoming, options);\n"
    "  return plan ? T.describe(plan) + ' | ' + T.shape(plan.forecast) + ' | ' + "
    "T.rects(plan.forecast) : 'null';\n"
    "}\n"
    "function join_only(extra) { var o = { mode: 'join_only', required_panel: null, "
    "first_presentation: false, min_child_extent: 50 };"
    "  for (var k in extra || {}) o[k] = extra[k]; return o; }\n"
    "function useful_split(extra) { var o = join_only(extra); o.mode = 'useful_split'; return o; "
    "}\n"
    "function wide(children) { return T.snapshot(root(true, children), 1200, 600); }\n");

// Fixture for whole decisions by Geometry.choose. It is separate from Placement_script because
// gtest runs each TEST_P of a fixture over all rows instantiated on it; with a shared class these
// rows would also run without choice_prelude and fail for want of choose() and wide(). The options
// built there differ in mode: join_only() lets the planner place the panel in a stack,
// useful_split() also lets it divide one, and both accept overrides such as required_panel.
class Placement_choice : public ::testing::TestWithParam<Script_case> {
protected:
    // Fresh for each row, so a decision cannot depend on an earlier one.
    Layout_script_harness m_scripts;
};

// The expected text holds the plan, the forecast's shape and the rects of its visible stacks, so a
// right choice with a wrong layout fails too. In split_keeps_neighbours three stacks are 400 wide
// and the newcomer desires 200: donor a gives exactly that and b and c keep their 400. In
// split_across_the_parent, a is 600 by 1200, so a share of 400 goes on top and 800 is left below.
// In no_donor_fits_falls_back_to_tab the stacks measure 100 by 100; a comfortable 80 would leave
// 20, under the minimum of 50, so a tab is chosen.
TEST_P(Placement_choice, chooses_the_expected_plan)
{
    // Stops the case before the choice is run, as a missing script says nothing about the planner.
    ASSERT_EQ(m_scripts.load_error(), QString());
    // The order matters for reading as much as for running: choice_prelude's wide() uses root()
    // from prelude, and the body uses both. Rows made with wide() start from a 1200 by 600 root,
    // so two equal stacks are 600 wide each and three are 400, which is the base for the expected
    // rects. Rows that need another shape call T.snapshot themselves, as region_bottom does with a
    // vertical root of 600 by 1200.
    QJSValue const result =
        m_scripts.run(prelude + choice_prelude + QString::fromStdString(GetParam().body));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The choose() helper writes 'null' when there is no plan, so a refusal can be told from an
    // empty result. degenerate_inputs calls Geometry.choose directly instead and joins two missing
    // plans, which leaves only the separating space. That row therefore checks that a null
    // snapshot or a null panel yields no plan and raises no error.
    EXPECT_EQ(result.toString().toStdString(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Plans, Placement_choice, ::testing::Values(
    Script_case{"empty_layout_gives_first",
        "return choose(wide([]), I('x', F()), join_only());",
        "first target=- donor=- | h(new_stack[x]) | new_stack=0,0,1200,600"},
    Script_case{"only_hidden_own_stack_is_revealed",
        "return choose(wide([S('h', [P('x', null, false)])]), I('x', F()), join_only());",
        "reveal target=h donor=- | h(h[x]) | h=0,0,1200,600"},
    Script_case{"equal_tabs_earlier_wins",
        "return choose(wide([S('a', [P('p1')]), S('b', [P('p2')])]), I('x', F()), join_only());",
        "tab target=a donor=- | h(a[p1 x] b[p2]) | a=0,0,600,600 b=600,0,600,600"},
    // Taking the panel out of its visible stack would remove that stack.
    Script_case{"tab_that_moves_a_stack_is_rejected",
        "return choose(wide([S('b', [P('p2')]), S('a', [P('x')])]), I('x', F()), join_only());",
        "tab target=a donor=- | h(b[p2] a[x]) | b=0,0,600,600 a=600,0,600,600"},
    Script_case{"every_tab_rejected",
        "return choose(wide([S('b', [P('p2')]), S('a', [P('x')])]), I('x', F(), 0, false), join_only());",
        "null"},
    Script_case{"fitting_stack_beats_order",
        "return choose(wide([S('a', [P('p1')], 'p120'), S('b', [P('p2')])]), I('x', F({ min: [200, 50] })), join_only());",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,120,600 b=120,0,1080,600"},
    Script_case{"region_right",
        "return choose(wide([S('a', [P('p1')]), S('b', [P('p2')])]), I('x', F({ region: 'right' })), join_only());",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,600,600 b=600,0,600,600"},
    Script_case{"region_left",
        "return choose(wide([S('b', [P('p2')]), S('a', [P('p1')])]), I('x', F({ region: 'left' })), join_only());",
        "tab target=b donor=- | h(b[p2 x] a[p1]) | b=0,0,600,600 a=600,0,600,600"},
    Script_case{"region_bottom",
        "return choose(T.snapshot(root(false, [S('a', [P('p1')]), S('b', [P('p2')])]), 600, 1200), I('x', F({ region: 'bottom' })), join_only());",
        "tab target=b donor=- | v(a[p1] b[p2 x]) | a=0,0,600,600 b=0,600,600,600"},
    Script_case{"preferred_panel",
        "return choose(wide([S('a', [P('p1')]), S('b', [P('p2')])]), I('x', F({ panels: ['p2'] })), join_only());",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,600,600 b=600,0,600,600"},
    Script_case{"preferred_kind",
        "return choose(wide([S('a', [P('p1', F({ kind: 'log' }))]), S('b', [P('p2', F({ kind: 'terminal' }))])]), I('x', F({ kinds: ['editor', 'terminal'] })), join_only());",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,600,600 b=600,0,600,600"},
    Script_case{"first_beside_hidden_stacks",
        "return choose(wide([S('h', [P('p9', null, false)])]), I('x', F()), useful_split());",
        "first target=- donor=- | h(h[~p9] new_stack[x]) | new_stack=0,0,1200,600"},
    // Only stacks near what the newcomer prefers are split: the tab beside its preferred panel
    // wins over a split of the wide stack elsewhere.
    Script_case{"splits_stay_in_the_neighbourhood",
        "return choose(wide([S('a', [P('p1')], 'e3'), S('b', [P('p2')])]), I('x', F({ panels: ['p2'], comfortable: [300, 600], desired: [300, 600] })), useful_split());",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,900,600 b=900,0,300,600"},
    Script_case{"required_panel",
        "return choose(wide([S('a', [P('p1')]), S('b', [P('p2')])]), I('x', F()), useful_split({ required_panel: T.item('p2') }));",
        "tab target=b donor=- | h(a[p1] b[p2 x]) | a=0,0,600,600 b=600,0,600,600"},
    Script_case{"required_panel_hidden",
        "return choose(wide([S('a', [P('p1')]), S('h', [P('p9', null, false)])]), I('x', F()), join_only({ required_panel: T.item('p9') }));",
        "reveal target=h donor=- | h(a[p1] h[~p9 x]) | a=0,0,600,600 h=600,0,600,600"},
    Script_case{"required_panel_missing",
        "return choose(wide([S('a', [P('p1')])]), I('x', F()), join_only({ required_panel: T.item('zz') }));",
        "null"},
    // A fitting split beats a fitting tab; the adjusted share gives the newcomer its desired width.
    Script_case{"split_beats_tab",
        "return choose(wide([S('a', [P('p1', F())])]), I('x', F({ comfortable: [300, 600], desired: [300, 600] })), useful_split());",
        "split target=a donor=a edge=left share=300 | h(new_stack[x] a[p1]) | new_stack=0,0,300,600 a=300,0,900,600"},
    Script_case{"join_only_never_splits",
        "return choose(wide([S('a', [P('p1', F())])]), I('x', F({ comfortable: [300, 600], desired: [300, 600] })), join_only());",
        "tab target=a donor=- | h(a[p1 x]) | a=0,0,1200,600"},
    Script_case{"split_keeps_neighbours",
        "return choose(wide([S('a', [P('p1')]), S('b', [P('p2')]), S('c', [P('p3')])]), I('x', F({ comfortable: [200, 50], desired: [200, 600] })), useful_split());",
        "split target=a donor=a edge=left share=200 | h(new_stack[x] a[p1] b[p2] c[p3]) | new_stack=0,0,200,600 a=200,0,200,600 b=400,0,400,600 c=800,0,400,600"},
    Script_case{"split_across_the_parent",
        "return choose(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 1200), I('x', F({ comfortable: [300, 300], desired: [600, 400] })), useful_split());",
        "split target=a donor=a edge=top share=400 | h(v(new_stack[x] a[p1]) b[p2]) | new_stack=0,0,600,400 a=0,400,600,800 b=600,0,600,1200"},
    Script_case{"no_donor_fits_falls_back_to_tab",
        "return choose(T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 200, 100), I('x', F({ comfortable: [80, 80] })), useful_split());",
        "tab target=a donor=- | h(a[p1 x] b[p2]) | a=0,0,100,100 b=100,0,100,100"},
    // A first presentation reveals the panel's own hidden stack beside a donor.
    Script_case{"reveal_on_first_presentation",
        "return choose(wide([S('h', [P('x', null, false)]), S('a', [P('p1')])]), I('x', F({ comfortable: [200, 400], desired: [300, 600] })), useful_split({ first_presentation: true }));",
        "reveal target=h donor=a share=300 | h(h[x] a[p1]) | h=0,0,300,600 a=300,0,900,600"},
    Script_case{"no_reveal_without_first_presentation",
        "return choose(wide([S('h', [P('x', null, false)]), S('a', [P('p1')])]), I('x', F({ comfortable: [200, 400], desired: [300, 600] })), useful_split());",
        "split target=a donor=a edge=left share=300 | h(new_stack[x] a[p1]) | new_stack=0,0,300,600 a=300,0,900,600"},
    Script_case{"degenerate_inputs",
        "return [Geometry.choose(null, I('x', F()), join_only()), Geometry.choose(wide([]), null, join_only())].join(' ');",
        " "}
));
// clang-format on

// A completed plan describes every forecast node's record, names what it created, and holds no
// parent links, so it can be kept and compared without cycles.
TEST(Placement_plan, completed_plan_is_acyclic_and_lists_records)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    // Both stacks are 600 by 1200, so the newcomer, desiring 600 by 400, is split in above or
    // below a under a new parent. The forecast then has five nodes: root, new parent, new stack, a
    // and b, each with one record. The snapshot is serialized before and after to show that choose
    // works on a copy. The parent test uses 'in', which finds the key even if its value is null.
    // Serializing the plan is itself a check, because JSON.stringify throws on a cycle.
    QJSValue const result = scripts.run(prelude + QStringLiteral(R"(
        var snapshot = T.snapshot(root(true, [S('a', [P('p1')]), S('b', [P('p2')])]), 1200, 1200);
        var before = JSON.stringify(snapshot);
        var plan = Geometry.choose(snapshot, I('x', F({ comfortable: [300, 300], desired: [600, 400] })),
                                   { mode: 'useful_split', required_panel: null, first_presentation: false, min_child_extent: 50 });
        var nodes = Geometry.collect_nodes(plan.forecast, []);
        return [
            plan.records.length,
            T.sizing(plan.forecast),
            plan.records.map(function (r) { return (r.item ? r.item.name : r.token) + ':' + r.slot_sizing.weight; }).join(' '),
            plan.new_stack === plan.destination, T.label(plan.new_parent), plan.score.length,
            nodes.some(function (n) { return 'parent' in n; }), JSON.stringify(plan).length > 0,
            JSON.stringify(snapshot) === before, T.label(plan.source)
        ].join(' ');
    )"));
    // A cycle in the plan surfaces here: the exception from JSON.stringify becomes an error value,
    // before the long text below is compared.
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The adjusted share of 400 turns the weights in the new parent into 400 and 800, which add up
    // to its height of 1200; the parent itself takes over a's weight of 1. T.sizing leaves the
    // root out, while the records include it. Nodes that existed before are named by their item
    // and created ones by their token. The 14 is the length of the score, as in
    // rank_candidate_score. The closing "-" is the label of a missing source, since x was in no
    // stack before.
    EXPECT_EQ(result.toString().toStdString(),
        "5 new_parent:e1 new_stack:e400 a:e800 b:e1 root:1 new_parent:1 new_stack:400 a:800 b:1 "
        "true new_parent 14 "
        "false true true -");
}

// Plans made without ranking (first, required, own hidden stack) carry no score.
TEST(Placement_plan, unranked_plans_have_no_score)
{
    Layout_script_harness scripts;
    ASSERT_EQ(scripts.load_error(), QString());
    // One options object serves both calls, so required_panel may be set only after the first: the
    // empty layout holds no p1 to join. In that layout the root has order 0, and the new stack
    // gets 1. The second call names p1 as required, so its stack is taken directly as the tab
    // target and nothing is created. Reading score.length shows that an unranked plan still
    // carries an array, just an empty one.
    QJSValue const result = scripts.run(prelude + QStringLiteral(R"(
        var options = { mode: 'join_only', required_panel: null, first_presentation: false, min_child_extent: 50 };
        var first = Geometry.choose(T.snapshot(root(true, []), 800, 600), I('x', F()), options);
        options.required_panel = T.item('p1');
        var required = Geometry.choose(T.snapshot(root(true, [S('a', [P('p1')])]), 800, 600), I('x', F()), options);
        return [first.kind, first.score.length, T.label(first.new_stack), first.new_stack.order,
                required.kind, required.score.length, required.new_stack].join(' ');
    )"));
    ASSERT_FALSE(result.isError()) << error_text(result).toStdString();
    // The text ends in a space because the second plan has no new stack, and join writes a missing
    // value as nothing. Trimming that space would make the comparison fail.
    EXPECT_EQ(result.toString().toStdString(), "first 0 new_stack 1 tab 0 ");
}

} // namespace
} // namespace kzr::layout::testing
