/*
 * Decides which local interfaces the locator may use and whether a sender's address belongs to one
 * of them. Filtering and the source check share one usability test, so an interface that fails it
 * neither reaches the filtered list nor vouches for a source. Addresses are compared together with
 * their scope ids, because the same link-local IPv6 address can exist on several links.
 */
#include "companion/locator/locator_interface.h"

#include <algorithm>

namespace corvantic::companion {

namespace {

// The 0 leaves the allowed range 1 to 0 empty, so no prefix length passes for another protocol.
int maximum_prefix_length(QAbstractSocket::NetworkLayerProtocol protocol)
{
    switch (protocol) {
    case QAbstractSocket::IPv4Protocol:
        return 32;
    case QAbstractSocket::IPv6Protocol:
        return 128;
    default:
        return 0; // no other protocol qualifies
    }
}

// The up and running flags are left out: both entries have already passed the usability test, so
// the flags are true in each.
bool same_entry(Locator_interface const& a, Locator_interface const& b)
{
    return a.name == b.name && same_locator_address(a.local_address, b.local_address)
        && a.prefix_length == b.prefix_length
        && same_locator_address(a.destination_address, b.destination_address);
}

bool source_in_subnet(QHostAddress const& source, Locator_interface const& interface)
{
    if (interface.local_address.protocol() != source.protocol())
        return false;
    if (!source.isInSubnet(interface.local_address, interface.prefix_length))
        return false;
    if (source.protocol() != QAbstractSocket::IPv6Protocol)
        return true;
    // A local address without a scope accepts a source from any scope; otherwise the two must
    // match exactly.
    QString const scope = interface.local_address.scopeId();
    return scope.isEmpty() || source.scopeId() == scope;
}

} // namespace

bool same_locator_address(QHostAddress const& a, QHostAddress const& b)
{
    return a == b && a.scopeId() == b.scopeId();
}

bool is_usable_locator_interface(Locator_interface const& interface)
{
    if (!interface.is_up || !interface.is_running || interface.name.isEmpty())
        return false;
    if (interface.local_address.isNull() || interface.destination_address.isNull())
        return false;
    auto const protocol = interface.local_address.protocol();
    if (interface.destination_address.protocol() != protocol)
        return false;
    return interface.prefix_length >= 1
        && interface.prefix_length <= maximum_prefix_length(protocol);
}

QList<Locator_interface> eligible_locator_interfaces(QList<Locator_interface> const& interfaces)
{
    QList<Locator_interface> kept;
    for (Locator_interface const& interface : interfaces) {
        if (!is_usable_locator_interface(interface))
            continue;
        auto const same = [&](Locator_interface const& k) { return same_entry(k, interface); };
        // The first of several equal entries stays, which keeps the input order.
        if (std::none_of(kept.cbegin(), kept.cend(), same))
            kept.append(interface);
    }
    return kept;
}

bool locator_source_is_eligible(QHostAddress const& source,
                                QList<Locator_interface> const& interfaces)
{
    if (source.isNull())
        return false;
    return std::any_of(interfaces.cbegin(), interfaces.cend(), [&](Locator_interface const& i) {
        // Usability is tested first, so the subnet test sees only prefix lengths that fit the
        // protocol.
        return is_usable_locator_interface(i) && source_in_subnet(source, i);
    });
}

} // namespace corvantic::companion
