/*
 * Exercises the decoding layer beneath whole-message decoding, working on JSON objects that are
 * already parsed. Valid objects come from encoding a sample and parsing the text again; a test
 * then replaces single members to reach values the encoder would not write. The reader tests go
 * one level lower and call the functions that extract one member by key, checking both the
 * returned error and the output value.
 */
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/message_kind_decoders.h"
#include "companion/protocol/message_member_readers.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/sample_messages.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// Suits messages that encode to plain JSON. A refused message encodes to nothing, and parsing that
// gives an empty object, so callers must pass a valid one.
QJsonObject object_of(Companion_message const& message)
{
    return QJsonDocument::fromJson(encode_message(message, nullptr)).object();
}

// Without preflight facts (the encoder's use) integers are judged by their parsed value.
TEST(Message_kind_decoders, judge_integers_by_value_without_facts)
{
    QJsonObject part =
        object_of(samples::snapshot_part(Snapshot_collection::launchers, 2, 4, {}, 7));
    // A double with no fractional part, such as 3.0, must be accepted as the integer 3.
    part.insert(u"part_index"_s, 3.0);
    part.insert(u"offset"_s, 7.0);
    Decode_result const decoded = decode_message_fields(part, nullptr);
    ASSERT_EQ(decoded.error, Protocol_error {});
    auto const& message = std::get<Snapshot_part_message>(*decoded.message);
    EXPECT_EQ(message.part_index, 3);
    EXPECT_EQ(message.offset, 7);
    // Nothing was read from the wire here, so the result carries no certified part and reports
    // zero admitted bytes.
    EXPECT_FALSE(decoded.snapshot_part.has_value());
    EXPECT_EQ(decoded.admitted_wire_bytes, 0);

    struct Case {
        char const* label;
        QJsonValue value;
    };
    // The field allows 0 to 131,071. Infinity has no JSON spelling, so it can reach the decoder
    // only through an object built in memory, as here.
    Case const outside[] = {
        { "fraction", 1.5 },
        { "one past the maximum", 131'072 },
        { "negative", -1 },
        { "huge double", 1e300 },
        { "infinity", QJsonValue(std::numeric_limits<double>::infinity()) },
    };
    for (Case const& c : outside) {
        SCOPED_TRACE(c.label);
        part.insert(u"part_index"_s, c.value);
        // With a count of 131,072 the indices up to 131,071 would be valid, so the count is not
        // what makes these values fail.
        part.insert(u"part_count"_s, 131'072);
        EXPECT_EQ(decode_message_fields(part, nullptr).error,
            refusal(Code::field_out_of_range, u"part_index"_s,
                u"field must be an integer in [0, 131071]"_s));
    }
}

// Uses 32,769 empty records, one more than the limit. They replace the list after encoding, and
// the expected error concerns their number, not their missing members.
TEST(Message_kind_decoders, bound_the_records_of_one_fragment)
{
    QJsonArray records;
    for (int i = 0; i < 32'769; ++i)
        records.append(QJsonObject {});
    QJsonObject part =
        object_of(samples::snapshot_part(Snapshot_collection::launchers, 2, 4, {}, 7));
    part.insert(u"records"_s, records);
    EXPECT_EQ(decode_message_fields(part, nullptr).error,
        refusal(Code::collection_limit_exceeded, u"records"_s,
            u"snapshot fragment exceeds 32768 records"_s));
}

// Calls the decoders for a single kind directly, without dispatch on the message type, and expects
// the original samples back.
TEST(Message_kind_decoders, decode_requests_and_responses_alone)
{
    Decode_result const request = decode_request_message(object_of(samples::terminal_input()));
    ASSERT_EQ(request.error, Protocol_error {});
    EXPECT_EQ(std::get<Request_message>(*request.message), samples::terminal_input());
    Decode_result const response = decode_response_message(object_of(samples::failed_response()));
    ASSERT_EQ(response.error, Protocol_error {});
    EXPECT_EQ(std::get<Response_message>(*response.message), samples::failed_response());
}

// Sequences travel as strings because a JSON number cannot hold all 64-bit values exactly. The
// cases also fix which rule reports first: 21 digits fail the 20-byte limit before the range is
// considered, and 0x is refused for its leading zero before its letter.
TEST(Message_member_readers, read_decimal_sequences_by_their_text)
{
    struct Case {
        char const* label;
        QJsonValue value;
        Protocol_error expected;
        // Used by the rows that succeed; the others expect the output to stay as it was.
        std::uint64_t read = 0;
    };
    auto const decimal = [](QString message) {
        return refusal(Code::invalid_decimal_sequence, u"seq"_s, std::move(message));
    };
    Case const cases[] = {
        { "zero", u"0"_s, {}, 0 },
        { "largest", u"18446744073709551615"_s, {}, 18'446'744'073'709'551'615u },
        { "2^64", u"18446744073709551616"_s,
            decimal(u"decimal sequence exceeds the unsigned 64-bit range"_s) },
        { "leading zero", u"07"_s, decimal(u"decimal sequence must use canonical digits"_s) },
        { "non-digit after a zero", u"0x"_s,
            decimal(u"decimal sequence must use canonical digits"_s) },
        { "space", u"1 "_s, decimal(u"decimal sequence must contain ASCII digits only"_s) },
        { "Arabic-Indic digit", u"\u0661"_s,
            decimal(u"decimal sequence must contain ASCII digits only"_s) },
        { "21 digits", u"123456789012345678901"_s,
            refusal(Code::string_limit_exceeded, u"seq"_s, u"UTF-8 value exceeds 20 bytes"_s) },
        { "empty", u""_s,
            refusal(Code::field_out_of_range, u"seq"_s, u"field must not be empty"_s) },
        { "number", 5, refusal(Code::invalid_field_type, u"seq"_s, u"field must be a string"_s) },
        { "null", QJsonValue(),
            refusal(Code::invalid_field_type, u"seq"_s, u"field must be a string"_s) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // 99 is read by none of the cases, so finding it afterwards proves that a refusal left the
        // output alone.
        std::uint64_t value = 99;
        EXPECT_EQ(read_decimal_sequence(QJsonObject { { u"seq"_s, c.value } }, "seq"_L1, value),
            c.expected);
        EXPECT_EQ(value, c.expected.ok() ? c.read : 99u) << "written only on success";
    }
    // An absent member has its own error code, unlike a null one, which counts as a member of the
    // wrong type.
    std::uint64_t value = 0;
    EXPECT_EQ(read_decimal_sequence(QJsonObject {}, "seq"_L1, value),
        refusal(Code::missing_field, u"seq"_s, u"required field is missing"_s));
}

// The limit counts UTF-8 bytes, not characters. The letter U+00E9 takes two bytes, so 128 of them
// fill the 256 exactly and one more ASCII letter makes 257.
TEST(Message_member_readers, read_strings_within_their_bound)
{
    QString value;
    EXPECT_EQ(read_required_string(
                  QJsonObject { { u"k"_s, QString(128, QChar(0xE9)) } }, "k"_L1, 256, value),
        Protocol_error {})
        << "256 UTF-8 bytes";
    EXPECT_EQ(read_required_string(QJsonObject { { u"k"_s, QString(128, QChar(0xE9)) + u"a"_s } },
                  "k"_L1, 256, value),
        refusal(Code::string_limit_exceeded, u"k"_s, u"UTF-8 value exceeds 256 bytes"_s));
    // A low surrogate on its own is refused even though it is far below the length limit.
    EXPECT_EQ(read_required_string(
                  QJsonObject { { u"k"_s, QString(QChar(0xDC00)) } }, "k"_L1, 256, value),
        refusal(Code::invalid_message, u"k"_s, u"string contains an invalid Unicode scalar"_s));
    QJsonObject object;
    EXPECT_EQ(read_required_object(QJsonObject { { u"k"_s, QJsonArray {} } }, "k"_L1, object),
        refusal(Code::invalid_field_type, u"k"_s, u"field must be an object"_s));
}

} // namespace
} // namespace corvantic::companion
