// Writes the seed corpus of the render snapshot fuzzer: desktop frames as the encoders write
// them, each after a control block that gives it the records of its event payload.
//   render_snapshot_seed_writer SEEDS_FOLDER
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/fuzz/seed_files.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "kzr_terminal_surface/benchmarks/benchmark_screens.h"

#include <QDir>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

using namespace corvantic::companion;
using Status = kzr_terminal::Terminal_canvas_row_coverage_status;

// The control block, written in the order the fuzzer reads it.
class Control {
public:
    Control& u8(std::uint8_t value)
    {
        m_bytes.append(static_cast<char>(value));
        return *this;
    }
    Control& u16(std::uint16_t value) { return u8(value & 0xff).u8(value >> 8); }
    Control& u32(std::uint32_t value) { return u16(value & 0xffff).u16(value >> 16); }

    QByteArray block() const
    {
        QByteArray bytes = m_bytes.left(64);
        bytes.resize(64, '\0');
        return bytes;
    }

private:
    QByteArray m_bytes;
};

QByteArray payload_of(Terminal_canvas_frame const& frame)
{
    Status status = Status::failed;
    QByteArray const coverage =
        frame.row_coverage ? encode_terminal_canvas_row_coverage(frame, &status) : QByteArray();
    return encode_terminal_canvas_binary_payload(
        { encode_compact_terminal_canvas_frame(frame), coverage });
}

// What follows the event records: the asked window, the cell metrics and the options.
void rendering(Control& control, std::uint16_t rows, std::uint32_t offset)
{
    control.u16(rows).u32(offset);
    control.u8(3).u8(3).u8(3).u8(3);
    for (int k = 0; k < 6; ++k)
        control.u32(0xff203040u + static_cast<std::uint32_t>(k) * 0x101010u);
    control.u8(0x95).u8(1).u8(2).u8(0).u8(2).u16(u'\u4e2d').u16(u'a').u8(1).u8(1);
    control.u8(3).u8(3).u8(0);
}

using Seeds = std::vector<std::pair<char const*, QByteArray>>;

Seeds seeds()
{
    Seeds all;
    // The sample screen at the tail of 100 history rows, with its coverage of rows 90..99: a
    // content-tail presentation of 30 rows ending at row 113, clearing from row 90, and the
    // selection overlay the coverage's overlay belongs to.
    Control tail;
    tail.u8(0xdd).u8(1).u16(100).u32(0);
    tail.u16(12).u32(90).u8(24).u16(29).u16(0);
    tail.u8(6).u8(3).u8(255).u8(4).u8(1).u16(0).u16(0).u8(1).u16(0).u16(5).u8(1);
    tail.u8(0).u16(0).u16(4).u8(3).u16(10).u16(1).u8(3).u16(0).u16(0).u8(0);
    rendering(tail, 30, 2);
    all.push_back({ "screen_content_tail", tail.block() + payload_of(canvas_samples::screen()) });

    // The same scrolled 7 rows up, native, without overlay.
    Control native;
    native.u8(0x05).u8(1).u16(100).u32(7);
    native.u8(24).u16(23).u16(7);
    rendering(native, 40, 9);
    all.push_back({ "screen_native", native.block() + payload_of(canvas_samples::screen()) });

    // The alternate screen: no history, a native presentation.
    Control alternate;
    alternate.u8(0x57).u8(0).u8(0);
    alternate.u8(24).u16(23).u16(0);
    alternate.u8(6).u8(3).u8(2).u8(0);
    rendering(alternate, 12, 0);
    Terminal_canvas_frame plain = canvas_samples::screen();
    plain.row_coverage.reset();
    all.push_back({ "screen_alternate", alternate.block() + payload_of(plain) });

    // A bare compact frame of a small grid and nothing beside it.
    Terminal_canvas_frame grid = canvas_samples::grid(3, 8);
    grid.cells = { { 0, 0, 2, 0, QStringLiteral("ab") }, { 2, 6, 2, 0, QStringLiteral("\u4e2d") } };
    all.push_back(
        { "grid_bare", QByteArray(64, '\0') + encode_compact_terminal_canvas_frame(grid) });

    // The benchmark's screens of styled runs: deep history.
    for (auto const& [name, script] :
        { std::pair { "ascii_styled_runs", kzr_terminal::benchmarks::Screen_script::ascii },
            std::pair { "cjk_styled_runs", kzr_terminal::benchmarks::Screen_script::cjk } }) {
        std::optional<Terminal_canvas_frame> const frame =
            corvantic::map_terminal_canvas_frame_to_companion(
                kzr_terminal::benchmarks::benchmark_screen(
                    kzr_terminal::benchmarks::Screen_shape::styled_runs, script));
        if (!frame)
            return {};
        Control deep;
        deep.u8(0x0d).u8(2).u8(20).u32(3);
        deep.u16(59).u32(2147483000).u8(60).u16(61).u16(0);
        rendering(deep, 80, 1);
        all.push_back({ name, deep.block() + payload_of(*frame) });
    }
    return all;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_snapshot_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    Seeds const all = seeds();
    if (all.empty()) {
        std::fprintf(stderr, "a benchmark screen is not a valid frame\n");
        return 1;
    }
    for (auto const& [file, bytes] : all) {
        if (!corvantic::companion::fuzz::write_seed_file(root, "render_snapshot", file, bytes)) {
            std::fprintf(stderr, "render_snapshot/%s: not written\n", file);
            return 1;
        }
    }
    return 0;
}
