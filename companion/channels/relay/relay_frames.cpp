/*
 * Turns relay websocket messages into typed frames and back. Reading runs in two stages: the
 * envelope check settles size, magic, lane flag and body length, and then a reader for the frame's
 * kind takes the body apart. Credit and service frames are encoded whole, whereas a carrier frame
 * is grown by its caller and gets its header last. The segments of a carrier frame that was read
 * are views, so the received bytes must outlive the result.
 */
#include "companion/channels/relay/relay_frames.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace corvantic::companion {

namespace {

// Four separate characters without a terminator, so sizeof is 4 and the copy and comparison cover
// just the bytes on the wire.
constexpr char frame_magic[4] = { 'K', 'Z', 'R', '1' };

// Makes no bounds check: the caller must already know that `offset` plus sizeof(T) lies within the
// view. The address need not be aligned.
template <typename T> T read_big_endian(QByteArrayView bytes, qsizetype offset) noexcept
{
    return qFromBigEndian<T>(bytes.data() + offset);
}

template <typename T> void write_big_endian(char* destination, T value) noexcept
{
    qToBigEndian<T>(value, destination);
}

bool is_carrier_kind(std::uint8_t kind) noexcept
{
    return kind == static_cast<std::uint8_t>(Relay_frame_kind::provisional_carrier)
        || kind == static_cast<std::uint8_t>(Relay_frame_kind::established_carrier);
}

// Relies on the service kinds being consecutive, 0x80 to 0x83. A credit grant is 0x84, just past
// the range, and so is not taken for a service frame.
bool is_service_kind(std::uint8_t kind) noexcept
{
    return kind >= static_cast<std::uint8_t>(Relay_frame_kind::admission)
        && kind <= static_cast<std::uint8_t>(Relay_frame_kind::lease_renewal);
}

// Needs at least 12 bytes, so the frame length has to be checked first. The kind stays a raw byte
// because it may not match any enumerator yet.
Relay_frame_header read_header(QByteArrayView frame) noexcept
{
    return Relay_frame_header {
        .kind = static_cast<std::uint8_t>(frame[4]),
        .lane_flag = static_cast<std::uint8_t>(frame[5]),
        .segment_count = read_big_endian<std::uint16_t>(frame, 6),
        .body_length = read_big_endian<std::uint32_t>(frame, 8),
    };
}

// Rule shared by credit and service frames: an exact length and no carrier fields.
Relay_frame_error check_fixed_frame(
    QByteArrayView frame, Relay_frame_header const& header, qsizetype expected_length) noexcept
{
    // The envelope check has already tied body_length to the frame size, so this one comparison
    // settles both: a 28-byte credit frame declares 16, a 52-byte service frame 40.
    if (frame.size() != expected_length)
        return Relay_frame_error::fixed_frame_length;
    if (header.lane_flag != 0)
        return Relay_frame_error::lane_flag;
    if (header.segment_count != 0)
        return Relay_frame_error::segment_count;
    return Relay_frame_error::none;
}

// Offsets count from the start of the frame, so the 16-byte body covers 12 to 27. Values are not
// judged: a body with version 9 still reads, and has_valid_relay_credit_fields has to turn it
// down.
Relay_credit_frame read_credit_body(QByteArrayView frame) noexcept
{
    return Relay_credit_frame {
        .version = static_cast<std::uint8_t>(frame[12]),
        .lane = static_cast<std::uint8_t>(frame[13]),
        .reserved_1 = read_big_endian<std::uint16_t>(frame, 14),
        .request_sequence = read_big_endian<std::uint32_t>(frame, 16),
        .bytes = read_big_endian<std::uint32_t>(frame, 20),
        .frames = read_big_endian<std::uint16_t>(frame, 24),
        .reserved_2 = read_big_endian<std::uint16_t>(frame, 26),
    };
}

Relay_service_frame read_service_body(QByteArrayView frame, std::uint8_t kind) noexcept
{
    Relay_service_frame service;
    service.kind = static_cast<Relay_frame_kind>(kind);
    // The 32 identifier bytes take offsets 12 to 43, which puts the deadline at 44 to 51, the end
    // of the frame.
    std::memcpy(service.identifier.data(), frame.data() + 12, relay_nonce_bytes);
    service.deadline_ms = read_big_endian<std::uint64_t>(frame, 44);
    return service;
}

// Walks the length-prefixed segments and stores a view of each. On an error `carrier` may already
// hold some segments while its other fields still have their defaults, so the caller must drop it.
Relay_frame_error read_carrier(QByteArrayView frame, Relay_frame_header const& header,
    std::uint16_t maximum_segments, Relay_carrier_frame& carrier) noexcept
{
    if (header.kind == static_cast<std::uint8_t>(Relay_frame_kind::provisional_carrier)
        && header.lane_flag != 1)
        return Relay_frame_error::carrier_lane;
    // The caller can tighten the format's limit but not widen it: 1 refuses a second segment,
    // while 40 is cut to 16. This also keeps the index into the 16-element segment array in range.
    std::uint16_t const limit = std::min(maximum_segments, relay_maximum_segments_per_frame);
    if (header.segment_count == 0 || header.segment_count > limit)
        return Relay_frame_error::segment_count;

    // For a 19-byte frame with one 5-byte segment, the offset goes from 12 to 14 past the length
    // and to 19 past the bytes, which is the frame size, so nothing trails.
    qsizetype offset = relay_frame_header_bytes;
    for (std::uint16_t i = 0; i < header.segment_count; ++i) {
        if (frame.size() - offset < relay_segment_length_bytes)
            return Relay_frame_error::segment_length;
        auto const length = read_big_endian<std::uint16_t>(frame, offset);
        offset += relay_segment_length_bytes;
        // Compares with what remains instead of advancing first, so the offset never passes the
        // end of the frame and the view below stays inside it.
        if (length == 0 || frame.size() - offset < length)
            return Relay_frame_error::segment_length;
        carrier.segments[i] = frame.sliced(offset, length);
        offset += length;
    }
    if (offset != frame.size())
        return Relay_frame_error::trailing_bytes;

    carrier.kind = static_cast<Relay_frame_kind>(header.kind);
    // The envelope check let only 0 and 1 through, so anything but 1 here is 0, meaning lane 1.
    carrier.lane = header.lane_flag == 1 ? Relay_lane::lane_2 : Relay_lane::lane_1;
    carrier.length = frame.size();
    carrier.segment_count = header.segment_count;
    return Relay_frame_error::none;
}

// Rules every frame meets, whatever its kind.
Relay_frame_error check_frame_envelope(QByteArrayView frame) noexcept
{
    // Must come first: the magic comparison and read_header both read from the first 12 bytes
    // without checking the size.
    if (frame.size() < relay_frame_header_bytes || frame.size() > relay_maximum_frame_bytes)
        return Relay_frame_error::frame_length;
    if (std::memcmp(frame.data(), frame_magic, sizeof frame_magic) != 0)
        return Relay_frame_error::magic;
    Relay_frame_header const header = read_header(frame);
    if (header.lane_flag > 1)
        return Relay_frame_error::lane_flag;
    // The size check above keeps this difference from going negative, so the cast to unsigned
    // keeps its value.
    if (header.body_length != static_cast<std::uint64_t>(frame.size() - relay_frame_header_bytes))
        return Relay_frame_error::body_length;
    return Relay_frame_error::none;
}

} // namespace

// Fills all 12 bytes: magic at 0, kind at 4, lane flag at 5, segment count at 6 and body length at
// 8. The values go out as given, so their consistency rests with the caller.
void write_relay_frame_header(std::span<char, relay_frame_header_bytes> destination,
    Relay_frame_header const& header) noexcept
{
    std::memcpy(destination.data(), frame_magic, sizeof frame_magic);
    destination[4] = static_cast<char>(header.kind);
    destination[5] = static_cast<char>(header.lane_flag);
    write_big_endian<std::uint16_t>(destination.data() + 6, header.segment_count);
    write_big_endian<std::uint32_t>(destination.data() + 8, header.body_length);
}

// The lane is 1 or 2 here, unlike the frame header's lane flag, which is 0 or 1.
bool has_valid_relay_credit_fields(Relay_credit_frame const& credit) noexcept
{
    return credit.version == 1 && (credit.lane == 1 || credit.lane == 2) && credit.reserved_1 == 0
        && credit.reserved_2 == 0;
}

Result<Relay_frame, Relay_frame_error> read_relay_frame(
    QByteArrayView frame, std::uint16_t maximum_segments) noexcept
{
    if (Relay_frame_error const error = check_frame_envelope(frame);
        error != Relay_frame_error::none)
        return error;

    Relay_frame_header const header = read_header(frame);
    // Stays as it is when no branch matches, which is how kind 3 is refused too. Each branch
    // replaces it with its own result.
    Relay_frame_error error = Relay_frame_error::unknown_kind;
    if (header.kind == static_cast<std::uint8_t>(Relay_frame_kind::credit_grant)) {
        error = check_fixed_frame(frame, header, relay_credit_frame_bytes);
        if (error == Relay_frame_error::none)
            return Relay_frame { read_credit_body(frame) };
    } else if (is_service_kind(header.kind)) {
        error = check_fixed_frame(frame, header, relay_service_frame_bytes);
        if (error == Relay_frame_error::none)
            return Relay_frame { read_service_body(frame, header.kind) };
    } else if (is_carrier_kind(header.kind)) {
        Relay_carrier_frame carrier;
        error = read_carrier(frame, header, maximum_segments, carrier);
        if (error == Relay_frame_error::none)
            return Relay_frame { carrier };
    }
    return error;
}

// `frame_length` includes the 12 reserved header bytes, and the new segment also costs its 2-byte
// length. A frame of 983,039 bytes just takes a 65,535-byte segment, as the sum is exactly
// 1,048,576.
bool relay_frame_has_room(
    qsizetype frame_length, std::uint16_t segments_in_frame, qsizetype segment_length) noexcept
{
    return segments_in_frame < relay_maximum_segments_per_frame
        && frame_length + relay_segment_length_bytes + segment_length <= relay_maximum_frame_bytes;
}

// Writes only the length; the caller must append exactly that many bytes next, or a reader loses
// its place in the frame.
void append_relay_segment_length(QByteArray& frame, std::uint16_t segment_length)
{
    char length[relay_segment_length_bytes];
    write_big_endian<std::uint16_t>(length, segment_length);
    frame.append(length, relay_segment_length_bytes);
}

// Only the range of `segment_count` is checked, so the caller must pass the number of segments it
// really appended. Provisional frames have to name lane 2, or read_carrier refuses them. When the
// result is false the frame is unchanged.
bool write_relay_carrier_header(
    QByteArray& frame, Relay_frame_kind kind, Relay_lane lane, std::uint16_t segment_count)
{
    bool const carrier_kind = is_carrier_kind(static_cast<std::uint8_t>(kind));
    if (!carrier_kind || segment_count == 0 || segment_count > relay_maximum_segments_per_frame
        || frame.size() < relay_frame_header_bytes || frame.size() > relay_maximum_frame_bytes)
        return false;
    Relay_frame_header const header {
        .kind = static_cast<std::uint8_t>(kind),
        .lane_flag = static_cast<std::uint8_t>(lane == Relay_lane::lane_2 ? 1 : 0),
        .segment_count = segment_count,
        .body_length = static_cast<std::uint32_t>(frame.size() - relay_frame_header_bytes),
    };
    write_relay_frame_header(
        std::span<char, relay_frame_header_bytes>(frame.data(), relay_frame_header_bytes), header);
    return true;
}

// Field values are written unchecked, reserved ones included, so a frame reads back equal to what
// was encoded.
QByteArray encode_relay_credit_frame(Relay_frame_kind kind, Relay_credit_frame const& credit)
{
    if (kind != Relay_frame_kind::credit_request && kind != Relay_frame_kind::credit_grant)
        return {};
    QByteArray frame(relay_credit_frame_bytes, '\0');
    char* const bytes = frame.data();
    // Lane flag and segment count keep their default of 0, which check_fixed_frame demands.
    write_relay_frame_header(
        std::span<char, relay_frame_header_bytes>(bytes, relay_frame_header_bytes),
        { .kind = static_cast<std::uint8_t>(kind), .body_length = relay_credit_body_bytes });
    bytes[12] = static_cast<char>(credit.version);
    bytes[13] = static_cast<char>(credit.lane);
    write_big_endian<std::uint16_t>(bytes + 14, credit.reserved_1);
    write_big_endian<std::uint32_t>(bytes + 16, credit.request_sequence);
    write_big_endian<std::uint32_t>(bytes + 20, credit.bytes);
    write_big_endian<std::uint16_t>(bytes + 24, credit.frames);
    write_big_endian<std::uint16_t>(bytes + 26, credit.reserved_2);
    return frame;
}

// Accepts kind 3 alone, the one read_relay_frame refuses. The field values still need
// has_valid_relay_credit_fields.
std::optional<Relay_credit_frame> read_relay_credit_request(QByteArrayView frame) noexcept
{
    if (check_frame_envelope(frame) != Relay_frame_error::none)
        return std::nullopt;
    Relay_frame_header const header = read_header(frame);
    if (header.kind != static_cast<std::uint8_t>(Relay_frame_kind::credit_request)
        || check_fixed_frame(frame, header, relay_credit_frame_bytes) != Relay_frame_error::none)
        return std::nullopt;
    return read_credit_body(frame);
}

QByteArray encode_relay_service_frame(Relay_service_frame const& service)
{
    // Keeps a credit or carrier kind from going out with a 40-byte service body.
    if (!is_service_kind(static_cast<std::uint8_t>(service.kind)))
        return {};
    QByteArray frame(relay_service_frame_bytes, '\0');
    char* const bytes = frame.data();
    write_relay_frame_header(
        std::span<char, relay_frame_header_bytes>(bytes, relay_frame_header_bytes),
        { .kind = static_cast<std::uint8_t>(service.kind),
            .body_length = relay_service_body_bytes });
    std::memcpy(bytes + 12, service.identifier.data(), relay_nonce_bytes);
    write_big_endian<std::uint64_t>(bytes + 44, service.deadline_ms);
    return frame;
}

} // namespace corvantic::companion
