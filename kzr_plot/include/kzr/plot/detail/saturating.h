#pragma once

// Time arithmetic that stops at the ends of the 64-bit range instead of wrapping.

#include <cstdint>
#include <limits>

namespace kzr::plot::detail {

inline constexpr std::int64_t time_max = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t time_min = std::numeric_limits<std::int64_t>::min();

// b - a for a <= b, exact over the whole range.
constexpr std::uint64_t unsigned_span(std::int64_t a, std::int64_t b)
{
    return std::uint64_t(b) - std::uint64_t(a);
}

constexpr std::int64_t add_saturating(std::int64_t a, std::uint64_t d)
{
    std::uint64_t const room = unsigned_span(a, time_max);
    return d > room ? time_max : std::int64_t(std::uint64_t(a) + d);
}

constexpr std::int64_t sub_saturating(std::int64_t a, std::uint64_t d)
{
    std::uint64_t const room = unsigned_span(time_min, a);
    return d > room ? time_min : std::int64_t(std::uint64_t(a) - d);
}

} // namespace kzr::plot::detail
