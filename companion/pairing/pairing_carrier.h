#pragma once

#include <cstdint>

namespace corvantic::companion {

// The carrier a pairing was confirmed on or a desktop was last used with. Its numbers are not
// the transport's connection carrier's (1 local, 2 relay), so the two never convert implicitly.
enum class Pairing_carrier : std::int32_t {
    local = 0,
    relay = 1,
};

} // namespace corvantic::companion
