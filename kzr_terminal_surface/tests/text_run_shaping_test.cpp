// Text run shaping, the cell-stable layout font, draw sizes and pixel snapping.
#include "glyph_test_support.h"
#include "kzr_terminal/internal/text_run_shaping.h"

#include <QFont>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// Shapes short runs into glyph records, then checks the arithmetic that places glyphs on device
// pixels and the sizes that text is drawn at. run_of builds the run: its rect covers the given
// number of cells and its baseline lies one ascent below the top of the rect. It starts at column
// 2 by default, so a record holding a string index instead of a grid column is noticed. The
// shaping tests take their metrics and font from a Glyph_rig, while the column and pen tests use
// made-up metrics, which makes their numbers easy to follow.
Terminal_render_text_run run_of(const QString& text, int columns,
    const terminal_cell_metrics_t& metrics, int column = 2, int row = 1)
{
    Terminal_render_text_run run;
    run.row = row;
    run.column = column;
    run.identity = 77;
    run.rect = QRectF(column * metrics.cell_width, row * metrics.cell_height,
        columns * metrics.cell_width, metrics.cell_height);
    run.baseline_origin = QPointF(run.rect.x(), run.rect.y() + metrics.ascent);
    run.text = text;
    run.foreground = Qt::white;
    return run;
}

TEST(Text_run_shaping, the_layout_font_keeps_every_ascii_unit_on_its_own_column)
{
    Glyph_rig rig(dejavu_font());
    // Derived from the font of the rig's frame. Kerning, shaping and ligatures can move or merge
    // glyphs, so the layout font has to switch all of them off to keep one glyph in each cell.
    const QFont layout = qsg_atlas_cell_stable_ascii_layout_font(rig.node.current_frame.font);
    EXPECT_FALSE(layout.kerning());
    EXPECT_TRUE(layout.styleStrategy() & QFont::PreferNoShaping);
    for (const char* tag : { "calt", "clig", "dlig", "hlig", "liga", "rlig" }) {
        const QFont::Tag feature = QFont::Tag::fromString(QLatin1StringView(tag)).value();
        // A feature that was never set could also read as 0, so the test first makes sure that it
        // was set explicitly.
        EXPECT_TRUE(layout.isFeatureSet(feature)) << tag;
        EXPECT_EQ(layout.featureValue(feature), 0U) << tag;
    }

    const Terminal_render_text_run run = run_of(QStringLiteral("a=>b"), 4, rig.metrics());
    // The ratio 2.0, the run index 5 and the cursor flag have to reappear in the records below.
    // The text holds "=>", a pair that programming fonts often join.
    const Qsg_atlas_shaped_text_run_result shaped =
        qsg_atlas_shape_text_run(run, layout, rig.metrics(), 2.0, 5, true);
    // The loop below indexes the records, so a wrong count has to stop the test here.
    ASSERT_EQ(shaped.records.size(), 4U);
    EXPECT_EQ(shaped.missing_string_indexes, 0);
    EXPECT_EQ(shaped.clamped_string_indexes, 0);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Qsg_atlas_shaped_glyph_record& record = shaped.records[static_cast<std::size_t>(i)];
        EXPECT_EQ(record.column, 2 + i);
        EXPECT_EQ(record.column_span, 1);
        EXPECT_EQ(record.string_start, i);
        EXPECT_EQ(record.string_end, i + 1);
        EXPECT_EQ(record.run_index, 5);
        EXPECT_TRUE(record.cursor_text);
        EXPECT_EQ(record.row, 1);
        EXPECT_EQ(record.identity, 77U);
        // Pens are whole cell widths from the start of the run: the fourth glyph stands exactly 3
        // cells to the right, with no sum of font advances that could drift.
        EXPECT_DOUBLE_EQ(record.pen_x, run.rect.x() + i * rig.metrics().cell_width);
        EXPECT_DOUBLE_EQ(record.pen_y, run.baseline_origin.y());
        // Records carry the size in device pixels: 32 at ratio 2.0 stands for a font of 16 logical
        // pixels.
        EXPECT_DOUBLE_EQ(record.pixel_size, 32.0);
        // The line break after the family makes this a check of the complete name and not just of
        // a prefix.
        EXPECT_TRUE(record.face_id.startsWith(QStringLiteral("DejaVu Sans Mono\n")));
        EXPECT_GT(record.bounds.width(), 0);
    }
}

TEST(Text_run_shaping, a_run_with_non_ascii_text_is_not_cell_stable)
{
    Glyph_rig rig(dejavu_font());
    // The accented letter is a single UTF-16 unit, so the run has five units for its five columns.
    const Terminal_render_text_run run = run_of(QStringLiteral("caf\u00e9!"), 5, rig.metrics());
    const Qsg_atlas_shaped_text_run_result shaped =
        qsg_atlas_shape_text_run(run, rig.node.current_frame.font, rig.metrics(), 1.0, 0, false);
    ASSERT_EQ(shaped.records.size(), 5U);
    double previous = -1;
    for (const Qsg_atlas_shaped_glyph_record& record : shaped.records) {
        // With text outside ASCII the records are not tied to single cells: each one carries the
        // start column and the full span of the run, here 2 and 5.
        EXPECT_EQ(record.column, 2);
        EXPECT_EQ(record.column_span, 5);
        // The pens come from shaping, so their exact places depend on the font. The test asks just
        // that they move to the right.
        EXPECT_GT(record.pen_x, previous);
        previous = record.pen_x;
    }
    // An empty text gives no records even though its rect is one cell wide.
    EXPECT_TRUE(qsg_atlas_shape_text_run(run_of(QString(), 1, rig.metrics()),
        rig.node.current_frame.font, rig.metrics(), 1, 0, false)
            .records.empty());
}

TEST(Text_run_shaping, the_fixture_joins_its_arrow_only_outside_the_layout_font)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 16));
    // Qt would choose some other font for an empty family, and the glyph counts below would then
    // say nothing about the fixture.
    ASSERT_FALSE(fixture_font_family().isEmpty());
    const Terminal_render_text_run run = run_of(QStringLiteral("a->b"), 4, rig.metrics());
    const Qsg_atlas_shaped_text_run_result plain =
        qsg_atlas_shape_text_run(run, rig.node.current_frame.font, rig.metrics(), 1, 0, false);
    // Four units become three glyphs: "a", one arrow for units 1 and 2, and "b". string_end is
    // exclusive, so the arrow ends at 3.
    ASSERT_EQ(plain.records.size(), 3U);
    EXPECT_EQ(plain.records[1].string_start, 1);
    EXPECT_EQ(plain.records[1].string_end, 3);
    EXPECT_EQ(plain.records[1].column_span, 2);
    // The column follows the string index and not the glyph index: "b" is glyph 2 but unit 3,
    // which puts it in column 5.
    EXPECT_EQ(plain.records[2].column, 2 + 3);
}

TEST(Text_run_shaping, column_counts)
{
    const terminal_cell_metrics_t metrics { 8, 16, 12, 4 };
    struct Case {
        QRectF rect;
        QString text;
        terminal_cell_metrics_t metrics;
        int expected;
    };
    // The width is divided by the cell width and rounded to nearest: 27.99 / 8 = 3.499 gives 3,
    // and 28 / 8 = 3.5 gives 4. In the fallback each of the two CJK characters is two columns
    // wide, which makes 4, and an empty text still counts as one column.
    const std::vector<Case> cases {
        { QRectF(0, 0, 24, 16), QStringLiteral("abc"), metrics, 3 },
        { QRectF(0, 0, 27.99, 16), QStringLiteral("abc"), metrics, 3 },
        { QRectF(0, 0, 28, 16), QStringLiteral("abc"), metrics, 4 },
        // No rect, no cell width, or a rect below half a cell: the text's terminal width.
        { QRectF(0, 0, 0, 16), QStringLiteral("\u4e2d\u6587"), metrics, 4 },
        { QRectF(0, 0, 24, 16), QStringLiteral("ab"), { 0, 16, 12, 4 }, 2 },
        { QRectF(0, 0, 3, 16), QStringLiteral("abc"), metrics, 3 },
        { QRectF(0, 0, 0, 0), QString(), metrics, 1 },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Terminal_render_text_run run;
        run.rect = cases[i].rect;
        run.text = cases[i].text;
        EXPECT_EQ(run.column_count(cases[i].metrics), cases[i].expected);
    }
}

TEST(Pixel_snapping, effective_scale_points_and_glyph_rects)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A ratio below 1 or one that is not finite counts as 1, so 0.75 does not shrink anything.
    for (const auto& [ratio, scale] : std::vector<std::pair<double, double>> { { 2.625, 2.625 },
             { 2, 2 }, { 1, 1 }, { 0.75, 1 }, { 0, 1 }, { -3, 1 }, { nan, 1 }, { inf, 1 } })
        EXPECT_EQ(qsg_atlas_effective_scale(ratio), scale) << ratio;

    // The point is scaled, rounded and scaled back: 10.3 * 2.625 = 27.04 becomes 27, and 20.2 *
    // 2.625 = 53.03 becomes 53.
    const QPointF snapped = qsg_atlas_snapped_physical_point(QPointF(10.3, 20.2), 2.625);
    EXPECT_DOUBLE_EQ(snapped.x(), 27.0 / 2.625);
    EXPECT_DOUBLE_EQ(snapped.y(), 53.0 / 2.625);
    EXPECT_NEAR(snapped.x(), 10.285714, 1e-6);
    EXPECT_NEAR(snapped.y(), 20.190476, 1e-6);
    // The ratio 0.75 counts as 1, so the rounding is to whole logical pixels and the half in 10.5
    // goes up to 11.
    EXPECT_EQ(qsg_atlas_snapped_physical_point(QPointF(10.5, 20.2), 0.75), QPointF(11, 20));
    // At ratio 2, -2.5 is already device pixel -5 and stays where it is, while 3.25 becomes 6.5,
    // rounds to 7 and returns as 3.5.
    EXPECT_EQ(qsg_atlas_snapped_physical_point(QPointF(-2.5, 3.25), 2), QPointF(-2.5, 3.5));
    // The coordinates are handled separately: an infinite x is passed through and y is still
    // rounded.
    const QPointF passed = qsg_atlas_snapped_physical_point(QPointF(inf, 1.2), 1);
    EXPECT_EQ(passed.x(), inf);
    EXPECT_EQ(passed.y(), 1);

    // The offset and the size are in device pixels. The pen x is 12 * 2 = 24, less 1 is 23, and
    // half of that is 11.5. The y is 60 - 11 = 49, or 24.5. The size 9 by 14 becomes 4.5 by 7.
    EXPECT_EQ(
        qsg_atlas_snapped_glyph_draw_rect(QPointF(12, 30), QPoint(-1, -11), QSize(9, 14), 2, false),
        QRectF(11.5, 24.5, 4.5, 7));
    // An already snapped pen is only rounded to its physical pixel.
    EXPECT_EQ(
        qsg_atlas_snapped_glyph_draw_rect(QPointF(10.3, 0), QPoint(0, 0), QSize(2, -3), 1, true),
        QRectF(10, 0, 2, 0));
    // A pen coordinate that is NaN counts as 0, so x is just the offset 1. Unusable sizes are
    // treated alike: the height of -3 above became 0.
    EXPECT_EQ(
        qsg_atlas_snapped_glyph_draw_rect(QPointF(nan, 4), QPoint(1, 1), QSize(2, 2), 1, false),
        QRectF(1, 5, 2, 2));
}

TEST(Pixel_snapping, cell_stable_pens_only_for_one_ascii_unit_on_its_cell)
{
    const terminal_cell_metrics_t metrics { 8.4, 16, 12, 4 };
    // The run starts at column 1, so its unit 1, the "b", belongs to column 2. The record below
    // describes exactly that glyph and meets every condition.
    const Terminal_render_text_run run = run_of(QStringLiteral("ab\u00e9"), 3, metrics, 1, 0);
    Qsg_atlas_shaped_glyph_record record;
    record.column = 2;
    record.column_span = 1;
    record.string_start = 1;
    record.string_end = 2;
    // The pen of 99, 99 stands for the shaped position, which has to be discarded in favour of the
    // cell's own.
    const qsg_atlas_pen_t pen = qsg_atlas_cell_stable_pen_position(record, run, 8.4, 99, 99, 2);
    // The cell starts at 8.4 + 8.4 = 16.8. At ratio 2 that is 33.6, which rounds to 34 and gives
    // 17.
    EXPECT_DOUBLE_EQ(pen.x, std::round((8.4 + 8.4) * 2) / 2);
    EXPECT_DOUBLE_EQ(pen.y, 12);

    struct Case {
        const char* name;
        Qsg_atlas_shaped_glyph_record record;
    };
    // Copies of the good record that are then spoiled in one respect each, so every condition is
    // shown to matter by itself.
    std::vector<Case> cases(4, { "", record });
    cases[0].name = "two columns";
    cases[0].record.column_span = 2;
    cases[1].name = "two units";
    cases[1].record.string_end = 3;
    cases[2].name = "another column";
    cases[2].record.column = 3;
    cases[3].name = "non-ascii unit";
    // The accented letter is unit 2 and belongs to column 3. All three fields are set to match it,
    // so that being outside ASCII is the sole reason left for refusing it.
    cases[3].record.string_start = 2;
    cases[3].record.string_end = 3;
    cases[3].record.column = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsg_atlas_pen_t kept =
            qsg_atlas_cell_stable_pen_position(c.record, run, 8.4, 5.5, 6.5, 2);
        EXPECT_EQ(kept.x, 5.5);
        EXPECT_EQ(kept.y, 6.5);
    }
}

TEST(Draw_sizes, metrics_within_a_thousandth_compare_equal)
{
    const QFont font = dejavu_font(16);
    const qsg_atlas_text_draw_sizes_t sizes =
        qsg_atlas_text_draw_sizes(font, 2, Font_advance_policy::ceil_advance, 96);
    EXPECT_DOUBLE_EQ(sizes.raster_pixel_size, 32);
    // This height is the ascent in device pixels rounded to a whole number, not the font's pixel
    // size.
    EXPECT_EQ(sizes.msdf_draw_pixel_height, static_cast<int>(std::round(2 * sizes.metrics.ascent)));
    EXPECT_GT(sizes.metrics.cell_width, 0);

    qsg_atlas_text_draw_sizes_t nudged = sizes;
    // Less than a thousandth of a pixel, so no policy may treat it as a change that needs drawing
    // again.
    nudged.metrics.ascent += 0.0004;
    using Policy = Terminal_text_renderer_policy;
    for (const Policy policy : { Policy::automatic, Policy::msdf, Policy::glyph })
        EXPECT_FALSE(qsg_atlas_text_draws_differently(sizes, nudged, policy));

    // The raster size counts for the glyph policy alone; the other two ignore it even when it
    // changes by a whole pixel.
    qsg_atlas_text_draw_sizes_t raster = sizes;
    raster.raster_pixel_size += 1;
    EXPECT_FALSE(qsg_atlas_text_draws_differently(sizes, raster, Policy::automatic));
    EXPECT_FALSE(qsg_atlas_text_draws_differently(sizes, raster, Policy::msdf));
    EXPECT_TRUE(qsg_atlas_text_draws_differently(sizes, raster, Policy::glyph));

    qsg_atlas_text_draw_sizes_t moved = sizes;
    // A change of 0.01 is above the tolerance, and the cell metrics count for all three policies.
    moved.metrics.cell_height += 0.01;
    for (const Policy policy : { Policy::automatic, Policy::msdf, Policy::glyph })
        EXPECT_TRUE(qsg_atlas_text_draws_differently(sizes, moved, policy));

    terminal_cell_metrics_t metrics = sizes.metrics;
    // The height never falls below 1: an infinite ascent gives 1, and so does 0.1, which would
    // round to 0.
    metrics.ascent = std::numeric_limits<double>::infinity();
    EXPECT_EQ(qsg_atlas_msdf_draw_pixel_height(metrics, 2), 1);
    metrics.ascent = 0.1;
    EXPECT_EQ(qsg_atlas_msdf_draw_pixel_height(metrics, 1), 1);
}

TEST(Draw_sizes, physical_pixel_size_of_a_font)
{
    QFont points(QStringLiteral("DejaVu Sans Mono"));
    points.setPointSizeF(12);
    EXPECT_DOUBLE_EQ(qsg_atlas_physical_pixel_size(points, 2, 144), 12 * 144 / 72.0 * 2);
    // An unusable DPI counts as 96.
    EXPECT_DOUBLE_EQ(qsg_atlas_physical_pixel_size(points, 1, -5), 16);
    // A font set in pixels does not depend on the DPI, so 300 has no effect and 20 * 1.5 = 30. The
    // 12 points above did depend on it: 24 pixels at 144 DPI, doubled by the ratio.
    EXPECT_DOUBLE_EQ(qsg_atlas_physical_pixel_size(dejavu_font(20), 1.5, 300), 30);
    const QRawFont raw = QRawFont::fromFont(dejavu_font(20));
    EXPECT_DOUBLE_EQ(qsg_atlas_physical_pixel_size(raw, 3), 60);

    // Asking about a font that has no MSDF text must not start a bake, so the count stays at 0.
    // Clearing then has to succeed although there is nothing to clear.
    EXPECT_FALSE(qsg_atlas_msdf_text_available_for_font(dejavu_font()));
    EXPECT_EQ(qsg_atlas_msdf_shared_bake_stats().bakes, 0U);
    EXPECT_TRUE(qsg_atlas_clear_msdf_shared_bakes_for_testing());
}

} // namespace
