#pragma once

// Scrollback rows carried beside a terminal canvas frame: a small canonical CBOR record around a
// second compact frame of only the covered rows. Neither side fails with a protocol error: a
// coverage that cannot be written or read becomes a status that tells the renderer the rows are
// missing.

#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/canvas/terminal_images.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QByteArray>

#include <optional>

namespace corvantic::companion {

inline constexpr qsizetype k_row_coverage_max_bytes = 98304;

// Desktop side: the record of the frame's row coverage. `status` (may be null) gets the status
// the record carries; empty bytes, status failed, when the frame has no coverage of version 1.
[[nodiscard]] QByteArray encode_terminal_canvas_row_coverage(
    Terminal_canvas_frame const& frame, kzr_terminal::Terminal_canvas_row_coverage_status* status);

// Phone side, against the visible frame decoded from the same event. No coverage only for a
// record version this side does not know.
[[nodiscard]] std::optional<kzr_terminal::Terminal_canvas_row_coverage>
decode_terminal_canvas_row_coverage(QByteArray const& bytes, Terminal_canvas_frame const& frame);

// The coverage with the images that arrived for it; nothing else of it changes.
[[nodiscard]] kzr_terminal::Terminal_canvas_row_coverage complete_terminal_canvas_row_coverage(
    kzr_terminal::Terminal_canvas_row_coverage coverage, Terminal_images const& images);

// Desktop side: the coverage's images as the images record carries them.
[[nodiscard]] Terminal_images terminal_canvas_coverage_images(
    kzr_terminal::Terminal_canvas_images const& images);

} // namespace corvantic::companion
