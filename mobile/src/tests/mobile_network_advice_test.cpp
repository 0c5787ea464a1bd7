/*
 * Checks the two steps that help a phone's user pair over a local network: wording the advice
 * about which desktop network to choose, and keeping the interfaces discovery can use. Both tests
 * run a table of cases, hand each row's input to the function under test and compare the whole
 * result, with the row's name traced so that a failure says which case broke. The expected texts
 * are put together by small helpers from addresses and networks written out by hand, so the
 * sorting, joining and masking under test are not repeated here.
 */
#include "mobile/src/mobile_network_advice.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;

// Up and running are set for each interface built here, so cases differ just in name, address and
// prefix length.
Locator_interface interface(QString const& name, QString const& address, int prefix)
{
    Locator_interface value;
    value.name = name;
    value.local_address = QHostAddress(address);
    value.prefix_length = prefix;
    value.is_up = true;
    value.is_running = true;
    return value;
}

Locator_interface on(QString const& address, int prefix)
{
    return interface(u"wlan0"_s, address, prefix);
}

QString const not_on_a_network = u"This phone is not on a local network"_s;
QString const connect_it =
    u"Connect it to the same network as the desktop, then scan the pairing code."_s;

QString summary(QString const& addresses)
{
    return u"This phone is on "_s + addresses;
}

QString advice(QString const& networks)
{
    return u"On the desktop, choose the network whose address is in "_s + networks + u"."_s;
}

TEST(Mobile_network_advice, names_the_addresses_and_networks_in_order)
{
    struct Case {
        char const* name;
        QList<Locator_interface> interfaces;
        Mobile_network_advice expected;
    };
    Case const cases[] = {
        { "none", {}, { not_on_a_network, connect_it } },
        { "one", { on(u"192.168.1.23"_s, 24) },
            { summary(u"192.168.1.23"_s), advice(u"192.168.1.0/24"_s) } },
        { "two, sorted by value", { on(u"192.168.1.23"_s, 24), on(u"10.0.0.5"_s, 8) },
            { summary(u"10.0.0.5 and 192.168.1.23"_s),
                advice(u"10.0.0.0/8 or 192.168.1.0/24"_s) } },
        { "three on one network",
            { on(u"10.0.0.4"_s, 24), on(u"10.0.0.2"_s, 24), on(u"10.0.0.3"_s, 24) },
            { summary(u"10.0.0.2, 10.0.0.3 and 10.0.0.4"_s), advice(u"10.0.0.0/24"_s) } },
        { "one address on two interfaces",
            { interface(u"wlan0"_s, u"10.1.1.1"_s, 24), interface(u"eth0"_s, u"10.1.1.1"_s, 24) },
            { summary(u"10.1.1.1"_s), advice(u"10.1.1.0/24"_s) } },
        { "networks by value", { on(u"10.1.2.5"_s, 24), on(u"10.1.2.6"_s, 16) },
            { summary(u"10.1.2.5 and 10.1.2.6"_s), advice(u"10.1.0.0/16 or 10.1.2.0/24"_s) } },
        { "equal networks by prefix", { on(u"10.0.0.1"_s, 16), on(u"10.0.0.2"_s, 8) },
            { summary(u"10.0.0.1 and 10.0.0.2"_s), advice(u"10.0.0.0/8 or 10.0.0.0/16"_s) } },
        { "the widest and the narrowest prefix", { on(u"200.1.2.3"_s, 1), on(u"172.16.5.4"_s, 32) },
            { summary(u"172.16.5.4 and 200.1.2.3"_s), advice(u"128.0.0.0/1 or 172.16.5.4/32"_s) } },
        { "only IPv6", { on(u"fe80::1"_s, 64), on(u"2001:db8::5"_s, 64) },
            { not_on_a_network, connect_it } },
        { "prefix 0 and prefix 33", { on(u"10.0.0.9"_s, 0), on(u"10.0.0.8"_s, 33) },
            { not_on_a_network, connect_it } },
        { "IPv6 beside IPv4", { on(u"fe80::1"_s, 64), on(u"192.168.7.7"_s, 16) },
            { summary(u"192.168.7.7"_s), advice(u"192.168.0.0/16"_s) } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Mobile_network_advice const result = mobile_pairing_network_advice(c.interfaces);
        EXPECT_EQ(result.summary, c.expected.summary);
        EXPECT_EQ(result.advice, c.expected.advice);
    }
}

TEST(Mobile_network_advice, keeps_the_interfaces_that_can_broadcast)
{
    auto const diagnostic = [](QString const& name, bool can_broadcast) {
        Locator_system_interface_diagnostic value;
        value.name = name;
        value.can_broadcast = can_broadcast;
        return value;
    };
    Locator_interface const wlan = interface(u"wlan0"_s, u"192.168.1.2"_s, 24);
    // Shares its name with the interface above, so a single diagnostic record has to admit both.
    Locator_interface const wlan_second = interface(u"wlan0"_s, u"10.0.0.2"_s, 8);
    Locator_interface const tunnel = interface(u"tun0"_s, u"10.8.0.2"_s, 24);
    Locator_interface const unnamed = interface(QString(), u"10.9.0.2"_s, 24);
    Locator_interface const upper = interface(u"WLAN0"_s, u"10.7.0.2"_s, 24);
    // No case supplies a record for this name, and an interface without a record is dropped.
    Locator_interface const unknown = interface(u"eth9"_s, u"10.6.0.2"_s, 24);

    struct Case {
        char const* name;
        QList<Locator_interface> interfaces;
        QList<Locator_system_interface_diagnostic> diagnostics;
        QList<Locator_interface> expected;
    };
    // An interface is kept when the first record with exactly its name can broadcast. With wlan0
    // recorded as false and then true, the later record changes nothing and the result is empty.
    Case const cases[] = {
        { "broadcast kept, point-to-point dropped, order kept", { tunnel, wlan, wlan_second },
            { diagnostic(u"wlan0"_s, true), diagnostic(u"tun0"_s, false) }, { wlan, wlan_second } },
        { "the first record of a name decides", { wlan },
            { diagnostic(u"wlan0"_s, false), diagnostic(u"wlan0"_s, true) }, {} },
        { "names compare exactly", { upper, unknown }, { diagnostic(u"wlan0"_s, true) }, {} },
        { "an empty name matches an empty name", { unnamed }, { diagnostic(QString(), true) },
            { unnamed } },
        { "no records", { wlan }, {}, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole lists checks the order of the kept interfaces as well as which ones they
        // are.
        EXPECT_EQ(mobile_pairing_discoverable_interfaces(c.interfaces, c.diagnostics), c.expected);
    }
}

} // namespace
} // namespace corvantic_mobile
