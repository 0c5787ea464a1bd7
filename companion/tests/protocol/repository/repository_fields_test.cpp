/*
 * Checks the readers that take one boolean, string or integer out of a JSON object, and the small
 * helpers for member sets, paths and hex digits. Most reader tests are tables: a row gives an
 * input and its outcome, and a loop runs each row under a SCOPED_TRACE so that a failure shows its
 * description. Refusals are matched down to field path and message, so a changed wording fails
 * here too. Accepted values are checked through the out pointer, which refused strings and
 * integers must leave as it was.
 */
#include "companion/protocol/repository/repository_fields.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Code = Protocol_error_code;
using Style = Repository_field_message_style;
using repository_fields::collection_reader;
using repository_fields::detail_reader;

// The readers get this parent path and the member name separately; a refusal must name the two
// joined, as in the constant below.
QString const path = u"records[4]"_s;
QString const field = u"records[4].value"_s;

enum class Method { boolean, string, integer };

// Calls the reader method for one row with limits that play no part, since a value of the wrong
// type must be refused as such whatever the bounds. No value is taken out, because each row that
// comes here expects a refusal.
Protocol_error read(
    repository_fields::Reader const& reader, Method method, QJsonObject const& object)
{
    switch (method) {
    case Method::boolean:
        return reader.boolean(object, "value", path, nullptr);
    case Method::string:
        return reader.string(object, "value", path, true, 16, 16);
    case Method::integer:
        return reader.integer(object, "value", path, 0, 10, nullptr);
    }
    return {};
}

// Every cell of the wording table: absent or of another type, under both styles.
struct Type_failure {
    std::string description;
    Method method;
    Style style;
    bool absent;
    Protocol_error expected;
};

TEST(Repository_field_reader, type_failures_are_worded_by_style)
{
    QString const missing = u"required field is missing"_s;
    QString const boolean = u"field must be a boolean"_s;
    QString const string = u"field must be a string"_s;
    // For a present value of the wrong type, only the integer wording depends on the style: "JSON
    // number" under distinguish_missing, "JSON integer" under name_expected_type.
    QString const number = u"field must be a JSON number"_s;
    QString const integer = u"field must be a JSON integer"_s;
    // An absent member has the missing_field code under both styles; only the message changes, so
    // code that tests for absence need not know the style.
    auto const absent = [&](QString message) {
        return refusal(Code::missing_field, field, message);
    };
    auto const wrong = [&](QString message) {
        return refusal(Code::invalid_field_type, field, message);
    };
    // Three methods, two styles, and absent or wrong give twelve rows, so a new method needs four
    // more.
    std::vector<Type_failure> const cases {
        { "absent boolean, collection", Method::boolean, Style::distinguish_missing, true,
            absent(missing) },
        { "absent boolean, detail", Method::boolean, Style::name_expected_type, true,
            absent(boolean) },
        { "wrong boolean, collection", Method::boolean, Style::distinguish_missing, false,
            wrong(boolean) },
        { "wrong boolean, detail", Method::boolean, Style::name_expected_type, false,
            wrong(boolean) },
        { "absent string, collection", Method::string, Style::distinguish_missing, true,
            absent(missing) },
        { "absent string, detail", Method::string, Style::name_expected_type, true,
            absent(string) },
        { "wrong string, collection", Method::string, Style::distinguish_missing, false,
            wrong(string) },
        { "wrong string, detail", Method::string, Style::name_expected_type, false, wrong(string) },
        { "absent integer, collection", Method::integer, Style::distinguish_missing, true,
            absent(missing) },
        { "absent integer, detail", Method::integer, Style::name_expected_type, true,
            absent(integer) },
        { "wrong integer, collection", Method::integer, Style::distinguish_missing, false,
            wrong(number) },
        { "wrong integer, detail", Method::integer, Style::name_expected_type, false,
            wrong(integer) },
    };
    for (Type_failure const& test : cases) {
        SCOPED_TRACE(test.description);
        repository_fields::Reader const reader(test.style);
        QJsonObject const absent_object { { u"other"_s, 1 } };
        // null counts as a present value of another type for every method.
        QJsonValue const wrong_value = test.method == Method::string ? QJsonValue(QJsonValue::Null)
            : test.method == Method::boolean                         ? QJsonValue(u"true"_s)
                                                                     : QJsonValue(u"1"_s);
        // The texts "true" and "1" look like what the reader wants, so a reader that converted
        // them would return no refusal and fail the row.
        QJsonObject const object =
            test.absent ? absent_object : QJsonObject { { u"value"_s, wrong_value } };
        EXPECT_EQ(read(reader, test.method, object), test.expected);
    }
}

TEST(Repository_field_reader, the_two_readers_have_their_styles)
{
    EXPECT_EQ(collection_reader.message_style, Style::distinguish_missing);
    EXPECT_EQ(detail_reader.message_style, Style::name_expected_type);
    // The member exists, so even the style that distinguishes missing members must report a type
    // failure and not missing_field.
    QJsonObject const null_boolean { { u"value"_s, QJsonValue::Null } };
    EXPECT_EQ(collection_reader.boolean(null_boolean, "value", path, nullptr),
        refusal(Code::invalid_field_type, field, u"field must be a boolean"_s));
}

// One string for the collection reader, with the code expected under the fixed limits of 8 UTF-16
// units and 13 UTF-8 bytes.
struct String_case {
    std::string description;
    QJsonValue value;
    bool allow_empty;
    Code expected; // none: accepted
};

TEST(Repository_field_reader, strings_are_bounded_in_units_and_bytes)
{
    // A high surrogate with no low one after it is not a Unicode scalar value and has no valid
    // UTF-8 form. Its 3 units are within the bound, so the refusal has to come from the scalar
    // check.
    QString const unpaired = QString(u"ab") + QChar(0xd800);
    QString const pair = QString::fromUcs4(U"\U0001F600"); // 2 units, 4 bytes
    // Each limit is broken alone in some row. Nine x are 9 units and 9 bytes, so the unit limit of
    // 8 stops them; seven two-byte characters are only 7 units but 14 bytes, so the byte limit of
    // 13 stops them.
    std::vector<String_case> const cases {
        { "empty where allowed", u""_s, true, Code::none },
        { "empty where not", u""_s, false, Code::field_out_of_range },
        { "unpaired surrogate", unpaired, true, Code::field_out_of_range },
        { "8 units at the bound", QString(8, u'x'), true, Code::none },
        { "9 units", QString(9, u'x'), true, Code::string_limit_exceeded },
        { "6 two-byte characters: 12 bytes", QString(6, QChar(0xe9)), true, Code::none },
        { "7 two-byte characters: 14 bytes", QString(7, QChar(0xe9)), true,
            Code::string_limit_exceeded },
        { "3 surrogate pairs: 6 units, 12 bytes", pair + pair + pair, true, Code::none },
        { "4 surrogate pairs: 8 units, 16 bytes", pair + pair + pair + pair, true,
            Code::string_limit_exceeded },
    };
    for (String_case const& test : cases) {
        SCOPED_TRACE(test.description);
        QJsonObject const object { { u"value"_s, test.value } };
        // A marker that equals no input in the table, so the checks below can tell a written value
        // from an untouched one.
        QString out = u"untouched"_s;
        Protocol_error const error =
            collection_reader.string(object, "value", path, test.allow_empty, 8, 13, &out);
        EXPECT_EQ(error.code, test.expected);
        if (test.expected == Code::none) {
            EXPECT_EQ(out, test.value.toString());
            continue;
        }
        EXPECT_EQ(out, u"untouched"_s);
        EXPECT_EQ(error.field, field);
        EXPECT_EQ(error.message,
            test.expected == Code::field_out_of_range ? u"field is not a permitted scalar string"_s
                                                      : u"field exceeds its string bound"_s);
    }
}

struct Integer_case {
    std::string description;
    double value;
    std::int64_t min;
    std::int64_t max;
    std::optional<std::int64_t> expected; // empty: refused
};

TEST(Repository_field_reader, integers_must_be_whole_and_within_bounds)
{
    constexpr std::int64_t safe = repository_fields::maximum_json_safe_integer;
    double const infinity = std::numeric_limits<double>::infinity();
    // The 2^63 row covers a rounding trap: the largest int64, 2^63 - 1, has no exact double and
    // becomes 2^63 when converted, so a plain comparison in doubles would let 2^63 through to a
    // cast that overflows. The 2^53 row is one above the JSON-safe maximum.
    std::vector<Integer_case> const cases {
        { "lower bound", 0, 0, 10, 0 },
        { "upper bound", 10, 0, 10, 10 },
        { "2.0 reads as 2", 2.0, 0, 10, 2 },
        { "fraction", 2.5, 0, 10, std::nullopt },
        { "below", -1, 0, 10, std::nullopt },
        { "above", 11, 0, 10, std::nullopt },
        { "2^53 - 1", static_cast<double>(safe), 0, safe, safe },
        { "2^53", 9'007'199'254'740'992.0, 0, safe, std::nullopt },
        { "negative bound", -5, -5, 5, -5 },
        { "2^63 under the widest bound", 0x1p63, 0, std::numeric_limits<std::int64_t>::max(),
            std::nullopt },
        { "infinity", infinity, 0, std::numeric_limits<std::int64_t>::max(), std::nullopt },
    };
    for (Integer_case const& test : cases) {
        SCOPED_TRACE(test.description);
        QJsonObject const object { { u"value"_s, test.value } };
        std::int64_t out = 77;
        Protocol_error const error =
            detail_reader.integer(object, "value", path, test.min, test.max, &out);
        // Tests whether a value is expected, not whether it is nonzero, so the lower-bound row
        // with 0 takes this branch.
        if (test.expected) {
            EXPECT_TRUE(error.ok()) << error.message.toStdString();
            EXPECT_EQ(out, *test.expected);
        } else {
            EXPECT_EQ(error,
                refusal(Code::field_out_of_range, field, u"field is outside its integer bound"_s));
            EXPECT_EQ(out, 77);
        }
    }
}

TEST(Repository_field_reader, booleans_are_read_out)
{
    bool out = false;
    EXPECT_TRUE(
        detail_reader.boolean(QJsonObject { { u"value"_s, true } }, "value", path, &out).ok());
    EXPECT_TRUE(out);
    EXPECT_EQ(detail_reader.boolean(QJsonObject { { u"value"_s, 1 } }, "value", path, &out),
        refusal(Code::invalid_field_type, field, u"field must be a boolean"_s));
}

// Order does not matter to has_exactly_members, but extra and absent members do. The list a, c has
// the right count and still fails, so comparing sizes is not enough.
TEST(Repository_member_sets, exact_members_and_paths)
{
    QJsonObject const object { { u"a"_s, 1 }, { u"b"_s, 2 } };
    EXPECT_TRUE(has_exactly_members(object, std::array { "a", "b" }));
    EXPECT_TRUE(has_exactly_members(object, std::array { "b", "a" }));
    EXPECT_FALSE(has_exactly_members(object, std::array { "a" }));
    EXPECT_FALSE(has_exactly_members(object, std::array { "a", "c" }));
    EXPECT_FALSE(has_exactly_members(object, std::array { "a", "b", "c" }));
    // The span type is written out because std::array cannot deduce an element type from empty
    // braces.
    EXPECT_TRUE(has_exactly_members(QJsonObject {}, std::span<char const* const> {}));
    EXPECT_FALSE(has_exactly_members(object, std::span<char const* const> {}));

    EXPECT_EQ(member_path(u"payload.branches[2]"_s, "name"), u"payload.branches[2].name"_s);
    EXPECT_EQ(item_path(u"payload.branches"_s, 2), u"payload.branches[2]"_s);
    EXPECT_TRUE(is_lowercase_hex(u"0123456789abcdef"));
    EXPECT_FALSE(is_lowercase_hex(u"ABC"));
    EXPECT_FALSE(is_lowercase_hex(u"g"));
}

} // namespace
} // namespace corvantic::companion
