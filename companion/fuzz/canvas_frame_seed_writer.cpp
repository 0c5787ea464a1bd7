// Writes the seed corpora of the canvas frame fuzzers from the desktop encoders' own output:
// compact frames of a full screen, a wide-style screen, a single cell, and one at the binary
// bound; binary payloads of a screen with its row coverage, with a status record, without
// coverage, and with rows taller than a viewport.
//   canvas_frame_seed_writer SEEDS_FOLDER
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/fuzz/seed_files.h"
#include "companion/tests/canvas/canvas_frame_samples.h"

#include <QDir>

#include <cstdio>
#include <utility>
#include <vector>

namespace {

using namespace corvantic::companion;
using Coverage = kzr_terminal::Terminal_canvas_row_coverage;
using Status = kzr_terminal::Terminal_canvas_row_coverage_status;

// The screen without what the compact frame does not carry.
Terminal_canvas_frame body(Terminal_canvas_frame frame)
{
    // The frame came in by value, so the caller's screen keeps both members and can still be used
    // for the payload seeds.
    frame.color_references.reset();
    frame.wide_styles.reset();
    return frame;
}

// Builds a screen with 299 styles beyond the grid's own, each used by one cell. Cells name a style
// by its index, so the loop's start at 1 relies on the grid bringing exactly one style. The
// references grow in step with the styles and begin with one entry for that first style.
Terminal_canvas_frame wide_screen()
{
    Terminal_canvas_frame frame = canvas_samples::grid(24, 80);
    Terminal_canvas_color_references references { 1, { { 256, 256 } } };
    for (int i = 1; i < 300; ++i) {
        // The colours stay distinct and opaque: i = 1 gives 0xff000061, and the last step adds
        // only 299 * 97 = 29003, which never reaches the top byte.
        frame.styles.append({ std::uint32_t(0xff000000 + i * 97), canvas_samples::k_background,
            std::uint16_t(i % 4) });
        // Cells fill the rows from the left: i = 1 lands at row 0, column 0, i = 81 at row 1,
        // column 0, and i = 299 at row 3, column 58.
        frame.cells.append(
            { (i - 1) / 80, (i - 1) % 80, 1, std::uint16_t(i), QString(QChar(u'a' + i % 26)) });
        references.styles.append({ std::uint16_t(i % 256), 256 });
    }
    frame.color_references = references;
    frame.wide_styles = 1;
    return frame;
}

// Builds a frame whose encoding is exactly k_compact_frame_max_bytes long, by encoding it once,
// measuring the gap and padding the last cell's text to fill it.
Terminal_canvas_frame at_bound()
{
    Terminal_canvas_frame frame = canvas_samples::grid(24, 80);
    for (int row = 0; row < 24; ++row) {
        frame.cells.append({ row, 0, 1, 0, QString(2000, u'a') });
        frame.cells.append({ row, 1, 1, 0, QString(2000, u'b') });
    }
    qsizetype const written = encode_compact_terminal_canvas_frame(frame).size();
    // Each added letter costs one byte. That holds only while the CBOR length prefix keeps its
    // width, which it does for texts of 256 to 65,535 bytes. If the first encoding were 1,000
    // bytes short, the text would grow from 2,000 to 3,000 letters.
    frame.cells.last().text = QString(2000 + k_compact_frame_max_bytes - written, u'b');
    return frame;
}

// 300 rows of 17 px below a 24-row screen.
Terminal_canvas_frame tall_coverage()
{
    Terminal_canvas_frame frame = canvas_samples::grid(24, 80);
    frame.content_extent = Terminal_canvas_content_extent { 2, 1, 300, 0, 0 };
    Coverage coverage;
    coverage.row_count = 300;
    // Coverage cells index the coverage's own style table, so the frame's first style is copied in
    // as entry 0.
    coverage.styles = { frame.styles.constFirst() };
    // Every seventh row from 0 to 294 gets a cell, 43 in all, and the rows between stay empty. The
    // column wraps at 80, so row 84 uses column 4.
    for (int row = 0; row < 300; row += 7)
        coverage.cells.push_back({ row, row % 80, 1, 0, QStringLiteral("r") });
    frame.row_coverage = coverage;
    return frame;
}

// The row coverage is encoded separately and travels beside the compact frame, so a change to one
// leaves the bytes of the other alone.
QByteArray payload(Terminal_canvas_frame const& frame)
{
    return encode_terminal_canvas_binary_payload({ encode_compact_terminal_canvas_frame(frame),
        encode_terminal_canvas_row_coverage(frame, nullptr) });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: canvas_frame_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    Terminal_canvas_frame const screen = canvas_samples::screen();
    Terminal_canvas_frame limited = screen;
    // A fresh coverage replaces the screen's, so that only the status is set and no rows or cells
    // are left over.
    limited.row_coverage = Coverage {};
    limited.row_coverage->status = Status::limit_exceeded;
    Terminal_canvas_frame uncovered = screen;
    uncovered.row_coverage.reset();

    // The length is checked before any file is written, so a change in the encoding that upsets
    // the padding sum ends the run without touching the seeds.
    QByteArray const at_bound_bytes = encode_compact_terminal_canvas_frame(at_bound());
    if (at_bound_bytes.size() != k_compact_frame_max_bytes) {
        std::fprintf(
            stderr, "the frame at the bound is %lld bytes\n", qlonglong(at_bound_bytes.size()));
        return 1;
    }
    std::vector<std::pair<char const*, QByteArray>> const compact = {
        { "screen.cbor", encode_compact_terminal_canvas_frame(body(screen)) },
        { "wide_screen.cbor", encode_compact_terminal_canvas_frame(wide_screen()) },
        { "one_cell.cbor", encode_compact_terminal_canvas_frame(canvas_samples::grid(1, 1)) },
        { "at_bound.cbor", at_bound_bytes },
    };
    std::vector<std::pair<char const*, QByteArray>> const payloads = {
        { "screen_with_coverage.cbor", payload(screen) },
        { "coverage_limit_exceeded.cbor", payload(limited) },
        { "no_coverage.cbor", payload(uncovered) },
        { "tall_coverage.cbor", payload(tall_coverage()) },
    };
    // The write stands to the left of && so that it still runs after an earlier failure; with ok
    // first, the remaining files would be skipped.
    bool ok = true;
    for (auto const& [file, bytes] : compact)
        ok =
            corvantic::companion::fuzz::write_seed_file(root, "compact_frame_decoding", file, bytes)
            && ok;
    for (auto const& [file, bytes] : payloads)
        ok = corvantic::companion::fuzz::write_seed_file(root, "canvas_binary_payload", file, bytes)
            && ok;
    return ok ? 0 : 1;
}
