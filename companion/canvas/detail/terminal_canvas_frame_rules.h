#pragma once

// What the row-coverage codecs need of the frame validator beyond its public form.

#include "companion/canvas/terminal_canvas_frame.h"

namespace corvantic::companion::detail {

enum class Canvas_frame_kind {
    // A frame of the visible screen: its viewport is at most 4,096 pixels high and its height
    // gives its rows.
    screen,
    // The partial frame of a row coverage: its height is cell_height × row_count, which may pass
    // 4,096 pixels and, divided again, need not give row_count back exactly.
    row_coverage,
};

[[nodiscard]] Protocol_error validate_terminal_canvas_frame(
    Terminal_canvas_frame const& frame, QString const& path, Canvas_frame_kind kind);

} // namespace corvantic::companion::detail

#include "companion/canvas/terminal_canvas_compact_frame.h"

namespace corvantic::companion::detail {

// decode_compact_terminal_canvas_frame for either kind of frame.
[[nodiscard]] std::optional<Terminal_canvas_frame> decode_compact_terminal_canvas_frame(
    QByteArray const& bytes, Protocol_error* error, QString const& path,
    std::optional<Terminal_canvas_color_references> const& wide_color_references,
    Canvas_frame_kind kind);

} // namespace corvantic::companion::detail
