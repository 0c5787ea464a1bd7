// Frame change detection over frames built from snapshots: fingerprints, content rows, the
// planner's dirty rows after a cursor move, the change flags of a first and of a new-epoch
// preparation, and when a full upload is requested.
#include "kzr_terminal/internal/qsg_atlas_change_detection.h"
#include "render_test_frames.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// With cells 8 wide and 16 high, the 160 by 160 item set in capture() holds exactly 20 columns and
// 10 rows, so no row is cut off and row n begins at y 16 * n.
constexpr terminal_cell_metrics_t k_metrics { 8, 16, 12, 4 };
using Ranges = std::vector<Terminal_render_dirty_row_range>;

// A 10-row screen with a block cursor on the given row, captured as the canvas would.
Captured_atlas_frame capture(int cursor_row, bool with_selection = false)
{
    Terminal_canvas_frame frame = screen_frame(10, 20);
    for (int row = 0; row < 10; ++row)
        frame.cells.push_back({ row, 0, 4, 0, QStringLiteral("line") });
    frame.cursor = { cursor_row, 1, 0, true, false };
    if (with_selection)
        frame.selection = overlay(10, 20, 0, 100, true);
    set_extent(frame, 0, 0);
    Captured_atlas_frame captured;
    captured.snapshot = accepted_snapshot(frame);
    EXPECT_TRUE(captured.snapshot);
    captured.cell_metrics = k_metrics;
    captured.item_size = QSizeF(160, 160);
    captured.atlas_epoch = 1;
    // EXPECT_TRUE above records a null snapshot but does not leave the function, so the generation
    // is read only behind this check.
    captured.publication_generation =
        captured.snapshot ? captured.snapshot->publication_generation : 0;
    return captured;
}

Terminal_render_frame build(const Captured_atlas_frame& captured)
{
    return build_terminal_render_frame(captured.snapshot.get(), captured.item_size,
        captured.cell_metrics, captured.options, captured.cursor_blink_visible, &captured.preedit,
        {});
}

// The change steps of one preparation; committed as a successful one is.
struct Preparation {
    Qsg_atlas_prepare_result result;
    Ranges planner_rows;
};

// Runs the steps in the order they depend on: the fingerprints and content rows come first,
// because the planner and the change detection take them as input. With commit false the node
// keeps the state of the last committed call, so a later call compares against that again.
Preparation prepare(Qsg_atlas_node_state& node, const Captured_atlas_frame& captured,
    Terminal_render_frame frame, bool epoch_reset = false, bool commit = true)
{
    node.current_frame = captured;
    node.row_count = frame.grid_size.rows;
    Preparation p;
    p.result.fingerprints = qsg_atlas_frame_fingerprints(frame, captured, 1);
    p.result.content_rows = qsg_atlas_content_rows(frame, node.row_count);
    // The planner compares with what the node holds from the previous commit, so it has to run
    // before the block below overwrites those fields. Otherwise the row a cursor has left would no
    // longer be known.
    p.planner_rows = qsg_atlas_planner_dirty_row_ranges(
        node, frame, p.result.fingerprints, p.result.content_rows);
    qsg_atlas_detect_frame_changes(node, frame, epoch_reset, p.result);
    if (commit) {
        node.stored_fingerprints = p.result.fingerprints;
        node.previous_content_rows = p.result.content_rows;
        node.fingerprints_valid = true;
        node.last_complete_frame = captured;
        node.has_last_complete_frame = true;
        node.last_prepare_failed = false;
    }
    return p;
}

// The committed cursor row is 3 and the new one is 7. The frame itself names only row 1, so the
// planner has to add both cursor rows: { 1, 1 }, { 3, 1 } and { 7, 1 }, each a first row and a row
// count.
TEST(Change_detection, a_cursor_move_dirties_the_rows_it_left_and_entered)
{
    Qsg_atlas_node_state node;
    prepare(node, capture(3), build(capture(3)));
    EXPECT_EQ(node.previous_content_rows, (std::vector<std::int32_t> { 3 }));

    Terminal_render_frame moved = build(capture(7));
    // A built frame marks all ten rows dirty, which would hide the rows added for the cursor. One
    // unrelated row makes them visible.
    moved.dirty_row_ranges = { { 1, 1 } };
    const Preparation p = prepare(node, capture(7), moved);
    EXPECT_EQ(p.planner_rows, (Ranges { { 1, 1 }, { 3, 1 }, { 7, 1 } }));
    EXPECT_TRUE(p.result.cursor_upload_forced);
    // A cursor move is handled by the cursor's own flag and must not cost a full upload.
    EXPECT_FALSE(p.result.full_upload_forced);

    // The cursor staying put leaves the frame's own ranges.
    Terminal_render_frame still = build(capture(7));
    still.dirty_row_ranges = { { 1, 1 } };
    const Preparation again = prepare(node, capture(7), still);
    EXPECT_EQ(again.planner_rows, (Ranges { { 1, 1 } }));
    EXPECT_FALSE(again.result.cursor_upload_forced);
}

TEST(Change_detection, content_rows_of_cursor_rects)
{
    Terminal_render_frame frame;
    frame.cell_metrics = k_metrics;
    // The first rect is 160 high, ten rows of 16 from y 0, and counts for rows 0 to 9. The second
    // begins at 32, which is row 2 and already listed, so it must not appear twice. The third
    // begins at 70, between the row edges 64 and 80.
    frame.cursors = { { 0, QRectF(0, 0, 8, 160), Qt::white },
        { 0, QRectF(0, 32, 8, 16), Qt::white }, { 0, QRectF(0, 70, 8, 16), Qt::white } };
    const std::vector<std::int32_t> rows = qsg_atlas_content_rows(frame, 10);
    EXPECT_EQ(rows, (std::vector<std::int32_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }));
    // Row 2 exactly; the third straddles rows 4 and 5 and adds nothing.
    frame.cursors.erase(frame.cursors.begin());
    EXPECT_EQ(qsg_atlas_content_rows(frame, 10), (std::vector<std::int32_t> { 2 }));
}

TEST(Change_detection, the_first_preparation_with_overlays_forces_a_full_upload)
{
    Qsg_atlas_node_state node;
    const Captured_atlas_frame captured = capture(3, true);
    Terminal_render_frame frame = build(captured);
    // Without a rect from the selection the overlay flags below would be tested on a frame that
    // has no overlay.
    ASSERT_FALSE(frame.overlay_rects.empty());
    // No row is dirty now, so the forced upload can only come from comparing with a node that has
    // nothing stored.
    frame.dirty_row_ranges.clear();
    const Preparation first = prepare(node, captured, frame);
    EXPECT_TRUE(first.result.change_flags.overlay_changed);
    EXPECT_TRUE(first.result.change_flags.cursor_changed);
    EXPECT_TRUE(first.result.full_upload_forced);
    EXPECT_TRUE(first.result.cursor_upload_forced);
    // Once stored, the same frame changes nothing.
    const Preparation second = prepare(node, captured, frame);
    EXPECT_FALSE(second.result.change_flags.overlay_changed);
    EXPECT_FALSE(second.result.full_upload_forced);
    EXPECT_FALSE(second.result.cursor_upload_forced);
}

TEST(Change_detection, a_new_epoch_forces_both)
{
    Qsg_atlas_node_state node;
    prepare(node, capture(3), build(capture(3)));
    Captured_atlas_frame next = capture(3);
    next.atlas_epoch = 2;
    // The helper does not derive the reset from atlas_epoch; the caller passes it, so the epoch
    // and the flag are set together here.
    const Preparation p = prepare(node, next, build(next), true);
    EXPECT_TRUE(p.result.change_flags.epoch_reset);
    EXPECT_TRUE(p.result.full_upload_forced);
    EXPECT_TRUE(p.result.cursor_upload_forced);
}

TEST(Change_detection, a_new_publication_of_every_row_asks_for_a_full_upload_once)
{
    Qsg_atlas_node_state node;
    const Captured_atlas_frame captured = capture(3);
    const Terminal_render_frame frame = build(captured);
    ASSERT_EQ(frame.dirty_row_ranges, (Ranges { { 0, 10 } }));
    const Preparation first = prepare(node, captured, frame);
    EXPECT_TRUE(first.result.change_flags.full_dirty);
    EXPECT_TRUE(first.result.full_upload_requested);
    // Not committed, so the node still holds the result of the first call.
    const Preparation same = prepare(node, captured, frame, false, false);
    EXPECT_FALSE(same.result.full_upload_requested);
    // After a failure the same publication asks again. The commit inside the next call clears this
    // flag, so the request for the later frame below comes from frame_generation alone.
    node.last_prepare_failed = true;
    EXPECT_TRUE(prepare(node, captured, frame).result.full_upload_requested);
    Captured_atlas_frame later = captured;
    later.frame_generation = 5;
    EXPECT_TRUE(prepare(node, later, frame).result.full_upload_requested);

    EXPECT_TRUE(qsg_atlas_same_snapshot_publication(captured, captured));
    Captured_atlas_frame unset = captured;
    // A generation of 0 counts as not set and does not tell two publications apart. A different
    // render_epoch still does.
    unset.publication_generation = 0;
    EXPECT_TRUE(qsg_atlas_same_snapshot_publication(captured, unset));
    unset.render_epoch = 2;
    EXPECT_FALSE(qsg_atlas_same_snapshot_publication(captured, unset));
}

TEST(Change_detection, fingerprints_ignore_text_and_follow_options)
{
    const Captured_atlas_frame captured = capture(3);
    const Qsg_atlas_fingerprints base = qsg_atlas_frame_fingerprints(build(captured), captured, 1);
    Captured_atlas_frame other_text = capture(3);
    {
        // The same screen and cursor as capture(3) apart from the letters in row 6, so any
        // difference in the fingerprints would come from the text.
        Terminal_canvas_frame frame = screen_frame(10, 20);
        for (int row = 0; row < 10; ++row)
            frame.cells.push_back(
                { row, 0, 4, 0, row == 6 ? QStringLiteral("LINE") : QStringLiteral("line") });
        frame.cursor = { 3, 1, 0, true, false };
        set_extent(frame, 0, 0);
        other_text.snapshot = accepted_snapshot(frame);
    }
    // Since the fingerprints stay equal, a text change can't be noticed through them; the dirty
    // rows have to report it.
    EXPECT_EQ(qsg_atlas_frame_fingerprints(build(other_text), other_text, 1), base);

    Captured_atlas_frame hidden = captured;
    hidden.options.hide_cursor = true;
    const Qsg_atlas_fingerprints changed = qsg_atlas_frame_fingerprints(build(hidden), hidden, 1);
    // The positions in the array are part of what is tested: hiding the cursor shows in 4 and 10,
    // and passing 0.5 in place of 1 as the third argument shows in 9. Reordering the fingerprints
    // breaks these lines.
    EXPECT_NE(changed[4], base[4]);
    EXPECT_NE(changed[10], base[10]);
    EXPECT_NE(qsg_atlas_frame_fingerprints(build(captured), captured, 0.5)[9], base[9]);
    EXPECT_NE(render_options_fingerprint({}), render_options_fingerprint(hidden.options));
}

} // namespace
