// Decoding a full 200 × 60 compact terminal canvas frame in which every cell is its own run
// (about 72 KB). The reference is QCborValue::fromCbor of the same bytes, the parse the decoder
// starts with; the decoder also encodes that value once to compare and walks it into the frame,
// so about three times the parse is its fair price. memcpy of the bytes is printed for scale.
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>
#include <QCborValue>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>

namespace {

using namespace corvantic::companion;

constexpr std::int32_t k_rows = 60;
constexpr std::int32_t k_columns = 200;

QByteArray const& frame_bytes()
{
    static QByteArray const bytes = [] {
        Terminal_canvas_frame frame;
        frame.rows = k_rows;
        frame.columns = k_columns;
        frame.cell_width = 9;
        frame.cell_height = 17;
        frame.logical_width = 9.0 * k_columns;
        frame.logical_height = 17.0 * k_rows;
        frame.frame_sequence = 1;
        frame.styles = { { frame.default_foreground, frame.default_background, 0 } };
        // Style indices below 24 fit the head byte, as in most screens.
        for (std::uint32_t i = 1; i < 24; ++i)
            frame.styles.append(
                { 0xff000000 | (i * 0x010203), frame.default_background, std::uint16_t(i & 0x0f) });
        for (std::int32_t row = 0; row < k_rows; ++row) {
            for (std::int32_t column = 0; column < k_columns; ++column)
                frame.cells.append({ row, column, 1, std::uint16_t((row * 7 + column) % 24),
                    QString(QChar(u'!' + (row + column) % 94)) });
        }
        return encode_compact_terminal_canvas_frame(frame);
    }();
    return bytes;
}

void finish(benchmark::State& state)
{
    state.SetLabel("200x60 cells, one run each");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * frame_bytes().size());
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void decode(benchmark::State& state)
{
    QByteArray const& bytes = frame_bytes();
    QString const path = QStringLiteral("payload.frame");
    for (auto _ : state) {
        Protocol_error error;
        std::optional<Terminal_canvas_frame> frame =
            decode_compact_terminal_canvas_frame(bytes, &error, path, std::nullopt);
        if (!frame) {
            state.SkipWithError("the frame did not decode");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    finish(state);
}

void qt_cbor_value(benchmark::State& state)
{
    QByteArray const& bytes = frame_bytes();
    for (auto _ : state) {
        QCborValue value = QCborValue::fromCbor(bytes);
        benchmark::DoNotOptimize(value);
    }
    finish(state);
}

void memcpy_bytes(benchmark::State& state)
{
    QByteArray const& bytes = frame_bytes();
    QByteArray copy(bytes.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.constData(), std::size_t(bytes.size()));
        benchmark::ClobberMemory();
    }
    finish(state);
}

BENCHMARK(decode);
BENCHMARK(qt_cbor_value);
BENCHMARK(memcpy_bytes);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "decode", corvantic::benchmarks::Ratio_style::overhead, "frames");
}
