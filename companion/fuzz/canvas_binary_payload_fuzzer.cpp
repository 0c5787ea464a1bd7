// Decodes the input as the binary payload of a terminal canvas event, the way event application
// does: the payload, its compact frame, then the row coverage against that frame. The frame is
// given a content extent over as much scrollback as a screen can have, so that any covered rows
// are in reach, and a content-tail presentation, so that the renderer checks the coverage too.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/fuzz/canvas_frame_checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic::companion;
using corvantic::companion::fuzz::require;
using Status = kzr_terminal::Terminal_canvas_row_coverage_status;

// The content extent and presentation the event payload would add.
Terminal_canvas_frame presented(Terminal_canvas_frame frame)
{
    std::int32_t bottom = frame.cells.isEmpty() ? 0 : frame.cells.constLast().row + 1;
    if (frame.cursor.visible)
        bottom = std::max(bottom, frame.cursor.row + 1);
    bottom = std::min(frame.rows, std::max(1, bottom));
    // The most the extent allows but one row, so the presented end stays within int32.
    std::int32_t const scrollback = std::int32_t(2147483647 - std::int64_t { frame.rows });
    frame.content_extent = Terminal_canvas_content_extent { 2, bottom, scrollback, 0, 0 };
    frame.presentation = kzr_terminal::Terminal_canvas_presentation { 2, 1, scrollback + frame.rows,
        0, frame.rows, std::min(frame.rows, 32768 / frame.columns), 0, false, true };
    return frame;
}

void check_coverage(
    Terminal_canvas_frame frame, kzr_terminal::Terminal_canvas_row_coverage coverage)
{
    int const scrollback = frame.content_extent->scrollback_rows;
    require(kzr_terminal::terminal_canvas_row_coverage_is_valid(
        coverage, frame.rows, frame.columns, scrollback));
    if (coverage.status == Status::ready) {
        // What the desktop would write of it reads back equal.
        frame.row_coverage = coverage;
        Status status = Status::failed;
        QByteArray const again = encode_terminal_canvas_row_coverage(frame, &status);
        if (status == Status::ready)
            require(decode_terminal_canvas_row_coverage(again, frame) == coverage);
        kzr_terminal::Terminal_canvas_row_coverage const completed =
            complete_terminal_canvas_row_coverage(coverage, Terminal_images {});
        require(kzr_terminal::terminal_canvas_row_coverage_is_valid(
            completed, frame.rows, frame.columns, scrollback));
    }
    frame.row_coverage = std::move(coverage);
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface =
        corvantic::map_terminal_canvas_frame_to_surface(
            frame, QStringLiteral("mono"), {}, 400, false);
    require(surface.has_value());
    require(kzr_terminal::internal::canvas_frame_is_acceptable(*surface));
    require(corvantic::map_terminal_canvas_frame_to_companion(*surface) == frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const bytes = corvantic::companion::fuzz::fuzz_input(data, size);
    std::optional<Terminal_canvas_binary_payload> const payload =
        decode_terminal_canvas_binary_payload(bytes);
    if (!payload)
        return 0;
    if (bytes.isEmpty()) {
        require(payload->frame.isEmpty() && payload->row_coverage.isEmpty());
        return 0;
    }
    require(terminal_canvas_binary_payload_size(*payload) == bytes.size());
    require(encode_terminal_canvas_binary_payload(*payload) == bytes);

    QString const path = QStringLiteral("payload.frame");
    Protocol_error error;
    std::optional<Terminal_canvas_frame> const frame =
        decode_compact_terminal_canvas_frame(payload->frame, &error, path, std::nullopt);
    if (!frame) {
        require(!error.ok());
        return 0;
    }
    corvantic::companion::fuzz::require_sound_frame(*frame, path, payload->frame);

    Terminal_canvas_frame const visible = presented(*frame);
    require(validate_terminal_canvas_frame(visible, path).ok());
    std::optional<kzr_terminal::Terminal_canvas_row_coverage> coverage =
        decode_terminal_canvas_row_coverage(payload->row_coverage, visible);
    if (coverage)
        check_coverage(visible, std::move(*coverage));
    return 0;
}
