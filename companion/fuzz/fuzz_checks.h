#pragma once

// What every fuzz target shares: a breach of what must hold aborts, which libFuzzer reports as a
// crash with its input; the input as bytes.
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace corvantic::companion::fuzz {

inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

inline QByteArray fuzz_input(std::uint8_t const* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
}

} // namespace corvantic::companion::fuzz
