#pragma once

// Fonts and a preparation stand-in for the glyph tests: the fixture faces made by
// fonts/make_glyph_fixture_fonts.py, the host's DejaVu Sans Mono, and a rig that runs the glyph
// pass over a render frame the way a preparation does (working atlas seeded from the committed
// one, per-frame state emptied, committed on success, table and run cache dropped on failure).

#include "kzr_terminal/internal/glyph_pass.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "render_test_frames.h"

#include <QFontDatabase>
#include <QRawFont>
#include <QString>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace kzr_terminal::test {

inline QString fixture_font_path(const char* file)
{
    return QStringLiteral(KZR_GLYPH_FIXTURE_FONT_DIR "/") + QLatin1StringView(file);
}

// The fixture face's family, registered once per process.
inline QString fixture_font_family()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(
            fixture_font_path("CorvanticGlyphFixture-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.front();
    }();
    return family;
}

inline QFont pixel_font(const QString& family, int pixel_size)
{
    QFont font(family);
    font.setPixelSize(pixel_size);
    font.setStyleHint(QFont::Monospace);
    return font;
}

inline QFont dejavu_font(int pixel_size = 16)
{
    return pixel_font(QStringLiteral("DejaVu Sans Mono"), pixel_size);
}

inline internal::Terminal_render_options glyph_options()
{
    internal::Terminal_render_options options;
    options.text_renderer_policy = internal::Terminal_text_renderer_policy::glyph;
    return options;
}

class Glyph_rig {
public:
    explicit Glyph_rig(QFont font, double device_pixel_ratio = 1, std::uint64_t epoch = 1)
    {
        internal::Captured_atlas_frame& frame = node.current_frame;
        frame.font = std::move(font);
        frame.device_pixel_ratio = device_pixel_ratio;
        frame.atlas_epoch = epoch;
        frame.options = glyph_options();
        frame.cell_metrics = internal::Qt_grid_metrics_provider(
            frame.font, device_pixel_ratio, Font_advance_policy::ceil_advance, 96)
                                 .cell_metrics();
    }

    [[nodiscard]] const internal::terminal_cell_metrics_t& metrics() const
    {
        return node.current_frame.cell_metrics;
    }

    [[nodiscard]] internal::Terminal_render_frame frame_of(Terminal_canvas_frame canvas) const
    {
        const std::shared_ptr<const internal::Terminal_render_snapshot> snapshot =
            accepted_snapshot(std::move(canvas));
        EXPECT_TRUE(snapshot);
        if (!snapshot)
            return {};
        const internal::terminal_cell_metrics_t& m = metrics();
        return internal::build_terminal_render_frame(snapshot.get(),
            QSizeF(m.cell_width * snapshot->columns, m.cell_height * snapshot->rows), m,
            node.current_frame.options, true, nullptr, {});
    }

    // Side max(256, ceil(2 px + 4)) rounded up to a power of two, four pages, unless the test
    // sets its own.
    [[nodiscard]] QSize page_size() const
    {
        const double px = internal::qsg_atlas_physical_pixel_size(node.current_frame.font,
            internal::qsg_atlas_effective_scale(node.current_frame.device_pixel_ratio), 96);
        const double want = std::max(256.0, std::ceil(2 * px + 4));
        int side = 1;
        while (side < want)
            side *= 2;
        return QSize(side, side);
    }

    // The glyph pass over the frame's text and cursor text runs. `seed` may fill the working
    // atlas before the pass.
    template <typename Seed>
    internal::Qsg_atlas_prepare_result pass(const internal::Terminal_render_frame& frame, Seed seed)
    {
        using namespace internal;
        ++node.frame_counter;
        node.working_atlas_cache = node.committed_atlas_cache;
        node.working_atlas_cache.set_epoch(node.current_frame.atlas_epoch);
        EXPECT_TRUE(node.working_atlas_cache.configure(page_size(), max_pages));
        seed(node.working_atlas_cache);
        node.raw_glyph_instances.clear();
        node.raw_glyph_instance_rows.clear();
        node.row_count = frame.grid_size.rows;
        node.warm_lazy_block = {};
        node.warm_lazy_block.epoch = node.current_frame.atlas_epoch;

        Qsg_atlas_prepare_result result;
        const QRawFont raw = QRawFont::fromFont(node.current_frame.font);
        if (raw.isValid())
            result.face_id = qsg_atlas_face_id_for_raw_font(raw);
        QByteArray prefix;
        text_range =
            qsg_atlas_run_glyph_pass(node, frame.text_runs, result, 0, prefix, opacity, nullptr)
                .glyphs;
        cursor_range = qsg_atlas_run_glyph_pass(
            node, frame.cursor_text_runs, result, 1, prefix, opacity, nullptr)
                           .glyphs;
        const Qsg_atlas_frame_build_summary& summary = result.build_summary;
        if (summary.unrasterisable_glyph_instances > 0 || summary.atlas_insert_failures > 0
            || summary.failed_glyph_instances > 0) {
            node.ascii_table = {};
            node.shaped_run_cache.clear();
            node.working_atlas_cache.reset();
        } else {
            std::swap(node.working_atlas_cache, node.committed_atlas_cache);
            node.working_atlas_cache.reset();
        }
        return result;
    }

    internal::Qsg_atlas_prepare_result pass(const internal::Terminal_render_frame& frame)
    {
        return pass(frame, [](internal::Glyph_atlas_cache&) { });
    }

    internal::Qsg_atlas_node_state node;
    std::int32_t max_pages = 4;
    double opacity = 1;
    internal::Qsg_atlas_draw_range text_range;
    internal::Qsg_atlas_draw_range cursor_range;
};

// A frame of one cell per line text, starting at column 0.
inline Terminal_canvas_frame text_frame(
    int rows, int columns, const std::vector<QString>& lines, std::uint16_t style = 0)
{
    Terminal_canvas_frame frame = screen_frame(rows, columns);
    for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
        if (!lines[static_cast<std::size_t>(row)].isEmpty())
            frame.cells.push_back(
                { row, 0, static_cast<int>(lines[static_cast<std::size_t>(row)].size()), style,
                    lines[static_cast<std::size_t>(row)] });
    }
    return frame;
}

} // namespace kzr_terminal::test
