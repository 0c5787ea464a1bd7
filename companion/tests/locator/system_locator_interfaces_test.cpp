/*
 * Checks how a list of system interfaces becomes the private IPv4 addresses to search from, each
 * with its broadcast destination. Hand-built lists go through
 * detail::private_lan_locator_interfaces with a scope map and an optional diagnostics list, and
 * the result is compared with entries written out by produced(). The last test calls the system
 * version on the real machine, where only properties of the result can be checked.
 */
#include "companion/locator/system_locator_interfaces.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using detail::Locator_system_address;
using detail::Locator_system_interface;
using Flag = QNetworkInterface::InterfaceFlag;

// Flags that let an interface qualify. The diagnostics test takes IsRunning or IsUp away, or adds
// IsLoopBack, and each change alone drops the interface.
QNetworkInterface::InterfaceFlags const up_running_broadcast =
    QNetworkInterface::InterfaceFlags(Flag::IsUp) | Flag::IsRunning | Flag::CanBroadcast;

// The prefix is passed on unchecked, so cases can hand in 0, -1 or 33.
Locator_system_address address(char const* ip, int prefix)
{
    return {QHostAddress(QString::fromLatin1(ip)), prefix};
}

Locator_system_interface ethernet(QString name, std::uint32_t index,
                                  QList<Locator_system_address> addresses)
{
    return {std::move(name), index, QNetworkInterface::Ethernet, up_running_broadcast,
            std::move(addresses)};
}

// The caller writes the destination out instead of having it computed from the prefix, so the
// subnet arithmetic under test is not repeated here.
Locator_interface produced(QString name, char const* ip, int prefix, char const* destination)
{
    return {std::move(name),
            QHostAddress(QString::fromLatin1(ip)),
            prefix,
            QHostAddress(QString::fromLatin1(destination)),
            true,
            true};
}

TEST(System_locator_interfaces, private_addresses_yield_their_subnet_broadcast)
{
    QList<Locator_system_interface> const system{
        ethernet(u"wlan0"_s, 3, {address("192.168.1.23", 24), address("fe80::1", 64)}),
        ethernet(u"eth0"_s, 4, {address("10.1.2.3", 8), address("172.20.0.5", 32)}),
        ethernet(u"eth1"_s, 5, {address("172.31.255.254", 12), address("172.16.0.1", 30)}),
    };
    QList<Locator_interface> const expected{
        produced(u"wlan0"_s, "192.168.1.23", 24, "192.168.1.255"),
        produced(u"eth0"_s, "10.1.2.3", 8, "10.255.255.255"),
        produced(u"eth0"_s, "172.20.0.5", 32, "172.20.0.5"),
        produced(u"eth1"_s, "172.31.255.254", 12, "172.31.255.255"),
        produced(u"eth1"_s, "172.16.0.1", 30, "172.16.0.3"),
    };
    EXPECT_EQ(detail::private_lan_locator_interfaces(system, {}, nullptr), expected);
}

TEST(System_locator_interfaces, diagnostics_count_what_does_not_qualify)
{
    auto with = [](Locator_system_interface interface, auto change) {
        change(interface);
        return interface;
    };
    // Only the last interface has an address that qualifies. Three of the cgnat addresses lie just
    // past a private range: 172.32 follows 172.16 to 172.31, 192.169 follows 192.168, and 11
    // follows 10. The unnamed interface would qualify but for its empty name.
    QList<Locator_system_interface> const system{
        {u"lo"_s,
         1,
         QNetworkInterface::Loopback,
         QNetworkInterface::InterfaceFlags(Flag::IsUp) | Flag::IsRunning | Flag::IsLoopBack,
         {address("127.0.0.1", 8), address("::1", 128)}},
        ethernet(u"cgnat"_s, 2,
                 {address("100.64.0.1", 10), address("172.32.0.1", 16), address("192.169.0.1", 16),
                  address("11.0.0.1", 8)}),
        ethernet(u"noprefix"_s, 3,
                 {address("192.168.5.5", 0), address("192.168.5.6", -1), address("10.0.0.1", 33)}),
        {u"ppp0"_s, 4, QNetworkInterface::Ppp, up_running_broadcast, {address("10.64.0.2", 32)}},
        {u"sl0"_s, 5, QNetworkInterface::Slip, up_running_broadcast, {address("10.65.0.2", 24)}},
        with(ethernet(u"cable"_s, 6, {address("192.168.7.2", 24)}),
             [](auto& i) { i.flags.setFlag(Flag::IsRunning, false); }),
        with(ethernet(u"down"_s, 7, {address("192.168.8.2", 24)}),
             [](auto& i) { i.flags.setFlag(Flag::IsUp, false); }),
        with(ethernet(u"flagged-loopback"_s, 8, {address("192.168.9.2", 24)}),
             [](auto& i) { i.flags |= Flag::IsLoopBack; }),
        ethernet(QString(), 9, {address("192.168.10.2", 24)}),
        ethernet(u"outside"_s, 10, {address("192.168.11.2", 24)}),
        ethernet(u"multicast"_s, 11, {address("224.0.0.1", 4), address("10.9.9.9", 24)}),
    };
    // Index 10 is dropped for its scope alone; its flags and address would qualify. Interfaces
    // without an entry are not taken as outside.
    Private_lan_interface_scopes const scopes{
        {10, Private_lan_interface_scope::outside_private_lan},
        {11, Private_lan_interface_scope::private_lan}};

    QList<Locator_system_interface_diagnostic> diagnostics(3); // stale entries are cleared
    QList<Locator_interface> const interfaces =
        detail::private_lan_locator_interfaces(system, scopes, &diagnostics);
    EXPECT_EQ(interfaces,
              (QList<Locator_interface>{produced(u"multicast"_s, "10.9.9.9", 24, "10.9.9.255")}));

    struct Counts {
        char const* name;
        bool is_loopback;
        int ipv4, with_prefix, private_ipv4;
    };
    // Dropped interfaces are counted too. All three noprefix addresses are private, but 0, -1 and
    // 33 do not count as prefixes, so with_prefix is 0. The ::1 of lo is not counted, and
    // flagged-loopback is a loopback by its flag although its type is Ethernet.
    Counts const expected[] = {
        {"lo", true, 1, 1, 0},         {"cgnat", false, 4, 4, 0},
        {"noprefix", false, 3, 0, 3},  {"ppp0", false, 1, 1, 1},
        {"sl0", false, 1, 1, 1},       {"cable", false, 1, 1, 1},
        {"down", false, 1, 1, 1},      {"flagged-loopback", true, 1, 1, 1},
        {"", false, 1, 1, 1},          {"outside", false, 1, 1, 1},
        {"multicast", false, 2, 2, 1},
    };
    // Eleven entries and not fourteen show that the three earlier ones are gone; a wrong size
    // stops here, before the loop indexes past the end.
    ASSERT_EQ(diagnostics.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        Locator_system_interface_diagnostic const& d = diagnostics[static_cast<qsizetype>(i)];
        Counts const& e = expected[i];
        EXPECT_EQ(d.name, QString::fromLatin1(e.name));
        EXPECT_EQ(d.interface_type, system[static_cast<qsizetype>(i)].type) << e.name;
        EXPECT_EQ(d.is_loopback, e.is_loopback) << e.name;
        EXPECT_EQ(d.ipv4_address_count, e.ipv4) << e.name;
        EXPECT_EQ(d.ipv4_prefix_count, e.with_prefix) << e.name;
        EXPECT_EQ(d.private_ipv4_count, e.private_ipv4) << e.name;
    }
    // Positions follow the order of system: 5 is cable, 6 down, 1 cgnat and 0 lo, so a case
    // inserted earlier shifts them.
    EXPECT_FALSE(diagnostics[5].is_running);
    EXPECT_TRUE(diagnostics[5].is_up);
    EXPECT_FALSE(diagnostics[6].is_up);
    EXPECT_TRUE(diagnostics[1].can_broadcast);
    EXPECT_FALSE(diagnostics[0].can_broadcast);
}

TEST(System_locator_interfaces, repeated_addresses_come_out_once)
{
    QList<Locator_system_interface> const system{
        ethernet(u"wlan0"_s, 3,
                 {address("192.168.1.23", 24), address("192.168.1.23", 24),
                  address("192.168.1.23", 16)}),
    };
    // Address and prefix together make an entry: the second /24 is dropped, while the /16 stays
    // with its own broadcast.
    EXPECT_EQ(
        detail::private_lan_locator_interfaces(system, {}, nullptr),
        (QList<Locator_interface>{produced(u"wlan0"_s, "192.168.1.23", 24, "192.168.1.255"),
                                  produced(u"wlan0"_s, "192.168.1.23", 16, "192.168.255.255")}));
}

TEST(System_locator_interfaces, the_system_list_gives_one_diagnostic_per_interface)
{
    QList<Locator_system_interface_diagnostic> diagnostics(2);
    QList<Locator_interface> const interfaces = system_private_lan_locator_interfaces(&diagnostics);
    // The interfaces are listed anew for this count and once more below, so they must stay the
    // same while the test runs.
    EXPECT_EQ(diagnostics.size(), QNetworkInterface::allInterfaces().size());
    // A machine without a qualifying address gives an empty list, which passes.
    for (Locator_interface const& interface : interfaces) {
        EXPECT_TRUE(is_usable_locator_interface(interface)) << interface.name.toStdString();
        EXPECT_EQ(interface.local_address.protocol(), QAbstractSocket::IPv4Protocol);
    }
    EXPECT_EQ(system_private_lan_locator_interfaces(nullptr), interfaces);
}

} // namespace
} // namespace corvantic::companion
