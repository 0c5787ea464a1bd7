/*
 * Packs a frame and its row coverage into one CBOR array and unpacks them again. The frame decides
 * whether there is a payload at all: without one, the size is 0 and the encoding empty, even if
 * row coverage is set. The decoder checks size and shape first, then accepts only bytes that its
 * own re-encoding reproduces.
 */
#include "companion/canvas/terminal_canvas_binary_payload.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QCborValue>

namespace corvantic::companion {

namespace {

// Bounds each part alone. Two parts this large would still break the limit on the whole payload.
constexpr qsizetype k_part_max_bytes = 98304;

// Bytes CBOR spends on a byte string's type and length: 23 gives 1, 24 gives 2, 300 gives 3,
// 70,000 gives 5.
qint64 byte_string_head(qint64 length)
{
    if (length < 24)
        return 1;
    if (length < 256)
        return 2;
    if (length < 65536)
        return 3;
    return 5;
}

} // namespace

qint64 terminal_canvas_binary_payload_size(Terminal_canvas_binary_payload const& payload)
{
    if (payload.frame.isEmpty())
        return 0;
    // The final 1 is the array head. A 300-byte frame without coverage gives 300 + 3 + 0 + 1 + 1 =
    // 305.
    return payload.frame.size() + byte_string_head(payload.frame.size())
        + payload.row_coverage.size() + byte_string_head(payload.row_coverage.size()) + 1;
}

QByteArray encode_terminal_canvas_binary_payload(Terminal_canvas_binary_payload const& payload)
{
    QByteArray bytes;
    if (payload.frame.isEmpty())
        return bytes;
    bytes.reserve(terminal_canvas_binary_payload_size(payload));
    QCborStreamWriter writer(&bytes);
    writer.startArray(2);
    writer.appendByteString(payload.frame.constData(), payload.frame.size());
    writer.appendByteString(payload.row_coverage.constData(), payload.row_coverage.size());
    writer.endArray();
    return bytes;
}

std::optional<Terminal_canvas_binary_payload> decode_terminal_canvas_binary_payload(
    QByteArray const& bytes)
{
    if (bytes.isEmpty())
        return Terminal_canvas_binary_payload {};
    if (bytes.size() > k_canvas_binary_payload_max_bytes)
        return std::nullopt;
    QCborParserError error;
    QCborValue const value = QCborValue::fromCbor(bytes, &error);
    if (error.error != QCborError::NoError || !value.isArray())
        return std::nullopt;
    QCborArray const parts = value.toArray();
    if (parts.size() != 2 || !parts.at(0).isByteArray() || !parts.at(1).isByteArray())
        return std::nullopt;
    Terminal_canvas_binary_payload payload { parts.at(0).toByteArray(), parts.at(1).toByteArray() };
    if (payload.frame.isEmpty() || payload.frame.size() > k_part_max_bytes
        || payload.row_coverage.size() > k_part_max_bytes)
        return std::nullopt;
    // Refuses overlong heads, indefinite lengths and trailing bytes.
    if (value.toCbor() != bytes)
        return std::nullopt;
    return payload;
}

} // namespace corvantic::companion
