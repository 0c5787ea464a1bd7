// Any UTF-16 text (at most 4096 units) as one run of a chosen column count, device pixel ratio,
// face, mode and clip, shaped, rasterised and drawn twice by the glyph pass into a small atlas.
// Shaped records keep their string ranges inside the text and their columns inside the run;
// every stored slot lies inside its page and every instance samples inside it.
//
// Input: columns (byte 0), ratio (byte 1), flags (byte 2: bit 0 cursor mode, bits 1-2 face,
// bit 3 a clip on the second cell, bit 4 a provenance identity), page side (byte 3), then the
// text as UTF-16 little-endian.
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/internal/glyph_pass.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"

#include <QFontDatabase>
#include <QGuiApplication>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using corvantic::companion::fuzz::require;

// Length of the settings in front of the text. The rest is read in pairs, so an odd last byte is
// dropped: 9 bytes leave (9 - 4) / 2 = 2 units.
constexpr std::size_t k_header = 4;
constexpr qsizetype k_max_units = 4096;

// Kept alive to the end: Qt's font caches must not be torn down under a running exit.
const std::array<QFont, 3>& faces()
{
    // Filled on the first call, which has to come after LLVMFuzzerInitialize has made the
    // application, since Qt's font database needs one.
    static const std::array<QFont, 3>* const fonts = new std::array<QFont, 3>([] {
        const int id = QFontDatabase::addApplicationFont(
            QStringLiteral(KZR_GLYPH_FIXTURE_FONT_DIR "/CorvanticGlyphFixture-Regular.ttf"));
        // If the font could not be registered the list is empty; value(0) then yields a default
        // string where indexing would be out of range.
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        std::array<QFont, 3> made { QFont(QStringLiteral("DejaVu Sans Mono")),
            QFont(families.value(0)), QFont(QStringLiteral("WenQuanYi Micro Hei Mono")) };
        for (QFont& font : made)
            font.setPixelSize(14);
        return made;
    }());
    return *fonts;
}

// The slack absorbs float rounding where an origin plus an extent lands just past 1. NaN fails
// both comparisons, so it counts as outside.
bool inside_unit(float value)
{
    return value >= -1e-5F && value <= 1 + 1e-5F;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Has to precede the constructor below, which picks the platform plugin from this variable.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never deleted, so it outlives every input and the fonts cached in faces().
    new QGuiApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < k_header)
        return 0;
    // The last two entries are deliberately unusable ratios, so metrics, scale and rasterisation
    // must cope with them: byte 7 or 15 selects -2, byte 6 selects NaN.
    static constexpr std::array<double, 8> ratios { 1, 0.75, 1.5, 2, 2.625, 3,
        std::numeric_limits<double>::quiet_NaN(), -2 };
    const int columns = data[0];
    const double ratio = ratios[data[1] % ratios.size()];
    const std::uint8_t flags = data[2];
    // Gives a page side of 32, 64, 128 or 256, small enough for a long text to run out of atlas
    // room.
    const int side = 32 << (data[3] % 4);
    const qsizetype units =
        std::min<qsizetype>(static_cast<qsizetype>((size - k_header) / 2), k_max_units);
    // Left uninitialised because the loop writes every unit. Units are taken as they come, so
    // unpaired surrogates reach the shaper too.
    QString text(units, Qt::Uninitialized);
    for (qsizetype i = 0; i < units; ++i)
        text[i] = QChar(
            static_cast<char16_t>(data[k_header + 2 * i] | (data[k_header + 2 * i + 1] << 8)));

    Qsg_atlas_node_state node;
    Captured_atlas_frame& frame = node.current_frame;
    // Two bits give 0 to 3 for three faces, so 3 wraps round to the first.
    frame.font = faces()[((flags >> 1) & 3) % 3];
    frame.device_pixel_ratio = ratio;
    frame.atlas_epoch = 1;
    frame.options.text_renderer_policy = Terminal_text_renderer_policy::glyph;
    frame.cell_metrics =
        Qt_grid_metrics_provider(frame.font, ratio, Font_advance_policy::ceil_advance, 96)
            .cell_metrics();
    const terminal_cell_metrics_t& metrics = frame.cell_metrics;
    node.row_count = 1;

    // The run starts at column 3, not 0, so a record whose column was counted from the start of
    // the run fails the column check below.
    Terminal_render_text_run run;
    run.column = 3;
    run.identity = (flags & 16) != 0 ? 9 : 0;
    run.rect = QRectF(3 * metrics.cell_width, 0, columns * metrics.cell_width, metrics.cell_height);
    run.baseline_origin = QPointF(run.rect.x(), metrics.ascent);
    run.text = text;
    run.foreground = Qt::white;
    // The clip is one cell wide and starts one cell into the run, so for a run of 0 or 1 columns
    // it lies wholly beyond the run's own rectangle.
    if ((flags & 8) != 0)
        run.clip_rect = { run.rect.x() + metrics.cell_width, 0, metrics.cell_width,
            metrics.cell_height };
    const std::int32_t mode = flags & 1;

    // Shaped once on its own, outside the node, so the records can be checked directly; the glyph
    // pass below gets the same run.
    const Qsg_atlas_shaped_text_run_result shaped = qsg_atlas_shape_text_run(
        run, frame.font, metrics, qsg_atlas_effective_scale(ratio), 0, mode == 1);
    // A run of no columns still counts as one, or no record could meet the span check: with
    // columns 0 a record may only sit at column 3 with span 1.
    const std::int32_t run_columns = std::max(run.column_count(metrics), 1);
    for (const Qsg_atlas_shaped_glyph_record& record : shaped.records) {
        // Ranges are half-open and never empty, so an empty text must give no records at all.
        require(record.string_start >= 0 && record.string_start < record.string_end
            && record.string_end <= text.size());
        require(record.column >= run.column && record.column_span >= 1
            && record.column + record.column_span <= run.column + run_columns);
    }

    // The second pass starts from the atlas the first one committed, or, if that failed, from the
    // unchanged one with the node's caches emptied.
    for (int pass = 0; pass < 2; ++pass) {
        node.working_atlas_cache = node.committed_atlas_cache;
        node.working_atlas_cache.set_epoch(1);
        require(node.working_atlas_cache.configure(QSize(side, side), 2));
        // Emptied each pass, so the range checked below must start at 0 and count exactly this
        // pass's instances.
        node.raw_glyph_instances.clear();
        node.raw_glyph_instance_rows.clear();
        ++node.frame_counter;
        Qsg_atlas_prepare_result result;
        QByteArray prefix;
        const std::vector<Terminal_render_text_run> runs { run };
        const qsg_atlas_glyph_pass_ranges_t ranges =
            qsg_atlas_run_glyph_pass(node, runs, result, mode, prefix, 1, nullptr);
        require(ranges.glyphs.first == 0);
        require(ranges.glyphs.count == static_cast<std::int32_t>(node.raw_glyph_instances.size()));
        require(node.raw_glyph_instance_rows.size() == node.raw_glyph_instances.size());
        require(ranges.msdf.count == 0);

        const Glyph_atlas_cache& atlas = node.working_atlas_cache;
        const QRect page(QPoint(0, 0), atlas.page_size());
        // Walks the whole atlas, so entries carried over from the first pass are checked again
        // after the second.
        for (const auto& [key, entry] : atlas.storage()->entries) {
            require(entry.slot.is_valid());
            require(page.contains(entry.slot.rect));
            require(entry.slot.page < atlas.stats().page_count);
        }
        for (std::size_t i = 0; i < node.raw_glyph_instances.size(); ++i) {
            const Qsg_atlas_glyph_instance& instance = node.raw_glyph_instances[i];
            // The only run is in row 0, so every instance must be tagged with that row.
            require(node.raw_glyph_instance_rows[i] == 0);
            require(inside_unit(instance.texture_rect[0]) && inside_unit(instance.texture_rect[1]));
            require(inside_unit(instance.texture_rect[0] + instance.texture_rect[2]));
            require(inside_unit(instance.texture_rect[1] + instance.texture_rect[3]));
            // The far edges are origin plus extent, so a negative extent could pass the checks
            // above; it is ruled out here.
            require(instance.texture_rect[2] >= 0 && instance.texture_rect[3] >= 0);
            // The bound is the page limit of 2 given to configure above.
            require(instance.atlas_info[1] >= 0 && instance.atlas_info[1] < 2);
        }
        const Qsg_atlas_frame_build_summary& summary = result.build_summary;
        const bool failed = summary.unrasterisable_glyph_instances > 0
            || summary.atlas_insert_failures > 0 || summary.failed_glyph_instances > 0;
        // Holds both ways: the flag may be neither missing when a counter rose nor set when all
        // three are zero.
        require(failed == summary.has_glyph_diagnostic);
        if (failed) {
            // The working atlas is dropped by not being committed, but these two live in the node
            // itself and would otherwise carry the failed pass into the next.
            node.ascii_table = {};
            node.shaped_run_cache.clear();
        } else {
            node.committed_atlas_cache = node.working_atlas_cache;
        }
    }
    return 0;
}
