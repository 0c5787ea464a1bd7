// Render frame building: runs, backgrounds, graphics, decorations, cursors, preedit, images,
// overlays and touch handles of snapshots built from frames.
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_touch_controller.h"
#include "render_test_frames.h"

#include <QImage>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// Cells are 8 wide and 16 high with the baseline 12 below the top, so column c starts at x 8c and
// row r at y 16r. Most expected rects below are worked out from these numbers.
constexpr terminal_cell_metrics_t k_metrics { 8, 16, 12, 4 };
// These two must equal the default colours of the frames from screen_frame, because the
// expectations for cells of style 0 compare against them.
constexpr std::uint32_t k_foreground = 0xFFFFFFFF;
constexpr std::uint32_t k_background = 0xFF000000;

// The surface is exactly as large as the grid, so nothing is left over at the right or bottom.
// Cases that need another size or a null snapshot call the builder directly. Tests often pass a
// temporary snapshot that is gone after the call, so the returned frame must own what they read
// from it.
Terminal_render_frame build(const Terminal_render_snapshot& snapshot,
    const Terminal_render_options& options = {}, bool blink_visible = true,
    const Ime_preedit_state* preedit = nullptr, terminal_cell_metrics_t metrics = k_metrics)
{
    return build_terminal_render_frame(&snapshot,
        QSizeF(metrics.cell_width * snapshot.columns, metrics.cell_height * snapshot.rows), metrics,
        options, blink_visible, preedit, {});
}

// EXPECT is used because the ASSERT macros return without a value and so compile only in void
// functions.
std::shared_ptr<const Terminal_render_snapshot> snapshot_of(Terminal_canvas_frame frame)
{
    std::shared_ptr<const Terminal_render_snapshot> snapshot = accepted_snapshot(std::move(frame));
    EXPECT_TRUE(snapshot);
    return snapshot;
}

// A one-row frame of the given styles (after the default one) and cells.
Terminal_canvas_frame row_frame(
    int columns, std::vector<Terminal_canvas_style> styles, std::vector<Terminal_canvas_cell> cells)
{
    Terminal_canvas_frame frame = screen_frame(1, columns);
    // The default style keeps index 0, so the first given style is index 1 in the cells.
    frame.styles.insert(frame.styles.end(), styles.begin(), styles.end());
    frame.cells = std::move(cells);
    return frame;
}

QRectF cell_rect(int row, int column, int width = 1)
{
    return QRectF(k_metrics.cell_width * column, k_metrics.cell_height * row,
        k_metrics.cell_width * width, k_metrics.cell_height);
}

TEST(Render_frame_runs, four_hundred_ascii_cells_give_runs_of_384_and_16)
{
    // All cells share one style and leave no gap, so only the length limit of a run can split
    // them.
    std::vector<Terminal_canvas_cell> cells;
    for (int column = 0; column < 400; ++column)
        cells.push_back({ 0, column, 1, 0, QString(QChar(u'a' + column % 26)) });
    const auto snapshot = snapshot_of(row_frame(400, {}, cells));
    const Terminal_render_frame frame = build(*snapshot);
    ASSERT_EQ(frame.text_runs.size(), 2U);
    EXPECT_EQ(frame.text_runs[0].text.size(), 384);
    EXPECT_EQ(frame.text_runs[0].rect, cell_rect(0, 0, 384));
    EXPECT_EQ(frame.text_runs[1].column, 384);
    EXPECT_EQ(frame.text_runs[1].text.size(), 16);
    EXPECT_EQ(frame.text_runs[1].rect, cell_rect(0, 384, 16));
    // The text continues across the split without losing or repeating a cell: 384 % 26 = 20, so
    // the second run starts with "u".
    EXPECT_EQ(frame.text_runs[1].text.front(), QChar(u'a' + 384 % 26));
    EXPECT_EQ(frame.text_runs[0].baseline_origin, QPointF(0, 12));
    EXPECT_EQ(frame.stats.cells_classified_simple, 400);
    // The first character of a run starts it and does not count as appended: 400 cells less 2 runs
    // is 398.
    EXPECT_EQ(frame.stats.inline_ascii_characters_appended, 398);
    EXPECT_EQ(frame.stats.drawn_cells, 400);
    EXPECT_EQ(frame.stats.visited_cells, (std::array<std::int32_t, 3> { 400, 400, 400 }));
    // One clear rect only: every cell stands on the clear colour.
    EXPECT_EQ(frame.background_rect_count, 1);
    EXPECT_EQ(frame.text_run_count, 2);
}

// One line of cells and the number of runs it must give. The styles are numbered from 1 in the
// cells, since the default style comes first.
struct Split_case {
    std::string name;
    std::vector<Terminal_canvas_style> styles;
    std::vector<Terminal_canvas_cell> cells;
    std::size_t runs;
};

TEST(Render_frame_runs, adjacent_cells_join_only_when_everything_matches)
{
    const Terminal_canvas_style red { 0xFFFF0000, k_background, 0 };
    // Most pairs differ in one property. Two styles with equal colours still split, so the style
    // index is compared and not just the resulting colours. Underlined cells stay single even when
    // they share a style. A cell that holds a string of several characters joins neither the cell
    // before it nor the one after it.
    const std::vector<Split_case> cases {
        { "same_style", { red }, { { 0, 0, 1, 1, "a" }, { 0, 1, 1, 1, "b" } }, 1 },
        { "style_index_with_equal_colours", { red, red },
            { { 0, 0, 1, 1, "a" }, { 0, 1, 1, 2, "b" } }, 2 },
        { "text_colour", { red }, { { 0, 0, 1, 0, "a" }, { 0, 1, 1, 1, "b" } }, 2 },
        { "background", { { k_foreground, 0xFF0000FF, 0 } },
            { { 0, 0, 1, 0, "a" }, { 0, 1, 1, 1, "b" } }, 2 },
        { "gap", {}, { { 0, 0, 1, 0, "a" }, { 0, 2, 1, 0, "b" } }, 2 },
        { "underline", { { k_foreground, k_background, 0x08 } },
            { { 0, 0, 1, 1, "a" }, { 0, 1, 1, 1, "b" } }, 2 },
        { "after_a_string_cell", {}, { { 0, 0, 2, 0, "ab" }, { 0, 2, 1, 0, "c" } }, 2 },
        { "before_a_string_cell", {}, { { 0, 0, 1, 0, "a" }, { 0, 1, 2, 0, "bc" } }, 2 },
    };
    for (const Split_case& c : cases) {
        const auto snapshot = snapshot_of(row_frame(10, c.styles, c.cells));
        // The case name goes into the failure message, since all cases share this one line.
        EXPECT_EQ(build(*snapshot).text_runs.size(), c.runs) << c.name;
    }

    // Rows of another provenance: lines of a presented view differ per row anyway; within a
    // row the identities come from the provenance of that row.
    Terminal_canvas_frame two_rows = screen_frame(2, 4);
    // The last column of row 0 and the first of row 1 follow each other in reading order, but a
    // run never crosses a row.
    two_rows.cells = { { 0, 3, 1, 0, "a" }, { 1, 0, 1, 0, "b" } };
    two_rows.selection = overlay(2, 4, 0, 70, false);
    set_extent(two_rows, 9, 1);
    const Terminal_render_frame frame = build(*snapshot_of(two_rows));
    ASSERT_EQ(frame.text_runs.size(), 2U);
    EXPECT_EQ(frame.text_runs[1].source_line, 9);
    // The overlay's identities start at 70, so the run in row 1 carries 71.
    EXPECT_EQ(frame.text_runs[1].identity, 71U);
    EXPECT_EQ(frame.text_runs[1].generation, 5U);
}

TEST(Render_frame_runs, a_wide_character_is_one_run_and_is_selected_whole)
{
    Terminal_canvas_frame frame = screen_frame(2, 10);
    // Text of more than one code unit can still be a single cell: "e" with a combining accent
    // takes one column, and the heart with its variation selector takes two.
    frame.cells = { { 0, 4, 2, 0, QStringLiteral("中") }, { 1, 0, 1, 0, QStringLiteral("e\u0301") },
        { 1, 1, 2, 0, QStringLiteral("\u2764\uFE0F") } };
    frame.selection = overlay(2, 10, 0, 1, true);
    // The span covers column 5 alone, the second half of the wide character in columns 4 and 5.
    // Both the text colour and the overlay rect must still take in the whole character.
    frame.selection->spans = { { 0, 5, 1 } };
    frame.selection->touch_handles_visible = false;
    set_extent(frame, 0, 0);
    const Terminal_render_frame built = build(*snapshot_of(frame));
    // The two cells of row 1 touch and share a style, yet each stays a run of its own.
    ASSERT_EQ(built.text_runs.size(), 3U);
    EXPECT_EQ(built.text_runs[0].rect, cell_rect(0, 4, 2));
    EXPECT_EQ(built.text_runs[0].text, QStringLiteral("中"));
    EXPECT_EQ(built.text_runs[0].foreground, Terminal_render_options {}.selection_foreground);
    EXPECT_EQ(built.text_runs[1].text, QStringLiteral("e\u0301"));
    EXPECT_EQ(built.text_runs[2].text, QStringLiteral("\u2764\uFE0F"));
    // One for each of the two wide characters: column 5 in row 0 and column 2 in row 1.
    EXPECT_EQ(built.stats.continuation_cells, 2);
    ASSERT_EQ(built.overlay_rects.size(), 1U);
    EXPECT_EQ(built.overlay_rects[0].rect, cell_rect(0, 4, 2));
    EXPECT_EQ(built.overlay_rects[0].color, Terminal_render_options {}.selection_background);
}

TEST(Render_frame_cells, decorations_are_per_cell_also_for_empty_cells)
{
    // The first cell has no text but an underlined style. The second is two columns wide and
    // struck through.
    const auto snapshot = snapshot_of(
        row_frame(10, { { 0xFF00FF00, k_background, 0x08 }, { 0xFF00FF00, k_background, 0x80 } },
            { { 0, 0, 1, 1, QString() }, { 0, 1, 2, 2, QStringLiteral("ab") } }));
    Terminal_render_options options;
    const Terminal_render_frame frame = build(*snapshot, options);
    // The empty cell adds no run, but its underline is still drawn and it counts as a drawn empty
    // cell.
    EXPECT_EQ(frame.text_runs.size(), 1U);
    ASSERT_EQ(frame.decorations.size(), 2U);
    // t = max(floor(16 * 0.08), 1) = 1.
    EXPECT_EQ(frame.decorations[0].kind, Terminal_render_decoration_kind::underline);
    // The line starts one unit below the baseline at 12.
    EXPECT_EQ(frame.decorations[0].rect, QRectF(0, 13, 8, 1));
    EXPECT_EQ(frame.decorations[0].color, QColor(0, 255, 0));
    EXPECT_EQ(frame.decorations[1].kind, Terminal_render_decoration_kind::strikethrough);
    // A cell of two columns gets one rect of 2 * 8 = 16 units, not one for each column.
    EXPECT_EQ(frame.decorations[1].rect, QRectF(8, 6.6, 16, 1));
    EXPECT_EQ(frame.stats.drawn_empty_cells, 1);
}

TEST(Render_frame_cells, hyperlinks_are_underlined_only_when_asked)
{
    // The link is put into a copy of the accepted snapshot. The table entry and the cell must use
    // the same id, and the validation below confirms that the edited snapshot is still consistent.
    Terminal_render_snapshot snapshot = *snapshot_of(row_frame(10, {}, { { 0, 0, 1, 0, "h" } }));
    snapshot.hyperlinks = { { 2, "https://example.invalid", {} } };
    snapshot.cells.front().hyperlink_id = 2;
    ASSERT_EQ(validate_render_snapshot(snapshot), Terminal_render_snapshot_defect::none);
    // The option is off by default, so a link alone adds no decoration.
    EXPECT_TRUE(build(snapshot).decorations.empty());
    Terminal_render_options options;
    options.underline_hyperlinks = true;
    const Terminal_render_frame frame = build(snapshot, options);
    ASSERT_EQ(frame.decorations.size(), 1U);
    EXPECT_EQ(frame.decorations[0].kind, Terminal_render_decoration_kind::hyperlink_underline);
    EXPECT_EQ(frame.decorations[0].rect, QRectF(0, 13, 8, 1));
    // The run carries the link's id, so the link can be found from the drawn text.
    EXPECT_EQ(frame.text_runs.front().hyperlink_id, 2U);
}

TEST(Render_frame_cells, attributes_resolve_colours)
{
    struct Case {
        std::string name;
        std::uint16_t attributes;
        bool reverse_video;
        QColor foreground;
        QColor background;
    };
    const QColor green(0, 255, 0);
    const QColor blue(0, 0, 255);
    // Inverse (0x20) and reverse video each swap the two colours, so together they cancel out. Dim
    // (0x02) only halves the alpha of the text. Invisible (0x40) gives the text the background
    // colour, and it works after the swap: 0x60 first makes blue on green and then green on green,
    // not blue on blue.
    for (const Case& c : {
             Case { "plain", 0, false, green, blue },
             Case { "inverse", 0x20, false, blue, green },
             Case { "reverse_video", 0, true, blue, green },
             Case { "inverse_under_reverse_video", 0x20, true, green, blue },
             Case { "dim", 0x02, false, QColor(0, 255, 0, 128), blue },
             Case { "invisible", 0x40, false, blue, blue },
             Case { "inverse_and_invisible", 0x60, false, green, green },
         }) {
        Terminal_canvas_frame frame =
            row_frame(4, { { 0xFF00FF00, 0xFF0000FF, c.attributes } }, { { 0, 0, 1, 1, "x" } });
        frame.reverse_video = c.reverse_video;
        const Terminal_render_frame built = build(*snapshot_of(frame));
        ASSERT_EQ(built.text_runs.size(), 1U) << c.name;
        EXPECT_EQ(built.text_runs[0].foreground, c.foreground) << c.name;
        EXPECT_EQ(built.text_runs[0].background, c.background) << c.name;
    }
}

TEST(Render_frame_cells, reverse_video_inverts_default_cells_and_inverse_cancels_it)
{
    // "A" uses the default style and "B" has the same colours plus the inverse attribute, so only
    // the attribute can make them differ.
    Terminal_canvas_frame frame = row_frame(
        4, { { k_foreground, k_background, 0x20 } }, { { 0, 0, 1, 0, "A" }, { 0, 1, 1, 1, "B" } });
    frame.reverse_video = true;
    const Terminal_render_frame built = build(*snapshot_of(frame));
    // The clear colour is the default foreground; "A" is drawn in the default background on it.
    EXPECT_EQ(built.background_rects.front().color, QColor::fromRgba(k_foreground));
    ASSERT_EQ(built.text_runs.size(), 2U);
    EXPECT_EQ(built.text_runs[0].foreground, QColor::fromRgba(k_background));
    EXPECT_EQ(built.text_runs[0].background, QColor::fromRgba(k_foreground));
    // "B" is inverse as well: normal, on a background rect of the default background.
    EXPECT_EQ(built.text_runs[1].foreground, QColor::fromRgba(k_foreground));
    EXPECT_EQ(built.text_runs[1].background, QColor::fromRgba(k_background));
    // "A" needs no rect, because its background equals the clear colour. Only the clear rect and
    // the one for "B" remain.
    ASSERT_EQ(built.background_rects.size(), 2U);
    EXPECT_EQ(built.background_rects[1].rect, cell_rect(0, 1));
    EXPECT_EQ(built.background_rects[1].color, QColor::fromRgba(k_background));
}

TEST(Render_frame_cells, palette_colours_of_crafted_styles)
{
    Terminal_render_snapshot snapshot =
        *snapshot_of(row_frame(4, { { 0xFF010101, 0xFF020202, 0 } }, { { 0, 0, 1, 1, "p" } }));
    // The palette and the colour references are set on a copy of the accepted snapshot. It is not
    // validated again, so the builder itself has to cope with index 256.
    snapshot.palette[7] = 0xFF777777;
    snapshot.styles[1].foreground = { Terminal_render_color_kind::palette, 7, 0 };
    snapshot.styles[1].background = { Terminal_render_color_kind::palette, 256, 0 };
    const Terminal_render_frame frame = build(snapshot);
    EXPECT_EQ(frame.text_runs[0].foreground, QColor::fromRgba(0xFF777777));
    // Past the palette: the default colour.
    EXPECT_EQ(frame.text_runs[0].background, QColor::fromRgba(k_background));
}

TEST(Render_frame_graphics, full_blocks_merge_while_colour_and_columns_continue)
{
    const Terminal_canvas_style red { 0xFFFF0000, k_background, 0 };
    const QString block = QStringLiteral("\u2588");
    // Columns 0 to 3 share a colour and merge. Column 4 is red and starts anew, column 5 is
    // missing, and column 7 holds a line, so the red blocks at 4, 6 and 8 stay apart.
    const auto snapshot = snapshot_of(row_frame(20, { red },
        { { 0, 0, 1, 0, block }, { 0, 1, 1, 0, block }, { 0, 2, 1, 0, block },
            { 0, 3, 1, 0, block }, { 0, 4, 1, 1, block }, { 0, 6, 1, 1, block },
            { 0, 7, 1, 1, QStringLiteral("\u2500") }, { 0, 8, 1, 1, block } }));
    const Terminal_render_frame frame = build(*snapshot);
    // Blocks and lines are drawn as geometry, so none of them may also appear as text.
    EXPECT_TRUE(frame.text_runs.empty());
    ASSERT_EQ(frame.graphic_rects.size(), 5U);
    EXPECT_EQ(frame.graphic_rects[0].rect, cell_rect(0, 0, 4));
    EXPECT_EQ(frame.graphic_rects[0].color, QColor::fromRgba(k_foreground));
    EXPECT_FALSE(frame.graphic_rects[0].stroke);
    EXPECT_EQ(frame.graphic_rects[1].rect, cell_rect(0, 4));
    EXPECT_EQ(frame.graphic_rects[2].rect, cell_rect(0, 6));
    EXPECT_TRUE(frame.graphic_rects[3].stroke);
    // The line is one unit thick around the middle of the cell: 16 / 2 - 0.5 = 7.5. Column 7
    // starts at x 56.
    EXPECT_EQ(frame.graphic_rects[3].rect, QRectF(56, 7.5, 8, 1));
    // The stroke between breaks the merge.
    EXPECT_EQ(frame.graphic_rects[4].rect, cell_rect(0, 8));
}

TEST(Render_frame_graphics, unsupported_box_characters_and_cursor_cells_stay_text)
{
    // U+2504 has no geometry here and falls back to text. U+2500 normally becomes a stroke, but it
    // lies under the block cursor and stays text, which is what the recoloured copy under the
    // cursor is made from. The rounded corner goes to the arcs and not to the rects.
    Terminal_canvas_frame frame = row_frame(10, {},
        { { 0, 0, 1, 0, QStringLiteral("\u2504") }, { 0, 1, 1, 0, QStringLiteral("\u2500") },
            { 0, 2, 1, 0, QStringLiteral("\u256D") } });
    frame.cursor = { 0, 1, 0, true, false };
    const Terminal_render_frame built = build(*snapshot_of(frame));
    // The two text cells touch and share a style, yet they do not join into one run.
    ASSERT_EQ(built.text_runs.size(), 2U);
    EXPECT_EQ(built.text_runs[0].text, QStringLiteral("\u2504"));
    EXPECT_EQ(built.text_runs[1].text, QStringLiteral("\u2500"));
    EXPECT_TRUE(built.graphic_rects.empty());
    ASSERT_EQ(built.graphic_arcs.size(), 1U);
    EXPECT_EQ(built.graphic_arcs[0].rect, cell_rect(0, 2));
}

TEST(Render_frame_cursor, a_block_cursor_recolours_a_copy_of_the_run_under_it)
{
    const Terminal_render_options options;
    // The text under the cursor normally takes the cell's background colour. If that equals the
    // cursor colour, the text would vanish in the block, so the second pass expects the cell's own
    // foreground.
    for (const std::uint32_t background : { 0xFF203040U, options.cursor_color.rgba() }) {
        Terminal_canvas_frame frame = row_frame(
            10, { { 0xFF00FF00, background, 0 } }, { { 0, 2, 1, 1, QStringLiteral("k") } });
        frame.cursor = { 0, 2, 0, true, false };
        const Terminal_render_frame built = build(*snapshot_of(frame), options);
        // The run itself stays in the normal list, and the recoloured copy is added in a list of
        // its own.
        ASSERT_EQ(built.text_runs.size(), 1U);
        ASSERT_EQ(built.cursors.size(), 1U);
        EXPECT_EQ(built.cursors[0].rect, cell_rect(0, 2));
        EXPECT_EQ(built.cursors[0].color, options.cursor_color);
        ASSERT_EQ(built.cursor_text_runs.size(), 1U);
        const Terminal_render_text_run& copy = built.cursor_text_runs[0];
        EXPECT_EQ(copy.text, QStringLiteral("k"));
        EXPECT_EQ(copy.background, options.cursor_color);
        EXPECT_EQ(copy.foreground,
            background == options.cursor_color.rgba() ? QColor(0, 255, 0)
                                                      : QColor::fromRgba(background));
    }
}

TEST(Render_frame_cursor, the_copy_under_a_block_cursor_is_clipped_to_the_cursor_cell)
{
    // The cursor lands on column 1, inside one cell that spans four columns, so the run cannot be
    // cut at the cursor.
    Terminal_canvas_frame frame = row_frame(10, {}, { { 0, 0, 4, 0, QStringLiteral("abcd") } });
    frame.cursor = { 0, 1, 0, true, false };
    const Terminal_render_frame built = build(*snapshot_of(frame));
    ASSERT_EQ(built.text_runs.size(), 1U);
    EXPECT_EQ(built.text_runs[0].rect, cell_rect(0, 0, 4));
    // The run itself keeps the default clip; only the copy gets one.
    EXPECT_EQ(built.text_runs[0].clip_rect, terminal_render_clip_t {});
    ASSERT_EQ(built.cursor_text_runs.size(), 1U);
    const Terminal_render_text_run& copy = built.cursor_text_runs[0];
    EXPECT_EQ(copy.text, QStringLiteral("abcd"));
    // The copy keeps the full text and rect, so its glyphs fall exactly on those below. The clip
    // alone limits it to the cursor's column, x 8 to 16.
    EXPECT_EQ(copy.rect, cell_rect(0, 0, 4));
    EXPECT_EQ(copy.clip_rect, (terminal_render_clip_t { 8, 0, 8, 16 }));
}

TEST(Render_frame_cursor, shapes_blink_and_hiding)
{
    struct Case {
        std::string name;
        std::int32_t shape;
        bool blink;
        bool blink_visible;
        terminal_cell_metrics_t metrics;
        std::optional<QRectF> rect;
    };
    // Shape 0 is the block, 1 the bar and 2 the underline. The underline is 0.16 of the cell
    // height: 3.2 of 20, starting at 20 - 3.2 = 16.8. The bar is 0.18 of the cell width: 1.8 of
    // 10. For a width of 4 that would be 0.72, so it is raised to 1. The hidden phase removes a
    // blinking cursor only, and a steady one ignores it.
    for (const Case& c :
        {
            Case { "underline_on_a_cell_20_high", 2, false, true, { 8, 20, 14, 6 },
                QRectF(16, 16.8, 8, 3.2) },
            Case { "bar_on_a_cell_10_wide", 1, false, true, { 10, 16, 12, 4 },
                QRectF(20, 0, 1.8, 16) },
            Case { "thin_bar_is_one_wide", 1, false, true, { 4, 16, 12, 4 }, QRectF(8, 0, 1, 16) },
            Case { "blinking_in_the_hidden_phase", 0, true, false, k_metrics, std::nullopt },
            Case { "blinking_in_the_shown_phase", 0, true, true, k_metrics, QRectF(16, 0, 8, 16) },
            Case { "steady_in_the_hidden_phase", 0, false, false, k_metrics, QRectF(16, 0, 8, 16) },
        }) {
        Terminal_canvas_frame frame = row_frame(10, {}, { { 0, 2, 1, 0, "z" } });
        frame.cursor = { 0, 2, static_cast<std::uint32_t>(c.shape), true, c.blink };
        const Terminal_render_frame built =
            build(*snapshot_of(frame), {}, c.blink_visible, nullptr, c.metrics);
        ASSERT_EQ(built.cursors.size(), c.rect ? 1U : 0U) << c.name;
        if (!c.rect) {
            // A hidden cursor must not leave its recoloured text behind.
            EXPECT_TRUE(built.cursor_text_runs.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(built.cursors[0].rect, *c.rect) << c.name;
        EXPECT_EQ(built.cursors[0].shape, static_cast<std::uint32_t>(c.shape)) << c.name;
        // Only the block covers the text, so the bar and the underline need no copy.
        EXPECT_EQ(built.cursor_text_runs.size(), c.shape == 0 ? 1U : 0U) << c.name;
    }

    Terminal_canvas_frame frame = row_frame(10, {}, { { 0, 2, 1, 0, "z" } });
    frame.cursor = { 0, 2, 0, true, true };
    const auto snapshot = snapshot_of(frame);
    Terminal_render_options options;
    // The snapshot's cursor blinks and the phase is hidden. With the override on, the snapshot's
    // blinking no longer counts, and the cursor is shown.
    options.cursor_blink_override = true;
    EXPECT_EQ(build(*snapshot, options, false).cursors.size(), 1U);
    // Hiding wins although this call uses the visible phase.
    options.hide_cursor = true;
    EXPECT_TRUE(build(*snapshot, options).cursors.empty());
    // The reset is needed, because hide_cursor would otherwise still suppress the cursor in the
    // checks below.
    options = {};
    options.cursor_shape_override = true;
    options.cursor_shape = 2;
    ASSERT_EQ(build(*snapshot, options).cursors.size(), 1U);
    EXPECT_EQ(build(*snapshot, options).cursors[0].shape, 2U);
    // The copy follows the overridden shape: the snapshot asks for a block, but an underline is
    // drawn, so no text is recoloured.
    EXPECT_TRUE(build(*snapshot, options).cursor_text_runs.empty());
}

TEST(Render_frame_preedit, clamped_to_the_grid_with_its_caret)
{
    struct Case {
        std::string name;
        int cursor_column;
        QString text;
        std::int32_t position;
        int column;
        int width;
        int caret;
    };
    // The start, the width and the caret are each clamped. At column 9 only one of three columns
    // fits, and the caret at 9 + 3 = 12 moves back to 9. In the wide text, position 1 lies behind
    // one character of two columns: 2 + 2 = 4. Positions -5 and 40 become the start and the end of
    // "ab", columns 2 and 4. From column -3 the text starts at 0, with the caret at 1.
    for (const Case& c : {
             Case { "width_3_at_the_last_column", 9, QStringLiteral("abc"), 3, 9, 1, 9 },
             Case { "wide_text_in_the_middle", 2, QStringLiteral("中文"), 1, 2, 4, 4 },
             Case { "caret_before_the_text", 2, QStringLiteral("ab"), -5, 2, 2, 2 },
             Case { "caret_past_the_text", 2, QStringLiteral("ab"), 40, 2, 2, 4 },
             Case { "cursor_left_of_the_grid", -3, QStringLiteral("ab"), 1, 0, 2, 1 },
         }) {
        Terminal_canvas_frame frame = row_frame(10, {}, { { 0, 2, 1, 0, "q" } });
        // The cursor is not visible, but its cell still decides where the preedit goes.
        frame.cursor = { 0, c.cursor_column, 0, false, false };
        const auto snapshot = snapshot_of(frame);
        const Ime_preedit_state preedit { c.text, c.position, true };
        const Terminal_render_options options;
        const Terminal_render_frame built = build(*snapshot, options, true, &preedit);
        // The preedit is added after the other overlays and runs, so it is read from the back of
        // both lists. The cell "q" adds a run of its own before it.
        ASSERT_FALSE(built.overlay_rects.empty()) << c.name;
        EXPECT_EQ(built.overlay_rects.back().rect, cell_rect(0, c.column, c.width)) << c.name;
        EXPECT_EQ(built.overlay_rects.back().color, options.preedit_background) << c.name;
        const Terminal_render_text_run& run = built.text_runs.back();
        // The text stays complete even where the rect is cut to the columns that are left.
        EXPECT_EQ(run.text, c.text) << c.name;
        EXPECT_EQ(run.foreground, options.preedit_foreground) << c.name;
        EXPECT_EQ(run.style_index, 0U) << c.name;
        ASSERT_EQ(built.decorations.size(), 1U) << c.name;
        EXPECT_EQ(built.decorations[0].kind, Terminal_render_decoration_kind::preedit_caret);
        EXPECT_EQ(built.decorations[0].rect, QRectF(8.0 * c.caret, 0, 1, 16)) << c.name;
    }

    // Inactive or empty preedits show nothing; a null pointer takes the snapshot's own.
    const auto snapshot = snapshot_of(row_frame(10, {}, {}));
    const Ime_preedit_state inactive { QStringLiteral("ab"), 0, false };
    EXPECT_TRUE(build(*snapshot, {}, true, &inactive).text_runs.empty());
    Terminal_render_snapshot own = *snapshot;
    own.preedit = { QStringLiteral("xy"), 1, true };
    EXPECT_EQ(build(own).text_runs.size(), 1U);
    // A given preedit replaces the snapshot's own even when it is inactive, so "xy" does not come
    // back.
    EXPECT_TRUE(build(own, {}, true, &inactive).text_runs.empty());
}

TEST(Render_frame_edges, invalid_metrics_or_no_snapshot_give_only_the_clear_rect)
{
    const auto snapshot = snapshot_of(row_frame(10, {}, { { 0, 0, 1, 0, "a" } }));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Terminal_render_options options;
    // Each of the four metrics is invalid once: zero, negative, NaN and infinite. A single bad
    // value is enough to drop all content.
    for (const terminal_cell_metrics_t metrics : { terminal_cell_metrics_t { 0, 16, 12, 4 },
             terminal_cell_metrics_t { 8, -1, 12, 4 }, terminal_cell_metrics_t { 8, 16, nan, 4 },
             terminal_cell_metrics_t { 8, 16, 12, std::numeric_limits<double>::infinity() } }) {
        // The flags at the end are both set, and still no layer or row descriptors may appear. The
        // size is given directly, since a grid size computed from bad metrics would be useless for
        // the clear rect.
        const Terminal_render_frame frame = build_terminal_render_frame(
            snapshot.get(), QSizeF(80, 16), metrics, options, true, nullptr, { true, true });
        ASSERT_EQ(frame.background_rects.size(), 1U);
        EXPECT_EQ(frame.background_rects[0].color, options.fallback_background);
        EXPECT_EQ(frame.background_rects[0].rect, QRectF(0, 0, 80, 16));
        EXPECT_EQ(frame.background_rect_count, 1);
        EXPECT_TRUE(frame.text_runs.empty());
        EXPECT_EQ(frame.layer_descriptor_count, 0U);
        EXPECT_TRUE(frame.row_descriptors.empty());
    }
    // A null snapshot ends the same way, and the viewport stays at its default value.
    const Terminal_render_frame empty =
        build_terminal_render_frame(nullptr, QSizeF(10, 10), k_metrics, options, true, nullptr, {});
    EXPECT_EQ(empty.background_rect_count, 1);
    EXPECT_EQ(empty.viewport, Terminal_render_viewport {});
}

QImage slice_image(int width, int height, QImage::Format format)
{
    QImage image(width, height, format);
    // A new QImage has uninitialised pixels, so it is filled before use.
    image.fill(Qt::magenta);
    return image;
}

TEST(Render_frame_images, slices_are_accepted_placed_and_clipped)
{
    Terminal_canvas_frame frame = screen_frame(3, 10);
    // Both slices were made for cells of 4 by 8 pixels. The cells here are 8 by 16, so everything
    // doubles in both directions. The first slice starts at row 0, column 2, the second at row 1,
    // column 8.
    frame.images = Terminal_canvas_images { 1, 0,
        { { 0, 2, 4, 8, 21, slice_image(12, 8, QImage::Format_RGBA8888_Premultiplied) },
            { 1, 8, 4, 8, 22, slice_image(16, 4, QImage::Format_RGBA8888_Premultiplied) } } };
    const auto snapshot = snapshot_of(frame);
    const Terminal_render_frame built = build(*snapshot);
    ASSERT_EQ(built.image_quads.size(), 2U);
    // Scale 8 / 4 = 2: 12 pixels are 24 units from column 2 (x 16).
    EXPECT_EQ(built.image_quads[0].target, QRectF(16, 0, 24, 16));
    EXPECT_EQ(built.image_quads[0].source, QRectF(0, 0, 12, 8));
    // The quad refers to the snapshot's own slice and not to a copy of it.
    EXPECT_EQ(built.image_quads[0].slice, snapshot->image_slices[0]);
    // From x 64 only 16 units fit: 8 source pixels of 16, half a row high.
    EXPECT_EQ(built.image_quads[1].row, 1);
    EXPECT_EQ(built.image_quads[1].target, QRectF(64, 16, 16, 8));
    EXPECT_EQ(built.image_quads[1].source, QRectF(0, 0, 8, 4));
    EXPECT_EQ(built.rejected_image_slices, 0);

    Terminal_render_snapshot wrong_format = *snapshot;
    // Copying a snapshot shares its slices. The slice is cloned before its image is replaced, so
    // the original stays intact for the next case.
    auto slice = std::make_shared<Terminal_image_slice>(*wrong_format.image_slices[0]);
    slice->image = slice_image(12, 8, QImage::Format_ARGB32_Premultiplied);
    wrong_format.image_slices[0] = slice;
    const Terminal_render_frame rejected = build(wrong_format);
    // One bad slice does not affect the other, which is still drawn.
    EXPECT_EQ(rejected.image_quads.size(), 1U);
    EXPECT_EQ(rejected.rejected_image_slices, 1);

    Terminal_render_snapshot short_list = *snapshot;
    // A list that is one entry short is refused as a whole: not even the first slice is drawn, and
    // the count is 2.
    short_list.image_slices.pop_back();
    const Terminal_render_frame none = build(short_list);
    EXPECT_TRUE(none.image_quads.empty());
    EXPECT_EQ(none.rejected_image_slices, 2);
}

TEST(Render_frame_overlays, highlights_then_selection_then_preedit)
{
    Terminal_canvas_frame frame = screen_frame(2, 10);
    frame.cells = { { 0, 0, 1, 0, "a" }, { 0, 1, 1, 0, "b" },
        { 1, 6, 2, 0, QStringLiteral("中") } };
    frame.selection = overlay(2, 10, 0, 1, true);
    frame.selection->touch_handles_visible = false;
    // The span covers columns 7 and 8, while the wide character lies in 6 and 7.
    frame.selection->spans = { { 1, 7, 2 } };
    set_extent(frame, 0, 0);
    Terminal_render_snapshot snapshot = *snapshot_of(frame);
    // The spans overlap in column 1: the first covers columns 0 and 1, the second, which is the
    // active one, 1 to 3. Column 1 goes to the active one, so the first rect shrinks to column 0
    // and nothing is painted twice.
    snapshot.highlight_spans = { { 0, 0, 2, 0 }, { 0, 1, 3, 1 } };
    ASSERT_EQ(validate_render_snapshot(snapshot), Terminal_render_snapshot_defect::none);
    const Terminal_render_options options;
    const Terminal_render_frame built = build(snapshot, options);
    ASSERT_EQ(built.overlay_rects.size(), 3U);
    EXPECT_EQ(built.overlay_rects[0].rect, cell_rect(0, 0));
    EXPECT_EQ(built.overlay_rects[0].color, options.highlight_background);
    EXPECT_EQ(built.overlay_rects[1].rect, cell_rect(0, 1, 3));
    EXPECT_EQ(built.overlay_rects[1].color, options.active_highlight_background);
    // The selection reaches the wide character's second column only, and takes it whole.
    EXPECT_EQ(built.overlay_rects[2].rect, cell_rect(1, 6, 3));
    EXPECT_EQ(built.overlay_rects[2].color, options.selection_background);
    // "a" and "b" touch and share a style, so they would be one run if their highlight colours did
    // not differ.
    ASSERT_EQ(built.text_runs.size(), 3U);
    EXPECT_EQ(built.text_runs[0].foreground, options.highlight_foreground);
    EXPECT_EQ(built.text_runs[1].foreground, options.active_highlight_foreground);
    EXPECT_EQ(built.text_runs[2].foreground, options.selection_foreground);
}

TEST(Render_frame_overlays, touch_handles_are_two_discs_of_sixteen_slices)
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    frame.selection = overlay(4, 10, 0, 1, true);
    // Without an end point only the start handle is drawn, which makes the count 2 discs of 16
    // slices.
    frame.selection->end.present = false;
    set_extent(frame, 0, 0);
    const Terminal_render_options options;
    const Terminal_render_frame built = build(*snapshot_of(frame), options);
    ASSERT_EQ(built.touch_handle_rects.size(), 32U);
    // Start {1, 2}: side 14 (0.7 × 16 clamped), x 16 − 7, y 32.
    const QRectF outer = terminal_touch_handle_rect({ 1, 2, true }, k_metrics, QSizeF(80, 64));
    // The handle hangs below the cell: row 1 ends at y 32, and the square is centred on the left
    // edge of column 2, x 16. The factor 0.7 gives 11.2, which is raised to the smallest side, 14.
    EXPECT_EQ(outer, QRectF(9, 32, 14, 14));
    double area = 0;
    for (int k = 0; k < 16; ++k) {
        const Terminal_render_rect& slice = built.touch_handle_rects[static_cast<std::size_t>(k)];
        EXPECT_TRUE(slice.stroke);
        EXPECT_EQ(slice.color, options.selection_background);
        // Each slice is 14 / 16 = 0.875 high. Their widths vary around the same centre line, which
        // is what makes the stack round.
        EXPECT_DOUBLE_EQ(slice.rect.y(), 32 + k * 14.0 / 16);
        EXPECT_NEAR(slice.rect.center().x(), 16, 1e-9);
        area += slice.rect.width() * slice.rect.height();
    }
    // The slices fill about the disc's area.
    EXPECT_NEAR(area, std::numbers::pi * 7 * 7, 2.0);
    // The second disc follows at index 16 in the text colour. It starts 2 units lower, so the
    // first disc shows as a ring around it.
    EXPECT_EQ(built.touch_handle_rects[16].color, options.selection_foreground);
    EXPECT_DOUBLE_EQ(built.touch_handle_rects[16].rect.y(), 34);

    frame.selection->touch_handles_visible = false;
    EXPECT_TRUE(build(*snapshot_of(frame)).touch_handle_rects.empty());
}

TEST(Touch_handle_rect, side_and_placement)
{
    struct Case {
        terminal_canvas_selection_endpoint_t endpoint;
        terminal_cell_metrics_t metrics;
        QSizeF area;
        QRectF rect;
    };
    // The side is 0.7 of the cell height, kept between 14 and 22: 16 gives 14, 40 gives 22 and 24
    // gives 16.8. Its x is the column's edge less half the side, as in 5 * 10 - 11 = 39, and its y
    // is the bottom of the row. At column 0, x would be -7 and becomes 0. At column 10, 73 becomes
    // 80 - 14 = 66. In the area of 10 by 10 the square cannot fit, and the lower limit of 0 wins
    // over 10 - 14 = -4.
    for (const Case& c : {
             Case { { 0, 0, true }, { 8, 16, 12, 4 }, { 80, 64 }, QRectF(0, 16, 14, 14) },
             Case { { 1, 5, true }, { 10, 40, 30, 10 }, { 100, 400 }, QRectF(39, 80, 22, 22) },
             Case { { 0, 3, true }, { 8, 24, 18, 6 }, { 80, 240 }, QRectF(15.6, 24, 16.8, 16.8) },
             // The square stays inside the area, also when the area is smaller than it.
             Case { { 3, 10, true }, { 8, 16, 12, 4 }, { 80, 64 }, QRectF(66, 50, 14, 14) },
             Case { { 0, 1, true }, { 8, 16, 12, 4 }, { 10, 10 }, QRectF(0, 0, 14, 14) },
         }) {
        EXPECT_EQ(terminal_touch_handle_rect(c.endpoint, c.metrics, c.area), c.rect)
            << c.endpoint.row << "," << c.endpoint.column;
    }
}

TEST(Render_frame_overlays, the_viewport_overlay_needs_the_flag_and_the_option)
{
    // The option is on by default, so only the missing flag in the snapshot suppresses the overlay
    // in the first check.
    Terminal_render_snapshot snapshot = *snapshot_of(row_frame(10, {}, {}));
    EXPECT_TRUE(build(snapshot).viewport_overlay_rects.empty());
    snapshot.viewport_overlay = true;
    const Terminal_render_options options;
    const Terminal_render_frame built = build(snapshot, options);
    ASSERT_EQ(built.viewport_overlay_rects.size(), 1U);
    // One rect covers the whole surface: 10 columns of 8 by one row of 16.
    EXPECT_EQ(built.viewport_overlay_rects[0].rect, QRectF(0, 0, 80, 16));
    EXPECT_EQ(built.viewport_overlay_rects[0].color, options.viewport_overlay_color);
    Terminal_render_options off;
    off.viewport_overlay_enabled = false;
    EXPECT_TRUE(build(snapshot, off).viewport_overlay_rects.empty());
}

TEST(Render_frame_edges, counts_and_the_copied_viewport)
{
    const auto snapshot = accepted_snapshot(content_tail_frame());
    ASSERT_TRUE(snapshot);
    const Terminal_render_frame frame = build(*snapshot);
    // The grid size is given as rows, then columns.
    EXPECT_EQ(frame.grid_size, (terminal_grid_size_t { 10, 20 }));
    EXPECT_EQ(frame.viewport, snapshot->viewport);
    EXPECT_EQ(frame.dirty_row_ranges, snapshot->dirty_row_ranges);
    EXPECT_EQ(frame.stats.rows, 10);
    EXPECT_EQ(frame.stats.full_repaint_rows, 10);
    EXPECT_EQ(frame.stats.cell_count, static_cast<std::int32_t>(snapshot->cells.size()));
    // The counts are stored apart from the lists and must match their sizes.
    EXPECT_EQ(frame.text_run_count, static_cast<std::int32_t>(frame.text_runs.size()));
    EXPECT_EQ(frame.overlay_rect_count, static_cast<std::int32_t>(frame.overlay_rects.size()));
    EXPECT_EQ(frame.cursor_count, 1);
    EXPECT_EQ(frame.layer_descriptor_count, 5U);
    EXPECT_EQ(frame.stats.cells_classified, frame.stats.cell_count);
    // Each cell ends in exactly one of the three groups, so a cell that is lost or counted twice
    // breaks this sum.
    EXPECT_EQ(frame.stats.drawn_cells + frame.stats.continuation_cells + frame.stats.skipped_cells,
        frame.stats.cell_count);
}

} // namespace
