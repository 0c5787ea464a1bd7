#pragma once

#include "companion/locator/locator_interface.h"
#include "companion/locator/private_lan_interface_scope.h"

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// What the system reported about one interface, for the transport's log.
struct Locator_system_interface_diagnostic {
    QString name;
    QNetworkInterface::InterfaceType interface_type = QNetworkInterface::Unknown;
    bool is_up = false;
    bool is_running = false;
    bool can_broadcast = false;
    bool is_loopback = false;
    std::int32_t ipv4_address_count = 0;
    std::int32_t ipv4_prefix_count = 0; // IPv4 entries with a prefix length of 1 to 32
    std::int32_t private_ipv4_count = 0; // IPv4 entries in 10/8, 172.16/12 or 192.168/16

    friend bool operator==(Locator_system_interface_diagnostic const&,
                           Locator_system_interface_diagnostic const&) = default;
};

// The usable private-LAN IPv4 interfaces of the device, one per address, each with its subnet
// broadcast address as destination. `diagnostics`, when given, is cleared and then receives one
// record per system interface, in the system's order.
[[nodiscard]] QList<Locator_interface>
system_private_lan_locator_interfaces(QList<Locator_system_interface_diagnostic>* diagnostics);

namespace detail {

struct Locator_system_address {
    QHostAddress ip;
    std::int32_t prefix_length = -1; // -1 when the system does not know it
};

// One interface as the system lists it.
struct Locator_system_interface {
    QString name;
    std::uint32_t index = 0;
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    QNetworkInterface::InterfaceFlags flags;
    QList<Locator_system_address> addresses;
};

[[nodiscard]] QList<Locator_system_interface> list_system_interfaces();

// The selection of `system_private_lan_locator_interfaces` over given interface records.
[[nodiscard]] QList<Locator_interface>
private_lan_locator_interfaces(QList<Locator_system_interface> const& interfaces,
                               Private_lan_interface_scopes const& scopes,
                               QList<Locator_system_interface_diagnostic>* diagnostics);

} // namespace detail

} // namespace corvantic::companion
