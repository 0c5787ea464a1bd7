/*
 * Turns the phone's interface list into two sentences for the person pairing a desktop: which
 * addresses the phone has and which networks to choose on the desktop. One function narrows a list
 * to the interfaces that can broadcast. The other collects the distinct IPv4 addresses and
 * networks of the list it is given, sorts them so that the text does not depend on interface
 * order, and joins them. Neither keeps state between calls.
 */
#include "mobile/src/mobile_network_advice.h"

#include <QHostAddress>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvantic_mobile {

using namespace Qt::Literals::StringLiterals;

QList<Locator_interface> mobile_pairing_discoverable_interfaces(
    QList<Locator_interface> const& interfaces,
    QList<Locator_system_interface_diagnostic> const& diagnostics)
{
    QList<Locator_interface> discoverable;
    for (Locator_interface const& interface : interfaces) {
        auto const diagnostic = std::find_if(diagnostics.cbegin(), diagnostics.cend(),
            [&](Locator_system_interface_diagnostic const& d) { return d.name == interface.name; });
        // An interface without a record of its name is dropped, just like one that cannot
        // broadcast.
        if (diagnostic != diagnostics.cend() && diagnostic->can_broadcast)
            discoverable.append(interface);
    }
    return discoverable;
}

Mobile_network_advice mobile_pairing_network_advice(QList<Locator_interface> const& interfaces)
{
    QList<std::uint32_t> addresses;
    QList<std::pair<std::uint32_t, std::int32_t>> networks;
    for (Locator_interface const& interface : interfaces) {
        // The lower bound also protects the shift below: a prefix of 0 would shift a 32-bit value
        // by 32, which C++ leaves undefined.
        if (interface.local_address.protocol() != QAbstractSocket::IPv4Protocol
            || interface.prefix_length < 1 || interface.prefix_length > 32)
            continue;
        std::uint32_t const address = interface.local_address.toIPv4Address();
        if (!addresses.contains(address))
            addresses.append(address);
        std::uint32_t const mask = ~std::uint32_t { 0 } << (32 - interface.prefix_length);
        std::pair const network { address & mask, interface.prefix_length };
        if (!networks.contains(network))
            networks.append(network);
    }
    if (addresses.isEmpty())
        return { u"This phone is not on a local network"_s,
            u"Connect it to the same network as the desktop, then scan the pairing code."_s };

    std::sort(addresses.begin(), addresses.end());
    std::sort(networks.begin(), networks.end());
    QStringList address_texts;
    for (std::uint32_t const address : std::as_const(addresses))
        address_texts.append(QHostAddress(address).toString());
    // takeLast needs a non-empty list, which the early return ensures. Three addresses read "a, b
    // and c", a single one stands alone.
    QString const last = address_texts.takeLast();
    QString const address_list =
        address_texts.isEmpty() ? last : u"%1 and %2"_s.arg(address_texts.join(u", "_s), last);
    QStringList network_texts;
    for (auto const& [network, prefix] : std::as_const(networks))
        network_texts.append(u"%1/%2"_s.arg(QHostAddress(network).toString()).arg(prefix));
    return { u"This phone is on %1"_s.arg(address_list),
        u"On the desktop, choose the network whose address is in %1."_s.arg(
            network_texts.join(u" or "_s)) };
}

} // namespace corvantic_mobile
