/*
 * Maps pairing error codes and stages to their wire names by using the enum's number as an index
 * into a fixed table.
 */
#include "companion/pairing/pairing_error.h"

#include <array>

namespace corvantic::companion {

namespace {

// The order must follow the enum's numbers: window_expired is 9 and so the tenth entry. A new code
// needs its name at the same position and a larger size; too few names would leave null pointers
// at the end.
constexpr std::array<char const*, 18> code_names { "none", "invalid_request",
    "no_eligible_interface", "selection_unavailable", "server_unavailable", "listener_unavailable",
    "locator_unavailable", "qr_encoding_failed", "no_active_window", "window_expired",
    "source_rate_limited", "global_rate_limited", "authentication_failed", "device_limit_reached",
    "pending_credential_exists", "credential_not_found", "credential_revoked",
    "storage_unavailable" };

constexpr std::array<char const*, 13> stage_names { "none", "validation", "network_discovery",
    "network_selection", "server_availability", "listener_bind", "locator_bind", "locator_persist",
    "pairing_window", "pairing_request", "confirmation", "qr_encoding", "protected_storage" };

template <std::size_t N>
QString name_in(std::array<char const*, N> const& names, std::int32_t value)
{
    // The enums can hold numbers without an enumerator, so both ends are checked: stage 13 gives
    // "unknown".
    if (value < 0 || static_cast<std::size_t>(value) >= names.size())
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[static_cast<std::size_t>(value)]);
}

} // namespace

QString pairing_error_code_name(Pairing_error_code code)
{
    return name_in(code_names, static_cast<std::int32_t>(code));
}

QString pairing_error_stage_name(Pairing_error_stage stage)
{
    return name_in(stage_names, static_cast<std::int32_t>(stage));
}

} // namespace corvantic::companion
