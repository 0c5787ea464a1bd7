/*
 * Hands changed copies of one valid sample frame to validate_terminal_canvas_frame and compares
 * the Protocol_error that comes back with the expected code, field path and message. A case pairs
 * a lambda that alters the frame with the error it should give, and one parameterised test body
 * runs the cases of all five suites. Where a change breaks several rules, the expected error also
 * pins down which check runs first. Cases that must stay valid adjust or drop the members that
 * depend on the changed one. Two plain tests at the end cover the caller's path prefix and the
 * equality of frames.
 */
#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Code = Protocol_error_code;

QString const k_path = u"payload.frame"_s;

// Messages are compared as whole texts, so these constants must follow the validator's wording to
// the letter. This one goes with field_out_of_range on the frame itself, whichever measure is at
// fault.
constexpr char const* geometry = "terminal canvas geometry or default style is invalid";
constexpr char const* limit = "terminal canvas exceeds its geometry or collection limit";
constexpr char const* cell_invalid = "cell geometry, order, style, or text is invalid";

struct Frame_case {
    char const* label;
    // Gets a fresh copy of the sample, so a change may replace the whole frame, as the cases built
    // on canvas_samples::grid do, without touching other cases.
    std::function<void(Terminal_canvas_frame&)> change;
    // Code none: the changed frame is valid.
    Code code;
    char const* field; // below k_path, "" for k_path itself
    char const* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Frame_case. Failures then show the label instead of raw bytes.
void PrintTo(Frame_case const& c, std::ostream* out)
{
    *out << c.label;
}

Terminal_canvas_frame base()
{
    // The sample must be valid as it is, which the first Geometry case checks; otherwise a case
    // could fail for a reason other than its own change. The cases count on 24 rows, 80 columns,
    // three styles and at least seven cells.
    return canvas_samples::screen();
}

void set_styles(Terminal_canvas_frame& frame, qsizetype count)
{
    // Shrinking to one keeps the default style, which has to match the frame's defaults. An empty
    // list would fail the geometry check.
    frame.styles.resize(1);
    // References of version 1 need one pair for each style, so the sample's pairs would not fit
    // the new count.
    frame.color_references.reset();
    for (qsizetype i = 1; i < count; ++i)
        frame.styles.append({ std::uint32_t(i), 0, 0 });
}

// `count` one-column cells in row order on the whole grid.
void set_cells(Terminal_canvas_frame& frame, qsizetype count)
{
    frame.cells.clear();
    // Cell i goes to row i / columns and column i % columns: on 80 columns, cell 999 lands on row
    // 12, column 39.
    for (qsizetype i = 0; i < count; ++i)
        frame.cells.append(
            { std::int32_t(i / frame.columns), std::int32_t(i % frame.columns), 1, 0, QString() });
    // The extent's bottom row is tied to the cells, and the sample's presentation is refused
    // without an extent, so both go together.
    frame.content_extent.reset();
    frame.presentation.reset();
}

void wide(Terminal_canvas_frame& frame, qsizetype styles)
{
    // This has to come first, because set_styles drops the colour references that are assigned at
    // the end.
    set_styles(frame, styles);
    frame.wide_styles = 1;
    // The default style's pair is 256, 256; the Coherence suite shows 256, 0 refused. The loop
    // then adds one pair of zeros for each further style.
    Terminal_canvas_color_references references { 1, { { 256, 256 } } };
    for (qsizetype i = 1; i < styles; ++i)
        references.styles.append({ 0, 0 });
    frame.color_references = references;
}

class Frame_validation : public testing::TestWithParam<Frame_case> { };

TEST_P(Frame_validation, names_the_first_failing_member)
{
    Frame_case const& c = GetParam();
    Terminal_canvas_frame frame = base();
    c.change(frame);
    Protocol_error expected;
    if (c.code != Code::none)
        expected = { c.code, *c.field ? k_path + QString::fromLatin1(c.field) : k_path,
            QString::fromLatin1(c.message) };
    // The code alone would not do: several checks share field_out_of_range and differ in path or
    // message.
    EXPECT_EQ(validate_terminal_canvas_frame(frame, k_path), expected);
}

// Rows and columns must equal the logical size divided by the cell size, rounded down, but at
// least 1: 800 / 9.5 is 84.2, so 84 columns pass and 85 do not. NaN has a case of its own because
// it compares false with every number and would slip past a plain lower-than test.
INSTANTIATE_TEST_SUITE_P(Geometry, Frame_validation,
    testing::Values(Frame_case { "the sample screen", [](auto&) {}, Code::none, "", "" },
        Frame_case { "no styles, before any limit",
            [](auto& f) {
                // Two faults at once: 2,000 is past the largest font size of 1,024, yet the
                // geometry error is expected, so the missing default style is noticed before the
                // limits.
                f.styles.clear();
                f.font_size = 2000;
            },
            Code::field_out_of_range, "", geometry },
        Frame_case {
            "no rows", [](auto& f) { f.rows = 0; }, Code::field_out_of_range, "", geometry },
        Frame_case { "font size 0.5", [](auto& f) { f.font_size = 0.5; }, Code::field_out_of_range,
            "", geometry },
        Frame_case { "font size not a number",
            [](auto& f) { f.font_size = std::numeric_limits<double>::quiet_NaN(); },
            Code::field_out_of_range, "", geometry },
        Frame_case { "font size 1,024 is the largest", [](auto& f) { f.font_size = 1024; },
            Code::none, "", "" },
        Frame_case { "font size 1,024.5 is a limit", [](auto& f) { f.font_size = 1024.5; },
            Code::collection_limit_exceeded, "", limit },
        Frame_case { "infinite cell width",
            [](auto& f) { f.cell_width = std::numeric_limits<double>::infinity(); },
            Code::field_out_of_range, "", geometry },
        Frame_case { "800 px of 9.5 px cells are 84 columns",
            [](auto& f) {
                f.logical_width = 800;
                f.cell_width = 9.5;
                f.columns = 84;
                // This frame must pass as a whole, so the selection and mouse input made for the
                // sample's grid are dropped.
                f.selection.reset();
                f.mouse_input.reset();
            },
            Code::none, "", "" },
        Frame_case { "800 px of 9.5 px cells are not 85 columns",
            [](auto& f) {
                f.logical_width = 800;
                f.cell_width = 9.5;
                f.columns = 85;
            },
            Code::field_out_of_range, "", geometry },
        Frame_case { "5 px of 9 px cells are one column, never 0",
            [](auto& f) {
                // The arguments are rows, then columns. 5 / 9 rounds down to 0, which is raised to
                // the one column the grid has.
                f = canvas_samples::grid(24, 1);
                f.logical_width = 5;
            },
            Code::none, "", "" },
        Frame_case { "a viewport 4,097 px high",
            [](auto& f) {
                // A single row as tall as the viewport keeps the quotient at 1, so rows and height
                // agree and the size of the viewport is what gets refused.
                f = canvas_samples::grid(1, 80);
                f.cell_height = 4097;
                f.logical_height = 4097;
            },
            Code::field_out_of_range, "", geometry },
        Frame_case { "a viewport 4,097 px wide",
            [](auto& f) {
                f = canvas_samples::grid(24, 1);
                f.cell_width = 4097;
                f.logical_width = 4097;
            },
            Code::field_out_of_range, "", geometry },
        Frame_case { "rows that the height does not give", [](auto& f) { f.rows = 25; },
            Code::field_out_of_range, "", geometry },
        // The quotient is far past the int32 range: refused before it is converted.
        Frame_case { "a cell width of 1e-300", [](auto& f) { f.cell_width = 1e-300; },
            Code::field_out_of_range, "", geometry },
        Frame_case { "a cell height of 1e-300", [](auto& f) { f.cell_height = 1e-300; },
            Code::field_out_of_range, "", geometry },
        Frame_case { "a quotient of 32,769 columns",
            [](auto& f) {
                // 4096.125 / 0.125 is exactly 32,769, as both numbers are exact in binary. The
                // columns therefore agree with the sizes, and the refusal comes from a bound, not
                // from a mismatch.
                f = canvas_samples::grid(1, 1);
                f.columns = 32769;
                f.cell_width = 0.125;
                f.logical_width = 4096.125;
            },
            Code::field_out_of_range, "", geometry }));

// Plain styles stop at 256. With wide styles the bound follows the cells instead: 1,000 cells
// allow 1,001 styles, one for each cell and the default.
INSTANTIATE_TEST_SUITE_P(Limits, Frame_validation,
    testing::Values(Frame_case { "a grid of 200 × 200 cells",
                        [](auto& f) {
                            // 4,000 px at 20 px a cell gives the 200 rows and columns, and stays
                            // below the refused 4,097 px. The geometry is in order, so the 40,000
                            // cells are what fails.
                            f = canvas_samples::grid(1, 1);
                            f.rows = f.columns = 200;
                            f.cell_width = f.cell_height = 20;
                            f.logical_width = f.logical_height = 4000;
                        },
                        Code::collection_limit_exceeded, "", limit },
        Frame_case { "256 styles", [](auto& f) { set_styles(f, 256); }, Code::none, "", "" },
        Frame_case { "257 styles", [](auto& f) { set_styles(f, 257); },
            Code::collection_limit_exceeded, "", limit },
        Frame_case { "1,001 wide styles for 1,000 cells",
            [](auto& f) {
                set_cells(f, 1000);
                wide(f, 1001);
            },
            Code::none, "", "" },
        Frame_case { "1,002 wide styles for 1,000 cells",
            [](auto& f) {
                set_cells(f, 1000);
                wide(f, 1002);
            },
            Code::collection_limit_exceeded, "", limit },
        Frame_case { "wide styles of version 2",
            [](auto& f) {
                // wide writes version 1, so it must run before the 2 is put over it. Version 2 is
                // refused even with two styles.
                wide(f, 2);
                f.wide_styles = 2;
            },
            Code::collection_limit_exceeded, "", limit },
        Frame_case { "32,769 cells, before they are looked at",
            [](auto& f) {
                // Resizing from empty gives 32,769 equal cells, which could not pass the order
                // check. The limit error shows that their number is tested first.
                f.cells.clear();
                f.cells.resize(32769);
            },
            Code::collection_limit_exceeded, "", limit }));

// Cells are checked in order, and the failing one is named by its index. A cell may start right
// where the one before it ends, so column 5 is accepted for cells[1] and column 4 is not. Row 24
// and column 80 are the first ones outside the grid. A text may hold 4,096 UTF-16 units, and
// 0xd800 alone is half of a surrogate pair, which has no valid UTF-8 form.
INSTANTIATE_TEST_SUITE_P(Styles_and_cells, Frame_validation,
    testing::Values(Frame_case { "a default style with attribute bit 0",
                        [](auto& f) { f.styles[0].attributes = 1; }, Code::invalid_message,
                        ".styles[0]", "default style must match frame defaults" },
        Frame_case { "a default style of another background",
            [](auto& f) { f.styles[0].background = 0xff000000; }, Code::invalid_message,
            ".styles[0]", "default style must match frame defaults" },
        Frame_case { "attribute 256 on style 2", [](auto& f) { f.styles[2].attributes = 256; },
            Code::field_out_of_range, ".styles[2]", "style attributes contain unknown bits" },
        Frame_case { "a cell starting inside the one before",
            [](auto& f) { f.cells[1].column = 4; }, Code::field_out_of_range, ".cells[1]",
            cell_invalid },
        Frame_case { "a cell right after the one before", [](auto& f) { f.cells[1].column = 5; },
            Code::none, "", "" },
        Frame_case { "a cell on a row above the one before", [](auto& f) { f.cells[5].row = 2; },
            Code::field_out_of_range, ".cells[5]", cell_invalid },
        Frame_case { "a cell below the grid", [](auto& f) { f.cells[6].row = 24; },
            Code::field_out_of_range, ".cells[6]", cell_invalid },
        Frame_case { "a cell past the last column", [](auto& f) { f.cells[6].column = 80; },
            Code::field_out_of_range, ".cells[6]", cell_invalid },
        Frame_case { "a run wider than the columns left", [](auto& f) { f.cells[6].width = 3; },
            Code::field_out_of_range, ".cells[6]", cell_invalid },
        Frame_case { "a run of width 0", [](auto& f) { f.cells[2].width = 0; },
            Code::field_out_of_range, ".cells[2]", cell_invalid },
        Frame_case { "a style index past the table", [](auto& f) { f.cells[2].style = 3; },
            Code::field_out_of_range, ".cells[2]", cell_invalid },
        Frame_case { "a text of 4,097 units",
            [](auto& f) { f.cells[4].text = QString(4097, u'a'); }, Code::field_out_of_range,
            ".cells[4]", cell_invalid },
        Frame_case { "a text of 4,096 units",
            [](auto& f) { f.cells[4].text = QString(4096, u'a'); }, Code::none, "", "" },
        Frame_case { "a text with an unpaired surrogate",
            [](auto& f) { f.cells[2].text = QString(QChar(0xd800)); }, Code::field_out_of_range,
            ".cells[2]", cell_invalid },
        Frame_case { "texts of 98,305 UTF-8 bytes fail at the crossing cell",
            [](auto& f) {
                // 24 texts of 4,096 letters are 98,304 bytes, the whole bound, so the single
                // letter in cells[24] crosses it. Longer texts in fewer cells would fail the bound
                // for one cell instead.
                set_cells(f, 25);
                for (qsizetype i = 0; i < 24; ++i)
                    f.cells[i].text = QString(4096, u'a');
                f.cells[24].text = u"b"_s;
            },
            Code::string_limit_exceeded, ".cells[24]", "frame text exceeds its UTF-8 byte bound" },
        Frame_case { "texts of exactly 98,304 UTF-8 bytes",
            [](auto& f) {
                set_cells(f, 25);
                for (qsizetype i = 0; i < 24; ++i)
                    f.cells[i].text = QString(4096, u'a');
            },
            Code::none, "", "" },
        Frame_case { "a visible cursor below the grid", [](auto& f) { f.cursor.row = 24; },
            Code::field_out_of_range, ".cursor", "a visible cursor must be inside the canvas" },
        Frame_case { "a hidden cursor at row -5",
            [](auto& f) {
                f.cursor = { -5, 0, 0, false, false };
                // A hidden cursor no longer counts towards the content bottom, so the bottom moves
                // up to 10, which the Content_extent suite also accepts once the cursor is hidden.
                f.content_extent->content_bottom_row_exclusive = 10;
            },
            Code::none, "", "" },
        Frame_case { "a hidden cursor of shape 3",
            [](auto& f) {
                f.cursor.visible = false;
                f.cursor.shape = 3;
            },
            Code::field_out_of_range, ".cursor.shape", "cursor shape is unsupported" }));

// These optional members carry a version. Version 0 is refused, and later versions pass without
// their contents being read, with two exceptions for colour references: wide styles need version
// 1, and the number of pairs is bounded in version 2 as well.
INSTANTIATE_TEST_SUITE_P(Coherence, Frame_validation,
    testing::Values(Frame_case { "wide styles without colour references",
                        [](auto& f) {
                            f.wide_styles = 1;
                            f.color_references.reset();
                        },
                        Code::invalid_message, ".wide_styles",
                        "wide terminal canvas requires matching color references" },
        Frame_case { "wide styles with references of version 2",
            [](auto& f) {
                f.wide_styles = 1;
                f.color_references = Terminal_canvas_color_references { 2, {} };
            },
            Code::invalid_message, ".wide_styles",
            "wide terminal canvas requires matching color references" },
        Frame_case { "references of version 0", [](auto& f) { f.color_references->version = 0; },
            Code::field_out_of_range, ".color_references",
            "terminal canvas color references are incoherent" },
        Frame_case { "references of version 2 are not looked into",
            [](auto& f) { f.color_references = Terminal_canvas_color_references { 2, {} }; },
            Code::none, "", "" },
        Frame_case { "one pair short", [](auto& f) { f.color_references->styles.removeLast(); },
            Code::field_out_of_range, ".color_references",
            "terminal canvas color references are incoherent" },
        Frame_case { "no pairs at all", [](auto& f) { f.color_references->styles.clear(); },
            Code::field_out_of_range, ".color_references",
            "terminal canvas color references are incoherent" },
        Frame_case { "a first pair off the defaults",
            [](auto& f) { f.color_references->styles[0] = { 256, 0 }; }, Code::field_out_of_range,
            ".color_references", "terminal canvas color references are incoherent" },
        Frame_case { "a reference of 258",
            [](auto& f) { f.color_references->styles[2] = { 258, 0 }; }, Code::field_out_of_range,
            ".color_references", "terminal canvas color references are incoherent" },
        Frame_case { "257 pairs of version 2 without wide styles",
            [](auto& f) {
                // The pairs of version 2 are not read, but they are counted: 257 is one more than
                // the styles a frame without wide styles may have.
                f.color_references = Terminal_canvas_color_references { 2,
                    QList<kzr_terminal::terminal_canvas_style_color_refs_t>(257) };
            },
            Code::field_out_of_range, ".color_references",
            "terminal canvas color references are incoherent" },
        Frame_case { "a viewport geometry of version 0",
            [](auto& f) { f.viewport_geometry = Terminal_canvas_viewport_geometry { 0, 0 }; },
            Code::field_out_of_range, ".viewport_geometry",
            "terminal canvas viewport geometry is incoherent" },
        Frame_case { "a negative reserved width",
            [](auto& f) { f.viewport_geometry = Terminal_canvas_viewport_geometry { 1, -1 }; },
            Code::field_out_of_range, ".viewport_geometry",
            "terminal canvas viewport geometry is incoherent" },
        Frame_case { "a reserved width of 4,097",
            [](auto& f) { f.viewport_geometry = Terminal_canvas_viewport_geometry { 1, 4097 }; },
            Code::field_out_of_range, ".viewport_geometry",
            "terminal canvas viewport geometry is incoherent" },
        Frame_case { "a reserved width of 4,096",
            [](auto& f) { f.viewport_geometry = Terminal_canvas_viewport_geometry { 1, 4096 }; },
            Code::none, "", "" },
        Frame_case { "a viewport geometry of version 5 is not looked into",
            [](auto& f) {
                // NaN lies in no range, so passing shows that the width is not read for version 5.
                f.viewport_geometry = Terminal_canvas_viewport_geometry { 5,
                    std::numeric_limits<double>::quiet_NaN() };
            },
            Code::none, "", "" }));

// The extent has to agree with the cursor, the cells and the rows, and the presentation with the
// extent. A bottom of 10 is refused while the cursor shows and accepted once it is hidden. The
// offset must be compared as unsigned: read as signed, 0xffffffff would be -1 and look smaller
// than the scrollback.
INSTANTIATE_TEST_SUITE_P(Content_extent, Frame_validation,
    testing::Values(
        Frame_case { "record version 0", [](auto& f) { f.content_extent->record_version = 0; },
            Code::field_out_of_range, ".content_extent.record_version",
            "content extent version is invalid" },
        Frame_case { "record version 3 is not looked into",
            [](auto& f) {
                // The members are version, bottom row, scrollback, offset and active buffer, with
                // values that a version which is read would refuse. The presentation goes because
                // it is refused beside an extent of version 3.
                f.content_extent = Terminal_canvas_content_extent { 3, -9, -9, 7, 9 };
                f.presentation.reset();
            },
            Code::none, "", "" },
        Frame_case { "a bottom above the visible cursor",
            [](auto& f) { f.content_extent->content_bottom_row_exclusive = 10; },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "a bottom below the last cell with a hidden cursor",
            [](auto& f) {
                f.cursor.visible = false;
                f.content_extent->content_bottom_row_exclusive = 10;
            },
            Code::none, "", "" },
        Frame_case { "no cells and a hidden cursor need a bottom of 1",
            [](auto& f) {
                // With no cells and no visible cursor the bottom is still 1, not 0.
                f.cells.clear();
                f.cursor.visible = false;
                f.content_extent->content_bottom_row_exclusive = 1;
            },
            Code::none, "", "" },
        Frame_case { "a negative scrollback",
            [](auto& f) {
                f.content_extent->scrollback_rows = -1;
                f.presentation.reset();
            },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "an offset past the scrollback",
            [](auto& f) { f.content_extent->offset_from_tail = 101; }, Code::field_out_of_range,
            ".content_extent", "content extent is incoherent" },
        Frame_case { "the largest offset, as unsigned",
            [](auto& f) { f.content_extent->offset_from_tail = 0xffffffff; },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "scrollback up to 2^31 rows with the screen",
            [](auto& f) {
                // The screen's 24 rows count too: 2,147,483,624 + 24 is 2^31, so the last row has
                // index 2,147,483,647 and still fits in an int32.
                f.content_extent->scrollback_rows = 2147483647 - 23;
                f.presentation.reset();
            },
            Code::none, "", "" },
        Frame_case { "scrollback one past 2^31 rows with the screen",
            [](auto& f) {
                // 2,147,483,625 + 24 is 2^31 + 1. Such a sum does not fit in an int32 and has to
                // be formed in a wider type.
                f.content_extent->scrollback_rows = 2147483647 - 22;
                f.presentation.reset();
            },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "active buffer 2", [](auto& f) { f.content_extent->active_buffer = 2; },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "the alternate buffer without scrollback",
            [](auto& f) {
                f.content_extent = Terminal_canvas_content_extent { 2, 13, 0, 0, 1 };
                f.presentation.reset();
            },
            Code::none, "", "" },
        Frame_case { "the alternate buffer with scrollback",
            [](auto& f) {
                f.content_extent = Terminal_canvas_content_extent { 2, 13, 1, 0, 1 };
                f.presentation.reset();
            },
            Code::field_out_of_range, ".content_extent", "content extent is incoherent" },
        Frame_case { "a presentation without a content extent",
            [](auto& f) { f.content_extent.reset(); }, Code::field_out_of_range, ".presentation",
            "terminal canvas presentation is incoherent" },
        Frame_case { "a presentation with an extent of version 3",
            [](auto& f) { f.content_extent->record_version = 3; }, Code::field_out_of_range,
            ".presentation", "terminal canvas presentation is incoherent" },
        Frame_case { "a content-tail end inside the scrollback",
            [](auto& f) { f.presentation->content_end_row_exclusive = 100; },
            Code::field_out_of_range, ".presentation",
            "terminal canvas presentation is incoherent" },
        Frame_case { "a presentation of record version 1 is not looked into",
            [](auto& f) {
                // Version 1 lets policy 9 and the missing extent pass; under the sample's own
                // version the missing extent alone is refused.
                f.presentation->record_version = 1;
                f.presentation->policy = 9;
                f.content_extent.reset();
            },
            Code::none, "", "" }));

TEST(Frame_validation_paths, follow_the_callers_path)
{
    Terminal_canvas_frame frame = base();
    frame.styles[2].attributes = 300;
    EXPECT_EQ(validate_terminal_canvas_frame(frame, u"row_coverage.frame"_s).field,
        u"row_coverage.frame.styles[2]"_s);
    frame = base();
    EXPECT_EQ(validate_terminal_canvas_frame(frame, u"frame"_s), Protocol_error {});
}

TEST(Frame_equality, compares_every_member)
{
    Terminal_canvas_frame const frame = base();
    EXPECT_EQ(Terminal_canvas_frame(frame), frame);
    // Each entry alters one member, some deep inside an optional record. The results need not be
    // valid frames, because comparing does not validate. A new member needs an entry here, or
    // leaving it out of the comparison goes unnoticed.
    std::function<void(Terminal_canvas_frame&)> const changes[] = {
        [](auto& f) { f.content_generation += 1; },
        [](auto& f) { f.frame_flag = false; },
        [](auto& f) { f.font_size = 13.5; },
        [](auto& f) { f.cells[1].text = u"\u4e2e"_s; },
        [](auto& f) { f.cursor.blink = false; },
        [](auto& f) { f.color_references->styles[1].background = 3; },
        [](auto& f) { f.viewport_geometry = Terminal_canvas_viewport_geometry {}; },
        [](auto& f) { f.content_extent->offset_from_tail = 1; },
        [](auto& f) { f.images->slices[0].image.setPixel(0, 0, 0); },
        [](auto& f) { f.images->slices[0].image_key = 77; },
        [](auto& f) { f.selection->word_query.reset(); },
        [](auto& f) { f.row_coverage->cells[0].width = 2; },
        [](auto& f) { f.presentation->frozen = true; },
        [](auto& f) { f.mouse_input->source.mapping_generation = 3; },
        [](auto& f) { f.wide_styles = 1; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // A fresh copy keeps the differences from adding up, which would hide a member that is not
        // compared. QImage copies share pixels until one is written, so setPixel leaves the
        // original alone.
        Terminal_canvas_frame changed = frame;
        changes[i](changed);
        EXPECT_NE(changed, frame) << "change " << i;
    }
}

} // namespace
} // namespace corvantic::companion
