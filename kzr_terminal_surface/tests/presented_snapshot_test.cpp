// The presented snapshot: windows of content-tail, native and alternate-screen snapshots, rows
// taken from the row coverage, reuse, remapped overlays and the cursor; every window the
// canvas could ask for either fails or validates, and answers like the presentability check.
#include "kzr_terminal/internal/terminal_presented_snapshot.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "render_test_frames.h"

#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;
using Snapshot = std::shared_ptr<const Terminal_render_snapshot>;
using Defect = Terminal_render_snapshot_defect;

Snapshot content_tail(const Content_tail_shape& shape = {})
{
    Snapshot snapshot = accepted_snapshot(content_tail_frame(shape));
    EXPECT_TRUE(snapshot);
    return snapshot;
}

// A native frame of 6 rows at offset 4 in 30 rows of history, whose coverage holds lines 10..29;
// every row names its line.
Terminal_canvas_frame native_frame(bool selection)
{
    Terminal_canvas_frame frame = screen_frame(6, 12);
    for (int row = 0; row < 6; ++row) {
        const QString text = line_text(26 + row);
        // Text starts in column 1 here and in column 0 in other builders; the text helpers below
        // accept either.
        frame.cells.push_back({ row, 1, static_cast<int>(text.size()), 0, text });
    }
    frame.cursor = { 5, 0, 0, true, false };
    set_extent(frame, 30, 4);
    Terminal_canvas_presentation presentation;
    presentation.covered_rows = 6;
    presentation.visible_rows = 6;
    presentation.offset_from_tail = 4;
    presentation.logical_cursor_visible = true;
    frame.presentation = presentation;
    Terminal_canvas_row_coverage coverage;
    coverage.start_row = 10;
    coverage.row_count = 20;
    coverage.styles = { { 0, 0, 0 } };
    for (int row = 0; row < 20; ++row) {
        const QString text = line_text(10 + row);
        coverage.cells.push_back({ row, 1, static_cast<int>(text.size()), 0, text });
    }
    // Screen and coverage get their overlays together, so the variant without a selection has
    // neither. The mixed case is left to the content-tail shapes.
    if (selection) {
        frame.selection = overlay(6, 12, 0, 300, true);
        coverage.selection = overlay(20, 12, 6, 700, false);
    }
    frame.row_coverage = coverage;
    return frame;
}

// Five rows with no history, coverage or presentation, so line numbers equal screen rows. The
// cursor stands in the last cell of the 8-column grid, row 4 and column 7.
Terminal_canvas_frame alternate_frame()
{
    Terminal_canvas_frame frame = screen_frame(5, 8);
    for (int row = 0; row < 5; ++row)
        frame.cells.push_back({ row, 0, 2, 0, line_text(row) });
    frame.cursor = { 4, 7, 1, true, false };
    frame.selection = overlay(5, 8, 0, 40, true);
    set_extent(frame, 0, 0, true);
    return frame;
}

// The name goes into failure messages and traces, since the snapshots are otherwise hard to tell
// apart in a sweep.
struct Fixture {
    std::string name;
    Snapshot snapshot;
};

// Varies one aspect at a time where it can: offset, coverage, overlays, frozen rows, content end,
// policy and screen kind. A new kind of frame added here is picked up by the window sweep without
// further changes.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> all;
    all.push_back({ "content_tail", content_tail() });
    all.push_back({ "content_tail_at_offset_5", content_tail({ .offset = 5 }) });
    all.push_back({ "content_tail_without_coverage", content_tail({ .coverage_rows = 0 }) });
    all.push_back({ "content_tail_without_selection",
        content_tail({ .selection = false, .coverage_selection = false }) });
    all.push_back({ "content_tail_with_a_coverage_without_selection",
        content_tail({ .coverage_selection = false }) });
    all.push_back({ "content_tail_frozen_with_uncovered_rows",
        content_tail({ .covered_rows = 6, .frozen = true }) });
    all.push_back({ "content_tail_ending_at_the_last_row", content_tail({ .content_end = 110 }) });
    all.push_back({ "native_with_coverage", accepted_snapshot(native_frame(true)) });
    all.push_back({ "native_without_selection", accepted_snapshot(native_frame(false)) });
    all.push_back({ "alternate_screen", accepted_snapshot(alternate_frame()) });
    // No extent is set and rows 1 and 2 have no cells, so the sweep also meets empty rows inside
    // the grid.
    Terminal_canvas_frame plain = screen_frame(4, 6);
    plain.cells = { { 0, 0, 2, 0, line_text(0) }, { 3, 0, 2, 0, line_text(3) } };
    all.push_back({ "without_extent", accepted_snapshot(plain) });
    // Non-fatal, so a rejected frame is reported by name and the list is still returned; the sweep
    // asserts again before dereferencing.
    for (const Fixture& fixture : all)
        EXPECT_TRUE(fixture.snapshot) << fixture.name;
    return all;
}

// The text each absolute line shows, from the snapshot and its coverage.
std::map<std::int64_t, QString> line_texts(const Terminal_render_snapshot& s)
{
    // Keyed by 64-bit line number, because the first line plus a row is computed in 64 bits.
    std::map<std::int64_t, QString> texts;
    const auto collect = [&texts](const Terminal_render_snapshot& x) {
        for (const Terminal_render_cell& cell : x.cells) {
            const std::int64_t line = render_snapshot_first_line(x) + cell.row;
            // Only the leading cell of a line counts: it must start in column 0 or 1 and not be a
            // continuation. Keeping the first text found is what gives the earlier collect call
            // precedence.
            if (!cell.continuation && cell.column <= 1 && !texts.contains(line))
                texts[line] = cell.text.to_string();
        }
    };
    // The snapshot's own rows win over the coverage where both hold a line.
    collect(s);
    // A snapshot may have no coverage, in which case the map holds just its own rows.
    if (s.coverage_snapshot)
        collect(*s.coverage_snapshot);
    return texts;
}

// Checks a window against the lines it claims to show.
void expect_window_shows_its_lines(
    const Terminal_render_snapshot& base, const Terminal_render_snapshot& window, int rows)
{
    // Guards the row_map indexing below. A fatal failure leaves only this helper, so the calling
    // test carries on with its next window.
    ASSERT_EQ(window.row_map.size(), static_cast<std::size_t>(rows));
    const std::map<std::int64_t, QString> texts = line_texts(base);
    // Keyed by window row rather than by line, since blank rows share the line value -1.
    std::map<std::int32_t, QString> shown_by_row;
    for (const Terminal_render_cell& cell : window.cells) {
        if (!cell.continuation && cell.column <= 1 && !shown_by_row.contains(cell.row))
            shown_by_row[cell.row] = cell.text.to_string();
    }
    for (int i = 0; i < rows; ++i) {
        // A blank row has line -1, which is no key in texts, so the expected text is empty. The
        // same comparison catches stray cells drawn on a blank row.
        const std::int32_t line = window.row_map[static_cast<std::size_t>(i)];
        const QString shown = shown_by_row.contains(i) ? shown_by_row[i] : QString();
        const auto expected = texts.find(line);
        EXPECT_EQ(shown, expected == texts.end() ? QString() : expected->second)
            << "row " << i << " line " << line;
        // Provenance may be missing altogether, as happens when coverage rows carry no identities.
        // When present it has an entry for the row, and its line must equal the row map, -1
        // included.
        if (!window.visible_line_provenance.empty()) {
            EXPECT_EQ(window.visible_line_provenance[static_cast<std::size_t>(i)].line, line);
        }
    }
}

// Runs the text check on the windows the sweep cuts from the fixtures. The temporary vector lives
// until the loop ends, so base stays valid inside the callback.
TEST(Presented_snapshot_requests, every_window_fails_or_validates_and_is_answered_alike)
{
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        ASSERT_TRUE(fixture.snapshot);
        const Terminal_render_snapshot& base = *fixture.snapshot;
        const int cut = sweep_presented_requests(
            fixture.snapshot, [&base](const Terminal_render_snapshot& window, int rows) {
                expect_window_shows_its_lines(base, window, rows);
            });
        // Without this a fixture whose requests were all refused would pass with nothing checked.
        EXPECT_GT(cut, 0);
    }
}

// The first two comparisons are of pointers: the very same object must come back, not an equal
// copy. A row count of 0 and an offset of -1 stand for the snapshot's own values, here 4 and 0.
TEST(Presented_snapshot_reuse, the_identity_window_is_the_snapshot_unless_an_overlay_needs_it)
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    frame.cells = { { 1, 0, 2, 0, line_text(9) } };
    set_extent(frame, 8, 0);
    const Snapshot plain = accepted_snapshot(frame);
    ASSERT_TRUE(plain);
    EXPECT_EQ(make_presented_snapshot(plain, 0, -1), plain);
    EXPECT_EQ(make_presented_snapshot(plain, 4, 0), plain);

    // Adding an overlay is the only change to the frame, so it alone accounts for the new object
    // below.
    frame.selection = overlay(4, 10, 0, 1, true);
    const Snapshot selected = accepted_snapshot(frame);
    ASSERT_TRUE(selected);
    const Snapshot window = make_presented_snapshot(selected, 0, -1);
    ASSERT_TRUE(window);
    EXPECT_NE(window, selected);
    ASSERT_TRUE(window->selection);
    EXPECT_EQ(
        window->selection->presentation, (terminal_touch_selection_presentation_t { 2, 4, 0 }));
    // The copy differs in the overlay's presentation value; rows, spans, endpoints and provenance
    // must come through the identity window unchanged.
    EXPECT_EQ(window->selection->rows, selected->selection->rows);
    EXPECT_EQ(window->selection->spans, selected->selection->spans);
    EXPECT_EQ(window->selection->start, selected->selection->start);
    EXPECT_EQ(window->selection->end, selected->selection->end);
    EXPECT_EQ(window->selection_spans, selected->selection_spans);
    EXPECT_EQ(window->visible_line_provenance, selected->visible_line_provenance);
    EXPECT_EQ(validate_render_snapshot(*window), Defect::none);
}

TEST(Presented_snapshot_rows, upper_rows_come_from_the_coverage_and_rows_past_the_content_are_blank)
{
    const Snapshot snapshot = content_tail();
    // 24 rows at the tail: T = max(0, 24 + 95 - 108) + 108 = 119, lines 95..118.
    const Snapshot window = make_presented_snapshot(snapshot, 24, 0);
    ASSERT_TRUE(window);
    std::vector<std::int32_t> expected;
    for (int i = 0; i < 24; ++i)
        expected.push_back(95 + i < 108 ? 95 + i : -1);
    EXPECT_EQ(window->row_map, expected);
    // The snapshot's two styles come first and the coverage's two are appended, so a coverage
    // style index is raised by 2: index 1 becomes 3.
    EXPECT_EQ(window->styles.size(), 4U);
    for (const Terminal_render_cell& cell : window->cells) {
        // Content fills 108 - 95 = 13 rows, so a cell on row 13 or later would be text from past
        // the content end.
        EXPECT_LT(cell.row, 13);
        // Coverage cells use the coverage's styles, after the snapshot's two.
        if (cell.row < 5) {
            EXPECT_EQ(cell.style_index, 3U);
        }
    }
    EXPECT_EQ(window->visible_line_provenance[0],
        snapshot->coverage_snapshot->visible_line_provenance[15]);
    EXPECT_EQ(window->visible_line_provenance[5], snapshot->visible_line_provenance[0]);
    EXPECT_EQ(
        window->visible_line_provenance[20], (Terminal_render_line_provenance { -1, 0, 0, 0, 0 }));
    // The screen's spans move with their rows, their absolute rows stay; the span and the end
    // on screen row 9 (line 109, past the content) are not shown.
    ASSERT_EQ(window->selection_spans.size(), 1U);
    // The span sits on screen row 1: its window row becomes 1 + 5 = 6, while start_line stays 100
    // + 1 = 101.
    EXPECT_EQ(window->selection_spans[0].row, 6);
    EXPECT_EQ(window->selection_spans[0].start_line, 101);
    ASSERT_TRUE(window->selection);
    EXPECT_EQ(window->selection->rows.size(), 24U);
    // Row identities travel with their source: 5015 belongs to coverage row 15 and 1000 to screen
    // row 0. Blank rows get a default row, so they carry no identity that could match a real line.
    EXPECT_EQ(window->selection->rows[0].identity, 5015U);
    EXPECT_EQ(window->selection->rows[5].identity, 1000U);
    EXPECT_EQ(window->selection->rows[23], terminal_selection_row_t {});
    EXPECT_EQ(window->selection->start, (terminal_canvas_selection_endpoint_t { 6, 2, true }));
    // An endpoint on a line that is not shown is marked absent instead of being moved to the
    // nearest visible row.
    EXPECT_FALSE(window->selection->end.present);
    EXPECT_EQ(
        window->selection->spans, (std::vector<terminal_canvas_selection_span_t> { { 6, 2, 3 } }));
    EXPECT_EQ(validate_render_snapshot(*window), Defect::none);

    // Without the coverage the lines above the screen are held nowhere.
    EXPECT_FALSE(make_presented_snapshot(content_tail({ .coverage_rows = 0 }), 24, 0));
    EXPECT_FALSE(render_snapshot_presentable(*content_tail({ .coverage_rows = 0 }), 24, 0));
}

// Provenance and spans are dropped for the whole window as soon as one shown row lacks an
// identity, even though the screen rows have theirs. The overlay object itself remains, with an
// empty row entry for coverage rows.
TEST(Presented_snapshot_rows, rows_of_a_coverage_without_an_overlay_leave_the_window_without_spans)
{
    const Snapshot snapshot = content_tail({ .coverage_selection = false });
    // Lines 95..107: the coverage's rows carry no row identities, so neither does the window.
    const Snapshot mixed = make_presented_snapshot(snapshot, 24, 0);
    ASSERT_TRUE(mixed);
    EXPECT_TRUE(mixed->visible_line_provenance.empty());
    EXPECT_TRUE(mixed->selection_spans.empty());
    ASSERT_TRUE(mixed->selection);
    EXPECT_EQ(mixed->selection->rows.size(), 24U);
    EXPECT_EQ(mixed->selection->rows[0], terminal_selection_row_t {});
    EXPECT_EQ(validate_render_snapshot(*mixed), Defect::none);
    // Lines 100..107 are the screen's own: identities and spans stay.
    const Snapshot own = make_presented_snapshot(snapshot, 8, 0);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->visible_line_provenance.size(), 8U);
    EXPECT_EQ(own->selection_spans.size(), 1U);
    EXPECT_EQ(validate_render_snapshot(*own), Defect::none);
}

TEST(Presented_snapshot_rows, a_coverage_of_another_frame_is_not_used)
{
    Terminal_render_snapshot snapshot = *content_tail();
    // The coverage is reached through a pointer to const, so it is copied, changed and put back
    // into the copied snapshot; the accepted original is left as it was.
    auto coverage = std::make_shared<Terminal_render_snapshot>(*snapshot.coverage_snapshot);
    coverage->publication_generation += 1;
    snapshot.coverage_snapshot = coverage;
    EXPECT_FALSE(render_snapshot_presentable(snapshot, 24, 0));
    // Control case: the unmodified snapshot can be presented at the same size, so the refusal
    // above comes from the changed generation.
    EXPECT_TRUE(render_snapshot_presentable(*content_tail(), 24, 0));
    // Lines 100..107 are the screen's own.
    EXPECT_TRUE(render_snapshot_presentable(snapshot, 8, 0));
}

// Id 4 is used by the snapshot and by its coverage for different links, so merging without
// renumbering would point coverage cells at the wrong target. The snapshot's id is kept, and the
// coverage's 4 and 9 become 5 and 6.
TEST(Presented_snapshot_rows, coverage_hyperlinks_get_new_ids)
{
    Terminal_render_snapshot snapshot = *content_tail();
    snapshot.hyperlinks = { { 4, "own", {} } };
    auto coverage = std::make_shared<Terminal_render_snapshot>(*snapshot.coverage_snapshot);
    coverage->hyperlinks = { { 4, "a", {} }, { 9, "b", {} } };
    // Alternating ids by row parity lets two neighbouring window rows check both translations.
    for (Terminal_render_cell& cell : coverage->cells)
        cell.hyperlink_id = cell.row % 2 == 0 ? 4 : 9;
    snapshot.coverage_snapshot = coverage;
    const Snapshot window =
        make_presented_snapshot(std::make_shared<Terminal_render_snapshot>(snapshot), 24, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->hyperlinks,
        (std::vector<Terminal_render_hyperlink_metadata> {
            { 4, "own", {} }, { 5, "a", {} }, { 6, "b", {} } }));
    // Row 0 shows coverage row 15 (odd: id 9), row 1 coverage row 16 (even: id 4).
    for (const Terminal_render_cell& cell : window->cells) {
        if (cell.row == 0) {
            EXPECT_EQ(cell.hyperlink_id, 6U);
        }
        if (cell.row == 1) {
            EXPECT_EQ(cell.hyperlink_id, 5U);
        }
    }
}

TEST(Presented_snapshot_requests, offsets_are_clamped_and_bad_requests_fail)
{
    // The coverage holds the whole history, lines 0..99.
    const Snapshot snapshot = content_tail({ .coverage_start = 0, .coverage_rows = 100 });
    // Largest offset for 10 rows: T = 108, so 98.
    const Snapshot top = make_presented_snapshot(snapshot, 10, 500);
    ASSERT_TRUE(top);
    // An offset of 500 is reduced to 98 rather than refused: the window then begins at 108 - 10 -
    // 98 = 0, the oldest line.
    EXPECT_EQ(top->viewport.offset_from_tail, 98);
    EXPECT_FALSE(top->viewport.at_tail);
    EXPECT_EQ(top->row_map.front(), 0);
    EXPECT_EQ(validate_render_snapshot(*top), Defect::none);
    // Without that coverage the top of the history is held nowhere.
    EXPECT_FALSE(make_presented_snapshot(content_tail(), 10, 500));
    // Only -1 has a special meaning among negative offsets, so -2 is refused and not clamped to 0.
    // A negative row count and a null snapshot also give no window.
    EXPECT_FALSE(make_presented_snapshot(snapshot, 10, -2));
    EXPECT_FALSE(make_presented_snapshot(snapshot, -1, 0));
    EXPECT_FALSE(make_presented_snapshot(nullptr, 0, -1));
    EXPECT_FALSE(render_snapshot_presentable(*snapshot, 10, -2));
    // The offset is acceptable here, so the refusal is due to the row count alone.
    EXPECT_FALSE(render_snapshot_presentable(*snapshot, -1, -1));
}

// A window can be passed back in as a snapshot. Requests matching it return the same object;
// others are cut again from its source, because the window itself holds only its own 12 rows.
TEST(Presented_snapshot_requests, a_presented_snapshot_answers_its_own_request_and_defers_others)
{
    const Snapshot snapshot = content_tail();
    const Snapshot window = make_presented_snapshot(snapshot, 12, 3);
    ASSERT_TRUE(window);
    // Row count 0 and offset -1 are resolved against the window first, here to 12 and 3, so these
    // three requests are one and the same.
    EXPECT_EQ(make_presented_snapshot(window, 12, 3), window);
    EXPECT_EQ(make_presented_snapshot(window, 0, 3), window);
    EXPECT_EQ(make_presented_snapshot(window, 12, -1), window);
    const Snapshot other = make_presented_snapshot(window, 14, -1);
    ASSERT_TRUE(other);
    // The new window refers to the original snapshot, so repeated requests do not build a chain of
    // windows.
    EXPECT_EQ(other->source, snapshot);
    // The source's own offset (0) stands for -1.
    EXPECT_EQ(other->viewport.offset_from_tail, 0);
}

TEST(Presented_snapshot_cursor, the_cursor_follows_its_line_or_is_hidden)
{
    // The frame's cursor is on screen row 2, line 102.
    const Snapshot snapshot = content_tail();
    const Snapshot tall = make_presented_snapshot(snapshot, 24, 0);
    ASSERT_TRUE(tall);
    EXPECT_EQ(tall->cursor.row, 7);
    EXPECT_TRUE(tall->cursor.visible);
    // Lines 62..71 of a coverage holding all history: line 102 is below the window.
    const Snapshot above = make_presented_snapshot(
        content_tail({ .coverage_start = 0, .coverage_rows = 100 }), 10, 36);
    ASSERT_TRUE(above);
    // The first line is 108 - 10 - 36 = 62. The cursor row is still reported as 102 - 62 = 40,
    // beyond the window's 10 rows, so readers have to test visible before using it as an index.
    EXPECT_EQ(above->row_map.front(), 62);
    EXPECT_EQ(above->cursor.row, 40);
    EXPECT_FALSE(above->cursor.visible);
    EXPECT_EQ(validate_render_snapshot(*above), Defect::none);

    // A cursor on a line past the content end is hidden with row -1.
    Terminal_canvas_frame frame = content_tail_frame({ .content_end = 101 });
    frame.cursor.row = 1;
    // The extent is set again after the cursor has changed, the same order the frame builders
    // above follow.
    set_extent(frame, 100, 0);
    const Snapshot blank_line = accepted_snapshot(frame);
    ASSERT_TRUE(blank_line);
    const Snapshot window = make_presented_snapshot(blank_line, 12, 0);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->cursor.row, -1);
    EXPECT_FALSE(window->cursor.visible);

    // The presentation decides whether the cursor shows.
    frame = content_tail_frame();
    frame.presentation->logical_cursor_visible = false;
    const Snapshot hidden = make_presented_snapshot(accepted_snapshot(frame), 24, 0);
    ASSERT_TRUE(hidden);
    // A cursor hidden by the presentation keeps its mapped row; only the visible flag changes.
    // That differs from a cursor past the content, whose row becomes -1.
    EXPECT_EQ(hidden->cursor.row, 7);
    EXPECT_FALSE(hidden->cursor.visible);
}

// Column 500 lies far outside the grid, which is accepted because the cursor is hidden. The window
// must keep it hidden and still validate, although the content-tail presentation otherwise decides
// on visibility.
TEST(Presented_snapshot_cursor, a_hidden_frame_cursor_off_the_grid_stays_hidden)
{
    Terminal_canvas_frame frame = content_tail_frame();
    frame.cursor = { 2, 500, 0, false, false };
    set_extent(frame, 100, 0);
    const Snapshot snapshot = accepted_snapshot(frame);
    ASSERT_TRUE(snapshot);
    const Snapshot window = make_presented_snapshot(snapshot, 24, 0);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->cursor.visible);
    EXPECT_EQ(validate_render_snapshot(*window), Defect::none);
}

// The requested offset of 3 is ignored, since this screen has no history. The five rows stay at
// the top and the three extra rows are blank below them, so the cursor keeps row 4.
TEST(Presented_snapshot_rows, the_alternate_screen_shows_its_rows_from_the_top)
{
    const Snapshot snapshot = accepted_snapshot(alternate_frame());
    ASSERT_TRUE(snapshot);
    const Snapshot window = make_presented_snapshot(snapshot, 8, 3);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->viewport.offset_from_tail, 0);
    EXPECT_EQ(window->row_map, (std::vector<std::int32_t> { 0, 1, 2, 3, 4, -1, -1, -1 }));
    EXPECT_EQ(window->cursor.row, 4);
    EXPECT_TRUE(window->cursor.visible);
    EXPECT_EQ(validate_render_snapshot(*window), Defect::none);
}

// History as deep as a frame may carry: 2147483648 - 24 rows. Lines, totals and offsets pass
// the 32-bit range; row map entries still fit it.
Terminal_canvas_frame deepest_history_frame(bool content_tail_policy)
{
    constexpr int k_rows = 24;
    // Together with 24 screen rows this makes 2147483648 lines, one more than a 32-bit int can
    // count, while the last line index, 2147483647, is exactly the largest one it can hold.
    constexpr int k_scrollback = 2147483624;
    Terminal_canvas_frame frame = screen_frame(k_rows, 32);
    // The last screen row is left without text, matching the content end of scrollback + 23 set
    // below.
    for (int row = 0; row < k_rows - 1; ++row) {
        const QString text = line_text(std::int64_t { k_scrollback } + row);
        frame.cells.push_back({ row, 0, static_cast<int>(text.size()), 0, text });
    }
    frame.cursor = { 22, 20, 0, true, false };
    set_extent(frame, k_scrollback, 0);
    Terminal_canvas_presentation presentation;
    presentation.covered_rows = k_rows;
    presentation.visible_rows = 1000;
    presentation.logical_cursor_visible = true;
    if (content_tail_policy) {
        presentation.policy = 1;
        // This sum is exactly 2147483647; adding one more would overflow the int expression.
        presentation.content_end_row_exclusive = k_scrollback + 23;
        presentation.clear_page_start_row = k_scrollback;
    }
    frame.presentation = presentation;
    frame.selection = overlay(k_rows, 32, 0, 10, true);
    Terminal_canvas_row_coverage coverage;
    coverage.start_row = k_scrollback - 1000;
    coverage.row_count = 1000;
    coverage.styles = { { 0, 0, 0 } };
    for (int row = 0; row < 1000; ++row) {
        const QString text = line_text(std::int64_t { coverage.start_row } + row);
        coverage.cells.push_back({ row, 0, static_cast<int>(text.size()), 0, text });
    }
    coverage.selection = overlay(1000, 32, k_rows, 5000, false);
    frame.row_coverage = coverage;
    return frame;
}

// Runs both policies, since they place the tail differently. The content tail pads below the
// content, so 1000 rows fit at offset 0, whereas the native window has to be filled with lines
// that exist.
TEST(Presented_snapshot_deep_history, a_thousand_rows_over_the_deepest_history)
{
    for (const bool content_tail_policy : { true, false }) {
        SCOPED_TRACE(content_tail_policy ? "content tail" : "native");
        const Snapshot snapshot = accepted_snapshot(deepest_history_frame(content_tail_policy));
        ASSERT_TRUE(snapshot);
        int cut = 0;
        // The values sit on both sides of the limits: 976 is 1000 - 24, 1000 is the coverage
        // depth, and the last three are near or beyond the largest offset.
        for (const int offset : { -1, 0, 1, 23, 24, 975, 976, 977, 999, 1000, 1001, 2000,
                 2147483623, 2147483624, std::numeric_limits<int>::max() }) {
            SCOPED_TRACE(offset);
            const Snapshot window = make_presented_snapshot(snapshot, 1000, offset);
            // The cheap check has to agree for refused offsets too, so it is compared before the
            // null test skips them.
            EXPECT_EQ(render_snapshot_presentable(*snapshot, 1000, offset), window != nullptr);
            if (!window)
                continue;
            ++cut;
            EXPECT_EQ(validate_render_snapshot(*window), Defect::none);
            EXPECT_TRUE(render_snapshot_visible_line_provenance_is_valid(*window));
            expect_window_shows_its_lines(*snapshot, *window, 1000);
            // The surface is 32 columns of 8 by 1000 rows of 16, just large enough to lay out the
            // whole window.
            const Terminal_render_frame frame = build_terminal_render_frame(window.get(),
                QSizeF(256, 16000), { 8, 16, 12, 4 }, {}, true, nullptr, { true, true });
            EXPECT_EQ(frame.row_descriptor_count, 1000);
            // The drawing stage must carry these very large line numbers through unchanged.
            for (const Terminal_render_text_run& run : frame.text_runs)
                EXPECT_EQ(run.source_line, window->row_map[static_cast<std::size_t>(run.row)]);
        }
        if (content_tail_policy) {
            const Snapshot tail = make_presented_snapshot(snapshot, 1000, 0);
            ASSERT_TRUE(tail);
            // The tail is max(0, 1000 + 2147483624 - 2147483647) + 2147483647 = 2147484624, past
            // the 32-bit range. Taking 1000 rows off gives the first screen line again, so row 22
            // is the last with text and row 23 is blank.
            EXPECT_EQ(tail->row_map[0], 2147483624);
            EXPECT_EQ(tail->row_map[22], 2147483646);
            EXPECT_EQ(tail->row_map[23], -1);
            EXPECT_EQ(tail->cursor.row, 22);
            EXPECT_TRUE(tail->cursor.visible);
            // The window may stand as high as the whole history: T - n = 2147483624.
            const Snapshot top = make_presented_snapshot(snapshot, 1000, 1000);
            ASSERT_TRUE(top);
            // One thousand lines higher, the window starts at the coverage's first line; a further
            // step up would need a line that is held nowhere.
            EXPECT_EQ(top->row_map[0], 2147482624);
        } else {
            // A native window starts at scrollback - offset. At offset 0 it would run far past the
            // screen's 24 lines, so it is refused; at 976 it starts at 2147482648 and its row 999
            // is the very last line.
            EXPECT_FALSE(make_presented_snapshot(snapshot, 1000, 0));
            const Snapshot window = make_presented_snapshot(snapshot, 1000, 976);
            ASSERT_TRUE(window);
            EXPECT_EQ(window->row_map[999], 2147483647);
            EXPECT_EQ(window->cursor.row, 998);
        }
        EXPECT_GT(cut, 0);
    }
}

} // namespace
