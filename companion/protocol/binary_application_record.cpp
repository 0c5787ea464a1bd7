#include "companion/protocol/binary_application_record.h"

#include <QtEndian>

#include <cstring>

namespace corvantic::companion {

bool is_binary_application_record(QByteArrayView bytes) noexcept
{
    if (bytes.size() < binary_application_record_header_bytes
        || bytes.size() > maximum_binary_application_record_bytes)
        return false;
    if (std::memcmp(bytes.data(), binary_application_record_magic, 4) != 0)
        return false;
    auto const field = [&](qsizetype offset) { return qFromBigEndian<std::uint32_t>(bytes.data() + offset); };
    std::uint32_t const json_length = field(8);
    std::uint32_t const binary_length = field(12);
    if (field(4) != binary_application_record_version || json_length == 0 || binary_length == 0)
        return false;
    std::uint64_t const total = std::uint64_t{16} + json_length + binary_length;
    return total == static_cast<std::uint64_t>(bytes.size());
}

} // namespace corvantic::companion
