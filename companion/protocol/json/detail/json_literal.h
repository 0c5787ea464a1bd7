#pragma once

#include <cstdint>

namespace corvantic::detail {

// Which literal a scanned value was.
enum class Json_literal : std::uint8_t {
    false_value,
    true_value,
    null_value,
};

} // namespace corvantic::detail
