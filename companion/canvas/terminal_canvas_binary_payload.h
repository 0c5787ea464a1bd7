#pragma once

// The binary payload of a terminal canvas event: the compact frame and, beside it, the row
// coverage record, as one canonical CBOR array of two byte strings.

#include <QByteArray>

#include <optional>

namespace corvantic::companion {

inline constexpr qsizetype k_canvas_binary_payload_max_bytes = 131072;

struct Terminal_canvas_binary_payload {
    // Compact frame bytes.
    QByteArray frame;
    // Row coverage record bytes; empty when the event has none.
    QByteArray row_coverage;

    friend bool operator==(
        Terminal_canvas_binary_payload const&, Terminal_canvas_binary_payload const&) = default;
};

// The size the encoder would write, from the two lengths alone; 0 without a frame.
[[nodiscard]] qint64 terminal_canvas_binary_payload_size(
    Terminal_canvas_binary_payload const& payload);

// Empty without a frame.
[[nodiscard]] QByteArray encode_terminal_canvas_binary_payload(
    Terminal_canvas_binary_payload const& payload);

// Empty bytes give two empty parts; any defect gives no payload.
[[nodiscard]] std::optional<Terminal_canvas_binary_payload> decode_terminal_canvas_binary_payload(
    QByteArray const& bytes);

} // namespace corvantic::companion
