// The luminance of a camera frame as the scanner takes it. A 1920x1080 NV12 frame is the common
// case: its luma plane is copied row by row, so a plain memcpy of that plane is the floor. The
// other reference is the frame's own conversion (toImage and a grayscale conversion), which every
// format without a direct path pays.
#include "mobile/src/mobile_pairing_frame.h"
#include "mobile/src/tests/test_video_frames.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QImage>

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr std::int64_t luma_bytes = std::int64_t { width } * height;

QVideoFrame const& frame()
{
    static QVideoFrame const made = [] {
        QImage picture(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y) {
            uchar* const line = picture.scanLine(y);
            for (int x = 0; x < width; ++x)
                line[x] = static_cast<uchar>((x ^ y) & 0xff);
        }
        return corvantic::testing::frame_of(picture, QVideoFrameFormat::Format_NV12);
    }();
    return made;
}

void finish(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * luma_bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("1920x1080 NV12");
}

void luminance(benchmark::State& state)
{
    for (auto _ : state) {
        QImage image = corvantic_mobile::mobile_pairing_frame_luminance(frame());
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state);
}

void luma_memcpy(benchmark::State& state)
{
    QVideoFrame mapped = frame();
    if (!mapped.map(QVideoFrame::ReadOnly)) {
        state.SkipWithError("the frame does not map");
        return;
    }
    std::vector<uchar> target(static_cast<std::size_t>(luma_bytes));
    for (auto _ : state) {
        std::memcpy(target.data(), mapped.bits(0), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    mapped.unmap();
    finish(state);
}

void to_image(benchmark::State& state)
{
    for (auto _ : state) {
        QImage image = frame().toImage().convertToFormat(QImage::Format_Grayscale8);
        benchmark::DoNotOptimize(image.constBits());
    }
    finish(state);
}

BENCHMARK(luminance);
BENCHMARK(luma_memcpy);
BENCHMARK(to_image);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "luminance", corvantic::benchmarks::Ratio_style::speed_up, "frames");
}
