#pragma once

// What must hold of every pairing document a decoder accepts. Any breach aborts, which libFuzzer
// reports as a crash with its input.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace corvantic::companion::fuzz {

inline void require_pairing(bool condition)
{
    if (!condition)
        std::abort();
}

inline QByteArray pairing_input(std::uint8_t const* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
}

// An accepted document is the encoding of what was decoded, and that encoding decodes to the
// same value again.
template <typename Decode, typename Encode>
void check_pairing_round_trip(QByteArray const& input, Decode decode, Encode encode)
{
    auto const decoded = decode(input);
    if (!decoded)
        return;
    QByteArray const encoded = encode(*decoded);
    require_pairing(encoded == input);
    require_pairing(decode(encoded) == decoded);
}

} // namespace corvantic::companion::fuzz
