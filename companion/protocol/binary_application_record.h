#pragma once

#include <QByteArrayView>

#include <cstdint>

namespace corvantic::companion {

// Layout of a binary application record (big-endian): "CCBE", version 1, JSON length, binary
// length, then the JSON text of an event and its attachment.
inline constexpr char binary_application_record_magic[4] = {'C', 'C', 'B', 'E'};
inline constexpr std::uint32_t binary_application_record_version = 1;
inline constexpr qsizetype binary_application_record_header_bytes = 16;
inline constexpr qsizetype maximum_binary_application_record_bytes = 2'097'152;

// Whether the bytes have the framing of a binary application record: looks only at the header.
[[nodiscard]] bool is_binary_application_record(QByteArrayView bytes) noexcept;

} // namespace corvantic::companion
