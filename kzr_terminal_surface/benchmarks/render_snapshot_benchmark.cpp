// The render snapshot of a 200 × 60 screen, built and validated as the canvas does for every
// frame it takes, against a plain copy of a frame's cell vector, the least any taking of a frame
// costs: the 12,000 one-character cells of the screen whose every cell is its own run, for every
// screen. The snapshot does strictly more, so the ratio is its overhead. Repetitions are
// interleaved and the fastest of each counts.
#include "benchmark_screens.h"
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
    std::string label;
};

const Screen& screen(std::int64_t which)
{
    static const std::vector<Screen> screens = [] {
        std::vector<Screen> all;
        for (const Screen_shape shape : { Screen_shape::styled_runs, Screen_shape::cell_runs }) {
            for (const Screen_script script : { Screen_script::ascii, Screen_script::cjk }) {
                Screen s { benchmark_screen(shape, script), screen_label(shape, script) };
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

void snapshot_and_validation(benchmark::State& state)
{
    const Screen& s = screen(state.range(0));
    for (auto _ : state) {
        std::shared_ptr<internal::Terminal_render_snapshot> snapshot =
            internal::make_render_snapshot(s.frame);
        internal::Terminal_render_snapshot_defect defect =
            internal::validate_render_snapshot(*snapshot);
        benchmark::DoNotOptimize(defect);
        benchmark::DoNotOptimize(snapshot);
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

BENCHMARK(snapshot_and_validation)->DenseRange(0, 3);
BENCHMARK(cell_vector_copy)->DenseRange(0, 3);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(argc, argv, "snapshot_and_validation",
        corvantic::benchmarks::Ratio_style::overhead, "frames");
}
