/*
 * Pins one spelling per 64-bit value: parse_canonical_decimal returns the number or nothing, and
 * is_canonical_decimal must agree with it on each text.
 */
#include "companion/protocol/json/canonical_decimal.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

TEST(Canonical_decimal, accepts_plain_renderings_up_to_the_largest_value)
{
    struct Case {
        QStringView text;
        std::uint64_t value;
    };
    // The last row is 2^64-1, the largest value that fits the result.
    Case const accepted[] = {
        {u"0", 0},
        {u"1", 1},
        {u"42", 42},
        {u"18446744073709551615", 18'446'744'073'709'551'615ULL},
    };
    for (Case const& c : accepted) {
        EXPECT_EQ(parse_canonical_decimal(c.text), c.value) << c.text.toString().toStdString();
        EXPECT_TRUE(is_canonical_decimal(c.text));
    }
}

TEST(Canonical_decimal, refuses_every_other_spelling)
{
    // 18446744073709551616 is 2^64, which would wrap to 0 if overflow went unnoticed. The last two
    // texts are digits five outside ASCII, which QChar::isDigit would take.
    for (QStringView refused : {u"", u"00", u"05", u"+5", u"-5", u"-0", u" 5", u"5 ", u"5.0",
                                u"1e3", u"0x10", u"18446744073709551616",
                                u"99999999999999999999", u"\u0665", u"\uff15"}) {
        EXPECT_FALSE(parse_canonical_decimal(refused).has_value())
            << refused.toString().toStdString();
        EXPECT_FALSE(is_canonical_decimal(refused));
    }
}

} // namespace
} // namespace corvantic::companion
