#include "companion/locator/locator_interface.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

// Marks the interface up and running, so a caller that wants an unusable one clears a flag
// afterwards. An address that doesn't parse becomes a null QHostAddress without an error here.
Locator_interface ipv4(QString name, char const* address, int prefix, char const* destination)
{
    return {std::move(name),
            QHostAddress(QString::fromLatin1(address)),
            prefix,
            QHostAddress(QString::fromLatin1(destination)),
            true,
            true};
}

Locator_interface const home = ipv4(u"wlan0"_s, "192.168.1.23", 24, "192.168.1.255");

TEST(Locator_interface, usable_interfaces_need_flags_a_name_matching_addresses_and_a_prefix)
{
    // Works on a copy, so a change can't leak through home from one row to the next.
    auto changed = [](auto change) {
        Locator_interface interface = home;
        change(interface);
        return interface;
    };
    Locator_interface const ipv6{u"wlan0"_s, QHostAddress(u"fe80::1%wlan0"_s),
                                 64,         QHostAddress(u"ff02::1%wlan0"_s),
                                 true,       true};
    struct Case {
        char const* label;
        Locator_interface interface;
        bool usable;
    };
    Case const cases[] = {
        {"private IPv4", home, true},
        {"prefix 1", changed([](auto& i) { i.prefix_length = 1; }), true},
        {"prefix 32", changed([](auto& i) { i.prefix_length = 32; }), true},
        {"IPv6 prefix 128", changed([&](auto& i) {
             // The whole interface is replaced before the prefix is set, since 128 would be out of
             // range on the IPv4 home. Valid prefixes run from 1 to 32 for IPv4 and from 1 to 128
             // for IPv6.
             i = ipv6;
             i.prefix_length = 128;
         }),
         true},
        {"not up", changed([](auto& i) { i.is_up = false; }), false},
        {"not running", changed([](auto& i) { i.is_running = false; }), false},
        {"no name", changed([](auto& i) { i.name.clear(); }), false},
        {"null local address", changed([](auto& i) { i.local_address.clear(); }), false},
        {"null destination", changed([](auto& i) { i.destination_address.clear(); }), false},
        {"destination of the other protocol",
         changed([](auto& i) { i.destination_address = QHostAddress(u"ff02::1"_s); }), false},
        {"prefix 0", changed([](auto& i) { i.prefix_length = 0; }), false},
        {"negative prefix", changed([](auto& i) { i.prefix_length = -1; }), false},
        {"prefix 33 on IPv4", changed([](auto& i) { i.prefix_length = 33; }), false},
        {"prefix 129 on IPv6", changed([&](auto& i) {
             i = ipv6;
             i.prefix_length = 129;
         }),
         false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(is_usable_locator_interface(c.interface), c.usable) << c.label;
}

TEST(Locator_interface, eligible_interfaces_keep_order_and_drop_repeats)
{
    Locator_interface down = home;
    down.is_up = false;
    Locator_interface wider = home;
    wider.prefix_length = 16;
    Locator_interface renamed = home;
    renamed.name = u"wlan1"_s;
    Locator_interface const office = ipv4(u"eth0"_s, "10.1.2.3", 8, "10.255.255.255");

    // Four of the seven entries remain: down isn't usable, and the second home and second office
    // are repeats. First occurrences keep their order. wider and renamed each differ from home in
    // one field, which is enough to make them separate entries.
    QList<Locator_interface> const eligible =
        eligible_locator_interfaces({office, home, down, home, wider, renamed, office});
    EXPECT_EQ(eligible, (QList<Locator_interface>{office, home, wider, renamed}));
    EXPECT_TRUE(eligible_locator_interfaces({}).isEmpty());
    EXPECT_TRUE(eligible_locator_interfaces({down}).isEmpty());

    // Entries that differ only in the scope of an address are different entries.
    Locator_interface const scoped_a{
        u"wlan0"_s, QHostAddress(u"fe80::1%1"_s), 64, QHostAddress(u"ff02::1%1"_s), true, true};
    Locator_interface scoped_b = scoped_a;
    // The scope of the local address is the sole difference from scoped_a, so two entries remain
    // once the repeated scoped_a is dropped.
    scoped_b.local_address.setScopeId(u"2"_s);
    EXPECT_EQ(eligible_locator_interfaces({scoped_a, scoped_b, scoped_a}).size(), 2);
}

TEST(Locator_interface, sources_must_lie_in_a_usable_interfaces_subnet)
{
    Locator_interface const other_subnet = ipv4(u"wlan0"_s, "192.168.2.23", 24, "192.168.2.255");
    Locator_interface not_running = home;
    not_running.is_running = false;
    Locator_interface const link_local{u"wlan0"_s, QHostAddress(u"fe80::1%wlan0"_s),
                                       64,         QHostAddress(u"ff02::1%wlan0"_s),
                                       true,       true};
    Locator_interface const unscoped{
        u"eth0"_s, QHostAddress(u"fd00::1"_s), 64, QHostAddress(u"fd00::ffff"_s), true, true};
    struct Case {
        char const* label;
        char const* source;
        QList<Locator_interface> interfaces;
        bool eligible;
    };
    // One matching interface is enough. If its local address has a scope, the source must carry
    // the same one; if it has none, the source's scope is ignored, as fd00::2%eth9 shows. An
    // IPv4-mapped IPv6 source doesn't count as its IPv4 address.
    Case const cases[] = {
        {"same subnet", "192.168.1.40", {home}, true},
        {"the interface's own address", "192.168.1.23", {home}, true},
        {"other subnet", "192.168.1.40", {other_subnet}, false},
        {"second interface matches", "192.168.1.40", {other_subnet, home}, true},
        {"interface not usable", "192.168.1.40", {not_running}, false},
        {"outside every subnet", "10.0.0.9", {home}, false},
        {"no interfaces", "192.168.1.40", {}, false},
        {"IPv6 source on an IPv4 interface", "fe80::2", {home}, false},
        {"IPv4-mapped source", "::ffff:192.168.1.40", {home}, false},
        {"IPv6 with the interface's scope", "fe80::2%wlan0", {link_local}, true},
        {"IPv6 with another scope", "fe80::2%eth1", {link_local}, false},
        {"IPv6 without scope on a scoped interface", "fe80::2", {link_local}, false},
        {"IPv6 on an unscoped interface", "fd00::2%eth9", {unscoped}, true},
        {"IPv6 outside the prefix", "fd01::2", {unscoped}, false},
    };
    for (Case const& c : cases) {
        QHostAddress const source(QString::fromLatin1(c.source));
        // A literal that failed to parse would give a null source, which is refused anyway, so
        // rows expecting false would pass without testing their case.
        ASSERT_FALSE(source.isNull()) << c.label;
        EXPECT_EQ(locator_source_is_eligible(source, c.interfaces), c.eligible) << c.label;
    }
    EXPECT_FALSE(locator_source_is_eligible(QHostAddress(), {home}));
}

} // namespace
} // namespace corvantic::companion
