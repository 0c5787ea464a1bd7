#pragma once

// The JSON form of touch selection, shared by both ends: the selection overlay inside canvas
// events and row coverage, the request sent as a "terminal.selection" mutation and its result.
// Decoders are strict (exact member counts, exact types, canonical forms, byte bounds) and give
// no value at all for any deviation; encoders write compact objects with exactly their members.

#include "kzr_terminal/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_touch_selection.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kzr_terminal::touch_selection_codec {

// Index = Terminal_touch_selection_action.
inline constexpr std::array<QStringView, 9> k_actions {
    u"select_word",
    u"begin_handle",
    u"move_handle",
    u"scroll_extend",
    u"end_gesture",
    u"cancel_gesture",
    u"clear",
    u"copy",
    u"inspect_word",
};

// Index = Terminal_touch_selection_status.
inline constexpr std::array<QStringView, 7> k_statuses {
    u"ok",
    u"stale_source",
    u"stale_selection",
    u"unavailable",
    u"over_limit",
    u"invalid_request",
    u"indeterminate",
};

// Largest compact JSON of an overlay or a result, and the text limits of a result.
inline constexpr qsizetype k_max_encoded_bytes = 40960;
inline constexpr std::int64_t k_max_result_text_utf8_bytes = 24576;
inline constexpr qsizetype k_max_reason_units = 512;
inline constexpr std::int64_t k_max_gesture_id_utf8_bytes = 256;

// The reason an over-limit copy carries.
inline constexpr QStringView k_copy_limit_reason =
    u"Selected text exceeds the companion copy limit.";

// An unsigned 64-bit value written as a JSON string of decimal digits in canonical form.
[[nodiscard]] std::optional<std::uint64_t> counter(const QJsonValue& value);

[[nodiscard]] QJsonObject encode_source(const terminal_selection_source_t& source);
[[nodiscard]] std::optional<terminal_selection_source_t> decode_source(const QJsonValue& value);

[[nodiscard]] QJsonArray encode_row(const terminal_selection_row_t& row);
[[nodiscard]] std::optional<terminal_selection_row_t> decode_row(const QJsonValue& value);

[[nodiscard]] QJsonObject word_query_marker(std::uint16_t version);
[[nodiscard]] std::optional<std::uint16_t> decode_word_query_marker(const QJsonValue& value);

[[nodiscard]] QJsonObject encode_presentation(
    const terminal_touch_selection_presentation_t& presentation);
[[nodiscard]] std::optional<terminal_touch_selection_presentation_t> decode_presentation(
    const QJsonValue& value);

// The index of the table entry equal to a JSON string.
template <std::size_t N>
[[nodiscard]] std::optional<int> enum_index(
    const QJsonValue& value, const std::array<QStringView, N>& table)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    for (std::size_t i = 0; i < N; ++i) {
        if (text == table[i])
            return static_cast<int>(i);
    }
    return std::nullopt;
}

// The overlay's word_query and presentation are not part of its JSON. An overlay whose JSON
// would pass 40960 bytes gives an empty object.
[[nodiscard]] QJsonObject encode_frame(const Terminal_canvas_selection& overlay);
[[nodiscard]] std::optional<Terminal_canvas_selection> decode_frame(const QJsonValue& value);

// An action outside the table gives an empty object.
[[nodiscard]] QJsonObject encode_request(const Terminal_touch_selection_request& request);
[[nodiscard]] std::optional<Terminal_touch_selection_request> decode_request(
    const QJsonValue& value);

// Text travels only with an ok copy; a copy text that is too long or not valid Unicode turns
// the result into over_limit.
[[nodiscard]] QJsonObject encode_result(Terminal_touch_selection_result result);
[[nodiscard]] std::optional<Terminal_touch_selection_result> decode_result(const QJsonValue& value);

} // namespace kzr_terminal::touch_selection_codec
