/*
 * Turns the system's network interfaces into locator interfaces for private IPv4 subnets. The
 * system's list is first copied into plain records, and the selection works on those records
 * alone, so it can also run on records built by hand. Diagnostics are gathered in the same pass,
 * for refused interfaces as well as accepted ones.
 */
#include "companion/locator/system_locator_interfaces.h"

#include <QNetworkAddressEntry>

#include <utility>

namespace corvantic::companion {

namespace detail {

namespace {

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(QHostAddress const& address)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback()
        || address.isMulticast())
        return false;
    std::uint32_t const ip = address.toIPv4Address();
    return (ip & 0xff00'0000u) == 0x0a00'0000u || (ip & 0xfff0'0000u) == 0xac10'0000u
        || (ip & 0xffff'0000u) == 0xc0a8'0000u;
}

// Rejects the -1 of an unknown prefix and also 0, which would make `subnet_broadcast` shift a
// 32-bit value by 32, an undefined operation.
bool has_ipv4_prefix(Locator_system_address const& entry)
{
    return entry.prefix_length >= 1 && entry.prefix_length <= 32;
}

QHostAddress subnet_broadcast(QHostAddress const& address, std::int32_t prefix_length)
{
    std::uint32_t const mask = ~std::uint32_t{0} << (32 - prefix_length);
    return QHostAddress(address.toIPv4Address() | ~mask);
}

// Either the type or the flag is enough, so an interface marked in only one of the two ways is
// still caught.
bool is_loopback(Locator_system_interface const& interface)
{
    return interface.type == QNetworkInterface::Loopback
        || interface.flags.testFlag(QNetworkInterface::IsLoopBack);
}

bool is_eligible(Locator_system_interface const& interface,
                 Private_lan_interface_scopes const& scopes)
{
    bool const up_and_running = interface.flags.testFlag(QNetworkInterface::IsUp)
        && interface.flags.testFlag(QNetworkInterface::IsRunning);
    // An index missing from the map counts as unknown, so with an empty map the scope refuses
    // nothing.
    auto const scope = scopes.value(interface.index, Private_lan_interface_scope::unknown);
    return up_and_running && !is_loopback(interface)
        && private_lan_interface_type_is_eligible(interface.type, scope)
        && !interface.name.isEmpty();
}

// The address counters stay at zero here; the caller's loop over the addresses fills them.
Locator_system_interface_diagnostic diagnostic_of(Locator_system_interface const& interface)
{
    Locator_system_interface_diagnostic diagnostic;
    diagnostic.name = interface.name;
    diagnostic.interface_type = interface.type;
    diagnostic.is_up = interface.flags.testFlag(QNetworkInterface::IsUp);
    diagnostic.is_running = interface.flags.testFlag(QNetworkInterface::IsRunning);
    diagnostic.can_broadcast = interface.flags.testFlag(QNetworkInterface::CanBroadcast);
    diagnostic.is_loopback = is_loopback(interface);
    return diagnostic;
}

} // namespace

QList<Locator_system_interface> list_system_interfaces()
{
    QList<Locator_system_interface> interfaces;
    for (QNetworkInterface const& system : QNetworkInterface::allInterfaces()) {
        Locator_system_interface interface{system.name(),
                                           static_cast<std::uint32_t>(system.index()),
                                           system.type(),
                                           system.flags(),
                                           {}};
        for (QNetworkAddressEntry const& entry : system.addressEntries())
            interface.addresses.append({entry.ip(), entry.prefixLength()});
        interfaces.append(std::move(interface));
    }
    return interfaces;
}

QList<Locator_interface>
private_lan_locator_interfaces(QList<Locator_system_interface> const& interfaces,
                               Private_lan_interface_scopes const& scopes,
                               QList<Locator_system_interface_diagnostic>* diagnostics)
{
    // Cleared up front, so no records from an earlier call survive even when there are no
    // interfaces.
    if (diagnostics)
        diagnostics->clear();
    QList<Locator_interface> produced;
    for (Locator_system_interface const& interface : interfaces) {
        Locator_system_interface_diagnostic diagnostic = diagnostic_of(interface);
        // Eligibility is worked out once per interface and only gates the output, so the counters
        // below also cover refused interfaces.
        bool const eligible = is_eligible(interface, scopes);
        for (Locator_system_address const& entry : interface.addresses) {
            if (entry.ip.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            ++diagnostic.ipv4_address_count;
            if (has_ipv4_prefix(entry))
                ++diagnostic.ipv4_prefix_count;
            if (!is_private_ipv4(entry.ip))
                continue;
            // Counted before the prefix is looked at, so this can exceed the number of entries
            // with a valid prefix.
            ++diagnostic.private_ipv4_count;
            // An eligible interface is known to be up and running, which is why both flags are
            // written as true. The prefix test must come before the broadcast address is computed.
            if (eligible && has_ipv4_prefix(entry))
                produced.append({interface.name, entry.ip, entry.prefix_length,
                                 subnet_broadcast(entry.ip, entry.prefix_length), true, true});
        }
        if (diagnostics)
            diagnostics->append(std::move(diagnostic));
    }
    // The final filter drops repeated entries, such as an address the system lists twice on one
    // interface with the same prefix.
    return eligible_locator_interfaces(produced);
}

} // namespace detail

QList<Locator_interface>
system_private_lan_locator_interfaces(QList<Locator_system_interface_diagnostic>* diagnostics)
{
    // The system is asked anew on each call, so a caller learns of changed interfaces only by
    // calling again.
    return detail::private_lan_locator_interfaces(
        detail::list_system_interfaces(), system_private_lan_interface_scopes(), diagnostics);
}

} // namespace corvantic::companion
