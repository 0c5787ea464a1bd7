// The frame's validators and the rules the canvas checks a frame against, on their edge cases.
#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;

// Ordered comparisons with NaN are false, so a rule written as `width <= 0` alone would let it
// through.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_infinity = std::numeric_limits<double>::infinity();

// A 24 × 80 frame that passes every rule: two styles, three cells, a content extent.
Terminal_canvas_frame acceptable_frame()
{
    // The surface and grid agree: 720 / 9 = 80 columns and 432 / 18 = 24 rows. The cases below
    // start from this frame and alter it, so a rule added to the validator must be met here too,
    // or the accepting cases fail.
    Terminal_canvas_frame frame;
    frame.rows = 24;
    frame.columns = 80;
    frame.font_size = 12;
    frame.cell_width = 9;
    frame.cell_height = 18;
    frame.logical_width = 720;
    frame.logical_height = 432;
    // Style 0 must repeat the frame's default colours and have no attributes; the second style is
    // free to differ.
    frame.styles = { { frame.default_foreground, frame.default_background, 0 },
        { 0xFFFF0000, 0xFF000000, 0x3 } };
    // Cells are ordered by row and then column and may leave gaps. The wide character starts at
    // column 1 with width 2, so it also occupies column 2.
    frame.cells = { { 0, 0, 1, 0, QStringLiteral("a") }, { 0, 1, 2, 1, QStringLiteral("中") },
        { 2, 5, 1, 1, QStringLiteral("é") } };
    // The bottom is exclusive: the last cell is on row 2, which makes it 3. The scrollback of 100
    // is what the mouse input and presentation cases have to agree with.
    frame.content_extent = Terminal_canvas_content_extent { 2, 3, 100, 0, false };
    return frame;
}

// Builds an overlay whose source has the same grid as the rows it describes, with one reference
// for each row. Tests that use another screen height overwrite source.rows afterwards.
Terminal_canvas_selection valid_selection(int rows, int columns)
{
    Terminal_canvas_selection selection;
    selection.source = { 7, 0, 1, rows, columns };
    // Numbering starts at 1 because an identity of 0 is refused.
    for (int row = 0; row < rows; ++row)
        selection.rows.push_back({ static_cast<std::uint64_t>(row + 1), 1, 0 });
    selection.selection_generation = 3;
    selection.has_selection = true;
    selection.start = { 0, 0, true };
    // The end column is a boundary, not a cell, so it may equal the column count: 80 in an
    // 80-column grid.
    selection.end = { rows - 1, columns, true };
    selection.spans = { { 0, 0, columns } };
    return selection;
}

// Builds a string from raw UTF-16 units, so that it can hold surrogates without their partner.
// QString copies the units, so the list need not outlive the call.
QString units(std::initializer_list<char16_t> list)
{
    return QString(
        reinterpret_cast<const QChar*>(list.begin()), static_cast<qsizetype>(list.size()));
}

// Four bytes per pixel fill each row exactly, so the image has no padding between rows. The fill
// gives the pixels defined values, which comparisons by content depend on.
QImage slice_image(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(Qt::red);
    return image;
}

Terminal_canvas_images valid_images()
{
    Terminal_canvas_images images;
    // At 8 pixels per cell, 20 pixels span 2.5 cells and so reach into a third column. The second
    // image is 10 pixels high in a 16-pixel cell: shorter is accepted, taller is not.
    images.slices = { { 0, 2, 8, 16, 11, slice_image(20, 16) },
        { 1, 2, 8, 16, 11, slice_image(20, 10) } };
    return images;
}

// Describes ten content rows below the scrollback. For 100 the end is row 110, which lies past the
// scrollback and within the 124 rows that scrollback and a 24-row screen make together.
Terminal_canvas_presentation content_tail(int scrollback)
{
    Terminal_canvas_presentation presentation;
    presentation.policy = 1;
    presentation.content_end_row_exclusive = scrollback + 10;
    presentation.clear_page_start_row = scrollback;
    presentation.covered_rows = 10;
    presentation.visible_rows = 24;
    return presentation;
}

// Covers rows 90 to 99, the ten directly above the screen when the scrollback is 100. Cell rows
// count from start_row, so the second cell, on row 9 and column 79, sits in the last covered row
// and the last column.
Terminal_canvas_row_coverage ready_coverage()
{
    Terminal_canvas_row_coverage coverage;
    coverage.start_row = 90;
    coverage.row_count = 10;
    coverage.styles = { { 0, 0, 0 }, { 1, 2, 7 } };
    coverage.cells = { { 0, 0, 3, 1, QStringLiteral("abc") }, { 9, 79, 1, 0, {} } };
    return coverage;
}

// One change to an acceptable frame and the verdict expected after it. A change must leave the
// rest of the frame valid, or a rejection would prove nothing about the rule in the name.
struct Frame_case {
    std::string name;
    std::function<void(Terminal_canvas_frame&)> change;
    bool acceptable;
};

class Frame_rules : public testing::TestWithParam<Frame_case> { };

TEST_P(Frame_rules, accept_or_reject_the_whole_frame)
{
    // A fresh frame for each parameter keeps the cases independent of their order.
    Terminal_canvas_frame frame = acceptable_frame();
    GetParam().change(frame);
    EXPECT_EQ(canvas_frame_is_acceptable(frame), GetParam().acceptable);
}

// Sets the grid and the surface that implies it.
void grid(Terminal_canvas_frame& frame, int rows, int columns)
{
    frame.rows = rows;
    frame.columns = columns;
    frame.logical_width = columns * frame.cell_width;
    frame.logical_height = rows * frame.cell_height;
    // An extent depends on the rows and cells, so it is removed to let cases about the grid be
    // judged by the grid. Cells are left in place; a case that shrinks the grid below them has to
    // replace them itself.
    frame.content_extent.reset();
}

void wide_styles_with_references(Terminal_canvas_frame& frame)
{
    // Mode 1 wants one foreground and background pair per style, in the order of the styles. The
    // first pair has to be 256 and 256; elsewhere 257 is accepted and 258 is not.
    frame.wide_styles = 1;
    frame.color_references = Terminal_canvas_color_references { 1, { { 256, 256 }, { 1, 257 } } };
}

// Extent bottom that matches the frame's cells and cursor.
void extent(Terminal_canvas_frame& frame, int bottom, int scrollback, int offset, bool alternate)
{
    // Version 2 is set because an extent of version 3 is ignored. With 24 rows the largest
    // scrollback accepted is 2147483647 - 23: the last row, scrollback + 23, is then exactly the
    // largest 32-bit signed value, and one more row is refused.
    frame.content_extent =
        Terminal_canvas_content_extent { 2, bottom, scrollback, offset, alternate };
}

// Many cases come in pairs on either side of a limit. The grid may hold 32768 cells: 256 × 128 is
// exactly that, while 257 × 128 = 32896 is too many.
INSTANTIATE_TEST_SUITE_P(Cases, Frame_rules,
    testing::Values(Frame_case { "acceptable", [](Terminal_canvas_frame&) {}, true },
        Frame_case { "version_3", [](Terminal_canvas_frame& f) { f.version = 3; }, false },
        Frame_case {
            "rows_256_columns_128", [](Terminal_canvas_frame& f) { grid(f, 256, 128); }, true },
        Frame_case {
            "rows_257_columns_128", [](Terminal_canvas_frame& f) { grid(f, 257, 128); }, false },
        Frame_case { "columns_32769",
            [](Terminal_canvas_frame& f) {
                // One column past the limit in a single row. The cells are cleared because the one
                // on row 2 would be outside this grid and cause a rejection of its own.
                grid(f, 1, 32769);
                f.cells.clear();
            },
            false },
        Frame_case { "columns_truncate_800_by_9",
            [](Terminal_canvas_frame& f) {
                // 800 / 9 is 88.9, and the column count is the truncated quotient, 88.
                f.logical_width = 800;
                f.columns = 88;
            },
            true },
        Frame_case { "columns_not_rounded_800_by_9",
            [](Terminal_canvas_frame& f) {
                // The same surface with the quotient rounded up to 89 is refused, since the last
                // column would not fit completely.
                f.logical_width = 800;
                f.columns = 89;
            },
            false },
        Frame_case { "narrower_than_a_cell_is_one_column",
            [](Terminal_canvas_frame& f) {
                // 5 / 9 truncates to 0, yet a grid has at least one column. The default cells use
                // columns 1 to 5, so a single cell in column 0 takes their place.
                grid(f, 24, 1);
                f.logical_width = 5;
                f.cells = { { 0, 0, 1, 0, {} } };
            },
            true },
        Frame_case {
            "cell_width_1e-300", [](Terminal_canvas_frame& f) { f.cell_width = 1e-300; }, false },
        Frame_case { "cell_height_denormal",
            [](Terminal_canvas_frame& f) { f.cell_height = 5e-324; }, false },
        Frame_case { "logical_width_infinite",
            [](Terminal_canvas_frame& f) { f.logical_width = k_infinity; }, false },
        Frame_case {
            "cell_width_nan", [](Terminal_canvas_frame& f) { f.cell_width = k_nan; }, false },
        Frame_case { "cell_width_zero", [](Terminal_canvas_frame& f) { f.cell_width = 0; }, false },
        Frame_case { "font_size_1024", [](Terminal_canvas_frame& f) { f.font_size = 1024; }, true },
        Frame_case { "font_size_0_5", [](Terminal_canvas_frame& f) { f.font_size = 0.5; }, false },
        Frame_case {
            "font_size_nan", [](Terminal_canvas_frame& f) { f.font_size = k_nan; }, false },
        Frame_case { "no_styles",
            [](Terminal_canvas_frame& f) {
                // With no styles left the cells would refer to missing ones, so they go too and
                // only the empty style list remains to be refused.
                f.styles.clear();
                f.cells.clear();
            },
            false },
        Frame_case { "257_styles_without_wide_styles",
            [](Terminal_canvas_frame& f) { f.styles.resize(257, f.styles[1]); }, false },
        Frame_case { "wide_styles_version_2_never_acceptable",
            [](Terminal_canvas_frame& f) {
                // The references are valid here, which leaves the unknown wide style version as
                // the reason for the rejection.
                wide_styles_with_references(f);
                f.wide_styles = 2;
            },
            false },
        Frame_case { "wide_styles_cells_plus_one_styles",
            [](Terminal_canvas_frame& f) {
                // With wide styles the limit is the number of cells plus one: three cells allow
                // four styles. The pairs are resized along with the styles because mode 1 needs
                // equal counts.
                wide_styles_with_references(f);
                f.styles.resize(4, f.styles[1]);
                f.color_references->styles.resize(4, { 3, 257 });
            },
            true },
        Frame_case { "wide_styles_more_than_cells_plus_one",
            [](Terminal_canvas_frame& f) {
                // Five styles for three cells is one too many. The pairs grow to five as well, so
                // a count mismatch cannot be what rejects the frame.
                wide_styles_with_references(f);
                f.styles.resize(5, f.styles[1]);
                f.color_references->styles.resize(5, { 3, 257 });
            },
            false },
        Frame_case { "wide_styles_without_references",
            [](Terminal_canvas_frame& f) { f.wide_styles = 1; }, false },
        Frame_case { "wide_styles_reference_258",
            [](Terminal_canvas_frame& f) {
                wide_styles_with_references(f);
                f.color_references->styles[1].background = 258;
            },
            false },
        Frame_case { "wide_styles_first_pair_not_defaults",
            [](Terminal_canvas_frame& f) {
                // Both halves of the first pair must be 256; a background of 257, valid for other
                // styles, is refused here.
                wide_styles_with_references(f);
                f.color_references->styles[0] = { 256, 257 };
            },
            false },
        Frame_case { "style_0_off_the_defaults",
            [](Terminal_canvas_frame& f) { f.styles[0].foreground = 0xFF00FF00; }, false },
        Frame_case { "style_0_with_attributes",
            [](Terminal_canvas_frame& f) { f.styles[0].attributes = 1; }, false },
        Frame_case { "style_attributes_256",
            [](Terminal_canvas_frame& f) { f.styles[1].attributes = 256; }, false },
        Frame_case {
            "cell_row_outside", [](Terminal_canvas_frame& f) { f.cells.back().row = 24; }, false },
        Frame_case { "cell_wider_than_the_row",
            [](Terminal_canvas_frame& f) {
                // Column 79 plus width 2 ends at 81, one past the 80 columns, although the cell
                // starts inside the row.
                f.cells.back().column = 79;
                f.cells.back().width = 2;
            },
            false },
        Frame_case { "cell_overlaps_the_previous",
            [](Terminal_canvas_frame& f) { f.cells[1].column = 0; }, false },
        Frame_case { "cell_inside_a_wide_cell",
            [](Terminal_canvas_frame& f) {
                // The wide cell before it covers columns 1 and 2, so a cell starting at column 2
                // overlaps it. Inserting at index 2 keeps the rows in order, leaving the overlap
                // as the only violation.
                f.cells.insert(f.cells.begin() + 2, Terminal_canvas_cell { 0, 2, 1, 0, {} });
            },
            false },
        Frame_case { "rows_decrease",
            [](Terminal_canvas_frame& f) { f.cells.push_back({ 1, 0, 1, 0, {} }); }, false },
        Frame_case {
            "cell_style_outside", [](Terminal_canvas_frame& f) { f.cells[0].style = 2; }, false },
        Frame_case { "cell_text_4096_units",
            [](Terminal_canvas_frame& f) { f.cells[0].text = QString(4096, u'x'); }, true },
        Frame_case { "cell_text_4097_units",
            [](Terminal_canvas_frame& f) { f.cells[0].text = QString(4097, u'x'); }, false },
        Frame_case { "texts_98304_utf8_bytes",
            [](Terminal_canvas_frame& f) {
                // Resets the extent, whose bottom of 3 would contradict cells reaching down to row
                // 23. The texts then add up to 24 × 4096 = 98304 bytes, exactly the limit for a
                // frame.
                grid(f, 24, 80);
                f.cells.clear();
                // 24 cells of 4096 ASCII units.
                for (int row = 0; row < 24; ++row)
                    f.cells.push_back({ row, 0, 1, 0, QString(4096, u'x') });
            },
            true },
        Frame_case { "texts_past_98304_utf8_bytes",
            [](Terminal_canvas_frame& f) {
                grid(f, 24, 80);
                f.cells.clear();
                for (int row = 0; row < 24; ++row)
                    f.cells.push_back({ row, 0, 1, 0, QString(4096, u'x') });
                // Replaces one ASCII unit with é, which takes two bytes in UTF-8. The number of
                // units is unchanged but the total becomes 98305, so the limit counts bytes.
                f.cells.back().text[0] = QChar(0xE9);
            },
            false },
        Frame_case { "lone_surrogates_count_as_replacements",
            [](Terminal_canvas_frame& f) {
                grid(f, 24, 80);
                f.cells.clear();
                for (int row = 0; row < 24; ++row)
                    f.cells.push_back({ row, 0, 1, 0, QString(4096, u'x') });
                // 2 units of 3 bytes each instead of 2 bytes: 4 bytes over.
                f.cells.back().text.replace(0, 2, units({ 0xD800, 0xDC00 }));
                f.cells.front().text.chop(2);
            },
            true },
        Frame_case {
            "cursor_shape_3", [](Terminal_canvas_frame& f) { f.cursor.shape = 3; }, false },
        Frame_case { "visible_cursor_outside",
            [](Terminal_canvas_frame& f) { f.cursor = { 0, 80, 0, true, false }; }, false },
        Frame_case { "hidden_cursor_outside",
            [](Terminal_canvas_frame& f) { f.cursor = { 0, 80, 0, false, false }; }, true },
        Frame_case { "references_mode_0",
            [](Terminal_canvas_frame& f) {
                f.color_references = Terminal_canvas_color_references { 0, {} };
            },
            false },
        Frame_case { "references_mode_2_no_pairs",
            [](Terminal_canvas_frame& f) {
                // Mode 2 does not require a pair for each style: an empty list passes beside two
                // styles, while mode 1 with one pair for two styles is refused.
                f.color_references = Terminal_canvas_color_references { 2, {} };
            },
            true },
        Frame_case { "references_mode_1_one_pair_short",
            [](Terminal_canvas_frame& f) {
                f.color_references = Terminal_canvas_color_references { 1, { { 256, 256 } } };
            },
            false },
        Frame_case { "references_mode_2_257_pairs",
            [](Terminal_canvas_frame& f) {
                f.color_references = Terminal_canvas_color_references { 2, {} };
                f.color_references->styles.resize(257);
            },
            false },
        Frame_case { "extent_claims_row_3_while_a_cell_sits_on_row_5",
            [](Terminal_canvas_frame& f) {
                // A cell on row 5 requires a bottom of 6, so a claim of 3 would cut off content.
                f.cells.back().row = 5;
                extent(f, 3, 0, 0, false);
            },
            false },
        Frame_case { "extent_follows_the_visible_cursor",
            [](Terminal_canvas_frame& f) {
                // The bottom is the larger of what cells and visible cursor need. The cells end at
                // 3, but the cursor on row 9 raises it to 10.
                f.cursor = { 9, 0, 0, true, false };
                extent(f, 10, 0, 0, false);
            },
            true },
        Frame_case { "extent_without_cells_and_hidden_cursor_is_1",
            [](Terminal_canvas_frame& f) {
                // With nothing to show the bottom does not fall below 1; the next case claims 0
                // for the same frame and is refused.
                f.cells.clear();
                extent(f, 1, 0, 0, false);
            },
            true },
        Frame_case { "extent_without_cells_and_hidden_cursor_not_0",
            [](Terminal_canvas_frame& f) {
                f.cells.clear();
                extent(f, 0, 0, 0, false);
            },
            false },
        Frame_case { "extent_alternate_with_scrollback_1",
            [](Terminal_canvas_frame& f) { extent(f, 3, 1, 0, true); }, false },
        Frame_case { "extent_alternate_without_scrollback",
            [](Terminal_canvas_frame& f) { extent(f, 3, 0, 0, true); }, true },
        Frame_case { "extent_offset_past_scrollback",
            [](Terminal_canvas_frame& f) { extent(f, 3, 10, 11, false); }, false },
        Frame_case { "extent_largest_scrollback",
            [](Terminal_canvas_frame& f) { extent(f, 3, 2147483647 - 23, 0, false); }, true },
        Frame_case { "extent_scrollback_one_past",
            [](Terminal_canvas_frame& f) { extent(f, 3, 2147483647 - 22, 0, false); }, false },
        Frame_case { "extent_of_version_3_is_ignored",
            [](Terminal_canvas_frame& f) { f.content_extent = { 3, -5, -5, -5, true }; }, true },
        Frame_case { "presentation_content_tail",
            [](Terminal_canvas_frame& f) { f.presentation = content_tail(100); }, true },
        Frame_case { "presentation_end_not_past_scrollback",
            [](Terminal_canvas_frame& f) {
                // The exclusive end must be greater than the scrollback. An end of 100 with 100
                // scrollback rows would place no content on the screen.
                f.presentation = content_tail(100);
                f.presentation->content_end_row_exclusive = 100;
            },
            false },
        Frame_case { "presentation_visible_rows_past_the_grid_limit",
            [](Terminal_canvas_frame& f) {
                f.presentation = content_tail(100);
                // 32768 / 80 truncates to 409, so this is 410 rows; at 80 columns they hold 32800
                // cells, past the grid limit.
                f.presentation->visible_rows = 32768 / 80 + 1;
            },
            false },
        Frame_case { "presentation_content_tail_on_the_alternate_screen",
            [](Terminal_canvas_frame& f) {
                // The alternate screen allows no scrollback, so the extent and the tail both use 0
                // and are consistent. What is refused is this policy on that screen.
                extent(f, 3, 0, 0, true);
                f.presentation = content_tail(0);
            },
            false },
        Frame_case { "presentation_without_extent_is_ignored",
            [](Terminal_canvas_frame& f) {
                // Without an extent the presentation has nothing to be checked against and is
                // passed over, even with a policy that would otherwise be refused.
                f.content_extent.reset();
                f.presentation = content_tail(100);
                f.presentation->policy = 9;
            },
            true },
        Frame_case { "presentation_of_version_3_is_ignored",
            [](Terminal_canvas_frame& f) {
                // An unknown record version suspends the check of the presentation and also that
                // of the coverage, whose row count of 0 goes unnoticed here.
                f.presentation = content_tail(100);
                f.presentation->record_version = 3;
                f.presentation->policy = 9;
                f.row_coverage = ready_coverage();
                f.row_coverage->row_count = 0;
            },
            true },
        Frame_case { "presentation_with_ready_coverage",
            [](Terminal_canvas_frame& f) {
                f.presentation = content_tail(100);
                f.row_coverage = ready_coverage();
            },
            true },
        Frame_case { "presentation_with_broken_coverage",
            [](Terminal_canvas_frame& f) {
                // The start may not exceed the scrollback of 100. Unlike an unfit selection or
                // mouse input, a broken coverage rejects the whole frame.
                f.presentation = content_tail(100);
                f.row_coverage = ready_coverage();
                f.row_coverage->start_row = 101;
            },
            false }),
    [](const testing::TestParamInfo<Frame_case>& param_info) {
        // Googletest accepts only letters, digits and underscores in these names, so
        // "cell_width_1e-300" becomes "cell_width_1e_300". Two names must not become equal through
        // this, as duplicates are refused.
        std::string name = param_info.param.name;
        for (char& c : name) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char can have.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(Frame_rules_each, a_rule_reports_its_own_violation)
{
    Terminal_canvas_frame frame = acceptable_frame();
    // Only the cursor is broken. The cell rule still passes, so each rule looks at its own part,
    // while the combined check fails on the single violation.
    frame.cursor.shape = 7;
    EXPECT_TRUE(canvas_frame_cells_are_acceptable(frame));
    EXPECT_FALSE(canvas_frame_cursor_is_acceptable(frame));
    EXPECT_FALSE(canvas_frame_is_acceptable(frame));
}

TEST(Frame_drop_rules, unfit_members_are_dropped_and_the_rest_kept)
{
    Terminal_canvas_frame frame = acceptable_frame();
    // The source repeats what the frame says about itself: 24 rows, 80 columns, 100 scrollback
    // rows and the primary buffer.
    frame.mouse_input = Terminal_canvas_mouse_input { 1, { 5, 6, 0, 24, 80, 100, 0 } };
    frame.selection = valid_selection(24, 80);
    frame.images = valid_images();
    ASSERT_TRUE(canvas_frame_is_acceptable(frame));
    // First a frame whose optional members fit goes through the function and must come out equal,
    // which shows that nothing is dropped needlessly.
    Terminal_canvas_frame kept = frame;
    drop_unfit_canvas_frame_members(kept);
    EXPECT_EQ(kept, frame);

    // The second row reference without text: the overlay goes, the frame stays.
    frame.selection->rows[1].identity = 0;
    // Status 1 with a slice: the record stays with status 1 and no slices.
    frame.images->status = 1;
    // One less than the extent's scrollback, so the input no longer describes this frame.
    frame.mouse_input->source.scrollback_rows = 99;
    // Still acceptable with three unfit members: they do not take part in the verdict on the
    // frame, and removing them is left to the separate drop step.
    ASSERT_TRUE(canvas_frame_is_acceptable(frame));
    drop_unfit_canvas_frame_members(frame);
    EXPECT_FALSE(frame.selection);
    EXPECT_FALSE(frame.mouse_input);
    // Images are treated differently from the other two: the record and its status survive and
    // only the slices are removed.
    ASSERT_TRUE(frame.images);
    EXPECT_EQ(frame.images->status, 1);
    EXPECT_TRUE(frame.images->slices.empty());
    EXPECT_EQ(frame.cells, kept.cells);
}

TEST(Frame_drop_rules, mouse_input_belongs_to_the_frame)
{
    struct Case {
        const char* name;
        std::function<void(Terminal_canvas_frame&)> change;
        bool kept;
    };
    const std::vector<Case> cases {
        { "matching", [](Terminal_canvas_frame&) {}, true },
        { "version_2", [](Terminal_canvas_frame& f) { f.mouse_input->version = 2; }, false },
        { "no_extent", [](Terminal_canvas_frame& f) { f.content_extent.reset(); }, false },
        { "extent_version_3", [](Terminal_canvas_frame& f) { f.content_extent->version = 3; },
            false },
        { "epoch_0", [](Terminal_canvas_frame& f) { f.mouse_input->source.session_epoch = 0; },
            false },
        { "mapping_0",
            [](Terminal_canvas_frame& f) { f.mouse_input->source.mapping_generation = 0; }, false },
        { "rows", [](Terminal_canvas_frame& f) { f.mouse_input->source.rows = 23; }, false },
        { "columns", [](Terminal_canvas_frame& f) { f.mouse_input->source.columns = 81; }, false },
        { "row_origin",
            [](Terminal_canvas_frame& f) { f.mouse_input->source.row_origin_generation = 4; },
            false },
        { "alternate_buffer_on_primary",
            [](Terminal_canvas_frame& f) { f.mouse_input->source.buffer = 1; }, false },
        { "alternate_buffer_on_alternate",
            [](Terminal_canvas_frame& f) {
                // The alternate buffer is kept when extent and source agree on it. The scrollback
                // has to be 0 on both sides, since an alternate extent allows no other value.
                f.content_extent = Terminal_canvas_content_extent { 2, 3, 0, 0, true };
                f.mouse_input->source.scrollback_rows = 0;
                f.mouse_input->source.buffer = 1;
            },
            true },
    };
    for (const Case& c : cases) {
        Terminal_canvas_frame frame = acceptable_frame();
        // A non-zero origin is set in the frame and repeated in the input, so the match is a real
        // comparison and the case with 4 is a true mismatch.
        frame.row_origin_generation = 3;
        frame.mouse_input = Terminal_canvas_mouse_input { 1, { 5, 6, 3, 24, 80, 100, 0 } };
        c.change(frame);
        EXPECT_EQ(canvas_frame_keeps_mouse_input(frame), c.kept) << c.name;
    }
}

TEST(Selection_validator, overlay_edges)
{
    struct Case {
        const char* name;
        std::function<void(Terminal_canvas_selection&)> change;
        bool valid;
    };
    // A span is a row, a first column and a length: 70 + 10 ends at column 80 and fits, 70 + 11
    // does not. Rows must strictly increase, so a row has at most one span. Endpoints are
    // boundaries, which is why column 80 passes and 81 fails.
    const std::vector<Case> cases {
        { "valid", [](Terminal_canvas_selection&) {}, true },
        { "version_2_passes_anything",
            [](Terminal_canvas_selection& s) {
                // Another version is not interpreted: even without row references the overlay
                // counts as valid.
                s.version = 2;
                s.rows.clear();
            },
            true },
        { "second_row_without_identity",
            [](Terminal_canvas_selection& s) { s.rows[1].identity = 0; }, false },
        { "row_offset_not_0", [](Terminal_canvas_selection& s) { s.rows[0].offset = 1; }, false },
        { "epoch_0", [](Terminal_canvas_selection& s) { s.source.session_epoch = 0; }, false },
        { "generation_0", [](Terminal_canvas_selection& s) { s.selection_generation = 0; }, false },
        { "buffer_2", [](Terminal_canvas_selection& s) { s.source.buffer = 2; }, false },
        { "source_columns", [](Terminal_canvas_selection& s) { s.source.columns = 79; }, false },
        { "one_row_reference_missing", [](Terminal_canvas_selection& s) { s.rows.pop_back(); },
            false },
        { "endpoint_at_the_boundary_column",
            [](Terminal_canvas_selection& s) { s.start.column = 80; }, true },
        { "endpoint_past_the_boundary", [](Terminal_canvas_selection& s) { s.start.column = 81; },
            false },
        { "absent_endpoint_is_not_checked",
            [](Terminal_canvas_selection& s) { s.end = { -9, 900, false }; }, true },
        { "span_ending_at_the_last_column",
            [](Terminal_canvas_selection& s) { s.spans = { { 1, 70, 10 } }; }, true },
        { "span_one_column_further",
            [](Terminal_canvas_selection& s) { s.spans = { { 1, 70, 11 } }; }, false },
        { "spans_on_the_same_row",
            [](Terminal_canvas_selection& s) { s.spans = { { 3, 0, 1 }, { 3, 5, 1 } }; }, false },
        { "spans_on_increasing_rows",
            [](Terminal_canvas_selection& s) { s.spans = { { 3, 0, 1 }, { 4, 5, 1 } }; }, true },
        { "spans_without_selection", [](Terminal_canvas_selection& s) { s.has_selection = false; },
            false },
        { "handles_without_selection",
            [](Terminal_canvas_selection& s) {
                // The spans are cleared so that the visible touch handles are the remaining reason
                // for the refusal.
                s.has_selection = false;
                s.spans.clear();
                s.touch_handles_visible = true;
            },
            false },
    };
    for (const Case& c : cases) {
        Terminal_canvas_selection selection = valid_selection(24, 80);
        c.change(selection);
        // The final 0 means that no separate screen height is given, so source.rows is held
        // against the 24 rows of the overlay itself.
        EXPECT_EQ(terminal_canvas_selection_is_valid(selection, 24, 80, 0), c.valid) << c.name;
    }
}

TEST(Selection_validator, source_rows_describe_the_screen_when_given)
{
    // Ten described rows taken from a 24-row screen, as in a row coverage. Without the screen
    // height the source looks wrong; with 24 passed in, the source is compared with that instead
    // of the ten rows.
    Terminal_canvas_selection selection = valid_selection(10, 80);
    selection.source.rows = 24;
    EXPECT_FALSE(terminal_canvas_selection_is_valid(selection, 10, 80, 0));
    EXPECT_TRUE(terminal_canvas_selection_is_valid(selection, 10, 80, 24));
}

TEST(Images_validator, slices)
{
    struct Case {
        const char* name;
        std::function<void(Terminal_canvas_images&)> change;
        bool valid;
    };
    // The column cases rest on the image's width in cells, rounded up: 20 pixels at 8 per cell
    // make 3 columns. Starting at 4093 they end at 4096 and pass; starting at 4094 they end at
    // 4097 and fail.
    const std::vector<Case> cases {
        { "valid", [](Terminal_canvas_images&) {}, true },
        { "version_2",
            [](Terminal_canvas_images& i) {
                // Neither the status nor the slices are interpreted for another version, so a
                // status of 9 does no harm.
                i.version = 2;
                i.status = 9;
            },
            true },
        { "status_1_with_a_slice", [](Terminal_canvas_images& i) { i.status = 1; }, false },
        { "status_2_without_slices",
            [](Terminal_canvas_images& i) {
                // Status 2 is valid with an empty slice list, so the refusal of status 3 in the
                // next case comes from the status itself.
                i.status = 2;
                i.slices.clear();
            },
            true },
        { "status_3",
            [](Terminal_canvas_images& i) {
                i.status = 3;
                i.slices.clear();
            },
            false },
        { "image_17_high_for_16",
            [](Terminal_canvas_images& i) { i.slices[0].image = slice_image(8, 17); }, false },
        { "rows_not_increasing", [](Terminal_canvas_images& i) { i.slices[1].row = 0; }, false },
        { "row_outside", [](Terminal_canvas_images& i) { i.slices[1].row = 24; }, false },
        { "key_0", [](Terminal_canvas_images& i) { i.slices[0].key = 0; }, false },
        { "null_image", [](Terminal_canvas_images& i) { i.slices[0].image = QImage(); }, false },
        { "other_format",
            [](Terminal_canvas_images& i) {
                // The picture and its size stay the same; the pixel format alone makes the slice
                // invalid.
                i.slices[0].image = i.slices[0].image.convertToFormat(QImage::Format_ARGB32);
            },
            false },
        { "padded_rows",
            [](Terminal_canvas_images& i) {
                // Three pixels take 12 bytes but the rows are 16 apart, leaving 4 bytes of
                // padding, and a slice must have contiguous rows. The buffer is static because
                // this QImage constructor does not copy it, and the image outlives the lambda.
                static uchar pixels[16 * 4] = {};
                i.slices[0].image = QImage(pixels, 3, 4, 16, QImage::Format_RGBA8888_Premultiplied);
            },
            false },
        { "cell_pixel_width_0", [](Terminal_canvas_images& i) { i.slices[0].cell_pixel_width = 0; },
            false },
        { "reaches_column_4096", [](Terminal_canvas_images& i) { i.slices[0].column = 4096 - 3; },
            true },
        { "past_column_4096", [](Terminal_canvas_images& i) { i.slices[0].column = 4096 - 2; },
            false },
        { "negative_column", [](Terminal_canvas_images& i) { i.slices[0].column = -1; }, false },
    };
    for (const Case& c : cases) {
        Terminal_canvas_images images = valid_images();
        c.change(images);
        EXPECT_EQ(terminal_canvas_images_are_valid(images, 24), c.valid) << c.name;
    }
}

TEST(Row_coverage_validator, statuses_and_members)
{
    using Status = Terminal_canvas_row_coverage_status;
    struct Case {
        const char* name;
        std::function<void(Terminal_canvas_row_coverage&)> change;
        bool valid;
    };
    const std::vector<Case> cases {
        { "ready", [](Terminal_canvas_row_coverage&) {}, true },
        { "version_2",
            [](Terminal_canvas_row_coverage& c) {
                // With another version a negative row count is not examined.
                c.version = 2;
                c.row_count = -4;
            },
            true },
        { "failed_and_empty",
            [](Terminal_canvas_row_coverage& c) {
                // A coverage that is not ready must be empty, as it is here; the next case adds a
                // single style to such a record and is refused.
                c = { 1, Status::failed, 0, 0, {}, {}, {}, {}, {}, {} };
            },
            true },
        { "limit_exceeded_with_a_style",
            [](Terminal_canvas_row_coverage& c) {
                c = { 1, Status::limit_exceeded, 0, 0, { {} }, {}, {}, {}, {}, {} };
            },
            false },
        { "status_3", [](Terminal_canvas_row_coverage& c) { c.status = Status { 3 }; }, false },
        { "start_past_scrollback", [](Terminal_canvas_row_coverage& c) { c.start_row = 101; },
            false },
        { "past_the_screen",
            [](Terminal_canvas_row_coverage& c) {
                // Scrollback and screen together have 100 + 24 = 124 rows. Starting at 100, 25
                // rows would end at 125.
                c.start_row = 100;
                c.row_count = 25;
            },
            false },
        { "to_the_end_of_the_screen",
            [](Terminal_canvas_row_coverage& c) {
                // Starting at the first screen row, 24 rows end at 124, exactly the last position
                // allowed.
                c.start_row = 100;
                c.row_count = 24;
            },
            true },
        { "more_rows_than_the_grid_limit",
            [](Terminal_canvas_row_coverage& c) {
                c.start_row = 0;
                c.row_count = 32768 / 80 + 1;
            },
            false },
        { "style_0_attributes", [](Terminal_canvas_row_coverage& c) { c.styles[0].attributes = 1; },
            false },
        { "257_styles_without_wide", [](Terminal_canvas_row_coverage& c) { c.styles.resize(257); },
            false },
        { "wide_styles_need_scheme_references",
            [](Terminal_canvas_row_coverage& c) {
                // More than 256 styles need the wide flag, and the flag in turn needs scheme
                // references, which are left out here.
                c.wide_styles = 1;
                c.styles.resize(257);
            },
            false },
        { "wide_styles_with_scheme_references",
            [](Terminal_canvas_row_coverage& c) {
                // Here 257 styles pass beside only two cells, so the cells-plus-one bound of a
                // frame does not carry over to a coverage. The references again need one pair per
                // style.
                c.wide_styles = 1;
                c.styles.resize(257);
                c.color_references = Terminal_canvas_color_references { 1, {} };
                c.color_references->styles.assign(257, { 256, 256 });
            },
            true },
        { "scheme_references_one_short",
            [](Terminal_canvas_row_coverage& c) {
                // Two styles with a single pair: the counts must agree even without wide styles.
                c.color_references = Terminal_canvas_color_references { 1, { { 256, 256 } } };
            },
            false },
        { "cell_row_outside", [](Terminal_canvas_row_coverage& c) { c.cells[1].row = 10; }, false },
        { "cell_past_the_columns", [](Terminal_canvas_row_coverage& c) { c.cells[1].width = 2; },
            false },
        { "cells_overlap",
            [](Terminal_canvas_row_coverage& c) {
                // The text "abc" occupies columns 0 to 2, so a cell at column 2 lies inside it.
                c.cells.insert(c.cells.begin() + 1, { 0, 2, 1, 0, {} });
            },
            false },
        { "images_for_the_covered_rows",
            [](Terminal_canvas_row_coverage& c) {
                // Slice rows count within the coverage, not the screen: of ten covered rows, 9 is
                // the last valid one and 10 is refused in the next case.
                c.images = valid_images();
                c.images->slices[1].row = 9;
            },
            true },
        { "images_past_the_covered_rows",
            [](Terminal_canvas_row_coverage& c) {
                c.images = valid_images();
                c.images->slices[1].row = 10;
            },
            false },
        { "selection_of_the_covered_rows_with_the_screen_source",
            [](Terminal_canvas_row_coverage& c) {
                // The references describe the ten covered rows while the source names the full
                // 24-row screen. A source of 10 rows, which would suit a standalone overlay, is
                // refused in the next case.
                c.selection = valid_selection(10, 80);
                c.selection->source.rows = 24;
            },
            true },
        { "selection_with_the_covered_rows_as_source",
            [](Terminal_canvas_row_coverage& c) { c.selection = valid_selection(10, 80); }, false },
    };
    for (const Case& c : cases) {
        Terminal_canvas_row_coverage coverage = ready_coverage();
        c.change(coverage);
        // The coverage is judged against a screen of 24 rows and 80 columns below 100 scrollback
        // rows.
        EXPECT_EQ(terminal_canvas_row_coverage_is_valid(coverage, 24, 80, 100), c.valid) << c.name;
    }
}

TEST(Presentation_validator, policies_and_bounds)
{
    struct Case {
        const char* name;
        std::function<void(Terminal_canvas_presentation&)> change;
        bool valid;
    };
    // With 100 scrollback rows and 24 on the screen, the content may end at row 124 but not at
    // 125. The clear page may start no later than the scrollback, so 101 fails.
    const std::vector<Case> cases {
        { "content_tail", [](Terminal_canvas_presentation&) {}, true },
        { "version_3_passes_anything",
            [](Terminal_canvas_presentation& p) {
                p.record_version = 3;
                p.policy = 7;
            },
            true },
        { "end_at_the_screen_bottom",
            [](Terminal_canvas_presentation& p) { p.content_end_row_exclusive = 124; }, true },
        { "end_past_the_screen",
            [](Terminal_canvas_presentation& p) { p.content_end_row_exclusive = 125; }, false },
        { "clear_page_past_scrollback",
            [](Terminal_canvas_presentation& p) { p.clear_page_start_row = 101; }, false },
        { "native_with_rows", [](Terminal_canvas_presentation& p) { p.policy = 0; }, false },
        { "native_without_rows",
            [](Terminal_canvas_presentation& p) {
                // Policy 0 demands that both row positions are 0. The preceding case changes only
                // the policy, keeps 110 and 100, and is refused.
                p.policy = 0;
                p.content_end_row_exclusive = 0;
                p.clear_page_start_row = 0;
            },
            true },
        { "policy_2", [](Terminal_canvas_presentation& p) { p.policy = 2; }, false },
        { "covered_rows_past_rows", [](Terminal_canvas_presentation& p) { p.covered_rows = 25; },
            false },
        { "visible_rows_0", [](Terminal_canvas_presentation& p) { p.visible_rows = 0; }, false },
        { "visible_rows_32769", [](Terminal_canvas_presentation& p) { p.visible_rows = 32769; },
            false },
        { "negative_own_offset", [](Terminal_canvas_presentation& p) { p.offset_from_tail = -1; },
            false },
    };
    for (const Case& c : cases) {
        Terminal_canvas_presentation presentation = content_tail(100);
        c.change(presentation);
        EXPECT_EQ(terminal_canvas_presentation_is_valid(presentation, 24, 100, 0), c.valid)
            << c.name;
    }
    const Terminal_canvas_presentation presentation = content_tail(100);
    // The presentation is unchanged; it is the last argument, 101, that exceeds the 100 scrollback
    // rows. The line after it shows that a screen of 0 rows is refused as well.
    EXPECT_FALSE(terminal_canvas_presentation_is_valid(presentation, 24, 100, 101));
    EXPECT_FALSE(terminal_canvas_presentation_is_valid(presentation, 0, 100, 0));
    // The bound is computed in 64 bits.
    Terminal_canvas_presentation at_the_top = content_tail(0);
    // Scrollback plus rows is 2147483646 + 32768 = 2147516414, more than a 32-bit signed integer
    // holds. With a wrapped sum, this valid end would appear to lie past the screen.
    at_the_top.content_end_row_exclusive = 2147483647;
    at_the_top.clear_page_start_row = 0;
    EXPECT_TRUE(terminal_canvas_presentation_is_valid(at_the_top, 32768, 2147483646, 0));
}

TEST(Text_utf8_size, counts_without_converting)
{
    struct Case {
        QString text;
        terminal_canvas_utf8_size_t size;
    };
    // The sizes add up per character: a, é and € take 1 + 2 + 3 = 6 bytes, and an emoji with x
    // takes 4 + 1 = 5. A surrogate without its partner gives size 0 and a false flag, while a
    // complete pair counts 4.
    const std::vector<Case> cases {
        { QString(), { 0, true } },
        { QStringLiteral("a\u00E9\u20AC"), { 6, true } },
        { QString::fromUcs4(U"\U0001F600x"), { 5, true } },
        { QString(QChar(0xD800)), { 0, false } },
        { units({ 0xD800, u'a' }), { 0, false } },
        { QString(QChar(0xDC00)), { 0, false } },
        { units({ 0xDBFF, 0xDFFF }), { 4, true } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_canvas_text_utf8_size(c.text), c.size) << c.text.toStdString();
        // Only well-formed texts are compared with a real conversion, because toUtf8() substitutes
        // a replacement for an unpaired surrogate and so yields a non-zero size.
        if (c.size.ok) {
            EXPECT_EQ(c.size.size, c.text.toUtf8().size());
        }
    }
}

TEST(Mouse_mapping, row_origin_and_scrollback_are_not_compared)
{
    const terminal_mouse_source_t source { 1, 2, 3, 24, 80, 100, 0 };
    terminal_mouse_source_t moved = source;
    // Both members change together and the mapping still matches. Such output as scrolling can
    // thus move them without invalidating a position on the screen grid.
    moved.row_origin_generation = 9;
    moved.scrollback_rows = 7;
    EXPECT_TRUE(terminal_mouse_mapping_matches(source, moved));
    // One member is raised at a time on a fresh copy, so each of the five has to be noticed by
    // itself.
    for (auto change : std::vector<std::function<void(terminal_mouse_source_t&)>> {
             [](terminal_mouse_source_t& s) { ++s.session_epoch; },
             [](terminal_mouse_source_t& s) { ++s.mapping_generation; },
             [](terminal_mouse_source_t& s) { ++s.rows; },
             [](terminal_mouse_source_t& s) { ++s.columns; },
             [](terminal_mouse_source_t& s) { ++s.buffer; } }) {
        terminal_mouse_source_t other = source;
        change(other);
        EXPECT_FALSE(terminal_mouse_mapping_matches(source, other));
    }
}

TEST(Frame_value, copies_compare_equal_and_images_by_content)
{
    Terminal_canvas_frame frame = acceptable_frame();
    frame.images = valid_images();
    frame.selection = valid_selection(24, 80);
    frame.selection->word_query = 1;
    Terminal_canvas_frame copy = frame;
    EXPECT_EQ(copy, frame);
    // The copy shares its pixels with the original until this write, which detaches it. The
    // original stays as it was, and the frames differ by one pixel in an image of equal size and
    // format.
    copy.images->slices[0].image.setPixel(0, 0, qRgba(0, 0, 255, 255));
    EXPECT_NE(copy, frame);
    // Makes the two equal again, so that the next inequality can come only from the selection's
    // presentation.
    copy = frame;
    copy.selection->presentation = terminal_touch_selection_presentation_t { 2, 10, 0 };
    EXPECT_NE(copy, frame);
    // The altered presentation must travel with the move, so the new frame still differs from the
    // original.
    Terminal_canvas_frame moved = std::move(copy);
    EXPECT_NE(moved, frame);
}

} // namespace
