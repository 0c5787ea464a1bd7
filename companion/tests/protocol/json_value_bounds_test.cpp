/*
 * Checks the bounds placed on JSON values that are already parsed into Qt types, and the measure
 * of how many bytes they take when written out. A string check, a walk that adds to the caller's
 * count and a validation that returns error, value count and encoded size are each called
 * directly. Refusals are compared as whole errors, so code, field and message must all match, and
 * a default-constructed error means acceptance. The encoded size stops at a fixed ceiling instead
 * of failing, and it is compared with the real output of Qt's compact writer.
 */
#include "companion/protocol/json/json_value_bounds.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <limits>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;

// Handed in with most calls and expected back in the refusals; the checks do not work out a field
// name of their own.
QString const field = QStringLiteral("payload");

QString text_of(std::initializer_list<char16_t> units)
{
    QString text;
    for (char16_t unit : units)
        text.append(QChar(unit));
    return text;
}

// The expected size includes the two quotes around the string.
struct String_case {
    char const* label;
    QString text;
    std::int64_t escaped_bytes;
};

void PrintTo(String_case const& c, std::ostream* out)
{
    *out << c.label;
}

class String_measure : public testing::TestWithParam<String_case> { };

TEST_P(String_measure, adds_the_escaped_size)
{
    // Starts at 100 to show that the size is added to a running total and does not replace it.
    std::int64_t bytes = 100;
    EXPECT_EQ(check_string_value(GetParam().text, 262'144, field, &bytes), Protocol_error {});
    EXPECT_EQ(bytes, 100 + GetParam().escaped_bytes);
}

INSTANTIATE_TEST_SUITE_P(Json_value_bounds, String_measure,
    testing::Values(String_case { "empty", QString(), 2 },
        String_case { "ascii", QStringLiteral("abc"), 5 },
        String_case { "quote and newline", QStringLiteral("\"\n"), 6 },
        String_case { "short escapes", QStringLiteral("\b\t\n\f\r\"\\"), 16 },
        String_case { "other control", text_of({ 0x01 }), 8 },
        String_case { "delete is plain", text_of({ 0x7F }), 3 },
        String_case { "slash is plain", QStringLiteral("/"), 3 },
        String_case { "two-byte", QStringLiteral("\u00e9"), 4 },
        String_case { "three-byte", QStringLiteral("\u20ac"), 5 },
        String_case { "surrogate pair", QStringLiteral("\U0001F600"), 6 }));

TEST(Json_value_bounds, string_length_bound)
{
    std::int64_t bytes = 0;
    EXPECT_EQ(
        check_string_value(QString(262'144, u'a'), 262'144, field, &bytes), Protocol_error {});
    // The quotes count towards the measure but not towards the bound, so a string of exactly the
    // permitted length is measured at two bytes more.
    EXPECT_EQ(bytes, 262'146);

    bytes = 7;
    EXPECT_EQ(check_string_value(QString(262'145, u'a'), 262'144, field, &bytes),
        refusal(Code::string_limit_exceeded, field,
            QStringLiteral("UTF-8 value exceeds 262144 bytes")));
    // A refused string leaves the running total as it was.
    EXPECT_EQ(bytes, 7);

    // The bound counts UTF-8 bytes, not code units.
    EXPECT_EQ(check_string_value(QString(3, QChar(0x20ac)), 9, field, nullptr), Protocol_error {});
    // Three euro signs are three code units but 9 bytes. The total may be null when only the check
    // is wanted.
    EXPECT_EQ(check_string_value(QString(3, QChar(0x20ac)), 8, field, nullptr),
        refusal(Code::string_limit_exceeded, field, QStringLiteral("UTF-8 value exceeds 8 bytes")));
}

TEST(Json_value_bounds, unpaired_surrogates_are_refused_before_the_length)
{
    Protocol_error const invalid = refusal(
        Code::invalid_message, field, QStringLiteral("string contains an invalid Unicode scalar"));
    // This string is also over the length bound, and its bad unit is the very last one, so the
    // whole text is examined before the length is reported.
    QString const too_long_with_high = QString(300'000, u'a') + text_of({ 0xD800 });
    EXPECT_EQ(check_string_value(too_long_with_high, 262'144, field, nullptr), invalid);
    EXPECT_EQ(check_string_value(text_of({ 0xDC00, 0xD800 }), 100, field, nullptr), invalid);
    EXPECT_EQ(check_string_value(text_of({ 0xD800, u'a' }), 100, field, nullptr), invalid);
    // The last two units form a valid pair, which leaves the first high surrogate alone.
    EXPECT_EQ(
        check_string_value(text_of({ 0xD800, 0xD800, 0xDC00 }), 100, field, nullptr), invalid);
}

TEST(Json_value_bounds, string_measure_saturates)
{
    // The six letters and their quotes would add 8 and pass the ceiling by 5. The total is held at
    // the ceiling and the string is still accepted.
    std::int64_t bytes = json_encoded_bytes_saturation - 3;
    EXPECT_EQ(check_string_value(QStringLiteral("abcdef"), 100, field, &bytes), Protocol_error {});
    EXPECT_EQ(bytes, json_encoded_bytes_saturation);
}

// Wraps the inner value in the given number of arrays, so nested_arrays(2) is [[true]]. The scalar
// in the middle is not a container and adds no depth.
QJsonValue nested_arrays(int containers, QJsonValue inner = QJsonValue(true))
{
    QJsonValue value = inner;
    for (int i = 0; i < containers; ++i)
        value = QJsonArray { value };
    return value;
}

QJsonValue nested_objects(int containers)
{
    QJsonValue value(1);
    for (int i = 0; i < containers; ++i)
        value = QJsonObject { { QStringLiteral("k"), value } };
    return value;
}

TEST(Json_value_bounds, depth)
{
    Protocol_error const too_deep =
        refusal(Code::json_depth_exceeded, field, QStringLiteral("JSON depth exceeds 32"));
    EXPECT_TRUE(validate_json_value_bounds(nested_arrays(32), 1, field).error.ok());
    EXPECT_EQ(validate_json_value_bounds(nested_arrays(33), 1, field).error, too_deep);
    EXPECT_TRUE(validate_json_value_bounds(nested_objects(32), 1, field).error.ok());
    EXPECT_EQ(validate_json_value_bounds(nested_objects(33), 1, field).error, too_deep);
    // The depth given is that of the value itself.
    EXPECT_TRUE(validate_json_value_bounds(nested_arrays(31), 2, field).error.ok());
    // Starting at depth 2, the innermost of 32 arrays is at depth 33.
    EXPECT_EQ(validate_json_value_bounds(nested_arrays(32), 2, field).error, too_deep);
    // Depth is checked for containers only, so a plain string passes even at depth 40.
    EXPECT_TRUE(
        validate_json_value_bounds(QJsonValue(QStringLiteral("deep")), 40, field).error.ok());
}

TEST(Json_value_bounds, value_count)
{
    // 1 + 31 inner arrays + 999,968 items: exactly a million values.
    QJsonArray outer;
    for (int i = 0; i < 31; ++i) {
        QJsonArray inner;
        // The first array takes 32,288 items and the other 30 take 32,256 each, which makes
        // 999,968. Each array stays under the limit of 32,768 items, so the total is the only
        // limit in play.
        int const items = i == 0 ? 32'288 : 32'256;
        for (int j = 0; j < items; ++j)
            inner.append(QJsonValue());
        outer.append(inner);
    }
    Json_value_validation_result const full = validate_json_value_bounds(outer, 1, field);
    EXPECT_TRUE(full.error.ok());
    EXPECT_EQ(full.json_values, 1'000'000);

    outer.append(QJsonValue());
    Json_value_validation_result const over = validate_json_value_bounds(outer, 1, field);
    EXPECT_EQ(over.error,
        refusal(
            Code::json_value_limit_exceeded, field, QStringLiteral("JSON exceeds 1000000 values")));
    // The counts are reset on failure, not left at the point where the walk stopped.
    EXPECT_EQ(over.json_values, 0);
    EXPECT_EQ(over.encoded_bytes, 0);
}

TEST(Json_value_bounds, walk_counts_across_values)
{
    // The count belongs to the caller and carries over between calls, so one limit can span
    // several values. The first null brings it to exactly a million and the second goes past it.
    std::int64_t values = 999'999;
    EXPECT_TRUE(walk_json_value_bounds(QJsonValue(), 1, field, values, nullptr).ok());
    EXPECT_EQ(values, 1'000'000);
    EXPECT_EQ(walk_json_value_bounds(QJsonValue(), 1, field, values, nullptr),
        refusal(
            Code::json_value_limit_exceeded, field, QStringLiteral("JSON exceeds 1000000 values")));
}

// The names differ, since inserting an existing name would replace the member and leave the object
// smaller than asked for.
QJsonObject object_of(int members)
{
    QJsonObject object;
    for (int i = 0; i < members; ++i)
        object.insert(QStringLiteral("m%1").arg(i), 0);
    return object;
}

QJsonArray array_of(int items)
{
    QJsonArray array;
    for (int i = 0; i < items; ++i)
        array.append(0);
    return array;
}

TEST(Json_value_bounds, members_and_items)
{
    EXPECT_TRUE(validate_json_value_bounds(object_of(256), 1, field).error.ok());
    EXPECT_EQ(validate_json_value_bounds(object_of(257), 1, field).error,
        refusal(Code::object_member_limit_exceeded, field,
            QStringLiteral("object exceeds 256 members")));
    EXPECT_TRUE(validate_json_value_bounds(array_of(32'768), 1, field).error.ok());
    EXPECT_EQ(validate_json_value_bounds(array_of(32'769), 1, field).error,
        refusal(
            Code::collection_limit_exceeded, field, QStringLiteral("array exceeds 32768 items")));
}

TEST(Json_value_bounds, numbers)
{
    Protocol_error const outside = refusal(Code::field_out_of_range, field,
        QStringLiteral("JSON integer is outside the signed 64-bit range"));
    Protocol_error const infinite =
        refusal(Code::field_out_of_range, field, QStringLiteral("JSON number must be finite"));
    // A double with no fraction is held to the integer range even when it was never written as an
    // integer, so 1e300 is refused although it is finite.
    EXPECT_EQ(validate_json_value_bounds(QJsonValue(1e300), 1, field).error, outside);
    // This is 2^63, the first value past the range, while -2^63 is among the accepted numbers
    // below because the signed range reaches one further down. Fractions such as 0.5 and 5e-324
    // are not held to the integer range.
    EXPECT_EQ(validate_json_value_bounds(QJsonValue(9'223'372'036'854'775'808.0), 1, field).error,
        outside);
    EXPECT_EQ(
        validate_json_value_bounds(QJsonValue(std::numeric_limits<double>::infinity()), 1, field)
            .error,
        infinite);
    EXPECT_EQ(
        validate_json_value_bounds(QJsonValue(std::numeric_limits<double>::quiet_NaN()), 1, field)
            .error,
        infinite);
    for (QJsonValue const& accepted : { QJsonValue(0.5), QJsonValue(-9'223'372'036'854'775'808.0),
             QJsonValue(1e18), QJsonValue(5e-324), QJsonValue(std::numeric_limits<qint64>::max()),
             QJsonValue(std::numeric_limits<qint64>::min()) })
        EXPECT_TRUE(validate_json_value_bounds(accepted, 1, field).error.ok())
            << accepted.toDouble();
}

TEST(Json_value_bounds, undefined_is_refused)
{
    // Differs from null, which is accepted as an ordinary value in the tests above.
    EXPECT_EQ(validate_json_value_bounds(QJsonValue(QJsonValue::Undefined), 1, field).error,
        refusal(Code::invalid_field_type, field,
            QStringLiteral("undefined JSON value is not allowed")));
}

TEST(Json_value_bounds, nested_errors_report_the_given_field)
{
    // The string that is too long sits three levels down, under "records" and "name", yet the
    // error names the field that was passed in and gives no path.
    QJsonObject const value { { QStringLiteral("records"),
        QJsonArray { QJsonObject { { QStringLiteral("name"), QString(262'145, u'x') } } } } };
    EXPECT_EQ(validate_json_value_bounds(value, 1, QStringLiteral("message")).error,
        refusal(Code::string_limit_exceeded, QStringLiteral("message"),
            QStringLiteral("UTF-8 value exceeds 262144 bytes")));

    // Member names are held to the same length bound as string values.
    QJsonObject const long_name { { QString(262'145, u'n'), true } };
    EXPECT_EQ(validate_json_value_bounds(long_name, 1, field).error,
        refusal(Code::string_limit_exceeded, field,
            QStringLiteral("UTF-8 value exceeds 262144 bytes")));
}

TEST(Json_value_bounds, small_measures)
{
    Json_value_validation_result const empty = validate_json_value_bounds(QJsonObject {}, 1, field);
    EXPECT_EQ(empty.encoded_bytes, 2);
    EXPECT_EQ(empty.json_values, 1);

    Json_value_validation_result const one =
        validate_json_value_bounds(QJsonObject { { QStringLiteral("a"), true } }, 1, field);
    // The text is {"a":true}: two braces, three bytes for the quoted name, one for the colon and
    // four for the literal. The name adds to the size but not to the count of values.
    EXPECT_EQ(one.encoded_bytes, 10);
    EXPECT_EQ(one.json_values, 2);
}

// The measure is the length of what the JSON writer produces, for every kind of value.
TEST(Json_value_bounds, measure_matches_the_compact_writer)
{
    QJsonArray numbers;
    for (double number : { 0.0, -0.0, 3.0, -17.0, 0.1, 1.5e3, 1e15, 1e16, 9.2e18,
             123456789012345678.0, -2.5e-8, 5e-324, 1.25e-300 })
        numbers.append(number);
    // The third number is 2^53 + 1, which a double cannot hold, so its digits come out right only
    // if it is kept as an integer.
    for (qint64 number : { qint64(0), qint64(-1), qint64(9'007'199'254'740'993),
             std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min() })
        numbers.append(number);
    QJsonObject const value {
        { QStringLiteral("numbers"), numbers },
        { QStringLiteral("parsed"),
            QJsonDocument::fromJson("[1.0, 1e2, 9223372036854775807, 0.25]").array() },
        { QStringLiteral("texts"),
            QJsonArray { QStringLiteral("plain"), QStringLiteral("\"quoted\" \\ / \t\n"),
                QStringLiteral("\u00e9\u20ac\U0001F600"), text_of({ 0x01, 0x1F, 0x7F, 0x80 }) } },
        { QStringLiteral("nested"),
            QJsonObject { { QStringLiteral("n"), QJsonValue() }, { QStringLiteral("t"), true },
                { QStringLiteral("f"), false }, { QStringLiteral("e"), QJsonArray {} },
                { QStringLiteral("o"), QJsonObject {} } } },
        { QStringLiteral("k\u00e9y \"q\""), 1 },
    };
    Json_value_validation_result const measured = validate_json_value_bounds(value, 1, field);
    ASSERT_EQ(measured.error, Protocol_error {});
    // Comparing with the writer itself ties the measure to its choices in number format and
    // escaping, which hand-computed sizes could miss.
    EXPECT_EQ(measured.encoded_bytes, QJsonDocument(value).toJson(QJsonDocument::Compact).size());
    // In order: the root, the numbers array and its 18 items, the parsed array and its 4, the
    // texts array and its 4, the nested object and its 5, and the last member. That makes 37.
    EXPECT_EQ(measured.json_values, 1 + 1 + 18 + 1 + 4 + 1 + 4 + 1 + 5 + 1);
}

TEST(Json_value_bounds, measure_saturates_above_a_standard_message)
{
    // Nine strings of 262,146 bytes with quotes, 8 commas and 2 brackets would take 2,359,324
    // bytes.
    QJsonArray big;
    for (int i = 0; i < 9; ++i)
        big.append(QString(262'144, u'x'));
    Json_value_validation_result const measured = validate_json_value_bounds(big, 1, field);
    EXPECT_TRUE(measured.error.ok());
    EXPECT_EQ(measured.encoded_bytes, json_encoded_bytes_saturation);
    // Only the size is held at the ceiling; the walk still counts the array and its nine strings.
    EXPECT_EQ(measured.json_values, 10);
}

} // namespace
} // namespace corvantic::companion
