/*
 * Turns a run of terminal text into positioned glyph records and works out the pixel sizes at
 * which text is drawn. A run is laid out on one unbounded line, then each glyph is tied to a range
 * of the string and through it to grid columns. When characters and columns match one to one,
 * glyphs are placed by cell arithmetic; otherwise they keep the positions the layout gave them.
 * The pen position functions apply a stricter, per-glyph form of that test and snap to physical
 * pixels. The draw size functions compute sizes for two renderers and tell whether a change
 * between two sets would be visible.
 */
#include "kzr_terminal/internal/text_run_shaping.h"

#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/unicode_width.h"

#include <QFontInfo>
#include <QGlyphRun>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace kzr_terminal::internal {

namespace {

bool positive_finite(double value)
{
    // Rejects NaN and infinity as well as zero, so a value that passes can be used as a divisor.
    return std::isfinite(value) && value > 0;
}

bool printable_ascii(QChar unit)
{
    // Space counts as printable here; DEL (0x7F) and the control characters do not.
    return unit.unicode() >= 0x20 && unit.unicode() <= 0x7E;
}

bool all_printable_ascii(const QString& text)
{
    return std::all_of(text.begin(), text.end(), printable_ascii);
}

double snapped_coordinate(double value, double scale)
{
    // Rounds in physical pixels and converts back to logical ones: 10.3 at scale 2 becomes 20.6,
    // then 21, then 10.5. A non-finite value passes through untouched.
    return std::isfinite(value) ? qsg_atlas_round(value * scale) / scale : value;
}

bool metrics_close(const terminal_cell_metrics_t& a, const terminal_cell_metrics_t& b)
{
    // The tolerance is absolute, so tiny floating-point differences count as equal. A NaN on
    // either side compares as not close.
    const auto close = [](double x, double y) { return std::abs(x - y) <= 0.001; };
    return close(a.cell_width, b.cell_width) && close(a.cell_height, b.cell_height)
        && close(a.ascent, b.ascent) && close(a.descent, b.descent);
}

} // namespace

std::int32_t Terminal_render_text_run::column_count(const terminal_cell_metrics_t& metrics) const
{
    // The rectangle takes precedence over the text: 80 wide with cells of 8 gives 10 columns,
    // whatever the string holds.
    if (positive_finite(metrics.cell_width) && rect.width() > 0 && rect.height() > 0) {
        const double columns = qsg_atlas_round(rect.width() / metrics.cell_width);
        // A rectangle narrower than half a cell rounds to zero and falls through to measuring the
        // text. The cap keeps the conversion to a 32-bit integer defined for huge widths.
        if (columns > 0)
            return static_cast<std::int32_t>(std::min(columns, 2147483647.0));
    }
    const QByteArray utf8 = text.toUtf8();
    // Text of zero width, such as a lone combining mark, still occupies one column.
    return std::max<std::int32_t>(measure_utf8_width(utf8).width, 1);
}

QFont qsg_atlas_cell_stable_ascii_layout_font(const QFont& font)
{
    QFont layout_font = font;
    // Kerning moves neighbouring letters closer or apart, which would pull glyphs off the fixed
    // cell pitch.
    layout_font.setKerning(false);
    // These features can merge or swap letters depending on their neighbours, and a merged glyph
    // no longer belongs to a single cell.
    for (const QFont::Tag tag : { QFont::Tag("calt"), QFont::Tag("clig"), QFont::Tag("dlig"),
             QFont::Tag("hlig"), QFont::Tag("liga"), QFont::Tag("rlig") })
        layout_font.setFeature(tag, 0);
    // Combined with the existing flags, so the other strategy choices of the font survive.
    layout_font.setStyleStrategy(
        QFont::StyleStrategy(layout_font.styleStrategy() | QFont::PreferNoShaping));
    return layout_font;
}

// Produces one record per glyph, in layout order, with its string range, columns and pen position.
// Empty text or a line that cannot be created gives an empty result.
Qsg_atlas_shaped_text_run_result qsg_atlas_shape_text_run(const Terminal_render_text_run& run,
    const QFont& font, terminal_cell_metrics_t metrics, double physical_scale,
    std::int32_t run_index, bool cursor_text)
{
    Qsg_atlas_shaped_text_run_result result;
    const QString& text = run.text;
    if (text.isEmpty())
        return result;

    QTextLayout layout(text, font);
    layout.setCacheEnabled(false);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        // Closes the layout on this path too, since beginLayout must be paired with endLayout.
        layout.endLayout();
        return result;
    }
    // Together with NoWrap this keeps the whole run on the first line, the only one that is read.
    line.setLineWidth(1048576);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    // Layout positions are measured from the top of the line; this distance to the baseline is
    // taken off again when pen_y is computed.
    const double line_ascent = line.ascent();
    const QList<QGlyphRun> glyph_runs = line.glyphRuns(0, text.size(),
        QTextLayout::RetrieveGlyphIndexes | QTextLayout::RetrieveGlyphPositions
            | QTextLayout::RetrieveStringIndexes);

    const std::int64_t length = text.size();
    const std::int32_t columns = run.column_count(metrics);
    // Needs exactly one UTF-16 unit per column: "ls" across two cells qualifies, across three it
    // does not. The rectangle is tested again because column_count may have fallen back to the
    // text width.
    const bool cell_stable = all_printable_ascii(text) && columns > 0 && length == columns
        && positive_finite(metrics.cell_width) && run.rect.width() > 0 && run.rect.height() > 0;

    for (qsizetype g = 0; g < glyph_runs.size(); ++g) {
        const QGlyphRun& glyph_run = glyph_runs[g];
        const QList<quint32> indexes = glyph_run.glyphIndexes();
        const QList<QPointF> positions = glyph_run.positions();
        const QList<qsizetype> strings = glyph_run.stringIndexes();
        const qsizetype n = std::min(indexes.size(), positions.size());
        // Counted before the font check, so glyphs of skipped runs are included in the total.
        if (strings.size() < n)
            result.missing_string_indexes += static_cast<std::int32_t>(n - strings.size());
        const QRawFont raw_font = glyph_run.rawFont();
        if (n < 1 || !raw_font.isValid())
            continue;
        const QString face_id = qsg_atlas_face_id_for_raw_font(raw_font);
        const double pixel_size = raw_font.pixelSize() * physical_scale;
        for (qsizetype j = 0; j < n; ++j) {
            Qsg_atlas_shaped_glyph_record record;
            record.run_index = run_index;
            record.cursor_text = cursor_text;
            record.glyph_run_index = static_cast<std::int32_t>(g);
            record.glyph_in_run = static_cast<std::int32_t>(j);
            record.row = run.row;
            record.source_line = run.source_line;
            record.identity = run.identity;
            record.generation = run.generation;
            record.run_column = run.column;

            // Without a string index, the glyph's place in its run stands in for it, or 0 when
            // that lies past the text.
            std::int64_t start = j < strings.size() ? strings[j] : (j < length ? j : 0);
            if (start < 0 || start > length - 1) {
                ++result.clamped_string_indexes;
                start = std::clamp<std::int64_t>(start, 0, length - 1);
            }
            // The range ends where a later glyph starts at a larger index, else at the end of the
            // text. With indexes 0, 0, 2 and length 3, the first two glyphs share 0 to 2 and the
            // third gets 2 to 3.
            std::int64_t end = length;
            for (qsizetype later = j + 1; later < strings.size(); ++later) {
                if (strings[later] > start && strings[later] <= length) {
                    end = strings[later];
                    break;
                }
            }
            if (end <= start)
                end = std::min(start + 1, length);
            record.string_start = start;
            record.string_end = end;

            if (cell_stable) {
                // For a run at column 5 with 4 columns, a glyph covering only unit 2 gets column 7
                // and span 1. The span cannot pass the end of the run.
                const std::int64_t k = std::clamp<std::int64_t>(start, 0, columns - 1);
                record.column = run.column + static_cast<std::int32_t>(k);
                record.column_span = static_cast<std::int32_t>(
                    std::min<std::int64_t>(std::max<std::int64_t>(columns - k, 1),
                        std::max<std::int64_t>(end - start, 1)));
            } else {
                // With no one-to-one match, a glyph's own column is unknown, so it claims the
                // whole run.
                record.column = run.column;
                record.column_span = std::max(columns, 1);
            }

            record.glyph_index = indexes[j];
            record.raw_font = raw_font;
            record.face_id = face_id;
            record.pixel_size = pixel_size;
            if (cell_stable) {
                // Computed from the column instead of summed advances, so errors do not build up
                // along the run: x 16 with cells of 8 puts the third character at 32.
                record.pen_x =
                    std::fma(static_cast<double>(std::max(record.column - run.column, 0)),
                        metrics.cell_width, run.rect.x());
            } else {
                record.pen_x = run.baseline_origin.x() + positions[j].x();
            }
            // The vertical position comes from the layout in both cases: baseline 30, ascent 12
            // and a glyph at 12 give 30.
            record.pen_y = run.baseline_origin.y() - line_ascent + positions[j].y();
            record.bounds = raw_font.boundingRect(record.glyph_index);
            result.records.push_back(std::move(record));
        }
    }
    return result;
}

qsg_atlas_text_draw_sizes_t qsg_atlas_text_draw_sizes(
    const QFont& font, double device_pixel_ratio, Font_advance_policy policy, double logical_dpi)
{
    qsg_atlas_text_draw_sizes_t sizes;
    const double s = qsg_atlas_effective_scale(device_pixel_ratio);
    sizes.raster_pixel_size = s * QRawFont::fromFont(font).pixelSize();
    sizes.metrics =
        Qt_grid_metrics_provider(font, device_pixel_ratio, policy, logical_dpi).cell_metrics();
    // Reads the metrics stored just above, so it must come after them.
    sizes.msdf_draw_pixel_height =
        qsg_atlas_msdf_draw_pixel_height(sizes.metrics, device_pixel_ratio);
    return sizes;
}

bool qsg_atlas_text_draws_differently(const qsg_atlas_text_draw_sizes_t& a,
    const qsg_atlas_text_draw_sizes_t& b, Terminal_text_renderer_policy policy)
{
    // Both start as true: if the cell metrics changed, the text draws differently whatever the
    // sizes say.
    bool raster_differs = true;
    bool msdf_differs = true;
    if (metrics_close(a.metrics, b.metrics)) {
        raster_differs = a.raster_pixel_size != b.raster_pixel_size;
        msdf_differs = a.msdf_draw_pixel_height != b.msdf_draw_pixel_height;
    }
    switch (policy) {
    case Terminal_text_renderer_policy::glyph:
        return raster_differs;
    case Terminal_text_renderer_policy::msdf:
        return msdf_differs;
    // Any other policy reports a difference only when both renderers would change; if just the
    // raster size differs, the answer is false.
    default:
        return raster_differs && msdf_differs;
    }
}

double qsg_atlas_physical_pixel_size(const QRawFont& font, double scale)
{
    return font.pixelSize() * scale;
}

double qsg_atlas_physical_pixel_size(const QFont& font, double scale, double logical_dpi)
{
    // Qt reports a pixel size of -1 for a font set in points, so that case moves on to the point
    // size.
    if (font.pixelSize() > 0)
        return font.pixelSize() * scale;
    // A point is 1/72 inch: 12 points at a normalized 96 dpi and scale 2 give 32 pixels.
    if (font.pointSizeF() > 0)
        return font.pointSizeF() * normalized_logical_dpi(logical_dpi) / 72.0 * scale;
    return QFontInfo(font).pixelSize() * scale;
}

std::int32_t qsg_atlas_msdf_draw_pixel_height(
    terminal_cell_metrics_t metrics, double device_pixel_ratio)
{
    // NaN would pass through the clamp below and make the integer conversion undefined.
    if (!std::isfinite(metrics.ascent))
        return 1;
    const double height =
        qsg_atlas_round(qsg_atlas_effective_scale(device_pixel_ratio) * metrics.ascent);
    return static_cast<std::int32_t>(std::clamp(height, 1.0, 2147483647.0));
}

qsg_atlas_pen_t qsg_atlas_cell_stable_pen_position(const Qsg_atlas_shaped_glyph_record& record,
    const Terminal_render_text_run& run, double cell_width, double pen_x, double pen_y,
    double device_pixel_ratio)
{
    // Only these four fields of the record matter for the decision; the rest is handled by the
    // overload below.
    return qsg_atlas_cell_stable_pen_position(
        qsg_atlas_glyph_cell_t {
            record.column, record.column_span, record.string_start, record.string_end },
        run, cell_width, pen_x, pen_y, device_pixel_ratio);
}

qsg_atlas_pen_t qsg_atlas_cell_stable_pen_position(const qsg_atlas_glyph_cell_t& cell,
    const Terminal_render_text_run& run, double cell_width, double pen_x, double pen_y,
    double device_pixel_ratio)
{
    const std::int64_t length = run.text.size();
    // The glyph must cover one printable ASCII unit in one column, in a run whose width in cells
    // equals its length, and its column must agree with its string index. The string_start bounds
    // are tested before the text is indexed.
    const bool on_cell = run.rect.width() > 0 && run.rect.height() > 0
        && positive_finite(cell_width) && cell.column_span == 1
        && cell.string_end == cell.string_start + 1 && cell.string_start >= 0
        && cell.string_start < length
        && qsg_atlas_round(run.rect.width() / cell_width) == static_cast<double>(length)
        && std::int64_t { cell.column } == std::int64_t { run.column } + cell.string_start
        && printable_ascii(run.text[static_cast<qsizetype>(cell.string_start)]);
    if (!on_cell)
        return { pen_x, pen_y };
    const double s = qsg_atlas_effective_scale(device_pixel_ratio);
    // With x 3.3, cells of 7.4 and string_start 2, the raw position 18.1 snaps to 18 at scale 2.
    // The given pen is ignored and y comes from the run's baseline.
    return { snapped_coordinate(
                 run.rect.x() + static_cast<double>(cell.string_start) * cell_width, s),
        snapped_coordinate(run.baseline_origin.y(), s) };
}

bool qsg_atlas_msdf_text_available_for_font(const QFont&)
{
    return false;
}

qsg_atlas_msdf_shared_bake_stats_t qsg_atlas_msdf_shared_bake_stats()
{
    return {};
}

bool qsg_atlas_clear_msdf_shared_bakes_for_testing()
{
    return true;
}

} // namespace kzr_terminal::internal
