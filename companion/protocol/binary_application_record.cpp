/*
 * Frames one JSON text and one binary payload as a single byte string, and takes such a string
 * apart again. Both directions use the same header of four 4-byte fields at offsets 0, 4, 8 and
 * 12, so a change to one side must be made to the other. Reading copies nothing: the returned
 * parts point into the caller's bytes and are valid only as long as those are.
 */
#include "companion/protocol/binary_application_record.h"

#include <QtEndian>

#include <cstring>

namespace corvantic::companion {

namespace {

std::uint32_t header_field(QByteArrayView bytes, qsizetype offset) noexcept
{
    return qFromBigEndian<std::uint32_t>(bytes.data() + offset);
}

void append_header_field(QByteArray& bytes, std::uint32_t value)
{
    char field[4];
    qToBigEndian(value, field);
    bytes.append(field, 4);
}

} // namespace

bool has_binary_application_record_magic(QByteArrayView bytes) noexcept
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), binary_application_record_magic, 4) == 0;
}

std::optional<Binary_application_record_parts> read_binary_application_record(
    QByteArrayView bytes) noexcept
{
    // The size comes first because header_field reads without a bounds check.
    if (bytes.size() < binary_application_record_header_bytes
        || bytes.size() > maximum_binary_application_record_bytes)
        return std::nullopt;
    if (!has_binary_application_record_magic(bytes)
        || header_field(bytes, 4) != binary_application_record_version)
        return std::nullopt;
    std::uint32_t const json_length = header_field(bytes, 8);
    std::uint32_t const binary_length = header_field(bytes, 12);
    if (json_length == 0 || binary_length == 0)
        return std::nullopt;
    // In 64 bits: two 32-bit lengths may not wrap around to the record's size.
    std::uint64_t const total = std::uint64_t { 16 } + json_length + binary_length;
    // The fit must be exact: lengths 5 and 3 need 24 bytes, so 23 or 25 are refused.
    if (total != static_cast<std::uint64_t>(bytes.size()))
        return std::nullopt;
    qsizetype const json_size = static_cast<qsizetype>(json_length);
    return Binary_application_record_parts {
        bytes.sliced(binary_application_record_header_bytes, json_size),
        bytes.sliced(binary_application_record_header_bytes + json_size),
    };
}

bool is_binary_application_record(QByteArrayView bytes) noexcept
{
    return read_binary_application_record(bytes).has_value();
}

QByteArray write_binary_application_record(QByteArrayView json, QByteArrayView binary_payload)
{
    // The parts may hold 2,097,152 - 16 = 2,097,136 bytes together, which also keeps the 32-bit
    // casts below exact.
    if (json.isEmpty() || binary_payload.isEmpty()
        || json.size() + binary_payload.size()
            > maximum_binary_application_record_bytes - binary_application_record_header_bytes)
        return {};
    QByteArray bytes;
    bytes.reserve(binary_application_record_header_bytes + json.size() + binary_payload.size());
    bytes.append(binary_application_record_magic, 4);
    append_header_field(bytes, binary_application_record_version);
    append_header_field(bytes, static_cast<std::uint32_t>(json.size()));
    append_header_field(bytes, static_cast<std::uint32_t>(binary_payload.size()));
    bytes.append(json);
    bytes.append(binary_payload);
    return bytes;
}

} // namespace corvantic::companion
