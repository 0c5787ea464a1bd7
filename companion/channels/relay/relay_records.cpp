/*
 * Defines the byte layout of record segments and control records, and the arithmetic that cuts a
 * record into segments. Sender and receiver share the same count and chunk functions:
 * relay_segment_header_for fills a header from them, and is_consistent_relay_segment recomputes
 * them to check a received one. Control records travel as the content of a single segment and have
 * their own fixed layout, written and read by a matching pair of functions. A peer close packs a
 * reason code into such a body, and unknown reasons degrade to a general one. The functions keep
 * no state, so the order of records is for the caller to check.
 */
#include "companion/channels/relay/relay_records.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace corvantic::companion {

namespace {

constexpr char control_magic[4] = { 'K', 'P', 'C', '1' };
// Written into both segment headers and control records, so changing it alters both formats at
// once.
constexpr std::uint8_t record_version = 1;

// Relies on promotion_request and peer_close being the lowest and highest kinds with no gaps
// between them; a kind added outside that range would be refused by encoder and reader alike.
bool is_known_control_kind(std::uint8_t kind) noexcept
{
    return kind >= static_cast<std::uint8_t>(Relay_control_kind::promotion_request)
        && kind <= static_cast<std::uint8_t>(Relay_control_kind::peer_close);
}

} // namespace

// Returns 0 for a length that is negative or too large, which callers treat as invalid.
std::int64_t relay_record_segment_count(std::int64_t record_length) noexcept
{
    if (record_length < 0 || record_length > relay_maximum_record_bytes)
        return 0;
    // Rounds up: one byte more than a full chunk gives 2. An empty record would give 0, so the
    // maximum below raises it to 1, because even an empty record needs a segment to carry its
    // header.
    std::int64_t const count =
        (record_length + relay_maximum_chunk_bytes - 1) / relay_maximum_chunk_bytes;
    return std::max<std::int64_t>(1, count);
}

std::int64_t relay_chunk_length(std::int64_t record_length, std::int64_t index) noexcept
{
    // An invalid length has zero segments, so any index fails here too. The result is -1 and not
    // 0, because 0 is the proper chunk length of an empty record.
    if (index < 0 || index >= relay_record_segment_count(record_length))
        return -1;
    // All chunks are full except possibly the last: a record of two full chunks and 5 bytes gives
    // 5 at index 2.
    return std::min<std::int64_t>(
        record_length - index * relay_maximum_chunk_bytes, relay_maximum_chunk_bytes);
}

std::optional<Relay_segment_header> relay_segment_header_for(Relay_record_class record_class,
    std::uint64_t record_sequence, std::int64_t segment_index, std::int64_t record_length) noexcept
{
    std::int64_t const chunk = relay_chunk_length(record_length, segment_index);
    if (chunk < 0 || record_sequence == relay_reserved_record_sequence)
        return std::nullopt;
    // The reserved fields are not set here; the receiver requires them to be zero. The index, the
    // lengths and the count come from a record already found to be within its limit.
    return Relay_segment_header {
        .version = record_version,
        .record_class = static_cast<std::uint8_t>(record_class),
        .record_sequence = record_sequence,
        .segment_index = static_cast<std::uint16_t>(segment_index),
        .segment_count = static_cast<std::uint16_t>(relay_record_segment_count(record_length)),
        .record_length = static_cast<std::uint32_t>(record_length),
        .chunk_length = static_cast<std::uint16_t>(chunk),
    };
}

void write_relay_segment_header(std::span<char, relay_segment_header_bytes> destination,
    Relay_segment_header const& header) noexcept
{
    // All numbers are big-endian at fixed offsets, the last field ending at byte 24.
    // read_relay_segment_header must mirror any change.
    char* const bytes = destination.data();
    bytes[0] = static_cast<char>(header.version);
    bytes[1] = static_cast<char>(header.record_class);
    qToBigEndian<std::uint16_t>(header.reserved_1, bytes + 2);
    qToBigEndian<std::uint64_t>(header.record_sequence, bytes + 4);
    qToBigEndian<std::uint16_t>(header.segment_index, bytes + 12);
    qToBigEndian<std::uint16_t>(header.segment_count, bytes + 14);
    qToBigEndian<std::uint32_t>(header.record_length, bytes + 16);
    qToBigEndian<std::uint16_t>(header.chunk_length, bytes + 20);
    qToBigEndian<std::uint16_t>(header.reserved_2, bytes + 22);
}

Relay_segment_header read_relay_segment_header(
    std::span<char const, relay_segment_header_bytes> source) noexcept
{
    // Only decodes; the values mean nothing until is_consistent_relay_segment has accepted them.
    char const* const bytes = source.data();
    return Relay_segment_header {
        .version = static_cast<std::uint8_t>(bytes[0]),
        .record_class = static_cast<std::uint8_t>(bytes[1]),
        .reserved_1 = qFromBigEndian<std::uint16_t>(bytes + 2),
        .record_sequence = qFromBigEndian<std::uint64_t>(bytes + 4),
        .segment_index = qFromBigEndian<std::uint16_t>(bytes + 12),
        .segment_count = qFromBigEndian<std::uint16_t>(bytes + 14),
        .record_length = qFromBigEndian<std::uint32_t>(bytes + 16),
        .chunk_length = qFromBigEndian<std::uint16_t>(bytes + 20),
        .reserved_2 = qFromBigEndian<std::uint16_t>(bytes + 22),
    };
}

bool is_consistent_relay_segment(
    Relay_segment_header const& header, qsizetype plaintext_length) noexcept
{
    bool const known_class =
        header.record_class == static_cast<std::uint8_t>(Relay_record_class::application)
        || header.record_class == static_cast<std::uint8_t>(Relay_record_class::control);
    if (header.version != record_version || !known_class || header.reserved_1 != 0
        || header.reserved_2 != 0 || header.record_sequence == relay_reserved_record_sequence)
        return false;
    std::int64_t const length = header.record_length;
    // The count and chunk length must be exactly what the record length implies, so a peer cannot
    // choose its own way of cutting a record. The plaintext must also end precisely where the
    // chunk does.
    if (length > relay_maximum_record_bytes || header.segment_index >= header.segment_count
        || header.segment_count != relay_record_segment_count(length)
        || header.chunk_length != relay_chunk_length(length, header.segment_index)
        || plaintext_length != header.chunk_length + relay_segment_header_bytes)
        return false;
    // Control records have one fixed size and are never split.
    if (header.record_class == static_cast<std::uint8_t>(Relay_record_class::control))
        return header.segment_count == 1 && length == relay_control_record_bytes;
    return true;
}

std::optional<Relay_control_record_bytes> encode_relay_control_record(
    Relay_control_kind kind, QByteArrayView body) noexcept
{
    if (body.size() != relay_control_body_bytes
        || !is_known_control_kind(static_cast<std::uint8_t>(kind)))
        return std::nullopt;
    // Zero-filled first, so bytes 6 and 7, which are not written below, hold the zeros that the
    // reader demands. The magic takes bytes 0 to 3, the body length 8 to 11, and the body starts
    // at 12.
    Relay_control_record_bytes record {};
    std::memcpy(record.data(), control_magic, sizeof control_magic);
    record[4] = static_cast<char>(record_version);
    record[5] = static_cast<char>(kind);
    qToBigEndian<std::uint32_t>(relay_control_body_bytes, record.data() + 8);
    std::memcpy(record.data() + 12, body.data(), relay_control_body_bytes);
    return record;
}

std::optional<Relay_control_record> read_relay_control_record(QByteArrayView record) noexcept
{
    // The exact size is tested first, which keeps every fixed offset after it within the record.
    if (record.size() != relay_control_record_bytes
        || std::memcmp(record.data(), control_magic, sizeof control_magic) != 0
        || static_cast<std::uint8_t>(record[4]) != record_version
        || !is_known_control_kind(static_cast<std::uint8_t>(record[5]))
        || qFromBigEndian<std::uint16_t>(record.data() + 6) != 0
        || qFromBigEndian<std::uint32_t>(record.data() + 8) != relay_control_body_bytes)
        return std::nullopt;
    Relay_control_record control;
    control.kind = static_cast<Relay_control_kind>(record[5]);
    std::memcpy(control.body.data(), record.data() + 12, relay_control_body_bytes);
    return control;
}

Relay_peer_close_code relay_peer_close_code_for_reason(QStringView reason) noexcept
{
    if (reason == u"revoked")
        return Relay_peer_close_code::revoked;
    if (reason == u"authentication_failed")
        return Relay_peer_close_code::authentication_failed;
    if (reason == u"superseded")
        return Relay_peer_close_code::superseded;
    // Any other reason is sent as `none`, which the peer reads as relay_peer_closed; the local
    // wording does not cross over.
    return Relay_peer_close_code::none;
}

Relay_control_body relay_peer_close_body(Relay_peer_close_code code) noexcept
{
    Relay_control_body body {};
    // The reader requires 1 here and zeros in every byte after the code, so the rest of the body
    // must stay zero.
    body[0] = 1;
    body[1] = static_cast<char>(code);
    return body;
}

QString relay_peer_close_reason(Relay_control_body const& body)
{
    bool const well_formed =
        body[0] == 1 && std::all_of(body.begin() + 2, body.end(), [](char c) { return c == 0; });
    // A malformed body is not an error: the peer is closing anyway, so it only loses its specific
    // reason.
    if (well_formed) {
        switch (static_cast<Relay_peer_close_code>(body[1])) {
        case Relay_peer_close_code::revoked:
            return QStringLiteral("revoked");
        case Relay_peer_close_code::authentication_failed:
            return QStringLiteral("authentication_failed");
        case Relay_peer_close_code::superseded:
            return QStringLiteral("superseded");
        // Shares the general reason below with codes that match no case.
        case Relay_peer_close_code::none:
            break;
        }
    }
    return QStringLiteral("relay_peer_closed");
}

} // namespace corvantic::companion
