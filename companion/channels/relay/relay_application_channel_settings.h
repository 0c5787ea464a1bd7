#pragma once

#include "companion/channels/relay/relay_environment.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// Which end of a relay route a channel is. The phone starts the Noise handshake.
enum class Relay_role : std::int32_t {
    desktop = 0,
    phone = 1,
};

struct Relay_application_channel_settings {
    std::int32_t role = static_cast<std::int32_t>(Relay_role::phone); // 0 or 1
    std::int32_t environment = 1; // Relay_environment: 1 or 2
    QByteArray route_id; // exactly 32 bytes
    QString binding_label; // 1 to 65,535 bytes of UTF-8
    QString peer_installation_id; // reported by application_ready
    std::uint32_t admission_timeout_ms = 60'000; // 1 to 60,000
    std::uint32_t provisional_timeout_ms = 60'000; // 1 to 60,000
    std::uint32_t record_timeout_ms = 120'000; // 1 to 120,000
    std::uint32_t inactivity_timeout_ms = 30'000; // 1 to 30,000
    // How long a closing desktop's peer_close may wait for lane-2 credit, at most until the
    // lease ends.
    std::uint32_t close_notice_window_ms = 1'000;
};

// Everything but the socket and the key, which the channel checks itself.
[[nodiscard]] bool is_valid_relay_channel_settings(
    Relay_application_channel_settings const& settings);

} // namespace corvantic::companion
