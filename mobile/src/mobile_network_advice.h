#pragma once

#include "companion/locator/locator_interface.h"
#include "companion/locator/system_locator_interfaces.h"

#include <QList>
#include <QString>

// What the scanner screen says about the phone's network: its IPv4 addresses, and the networks
// the desktop should make its pairing code for.
namespace corvantic_mobile {

using corvantic::companion::Locator_interface;
using corvantic::companion::Locator_system_interface_diagnostic;

struct Mobile_network_advice {
    QString summary;
    QString advice;

    friend bool operator==(Mobile_network_advice const&, Mobile_network_advice const&) = default;
};

// The interfaces, in their order, whose system record (the first of the same name) says they can
// broadcast: the ones a desktop can find the phone on by local discovery.
[[nodiscard]] QList<Locator_interface> mobile_pairing_discoverable_interfaces(
    QList<Locator_interface> const& interfaces,
    QList<Locator_system_interface_diagnostic> const& diagnostics);

[[nodiscard]] Mobile_network_advice mobile_pairing_network_advice(
    QList<Locator_interface> const& interfaces);

} // namespace corvantic_mobile
