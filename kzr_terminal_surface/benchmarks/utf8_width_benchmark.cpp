// Column widths of a 200 × 60 terminal screen, once of ASCII rows and once of CJK and emoji.
// The subject measures the UTF-8 bytes scalar by scalar into per-scalar records; the reference
// decodes the same bytes with QString::fromUtf8 and asks QChar::category of every code point,
// the least a Qt-based width rule does.
#include "kzr_terminal/internal/unicode_width.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>
#include <QChar>
#include <QString>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>

namespace {

constexpr int k_rows = 60;
constexpr int k_columns = 200;

QByteArray ascii_screen()
{
    QByteArray screen;
    for (int row = 0; row < k_rows; ++row) {
        for (int column = 0; column < k_columns; ++column)
            screen.append(static_cast<char>(0x21 + (row * 7 + column) % 94));
    }
    return screen;
}

// Every wide scalar fills two columns: CJK ideographs, kana and emoji, one of each in turn.
QByteArray wide_screen()
{
    const std::u32string cycle = U"\u4E2D\u6587\u3042\U0001F600\uAC00\U0001F44D";
    QString screen;
    for (int row = 0; row < k_rows; ++row) {
        for (int column = 0; column < k_columns / 2; ++column) {
            const char32_t scalar = cycle[static_cast<std::size_t>(row + column) % cycle.size()];
            screen += QString::fromUcs4(&scalar, 1);
        }
    }
    return screen.toUtf8();
}

const QByteArray& screen(int which)
{
    static const QByteArray ascii = ascii_screen();
    static const QByteArray wide = wide_screen();
    return which == 0 ? ascii : wide;
}

void finish(benchmark::State& state, const QByteArray& bytes)
{
    state.SetLabel(state.range(0) == 0 ? "ascii screen" : "cjk and emoji screen");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void measure_utf8_width(benchmark::State& state)
{
    const QByteArray& bytes = screen(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kzr_terminal::internal::utf8_width_t width =
            kzr_terminal::internal::measure_utf8_width(bytes);
        benchmark::DoNotOptimize(width);
    }
    finish(state, bytes);
}

void qt_decode_and_category(benchmark::State& state)
{
    const QByteArray& bytes = screen(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QString text = QString::fromUtf8(bytes);
        int marks = 0;
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size; ++i) {
            char32_t code_point = text[i].unicode();
            if (QChar::isHighSurrogate(code_point) && i + 1 < size) {
                code_point = QChar::surrogateToUcs4(text[i].unicode(), text[i + 1].unicode());
                ++i;
            }
            marks += QChar::category(code_point) == QChar::Mark_NonSpacing;
        }
        benchmark::DoNotOptimize(marks);
        benchmark::DoNotOptimize(text);
    }
    finish(state, bytes);
}

BENCHMARK(measure_utf8_width)->Arg(0)->Arg(1)->Repetitions(3);
BENCHMARK(qt_decode_and_category)->Arg(0)->Arg(1)->Repetitions(3);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "measure_utf8_width", corvantic::benchmarks::Ratio_style::speed_up, "screens");
}
