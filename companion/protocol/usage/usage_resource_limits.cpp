/*
 * Compares the totals of a usage publication with its bounds, field by field; a single bound that
 * is unset or exceeded fails the whole check.
 */
#include "companion/protocol/usage/usage_resource_limits.h"

namespace corvantic::companion {

bool Usage_resource_limits::valid() const noexcept
{
    return json_bytes > 0 && json_values > 0 && records > 0 && wire_bytes > 0 && buffered_bytes > 0;
}

bool Usage_resource_accounting::within(Usage_resource_limits const& limits) const noexcept
{
    auto const fits = [](std::uint64_t total, std::uint64_t bound) {
        // A total equal to its bound fits: 2048 records pass against 2048.
        return bound > 0 && total <= bound;
    };
    return fits(json_bytes, limits.json_bytes) && fits(json_values, limits.json_values)
        && fits(records, limits.records) && fits(wire_bytes, limits.wire_bytes)
        && fits(buffered_bytes, limits.buffered_bytes);
}

} // namespace corvantic::companion
