#pragma once

#include <cstdint>

namespace corvantic::companion {

// The relay environment of a relay pairing binding: selects one of two relay authorities and is
// bound into the relay handshake prologue as one byte. Only the values 1 and 2 exist.
enum class Relay_environment : std::int32_t { };

[[nodiscard]] constexpr bool is_valid_relay_environment(Relay_environment environment) noexcept
{
    auto const value = static_cast<std::int32_t>(environment);
    return value == 1 || value == 2;
}

} // namespace corvantic::companion
