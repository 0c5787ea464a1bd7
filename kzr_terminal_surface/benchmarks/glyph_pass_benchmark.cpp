// The glyph pass over a 200 × 60 screen with a warm atlas, as one preparation runs it (working
// atlas seeded from the committed one, per-frame state emptied, text and cursor text runs),
// against QRawFont::glyphIndexesForString over the same 60 lines. The screens' rows carry
// provenance through a selection overlay, as the desktop sends them: ASCII (the table; its
// underlined eighth comes from the shaped-run cache) and CJK (the cache), in runs and a run per
// cell. For scale, the same without an overlay, which shapes every run the table cannot take
// each frame (all of CJK, the underlined runs of ASCII), the CJK one also against one
// QTextLayout per run. The pass does strictly more, so the ratio is its overhead.
#include "benchmark_screens.h"
#include "kzr_terminal/internal/glyph_pass.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "test_support/ratio_reporter.h"

#include <QGlyphRun>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextLayout>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::benchmarks;
using namespace kzr_terminal::internal;

struct Screen_case {
    Screen_shape shape;
    Screen_script script;
    bool overlay;
    std::string label;
};

const std::vector<Screen_case>& cases()
{
    static const std::vector<Screen_case> all {
        { Screen_shape::styled_runs, Screen_script::ascii, true, "ascii overlay runs" },
        { Screen_shape::styled_runs, Screen_script::cjk, true, "cjk overlay runs" },
        { Screen_shape::cell_runs, Screen_script::cjk, true, "cjk overlay cells" },
        { Screen_shape::styled_runs, Screen_script::ascii, false, "ascii no overlay" },
        { Screen_shape::styled_runs, Screen_script::cjk, false, "cjk no overlay" },
    };
    return all;
}

constexpr std::int64_t k_cjk_without_overlay = 4;

// A selection overlay without a selection: every row gets a provenance identity.
void add_overlay(Terminal_canvas_frame& frame)
{
    Terminal_canvas_selection selection;
    selection.source = { 9, 0, 1, frame.rows, frame.columns };
    for (int row = 0; row < frame.rows; ++row)
        selection.rows.push_back({ 1000 + static_cast<std::uint64_t>(row), 5, 0 });
    selection.selection_generation = 11;
    frame.selection = selection;
}

struct Prepared {
    std::unique_ptr<Qsg_atlas_node_state> node;
    Terminal_render_frame frame;
    std::vector<QString> lines;
    QRawFont raw_font;
    std::string label;
};

QFont benchmark_font()
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    return font;
}

// One preparation's glyph work.
void run_pass(Qsg_atlas_node_state& node, const Terminal_render_frame& frame)
{
    ++node.frame_counter;
    node.working_atlas_cache = node.committed_atlas_cache;
    node.working_atlas_cache.set_epoch(node.current_frame.atlas_epoch);
    node.working_atlas_cache.configure(QSize(256, 256), 16);
    node.raw_glyph_instances.clear();
    node.raw_glyph_instance_rows.clear();
    node.row_count = frame.grid_size.rows;
    node.warm_lazy_block = {};
    Qsg_atlas_prepare_result result;
    QByteArray prefix;
    qsg_atlas_run_glyph_pass(node, frame.text_runs, result, 0, prefix, 1, nullptr);
    qsg_atlas_run_glyph_pass(node, frame.cursor_text_runs, result, 1, prefix, 1, nullptr);
    benchmark::DoNotOptimize(result);
}

Prepared& prepared(std::int64_t which)
{
    static std::vector<Prepared> all = [] {
        std::vector<Prepared> made;
        for (const Screen_case& c : cases()) {
            Terminal_canvas_frame canvas = benchmark_screen(c.shape, c.script);
            if (c.overlay)
                add_overlay(canvas);
            const std::shared_ptr<const Terminal_render_snapshot> snapshot =
                make_render_snapshot(canvas);
            Prepared p;
            p.node = std::make_unique<Qsg_atlas_node_state>();
            Captured_atlas_frame& captured = p.node->current_frame;
            captured.font = benchmark_font();
            captured.atlas_epoch = 1;
            captured.options.text_renderer_policy = Terminal_text_renderer_policy::glyph;
            captured.cell_metrics =
                Qt_grid_metrics_provider(captured.font, 1, Font_advance_policy::ceil_advance, 96)
                    .cell_metrics();
            const terminal_cell_metrics_t& m = captured.cell_metrics;
            p.frame = build_terminal_render_frame(snapshot.get(),
                QSizeF(m.cell_width * snapshot->columns, m.cell_height * snapshot->rows), m,
                captured.options, true, nullptr, {});
            // Warm: the first pass rasterises, and its atlas is the committed one.
            run_pass(*p.node, p.frame);
            std::swap(p.node->working_atlas_cache, p.node->committed_atlas_cache);
            p.lines.assign(static_cast<std::size_t>(k_screen_rows), QString());
            for (const Terminal_canvas_cell& cell : canvas.cells)
                p.lines[static_cast<std::size_t>(cell.row)].append(cell.text);
            p.raw_font = QRawFont::fromFont(captured.font);
            p.label = c.label;
            made.push_back(std::move(p));
        }
        return made;
    }();
    return all[static_cast<std::size_t>(which)];
}

void finish(benchmark::State& state, const Prepared& p)
{
    state.SetLabel(p.label);
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_screen_rows * k_screen_columns);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void glyph_pass(benchmark::State& state)
{
    Prepared& p = prepared(state.range(0));
    for (auto _ : state)
        run_pass(*p.node, p.frame);
    finish(state, p);
}

void glyph_indexes_for_lines(benchmark::State& state)
{
    Prepared& p = prepared(state.range(0));
    for (auto _ : state) {
        for (const QString& line : p.lines) {
            QList<quint32> indexes = p.raw_font.glyphIndexesForString(line);
            benchmark::DoNotOptimize(indexes.data());
        }
    }
    finish(state, p);
}

void text_layout_per_run(benchmark::State& state)
{
    Prepared& p = prepared(state.range(0));
    const QFont font = benchmark_font();
    for (auto _ : state) {
        for (const Terminal_render_text_run& run : p.frame.text_runs) {
            QTextLayout layout(run.text, font);
            layout.setCacheEnabled(false);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLineWidth(1048576);
            layout.endLayout();
            QList<QGlyphRun> runs = line.glyphRuns();
            benchmark::DoNotOptimize(runs.data());
        }
    }
    finish(state, p);
}

BENCHMARK(glyph_pass)->DenseRange(0, 4);
BENCHMARK(glyph_indexes_for_lines)->DenseRange(0, 4);
BENCHMARK(text_layout_per_run)->Arg(k_cjk_without_overlay);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "glyph_pass", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
