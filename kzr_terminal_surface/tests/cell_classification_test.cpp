// Cell classification, text validation and the box and block graphics.
#include "kzr_terminal/internal/terminal_cell_classification.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using Route = Terminal_cell_route;
using Reason = Terminal_cell_reason;
using Mode = Terminal_shaped_presentation_mode;

// GoogleTest accepts only letters, digits and underscores in parameter names, and they must be
// unique within a suite, so two case names must not differ in punctuation alone. The cast is
// needed because isalnum is undefined for negative char values.
std::string param_name(std::string name)
{
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// Builds a cell that breaks no rule of position or style: row 1, column 3 and style 1 lie inside
// the default grid of 4 rows by 10 columns and below the style count of 2 used by the test. Each
// case then departs from this in what it is about.
Terminal_render_cell cell_of(QString text, std::int32_t width, std::int32_t column = 3)
{
    Terminal_render_cell cell;
    cell.row = 1;
    cell.column = column;
    cell.width = width;
    cell.style_index = 1;
    cell.text = Terminal_render_cell_text::from_source_cell(text, width, false);
    // Has to follow the assignment of the text, from which the stored class is derived. Cases that
    // need a disagreeing class change it afterwards.
    cell.content_class = terminal_content_class_of(cell.text);
    return cell;
}

// The defaults describe an undecorated cell whose text was examined, so most cases list only the
// leading fields. The initialisers are positional: a field added in the middle would shift the
// values of every case that goes further.
struct Classification_case {
    std::string name;
    Terminal_render_cell cell;
    bool decorated = false;
    Route route;
    Reason reason;
    // The cases expect 0 for no text, 1 for printable ASCII, 2 for ASCII with controls and 3 as
    // soon as a non-ASCII character appears.
    std::uint32_t content_class;
    // Expected to be false for continuations and for cells turned away by grid, style or width,
    // and true once the text itself has been looked at, even if the text is then refused.
    bool checked = true;
    Mode mode = Mode::any;
    terminal_grid_size_t grid { 4, 10 };
};

class Cell_classification : public testing::TestWithParam<Classification_case> { };

TEST_P(Cell_classification, route_and_reason)
{
    const Classification_case& c = GetParam();
    // The 2 is the style count, so style index 1 is the last one accepted and index 2 is rejected.
    // The literal true is the row's dirty flag, which has to come back in row_dirty.
    const Terminal_cell_classification result =
        classify_terminal_simple_content_cell(c.cell, c.grid, 2, c.decorated, true, c.mode);
    EXPECT_EQ(result.route, c.route);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.content_class, c.content_class);
    EXPECT_EQ(result.checked, c.checked);
    // The simple flag must agree with the route in every case, so it is derived here and not
    // listed as an expectation.
    EXPECT_EQ(result.simple, c.route == Route::simple_ascii);
    // Row and style index are expected back even from a rejected cell, such as the one in row 4 or
    // the one with style 2.
    EXPECT_EQ(result.row, c.cell.row);
    EXPECT_EQ(result.style_index, c.cell.style_index);
    EXPECT_TRUE(result.row_dirty);
}

Terminal_render_cell with_hyperlink(Terminal_render_cell cell)
{
    cell.hyperlink_id = 3;
    return cell;
}

// Edits a finished cell, so the stored content class still describes the original text unless the
// change touches it as well. The parameter is a plain function pointer, which means the lambdas
// passed in cannot capture anything.
Terminal_render_cell changed(Terminal_render_cell cell, void (*change)(Terminal_render_cell&))
{
    change(cell);
    return cell;
}

// Three emoji held together by two U+200D joiners. The cell is expected to fail as invalid text
// because of the joiners, just as a lone joiner does.
const QString k_family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");

// Several cases fix which reason wins when more than one applies. A letter that is both underlined
// and hyperlinked reports the hyperlink. A bell takes no columns, so in one column it is a width
// mismatch, while ESC followed by a letter measures 1, matches, and reports its controls. A wide
// ideograph is accepted in one column or two but not in three. Eight letters starting at column 3
// would end at 3 + 8 = 11, past the 10 columns, and are rejected before the text counts as
// checked.
INSTANTIATE_TEST_SUITE_P(Cases, Cell_classification,
    testing::Values(
        Classification_case { "letter", cell_of(QStringLiteral("A"), 1), false, Route::simple_ascii,
            Reason::simple_printable_ascii, 1 },
        Classification_case { "underlined_letter", cell_of(QStringLiteral("A"), 1), true,
            Route::shaped_text, Reason::single_column_decorated, 1 },
        Classification_case { "underlined_hyperlinked_letter",
            with_hyperlink(cell_of(QStringLiteral("A"), 1)), true, Route::shaped_text,
            Reason::single_column_hyperlink, 1 },
        Classification_case { "letter_in_two_columns", cell_of(QStringLiteral("A"), 2), false,
            Route::shaped_text, Reason::width_mismatch, 1 },
        Classification_case { "ideograph_in_two_columns", cell_of(QStringLiteral("中"), 2), false,
            Route::shaped_text, Reason::shaped_multi_column, 3 },
        Classification_case { "ideograph_in_one_column", cell_of(QStringLiteral("中"), 1), false,
            Route::shaped_text, Reason::single_column_non_ascii, 3 },
        Classification_case { "ideograph_in_three_columns", cell_of(QStringLiteral("中"), 3), false,
            Route::shaped_text, Reason::width_mismatch, 3 },
        Classification_case { "two_letters_in_one_column", cell_of(QStringLiteral("ab"), 1), false,
            Route::shaped_text, Reason::width_mismatch, 1 },
        Classification_case { "four_letters_in_four_columns", cell_of(QStringLiteral("abcd"), 4),
            false, Route::shaped_text, Reason::shaped_multi_column, 1 },
        Classification_case { "box_stroke_inline", cell_of(QStringLiteral("\u2500"), 1), false,
            Route::shaped_text, Reason::single_column_non_ascii, 3 },
        Classification_case { "underlined_box_stroke", cell_of(QStringLiteral("\u2500"), 1), true,
            Route::shaped_text, Reason::single_column_decorated, 3 },
        Classification_case { "letter_and_combining_mark", cell_of(QStringLiteral("e\u0301"), 1),
            false, Route::shaped_text, Reason::single_column_non_ascii, 3 },
        Classification_case { "heart_with_emoji_selector",
            cell_of(QStringLiteral("\u2764\uFE0F"), 1), false, Route::shaped_text,
            Reason::single_column_non_ascii, 3 },
        Classification_case { "heart_with_emoji_selector_in_text_mode",
            cell_of(QStringLiteral("\u2764\uFE0F"), 1), false, Route::shaped_text,
            Reason::width_mismatch, 3, true, Mode::text },
        Classification_case { "heart_with_emoji_selector_in_emoji_mode",
            cell_of(QStringLiteral("\u2764\uFE0F"), 1), false, Route::shaped_text,
            Reason::single_column_non_ascii, 3, true, Mode::emoji },
        Classification_case { "joined_family", cell_of(k_family, 2), false, Route::shaped_text,
            Reason::invalid_text, 3 },
        Classification_case { "lone_joiner_inline", cell_of(QStringLiteral("\u200D"), 1), false,
            Route::shaped_text, Reason::invalid_text, 3 },
        Classification_case { "lone_surrogate", cell_of(QString(QChar(0xD800)), 1), false,
            Route::shaped_text, Reason::invalid_text, 3 },
        Classification_case { "bell_measures_no_columns", cell_of(QStringLiteral("\a"), 1), false,
            Route::shaped_text, Reason::width_mismatch, 2 },
        Classification_case { "control_and_letter_in_one_column",
            cell_of(QStringLiteral("\x1B"
                                   "a"),
                1),
            false, Route::shaped_text, Reason::single_column_ascii_controls, 2 },
        Classification_case { "empty", cell_of(QString(), 1), false, Route::nothing,
            Reason::empty_text, 0 },
        Classification_case { "continuation",
            changed(cell_of(QString(), 0), [](Terminal_render_cell& c) { c.continuation = true; }),
            false, Route::nothing, Reason::continuation, 0, false },
        Classification_case { "column_at_the_columns", cell_of(QStringLiteral("A"), 1, 10), false,
            Route::rejected, Reason::outside_grid, 1, false },
        Classification_case { "row_below_the_grid",
            changed(cell_of(QStringLiteral("A"), 1), [](Terminal_render_cell& c) { c.row = 4; }),
            false, Route::rejected, Reason::outside_grid, 1, false },
        Classification_case { "style_at_the_style_count",
            changed(cell_of(QStringLiteral("A"), 1),
                [](Terminal_render_cell& c) { c.style_index = 2; }),
            false, Route::rejected, Reason::style_out_of_range, 1, false },
        Classification_case { "no_grid", cell_of(QStringLiteral("A"), 1), false, Route::rejected,
            Reason::invalid_grid, 1, false, Mode::any, { 0, 10 } },
        Classification_case { "width_past_the_row", cell_of(QStringLiteral("abcdefgh"), 8), false,
            Route::rejected, Reason::width_does_not_fit, 1, false },
        Classification_case { "width_0",
            changed(cell_of(QStringLiteral("A"), 1), [](Terminal_render_cell& c) { c.width = 0; }),
            false, Route::rejected, Reason::width_does_not_fit, 1, false },
        Classification_case { "stored_class_disagrees",
            changed(cell_of(QStringLiteral("A"), 1),
                [](Terminal_render_cell& c) { c.content_class = Terminal_content_class::non_ascii; }),
            false, Route::rejected, Reason::invalid_text, 1 },
        Classification_case { "stored_class_unclassified",
            changed(cell_of(QStringLiteral("A"), 1),
                [](Terminal_render_cell& c) {
                    // An unclassified cell makes no claim about its text, so nothing can disagree
                    // and the letter stays simple. A wrong class, as in the case before, gets the
                    // cell rejected.
                    c.content_class = Terminal_content_class::unclassified;
                }),
            false, Route::simple_ascii, Reason::simple_printable_ascii, 1 },
        Classification_case { "string_without_text",
            changed(cell_of(QStringLiteral("ab"), 2),
                [](Terminal_render_cell& c) {
                    // Drops the string behind a text that was built from two letters.
                    c.text.string.reset();
                    // Clearing the class as well keeps this apart from the disagreeing-class case:
                    // the expected route is shaped text with an invalid text reason, not a
                    // rejection.
                    c.content_class = Terminal_content_class::unclassified;
                }),
            false, Route::shaped_text, Reason::invalid_text, 0 }),
    [](const testing::TestParamInfo<Classification_case>& param_info) {
        return param_name(param_info.param.name);
    });

// A result of 0 accepts the text, 9 reports an unpaired surrogate and 10 a U+200D joiner. The last
// two cases hold both defects in opposite orders, and the one that comes first in the text decides
// the result.
TEST(Cell_text_validation, scalars_stop_at_the_first_defect)
{
    // The lone halves are added as QChar values because a C++ literal cannot name a surrogate. A
    // low half followed by a high half is no pair either, whereas U+1F600 is stored as a proper
    // pair and passes.
    const std::vector<std::pair<QString, std::uint32_t>> cases {
        { QString(), 0 },
        { QStringLiteral("a\U0001F600b"), 0 },
        { QStringLiteral("a") + QChar(0xD800), 9 },
        { QString(QChar(0xDC00)) + QChar(0xD800), 9 },
        { QStringLiteral("a\u200Db"), 10 },
        { QString(QChar(0xD800)) + QStringLiteral("\u200D"), 9 },
        { QStringLiteral("\u200D") + QChar(0xD800), 10 },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(validate_cell_text_scalars(text), expected) << text.toStdString();
}

// Here 0 accepts and 6 reports a mismatch. One wide scalar may be squeezed into one column, also
// with zero-width marks or a selector after it, but a further letter makes 2 + 1 = 3 columns and
// fails. Widths are summed by scalar and not by visible glyph: the thumb and its skin tone count 2
// + 2, so they fit four columns and fail in one. Empty text matches only an expected width of 0.
TEST(Cell_text_validation, width_matches_or_is_one_wide_scalar_in_one_column)
{
    struct Case {
        QString text;
        std::uint32_t expected_width;
        std::uint32_t result;
    };
    const std::vector<Case> cases {
        { QStringLiteral("a"), 1, 0 },
        { QStringLiteral("中"), 2, 0 },
        { QStringLiteral("中"), 1, 0 },
        { QStringLiteral("中\u0301"), 1, 0 },
        { QStringLiteral("中\uFE0F"), 1, 0 },
        { QStringLiteral("中a"), 1, 6 },
        { QStringLiteral("ab"), 1, 6 },
        { QStringLiteral("a"), 2, 6 },
        { QString(), 0, 0 },
        { QString(), 1, 6 },
        { QStringLiteral("\U0001F44D\U0001F3FB"), 1, 6 },
        { QStringLiteral("\U0001F44D\U0001F3FB"), 4, 0 },
    };
    for (const Case& c : cases) {
        Terminal_cell_shaping_input input;
        input.text = c.text;
        input.expected_width = c.expected_width;
        EXPECT_EQ(validate_cell_text_width(input), c.result)
            << c.text.toStdString() << " in " << c.expected_width;
    }
}

// Walks the whole Box Drawing block and counts the hits, so an entry added to or dropped from the
// table fails the test even if no other check names it. A deliberate change of the table has to
// update the 26.
TEST(Box_graphics, the_stroke_table_holds_exactly_its_26_code_points)
{
    int found = 0;
    for (char16_t unit = 0x2500; unit < 0x2580; ++unit) {
        const std::optional<Terminal_box_stroke_spec> spec = find_terminal_box_stroke_spec(unit);
        if (!spec)
            continue;
        ++found;
        // Guards against a lookup that returns a neighbouring entry for a character it does not
        // hold.
        EXPECT_EQ(spec->code_point, unit);
    }
    EXPECT_EQ(found, 26);
    EXPECT_EQ(find_terminal_box_stroke_spec(0x2500)->arms, k_box_arm_left | k_box_arm_right);
    EXPECT_TRUE(find_terminal_box_stroke_spec(0x254B)->heavy);
    EXPECT_EQ(find_terminal_box_stroke_spec(0x2577)->arms, k_box_arm_down);
    // Dashes, mixed weights and double lines have no entry.
    for (const char16_t unit : { u'\u2504', u'\u250D', u'\u2550', u'\u256C' })
        EXPECT_FALSE(find_terminal_box_stroke_spec(unit)) << int(unit);
    // Rounded corners come from a lookup of their own. U+2571, the first diagonal right after the
    // four corners, must not be taken for an arc.
    EXPECT_EQ(find_terminal_box_arc_spec(0x256F)->kind, Terminal_render_arc_kind::up_and_left);
    EXPECT_FALSE(find_terminal_box_arc_spec(0x2571));
}

// The text must be exactly one code unit that is a block element, a stroke or a rounded corner.
// The cell width plays no part, as the half block in three columns shows, while two full blocks in
// two columns are refused for their length.
TEST(Box_graphics, graphic_text_is_one_unit_of_the_tables)
{
    const auto graphic = [](QString text, int width) {
        return is_terminal_graphic_text(
            Terminal_render_cell_text::from_source_cell(text, width, false));
    };
    EXPECT_TRUE(graphic(QStringLiteral("\u2588"), 1));
    EXPECT_TRUE(graphic(QStringLiteral("\u259F"), 1));
    EXPECT_TRUE(graphic(QStringLiteral("\u2500"), 1));
    EXPECT_TRUE(graphic(QStringLiteral("\u256D"), 1));
    EXPECT_TRUE(graphic(QStringLiteral("\u2580"), 3));
    EXPECT_FALSE(graphic(QStringLiteral("\u2504"), 1));
    EXPECT_FALSE(graphic(QStringLiteral("\u2588\u2588"), 2));
    EXPECT_FALSE(graphic(QStringLiteral("A"), 1));
    EXPECT_FALSE(graphic(QString(), 1));
}

// The fields are the cell size, the character and the expected thickness of its line.
struct Thickness_case {
    double cell_width;
    double cell_height;
    char16_t code_unit;
    double thickness;
};

// Light lines are 1 thick in a 9 by 18 cell and 2 in a 20 by 40 cell, and heavy ones are twice
// that. The 40 by 20 cell is there to show that the shorter side counts and not the width: its
// light vertical line is 2 thick, the same as in the 20 by 40 cell.
TEST(Box_graphics, stroke_thickness_follows_the_shorter_cell_side)
{
    for (const Thickness_case& c : { Thickness_case { 9, 18, 0x2500, 1 },
             Thickness_case { 9, 18, 0x2501, 2 }, Thickness_case { 20, 40, 0x2500, 2 },
             Thickness_case { 20, 40, 0x2501, 4 }, Thickness_case { 40, 20, 0x2502, 2 } }) {
        std::vector<Terminal_render_rect> rects;
        std::vector<Terminal_render_arc> arcs;
        const terminal_cell_metrics_t metrics { c.cell_width, c.cell_height, 14, 4 };
        ASSERT_TRUE(append_terminal_box_graphic_rects(rects, arcs,
            QRectF(0, 0, c.cell_width, c.cell_height), c.code_unit, Qt::white, metrics));
        // A straight line is one rectangle across the cell, not two arms that meet in the middle.
        // The assertion also protects the front() calls below.
        ASSERT_EQ(rects.size(), 1U);
        const QRectF& rect = rects.front().rect;
        // Thickness is measured across the line, so it is the width of the vertical U+2502 and the
        // height of the horizontal lines.
        EXPECT_DOUBLE_EQ(c.code_unit == 0x2502 ? rect.width() : rect.height(), c.thickness)
            << c.cell_width << "x" << c.cell_height << " " << int(c.code_unit);
        // Line pieces carry the stroke flag; the rectangles of block elements are expected without
        // it.
        EXPECT_TRUE(rects.front().stroke);
    }
}

// The cell spans x 18 to 27 and y 36 to 54, so its centre is (22.5, 45). With a thickness of 1, a
// horizontal arm starts at y 45 - 0.5 = 44.5 and a vertical one at x 22.5 - 0.5 = 22. An arm runs
// from the centre to its edge, 4.5 wide or 9 high, and two opposite arms merge into one rectangle
// over the full side. The cell lies away from the origin so that a dropped offset shows.
TEST(Box_graphics, arms_reach_from_the_centre_to_their_edges)
{
    const terminal_cell_metrics_t metrics { 9, 18, 14, 4 };
    const QRectF cell(18, 36, 9, 18);
    struct Case {
        char16_t unit;
        std::vector<QRectF> rects;
    };
    for (const Case& c : { Case { 0x250C, { QRectF(22.5, 44.5, 4.5, 1), QRectF(22, 45, 1, 9) } },
             Case { 0x2500, { QRectF(18, 44.5, 9, 1) } },
             Case { 0x253C, { QRectF(18, 44.5, 9, 1), QRectF(22, 36, 1, 18) } },
             Case { 0x2574, { QRectF(18, 44.5, 4.5, 1) } },
             Case { 0x2575, { QRectF(22, 36, 1, 9) } },
             Case { 0x2518, { QRectF(18, 44.5, 4.5, 1), QRectF(22, 36, 1, 9) } } }) {
        std::vector<Terminal_render_rect> rects;
        std::vector<Terminal_render_arc> arcs;
        ASSERT_TRUE(append_terminal_box_graphic_rects(rects, arcs, cell, c.unit, Qt::red, metrics));
        ASSERT_EQ(rects.size(), c.rects.size()) << int(c.unit);
        // Compared by index, which fixes the order too: the horizontal rectangle comes before the
        // vertical one.
        for (std::size_t i = 0; i < rects.size(); ++i)
            EXPECT_EQ(rects[i].rect, c.rects[i]) << int(c.unit) << " rect " << i;
        EXPECT_TRUE(arcs.empty());
    }
}

// The return value tells whether the character was handled, not whether anything was drawn. False
// leaves it to the text path; true with no output is a valid result for an invisible colour.
TEST(Box_graphics, corners_are_arcs_and_unknown_characters_are_left_to_text)
{
    const terminal_cell_metrics_t metrics { 9, 18, 14, 4 };
    std::vector<Terminal_render_rect> rects;
    std::vector<Terminal_render_arc> arcs;
    ASSERT_TRUE(append_terminal_box_graphic_rects(
        rects, arcs, QRectF(0, 0, 9, 18), 0x2570, Qt::green, metrics));
    ASSERT_EQ(arcs.size(), 1U);
    EXPECT_EQ(arcs.front().kind, Terminal_render_arc_kind::up_and_right);
    // The arc carries the rectangle of the whole cell, and its kind alone says which two edges the
    // curve joins.
    EXPECT_EQ(arcs.front().rect, QRectF(0, 0, 9, 18));
    EXPECT_DOUBLE_EQ(arcs.front().stroke_width, 1);

    // Both vectors keep their content between the calls, so the two checks at the end cover all
    // three: no call added a rectangle, and the only arc is still the one from the corner.
    EXPECT_FALSE(append_terminal_box_graphic_rects(
        rects, arcs, QRectF(0, 0, 9, 18), 0x2504, Qt::green, metrics));
    // A transparent stroke is handled and draws nothing.
    EXPECT_TRUE(append_terminal_box_graphic_rects(
        rects, arcs, QRectF(0, 0, 9, 18), 0x2500, Qt::transparent, metrics));
    EXPECT_TRUE(rects.empty());
    EXPECT_EQ(arcs.size(), 1U);
}

// The expected rectangles are listed in the order they are appended. Alpha applies to each of them
// and stays at 255 except for the three shades.
struct Block_case {
    std::string name;
    char16_t unit;
    std::vector<QRectF> rects;
    int alpha = 255;
};

class Block_graphics : public testing::TestWithParam<Block_case> { };

// The cell is 8 by 16, so an eighth is exactly 1 wide or 2 high and every expected edge is a whole
// number. It starts at (10, 20), which would expose a rectangle computed from the origin.
TEST_P(Block_graphics, rects_of_the_cell)
{
    const Block_case& c = GetParam();
    std::vector<Terminal_render_rect> rects;
    ASSERT_TRUE(
        append_terminal_block_graphic_rects(rects, QRectF(10, 20, 8, 16), c.unit, Qt::white));
    // Stops the test on a wrong count, because the loop below indexes both vectors with the same
    // i.
    ASSERT_EQ(rects.size(), c.rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
        EXPECT_EQ(rects[i].rect, c.rects[i]) << i;
        EXPECT_EQ(rects[i].color.alpha(), c.alpha);
        EXPECT_FALSE(rects[i].stroke);
    }
}

// The four quarters of the test cell, which is split at x 10 + 4 = 14 and y 20 + 8 = 28. Cases
// that combine them keep the order upper left, upper right, lower left, lower right.
const QRectF k_upper_left(10, 20, 4, 8);
const QRectF k_upper_right(14, 20, 4, 8);
const QRectF k_lower_left(10, 28, 4, 8);
const QRectF k_lower_right(14, 28, 4, 8);

// Lower blocks are measured up from the bottom edge at 36: seven eighths are 14 high and start at
// 22. Right blocks end at x 18, so the right eighth starts at 17. Shades fill the whole cell and
// scale the alpha instead: a quarter, a half and three quarters of 255 are 63.75, 127.5 and
// 191.25, rounded to 64, 128 and 191.
INSTANTIATE_TEST_SUITE_P(Cases, Block_graphics,
    testing::Values(Block_case { "upper_half", 0x2580, { QRectF(10, 20, 8, 8) } },
        Block_case { "lower_eighth", 0x2581, { QRectF(10, 34, 8, 2) } },
        Block_case { "lower_seven_eighths", 0x2587, { QRectF(10, 22, 8, 14) } },
        Block_case { "full", 0x2588, { QRectF(10, 20, 8, 16) } },
        Block_case { "left_seven_eighths", 0x2589, { QRectF(10, 20, 7, 16) } },
        Block_case { "left_eighth", 0x258F, { QRectF(10, 20, 1, 16) } },
        Block_case { "right_half", 0x2590, { QRectF(14, 20, 4, 16) } },
        Block_case { "light_shade", 0x2591, { QRectF(10, 20, 8, 16) }, 64 },
        Block_case { "medium_shade", 0x2592, { QRectF(10, 20, 8, 16) }, 128 },
        Block_case { "dark_shade", 0x2593, { QRectF(10, 20, 8, 16) }, 191 },
        Block_case { "upper_eighth", 0x2594, { QRectF(10, 20, 8, 2) } },
        Block_case { "right_eighth", 0x2595, { QRectF(17, 20, 1, 16) } },
        Block_case { "quadrant_lower_left", 0x2596, { k_lower_left } },
        Block_case { "quadrant_lower_right", 0x2597, { k_lower_right } },
        Block_case { "quadrant_upper_left", 0x2598, { k_upper_left } },
        Block_case { "quadrants_without_upper_right", 0x2599,
            { k_upper_left, k_lower_left, k_lower_right } },
        Block_case { "quadrants_diagonal", 0x259A, { k_upper_left, k_lower_right } },
        Block_case { "quadrants_without_lower_right", 0x259B,
            { k_upper_left, k_upper_right, k_lower_left } },
        Block_case { "quadrants_without_lower_left", 0x259C,
            { k_upper_left, k_upper_right, k_lower_right } },
        Block_case { "quadrant_upper_right", 0x259D, { k_upper_right } },
        Block_case { "quadrants_anti_diagonal", 0x259E, { k_upper_right, k_lower_left } },
        Block_case { "quadrants_without_upper_left", 0x259F,
            { k_upper_right, k_lower_left, k_lower_right } }),
    [](const testing::TestParamInfo<Block_case>& param_info) {
        return param_name(param_info.param.name);
    });

// U+257F and U+25A0 are the direct neighbours of the handled range U+2580 to U+259F, so a bound
// that is off by one fails here.
TEST(Block_graphics_edges, outside_the_block_range_nothing_is_handled)
{
    std::vector<Terminal_render_rect> rects;
    EXPECT_FALSE(
        append_terminal_block_graphic_rects(rects, QRectF(0, 0, 8, 16), 0x257F, Qt::white));
    EXPECT_FALSE(
        append_terminal_block_graphic_rects(rects, QRectF(0, 0, 8, 16), 0x25A0, Qt::white));
    // Handled, but nothing to draw: an empty cell or a shade that rounds to no alpha.
    EXPECT_TRUE(append_terminal_block_graphic_rects(rects, QRectF(0, 0, 0, 16), 0x2588, Qt::white));
    // A quarter of alpha 1 is 0.25 and rounds to 0, so the light shade would be invisible and is
    // dropped while still counting as handled.
    EXPECT_TRUE(append_terminal_block_graphic_rects(
        rects, QRectF(0, 0, 8, 16), 0x2591, QColor(255, 255, 255, 1)));
    // One check for all four calls above, since they share the vector.
    EXPECT_TRUE(rects.empty());
    std::vector<Terminal_render_arc> arcs;
    // The colour is opaque and the cell has a size, so the stroke width of 0 is the only reason
    // for adding no arc.
    append_terminal_graphic_arc(
        arcs, Terminal_render_arc_kind::down_and_left, QRectF(0, 0, 8, 16), Qt::white, 0);
    EXPECT_TRUE(arcs.empty());
}

} // namespace
