#pragma once

#include "companion/channels/relay/relay_frames.h"

#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// What travels inside the encrypted segments of carrier frames: records, each cut into chunks
// behind a 24-byte plaintext header, and the 44-byte "KPC1" control record.

namespace corvantic::companion {

inline constexpr qsizetype relay_segment_header_bytes = 24;
inline constexpr qsizetype relay_cipher_tag_bytes = 16;
// Segment header plus cipher tag: a segment is its chunk plus this.
inline constexpr qsizetype relay_segment_overhead_bytes =
    relay_segment_header_bytes + relay_cipher_tag_bytes;
inline constexpr qsizetype relay_maximum_chunk_bytes =
    relay_maximum_segment_bytes - relay_segment_overhead_bytes;
inline constexpr std::int64_t relay_maximum_record_bytes = 50'331'648;
inline constexpr qsizetype relay_control_record_bytes = 44;
inline constexpr qsizetype relay_control_body_bytes = 32;
// A record sequence never reaches all ones: that value is never sent.
inline constexpr std::uint64_t relay_reserved_record_sequence = ~std::uint64_t { 0 };

enum class Relay_record_class : std::uint8_t {
    application = 1,
    control = 2,
};

// The plaintext header of one encrypted segment, field by field as on the wire.
struct Relay_segment_header {
    std::uint8_t version = 1;
    std::uint8_t record_class = 0;
    std::uint16_t reserved_1 = 0;
    std::uint64_t record_sequence = 0;
    std::uint16_t segment_index = 0;
    std::uint16_t segment_count = 0;
    std::uint32_t record_length = 0;
    std::uint16_t chunk_length = 0;
    std::uint16_t reserved_2 = 0;

    friend bool operator==(Relay_segment_header const&, Relay_segment_header const&) = default;
};

// max(1, ceil(length / 65,495)); 0 for a length outside 0 … 50,331,648.
[[nodiscard]] std::int64_t relay_record_segment_count(std::int64_t record_length) noexcept;
// Bytes of the record that segment `index` carries; -1 when there is no such segment.
[[nodiscard]] std::int64_t relay_chunk_length(
    std::int64_t record_length, std::int64_t index) noexcept;

// The header of segment `index` of a record; empty when the length or index is out of range or
// the sequence is the reserved all-ones value.
[[nodiscard]] std::optional<Relay_segment_header> relay_segment_header_for(
    Relay_record_class record_class, std::uint64_t record_sequence, std::int64_t segment_index,
    std::int64_t record_length) noexcept;

void write_relay_segment_header(std::span<char, relay_segment_header_bytes> destination,
    Relay_segment_header const& header) noexcept;
[[nodiscard]] Relay_segment_header read_relay_segment_header(
    std::span<char const, relay_segment_header_bytes> source) noexcept;

// Whether a decrypted segment is self-consistent: version, class, reserved fields, a usable
// sequence, a record within limits, index, count and chunk length that agree with the record
// length and the plaintext length, and a control record of one 44-byte segment. What depends
// on the receiver's state (expected sequence and index) is the receiver's to check.
[[nodiscard]] bool is_consistent_relay_segment(
    Relay_segment_header const& header, qsizetype plaintext_length) noexcept;

enum class Relay_control_kind : std::uint8_t {
    promotion_request = 1,
    barrier_request = 2,
    barrier_ack = 3,
    peer_close = 4,
};

enum class Relay_peer_close_code : std::uint8_t {
    none = 0,
    revoked = 1,
    authentication_failed = 2,
    superseded = 3,
};

using Relay_control_body = std::array<char, relay_control_body_bytes>;
using Relay_control_record_bytes = std::array<char, relay_control_record_bytes>;

struct Relay_control_record {
    Relay_control_kind kind = Relay_control_kind::promotion_request;
    Relay_control_body body {};

    friend bool operator==(Relay_control_record const&, Relay_control_record const&) = default;
};

// Empty unless the body is 32 bytes and the kind is known.
[[nodiscard]] std::optional<Relay_control_record_bytes> encode_relay_control_record(
    Relay_control_kind kind, QByteArrayView body) noexcept;
// Empty unless the record is exactly a "KPC1" version-1 record of a known kind.
[[nodiscard]] std::optional<Relay_control_record> read_relay_control_record(
    QByteArrayView record) noexcept;

// The close code a desktop sends for the reason it closes with: "revoked",
// "authentication_failed" and "superseded" have their own, every other reason is none.
[[nodiscard]] Relay_peer_close_code relay_peer_close_code_for_reason(QStringView reason) noexcept;
[[nodiscard]] Relay_control_body relay_peer_close_body(Relay_peer_close_code code) noexcept;
// The reason a phone closes with on a peer_close: the code's name when the body is well formed
// (byte 0 is 1, bytes 2 to 31 are 0) and the code is known, otherwise "relay_peer_closed".
[[nodiscard]] QString relay_peer_close_reason(Relay_control_body const& body);

} // namespace corvantic::companion
