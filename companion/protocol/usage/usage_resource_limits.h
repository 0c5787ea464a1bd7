#pragma once

#include <cstdint>

namespace corvantic::companion {

// Bounds of one usage publication. The two byte bounds of the carrying messages start out equal
// to `json_bytes`; the transport overwrites them with what really arrived.
struct Usage_resource_limits {
    std::uint64_t json_bytes = 0;
    std::uint64_t json_values = 0;
    std::uint64_t records = 0;
    std::uint64_t wire_bytes = 0;
    std::uint64_t buffered_bytes = 0;

    // Every bound above 0.
    [[nodiscard]] bool valid() const noexcept;

    friend bool operator==(Usage_resource_limits const&, Usage_resource_limits const&) = default;
};

// Running totals of a publication, field for field against Usage_resource_limits.
struct Usage_resource_accounting {
    std::uint64_t json_bytes = 0;
    std::uint64_t json_values = 0;
    std::uint64_t records = 0;
    std::uint64_t wire_bytes = 0;
    std::uint64_t buffered_bytes = 0;

    // A zero bound fails even against a zero total, so unset limits never admit anything.
    [[nodiscard]] bool within(Usage_resource_limits const& limits) const noexcept;

    friend bool operator==(
        Usage_resource_accounting const&, Usage_resource_accounting const&) = default;
};

struct Usage_read_policy {
    bool enabled = false;
    Usage_resource_limits limits;
};

inline constexpr Usage_read_policy k_usage_read_production_policy {
    true,
    { 2'097'152, 65'536, 2'048, 2'097'152, 2'097'152 },
};

} // namespace corvantic::companion
