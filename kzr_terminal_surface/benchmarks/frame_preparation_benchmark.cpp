// The frame preparation pass over a 200 × 60 screen of styled runs with a warm atlas, each frame
// one row different from the last, against building the render frame of the same snapshot alone
// (the pass's first step). The pass does strictly more, so the ratio is its overhead.
#include "benchmark_screens.h"
#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "test_support/ratio_reporter.h"

#include <QGuiApplication>

#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::benchmarks;
using namespace kzr_terminal::internal;

// Two entries let an index flipped with XOR 1 go back and forth between them.
struct Screens {
    // Two publications that differ in row 31, each saying so.
    std::array<Captured_atlas_frame, 2> frames;
};

QFont benchmark_font()
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(13);
    return font;
}

// Built on the first call and then shared by both benchmarks. The cell metrics come from a QFont,
// so that first call needs a QGuiApplication to exist.
const Screens& screens()
{
    static const Screens made = [] {
        Screens s;
        for (int k = 0; k < 2; ++k) {
            Terminal_canvas_frame canvas =
                benchmark_screen(Screen_shape::styled_runs, Screen_script::ascii);
            Terminal_canvas_selection selection;
            selection.source = { 9, 0, 1, canvas.rows, canvas.columns };
            // The rows get identities 1000 to 1059, the same in both publications, so row 31 is
            // told apart by its text and not by its identity.
            for (int row = 0; row < canvas.rows; ++row)
                selection.rows.push_back({ 1000 + static_cast<std::uint64_t>(row), 5, 0 });
            selection.selection_generation = 11;
            canvas.selection = selection;
            for (Terminal_canvas_cell& cell : canvas.cells) {
                // The cell at column 0 is a run of 25 characters. Swapping its first five,
                // \">?@AB\", for \"ABCDE\" keeps the length, so the layout of the row stays as it
                // was.
                if (cell.row == 31 && cell.column == 0 && k == 1)
                    cell.text.replace(0, 5, QStringLiteral("ABCDE"));
            }
            canvas.publication_generation = 1 + static_cast<std::uint64_t>(k);
            // Copied into a snapshot that can be modified, since the dirty rows are set on it
            // before it is shared.
            auto snapshot =
                std::make_shared<Terminal_render_snapshot>(*make_render_snapshot(canvas));
            // One row starting at 31. Both publications say so, because going back from the second
            // to the first changes the same row.
            snapshot->dirty_row_ranges = { { 31, 1 } };
            Captured_atlas_frame& captured = s.frames[static_cast<std::size_t>(k)];
            captured.snapshot = snapshot;
            captured.font = benchmark_font();
            captured.options.text_renderer_policy = Terminal_text_renderer_policy::glyph;
            captured.cell_metrics =
                Qt_grid_metrics_provider(captured.font, 1, Font_advance_policy::ceil_advance, 96)
                    .cell_metrics();
            // Uses the measured cell size rather than the 9 by 17 of the canvas, so the item fits
            // the grid exactly whatever font is found.
            captured.item_size = QSizeF(captured.cell_metrics.cell_width * k_screen_columns,
                captured.cell_metrics.cell_height * k_screen_rows);
            captured.atlas_epoch = 1;
            captured.publication_generation = canvas.publication_generation;
        }
        return s;
    }();
    return made;
}

// Both benchmarks count 12,000 bytes, one a cell, and one item per iteration, so their rates
// compare directly.
void finish(benchmark::State& state)
{
    state.SetLabel("ascii one changed row");
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_screen_rows * k_screen_columns);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void prepare_frame(benchmark::State& state)
{
    // Lives across all iterations, since the atlas and the caches warmed by earlier preparations
    // are kept in it.
    Qsg_atlas_node_state node;
    std::size_t which = 0;
    const auto prepare = [&] {
        node.current_frame = screens().frames[which];
        which ^= 1;
        Qsg_atlas_prepare_result result;
        prepare_qsg_atlas_frame(result, node, nullptr);
        // Committing after each preparation makes its outcome the starting point of the next, so
        // it belongs to the timed work.
        qsg_atlas_commit_prepare(node, result);
        benchmark::DoNotOptimize(node.glyph_instances.data());
    };
    // Warm: glyphs rasterised, runs cached, capacities settled.
    for (int i = 0; i < 3; ++i)
        prepare();
    // The warm-up took publications 0, 1 and 0, so the first timed call takes 1 and differs from
    // its predecessor like the later ones.
    for (auto _ : state)
        prepare();
    finish(state);
}

void build_render_frame_alone(benchmark::State& state)
{
    std::size_t which = 0;
    for (auto _ : state) {
        const Captured_atlas_frame& c = screens().frames[which];
        // Alternates as prepare_frame does, so both benchmarks build from the same sequence of
        // snapshots.
        which ^= 1;
        Terminal_render_frame frame = build_terminal_render_frame(c.snapshot.get(), c.item_size,
            c.cell_metrics, c.options, c.cursor_blink_visible, &c.preedit, { false, false });
        benchmark::DoNotOptimize(frame);
    }
    finish(state);
}

BENCHMARK(prepare_frame);
BENCHMARK(build_render_frame_alone);

} // namespace

int main(int argc, char** argv)
{
    // Qt reads this when the application is constructed, so it must be set first. The offscreen
    // platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "prepare_frame", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
