#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// One local interface on which the locator may speak.
struct Locator_interface {
    QString name;
    QHostAddress local_address;
    std::int32_t prefix_length = 0;
    QHostAddress destination_address; // where queries go: the subnet broadcast address
    bool is_up = false;
    bool is_running = false;

    friend bool operator==(Locator_interface const&, Locator_interface const&) = default;
};

// Addresses are the same when they compare equal and carry the same scope id.
[[nodiscard]] bool same_locator_address(QHostAddress const& a, QHostAddress const& b);

// Up and running, named, both addresses of one protocol, and a prefix that fits that protocol.
[[nodiscard]] bool is_usable_locator_interface(Locator_interface const& interface);

// The usable members of `interfaces`, in input order, each once.
[[nodiscard]] QList<Locator_interface>
eligible_locator_interfaces(QList<Locator_interface> const& interfaces);

// Whether `source` lies in the subnet of one of the usable `interfaces`.
[[nodiscard]] bool locator_source_is_eligible(QHostAddress const& source,
                                              QList<Locator_interface> const& interfaces);

} // namespace corvantic::companion
