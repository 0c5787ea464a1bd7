#pragma once

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// What one record occupies on the wire once cut into segments and packed into carrier frames.
// Credit requests ask for exactly this, and write-buffer checks reserve it.
struct Relay_record_wire_size {
    std::int64_t bytes = 0;
    std::int64_t frames = 0;
    std::int64_t segments = 0;

    friend bool operator==(Relay_record_wire_size const&, Relay_record_wire_size const&) = default;
};

// Empty for a length below 0 or above 50,331,648.
[[nodiscard]] std::optional<Relay_record_wire_size> relay_record_wire_size(
    std::int64_t record_length) noexcept;

// The wire size of the largest record: the most one record can ask of lane 1.
inline constexpr std::int64_t relay_maximum_record_wire_bytes = 50'364'570;

} // namespace corvantic::companion
