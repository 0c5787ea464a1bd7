/*
 * Checks the encoder by passing sample messages through encode_message and comparing the bytes,
 * the decoded result or the refusal with exact expectations. A parameterised round trip covers
 * accepted messages; the later tests cover the JSON text, the binary record layout, refusals, size
 * bounds and certified publications. Refusal tests start from a valid sample and break one rule,
 * so the expected error can name one field. validate_message serves as a second view of the same
 * rules and must agree with what encode_message reports. Helpers that need an exact size encode
 * once to measure, then pad the difference.
 */
#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/sample_messages.h"

#include <QJsonDocument>
#include <QtEndian>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// One row of the round trip. The message must be one that the encoder accepts, since the test
// asserts success before it compares anything.
struct Sample {
    char const* label;
    Companion_message message;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Sample. Without it a failing parameter would be printed as a dump of its bytes.
void PrintTo(Sample const& sample, std::ostream* out)
{
    *out << sample.label;
}

class Round_trip : public testing::TestWithParam<Sample> { };

// Encodes the sample, then decodes the same bytes under both size classes and expects an equal
// message each time. The ASSERT checks guard later steps that would otherwise dereference an
// absent message or compare empty bytes.
TEST_P(Round_trip, decodes_to_the_message_it_was_encoded_from)
{
    Companion_message const& message = GetParam().message;
    // Seeded with a real error, so the comparison after encoding proves that success clears the
    // caller's error and does not merely leave it untouched.
    Protocol_error error = refusal(Code::invalid_state_transition, {}, {});
    QByteArray const bytes = encode_message(message, &error);
    ASSERT_EQ(error, Protocol_error {});
    ASSERT_FALSE(bytes.isEmpty());
    // The error pointer is optional: passing null must not change the bytes.
    EXPECT_EQ(encode_message(message, nullptr), bytes);
    EXPECT_EQ(validate_message(message), Protocol_error {});

    // The kind is tested first because std::get throws std::bad_variant_access when the variant
    // holds something other than an Event_message.
    bool const binary = message_kind(message) == Message_kind::event
        && !std::get<Event_message>(message).binary_payload.isEmpty();
    EXPECT_EQ(is_binary_application_record(bytes), binary);
    // The bytes fit the standard bound, and the large class must admit them as well, so a receiver
    // may use the wider class without changing the result.
    for (Message_size_class size_class :
        { Message_size_class::standard, Message_size_class::large }) {
        Decode_result const decoded = decode_message(bytes, size_class);
        ASSERT_EQ(decoded.error, Protocol_error {});
        ASSERT_TRUE(decoded.message.has_value());
        EXPECT_EQ(*decoded.message, message);
        EXPECT_EQ(decoded.admitted_wire_bytes, bytes.size());
    }
}

// Part 1 of 4 with text that needs care in JSON: a non-ASCII letter, quotes, a backslash and a
// newline. The ratio 0.25 is exact in binary, so comparing the decoded message for equality is
// reliable.
Snapshot_part_message repositories_part()
{
    return samples::snapshot_part(Snapshot_collection::repositories, 1, 4,
        QJsonArray { QJsonObject { { u"repository_id"_s, samples::identity(300) },
            { u"label"_s, u"caf\u00e9 \"quoted\" \\ back\nslash"_s }, { u"ratio"_s, 0.25 } } });
}

Hello_message recovering_hello()
{
    Hello_message hello = samples::hello();
    // The generation is 2^64 - 1, the largest unsigned 64-bit value. A double cannot hold it
    // exactly, so the round trip would fail if it passed through a JSON number.
    hello.connection_attempt = Connection_attempt { samples::identity(5),
        18'446'744'073'709'551'615u, Connection_intent::recover, samples::identity(6) };
    return hello;
}

INSTANTIATE_TEST_SUITE_P(Every_kind, Round_trip,
    testing::Values(Sample { "hello", samples::hello() },
        Sample { "hello with a recovery attempt", recovering_hello() },
        Sample { "hello without offers or attempt",
            [] {
                // Clearing the whole offer map is valid, unlike keeping a capability name with an
                // empty offer, which the refusal test below expects to fail.
                Hello_message hello = samples::hello();
                hello.capability_versions.clear();
                hello.connection_attempt.reset();
                return hello;
            }() },
        Sample { "welcome", samples::welcome() },
        Sample { "sessions part",
            samples::snapshot_part(
                Snapshot_collection::sessions, 0, 4, samples::session_records(3)) },
        Sample { "repositories part with its envelope", repositories_part() },
        Sample { "empty launchers part",
            samples::snapshot_part(Snapshot_collection::launchers, 3, 4, {}) },
        Sample { "sessions upserted", samples::sessions_upserted(2) },
        Sample { "terminal canvas with an attachment", samples::terminal_canvas(4096) },
        Sample { "terminal input request", samples::terminal_input() },
        Sample { "restart request", samples::session_restart() },
        Sample { "successful response", samples::successful_response() },
        Sample { "failed response", samples::failed_response() }));

// Pins the exact text, so a change of spacing, member order or number format shows up here.
// Members come out sorted by key, the mutation sequence is a quoted decimal string, and the time
// is a plain integer without fraction or exponent.
TEST(Message_encoding, writes_compact_json_with_canonical_numbers)
{
    QByteArray const bytes = encode_message(samples::welcome(), nullptr);
    EXPECT_EQ(bytes,
        "{\"capability_versions\":{\"sessions.read\":2,\"terminal.input\":5},"
        "\"installation_id\":\"6f1c2d3e-4a5b-4c6d-8e7f-000000000010\","
        "\"instance_epoch\":\"6f1c2d3e-4a5b-4c6d-8e7f-000000000011\","
        "\"next_mutation_sequence\":\"42\",\"protocol_major\":1,\"protocol_minor\":0,"
        "\"server_time_ms\":1766340000000,"
        "\"stream_id\":\"6f1c2d3e-4a5b-4c6d-8e7f-000000000012\",\"type\":\"welcome\"}");
    // An empty map is still written as an empty object; the member is not dropped.
    Welcome_message bare = samples::welcome();
    bare.capability_versions.clear();
    EXPECT_TRUE(encode_message(bare, nullptr).startsWith("{\"capability_versions\":{},"));
}

// Takes a record apart by offset. The 16-byte header holds four marker bytes, then three
// big-endian 32-bit numbers: the value 1 at offset 4, the JSON length at 8 and the attachment
// length at 12. The JSON text follows at 16 and the attachment directly after it, without padding.
TEST(Message_encoding, writes_a_binary_record_exactly_when_an_event_has_an_attachment)
{
    Event_message const canvas = samples::terminal_canvas(131'072);
    QByteArray const bytes = encode_message(canvas, nullptr);
    // The same event without its attachment encodes as plain JSON, which gives an independent copy
    // of the text that the record must embed.
    Event_message json_only = canvas;
    json_only.binary_payload.clear();
    QByteArray const json = encode_message(json_only, nullptr);
    ASSERT_FALSE(json.isEmpty());
    ASSERT_EQ(bytes.size(), 16 + json.size() + 131'072);
    EXPECT_EQ(bytes.first(4), "CCBE");
    EXPECT_EQ(qFromBigEndian<std::uint32_t>(bytes.constData() + 4), 1u);
    EXPECT_EQ(qFromBigEndian<std::uint32_t>(bytes.constData() + 8),
        static_cast<std::uint32_t>(json.size()));
    EXPECT_EQ(qFromBigEndian<std::uint32_t>(bytes.constData() + 12), 131'072u);
    EXPECT_EQ(bytes.sliced(16, json.size()), json) << "the JSON text never mentions the attachment";
    EXPECT_EQ(bytes.sliced(16 + json.size()), canvas.binary_payload);
}

// Pairs a message that breaks a rule with the complete error expected for it: code, field path and
// text.
struct Encoding_refusal {
    char const* label;
    Companion_message message;
    Protocol_error expected;
};

// Each message below differs from a valid sample in the one respect its label names. Nested fields
// are reported by dotted path, such as error.code or capability_versions.usage.read, so a renamed
// member also changes the expected errors.
TEST(Message_encoding, refuses_what_a_receiver_would_refuse)
{
    Request_message input_without_sequence = samples::terminal_input();
    input_without_sequence.mutation_sequence.reset();
    Request_message restart_with_sequence = samples::session_restart();
    restart_with_sequence.mutation_sequence = 3;
    Response_message ok_with_error = samples::successful_response();
    ok_with_error.error = Response_error { u"x"_s, u"y"_s };
    Response_message failed_with_result = samples::failed_response();
    failed_with_result.result = QJsonObject { { u"partial"_s, true } };
    Response_message failed_without_error = samples::failed_response();
    failed_without_error.error.reset();
    Response_message bad_error_code = samples::failed_response();
    bad_error_code.error->code = u"Not-Found"_s;
    Hello_message major_two = samples::hello();
    major_two.protocol_major = 2;
    Hello_message broken_credential = samples::hello();
    // A high surrogate followed by an ordinary letter has no partner, so the string has no valid
    // UTF-8 form and must be refused before any bytes are produced.
    broken_credential.credential = QString(QChar(0xD800)) + u"x"_s;
    Hello_message empty_offer = samples::hello();
    empty_offer.capability_versions.insert(u"usage.read"_s, {});
    Hello_message bad_attempt = samples::hello();
    // Zero is refused as a generation, while the round trip above accepts the largest 64-bit
    // value.
    bad_attempt.connection_attempt->generation = 0;
    Welcome_message late_welcome = samples::welcome();
    // This is 2^53, one past the largest integer the field allows. Beyond 2^53 - 1 neighbouring
    // integers can share one double, so a JSON number would no longer identify the value.
    late_welcome.server_time_ms = 9'007'199'254'740'992;
    Snapshot_part_message sessions_with_envelope =
        samples::snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(1));
    sessions_with_envelope.capability = samples::capability_envelope(u"sessions.read"_s);
    // Part indices count from zero: with four parts the valid ones are 0 to 3, so 4 is the first
    // to be refused.
    Snapshot_part_message index_past_count =
        samples::snapshot_part(Snapshot_collection::sessions, 4, 4, samples::session_records(1));
    Snapshot_part_message part_sequence =
        samples::snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(1));
    // Snapshot parts must carry sequence 0, whereas events start at 1; the event below with
    // sequence 0 checks the opposite side.
    part_sequence.sequence = 1;
    Event_message upserted_without_sessions = samples::event(u"sessions.upserted"_s, {});
    Event_message event_sequence_zero = samples::sessions_upserted(1);
    event_sequence_zero.sequence = 0;
    Event_message deep = samples::event(u"session_log.append"_s, {});
    // Wraps the number in 32 arrays. Together with the payload object that holds them this makes
    // 33 nested containers, and the enclosing message object adds to that, so the limit of 32 is
    // passed.
    QJsonValue nested = 1;
    for (int i = 0; i < 32; ++i)
        nested = QJsonArray { nested };
    deep.payload.insert(u"entry"_s, nested);

    Encoding_refusal const cases[] = {
        { "mutating request without its sequence", input_without_sequence,
            refusal(Code::missing_field, u"mutation_sequence"_s,
                u"mutating operation requires a mutation sequence"_s) },
        { "non-mutating request with a sequence", restart_with_sequence,
            refusal(Code::invalid_message, u"mutation_sequence"_s,
                u"non-mutating operation must not carry a mutation sequence"_s) },
        { "successful response with an error", ok_with_error,
            refusal(
                Code::invalid_message, u"error"_s, u"successful response must not carry error"_s) },
        { "failed response with a result", failed_with_result,
            refusal(
                Code::invalid_message, u"result"_s, u"failed response must not carry result"_s) },
        { "failed response without an error", failed_without_error,
            refusal(Code::missing_field, u"error"_s, u"failed response requires error"_s) },
        { "error code outside its alphabet", bad_error_code,
            refusal(Code::field_out_of_range, u"error.code"_s,
                u"error code must use lowercase ASCII, digits, or underscore"_s) },
        { "hello of major 2", major_two,
            refusal(Code::protocol_major_mismatch, u"protocol_major"_s,
                u"peer major 2 does not match 1"_s) },
        { "credential with a lone surrogate", broken_credential,
            refusal(Code::invalid_message, u"message"_s,
                u"string contains an invalid Unicode scalar"_s) },
        { "empty offer", empty_offer,
            refusal(Code::field_out_of_range, u"capability_versions.usage.read"_s,
                u"capability offer must not be empty"_s) },
        { "attempt of generation 0", bad_attempt,
            refusal(Code::invalid_message, u"connection_attempt"_s,
                u"connection attempt is invalid"_s) },
        { "welcome past 2^53 - 1", late_welcome,
            refusal(Code::field_out_of_range, u"server_time_ms"_s,
                u"field must be an integer in [0, 9007199254740991]"_s) },
        { "sessions part with an envelope", sessions_with_envelope,
            refusal(Code::invalid_message, u"capability"_s,
                u"capability is valid only on the first optional fragment"_s) },
        { "part index equal to its count", index_past_count,
            refusal(Code::field_out_of_range, u"part_index"_s,
                u"snapshot part index must be below part count"_s) },
        { "part of sequence 1", part_sequence,
            refusal(Code::invalid_decimal_sequence, u"sequence"_s,
                u"snapshot part sequence must be 0"_s) },
        { "upsert without sessions", upserted_without_sessions,
            refusal(Code::missing_field, u"payload.sessions"_s, u"required field is missing"_s) },
        { "event of sequence 0", event_sequence_zero,
            refusal(Code::invalid_decimal_sequence, u"sequence"_s,
                u"event sequence must be at least 1"_s) },
        { "payload 33 levels deep", deep,
            refusal(Code::json_depth_exceeded, u"message"_s, u"JSON depth exceeds 32"_s) },
        { "attachment on an upsert",
            samples::event(u"sessions.upserted"_s, { { u"sessions"_s, QJsonArray {} } }, "x"),
            refusal(Code::invalid_message, u"binary_payload"_s,
                u"event does not support a binary attachment"_s) },
        { "canvas attachment one byte past its bound", samples::terminal_canvas(131'073),
            refusal(Code::message_too_large, u"binary_payload"_s,
                u"binary attachment exceeds 131072 bytes"_s) },
    };
    for (Encoding_refusal const& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop so that an error from one case cannot satisfy the next.
        Protocol_error error;
        EXPECT_TRUE(encode_message(c.message, &error).isEmpty());
        EXPECT_EQ(error, c.expected);
        // Validation alone must return the identical error, so callers can check a message
        // beforehand and trust that encoding gives the same verdict.
        EXPECT_EQ(validate_message(c.message), c.expected);
        EXPECT_TRUE(encode_message(c.message, nullptr).isEmpty());
    }
}

// The counterpart of the refused failed response above: a result with members is rejected there,
// but an empty object counts as no result.
TEST(Message_encoding, accepts_a_failed_response_with_an_empty_result)
{
    Response_message response = samples::failed_response();
    response.result = QJsonObject {};
    EXPECT_EQ(validate_message(response), Protocol_error {});
}

// Adds members of long texts to a non-empty object so that its compact JSON grows by exactly
// `bytes` bytes.
void pad(QJsonObject& object, qsizetype bytes)
{
    // Each turn adds one member, capped at 262,144 characters of content. For 262,160 bytes the
    // first member takes 262,144 + 8 and leaves 8, so the second has empty content. The growth is
    // exact while the last turn has at least 8 bytes left and the names keep one digit, p0 to p9.
    // The object must not be empty because the 8 bytes include a leading comma.
    for (int n = 0; bytes > 0; ++n) {
        // ,"pN":"" takes 8 bytes around the content.
        qsizetype const content = std::min<qsizetype>(262'144, bytes - 8);
        object.insert(u"p%1"_s.arg(n), QString(content, u'x'));
        bytes -= 8 + content;
    }
}

// Encodes the unpadded request to learn its size and pads the arguments by the difference. The
// requested size must exceed the unpadded one, or nothing is added.
Request_message request_of_size(qsizetype size)
{
    Request_message request = samples::session_restart();
    pad(request.arguments, size - encode_message(request, nullptr).size());
    return request;
}

// Works like request_of_size, but the measured size already includes the 16-byte header and the
// full 131,072-byte attachment, so the padding accounts only for the remaining JSON.
Event_message canvas_record_of_size(qsizetype size)
{
    Event_message canvas = samples::terminal_canvas(131'072);
    pad(canvas.payload, size - encode_message(canvas, nullptr).size());
    return canvas;
}

// Tests both sides of the limit: 2,097,152 bytes pass and one more is refused, for plain JSON and
// for a binary record alike.
TEST(Message_encoding, bounds_the_whole_message_by_its_class)
{
    EXPECT_EQ(encode_message(request_of_size(2'097'152), nullptr).size(), 2'097'152);
    Protocol_error const too_large =
        refusal(Code::message_too_large, u"message"_s, u"message exceeds 2097152 bytes"_s);
    EXPECT_EQ(validate_message(request_of_size(2'097'153)), too_large);

    // For a record the header and the attachment count towards the same bound.
    EXPECT_EQ(encode_message(canvas_record_of_size(2'097'152), nullptr).size(), 2'097'152);
    EXPECT_EQ(validate_message(canvas_record_of_size(2'097'153)), too_large);

    // Twelve strings of 262,144 characters come to 3,145,728 bytes, well past the standard bound,
    // so acceptance shows that the event's type selects the larger one.
    QJsonArray strings;
    for (int i = 0; i < 12; ++i)
        strings.append(QString(262'144, u'r'));
    Event_message const large =
        samples::event(u"repositories.replaced"_s, { { u"repositories"_s, strings } });
    EXPECT_EQ(validate_message(large), Protocol_error {}) << "a large event has the large bound";
}

// A certified part carries the wire size measured earlier. Encoding must reproduce exactly that
// many bytes; a difference in either direction means that the content and its proof no longer
// belong together.
TEST(Message_encoding, writes_certified_parts_as_they_were_measured)
{
    Snapshot_part_message const part =
        samples::snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(2));
    QByteArray const full = encode_message(part, nullptr);
    ASSERT_FALSE(full.isEmpty());
    // The true size comes from an ordinary encode, so the cases below can be off by exactly one
    // byte without fixed numbers that depend on the sample.
    std::int64_t const wire_bytes = full.size();

    Protocol_error error = refusal(Code::invalid_state_transition, {}, {});
    EXPECT_EQ(
        encode_message(Validated_companion_snapshot_part(part, wire_bytes, 49), &error), full);
    EXPECT_EQ(error, Protocol_error {});

    // Refusals of the proof itself name the field publication, which sets them apart from refusals
    // of a message member.
    auto const publication = [](Code code, QString message) {
        return refusal(code, u"publication"_s, std::move(message));
    };
    Protocol_error const invalid_metrics =
        publication(Code::invalid_message, u"publication proof has invalid resource metrics"_s);
    struct Case {
        char const* label;
        std::int64_t wire_bytes;
        std::uint64_t json_values;
        Protocol_error expected;
    };
    // A size of zero and JSON value counts of 0 and 1,000,001 are invalid metrics. The last row
    // also differs from the real size, yet it expects the bound error, so the bound has to be
    // judged before the sizes are compared.
    Case const cases[] = {
        { "one byte more than encoded", wire_bytes + 1, 49,
            publication(
                Code::invalid_message, u"validated publication changed after certification"_s) },
        { "one byte less than encoded", wire_bytes - 1, 49,
            publication(
                Code::invalid_message, u"validated publication changed after certification"_s) },
        { "no JSON values", wire_bytes, 0, invalid_metrics },
        { "1000001 JSON values", wire_bytes, 1'000'001, invalid_metrics },
        { "no wire bytes", 0, 49, invalid_metrics },
        { "past the standard bound", 2'097'153, 49,
            publication(Code::message_too_large, u"publication proof exceeds 2097152 bytes"_s) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Protocol_error refused;
        EXPECT_TRUE(encode_message(
            Validated_companion_snapshot_part(part, c.wire_bytes, c.json_values), &refused)
                .isEmpty());
        EXPECT_EQ(refused, c.expected);
    }
}

// An event's proof also states its size class, and that class must match the family the event type
// belongs to, however small the event is.
TEST(Message_encoding, writes_certified_events_within_their_family)
{
    Event_message const canvas = samples::terminal_canvas(1000);
    QByteArray const full = encode_message(canvas, nullptr);
    ASSERT_FALSE(full.isEmpty());
    Protocol_error error;
    EXPECT_EQ(encode_message(
                  Validated_companion_event(canvas, full.size(), 5, Message_size_class::standard),
                  &error),
        full);
    EXPECT_EQ(error, Protocol_error {});

    // The empty list keeps this event tiny, so its refusal as standard further down can come only
    // from the family and not from its size.
    Event_message const replaced =
        samples::event(u"repositories.replaced"_s, { { u"repositories"_s, QJsonArray {} } });
    qsizetype const replaced_bytes = encode_message(replaced, nullptr).size();
    EXPECT_FALSE(encode_message(
        Validated_companion_event(replaced, replaced_bytes, 8, Message_size_class::large), nullptr)
            .isEmpty());
    struct Case {
        char const* label;
        Validated_companion_event event;
        Protocol_error expected;
    };
    Case const cases[] = {
        { "large event certified as standard",
            Validated_companion_event(replaced, replaced_bytes, 8, Message_size_class::standard),
            refusal(Code::invalid_message, u"publication"_s,
                u"publication proof has the wrong message family"_s) },
        { "large event past its bound",
            Validated_companion_event(replaced, 50'331'649, 8, Message_size_class::large),
            refusal(Code::message_too_large, u"publication"_s,
                u"publication proof exceeds 50331648 bytes"_s) },
        { "attachment past its bound",
            Validated_companion_event(
                samples::terminal_canvas(131'073), 200'000, 5, Message_size_class::standard),
            refusal(Code::message_too_large, u"binary_payload"_s,
                u"binary attachment exceeds 131072 bytes"_s) },
        { "record one byte off",
            Validated_companion_event(canvas, full.size() - 1, 5, Message_size_class::standard),
            refusal(Code::invalid_message, u"publication"_s,
                u"validated publication changed after certification"_s) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Protocol_error refused;
        EXPECT_TRUE(encode_message(c.event, &refused).isEmpty());
        EXPECT_EQ(refused, c.expected);
    }
}

} // namespace
} // namespace corvantic::companion
