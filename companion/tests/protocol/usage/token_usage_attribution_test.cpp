/*
 * Checks three things about token usage: how a date attribution is decoded from a loosely typed
 * map, how its flags become an explanatory paragraph, and how the breakdown table maps its entries
 * to struct members. The decoding test builds its maps with two small helpers and compares whole
 * attribution values, with the fallback expected for refused input. The explanation test starts
 * from the same flags and composes its expected text from shared sentence constants. The breakdown
 * test stands apart from both and works through member pointers.
 */
#include "companion/protocol/usage/token_usage_attribution.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <gtest/gtest.h>
#include <limits>

namespace corvantic {
namespace {

using namespace Qt::StringLiterals;

using Attribution = token_usage_date_attribution_t;

// The flags stand in the order event date, accumulated date, unknown date, metadata unavailable,
// so the fallback has just the last one set. That keeps refused input distinct from a valid map
// whose four flags are all false.
constexpr Attribution fallback { false, false, false, true };

// Builds the four-member form, without metadata_unavailable. The version is a QVariant rather than
// an int so that a case can pass 1.0, 1ULL, a text or a boolean and so test the type as well as
// the value.
QVariantMap attribution_map(
    QVariant version, bool event_date, bool accumulated_date, bool unknown_date)
{
    return QVariantMap { { u"version"_s, version }, { u"event_date"_s, event_date },
        { u"accumulated_date"_s, accumulated_date }, { u"unknown_date"_s, unknown_date } };
}

// Works on its own copy of the map, so event_only can serve several cases unchanged. Inserting an
// existing key replaces its value: event_date leaves the map at four members, while
// metadata_unavailable brings it to five.
QVariantMap with(QVariantMap map, QString const& name, QVariant value)
{
    map.insert(name, value);
    return map;
}

TEST(Token_usage_date_attribution, decodes_only_the_exact_version_1_form)
{
    struct Case {
        char const* label;
        QVariant value;
        Attribution expected;
    };
    QVariantMap const event_only = attribution_map(1, true, false, false);
    // The version is judged as a number: 1, 1.0 and 1ULL pass, but the text "1" and true are
    // refused although QVariant could convert both to 1. The row with a flag missing has "other"
    // in place of unknown_date, so it still counts four members and a check of the size alone
    // would accept it.
    Case const cases[] = {
        { "event date", event_only, { true, false, false, false } },
        { "all four flags false",
            with(attribution_map(1, false, false, false), u"metadata_unavailable"_s, false),
            { false, false, false, false } },
        { "metadata unavailable too",
            with(attribution_map(1, false, true, true), u"metadata_unavailable"_s, true),
            { false, true, true, true } },
        { "version 1.0", attribution_map(1.0, true, false, false), { true, false, false, false } },
        { "version as an unsigned", attribution_map(1ULL, true, false, false),
            { true, false, false, false } },
        { "as the transport converts JSON",
            QJsonDocument::fromJson(
                R"({"version":1,"event_date":false,"accumulated_date":true,"unknown_date":false})")
                .object()
                .toVariantMap(),
            { false, true, false, false } },
        { "absent", QVariant(), fallback },
        { "not a map", QVariant(u"event"_s), fallback },
        { "version as a string", attribution_map(u"1"_s, true, false, false), fallback },
        { "version as a boolean", attribution_map(true, true, false, false), fallback },
        { "version 1.5", attribution_map(1.5, true, false, false), fallback },
        { "version -1", attribution_map(-1, true, false, false), fallback },
        { "version 2", attribution_map(2, true, false, false), fallback },
        { "version infinite",
            attribution_map(std::numeric_limits<double>::infinity(), true, false, false),
            fallback },
        { "flag as the number 1", with(event_only, u"event_date"_s, 1), fallback },
        { "metadata flag as a string", with(event_only, u"metadata_unavailable"_s, u"true"_s),
            fallback },
        { "a sixth member",
            with(with(event_only, u"metadata_unavailable"_s, false), u"extra"_s, true), fallback },
        { "a fifth member of another name", with(event_only, u"extra"_s, true), fallback },
        { "a flag missing",
            QVariantMap { { u"version"_s, 1 }, { u"event_date"_s, true },
                { u"accumulated_date"_s, true }, { u"other"_s, true } },
            fallback },
    };
    for (Case const& c : cases)
        EXPECT_EQ(decode_token_usage_date_attribution(c.value), c.expected) << c.label;
}

QString const event_sentence = u"Event/turn usage is assigned to its recorded event date."_s;
QString const accumulated_sentence =
    u"Accumulated usage is assigned to its source record's date, which may be the latest "
    u"conversation activity; earlier event dates are not reconstructed."_s;
QString const unknown_sentence = u"Some stored records do not establish whether their date is "
                                 u"an event date or accumulated conversation attribution."_s;
QString const unavailable_sentence = u"Date attribution is unavailable for some usage."_s;
// Starts with a space because the cases append it straight to the last sentence.
QString const closing =
    u" Source date conventions are retained; days are not normalized to one time zone."_s;

TEST(Token_usage_date_attribution, explains_the_flags_in_one_paragraph)
{
    struct Case {
        char const* label;
        Attribution attribution;
        QString expected;
    };
    // A single flag gives its sentence alone; two or more put "Mixed date attribution." in front
    // and keep the sentences in flag order. Without a flag the text is empty, and even the closing
    // sentence is left out.
    Case const cases[] = {
        { "no flag", {}, QString() },
        { "the fallback", fallback, unavailable_sentence + closing },
        { "event date only", { true, false, false, false }, event_sentence + closing },
        { "event and accumulated", { true, true, false, false },
            u"Mixed date attribution. "_s + event_sentence + u' ' + accumulated_sentence
                + closing },
        { "unknown and unavailable", { false, false, true, true },
            u"Mixed date attribution. "_s + unknown_sentence + u' ' + unavailable_sentence
                + closing },
        { "every flag", { true, true, true, true },
            u"Mixed date attribution. "_s + event_sentence + u' ' + accumulated_sentence + u' '
                + unknown_sentence + u' ' + unavailable_sentence + closing },
    };
    for (Case const& c : cases)
        EXPECT_EQ(token_usage_date_explanation(c.attribution), c.expected) << c.label;
}

TEST(Token_usage_breakdown, keeps_its_four_categories_in_order)
{
    using namespace token_usage_breakdown_detail;
    // A fatal assertion, because the lines below index the table up to 3.
    ASSERT_EQ(k_fields.size(), 4u);
    EXPECT_EQ(k_fields[0].key, u"input_tokens"_s);
    EXPECT_EQ(k_fields[1].key, u"output_tokens"_s);
    EXPECT_EQ(k_fields[2].key, u"cache_read_input_tokens"_s);
    EXPECT_EQ(k_fields[3].key, u"cache_creation_input_tokens"_s);

    // Each entry reaches its own two members and no other category's.
    token_usage_breakdown_t breakdown;
    for (std::size_t i = 0; i < k_fields.size(); ++i) {
        breakdown.*k_fields[i].tokens = 10 + i;
        breakdown.*k_fields[i].known = true;
    }
    // The aggregate alternates a token count with its known flag. If entries 0 and 1 were swapped,
    // the first counter would hold 11 instead of 10 and the comparison would fail.
    EXPECT_EQ(breakdown, (token_usage_breakdown_t { 10, true, 11, true, 12, true, 13, true }));
}

} // namespace
} // namespace corvantic
