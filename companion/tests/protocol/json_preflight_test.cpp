/*
 * Drives a scanner that checks raw JSON bytes for syntax, UTF-8, number range, repeated member
 * names and size limits, and reports an error code, a message, the kind of the root and a count of
 * values. Inputs go through scan(), which supplies a common set of limits; tests of a single limit
 * copy that set and change a field. Tables of refused inputs feed one parameterised test, while
 * accepted inputs are looped over in their own tests. A recording observer turns the scanner's
 * callbacks into strings, so their exact order and content can be compared; the ids it hands back
 * decide which values have their content reported.
 */
#include "companion/protocol/json/json_preflight.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace corvantic {
namespace {

// The limits the companion message decoder uses.
Json_preflight_limits message_limits()
{
    // The values are matched by position, so their order has to follow the struct. Tests below
    // depend on a depth of 32, 256 members, 32,768 items, no byte order mark and the integer range
    // check being on; changing one of these here means changing the expected messages too.
    return {32, 1'000'000, 256, 32'768, 262'144, 128, false, true};
}

// Passes the input on with the common limits and no observer unless a test gives its own.
Json_preflight_result scan(QByteArray const& bytes,
                           Json_preflight_limits const& limits = message_limits(),
                           Json_preflight_observer* observer = nullptr)
{
    return preflight_json(bytes, limits, observer);
}

// Takes the length from the literal, so a zero byte inside it is kept. Built from a plain char
// pointer, the input of the raw NUL case would end at that byte and test an unterminated string
// instead.
QByteArray operator""_b(char const* text, std::size_t size)
{
    return QByteArray(text, static_cast<qsizetype>(size));
}

// One input with the exact code and message it must produce. Syntax and UTF-8 messages carry a
// byte offset, so these rows also pin down where the scanner stops.
struct Refusal {
    char const* label;
    QByteArray input;
    Json_preflight_error error;
    char const* message;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Refusal. Failures then show the label instead of a dump of the struct's bytes.
void PrintTo(Refusal const& refusal, std::ostream* out) { *out << refusal.label; }

class Refused_input : public testing::TestWithParam<Refusal> {};

// A failed scan must not give out partial results. For "{} x" the root object is complete before
// the error at byte 3, yet the root kind must still be other and the count 0.
TEST_P(Refused_input, fails_with_code_and_message)
{
    Refusal const& refusal = GetParam();
    Json_preflight_result const result = scan(refusal.input);
    EXPECT_EQ(result.error, refusal.error);
    EXPECT_EQ(result.message.toStdString(), refusal.message);
    EXPECT_EQ(result.root_kind, Json_root_kind::other);
    EXPECT_EQ(result.value_count, 0);
}

using E = Json_preflight_error;

// Offsets count from 0 and name the byte that cannot continue the text: in "[1,2,]" that is the
// bracket at byte 5. Input that ends too early is reported at its length, so "[1, 2" also gives 5.
// Surrogate escapes have their own positions: a high one with nothing after it fails at byte 7,
// just behind its digits, while a wrong second escape or a lone low one is reported at the first
// hex digit of that escape, bytes 9 and 3.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Refused_input,
    testing::Values(
        Refusal{"empty", ""_b, E::invalid_syntax, "invalid JSON syntax at byte 0"},
        Refusal{"whitespace only", " \t\r\n"_b, E::invalid_syntax, "invalid JSON syntax at byte 4"},
        Refusal{"byte order mark when not allowed", "\xEF\xBB\xBF{}"_b, E::invalid_syntax,
                "invalid JSON syntax at byte 0"},
        Refusal{"comma before bracket", "[1,2,]"_b, E::invalid_syntax, "invalid JSON syntax at byte 5"},
        Refusal{"comma before brace", "{\"a\":1,}"_b, E::invalid_syntax,
                "invalid JSON syntax at byte 7"},
        Refusal{"array closed by brace", "[1}"_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"object closed by bracket", "{\"a\":1]"_b, E::invalid_syntax,
                "invalid JSON syntax at byte 6"},
        Refusal{"missing colon", "{\"a\" 1}"_b, E::invalid_syntax, "invalid JSON syntax at byte 5"},
        Refusal{"unquoted name", "{a:1}"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"leading comma", "[,1]"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"unclosed array", "[1, 2"_b, E::invalid_syntax, "invalid JSON syntax at byte 5"},
        Refusal{"unclosed object after brace", "{"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"unterminated string", "\"abc"_b, E::invalid_syntax, "invalid JSON syntax at byte 4"},
        Refusal{"raw tab in string", "\"a\tb\""_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"raw NUL in string", "\"a\0b\""_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"bad escape letter", "\"\\x\""_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"short unicode escape", "\"\\u12\""_b, E::invalid_syntax, "invalid JSON syntax at byte 5"},
        Refusal{"non-hex unicode escape", "\"\\u12g4\""_b, E::invalid_syntax,
                "invalid JSON syntax at byte 5"},
        Refusal{"lone high surrogate", "\"\\uD800\""_b, E::invalid_syntax, "invalid JSON syntax at byte 7"},
        Refusal{"high surrogate then A", "\"\\uD800\\u0041\""_b, E::invalid_syntax,
                "invalid JSON syntax at byte 9"},
        Refusal{"lone low surrogate", "\"\\uDC00\""_b, E::invalid_syntax, "invalid JSON syntax at byte 3"},
        Refusal{"leading zero", "01"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"lone minus", "-"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"minus then letter", "[-a]"_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"digit and point", "1."_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"exponent without digits", "1e"_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"exponent sign without digits", "1e+"_b, E::invalid_syntax,
                "invalid JSON syntax at byte 3"},
        Refusal{"leading point", ".5"_b, E::invalid_syntax, "invalid JSON syntax at byte 0"},
        Refusal{"plus sign", "+1"_b, E::invalid_syntax, "invalid JSON syntax at byte 0"},
        Refusal{"literal cut off", "tru"_b, E::invalid_syntax, "invalid JSON syntax at byte 3"},
        Refusal{"literal misspelt", "trux"_b, E::invalid_syntax, "invalid JSON syntax at byte 3"},
        Refusal{"literal capitalised", "[Null]"_b, E::invalid_syntax, "invalid JSON syntax at byte 1"},
        Refusal{"trailing bytes", "{} x"_b, E::invalid_syntax, "invalid JSON syntax at byte 3"},
        Refusal{"two roots", "1 2"_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"number then letter", "12a"_b, E::invalid_syntax, "invalid JSON syntax at byte 2"},
        Refusal{"well-formed UTF-8 outside a string", "[\xC3\xA9]"_b, E::invalid_syntax,
                "invalid JSON syntax at byte 1"}));

// The offset is that of the first byte of the broken sequence, not of the byte that breaks it: C3
// 28 behind the quote is reported at byte 1 although 28 is byte 2. The last two rows put a broken
// byte where no value or text may stand, and there the UTF-8 error takes precedence over the
// syntax error. A well-formed character in such a place is a syntax error, as the table above
// shows.
INSTANTIATE_TEST_SUITE_P(
    Utf8, Refused_input,
    testing::Values(
        Refusal{"overlong NUL", "\"a\xC0\x80\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 2"},
        Refusal{"encoded surrogate", "\"\xED\xA0\x80\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"above U+10FFFF", "\"ab\xF4\x90\x80\x80\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 3"},
        Refusal{"lone continuation", "\"\x80\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"overlong three-byte", "\"\xE0\x80\xAF\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"bad lead F5", "\"\xF5\x80\x80\x80\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"cut off by the end", "\"\xE2\x82"_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"bad continuation", "\"\xC3\x28\""_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 1"},
        Refusal{"broken byte where syntax fails", "[1,\xFF]"_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 3"},
        Refusal{"broken byte after root", "{}\x80"_b, E::invalid_utf8,
                "message is not valid UTF-8 at byte 2"}));

// A number without fraction or exponent must fit a signed 64-bit integer, so 2^63 is refused while
// 2^63 - 1 is accepted further down. Numbers with an exponent are judged as doubles: overflow is
// refused, and so is a non-zero number so small that it would round to zero. These messages carry
// no byte offset.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Refused_input,
    testing::Values(
        Refusal{"int64 max plus one", "9223372036854775808"_b, E::number_out_of_range,
                "JSON integer is outside the signed 64-bit range"},
        Refusal{"int64 min minus one", "-9223372036854775809"_b, E::number_out_of_range,
                "JSON integer is outside the signed 64-bit range"},
        Refusal{"twenty digits", "[12345678901234567890]"_b, E::number_out_of_range,
                "JSON integer is outside the signed 64-bit range"},
        Refusal{"overflowing double", "1e400"_b, E::number_out_of_range,
                "JSON number is outside the finite range"},
        Refusal{"overflowing negative double", "-1.5e999"_b, E::number_out_of_range,
                "JSON number is outside the finite range"},
        Refusal{"underflowing double", "1e-400"_b, E::number_out_of_range,
                "JSON number is outside the finite range"},
        Refusal{"below half the smallest subnormal", "2e-324"_b, E::number_out_of_range,
                "JSON number is outside the finite range"}));

// Qt's reader refuses the same numbers, so nothing the scan admits fails to parse for its range,
// and a subnormal that does not round to zero is read as such by both.
TEST(Json_preflight, finite_range_agrees_with_qt_at_both_ends)
{
    // The smallest subnormal is 2^-1074, about 4.94e-324. At the other end, 1.7976931348623159e308
    // lies past the midpoint between the largest double and the next step up, so it would round to
    // infinity, whereas the same digits ending in 7 round to the largest double.
    double const smallest = std::numeric_limits<double>::denorm_min();
    double const largest = std::numeric_limits<double>::max();
    struct Case {
        QByteArray number;
        std::optional<double> value; // nothing: outside the finite range
    };
    Case const cases[] = {
        { "1e-400"_b, std::nullopt },
        { "2e-324"_b, std::nullopt },
        { "-2e-324"_b, std::nullopt },
        { "2.4703282292062327e-324"_b, std::nullopt }, // just below half the smallest subnormal
        { "2.4703282292062328e-324"_b, smallest }, // just above: rounds up to it
        { "5e-324"_b, smallest },
        { "4.9406564584124654e-324"_b, smallest },
        { "-4.9406564584124654E-324"_b, -smallest },
        { "0e-400"_b, 0.0 }, // zero written small is no underflow
        { "1.7976931348623157e308"_b, largest },
        { "1.7976931348623159e308"_b, std::nullopt },
        { "1e400"_b, std::nullopt },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.number.toStdString());
        // A JSON document in Qt has an array or object as its root, so the number is wrapped in an
        // array and both readers get the same bytes.
        Json_preflight_result const scanned = scan("[" + c.number + "]");
        QJsonParseError error {};
        QJsonDocument const document = QJsonDocument::fromJson("[" + c.number + "]", &error);
        if (c.value) {
            EXPECT_TRUE(scanned.ok()) << scanned.message.toStdString();
            // Stops the test here on a parse error, since the document would then hold no number
            // to compare.
            ASSERT_EQ(error.error, QJsonParseError::NoError);
            EXPECT_EQ(document.array().at(0).toDouble(), *c.value);
        } else {
            EXPECT_EQ(scanned.error, E::number_out_of_range);
            EXPECT_EQ(scanned.message, u"JSON number is outside the finite range");
            EXPECT_EQ(error.error, QJsonParseError::IllegalNumber);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Refused_input,
    testing::Values(
        Refusal{"repeated name", "{\"a\":1,\"a\":2}"_b, E::duplicate_member_name,
                "object contains a duplicate decoded member name"},
        Refusal{"name repeated with an escape", "{\"ab\":1,\"\\u0061b\":2}"_b,
                E::duplicate_member_name, "object contains a duplicate decoded member name"},
        Refusal{"escaped name repeated plainly", "{\"a\\/\":1,\"a/\":2}"_b,
                E::duplicate_member_name, "object contains a duplicate decoded member name"},
        Refusal{"name repeated after a nested object",
                "{\"a\":{\"a\":1,\"b\":2},\"b\":3,\"a\":4}"_b, E::duplicate_member_name,
                "object contains a duplicate decoded member name"}));

TEST(Json_preflight, accepted_inputs_and_their_root_kind)
{
    struct Case {
        QByteArray input;
        Json_root_kind root_kind;
        std::int64_t values;
    };
    // The count includes containers as well as scalars. In the nested object row it is the root,
    // the object under "a", its 1, the array, the object in it and its 2, which makes 6. The last
    // row has a precomposed letter beside the same letter built with a combining accent; they
    // decode to different bytes and so stay two names, and an empty name is allowed too.
    Case const cases[] = {
        {"{}"_b, Json_root_kind::object, 1},
        {"[]"_b, Json_root_kind::array, 1},
        {" \n[ ] \r\n\t"_b, Json_root_kind::array, 1},
        {"\"text\""_b, Json_root_kind::other, 1},
        {"-0"_b, Json_root_kind::other, 1},
        {"1E+2"_b, Json_root_kind::other, 1},
        {"null"_b, Json_root_kind::other, 1},
        {"9223372036854775807"_b, Json_root_kind::other, 1},
        {"-9223372036854775808"_b, Json_root_kind::other, 1},
        {"[true,false,null,0,-1.5e-3,\"\"]"_b, Json_root_kind::array, 7},
        {"{\"a\":{\"a\":1},\"b\":[{\"a\":2}]}"_b, Json_root_kind::object, 6},
        {"\"\\uD83D\\uDE00 \\u0000 \\\" \\/ \\b\\f\\n\\r\\t\""_b, Json_root_kind::other, 1},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\""_b, Json_root_kind::other, 1},
        {"{\"\xC3\xA9\":1,\"e\\u0301\":2,\"\":3}"_b, Json_root_kind::object, 4},
    };
    for (Case const& c : cases) {
        Json_preflight_result const result = scan(c.input);
        EXPECT_TRUE(result.ok()) << c.input.toStdString() << ": " << result.message.toStdString();
        EXPECT_EQ(result.root_kind, c.root_kind) << c.input.toStdString();
        EXPECT_EQ(result.value_count, c.values) << c.input.toStdString();
        EXPECT_TRUE(result.message.isEmpty());
        // An id of -1 stands for no classified value, which is what a successful scan reports.
        EXPECT_EQ(result.value_id, -1);
    }
}

TEST(Json_preflight, byte_order_mark_when_allowed_is_skipped_and_still_counted_in_offsets)
{
    Json_preflight_limits limits = message_limits();
    limits.allow_byte_order_mark = true;
    EXPECT_TRUE(scan("\xEF\xBB\xBF{}"_b, limits).ok());
    EXPECT_EQ(scan("\xEF\xBB\xBF{}"_b, limits).root_kind, Json_root_kind::object);
    // The mark fills bytes 0 to 2 and the bracket is byte 3, so the stray comma is byte 4 of the
    // input as it was given.
    EXPECT_EQ(scan("\xEF\xBB\xBF[,]"_b, limits).message, u"invalid JSON syntax at byte 4");
    // Only one mark is skipped.
    EXPECT_EQ(scan("\xEF\xBB\xBF\xEF\xBB\xBF{}"_b, limits).message, u"invalid JSON syntax at byte 3");
}

// Puts all openings before all closings, so repeated("[", "]", 3) gives "[[[]]]", an array nested
// three deep.
QByteArray repeated(QByteArray const& open, QByteArray const& close, int times)
{
    return open.repeated(times) + close.repeated(times);
}

// Gives each member its own name, for example {"m0":0,"m1":1} for a count of 2, so that a test of
// the member limit does not run into the check for repeated names.
QByteArray object_with_members(int count)
{
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"m" : "\"m") + QByteArray::number(i) + "\":" + QByteArray::number(i);
    return text + "}";
}

// Repeats one item, for example [0,0,0] for a count of 3. The item can be any JSON text, which
// later tests use to build arrays of like objects.
QByteArray array_with_items(int count, QByteArray const& item = "0")
{
    QByteArray text = "[";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + item;
    return text + "]";
}

TEST(Json_preflight, limits_hold_exactly_and_fail_one_past)
{
    EXPECT_TRUE(scan(repeated("[", "]", 32)).ok());
    Json_preflight_result const deep = scan(repeated("[", "]", 33));
    EXPECT_EQ(deep.error, E::depth_exceeded);
    EXPECT_EQ(deep.message, u"JSON depth exceeds 32");
    // The number inside the 32 objects adds no depth, as only containers are counted. One array
    // around them makes 33, which shows that arrays and objects share a single depth count.
    QByteArray const nested_objects = QByteArray("{\"a\":").repeated(32) + "1" + QByteArray("}").repeated(32);
    EXPECT_TRUE(scan(nested_objects).ok());
    EXPECT_EQ(scan("[" + nested_objects + "]").error, E::depth_exceeded);

    EXPECT_TRUE(scan(object_with_members(256)).ok());
    // The names are all different and the object is flat, so the member count is the one limit
    // this input can break.
    Json_preflight_result const wide = scan(object_with_members(257));
    EXPECT_EQ(wide.error, E::object_member_limit_exceeded);
    EXPECT_EQ(wide.message, u"object exceeds 256 members");

    EXPECT_TRUE(scan(array_with_items(32'768)).ok());
    Json_preflight_result const long_array = scan(array_with_items(32'769));
    EXPECT_EQ(long_array.error, E::array_item_limit_exceeded);
    EXPECT_EQ(long_array.message, u"array exceeds 32768 items");

    // With a limit of zero an empty array still passes and the first item fails. The limit
    // therefore applies to items met, not to the opening of an array.
    Json_preflight_limits no_items = message_limits();
    no_items.maximum_array_items = 0;
    EXPECT_TRUE(scan("[ ]"_b, no_items).ok());
    EXPECT_EQ(scan("[1]"_b, no_items).error, E::array_item_limit_exceeded);
    EXPECT_EQ(scan("[1]"_b, no_items).message, u"array exceeds 0 items");
}

TEST(Json_preflight, value_limit_counts_every_value_but_not_member_names)
{
    // The object, the array, 1, 2 and 3.
    Json_preflight_limits limits = message_limits();
    // Counting the names "a" and "b" as well would give 7, and the scan at the exact limit would
    // then fail.
    limits.maximum_values = 5;
    Json_preflight_result const exact = scan("{\"a\":[1,2],\"b\":3}"_b, limits);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.value_count, 5);
    limits.maximum_values = 4;
    Json_preflight_result const over = scan("{\"a\":[1,2],\"b\":3}"_b, limits);
    EXPECT_EQ(over.error, E::value_limit_exceeded);
    EXPECT_EQ(over.message, u"JSON exceeds 4 values");
}

TEST(Json_preflight, string_limit_counts_decoded_bytes)
{
    Json_preflight_limits limits = message_limits();
    limits.maximum_string_bytes = 4;
    struct Case {
        QByteArray input;
        bool accepted;
    };
    Case const cases[] = {
        {"\"abcd\""_b, true},
        {"\"abcde\""_b, false},
        {"\"ab\\u00e9\""_b, true},       // the escape counts 2
        {"\"abc\\u00e9\""_b, false},
        {"\"\\uD83D\\uDE00\""_b, true},  // a surrogate pair counts 4
        {"\"a\\uD83D\\uDE00\""_b, false},
        {"\"\xF0\x9F\x98\x80\""_b, true},
        {"\"a\xF0\x9F\x98\x80\""_b, false},
        {"\"\\n\\t\\\\\\\"\""_b, true},
        {"{\"abcd\":1}"_b, true},        // member names too
        {"{\"abcde\":1}"_b, false},
        {"{\"ab\\u00e9x\":1}"_b, false},
    };
    for (Case const& c : cases) {
        Json_preflight_result const result = scan(c.input, limits);
        if (c.accepted) {
            EXPECT_TRUE(result.ok()) << c.input.toStdString() << ": " << result.message.toStdString();
        } else {
            EXPECT_EQ(result.error, E::string_limit_exceeded) << c.input.toStdString();
            EXPECT_EQ(result.message, u"UTF-8 value exceeds 4 bytes");
        }
    }
}

TEST(Json_preflight, number_length_counts_the_sign)
{
    Json_preflight_limits limits = message_limits();
    limits.maximum_number_bytes = 4;
    EXPECT_TRUE(scan("-123"_b, limits).ok());
    EXPECT_TRUE(scan("1.25"_b, limits).ok());
    // The sign makes this five bytes. A number that is too long shares its error code with one out
    // of range, so the message is what tells the two apart.
    Json_preflight_result const result = scan("-1234"_b, limits);
    EXPECT_EQ(result.error, E::number_out_of_range);
    EXPECT_EQ(result.message, u"JSON number exceeds 4 bytes");
    EXPECT_EQ(result.value_id, -1);
}

TEST(Json_preflight, integer_range_check_can_be_turned_off)
{
    Json_preflight_limits limits = message_limits();
    // The first number below is 2^64, too big for a signed 64-bit integer but well within the
    // range of a double, so it passes once this check is off.
    limits.check_integer_range = false;
    // Raised so that the 401-digit number below reaches the range check and does not fail for its
    // length first. It equals 1e400, which is not finite as a double, and that check still applies
    // with the integer check off.
    limits.maximum_number_bytes = 1000;
    EXPECT_TRUE(scan("18446744073709551616"_b, limits).ok());
    EXPECT_EQ(scan("1" + QByteArray(400, '0'), limits).message,
              u"JSON number is outside the finite range");
}

TEST(Json_preflight, first_error_wins)
{
    // The member limit is hit before the later duplicate name and broken UTF-8.
    Json_preflight_limits limits = message_limits();
    limits.maximum_object_members = 1;
    // The second member breaks the limit of one and is a repeated name at once; the limit is
    // reported, so it is checked before the name is compared.
    EXPECT_EQ(scan("{\"a\":1,\"a\":\"\xFF\"}"_b, limits).error, E::object_member_limit_exceeded);
    // These two inputs hold the same two faults in opposite order. The code follows whichever
    // comes first in the text, so UTF-8 is checked as the scan goes along and not in a pass of its
    // own beforehand.
    EXPECT_EQ(scan("[\"\xFF\", 01]"_b).error, E::invalid_utf8);
    EXPECT_EQ(scan("[01, \"\xFF\"]"_b).error, E::invalid_syntax);
}

// Records what the scanner tells an observer, classifying members by a table of names.
class Recording_observer : public Json_preflight_observer {
public:
    QStringList events;
    // An id of -1 leaves a value unclassified: its name or index is still announced, but no
    // begin_value, string or number callback follows. Tests replace these two functions to pick
    // the values they want to hear about.
    std::function<long long(int, QByteArrayView)> member_ids = [](int, QByteArrayView) { return -1LL; };
    std::function<long long(int, long long)> item_ids = [](int, long long) { return -1LL; };

    // The id is the one given to the container when it was classified as a member or item, and -1
    // for the root, which nobody classifies.
    void begin_container(long long id, Json_root_kind kind) override
    {
        events << QStringLiteral("begin %1 %2").arg(kind == Json_root_kind::object ? "{" : "[").arg(id);
    }
    // Carries neither id nor kind, so an observer that needs to know which container closed must
    // keep its own stack.
    void end_container() override { events << QStringLiteral("end"); }
    // The depth is that of the object holding the member, 1 for the root's own members. The id
    // returned here comes back in the callbacks for that member's value.
    long long classify_member(int depth, QByteArrayView name) override
    {
        events << QStringLiteral("member %1 %2").arg(depth).arg(QString::fromUtf8(name));
        return member_ids(depth, name);
    }
    // The index starts at 0 and the depth is that of the array holding the item. The returned id
    // is used just as for a member.
    long long classify_array_item(int depth, long long index) override
    {
        events << QStringLiteral("item %1 %2").arg(depth).arg(index);
        return item_ids(depth, index);
    }
    void begin_value(long long id) override { events << QStringLiteral("value %1").arg(id); }
    // One string can arrive in several chunks, some of them empty, so an observer that wants the
    // whole text has to append chunks until end_string.
    void string_bytes(long long id, QByteArrayView chunk) override
    {
        events << QStringLiteral("bytes %1 <%2>").arg(id).arg(QString::fromUtf8(chunk));
    }
    void end_string(long long id) override { events << QStringLiteral("end_string %1").arg(id); }
    // The lexeme is the number as written, not a converted value: -2.5e1 arrives with its exponent
    // and is marked as real, although its value is a whole number.
    void number_value(long long id, QByteArrayView lexeme, bool is_integer) override
    {
        events << QStringLiteral("number %1 %2 %3")
                      .arg(id)
                      .arg(QString::fromUtf8(lexeme))
                      .arg(is_integer ? "integer" : "real");
    }
};

TEST(Json_preflight, observer_sees_containers_classifications_and_classified_content)
{
    Recording_observer observer;
    // Ids are given at depth 1 only, and "skip" gets none, so the expected list shows a name
    // without any content after it.
    observer.member_ids = [](int depth, QByteArrayView name) -> long long {
        if (depth == 1 && name == "type")
            return 1;
        if (depth == 1 && name == "list")
            return 2;
        if (depth == 1 && name == "n")
            return 3;
        return -1;
    };
    // Only the middle item of the list is classified. The empty object and the empty array around
    // it therefore begin with -1, yet their begin and end are still reported.
    observer.item_ids = [](int, long long index) -> long long { return index == 1 ? 10 : -1; };
    Json_preflight_result const result =
        scan("{\"type\":\"he\\u00e9\xC3\xA9z\",\"list\":[{},\"x\",[]],\"n\":-2.5e1,\"skip\":\"s\"}"_b,
             message_limits(), &observer);
    ASSERT_TRUE(result.ok()) << result.message.toStdString();
    // The string is cut at each character that is not plain: "he" is the run before the escape,
    // then comes the decoded escape, then an empty run because the raw two-byte character follows
    // at once, then that character, then "z". A classified container gets begin_value first and
    // begin_container with the same id after it, as "list" shows.
    QStringList const expected = {
        "begin { -1",
        "member 1 type", "value 1",
        "bytes 1 <he>", "bytes 1 <\u00e9>", "bytes 1 <>", "bytes 1 <\u00e9>", "bytes 1 <z>",
        "end_string 1",
        "member 1 list", "value 2", "begin [ 2",
        "item 2 0", "begin { -1", "end",
        "item 2 1", "value 10", "bytes 10 <x>", "end_string 10",
        "item 2 2", "begin [ -1", "end",
        "end",
        "member 1 n", "value 3", "number 3 -2.5e1 real",
        "member 1 skip",
        "end",
    };
    EXPECT_EQ(observer.events, expected);
}

TEST(Json_preflight, observer_gets_empty_chunks_and_literals_get_only_begin_value)
{
    Recording_observer observer;
    // Uses the index as id, so the first item has id 0. Zero is a real classification and brings
    // the full set of callbacks.
    observer.item_ids = [](int, long long index) { return index; };
    ASSERT_TRUE(scan("[\"\\n\",true,7,\"\"]"_b, message_limits(), &observer).ok());
    // The escape gives three chunks: the empty run before it, the decoded newline and the empty
    // run after it. An empty string still gives one empty chunk before its end. For true there is
    // only begin_value, so the observer is not told which literal it was.
    QStringList const expected = {
        "begin [ -1",
        "item 1 0", "value 0", "bytes 0 <>", "bytes 0 <\n>", "bytes 0 <>", "end_string 0",
        "item 1 1", "value 1",
        "item 1 2", "value 2", "number 2 7 integer",
        "item 1 3", "value 3", "bytes 3 <>", "end_string 3",
        "end",
    };
    EXPECT_EQ(observer.events, expected);
}

TEST(Json_preflight, out_of_range_number_reports_its_classification)
{
    Recording_observer observer;
    // The id lets the caller tell which value was out of range. The member "big" is classified as
    // 42 and that id is in the failed result; "small" is not classified, so the second scan
    // reports -1.
    observer.member_ids = [](int, QByteArrayView name) { return name == "big" ? 42LL : -1LL; };
    Json_preflight_result const result =
        scan("{\"big\":99999999999999999999}"_b, message_limits(), &observer);
    EXPECT_EQ(result.error, E::number_out_of_range);
    EXPECT_EQ(result.value_id, 42);
    EXPECT_EQ(scan("{\"small\":1e999}"_b, message_limits(), &observer).value_id, -1);
}

TEST(Json_preflight, depth_failure_comes_before_the_observer_hears_of_the_container)
{
    Recording_observer observer;
    Json_preflight_limits limits = message_limits();
    limits.maximum_depth = 1;
    EXPECT_EQ(scan("[[]]"_b, limits, &observer).error, E::depth_exceeded);
    // The inner array is still classified as item 0, but it is refused before its begin is
    // reported. No end follows for the outer array either, so after a failure an observer cannot
    // count on balanced begin and end calls.
    EXPECT_EQ(observer.events, (QStringList{"begin [ -1", "item 1 0"}));
}

TEST(Json_preflight, many_members_use_the_indexed_name_set)
{
    // Past the linear search: the duplicate is found among hundreds of names.
    QByteArray text = object_with_members(200);
    EXPECT_TRUE(scan(text).ok());
    // Takes off the closing brace so that another member can be added. The result has 201 members,
    // below the limit of 256, which leaves the repeated name as the sole reason to refuse it.
    text.chop(1);
    text += ",\"m137\":0}";
    EXPECT_EQ(scan(text).error, E::duplicate_member_name);
    // Sibling objects at one depth do not share names.
    EXPECT_TRUE(scan(array_with_items(100, object_with_members(40))).ok());
}

// Objects in an array that repeat the names of the object before them, and break off anywhere:
// a name repeated within one object is found however much of it repeats its sibling.
TEST(Json_preflight, like_objects_in_an_array_still_refuse_a_repeated_name)
{
    // Eighty members give the last rows objects much wider than the hand-written ones. The
    // repeated "m3" comes at the very end, after 80 names that match the sibling's, once in the
    // last object and once in the middle one.
    QByteArray const many = object_with_members(80);
    QByteArray many_with_repeat = many;
    many_with_repeat.chop(1);
    many_with_repeat += ",\"m3\":0}";
    struct Case {
        QByteArray input;
        bool accepted;
    };
    // In the fourth row the second object matches its sibling for "a" and "b" and then has "a"
    // where "c" stood, so names that match the earlier object must still count as seen in this
    // one. Rows with a nested object check that inner and outer names stay apart, even when the
    // inner object is shorter than its counterpart. The two long names differ in their last byte
    // only, so a comparison that stops early would mix them up.
    Case const cases[] = {
        { "[{\"a\":1,\"b\":2},{\"a\":1,\"b\":2},{\"a\":3,\"b\":4}]"_b, true },
        { "[{\"a\":1,\"b\":2},{\"a\":1,\"a\":2}]"_b, false },
        { "[{\"a\":1,\"b\":2},{\"b\":1,\"b\":2}]"_b, false },
        { "[{\"a\":1,\"b\":2,\"c\":3},{\"a\":1,\"b\":2,\"a\":3}]"_b, false },
        { "[{\"a\":1,\"b\":2,\"c\":3},{\"a\":1},{\"a\":1,\"b\":2,\"c\":3,\"c\":4}]"_b, false },
        { "[{\"a\":1,\"b\":2,\"c\":3},{\"a\":1},{\"a\":1,\"b\":2,\"c\":3,\"d\":4}]"_b, true },
        { "[{\"a\":{\"x\":1,\"y\":2},\"b\":2},{\"a\":{\"x\":1,\"x\":2},\"b\":2}]"_b, false },
        { "[{\"a\":{\"x\":1,\"y\":2},\"b\":2},{\"a\":{\"x\":1},\"b\":2,\"a\":3}]"_b, false },
        { "[{\"a\":{\"x\":1,\"y\":2},\"b\":2},{\"a\":{\"y\":1},\"b\":2,\"y\":3}]"_b, true },
        { "[{\"ab\":1,\"c\":2},{\"\\u0061b\":1,\"ab\":2}]"_b, false },
        { "[{\"\\u0061b\":1,\"c\":2},{\"ab\":1,\"ab\":2}]"_b, false },
        { "[{\"a long member name\":1,\"a long member name!\":2},"
          "{\"a long member name\":1,\"a long member name\":2}]"_b,
            false },
        { "[{\"a long member name\":1,\"a long member name!\":2},"
          "{\"a long member name\":1,\"a long member name!\":2}]"_b,
            true },
        { "[{\"caf\xC3\xA9\":1,\"b\":2},{\"caf\xC3\xA9\":1,\"caf\xC3\xA9\":2}]"_b, false },
        { "[[{\"a\":1,\"b\":2}],[{\"a\":1,\"b\":2,\"a\":3}]]"_b, false },
        // The second object leaves its name over the first one's; the third repeats names of
        // both, which are no one object's names.
        { "[{\"x\":1,\"y\":2},{\"y\":1},{\"y\":1,\"y\":2}]"_b, false },
        { "[{\"x\":1,\"y\":2},{\"y\":1},{\"y\":1,\"x\":2}]"_b, true },
        { "[" + many + "," + many + "," + many + "]", true },
        { "[" + many + "," + many + "," + many_with_repeat + "]", false },
        { "[" + many + "," + many_with_repeat + "," + many + "]", false },
    };
    for (Case const& c : cases) {
        Json_preflight_result const result = scan(c.input);
        if (c.accepted)
            EXPECT_TRUE(result.ok())
                << c.input.toStdString() << ": " << result.message.toStdString();
        else
            EXPECT_EQ(result.error, E::duplicate_member_name) << c.input.toStdString();
    }
}

TEST(Json_preflight, observer_hears_each_name_of_like_objects)
{
    Recording_observer observer;
    // The second object has the same names as the first, and the third departs from them at "nom".
    // The observer must be asked about each name regardless, since what it returns may depend on
    // more than the name. The values bring no events because the default functions leave them
    // unclassified.
    ASSERT_TRUE(scan("[{\"id\":1,\"name\":2},{\"id\":3,\"name\":4},{\"id\":5,\"nom\":6}]"_b,
        message_limits(), &observer)
            .ok());
    QStringList const expected = {
        "begin [ -1",
        "item 1 0",
        "begin { -1",
        "member 2 id",
        "member 2 name",
        "end",
        "item 1 1",
        "begin { -1",
        "member 2 id",
        "member 2 name",
        "end",
        "item 1 2",
        "begin { -1",
        "member 2 id",
        "member 2 nom",
        "end",
        "end",
    };
    EXPECT_EQ(observer.events, expected);
}

TEST(Json_preflight, long_plain_runs_cross_word_boundaries_exactly)
{
    // A stop byte at every position of an 8-byte word, behind plain text of every length.
    for (int prefix = 0; prefix < 20; ++prefix) {
        QByteArray const plain(prefix, 'p');
        EXPECT_TRUE(scan("\"" + plain + "\"").ok()) << prefix;
        // The opening quote is byte 0, so behind three plain letters the tab is byte 4. A raw tab
        // is a syntax error, whereas the lone continuation byte in the next check is a UTF-8 error
        // at the same place.
        EXPECT_EQ(scan("\"" + plain + "\t\"").message,
                  QStringLiteral("invalid JSON syntax at byte %1").arg(prefix + 1));
        EXPECT_EQ(scan("\"" + plain + "\x80\"").message,
                  QStringLiteral("message is not valid UTF-8 at byte %1").arg(prefix + 1));
        // The delete character is plain text to the scanner, unlike the control characters below
        // the space. It is followed by an escaped backslash and a two-byte character, so the scan
        // has to stop and resume correctly behind each prefix.
        EXPECT_TRUE(scan("\"" + plain + "\x7F\\\\\xC3\xA9\"").ok()) << prefix;
    }
}

} // namespace
} // namespace corvantic
