#pragma once

// The JSON form of a mouse click on a terminal cell: the mapping under which the desktop lets
// cells be clicked, the click request that names that mapping and the frame, and the desktop's
// result. Decoders give no value for any deviation (a missing or extra member, a wrong type, a
// number out of range or with a fraction, a non-canonical counter, a wrong version).

#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/canvas/terminal_mouse_input.h"
#include "kzr_terminal/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_mouse_click.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace corvantic::terminal_mouse {

// Compact JSON of a click request, at most.
inline constexpr qsizetype request_byte_limit = 4096;
inline constexpr qsizetype result_reason_limit = 1024; // UTF-16 code units
inline constexpr int result_status_limit = 6;

[[nodiscard]] std::optional<kzr_terminal::terminal_mouse_source_t> decode_source(
    QJsonValue const& value);
[[nodiscard]] QJsonObject encode_source(kzr_terminal::terminal_mouse_source_t const& source);

// The "mouse_input" member of a canvas payload: {"version": 1, "source": ...}.
[[nodiscard]] std::optional<companion::Terminal_mouse_input> decode_frame(QJsonValue const& value);

[[nodiscard]] std::optional<kzr_terminal::terminal_mouse_click_request_t> decode_request(
    QJsonValue const& value);
[[nodiscard]] QJsonObject encode_request(
    kzr_terminal::terminal_mouse_click_request_t const& request);

[[nodiscard]] std::optional<kzr_terminal::Terminal_mouse_click_result> decode_result(
    QJsonValue const& value);

} // namespace corvantic::terminal_mouse

namespace corvantic::companion {

// Whether the frame's mouse mapping describes this very frame: its grid, its row origin, its
// scrollback and its buffer.
[[nodiscard]] bool terminal_canvas_mouse_input_is_valid(Terminal_canvas_frame const& frame);

} // namespace corvantic::companion
