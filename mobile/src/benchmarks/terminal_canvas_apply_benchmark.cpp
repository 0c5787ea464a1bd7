// Taking a full 200 × 60 terminal frame into the canvas model (checks, ordering, the one mapping
// to the renderer's frame, the shared frame and the signal) against the mapping alone on the same
// frame: everything but the mapping should cost next to nothing.
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <memory>

namespace {

using corvantic::companion::Terminal_canvas_frame;
using corvantic_mobile::Corvantic_mobile_terminal_canvas_model;
using corvantic_mobile::Mirrored_terminal_canvas;
namespace samples = corvantic::companion::canvas_samples;

// Both benchmarks pass the same font values, so that the mapping has the same work in each.
QString const font_family = QStringLiteral("Ubuntu Sans Mono");
QString const font_style = QStringLiteral("Regular");

// Every cell written, in three styles, as a busy screen of a build log is.
std::shared_ptr<Terminal_canvas_frame const> busy_screen()
{
    // Rows come first: 60 rows of 200 columns.
    Terminal_canvas_frame frame = samples::grid(60, 200);
    // The two appended styles join the one the grid brings; the cells below use the indexes 0 to
    // 2.
    frame.styles.append({ 0xffff5050, samples::k_background, 1 });
    frame.styles.append({ 0xff50ff50, 0xff202020, 0x24 });
    QString const text = QStringLiteral("cargo build --release: Compiling terminal v0.1 ");
    frame.cells.reserve(60 * 200);
    for (int row = 0; row < 60; ++row) {
        for (int column = 0; column < 200; ++column) {
            // The style changes every 16 columns and moves on by one with each row: row 0 starts
            // with style 0 and takes style 1 at column 16, row 1 starts with style 1.
            auto const style = static_cast<std::uint16_t>((row + column / 16) % 3);
            // The text repeats along the row and shifts by one character per row. At row 59,
            // column 199, index 258 % 47 = 23 gives the "C" of "Compiling".
            frame.cells.append(
                { row, column, 1, style, QString(text[(row + column) % text.size()]) });
        }
    }
    frame.cursor = { 59, 0, 0, true, false };
    frame.content_extent = corvantic::companion::Terminal_canvas_content_extent { 2, 60, 0, 0, 0 };
    // Immutable and shared, so handing the canvas over needs no copy of the 12,000 cells.
    return std::make_shared<Terminal_canvas_frame const>(std::move(frame));
}

void model_set_canvas(benchmark::State& state)
{
    Corvantic_mobile_terminal_canvas_model model;
    // The same session id as in the canvas below.
    model.reset(QStringLiteral("session"));
    Mirrored_terminal_canvas canvas;
    canvas.session_id = QStringLiteral("session");
    canvas.follow_generation = 1;
    canvas.runtime_generation = 1;
    canvas.surface_id = 1;
    canvas.sizing_epoch = 1;
    canvas.logical_width = 200;
    canvas.logical_height = 60;
    canvas.font_family = font_family;
    canvas.font_style = font_style;
    canvas.font_weight = 400;
    canvas.frame = busy_screen();
    for (auto _ : state) {
        // Each canvas needs a newer revision than the last; the other identifying numbers stay
        // fixed, so only the revision tells two passes apart.
        ++canvas.revision;
        model.set_canvas(canvas);
        benchmark::DoNotOptimize(model.frame().get());
    }
    // A refused canvas would skip the mapping and make the model look fast, so the run counts only
    // if each iteration's canvas was applied.
    if (model.diagnostic_apply_count() != static_cast<quint64>(state.iterations()))
        state.SkipWithError("a canvas was not taken");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("200 x 60 cells");
}

// Calls the mapping with the same frame, font and weight as the model's canvas, without checks or
// signal.
void mapping_alone(benchmark::State& state)
{
    auto const frame = busy_screen();
    for (auto _ : state) {
        auto mapped = corvantic::map_terminal_canvas_frame_to_surface(
            *frame, font_family, font_style, 400, false);
        benchmark::DoNotOptimize(mapped);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("200 x 60 cells");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::RegisterBenchmark("set_canvas", model_set_canvas);
    benchmark::RegisterBenchmark("mapping", mapping_alone);
    // Reports the time of `set_canvas` relative to `mapping`; the closer to 1, the less the model
    // adds.
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "set_canvas", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
