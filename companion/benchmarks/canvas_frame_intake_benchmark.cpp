// A desktop's 200 × 60 terminal frame taken in by the phone: the compact frame decoded, mapped to
// the renderer's frame, checked by the renderer's acceptance and drop rules, and turned into a
// validated render snapshot. The references are Qt's parse of the same CBOR bytes, which any
// reading of them costs, and a memcpy of them. The intake does strictly more, so the ratios are
// its overhead. Repetitions are interleaved and the fastest of each counts.
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal_surface/benchmarks/benchmark_screens.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>
#include <QCborValue>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Qt::StringLiterals;
using namespace kzr_terminal::benchmarks;

struct Screen {
    QByteArray bytes;
    std::string label;
};

// Builds all four inputs on the first call and hands out references to them from then on. The
// nested loops fix the numbering: 0 and 1 are styled_runs in ascii and cjk, 2 and 3 are cell_runs
// in the same order. `which` is not checked, so the ranges registered below have to stay within 0
// to 3.
const Screen& screen(std::int64_t which)
{
    static std::vector<Screen> const screens = [] {
        std::vector<Screen> all;
        for (Screen_shape const shape : { Screen_shape::styled_runs, Screen_shape::cell_runs }) {
            for (Screen_script const script : { Screen_script::ascii, Screen_script::cjk }) {
                std::optional<corvantic::companion::Terminal_canvas_frame> const frame =
                    corvantic::map_terminal_canvas_frame_to_companion(
                        benchmark_screen(shape, script));
                // Ending the process keeps the numbering intact: leaving a screen out would shift
                // the later ones and put index 3 past the end.
                if (!frame) {
                    std::fprintf(stderr, "the %s screen is not a valid frame\n",
                        screen_label(shape, script).c_str());
                    std::abort();
                }
                all.push_back({ corvantic::companion::encode_compact_terminal_canvas_frame(*frame),
                    screen_label(shape, script) });
            }
        }
        return all;
    }();
    return screens[static_cast<std::size_t>(which)];
}

// Each family reports the compact frame's size as its bytes, whatever it does with them, so the
// byte rates compare directly. The KiB in the label are rounded down: 2047 bytes show as 1 KiB.
void finish(benchmark::State& state, Screen const& s)
{
    state.SetLabel(s.label + " (" + std::to_string(s.bytes.size() / 1024) + " KiB)");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.bytes.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void frame_intake(benchmark::State& state)
{
    // Fetched ahead of the loop, so encoding the screens on the first call is not timed.
    Screen const& s = screen(state.range(0));
    for (auto _ : state) {
        corvantic::companion::Protocol_error error;
        std::optional<corvantic::companion::Terminal_canvas_frame> frame =
            corvantic::companion::decode_compact_terminal_canvas_frame(
                s.bytes, &error, u"payload.frame"_s, {});
        std::optional<kzr_terminal::Terminal_canvas_frame> surface =
            corvantic::map_terminal_canvas_frame_to_surface(
                *frame, u"Ubuntu Sans Mono"_s, u"Regular"_s, 400, false);
        if (!kzr_terminal::internal::canvas_frame_is_acceptable(*surface))
            std::abort();
        // This changes the surface frame in place, so it comes before the snapshot is made from
        // what remains. Each iteration decodes the bytes anew and so starts from a frame with
        // nothing dropped.
        kzr_terminal::internal::drop_unfit_canvas_frame_members(*surface);
        std::shared_ptr<kzr_terminal::internal::Terminal_render_snapshot> snapshot =
            kzr_terminal::internal::make_render_snapshot(*surface);
        if (kzr_terminal::internal::validate_render_snapshot(*snapshot)
            != kzr_terminal::internal::Terminal_render_snapshot_defect::none)
            std::abort();
        benchmark::DoNotOptimize(snapshot);
    }
    finish(state, s);
}

void qt_cbor_parse(benchmark::State& state)
{
    Screen const& s = screen(state.range(0));
    for (auto _ : state) {
        QCborValue value = QCborValue::fromCbor(s.bytes);
        benchmark::DoNotOptimize(value);
    }
    finish(state, s);
}

void plain_memcpy(benchmark::State& state)
{
    Screen const& s = screen(state.range(0));
    // Allocated once before the loop, so the copy alone is timed.
    std::vector<char> target(static_cast<std::size_t>(s.bytes.size()));
    for (auto _ : state) {
        std::memcpy(target.data(), s.bytes.constData(), target.size());
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read; otherwise it could remove the
        // repeated copies.
        benchmark::ClobberMemory();
    }
    finish(state, s);
}

// An argument selects the same screen in all three families, so each ratio compares work on the
// same bytes.
BENCHMARK(frame_intake)->DenseRange(0, 3);
BENCHMARK(qt_cbor_parse)->DenseRange(0, 3);
BENCHMARK(plain_memcpy)->DenseRange(0, 3);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "frame_intake", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
