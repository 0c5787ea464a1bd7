#pragma once

// The body of a terminal canvas frame as the desktop sends it: one canonical CBOR array of 17
// elements (header, style table, row groups of cell runs, cursor, sizes), so every frame has
// exactly one byte form; and the JSON form of the palette references that travels beside it.

#include "companion/canvas/terminal_canvas_frame.h"

#include <QByteArray>
#include <QCborValue>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// Largest compact frame, and largest UTF-8 total of its cell texts.
inline constexpr qsizetype k_compact_frame_max_bytes = 98304;

// Writes a frame the caller has validated; checks nothing. Callers bound the result's size.
[[nodiscard]] QByteArray encode_compact_terminal_canvas_frame(Terminal_canvas_frame const& frame);

// Reads and validates one compact frame; on failure `error` (never null) holds why and there is
// no frame. With `wide_color_references` the frame uses wide styles: it takes those references,
// wide_styles 1, and up to 32,769 styles.
[[nodiscard]] std::optional<Terminal_canvas_frame> decode_compact_terminal_canvas_frame(
    QByteArray const& bytes, Protocol_error* error, QString const& path,
    std::optional<Terminal_canvas_color_references> const& wide_color_references);

[[nodiscard]] QJsonObject encode_terminal_canvas_color_references(
    Terminal_canvas_color_references const& references);

// `maximum_styles` bounds the pairs of version 1.
[[nodiscard]] std::optional<Terminal_canvas_color_references>
decode_terminal_canvas_color_references(
    QJsonValue const& value, QString const& path, Protocol_error* error, qsizetype maximum_styles);

// A byte string of exactly 8 bytes, most significant first.
[[nodiscard]] std::optional<std::uint64_t> read_big_endian_u64(QCborValue const& value);

} // namespace corvantic::companion
