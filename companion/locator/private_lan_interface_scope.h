#pragma once

#include <QHash>
#include <QList>
#include <QNetworkInterface>

#include <cstdint>

namespace corvantic::companion {

// What an interface's place in the operating system's interface stack says about it.
enum class Private_lan_interface_scope : std::int32_t {
    unknown = 0,
    private_lan = 1,
    outside_private_lan = 2,
};

// One layer of an interface stack, as a platform that exposes its stack describes it.
struct Private_lan_interface_layer {
    std::uint32_t index = 0;
    bool private_lan_flag_a = false; // either flag makes the layer itself private LAN
    bool private_lan_flag_b = false;
    bool outside_flag = false; // outside, unless a lower layer decides otherwise
    QList<std::uint32_t> lower_indices;

    friend bool operator==(Private_lan_interface_layer const&,
                           Private_lan_interface_layer const&) = default;
};

using Private_lan_interface_scopes = QHash<std::uint32_t, Private_lan_interface_scope>;

// The scope of every interface index the platform knows; empty where the platform does not
// expose its interface stack, so every interface is `unknown`.
[[nodiscard]] Private_lan_interface_scopes system_private_lan_interface_scopes();

// The scope of every layer index reached from `layers`.
[[nodiscard]] Private_lan_interface_scopes
classify_private_lan_interfaces(QList<Private_lan_interface_layer> const& layers);

// Loopback, serial-line and point-to-point links, and interfaces known to be outside the private
// LAN, are never used.
[[nodiscard]] bool private_lan_interface_type_is_eligible(QNetworkInterface::InterfaceType type,
                                                          Private_lan_interface_scope scope);

} // namespace corvantic::companion
