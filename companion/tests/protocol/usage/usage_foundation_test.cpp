/*
 * Checks the building blocks of the usage protocol: the production resource limits, the cutting of
 * text to a UTF-8 byte budget, the three-member summary record, and the accepted forms of
 * identifiers, colours, icon keys and dates. The checks run largely from tables whose label is
 * printed on failure, so a broken row can be found by name. Several bounds are tested both at the
 * limit and one step past it, so moving such a limit breaks a row here. The tests share no mutable
 * state and can run in any order.
 */
#include "companion/protocol/usage/bounded_utf8_text_preview.h"
#include "companion/protocol/usage/detail/usage_summary_triplet.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// The limit tests work from the real policy, so their literal numbers must change together with
// it.
constexpr Usage_resource_limits production = k_usage_read_production_policy.limits;

TEST(Usage_resource_limits, production_policy_is_enabled_and_valid)
{
    EXPECT_TRUE(k_usage_read_production_policy.enabled);
    EXPECT_TRUE(production.valid());
    // The numbers are written out so that a change of policy has to be made here as well. Their
    // order is JSON bytes, JSON values, records, wire bytes, buffered bytes.
    EXPECT_EQ(
        production, (Usage_resource_limits { 2'097'152, 65'536, 2'048, 2'097'152, 2'097'152 }));
}

// Each field in turn set to zero, in limits and in a zero accounting.
TEST(Usage_resource_limits, a_zero_bound_admits_nothing)
{
    // Pointers to members let one loop body reach each bound by itself. A bound added to the
    // struct has to be added here too, or it goes untested.
    std::uint64_t Usage_resource_limits::* const fields[] = { &Usage_resource_limits::json_bytes,
        &Usage_resource_limits::json_values, &Usage_resource_limits::records,
        &Usage_resource_limits::wire_bytes, &Usage_resource_limits::buffered_bytes };
    for (auto const field : fields) {
        // A fresh copy per round leaves the other bounds at their production values, so only the
        // zeroed one can cause the refusal.
        Usage_resource_limits limits = production;
        limits.*field = 0;
        EXPECT_FALSE(limits.valid());
        // Nothing used against a zero bound would pass a plain comparison, 0 <= 0, so within has
        // to refuse limits that are not valid as well.
        EXPECT_FALSE(Usage_resource_accounting {}.within(limits));
    }
    EXPECT_FALSE(Usage_resource_accounting {}.within(Usage_resource_limits {}));
}

TEST(Usage_resource_limits, totals_may_reach_but_not_pass_their_bounds)
{
    struct Case {
        char const* label;
        Usage_resource_accounting accounting;
        bool within;
    };
    // The rows from "one byte too many" to "buffered bytes over" pass one bound by exactly one and
    // leave the other totals at zero, so the refusal belongs to that total. The last row holds the
    // greatest 64-bit value, which would wrap to a small number if a check added to it before
    // comparing.
    Case const cases[] = {
        { "empty", {}, true },
        { "every total at its bound", { 2'097'152, 65'536, 2'048, 2'097'152, 2'097'152 }, true },
        { "one byte too many", { 2'097'153, 0, 0, 0, 0 }, false },
        { "one value too many", { 0, 65'537, 0, 0, 0 }, false },
        { "one record too many", { 0, 0, 2'049, 0, 0 }, false },
        { "wire bytes over", { 0, 0, 0, 2'097'153, 0 }, false },
        { "buffered bytes over", { 0, 0, 0, 0, 2'097'153 }, false },
        { "largest total", { UINT64_MAX, 0, 0, 0, 0 }, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.accounting.within(production), c.within) << c.label;
}

// One budget and the preview it must give. The budget is signed because negative values are
// accepted input, and utf8_bytes is the size of the whole text, not of the part kept.
struct Preview_case {
    char const* label;
    QString text;
    std::int64_t budget;
    QString expected;
    std::int64_t utf8_bytes;
    bool complete;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Preview_case. Without it a failing parameter would be shown as raw bytes.
void PrintTo(Preview_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Text_preview : public testing::TestWithParam<Preview_case> { };

TEST_P(Text_preview, keeps_the_longest_whole_prefix)
{
    Preview_case const& c = GetParam();
    // One equality covers the text, the size and the flag. With budget 2 the second character
    // would end at byte 3, so only "a" is kept, yet the size still reads 6 and the flag is false.
    EXPECT_EQ(bounded_utf8_text_preview(c.text, c.budget),
        (Bounded_utf8_text_preview { c.expected, c.utf8_bytes, c.complete }));
}

// "a\u00e9xyz" is five characters in six bytes, the second taking two.
INSTANTIATE_TEST_SUITE_P(Budgets, Text_preview,
    testing::Values(
        Preview_case { "cut inside the two-byte character", u"a\u00e9xyz"_s, 2, u"a"_s, 6, false },
        Preview_case { "cut after it", u"a\u00e9xyz"_s, 3, u"a\u00e9"_s, 6, false },
        Preview_case { "exact fit", u"a\u00e9xyz"_s, 6, u"a\u00e9xyz"_s, 6, true },
        Preview_case { "ample budget", u"a\u00e9xyz"_s, 1'024, u"a\u00e9xyz"_s, 6, true },
        Preview_case { "zero budget", u"a\u00e9xyz"_s, 0, QString(), 6, false },
        Preview_case { "negative budget", u"a\u00e9xyz"_s, -1, QString(), 6, false },
        Preview_case { "empty text, negative budget", QString(), -5, QString(), 0, true },
        Preview_case { "four-byte character not split", u"ab\U0001F600"_s, 5, u"ab"_s, 6, false },
        Preview_case {
            "three-byte characters", u"\u4e2d\u6587\u5b57"_s, 8, u"\u4e2d\u6587"_s, 9, false }));

// For every budget across a text of one-, two-, three- and four-byte characters, the preview is
// a prefix within the budget that one more character would overflow.
TEST(Text_preview, is_maximal_for_every_budget)
{
    // The characters take 1, 2, 3, 4, 1, 2, 4 and 3 bytes, 20 in all, so the loop runs budgets
    // from 0 to 21 and lands inside each multi-byte character.
    QString const text = u"a\u00e9\u4e2d\U0001F600b\u00e9\U0001F600\u4e2d"_s;
    auto const whole = static_cast<std::int64_t>(text.toUtf8().size());
    for (std::int64_t budget = 0; budget <= whole + 1; ++budget) {
        Bounded_utf8_text_preview const preview = bounded_utf8_text_preview(text, budget);
        auto const kept = static_cast<std::int64_t>(preview.text.toUtf8().size());
        // Fatal on failure, because the steps below index the text by the length of the preview,
        // which makes sense only for a prefix.
        ASSERT_TRUE(text.startsWith(preview.text)) << budget;
        EXPECT_LE(kept, budget);
        EXPECT_EQ(preview.utf8_bytes, whole);
        EXPECT_EQ(preview.complete, preview.text == text);
        if (!preview.complete) {
            // QString counts UTF-16 units, and a character beyond U+FFFF takes two, so the next
            // whole character may be two units long. With budget 9 the preview holds 6 bytes;
            // adding the four-byte character makes 10, which is over.
            qsizetype const next = text.at(preview.text.size()).isHighSurrogate() ? 2 : 1;
            QString const longer = text.left(preview.text.size() + next);
            EXPECT_GT(longer.toUtf8().size(), budget) << budget;
        }
    }
}

// Builds a record whose members share the prefix "name". An undefined argument leaves its key out,
// since QJsonObject does not store undefined values; the "display missing" row is made that way.
QJsonObject triplet(QJsonValue display, QJsonValue complete, QJsonValue utf8_bytes)
{
    return { { "name_display"_L1, display }, { "name_complete"_L1, complete },
        { "name_utf8_bytes"_L1, utf8_bytes } };
}

// Code::none marks a record that must pass.
struct Triplet_case {
    char const* label;
    QJsonObject record;
    Code code;
};

TEST(Summary_triplet, keeps_its_bounded_truth)
{
    QString const path = u"snapshot.usage.accounts[2]"_s;
    // Sits exactly on the display bound; the row that appends one x goes over it by a single byte.
    QString const wide = QString(512, QChar(0x00e9)); // 1,024 bytes
    // Absent or wrongly typed members give invalid_field_type; well-typed values that contradict
    // each other or break a bound give field_out_of_range. A true flag needs the count to equal
    // the bytes shown, so "Team" with 9 fails, while a false flag accepts a count equal to or
    // above them: 4 passes and 3 does not. The count must be whole, though 4.0 counts as 4. In the
    // U+0000 row flag and count agree on three bytes, so the character itself is what is refused.
    Triplet_case const cases[] = {
        { "complete", triplet(u"Team"_s, true, 4), Code::none },
        { "cut", triplet(u"Te"_s, false, 4), Code::none },
        { "false flag with an equal count", triplet(u"Team"_s, false, 4), Code::none },
        { "1,024 bytes shown", triplet(wide, false, 5'000), Code::none },
        { "count written as 4.0", triplet(u"Team"_s, true, 4.0), Code::none },
        { "display missing", triplet(QJsonValue::Undefined, true, 0), Code::invalid_field_type },
        { "flag a number", triplet(u"Team"_s, 1, 4), Code::invalid_field_type },
        { "count a string", triplet(u"Team"_s, true, u"4"_s), Code::invalid_field_type },
        { "complete but longer", triplet(u"Team"_s, true, 9), Code::field_out_of_range },
        { "1,025 bytes shown", triplet(wide + u'x', false, 5'000), Code::field_out_of_range },
        { "count 3.5", triplet(u"Team"_s, false, 3.5), Code::field_out_of_range },
        { "count below the display", triplet(u"Team"_s, false, 3), Code::field_out_of_range },
        { "negative count", triplet(QString(), false, -1), Code::field_out_of_range },
        { "lone surrogate", triplet(QString(QChar(0xD800)), false, 3), Code::field_out_of_range },
        { "U+0000", triplet(u"a\0b"_s, true, 3), Code::field_out_of_range },
    };
    for (Triplet_case const& c : cases) {
        Protocol_error const error = detail::check_summary_triplet(c.record, u"name", path);
        // Stays a default error for Code::none, so accepted rows go through the same equality as
        // refused ones.
        Protocol_error expected;
        // Each refusal code has one fixed message, and both must carry back the path handed in,
        // which tells the caller which record failed.
        if (c.code == Code::invalid_field_type)
            expected = refusal(c.code, path, u"summary triplet is invalid"_s);
        else if (c.code == Code::field_out_of_range)
            expected = refusal(c.code, path, u"summary does not preserve its bounded truth"_s);
        EXPECT_EQ(error, expected) << c.label;
    }
}

TEST(Summary_triplet, written_triplets_pass_the_check)
{
    // Covers an empty text, one that fits and one of 2,100 bytes that has to be cut. Writer and
    // checker are tied together here: changing the rules of one alone breaks this test.
    for (QString const& text : { QString(), u"short"_s, QString(700, QChar(0x4e2d)) }) {
        QJsonObject record;
        detail::write_summary_triplet(record, u"error", text);
        EXPECT_TRUE(detail::check_summary_triplet(record, u"error", u"x"_s).ok());
        // The count describes the original text even when the display is cut, so the last text
        // gives 2,100 and not the size of what is shown.
        EXPECT_EQ(record.value("error_utf8_bytes"_L1).toInteger(), text.toUtf8().size());
        EXPECT_EQ(record.value("error_complete"_L1).toBool(), text.toUtf8().size() <= 1'024);
    }
}

// Gives 64 copies of one digit, the length an account identifier needs after its colon. The digit
// is not checked, so u'A' yields a run in the wrong case on purpose.
QString hex64(QChar digit = u'a')
{
    return QString(64, digit);
}

// The value is a QJsonValue and not a string, because the checks take raw JSON and must answer
// false for other types.
struct Form_case {
    char const* label;
    QJsonValue value;
    bool accepted;
};

TEST(Usage_text_forms, account_identifiers)
{
    // The 64 digits are those after the last colon, so the prefix may contain colons but may not
    // be empty. The over-long row has 200 + 1 + 64 = 265 bytes and a good tail, which leaves the
    // length as the reason for its refusal.
    Form_case const cases[] = {
        { "prefix, colon, 64 hex", u"claude:"_s + hex64(), true },
        { "colons inside the prefix", u"a:b:c:"_s + hex64(u'7'), true },
        // Decimal digits of any script count, as the desktop's own check has it.
        { "Arabic-Indic digit", u"claude:"_s + hex64().left(63) + QChar(0x0665), true },
        { "uppercase hex", u"claude:"_s + hex64(u'A'), false },
        { "63 digits", u"claude:"_s + hex64().left(63), false },
        { "65 digits", u"claude:"_s + hex64() + u'a', false },
        { "colon first", u":"_s + hex64(), false },
        { "no colon", hex64(), false },
        { "longer than 256 bytes", QString(200, u'p') + u':' + hex64(), false },
        { "not a string", 5, false },
    };
    for (Form_case const& c : cases)
        EXPECT_EQ(detail::is_usage_account_identifier(c.value), c.accepted) << c.label;
}

TEST(Usage_text_forms, bounded_identifiers_colours_icon_keys_and_dates)
{
    // The limit counts UTF-8 bytes, not characters: 128 two-byte characters make 256 and pass, and
    // one more letter does not.
    Form_case const identifiers[] = {
        { "plain", u"launcher-1"_s, true },
        { "256 bytes", QString(128, QChar(0x00e9)), true },
        { "257 bytes", QString(128, QChar(0x00e9)) + u'x', false },
        { "empty", QString(), false },
        { "U+0000", u"a\0"_s, false },
        { "lone surrogate", QString(QChar(0xDC00)), false },
        { "a number", 1, false },
    };
    for (Form_case const& c : identifiers)
        EXPECT_EQ(detail::is_bounded_identifier(c.value), c.accepted) << c.label;

    // The row without a hash has seven characters, like a good colour, so it fails on the missing
    // sign and not on its length.
    Form_case const colours[] = {
        { "uppercase hex", u"#A0B1FF"_s, true },
        { "lowercase hex", u"#a0b1ff"_s, false },
        { "no hash", u"A0B1FF0"_s, false },
        { "short", u"#A0B1F"_s, false },
    };
    for (Form_case const& c : colours)
        EXPECT_EQ(detail::is_accent_colour(c.value), c.accepted) << c.label;

    Form_case const icon_keys[] = {
        { "capability-like", u"provider.claude"_s, true },
        { "32 characters", QString(32, u'k'), true },
        { "33 characters", QString(33, u'k'), false },
        { "upper-case first", u"Claude"_s, false },
        { "empty", QString(), false },
    };
    for (Form_case const& c : icon_keys)
        EXPECT_EQ(detail::is_icon_key(c.value), c.accepted) << c.label;

    // A date must have the ten-character form and also exist in the calendar: 2024 has a 29
    // February and 2025 has not.
    Form_case const dates[] = {
        { "ISO date", u"2025-02-28"_s, true },
        { "leap day", u"2024-02-29"_s, true },
        { "no leap day", u"2025-02-29"_s, false },
        { "one-digit month", u"2025-2-28"_s, false },
        { "with a time", u"2025-02-28T00:00:00"_s, false },
        { "a number", 20250228, false },
    };
    for (Form_case const& c : dates)
        EXPECT_EQ(detail::calendar_date(c.value).has_value(), c.accepted) << c.label;
}

} // namespace
} // namespace corvantic::companion
