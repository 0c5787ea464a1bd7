/*
 * Accepts or refuses a relay channel's settings as a whole, testing role, environment, route id,
 * label and timeouts against fixed bounds without changing them.
 */
#include "companion/channels/relay/relay_application_channel_settings.h"

#include "companion/channels/relay/relay_frames.h"

namespace corvantic::companion {

namespace {

constexpr qsizetype maximum_binding_label_bytes = 65'535;

bool is_within(std::uint32_t value, std::uint32_t maximum) noexcept
{
    // Zero is refused too, so a timeout can't be switched off by setting it to 0.
    return value >= 1 && value <= maximum;
}

} // namespace

bool is_valid_relay_channel_settings(Relay_application_channel_settings const& settings)
{
    // Measured in UTF-8 bytes, not QString's UTF-16 units: 30,000 three-byte characters make
    // 90,000 bytes and are refused.
    qsizetype const label_bytes = settings.binding_label.toUtf8().size();
    return (settings.role == 0 || settings.role == 1)
        && is_valid_relay_environment(Relay_environment { settings.environment })
        && settings.route_id.size() == relay_nonce_bytes && label_bytes >= 1
        && label_bytes <= maximum_binding_label_bytes
        && is_within(settings.admission_timeout_ms, 60'000)
        && is_within(settings.provisional_timeout_ms, 60'000)
        && is_within(settings.record_timeout_ms, 120'000)
        && is_within(settings.inactivity_timeout_ms, 30'000);
}

} // namespace corvantic::companion
