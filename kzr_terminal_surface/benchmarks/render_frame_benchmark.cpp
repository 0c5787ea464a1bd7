// Render frame building of a 200 × 60 screen's snapshot, as the preparation pass builds every
// frame (no row signatures, five layers), against the plain copy of the 12,000 one-character
// cells of the screen whose every cell is its own run, for every screen. The builder does
// strictly more, so the ratio is its overhead. Repetitions are interleaved and the fastest of
// each counts.
#include "benchmark_screens.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "test_support/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::benchmarks;

// Screens in the order they are made: styled runs then cell runs, each ASCII then CJK.
constexpr std::int64_t k_ascii_cell_runs = 2;

struct Screen {
    Terminal_canvas_frame frame;
    std::shared_ptr<const internal::Terminal_render_snapshot> snapshot;
    std::string label;
};

const Screen& screen(std::int64_t which)
{
    static const std::vector<Screen> screens = [] {
        std::vector<Screen> all;
        for (const Screen_shape shape : { Screen_shape::styled_runs, Screen_shape::cell_runs }) {
            for (const Screen_script script : { Screen_script::ascii, Screen_script::cjk }) {
                Screen s { benchmark_screen(shape, script), nullptr, screen_label(shape, script) };
                s.snapshot = internal::make_render_snapshot(s.frame);
                all.push_back(std::move(s));
            }
        }
        return all;
    }();
    return screens[static_cast<std::size_t>(which)];
}

// Both families count the grid's cells, so the ratio is one of times.
void finish(benchmark::State& state, const Screen& s)
{
    state.SetLabel(s.label);
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_screen_rows * k_screen_columns);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void build_render_frame(benchmark::State& state)
{
    const Screen& s = screen(state.range(0));
    const internal::terminal_cell_metrics_t metrics { 9, 17, 13, 4 };
    internal::Terminal_render_options options;
    options.text_renderer_policy = internal::Terminal_text_renderer_policy::glyph;
    const QSizeF size(9.0 * s.snapshot->columns, 17.0 * s.snapshot->rows);
    for (auto _ : state) {
        internal::Terminal_render_frame frame = internal::build_terminal_render_frame(
            s.snapshot.get(), size, metrics, options, true, nullptr, {});
        benchmark::DoNotOptimize(frame);
    }
    finish(state, s);
}

// The same reference under every label: the 12,000 one-character cells of the ASCII screen whose
// every cell is its own run.
void cell_vector_copy(benchmark::State& state)
{
    const Screen& s = screen(state.range(0));
    const std::vector<Terminal_canvas_cell>& reference = screen(k_ascii_cell_runs).frame.cells;
    for (auto _ : state) {
        std::vector<Terminal_canvas_cell> cells = reference;
        benchmark::DoNotOptimize(cells.data());
        benchmark::ClobberMemory();
    }
    finish(state, s);
}

BENCHMARK(build_render_frame)->DenseRange(0, 3);
BENCHMARK(cell_vector_copy)->DenseRange(0, 3);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "build_render_frame", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
