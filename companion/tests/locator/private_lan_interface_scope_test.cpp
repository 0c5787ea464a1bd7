/*
 * Checks how interface layers are classed as private LAN, outside it or unknown, and which
 * interface types may be used with each class. The table test builds small stacks with layer() and
 * flagged(), runs classify_private_lan_interfaces over them and compares the whole map from index
 * to scope. The other tests call the eligibility rule and the system query directly.
 */
#include "companion/locator/private_lan_interface_scope.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Scope = Private_lan_interface_scope;

// A layer with its three flags off; lower lists the indexes it rests on, which need not exist in
// the stack.
Private_lan_interface_layer layer(std::uint32_t index, QList<std::uint32_t> lower = {})
{
    return {index, false, false, false, std::move(lower)};
}

// Takes the layer by value, so a case can wrap layer() and set its flags in one expression.
Private_lan_interface_layer flagged(Private_lan_interface_layer layer, bool a, bool b, bool outside)
{
    layer.private_lan_flag_a = a;
    layer.private_lan_flag_b = b;
    layer.outside_flag = outside;
    return layer;
}

TEST(Private_lan_interface_scope, layers_inherit_from_the_layers_they_rest_on)
{
    struct Case {
        char const* label;
        QList<Private_lan_interface_layer> layers;
        Private_lan_interface_scopes expected;
    };
    // The expected maps fix these rules. A layer's own private flag decides at once; otherwise one
    // private lower layer is enough. Outside needs the layer's own outside flag and no lower layer
    // that is anything but outside: {2, 9} with 2 outside and 9 missing gives unknown, while {9,
    // 2} with 2 private gives private_lan. A layer without flags on an outside one is unknown, and
    // a cycle ends as unknown instead of looping.
    Case const cases[] = {
        {"resting on a private layer",
         {layer(2, {1}), flagged(layer(1), true, false, false)},
         {{2, Scope::private_lan}, {1, Scope::private_lan}}},
        {"second private flag", {flagged(layer(1), false, true, false)}, {{1, Scope::private_lan}}},
        {"private flag outranks outside",
         {flagged(layer(1), true, false, true)},
         {{1, Scope::private_lan}}},
        {"outside without lower layers",
         {flagged(layer(1), false, false, true)},
         {{1, Scope::outside_private_lan}}},
        {"outside on a missing layer",
         {flagged(layer(1, {9}), false, false, true)},
         {{1, Scope::unknown}}},
        {"outside on outside",
         {flagged(layer(1, {2}), false, false, true), flagged(layer(2), false, false, true)},
         {{1, Scope::outside_private_lan}, {2, Scope::outside_private_lan}}},
        {"outside on private",
         {flagged(layer(1, {2}), false, false, true), flagged(layer(2), true, false, false)},
         {{1, Scope::private_lan}, {2, Scope::private_lan}}},
        {"no flags on outside",
         {layer(1, {2}), flagged(layer(2), false, false, true)},
         {{1, Scope::unknown}, {2, Scope::outside_private_lan}}},
        {"no flags, nothing below", {layer(1)}, {{1, Scope::unknown}}},
        {"a cycle", {layer(1, {2}), layer(2, {1})}, {{1, Scope::unknown}, {2, Scope::unknown}}},
        {"private after unknown wins",
         {flagged(layer(1, {9, 2}), false, false, true), flagged(layer(2), true, false, false)},
         {{1, Scope::private_lan}, {2, Scope::private_lan}}},
        {"the first private lower layer stops the walk",
         {flagged(layer(1, {2, 9}), false, false, true), flagged(layer(2), false, true, false)},
         {{1, Scope::private_lan}, {2, Scope::private_lan}}},
        {"unknown after outside",
         {flagged(layer(1, {2, 9}), false, false, true), flagged(layer(2), false, false, true)},
         {{1, Scope::unknown}, {2, Scope::outside_private_lan}}},
        {"the later layer of an index wins",
         {flagged(layer(1), true, false, false), flagged(layer(1), false, false, true)},
         {{1, Scope::outside_private_lan}}},
        {"a deep chain",
         {layer(1, {2}), layer(2, {3}), layer(3, {4}), flagged(layer(4), false, true, false)},
         {{1, Scope::private_lan},
          {2, Scope::private_lan},
          {3, Scope::private_lan},
          {4, Scope::private_lan}}},
        {"nothing", {}, {}},
    };
    // The label names the failing stack, since EXPECT_EQ lets the remaining cases run.
    for (Case const& c : cases)
        EXPECT_EQ(classify_private_lan_interfaces(c.layers), c.expected) << c.label;
}

TEST(Private_lan_interface_scope, type_and_scope_decide_eligibility)
{
    using Type = QNetworkInterface::InterfaceType;
    // These types are refused even when the scope is private_lan.
    for (Type type : {Type::Loopback, Type::Slip, Type::Ppp}) {
        for (Scope scope : {Scope::unknown, Scope::private_lan, Scope::outside_private_lan})
            EXPECT_FALSE(private_lan_interface_type_is_eligible(type, scope)) << type;
    }
    // An unknown scope still passes; only a scope known to be outside rules these types out.
    for (Type type : {Type::Unknown, Type::Ethernet, Type::Wifi, Type::Virtual}) {
        EXPECT_TRUE(private_lan_interface_type_is_eligible(type, Scope::unknown)) << type;
        EXPECT_TRUE(private_lan_interface_type_is_eligible(type, Scope::private_lan)) << type;
        EXPECT_FALSE(private_lan_interface_type_is_eligible(type, Scope::outside_private_lan))
            << type;
    }
}

TEST(Private_lan_interface_scope, this_platform_knows_no_interface_stack)
{
    // An empty map names no interface as outside, so scope excludes none here.
    EXPECT_TRUE(system_private_lan_interface_scopes().isEmpty());
}

} // namespace
} // namespace corvantic::companion
