// The render snapshot of a frame: what building resolves, the text of a flat cell, and every
// defect code of validation on crafted snapshots, in the order the checks run.
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "render_test_frames.h"

#include <QImage>

#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;
using Defect = Terminal_render_snapshot_defect;
using Kind = Terminal_render_text_kind;
using Class = Terminal_content_class;

// Builds render snapshots from small canvas frames and checks the resolved fields, sorts cell
// texts into kinds and classes from one table, and damages a valid snapshot in one way per entry
// of a second table to see which defect is reported. Each validation case starts from a fresh
// base_snapshot(), so no change reaches another case, and its lambdas address cells by their index
// in that snapshot. Changing the cells there means going through those indexes again. The function
// below turns a case name into one GoogleTest accepts, with "_" for whatever is neither letter nor
// digit.
std::string param_name(std::string name)
{
    for (char& c : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // outside ASCII may have.
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

TEST(Render_snapshot_building, a_frame_without_cells_gives_an_empty_valid_snapshot)
{
    const std::shared_ptr<const Terminal_render_snapshot> snapshot =
        accepted_snapshot(screen_frame(24, 80));
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->cells.empty());
    // One range from row 0 with a count of 24: the whole screen is dirty, even though it holds no
    // cells.
    EXPECT_EQ(
        snapshot->dirty_row_ranges, (std::vector<Terminal_render_dirty_row_range> { { 0, 24 } }));
    EXPECT_EQ(snapshot->viewport, (Terminal_render_viewport { 0, 0, 24, 0, true, 0, 0, 0 }));
    ASSERT_EQ(snapshot->styles.size(), 1U);
    // Style 0 has to be the plain default style; validation refuses one with attributes or a
    // colour of its own.
    EXPECT_EQ(snapshot->styles.front(), Terminal_text_style {});
    // Provenance comes with a selection overlay, and this frame has none.
    EXPECT_TRUE(snapshot->visible_line_provenance.empty());
    EXPECT_FALSE(snapshot->coverage_snapshot);
}

TEST(Render_snapshot_building, a_wide_cell_becomes_an_owner_and_its_continuations)
{
    Terminal_canvas_frame frame = screen_frame(2, 10);
    frame.styles.push_back({ 0xFF112233, 0xFF445566, 0x20 });
    // A source cell is row, column, width, style index and text. The ideograph fills the last two
    // columns, 8 and 9, of a grid 10 wide, so its continuation still fits.
    frame.cells = { { 0, 8, 2, 1, QStringLiteral("中") }, { 1, 0, 3, 0, QStringLiteral("abc") } };
    const std::shared_ptr<const Terminal_render_snapshot> snapshot = accepted_snapshot(frame);
    ASSERT_TRUE(snapshot);
    // Each source cell yields as many snapshot cells as it is wide: 2 + 3 = 5. Indexes 0 and 1 are
    // the ideograph and its continuation, 2 to 4 are "abc" and its two.
    ASSERT_EQ(snapshot->cells.size(), 5U);
    const Terminal_render_cell& owner = snapshot->cells[0];
    EXPECT_EQ(owner.column, 8);
    EXPECT_EQ(owner.width, 2);
    EXPECT_EQ(owner.text.kind, Kind::bmp);
    EXPECT_EQ(owner.content_class, Class::non_ascii);
    const Terminal_render_cell& continuation = snapshot->cells[1];
    EXPECT_TRUE(continuation.continuation);
    EXPECT_EQ(continuation.column, 9);
    EXPECT_EQ(continuation.width, 0);
    // A continuation repeats the style of its owner, though it has no text; a different style or
    // hyperlink id would fail validation as inconsistent_wide_cell.
    EXPECT_EQ(continuation.style_index, 1U);
    EXPECT_EQ(continuation.text.kind, Kind::empty);
    EXPECT_EQ(snapshot->cells[2].text.to_string(), QStringLiteral("abc"));
    EXPECT_EQ(snapshot->cells[4].column, 2);
    EXPECT_EQ(snapshot->styles[1],
        (Terminal_text_style { { Terminal_render_color_kind::rgba, 0, 0xFF112233 },
            { Terminal_render_color_kind::rgba, 0, 0xFF445566 }, 0x20 }));
}

TEST(Render_snapshot_building, the_cursor_shape_keeps_bar_and_underline_only)
{
    // Each pair is the shape in the frame and the shape expected in the snapshot: 1 and 2 pass
    // through, and a value outside the known ones, such as 7, falls back to 0.
    for (const auto& [shape, expected] : std::vector<std::pair<std::uint32_t, std::int32_t>> {
             { 0, 0 }, { 1, 1 }, { 2, 2 }, { 7, 0 } }) {
        Terminal_canvas_frame frame = screen_frame(3, 5);
        frame.cursor = { 1, 2, shape, true, false };
        EXPECT_EQ(make_render_snapshot(frame)->cursor,
            (Terminal_render_snapshot_cursor { 1, 2, expected, true, false }))
            << shape;
    }
}

TEST(Render_snapshot_building, the_later_of_two_slices_on_a_row_is_kept)
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    QImage first(8, 8, QImage::Format_RGBA8888_Premultiplied);
    first.fill(Qt::red);
    QImage second(16, 8, QImage::Format_RGBA8888_Premultiplied);
    second.fill(Qt::blue);
    // Both slices lie on row 2, at columns 1 and 3, with content keys 5 and 6, so the column and
    // key checked below show which of them survived.
    frame.images =
        Terminal_canvas_images { 1, 0, { { 2, 1, 8, 16, 5, first }, { 2, 3, 8, 16, 6, second } } };
    const std::shared_ptr<const Terminal_render_snapshot> snapshot = make_render_snapshot(frame);
    // The slices are indexed by row, one entry for each of the 4 rows, and a row without an image
    // has an empty entry.
    ASSERT_EQ(snapshot->image_slices.size(), 4U);
    ASSERT_TRUE(snapshot->image_slices[2]);
    EXPECT_EQ(snapshot->image_slices[2]->column, 3);
    EXPECT_EQ(snapshot->image_slices[2]->content_key, 6U);
    // QImage copies that share their pixels share the cache key as well, so equal keys show that
    // the image was passed on without being redrawn or detached.
    EXPECT_EQ(snapshot->image_slices[2]->cache_key, second.cacheKey());
    EXPECT_FALSE(snapshot->image_slices[0]);

    // Images of another status or version carry no slices.
    frame.images->status = 1;
    EXPECT_TRUE(make_render_snapshot(frame)->image_slices.empty());
}

TEST(Render_snapshot_building, a_selection_overlay_gives_provenance_and_spans_by_absolute_line)
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    frame.selection = overlay(4, 10, 0, 1000, true);
    frame.selection->presentation = terminal_touch_selection_presentation_t { 2, 4, 0 };
    set_extent(frame, 50, 20);
    const std::shared_ptr<const Terminal_render_snapshot> snapshot = accepted_snapshot(frame);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->visible_line_provenance.size(), 4U);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(snapshot->visible_line_provenance[static_cast<std::size_t>(row)],
            (Terminal_render_line_provenance { 30 + row, 1000U + row, 5, 0, 0 }));
    }
    EXPECT_EQ(snapshot->selection_spans,
        (std::vector<Terminal_render_selection_span> {
            { 31, 2, 31, 5, 1, 1, 2, 3 }, { 33, 0, 33, 4, 1, 3, 0, 4 } }));
    ASSERT_TRUE(snapshot->selection);
    // The frame's overlay had a presentation, but the selection kept in the snapshot comes without
    // it.
    EXPECT_FALSE(snapshot->selection->presentation);
    EXPECT_TRUE(render_snapshot_visible_line_provenance_is_valid(*snapshot));
    EXPECT_EQ(snapshot->viewport.offset_from_tail, 20);
    EXPECT_FALSE(snapshot->viewport.at_tail);

    // The extent stays as it was, so it is the overlay, not the scroll position, that brings
    // provenance and spans.
    frame.selection.reset();
    const std::shared_ptr<const Terminal_render_snapshot> plain = accepted_snapshot(frame);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->visible_line_provenance.empty());
    EXPECT_TRUE(plain->selection_spans.empty());
}

TEST(Render_snapshot_building, presentation_and_row_coverage_fill_the_viewport_block)
{
    const std::shared_ptr<const Terminal_render_snapshot> snapshot =
        accepted_snapshot(content_tail_frame());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->viewport, (Terminal_render_viewport { 0, 100, 10, 0, true, 1, 108, 95 }));
    EXPECT_EQ(snapshot->content_end_row_in_grid, 8);
    EXPECT_EQ(snapshot->presentation_clear_page_start_row, 95);
    EXPECT_EQ(snapshot->presentation_visible_rows, 24);
    EXPECT_EQ(snapshot->uncovered_rows, 0);

    const std::shared_ptr<const Terminal_render_snapshot>& coverage = snapshot->coverage_snapshot;
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->rows, 20);
    EXPECT_EQ(coverage->columns, 20);
    EXPECT_EQ(render_snapshot_first_line(*coverage), 80);
    EXPECT_FALSE(coverage->cursor.visible);
    // Coverage does not nest: the snapshot that fills the rows around the viewport has no coverage
    // of its own, and its cursor is hidden so that only the main snapshot shows one.
    EXPECT_FALSE(coverage->coverage_snapshot);
    EXPECT_EQ(coverage->viewport.content_tail, 0);
    EXPECT_EQ(coverage->styles.size(), 2U);
    EXPECT_EQ(coverage->cells.front().text.to_string(), line_text(80));
    EXPECT_EQ(coverage->frame_sequence, snapshot->frame_sequence);
    EXPECT_TRUE(render_snapshot_visible_line_provenance_is_valid(*coverage));
    // The coverage is a full snapshot by itself and has to satisfy the same validation as the one
    // that holds it.
    EXPECT_EQ(validate_render_snapshot(*coverage), Defect::none);

    // Without a presentation record the extent alone says nothing about the content tail.
    Terminal_canvas_frame native = content_tail_frame();
    // Only the presentation record is removed; the rest of the frame stays, so the missing
    // coverage and content tail below follow from that alone.
    native.presentation.reset();
    const std::shared_ptr<const Terminal_render_snapshot> plain = accepted_snapshot(native);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->viewport.content_tail, 0);
    EXPECT_FALSE(plain->coverage_snapshot);
    EXPECT_TRUE(plain->logical_cursor_visible);
}

TEST(Render_snapshot_building, a_copy_owns_its_texts_and_shares_its_slices)
{
    Terminal_canvas_frame frame = content_tail_frame();
    QImage image(8, 8, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::green);
    frame.images = Terminal_canvas_images { 1, 0, { { 1, 0, 8, 16, 3, image } } };
    const std::shared_ptr<const Terminal_render_snapshot> snapshot = accepted_snapshot(frame);
    ASSERT_TRUE(snapshot);
    const Terminal_render_snapshot copy = *snapshot;
    ASSERT_EQ(copy.cells.size(), snapshot->cells.size());
    // Only the string kind keeps its text behind a pointer. The assertion comes first because the
    // next lines compare and follow that pointer, which an inline kind does not need.
    ASSERT_EQ(copy.cells.front().text.kind, Kind::string);
    // Different addresses with equal contents show a deep copy: a change to the text of one
    // snapshot cannot show up in the other.
    EXPECT_NE(copy.cells.front().text.string.get(), snapshot->cells.front().text.string.get());
    EXPECT_EQ(*copy.cells.front().text.string, *snapshot->cells.front().text.string);
    EXPECT_EQ(copy.image_slices[1], snapshot->image_slices[1]);
    // This compares pointers, so the copy refers to the very same coverage snapshot and copying
    // stays cheap however many rows it has.
    EXPECT_EQ(copy.coverage_snapshot, snapshot->coverage_snapshot);
    EXPECT_EQ(validate_render_snapshot(copy), Defect::none);
}

// The input is the text, its width in columns and the blank flag; the rest is what
// from_source_cell should make of them. The name only labels the case in the test output.
struct Text_case {
    std::string name;
    QString text;
    int width;
    bool blank;
    Kind kind;
    Class content_class;
};

class Render_cell_text : public testing::TestWithParam<Text_case> { };

TEST_P(Render_cell_text, kind_and_content_class)
{
    const Text_case& c = GetParam();
    const Terminal_render_cell_text text =
        Terminal_render_cell_text::from_source_cell(c.text, c.width, c.blank);
    EXPECT_EQ(text.kind, c.kind);
    // The class is worked out from the stored text, not the source, so a blank cell counts as
    // empty even when its source text is "x".
    EXPECT_EQ(terminal_content_class_of(text), c.content_class);
    EXPECT_EQ(text.to_string(), c.kind == Kind::empty ? QString() : c.text);
}

// A single printable ASCII unit is stored inline only at width 1: "A" over two columns becomes a
// string. One unit from U+0080 up is inline at width 1 or 2, but not 3, and even the control
// U+0085 counts as such. A combining mark alone, a lone surrogate, an ASCII control and longer
// text need a string; the emoji is one character but two UTF-16 units. The blank flag wins over
// the text. The class looks at the characters only, so both "A" and "ab" as strings stay
// printable_ascii.
INSTANTIATE_TEST_SUITE_P(Cases, Render_cell_text,
    testing::Values(
        Text_case { "a", QStringLiteral("a"), 1, false, Kind::ascii, Class::printable_ascii },
        Text_case { "e_acute", QStringLiteral("\u00E9"), 1, false, Kind::bmp, Class::non_ascii },
        Text_case { "combining_acute_alone", QStringLiteral("\u0301"), 1, false, Kind::string,
            Class::non_ascii },
        Text_case {
            "box_horizontal", QStringLiteral("\u2500"), 1, false, Kind::bmp, Class::non_ascii },
        Text_case {
            "bell", QStringLiteral("\a"), 1, false, Kind::string, Class::ascii_with_controls },
        Text_case {
            "delete", QStringLiteral("\x7F"), 1, false, Kind::string, Class::ascii_with_controls },
        Text_case { "c1_control", QStringLiteral("\u0085"), 1, false, Kind::bmp, Class::non_ascii },
        Text_case {
            "two_letters", QStringLiteral("ab"), 1, false, Kind::string, Class::printable_ascii },
        Text_case { "letter_in_two_columns", QStringLiteral("A"), 2, false, Kind::string,
            Class::printable_ascii },
        Text_case { "ideograph_in_two_columns", QStringLiteral("中"), 2, false, Kind::bmp,
            Class::non_ascii },
        Text_case { "ideograph_in_three_columns", QStringLiteral("中"), 3, false, Kind::string,
            Class::non_ascii },
        Text_case {
            "emoji_pair", QStringLiteral("\U0001F600"), 2, false, Kind::string, Class::non_ascii },
        Text_case {
            "lone_surrogate", QString(QChar(0xD800)), 1, false, Kind::string, Class::non_ascii },
        Text_case { "blank", QStringLiteral("x"), 1, true, Kind::empty, Class::empty },
        Text_case { "empty", QString(), 1, false, Kind::empty, Class::empty },
        Text_case { "letter_and_mark", QStringLiteral("e\u0301"), 1, false, Kind::string,
            Class::non_ascii }),
    [](const testing::TestParamInfo<Text_case>& param_info) {
        return param_name(param_info.param.name);
    });

TEST(Render_cell_text_queries, single_units_by_kind)
{
    // heap_string makes the string kind even for one letter, so these queries have to look at the
    // text itself and not only at the kind. ASCII and BMP answers exclude each other: "A" is no
    // BMP unit here, and the block is no ASCII unit.
    const auto ascii = Terminal_render_cell_text::heap_string(QStringLiteral("A"));
    EXPECT_EQ(ascii.single_printable_ascii_code_unit(), u'A');
    EXPECT_EQ(ascii.single_bmp_code_unit(), std::nullopt);
    const auto bmp = Terminal_render_cell_text::heap_string(QStringLiteral("\u2588"));
    EXPECT_EQ(bmp.single_bmp_code_unit(), u'\u2588');
    EXPECT_EQ(bmp.single_printable_ascii_code_unit(), std::nullopt);
    // Half of a surrogate pair is one code unit but no character, so it is not offered as a BMP
    // unit.
    const auto surrogate = Terminal_render_cell_text::heap_string(QString(QChar(0xDC00)));
    EXPECT_EQ(surrogate.single_bmp_code_unit(), std::nullopt);
    Terminal_render_cell_text missing;
    // The kind says string but no string is set. The class must come out as unclassified without
    // following the null pointer.
    missing.kind = Kind::string;
    EXPECT_EQ(terminal_content_class_of(missing), Class::unclassified);
}

// A 4 × 10 snapshot with a selection overlay (so provenance is valid and spans are allowed):
// row 0 holds "a" at 0 and a wide "中" at 2; row 1 holds "xyz" over three columns.
std::shared_ptr<Terminal_render_snapshot> base_snapshot()
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    frame.styles.push_back({ 0xFFFF0000, 0xFF000000, 0 });
    // The cases below rely on these snapshot indexes: 0 is "a", 1 the ideograph, 2 its
    // continuation at column 3, 3 is "xyz" on row 1, and 4 and 5 its continuations at columns 1
    // and 2. Cells 1 and 2 use style 1, the others style 0.
    frame.cells = { { 0, 0, 1, 0, QStringLiteral("a") }, { 0, 2, 2, 1, QStringLiteral("中") },
        { 1, 0, 3, 0, QStringLiteral("xyz") } };
    // The last cell of the grid, row 3 and column 9, is still a valid place for a visible cursor.
    frame.cursor = { 3, 9, 0, true, false };
    frame.selection = overlay(4, 10, 0, 1000, true);
    set_extent(frame, 40, 0);
    EXPECT_TRUE(canvas_frame_is_acceptable(frame));
    // The result is not const, so that each case can damage its own snapshot in place.
    return make_render_snapshot(frame);
}

// The change runs on a valid snapshot, and the defect is the one validation should report first. A
// case with none shows a change that validation must accept.
struct Defect_case {
    std::string name;
    std::function<void(Terminal_render_snapshot&)> change;
    Defect defect;
};

class Render_snapshot_validation : public testing::TestWithParam<Defect_case> { };

TEST_P(Render_snapshot_validation, reports_the_first_defect)
{
    const std::shared_ptr<Terminal_render_snapshot> snapshot = base_snapshot();
    // Checking the untouched snapshot first makes sure that a defect found afterwards comes from
    // the change and not from the base.
    ASSERT_EQ(validate_render_snapshot(*snapshot), Defect::none);
    GetParam().change(*snapshot);
    EXPECT_EQ(validate_render_snapshot(*snapshot), GetParam().defect);
}

using S = Terminal_render_snapshot;

Terminal_render_cell owner(std::int32_t row, std::int32_t column, std::int32_t width, QString text)
{
    Terminal_render_cell cell;
    cell.row = row;
    cell.column = column;
    cell.width = width;
    // Only the owner is made, whatever the width; a case that wants a valid wide cell has to add
    // the continuations itself.
    cell.text = Terminal_render_cell_text::from_source_cell(text, width, false);
    // The class is taken from the text so that the two agree; otherwise invalid_cell_text would
    // hide the defect a case is after.
    cell.content_class = terminal_content_class_of(cell.text);
    return cell;
}

Terminal_render_cell continuation(std::int32_t row, std::int32_t column)
{
    Terminal_render_cell cell;
    cell.row = row;
    cell.column = column;
    // Width, text, style and hyperlink keep their defaults, so this cell matches an owner of style
    // 0 without a link.
    cell.continuation = true;
    return cell;
}

// Limits are probed right at their edge: style index 2 with two styles, a span 11 wide on 10
// columns, and a highlight at column 6 of length 4, which ends at 10 and fits, where column 7 does
// not. Cases with "before" in their name break two rules at once and fix which check runs first;
// reordering the checks in validation changes their results even if each rule stays the same.
INSTANTIATE_TEST_SUITE_P(Cases, Render_snapshot_validation,
    testing::Values(Defect_case { "valid", [](S&) {}, Defect::none },
        Defect_case { "no_rows", [](S& s) { s.rows = 0; }, Defect::invalid_grid },
        Defect_case { "no_columns", [](S& s) { s.columns = 0; }, Defect::invalid_grid },
        Defect_case { "grid_before_styles",
            [](S& s) {
                // Both the grid and the style list are broken; the grid has to be reported.
                s.rows = -1;
                s.styles.clear();
            },
            Defect::invalid_grid },
        Defect_case { "cell_below_the_grid", [](S& s) { s.cells.back().row = 4; },
            Defect::cell_out_of_bounds },
        Defect_case { "cell_left_of_the_grid", [](S& s) { s.cells.front().column = -1; },
            Defect::cell_out_of_bounds },
        Defect_case { "out_of_bounds_before_order",
            [](S& s) { s.cells.insert(s.cells.begin(), owner(0, 10, 1, QStringLiteral("q"))); },
            Defect::cell_out_of_bounds },
        Defect_case { "owner_width_0", [](S& s) { s.cells.front().width = 0; },
            Defect::invalid_cell_width },
        Defect_case { "width_2_owner_at_the_last_column",
            [](S& s) {
                // Column 9 is inside the grid, so the bounds check passes, but 9 + 2 = 11 exceeds
                // the 10 columns and the width is at fault. Row 3 comes after all other cells,
                // which keeps the order valid.
                s.cells.push_back(owner(3, 9, 2, QStringLiteral("中")));
            },
            Defect::invalid_cell_width },
        Defect_case { "ascii_unit_7f",
            [](S& s) { s.cells.front().text = Terminal_render_cell_text::inline_unit(Kind::ascii, 0x7F); },
            Defect::invalid_cell_text },
        Defect_case { "bmp_unit_below_128",
            [](S& s) { s.cells[1].text = Terminal_render_cell_text::inline_unit(Kind::bmp, u'A'); },
            Defect::invalid_cell_text },
        Defect_case { "bmp_surrogate",
            [](S& s) { s.cells[1].text = Terminal_render_cell_text::inline_unit(Kind::bmp, 0xD83D); },
            Defect::invalid_cell_text },
        Defect_case { "string_without_text",
            [](S& s) { s.cells[3].text.string.reset(); },
            Defect::invalid_cell_text },
        Defect_case { "empty_string",
            [](S& s) { s.cells[3].text = Terminal_render_cell_text::heap_string(QString()); },
            Defect::invalid_cell_text },
        Defect_case { "unknown_text_kind",
            [](S& s) { s.cells.front().text.kind = static_cast<Kind>(7); },
            Defect::invalid_cell_text },
        Defect_case { "class_disagrees_with_text",
            [](S& s) { s.cells.front().content_class = Class::non_ascii; },
            Defect::invalid_cell_text },
        Defect_case { "unclassified_owner_is_accepted",
            [](S& s) { s.cells.front().content_class = Class::unclassified; }, Defect::none },
        Defect_case { "continuation_of_class_1",
            [](S& s) { s.cells[2].content_class = Class::printable_ascii; },
            Defect::invalid_cell_text },
        Defect_case { "overlapping_owner",
            [](S& s) { s.cells[5] = owner(1, 2, 1, QStringLiteral("w")); },
            Defect::overlapping_cells },
        Defect_case { "continuation_at_column_0",
            [](S& s) { s.cells.push_back(continuation(2, 0)); }, Defect::invalid_continuation },
        Defect_case { "continuation_with_text",
            [](S& s) { s.cells[2].text = Terminal_render_cell_text::inline_unit(Kind::ascii, u'x'); },
            Defect::invalid_continuation },
        Defect_case { "continuation_with_width", [](S& s) { s.cells[2].width = 1; },
            Defect::invalid_continuation },
        Defect_case { "continuation_without_a_wide_owner",
            [](S& s) { s.cells.insert(s.cells.begin() + 1, continuation(0, 1)); },
            Defect::invalid_continuation },
        Defect_case { "continuation_out_of_sequence",
            [](S& s) { s.cells[4].column = 2; s.cells.erase(s.cells.begin() + 5); },
            Defect::invalid_continuation },
        Defect_case { "continuation_on_another_row",
            [](S& s) {
                // The continuation at row 0, column 3 is replaced by one in the same column of row
                // 1, so only the row is wrong for its owner.
                s.cells.erase(s.cells.begin() + 2);
                s.cells.insert(s.cells.begin() + 2, continuation(1, 3));
                // Drops "xyz" and its continuations, which start at column 0 of row 1 and would
                // otherwise follow a cell at column 3 of that row, out of order.
                s.cells.erase(s.cells.begin() + 3, s.cells.end());
            },
            Defect::invalid_continuation },
        Defect_case { "continuation_missing_at_the_end",
            [](S& s) { s.cells.pop_back(); }, Defect::invalid_continuation },
        Defect_case { "continuation_missing_before_the_next_owner",
            [](S& s) { s.cells.erase(s.cells.begin() + 2); }, Defect::invalid_continuation },
        Defect_case { "continuation_of_another_style",
            [](S& s) { s.cells[4].style_index = 1; }, Defect::inconsistent_wide_cell },
        Defect_case { "continuation_of_another_hyperlink",
            [](S& s) { s.cells[2].hyperlink_id = 4; }, Defect::inconsistent_wide_cell },
        Defect_case { "no_styles", [](S& s) { s.styles.clear(); }, Defect::invalid_style },
        Defect_case { "style_0_with_attributes", [](S& s) { s.styles.front().attributes = 1; },
            Defect::invalid_style },
        Defect_case { "style_0_with_own_colour",
            [](S& s) { s.styles.front().foreground.kind = Terminal_render_color_kind::rgba; },
            Defect::invalid_style },
        Defect_case { "cell_style_out_of_range", [](S& s) { s.cells[3].style_index = 2; },
            Defect::invalid_style },
        Defect_case { "visible_cursor_below_the_grid", [](S& s) { s.cursor.row = 4; },
            Defect::invalid_cursor },
        Defect_case { "visible_cursor_left_of_the_grid", [](S& s) { s.cursor.column = -1; },
            Defect::invalid_cursor },
        Defect_case { "hidden_cursor_anywhere",
            [](S& s) {
                s.cursor.visible = false;
                // Row 99 is far outside the grid, but the position of a cursor is checked only
                // while it is visible.
                s.cursor.row = 99;
            },
            Defect::none },
        Defect_case { "viewport_rows_differ", [](S& s) { s.viewport.rows = 3; },
            Defect::invalid_viewport },
        Defect_case { "negative_scrollback", [](S& s) { s.viewport.scrollback_rows = -1; },
            Defect::invalid_viewport },
        Defect_case { "negative_offset", [](S& s) { s.viewport.offset_from_tail = -1; },
            Defect::invalid_viewport },
        Defect_case { "offset_above_scrollback",
            [](S& s) { s.viewport.offset_from_tail = 41; }, Defect::invalid_viewport },
        Defect_case { "alternate_screen_with_scrollback",
            [](S& s) { s.viewport.alternate_screen = 1; }, Defect::invalid_viewport },
        Defect_case { "alternate_screen_of_origin_kind_1",
            [](S& s) {
                s.viewport.alternate_screen = 1;
                // An alternate screen with scrollback is already a defect, as the case before
                // shows; clearing it leaves the origin kind as the reason for the refusal.
                s.viewport.scrollback_rows = 0;
                s.origin_kind = 1;
                // Kind 1 and version 4 are valid only together, so setting both avoids
                // invalid_origin and lets the viewport rule show.
                s.origin_version = 4;
            },
            Defect::invalid_viewport },
        Defect_case { "origin_kind_1_without_version_4", [](S& s) { s.origin_kind = 1; },
            Defect::invalid_origin },
        Defect_case { "origin_version_4_without_kind_1", [](S& s) { s.origin_version = 4; },
            Defect::invalid_origin },
        Defect_case { "origin_kind_1_version_4",
            [](S& s) {
                // Either of the two settings alone is refused by the cases above; as a pair they
                // are accepted.
                s.origin_kind = 1;
                s.origin_version = 4;
            },
            Defect::none },
        Defect_case { "origin_before_dirty_rows",
            [](S& s) {
                // Version 4 without kind 1 breaks the origin rule, and the range starting at row
                // -1 breaks the one for dirty rows. The origin is reported.
                s.origin_version = 4;
                s.dirty_row_ranges.clear();
                s.dirty_row_ranges.push_back({ -1, 1 });
            },
            Defect::invalid_origin },
        Defect_case { "dirty_range_negative_start",
            [](S& s) { s.dirty_row_ranges = { { -1, 2 } }; }, Defect::invalid_dirty_rows },
        Defect_case { "dirty_range_empty", [](S& s) { s.dirty_row_ranges = { { 0, 0 } }; },
            Defect::invalid_dirty_rows },
        Defect_case { "dirty_ranges_overlap",
            [](S& s) { s.dirty_row_ranges = { { 0, 2 }, { 1, 2 } }; }, Defect::invalid_dirty_rows },
        Defect_case { "dirty_range_past_the_rows",
            [](S& s) { s.dirty_row_ranges = { { 2, 3 } }; }, Defect::invalid_dirty_rows },
        Defect_case { "split_dirty_ranges", [](S& s) { s.dirty_row_ranges = { { 0, 1 }, { 2, 2 } }; },
            Defect::none },
        Defect_case { "origin_kind_1_with_split_dirty_ranges",
            [](S& s) {
                s.origin_kind = 1;
                s.origin_version = 4;
                // The ranges cover rows 0 and 1 to 3 in order, without overlap and within the 4
                // rows. Split ranges pass with the base's own origin, but not with kind 1.
                s.dirty_row_ranges = { { 0, 1 }, { 1, 3 } };
            },
            Defect::invalid_dirty_rows },
        Defect_case { "selection_span_below_the_grid",
            [](S& s) { s.selection_spans.back().row = 4; }, Defect::invalid_selection_spans },
        Defect_case { "selection_span_negative_column",
            [](S& s) { s.selection_spans.back().column = -1; }, Defect::invalid_selection_spans },
        Defect_case { "selection_span_width_0",
            [](S& s) { s.selection_spans.back().width = 0; }, Defect::invalid_selection_spans },
        Defect_case { "selection_span_past_the_columns",
            [](S& s) { s.selection_spans.back().width = 11; }, Defect::invalid_selection_spans },
        Defect_case { "cursor_before_spans",
            [](S& s) {
                // Row 4 is one below the last row, and a width of 11 is more than the 10 columns;
                // the cursor is reported ahead of the span.
                s.cursor.row = 4;
                s.selection_spans.back().width = 11;
            },
            Defect::invalid_cursor },
        Defect_case { "highlight_span_fits",
            [](S& s) { s.highlight_spans = { { 3, 6, 4, 1 } }; }, Defect::none },
        Defect_case { "highlight_span_past_the_columns",
            [](S& s) { s.highlight_spans = { { 3, 7, 4, 1 } }; }, Defect::invalid_highlight_spans },
        Defect_case { "highlight_span_length_0",
            [](S& s) { s.highlight_spans = { { 0, 0, 0, 0 } }; }, Defect::invalid_highlight_spans },
        Defect_case { "highlight_span_above_the_grid",
            [](S& s) { s.highlight_spans = { { -1, 0, 1, 0 } }; }, Defect::invalid_highlight_spans },
        Defect_case { "spans_without_provenance",
            [](S& s) { s.visible_line_provenance.clear(); }, Defect::invalid_line_provenance },
        Defect_case { "no_provenance_and_no_spans",
            [](S& s) {
                // Provenance may be missing only when nothing refers to it, so the selection spans
                // have to go as well.
                s.visible_line_provenance.clear();
                s.selection_spans.clear();
            },
            Defect::none },
        Defect_case { "highlights_without_provenance",
            [](S& s) {
                s.visible_line_provenance.clear();
                s.selection_spans.clear();
                // The highlight itself fits the grid, and the selection spans are gone, so the
                // missing provenance is the only thing left to report.
                s.highlight_spans = { { 0, 0, 1, 0 } };
            },
            Defect::invalid_line_provenance },
        Defect_case { "provenance_of_another_line",
            [](S& s) { s.visible_line_provenance[2].line = 7; }, Defect::invalid_line_provenance },
        Defect_case { "provenance_without_identity",
            [](S& s) { s.visible_line_provenance[2].identity = 0; }, Defect::invalid_line_provenance },
        Defect_case { "provenance_flag_2",
            [](S& s) { s.visible_line_provenance[0].flag = 2; }, Defect::invalid_line_provenance },
        Defect_case { "provenance_flag_1", [](S& s) { s.visible_line_provenance[0].flag = 1; },
            Defect::none },
        Defect_case { "provenance_one_row_short",
            [](S& s) { s.visible_line_provenance.pop_back(); }, Defect::invalid_line_provenance },
        Defect_case { "row_map_without_source",
            [](S& s) { s.row_map = { 40, 41, 42, 43 }; }, Defect::invalid_line_provenance },
        Defect_case { "row_map_without_source_or_provenance",
            [](S& s) {
                s.visible_line_provenance.clear();
                s.selection_spans.clear();
                // The numbers are the lines the four rows really show, yet the map is refused.
                // Removing provenance and spans first shows that it does not depend on them.
                s.row_map = { 40, 41, 42, 43 };
            },
            Defect::invalid_line_provenance },
        Defect_case { "hyperlink_metadata_id_0",
            [](S& s) { s.hyperlinks = { { 0, {}, {} } }; }, Defect::invalid_hyperlinks },
        Defect_case { "hyperlink_metadata_repeated",
            [](S& s) { s.hyperlinks = { { 3, "a", {} }, { 3, "b", {} } }; },
            Defect::invalid_hyperlinks },
        Defect_case { "cell_hyperlink_without_metadata",
            [](S& s) { s.cells.front().hyperlink_id = 5; }, Defect::invalid_hyperlinks },
        Defect_case { "cell_hyperlink_with_metadata",
            [](S& s) {
                // The id of a linked cell must appear in the metadata; the case before sets the
                // same link without this entry and is refused.
                s.hyperlinks = { { 5, "https://example.invalid", {} } };
                s.cells.front().hyperlink_id = 5;
            },
            Defect::none },
        Defect_case { "cell_repeated",
            [](S& s) { s.cells.insert(s.cells.begin(), owner(0, 0, 1, QStringLiteral("b"))); },
            Defect::unordered_cells },
        Defect_case { "rows_out_of_order",
            [](S& s) { s.cells.insert(s.cells.begin(), owner(1, 5, 1, QStringLiteral("b"))); },
            Defect::unordered_cells },
        Defect_case { "order_before_style",
            [](S& s) {
                Terminal_render_cell cell = owner(0, 0, 1, QStringLiteral("b"));
                cell.style_index = 9;
                // The new cell goes in right after "a" and has the same position, row 0 and column
                // 0, which breaks the order. Its style index 9 is out of range too, but the order
                // is reported first.
                s.cells.insert(s.cells.begin() + 1, std::move(cell));
            },
            Defect::unordered_cells },
        Defect_case { "flat_walk_before_wide_walk",
            [](S& s) {
                // Without its last continuation "xyz" covers only two of its three columns, which
                // alone would give invalid_continuation.
                s.cells.pop_back();
                // The class of "a" no longer fits its text. That is found in the pass over single
                // cells, which ends before wide cells are matched with their continuations, so
                // this defect wins although both are present.
                s.cells.front().content_class = Class::non_ascii;
            },
            Defect::invalid_cell_text },
        Defect_case { "text_before_width",
            [](S& s) {
                // An owner of width 0 alone gives invalid_cell_width; with a wrong class on the
                // same cell, the text is judged first.
                s.cells.front().width = 0;
                s.cells.front().content_class = Class::non_ascii;
            },
            Defect::invalid_cell_text }),
    [](const testing::TestParamInfo<Defect_case>& param_info) { return param_name(param_info.param.name); });

} // namespace
