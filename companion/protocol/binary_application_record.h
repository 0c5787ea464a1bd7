#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// Layout of a binary application record (big-endian): "CCBE", version 1, JSON length, binary
// length, then the JSON text of an event and its attachment.
inline constexpr char binary_application_record_magic[4] = { 'C', 'C', 'B', 'E' };
inline constexpr std::uint32_t binary_application_record_version = 1;
inline constexpr qsizetype binary_application_record_header_bytes = 16;
inline constexpr qsizetype maximum_binary_application_record_bytes = 2'097'152;

// The two parts of a well-framed record, as views into its bytes.
struct Binary_application_record_parts {
    QByteArrayView json;
    QByteArrayView binary_payload;
};

// Whether the bytes begin with the record magic. Such bytes are never read as JSON: they are a
// record or they are refused.
[[nodiscard]] bool has_binary_application_record_magic(QByteArrayView bytes) noexcept;

// The JSON text and attachment of a record whose header frames it exactly; nothing otherwise.
// Looks only at the header, not at the JSON text or the attachment.
[[nodiscard]] std::optional<Binary_application_record_parts> read_binary_application_record(
    QByteArrayView bytes) noexcept;

// Whether the bytes have the framing of a binary application record: looks only at the header.
[[nodiscard]] bool is_binary_application_record(QByteArrayView bytes) noexcept;

// Header, JSON text, attachment. Empty when either part is empty or the record would exceed its
// bound, so that nothing is written that a reader would refuse for its framing.
[[nodiscard]] QByteArray write_binary_application_record(
    QByteArrayView json, QByteArrayView binary_payload);

} // namespace corvantic::companion
