#pragma once

#include "companion/base/result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

// The frames of a relay websocket: every binary message is one frame. Carrier frames travel
// between the peers; credit and service frames are exchanged with the relay service. All
// integers are big-endian.

namespace corvantic::companion {

inline constexpr qsizetype relay_frame_header_bytes = 12;
inline constexpr qsizetype relay_maximum_frame_bytes = 1'048'576;
inline constexpr std::uint16_t relay_maximum_segments_per_frame = 16;
inline constexpr std::uint16_t relay_handshake_segments_per_frame = 1;
inline constexpr qsizetype relay_maximum_segment_bytes = 65'535;
inline constexpr qsizetype relay_segment_length_bytes = 2;
inline constexpr qsizetype relay_credit_body_bytes = 16;
inline constexpr qsizetype relay_credit_frame_bytes =
    relay_frame_header_bytes + relay_credit_body_bytes;
inline constexpr qsizetype relay_nonce_bytes = 32;
inline constexpr qsizetype relay_deadline_bytes = 8;
// A service frame's body: the identifier (a nonce) and the deadline.
inline constexpr qsizetype relay_service_body_bytes = relay_nonce_bytes + relay_deadline_bytes;
inline constexpr qsizetype relay_service_frame_bytes =
    relay_frame_header_bytes + relay_service_body_bytes;

static_assert(relay_credit_frame_bytes == 28);
static_assert(relay_service_frame_bytes == 52);

enum class Relay_frame_kind : std::uint8_t {
    provisional_carrier = 1,
    established_carrier = 2,
    credit_request = 3,
    admission = 0x80,
    handshake_start = 0x81,
    promotion = 0x82,
    lease_renewal = 0x83,
    credit_grant = 0x84,
};

enum class Relay_lane : std::uint8_t {
    lane_1 = 1,
    lane_2 = 2,
};

// The 12 bytes in front of every frame, as they stand on the wire (the magic aside).
struct Relay_frame_header {
    std::uint8_t kind = 0;
    std::uint8_t lane_flag = 0; // 1 for lane 2 on carrier frames, else 0
    std::uint16_t segment_count = 0;
    std::uint32_t body_length = 0;

    friend bool operator==(Relay_frame_header const&, Relay_frame_header const&) = default;
};

void write_relay_frame_header(std::span<char, relay_frame_header_bytes> destination,
    Relay_frame_header const& header) noexcept;

// A carrier frame as read: its segments point into the frame's bytes.
struct Relay_carrier_frame {
    Relay_frame_kind kind = Relay_frame_kind::provisional_carrier;
    Relay_lane lane = Relay_lane::lane_1;
    qsizetype length = 0;
    std::uint16_t segment_count = 0;
    std::array<QByteArrayView, relay_maximum_segments_per_frame> segments {};
};

// The body of a credit request or grant. Read as it stands; `has_valid_relay_credit_fields`
// checks version, lane and reserved fields.
struct Relay_credit_frame {
    std::uint8_t version = 1;
    std::uint8_t lane = 0;
    std::uint16_t reserved_1 = 0;
    std::uint32_t request_sequence = 0;
    std::uint32_t bytes = 0;
    std::uint16_t frames = 0;
    std::uint16_t reserved_2 = 0;

    friend bool operator==(Relay_credit_frame const&, Relay_credit_frame const&) = default;
};

[[nodiscard]] bool has_valid_relay_credit_fields(Relay_credit_frame const& credit) noexcept;

// `admission`, `handshake_start`, `promotion` or `lease_renewal`.
struct Relay_service_frame {
    Relay_frame_kind kind = Relay_frame_kind::admission;
    std::array<char, relay_nonce_bytes> identifier {}; // desktop or phone nonce
    std::uint64_t deadline_ms = 0; // milliseconds since the Unix epoch

    friend bool operator==(Relay_service_frame const&, Relay_service_frame const&) = default;
};

// What a channel may receive; a credit frame here is always a grant.
using Relay_frame = std::variant<Relay_carrier_frame, Relay_credit_frame, Relay_service_frame>;

enum class Relay_frame_error : std::uint8_t {
    none = 0,
    frame_length, // below 12 or above 1,048,576 bytes
    magic, // not "KZR1"
    lane_flag, // neither 0 nor 1, or 1 where it must be 0
    body_length, // not the frame length minus 12
    fixed_frame_length, // a credit or service frame of the wrong length
    segment_count, // a service or credit frame with segments, or a carrier count out of range
    carrier_lane, // a provisional carrier frame not on lane 2
    segment_length, // a zero-length segment or one that overruns the frame
    trailing_bytes, // bytes left after the declared segments
    unknown_kind,
};

// Reads one received frame. While a handshake runs, pass relay_handshake_segments_per_frame.
// Kind 3 is refused: credit requests are never sent to a channel.
[[nodiscard]] Result<Relay_frame, Relay_frame_error> read_relay_frame(QByteArrayView frame,
    std::uint16_t maximum_segments = relay_maximum_segments_per_frame) noexcept;

// Carrier frames are built in place: 12 bytes reserved for the header, then each segment's
// length and bytes; the header is filled when the frame is complete.
[[nodiscard]] bool relay_frame_has_room(
    qsizetype frame_length, std::uint16_t segments_in_frame, qsizetype segment_length) noexcept;
void append_relay_segment_length(QByteArray& frame, std::uint16_t segment_length);
// Fills the header of a complete carrier frame from its size; false when the frame, kind or
// count cannot be a carrier frame.
[[nodiscard]] bool write_relay_carrier_header(
    QByteArray& frame, Relay_frame_kind kind, Relay_lane lane, std::uint16_t segment_count);

// Credit frames: requests from a channel, grants from the relay service. Empty when `kind` is
// not a credit kind.
[[nodiscard]] QByteArray encode_relay_credit_frame(
    Relay_frame_kind kind, Relay_credit_frame const& credit);
// The relay service's reading of a credit request; empty unless the layout is exact.
[[nodiscard]] std::optional<Relay_credit_frame> read_relay_credit_request(
    QByteArrayView frame) noexcept;

// Empty when the kind is not a service kind.
[[nodiscard]] QByteArray encode_relay_service_frame(Relay_service_frame const& service);

} // namespace corvantic::companion
