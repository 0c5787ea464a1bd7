/*
 * Checks decode_message against wire input: which bytes it refuses and with which error, which
 * edge values it accepts, and which byte and value counts it reports for an admitted message. Many
 * cases start from a sample message that is encoded and then altered, either as raw text or
 * through a parsed JSON object. Tables of such cases run through one shared loop, which also
 * checks that a refusal leaves no message, snapshot part or count in the result. Further tests
 * take input up to the exact limits and compare the decoded values with what was encoded. The
 * tests share no mutable state, so their order does not matter.
 */
#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/sample_messages.h"

#include <QJsonDocument>
#include <QtEndian>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using Size = Message_size_class;
using namespace Qt::StringLiterals;

// Turns an encoder error into a test failure, so a sample that cannot be encoded is not mistaken
// for a decoder result. The check does not end the test: GoogleTest's ASSERT macros need a
// function returning void, so the bytes go back to the caller either way.
QByteArray encoded(Companion_message const& message)
{
    Protocol_error error;
    QByteArray bytes = encode_message(message, &error);
    EXPECT_TRUE(error.ok()) << testing::PrintToString(error);
    return bytes;
}

// The sample's wire text with one exact stretch of it written differently.
QByteArray replaced(Companion_message const& message, QByteArrayView from, QByteArrayView to)
{
    QByteArray text = encoded(message);
    // Only the first match is changed, and the match may stop inside a longer stretch of text:
    // changing "part_index":0 to "part_index":4 leaves the comma after it alone. Further matches
    // stay as they were, so pick a stretch whose first occurrence is the intended one.
    qsizetype const at = text.indexOf(from);
    // Without this branch a stretch that no longer occurs would send the intact sample to the
    // decoder, and the case would fail with no hint why. The recorded failure prints both the
    // stretch and the text it was sought in.
    if (at < 0) {
        ADD_FAILURE() << "no " << from.toByteArray().toStdString() << " in " << text.toStdString();
        return text;
    }
    return text.replace(at, from.size(), to.toByteArray());
}

// The sample's JSON object changed by `edit`, written back as compact JSON.
QByteArray edited(Companion_message const& message, std::function<void(QJsonObject&)> const& edit)
{
    // Parsing drops the spelling of numbers, so 1.0 would be written back as 1, and an object
    // keeps one value per name. Cases about number lexemes, overflowing numbers or repeated
    // members must therefore change the raw text with replaced() instead.
    QJsonObject object = QJsonDocument::fromJson(encoded(message)).object();
    edit(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The key is captured by value because the returned lambda outlives the parameter. Removing a key
// that is not there does nothing and reports nothing, so a misspelt key leaves the message as it
// was.
auto without(QString key)
{
    return [key](QJsonObject& object) { object.remove(key); };
}

// Insertion overwrites a member that exists and adds one that does not, so the same helper can
// spoil a listed field or put an unexpected one into the object.
auto with(QString key, QJsonValue value)
{
    return [key, value](QJsonObject& object) { object.insert(key, value); };
}

// Lets the real writer lay out the record and then overwrites its version field, which gives a
// record that is well formed in all but its version. With the default of 1 the record stays
// acceptable.
QByteArray record(QByteArrayView json, QByteArrayView attachment, std::uint32_t version = 1)
{
    QByteArray bytes = write_binary_application_record(json, attachment);
    char field[4];
    // The version is a big-endian 32-bit field at bytes 4 to 7, so version 2 becomes 00 00 00 02.
    // Four bytes replace four bytes, which keeps the later length fields and the payload at their
    // offsets.
    qToBigEndian(version, field);
    bytes.replace(4, 4, QByteArray(field, 4));
    return bytes;
}

// One row of a refusal table. Rows are written as aggregates, so the order of the fields matters,
// and the label is a plain pointer that must outlive the row, as a string literal does.
struct Refusal {
    char const* label;
    QByteArray bytes;
    Protocol_error expected;
    // Rows that name no class are decoded under the more generous one, so their refusal cannot
    // come from the tighter bound a caller sets with the standard class.
    Size size_class = Size::large;
};

// Decodes each row and compares the complete expected error, so a change of code, field path or
// wording shows up here. The rows are temporaries that live until the calling expression ends,
// which is long enough for this loop.
void expect_refusals(std::initializer_list<Refusal> cases)
{
    for (Refusal const& c : cases) {
        // Adds the label to any failure in this round; the checks below sit on shared lines and
        // would not tell which row failed.
        SCOPED_TRACE(c.label);
        Decode_result const result = decode_message(c.bytes, c.size_class);
        EXPECT_EQ(result.error, c.expected);
        // A refusal has to be total: a caller that looks at the result must not find a
        // half-decoded message or part, nor counts for input that was never admitted.
        EXPECT_FALSE(result.message.has_value());
        EXPECT_FALSE(result.snapshot_part.has_value());
        EXPECT_EQ(result.admitted_wire_bytes, 0);
        EXPECT_EQ(result.admitted_json_values, 0);
    }
}

// Shortens the tables by giving the expected error in the order code, field path, text. The
// strings are taken by value and moved on, so literals and built strings both work.
Protocol_error error(Code code, QString field, QString message)
{
    return refusal(code, std::move(field), std::move(message));
}

// The expected error for a single integer field whose value is whole but whose spelling is not,
// such as 1.0 or 1e0. Capability versions and session counters have their own texts and name the
// containing field instead.
Protocol_error not_exact(QString field)
{
    return error(Code::field_out_of_range, std::move(field),
        u"field must use an exact integer JSON lexeme"_s);
}

// Covers the two handshake messages. Both go through the same kinds of check, but versions differ
// in shape: a hello offers an array of versions per capability, as in [5], while a welcome selects
// a single number, as in 2.
TEST(Message_decoding, refuses_hellos_and_welcomes_by_their_lexemes_and_versions)
{
    Hello_message const hello = samples::hello();
    Welcome_message const welcome = samples::welcome();
    Hello_message major_two = hello;
    major_two.protocol_major = 2;
    // Several rows sit directly beside a limit. 9007199254740992 is 2^53, one above the largest
    // time allowed, and 65536 is 2^16. 18446744073709551616 is 2^64 and has 20 digits, so it
    // passes the 20-byte length check and fails on range; the 21-digit number is stopped by its
    // length first. In the offer [5,0] the first version is fine, so the path ends in [1].
    expect_refusals({
        { "major written 1.0", replaced(hello, "\"protocol_major\":1,", "\"protocol_major\":1.0,"),
            not_exact(u"protocol_major"_s) },
        { "major written 1e0", replaced(hello, "\"protocol_major\":1,", "\"protocol_major\":1e0,"),
            not_exact(u"protocol_major"_s) },
        { "major written as a string",
            replaced(hello, "\"protocol_major\":1,", "\"protocol_major\":\"1\","),
            error(
                Code::invalid_field_type, u"protocol_major"_s, u"field must be a JSON number"_s) },
        { "major 2 without a minor",
            edited(hello,
                [](QJsonObject& o) {
                    // This message breaks two rules at once. The expected error is the major
                    // mismatch, not the missing minor, which fixes the order: a peer with another
                    // major version is told so even if the rest of its hello looks different.
                    o.insert(u"protocol_major"_s, 2);
                    o.remove(u"protocol_minor"_s);
                }),
            error(Code::protocol_major_mismatch, u"protocol_major"_s,
                u"peer major 2 does not match 1"_s) },
        { "major 1e400", replaced(hello, "\"protocol_major\":1,", "\"protocol_major\":1e400,"),
            error(Code::field_out_of_range, u"protocol_major"_s,
                u"JSON number is outside the finite range"_s) },
        { "minor written 0.0", replaced(hello, "\"protocol_minor\":0,", "\"protocol_minor\":0.0,"),
            not_exact(u"protocol_minor"_s) },
        { "welcome minor 1", edited(welcome, with(u"protocol_minor"_s, 1)),
            error(Code::protocol_minor_mismatch, u"protocol_minor"_s,
                u"peer minor 1 does not match frozen minor 0"_s) },
        { "credential missing", edited(hello, without(u"credential"_s)),
            error(Code::missing_field, u"credential"_s, u"required field is missing"_s) },
        { "empty client id", edited(hello, with(u"client_id"_s, u""_s)),
            error(Code::field_out_of_range, u"client_id"_s, u"field must not be empty"_s) },
        { "credential one byte past 1024",
            edited(hello, with(u"credential"_s, QString(1025, u'c'))),
            error(Code::string_limit_exceeded, u"credential"_s,
                u"UTF-8 value exceeds 1024 bytes"_s) },
        { "offer of version 0",
            replaced(hello, "\"terminal.input\":[5]", "\"terminal.input\":[5,0]"),
            error(Code::field_out_of_range, u"capability_versions.terminal.input[1]"_s,
                u"capability version is invalid"_s) },
        { "offer that is not an array",
            replaced(hello, "\"terminal.input\":[5]", "\"terminal.input\":5"),
            error(Code::invalid_field_type, u"capability_versions.terminal.input"_s,
                u"capability offer must be an array"_s) },
        { "offer written 5.0",
            replaced(hello, "\"terminal.input\":[5]", "\"terminal.input\":[5.0]"),
            error(Code::field_out_of_range, u"capability_versions"_s,
                u"capability versions must use exact integer JSON lexemes"_s) },
        { "offers as an array", edited(hello, with(u"capability_versions"_s, QJsonArray {})),
            error(Code::invalid_field_type, u"capability_versions"_s,
                u"capability offers must be an object"_s) },
        { "empty offer list passes the reader, not the offer rule",
            replaced(hello, "\"terminal.input\":[5]", "\"terminal.input\":[]"),
            error(Code::field_out_of_range, u"capability_versions.terminal.input"_s,
                u"capability offer must not be empty"_s) },
        { "connection attempt as a text", edited(hello, with(u"connection_attempt"_s, u"x"_s)),
            error(Code::invalid_message, u"connection_attempt"_s,
                u"connection attempt must be an object"_s) },
        { "connection attempt of generation 0",
            replaced(hello, "\"generation\":\"3\"", "\"generation\":\"0\""),
            error(Code::invalid_message, u"connection_attempt"_s,
                u"connection attempt is invalid"_s) },
        { "welcome server time past 2^53 - 1",
            replaced(
                welcome, "\"server_time_ms\":1766340000000", "\"server_time_ms\":9007199254740992"),
            error(Code::field_out_of_range, u"server_time_ms"_s,
                u"field must be an integer in [0, 9007199254740991]"_s) },
        { "welcome selection written 2.0",
            replaced(welcome, "\"sessions.read\":2", "\"sessions.read\":2.0"),
            error(Code::field_out_of_range, u"capability_versions"_s,
                u"capability versions must use exact integer JSON lexemes"_s) },
        { "welcome selection of 65536",
            replaced(welcome, "\"sessions.read\":2", "\"sessions.read\":65536"),
            error(Code::field_out_of_range, u"capability_versions.sessions.read"_s,
                u"selected capability version is invalid"_s) },
        { "welcome sequence 01",
            replaced(
                welcome, "\"next_mutation_sequence\":\"42\"", "\"next_mutation_sequence\":\"01\""),
            error(Code::invalid_decimal_sequence, u"next_mutation_sequence"_s,
                u"decimal sequence must use canonical digits"_s) },
        { "welcome sequence 2^64",
            replaced(welcome, "\"next_mutation_sequence\":\"42\"",
                "\"next_mutation_sequence\":\"18446744073709551616\""),
            error(Code::invalid_decimal_sequence, u"next_mutation_sequence"_s,
                u"decimal sequence exceeds the unsigned 64-bit range"_s) },
        { "welcome sequence of 21 digits",
            replaced(welcome, "\"next_mutation_sequence\":\"42\"",
                "\"next_mutation_sequence\":\"100000000000000000000\""),
            error(Code::string_limit_exceeded, u"next_mutation_sequence"_s,
                u"UTF-8 value exceeds 20 bytes"_s) },
        { "welcome sequence with a sign",
            replaced(
                welcome, "\"next_mutation_sequence\":\"42\"", "\"next_mutation_sequence\":\"+4\""),
            error(Code::invalid_decimal_sequence, u"next_mutation_sequence"_s,
                u"decimal sequence must contain ASCII digits only"_s) },
    });
}

// Covers the part numbering, the capability envelope and the records themselves. The two base
// parts differ in what they may carry: a sessions part has no envelope, while the first accounts
// fragment needs one as soon as it holds records.
TEST(Message_decoding, refuses_snapshot_parts_that_break_the_format)
{
    using samples::snapshot_part;
    // Part 0 of 4 with two session records. The count of 4 is what makes a part index of 4 the
    // first invalid one, since indexes run from 0 to 3.
    Snapshot_part_message const sessions =
        snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(2));
    // The single empty object makes this fragment non-empty, so taking its envelope away has to be
    // refused. With no records the same removal is accepted, as accepts_the_edges_of_the_format
    // shows.
    Snapshot_part_message const accounts =
        snapshot_part(Snapshot_collection::accounts, 2, 4, QJsonArray { QJsonObject {} });
    // Appending the first record again puts the duplicate at index 2, after the originals at 0 and
    // 1. The error is therefore expected at records[2], the second appearance of the session_id,
    // not the first.
    QJsonArray repeated = samples::session_records(2);
    repeated.append(repeated.at(0));
    // A snapshot part must carry sequence 0, and it must be spelled with canonical digits: "1" is
    // refused for its value and "00" for its spelling. Moving the accounts fragment to offset 1
    // makes its envelope invalid, because it is then no longer the first fragment.
    expect_refusals({
        { "part index written 1.0", replaced(sessions, "\"part_index\":0", "\"part_index\":0.0"),
            not_exact(u"part_index"_s) },
        { "offset written 0e0", replaced(sessions, "\"offset\":0", "\"offset\":0e0"),
            not_exact(u"offset"_s) },
        { "part index equal to the count",
            replaced(sessions, "\"part_index\":0", "\"part_index\":4"),
            error(Code::field_out_of_range, u"part_index"_s,
                u"snapshot part index must be below part count"_s) },
        { "part count above 131072",
            replaced(sessions, "\"part_count\":4", "\"part_count\":131073"),
            error(Code::field_out_of_range, u"part_count"_s,
                u"field must be an integer in [1, 131072]"_s) },
        { "offset 32769", replaced(accounts, "\"offset\":0", "\"offset\":32769"),
            error(Code::field_out_of_range, u"offset"_s,
                u"field must be an integer in [0, 32768]"_s) },
        { "sequence 1", replaced(sessions, "\"sequence\":\"0\"", "\"sequence\":\"1\""),
            error(Code::invalid_decimal_sequence, u"sequence"_s,
                u"snapshot part sequence must be 0"_s) },
        { "sequence 00", replaced(sessions, "\"sequence\":\"0\"", "\"sequence\":\"00\""),
            error(Code::invalid_decimal_sequence, u"sequence"_s,
                u"decimal sequence must use canonical digits"_s) },
        { "unknown collection", edited(sessions, with(u"collection"_s, u"Sessions"_s)),
            error(Code::field_out_of_range, u"collection"_s,
                u"snapshot collection is not supported"_s) },
        { "records missing", edited(sessions, without(u"records"_s)),
            error(Code::missing_field, u"records"_s, u"required field is missing"_s) },
        { "records as an object", edited(sessions, with(u"records"_s, QJsonObject {})),
            error(Code::invalid_field_type, u"records"_s, u"field must be an array"_s) },
        { "accounts records without an envelope", edited(accounts, without(u"capability"_s)),
            error(Code::missing_field, u"capability"_s,
                u"an envelope-free optional slot must be empty"_s) },
        { "sessions part with an envelope",
            edited(
                sessions, with(u"capability"_s, samples::capability_envelope(u"sessions.read"_s))),
            error(Code::invalid_message, u"capability"_s,
                u"capability is valid only on the first optional fragment"_s) },
        { "envelope on a later fragment",
            edited(accounts, [](QJsonObject& o) { o.insert(u"offset"_s, 1); }),
            error(Code::invalid_message, u"capability"_s,
                u"capability is valid only on the first optional fragment"_s) },
        { "envelope without a version",
            edited(accounts, with(u"capability"_s, QJsonObject { { u"name"_s, u"usage.read"_s } })),
            error(Code::missing_field, u"capability"_s,
                u"capability envelope requires name and version"_s) },
        { "session record that is a number", edited(sessions, with(u"records"_s, QJsonArray { 5 })),
            error(Code::invalid_field_type, u"records[0]"_s,
                u"snapshot record must be an object"_s) },
        { "session record without its role",
            edited(sessions,
                [](QJsonObject& o) {
                    // toObject returns a copy, so the role is removed from that copy and the
                    // altered record must be put into a new array below. A lone record also pins
                    // the index in the expected path to 0.
                    QJsonObject record = samples::session_records(1).at(0).toObject();
                    record.remove(u"role"_s);
                    o.insert(u"records"_s, QJsonArray { record });
                }),
            error(Code::missing_field, u"records[0].role"_s, u"required field is missing"_s) },
        { "session repeated in one fragment", edited(sessions, with(u"records"_s, repeated)),
            error(Code::invalid_message, u"records[2].session_id"_s,
                u"session_id must not be repeated"_s) },
        { "session counter written 0.0",
            replaced(sessions, "\"completed_task_count\":0", "\"completed_task_count\":0.0"),
            error(Code::field_out_of_range, u"records"_s,
                u"session integers must use exact integer JSON lexemes"_s) },
    });
}

// Marks where the exact-integer rule for session counters ends. An accounts record may have a
// member of the same name written 0.0, so the decoder must go by the collection and not search the
// text for counter names.
TEST(Message_decoding, accepts_inexact_counters_outside_session_records)
{
    Snapshot_part_message const accounts = samples::snapshot_part(Snapshot_collection::accounts, 2,
        4, QJsonArray { QJsonObject { { u"completed_task_count"_s, 0 } } });
    // The 0.0 has to be put in after encoding, because a JSON value holding zero is written as
    // plain 0.
    QByteArray const text =
        replaced(accounts, "\"completed_task_count\":0", "\"completed_task_count\":0.0");
    EXPECT_EQ(decode_message(text, Size::standard).error, Protocol_error {});
}

// Events count from 1, unlike snapshot parts, whose sequence must be 0. Session records inside an
// upsert obey the same exact-integer rule as those in a snapshot, but the error names
// payload.sessions, where they sit in an event.
TEST(Message_decoding, refuses_events_by_name_sequence_and_payload)
{
    Event_message const upserted = samples::sessions_upserted(2);
    expect_refusals({
        { "sequence 0", replaced(upserted, "\"sequence\":\"7\"", "\"sequence\":\"0\""),
            error(Code::invalid_decimal_sequence, u"sequence"_s,
                u"event sequence must be at least 1"_s) },
        { "sequence as a number", replaced(upserted, "\"sequence\":\"7\"", "\"sequence\":7"),
            error(Code::invalid_field_type, u"sequence"_s, u"field must be a string"_s) },
        { "unknown name", edited(upserted, with(u"name"_s, u"sessions.deleted"_s)),
            error(Code::unknown_event, u"name"_s, u"event name is not supported"_s) },
        { "payload missing", edited(upserted, without(u"payload"_s)),
            error(Code::missing_field, u"payload"_s, u"required field is missing"_s) },
        { "payload as an array", edited(upserted, with(u"payload"_s, QJsonArray {})),
            error(Code::invalid_field_type, u"payload"_s, u"field must be an object"_s) },
        { "upsert without sessions", edited(upserted, with(u"payload"_s, QJsonObject {})),
            error(Code::missing_field, u"payload.sessions"_s, u"required field is missing"_s) },
        { "upserted counter written 9e0",
            replaced(
                upserted, "\"repository_path_utf8_bytes\":9", "\"repository_path_utf8_bytes\":9e0"),
            error(Code::field_out_of_range, u"payload.sessions"_s,
                u"session integers must use exact integer JSON lexemes"_s) },
    });
}

// Checks rules that tie fields together: a mutation sequence is required or forbidden depending on
// the operation, and a response carries either a result or an error depending on ok.
TEST(Message_decoding, refuses_requests_and_responses_that_break_their_shape)
{
    // The terminal input is the mutating request and the restart is the non-mutating one, so
    // between them they cover both sides of the mutation sequence rule.
    Request_message const input = samples::terminal_input();
    Request_message const restart = samples::session_restart();
    // This response carries both mutation sequences. Removing either one must be refused, and the
    // error names the one that is absent.
    Response_message const ok = samples::successful_response();
    Response_message const failed = samples::failed_response();
    // The row with the code Gone has no message member either, yet the bad code is what gets
    // reported, so the code is checked first. The number 1e400 is too large for a double; inside
    // the arguments it is reported against the whole message, whereas in protocol_major it is
    // reported against that field.
    expect_refusals({
        { "unknown operation", edited(restart, with(u"operation"_s, u"sessions.reboot"_s)),
            error(Code::unknown_operation, u"operation"_s, u"operation name is not supported"_s) },
        { "mutating without a sequence", edited(input, without(u"mutation_sequence"_s)),
            error(Code::missing_field, u"mutation_sequence"_s,
                u"mutating operation requires a mutation sequence"_s) },
        { "mutating with sequence 00", edited(input, with(u"mutation_sequence"_s, u"00"_s)),
            error(Code::invalid_decimal_sequence, u"mutation_sequence"_s,
                u"decimal sequence must use canonical digits"_s) },
        { "non-mutating with a sequence", edited(restart, with(u"mutation_sequence"_s, u"5"_s)),
            error(Code::invalid_message, u"mutation_sequence"_s,
                u"non-mutating operation must not carry a mutation sequence"_s) },
        { "arguments missing", edited(restart, without(u"arguments"_s)),
            error(Code::missing_field, u"arguments"_s, u"required field is missing"_s) },
        { "ok missing", edited(ok, without(u"ok"_s)),
            error(Code::missing_field, u"ok"_s, u"required field is missing"_s) },
        { "ok as a number", edited(ok, with(u"ok"_s, 1)),
            error(Code::invalid_field_type, u"ok"_s, u"field must be a boolean"_s) },
        { "ok with result and error",
            edited(ok,
                with(u"error"_s, QJsonObject { { u"code"_s, u"x"_s }, { u"message"_s, u"y"_s } })),
            error(
                Code::invalid_message, u"error"_s, u"successful response must not carry error"_s) },
        { "ok without result", edited(ok, without(u"result"_s)),
            error(Code::missing_field, u"result"_s, u"successful response requires result"_s) },
        { "failed with neither result nor error", edited(failed, without(u"error"_s)),
            error(Code::missing_field, u"error"_s, u"failed response requires error"_s) },
        { "failed with a result", edited(failed, with(u"result"_s, QJsonObject {})),
            error(Code::invalid_message, u"result"_s, u"failed response must not carry result"_s) },
        { "mutation sequence alone", edited(ok, without(u"next_mutation_sequence"_s)),
            error(Code::missing_field, u"next_mutation_sequence"_s,
                u"response mutation sequences must appear together"_s) },
        { "next mutation sequence alone", edited(ok, without(u"mutation_sequence"_s)),
            error(Code::missing_field, u"mutation_sequence"_s,
                u"response mutation sequences must appear together"_s) },
        { "error without its code",
            edited(failed, with(u"error"_s, QJsonObject { { u"message"_s, u"gone"_s } })),
            error(Code::missing_field, u"error.code"_s, u"required field is missing"_s) },
        { "error code with an uppercase letter",
            edited(failed, with(u"error"_s, QJsonObject { { u"code"_s, u"Gone"_s } })),
            error(Code::field_out_of_range, u"error.code"_s,
                u"error code must use lowercase ASCII, digits, or underscore"_s) },
        { "error code with a hyphen",
            edited(failed,
                with(u"error"_s,
                    QJsonObject { { u"code"_s, u"not-found"_s }, { u"message"_s, u"gone"_s } })),
            error(Code::field_out_of_range, u"error.code"_s,
                u"error code must use lowercase ASCII, digits, or underscore"_s) },
        { "error message past 4096 bytes",
            edited(failed,
                with(u"error"_s,
                    QJsonObject {
                        { u"code"_s, u"gone"_s }, { u"message"_s, QString(4097, u'm') } })),
            error(Code::string_limit_exceeded, u"error.message"_s,
                u"UTF-8 value exceeds 4096 bytes"_s) },
        { "1e400 inside the arguments",
            replaced(restart, "\"arguments\":{", "\"arguments\":{\"scale\":1e400,"),
            error(Code::field_out_of_range, u"message"_s,
                u"JSON number is outside the finite range"_s) },
    });
}

// Covers failures found before any particular kind of message is read: bad bytes, bad syntax,
// structural limits, and a type that is absent, mistyped or unknown.
TEST(Message_decoding, refuses_unknown_kinds_and_malformed_text)
{
    QByteArray const restart = encoded(samples::session_restart());
    // Byte positions count from 0. In the trailing comma row the comma is byte 17 and the brace
    // that should not follow it is byte 18; in the overlong row the opening quote is byte 8, so
    // the bad sequence starts at 9. One object around 32 arrays gives 33 levels, and 32768 zeros
    // with commas plus a last zero give 32769 items.
    expect_refusals({
        { "unknown type",
            replaced(samples::session_restart(), "\"type\":\"request\"", "\"type\":\"goodbye\""),
            error(Code::unknown_message_type, u"type"_s, u"message type is not supported"_s) },
        { "type missing", edited(samples::session_restart(), without(u"type"_s)),
            error(Code::missing_field, u"type"_s, u"required field is missing"_s) },
        { "type as a number", edited(samples::session_restart(), with(u"type"_s, 3)),
            error(Code::invalid_field_type, u"type"_s, u"field must be a string"_s) },
        { "empty input", QByteArray(),
            error(Code::malformed_json, u"message"_s, u"invalid JSON syntax at byte 0"_s) },
        { "array root", "[" + restart + "]",
            error(Code::root_not_object, u"message"_s, u"message root must be an object"_s) },
        { "string root", "\"hello\"",
            error(Code::root_not_object, u"message"_s, u"message root must be an object"_s) },
        { "repeated member", "{\"type\":\"request\",\"type\":\"request\"}",
            error(Code::invalid_message, u"message"_s,
                u"object contains a duplicate decoded member name"_s) },
        { "byte order mark", "\xEF\xBB\xBF" + restart,
            error(Code::malformed_json, u"message"_s, u"invalid JSON syntax at byte 0"_s) },
        { "overlong UTF-8", "{\"type\":\"\xC0\x80\"}",
            error(Code::invalid_utf8, u"message"_s, u"message is not valid UTF-8 at byte 9"_s) },
        { "trailing comma", "{\"type\":\"request\",}",
            error(Code::malformed_json, u"message"_s, u"invalid JSON syntax at byte 18"_s) },
        { "33 levels deep", QByteArray(32, '[').prepend("{\"a\":") + QByteArray(32, ']') + "}",
            error(Code::json_depth_exceeded, u"message"_s, u"JSON depth exceeds 32"_s) },
        { "32769 records", "{\"records\":[" + QByteArray("0,").repeated(32'768) + "0]}",
            error(Code::collection_limit_exceeded, u"message"_s, u"array exceeds 32768 items"_s) },
    });
}

// A failed request of exactly `size` bytes: its arguments are padded with long texts.
QByteArray padded_response(qsizetype size)
{
    Response_message response = samples::failed_response();
    QByteArray const base = encoded(response);
    QByteArray text = base;
    // The bytes still to be added. There must be room for at least one whole pad member, so the
    // requested size has to exceed the encoded base by 8 or more.
    qsizetype const needed = size - base.size();
    // Each pad member adds ,"pN":"" (8 bytes, N one digit) and its content.
    QByteArray pads;
    qsizetype left = needed;
    for (int n = 0; left > 0; ++n) {
        // The last pad takes just what is left after its own 8 bytes. For 2097152 bytes this gives
        // seven full pads of 262152 bytes and a shorter eighth, so the names stay within p0 to p7
        // and the one-digit assumption holds.
        qsizetype const content = std::min<qsizetype>(262'144, left - 8);
        pads += ",\"p" + QByteArray::number(n) + "\":\"" + QByteArray(content, 'x') + "\"";
        left -= 8 + content;
    }
    // The pads go in front of the message member as extra members. Each was built with a leading
    // comma, so the first comma is dropped and one is added at the end; the length stays the same
    // and the JSON stays valid.
    text.insert(text.indexOf("\"message\":"), pads.mid(1) + ",");
    return text;
}

// Builds an event whose size is set by the number of 262144-byte strings in it. The entries are
// plain strings, not repository objects, which is enough for a test of size alone.
QByteArray repositories_replaced(qsizetype pad_strings)
{
    QJsonArray strings;
    for (qsizetype i = 0; i < pad_strings; ++i)
        strings.append(QString(262'144, u'r'));
    return encoded(
        samples::event(u"repositories.replaced"_s, QJsonObject { { u"repositories"_s, strings } }));
}

// Two limits work together: the class the caller passes and the kind of message found in the text.
// The larger bound applies only when both allow it, so a response stays at 2097152 bytes even
// under the large class.
TEST(Message_decoding, bounds_a_message_by_the_caller_and_by_its_own_kind)
{
    QByteArray const largest = padded_response(2'097'152);
    // Checks the builder before relying on it. If the text were off by one byte, the tests on
    // either side of the bound would prove nothing.
    ASSERT_EQ(largest.size(), 2'097'152);
    EXPECT_TRUE(decode_message(largest, Size::standard).error.ok());
    QByteArray const one_more = padded_response(2'097'153);
    ASSERT_EQ(one_more.size(), 2'097'153);

    // Twelve strings of 262144 characters are exactly 3 MiB; their quotes, the commas and the
    // envelope push the text just above it.
    QByteArray const large_event = repositories_replaced(12); // over 3 MiB
    ASSERT_GT(large_event.size(), 3 * 1024 * 1024);
    QByteArray escaped_type = large_event;
    escaped_type.replace("\"type\":\"event\"", "\"type\":\"even\\u0074\"");
    Protocol_error const over_standard =
        error(Code::message_too_large, u"message"_s, u"message exceeds 2097152 bytes"_s);
    // The last row consists of spaces only and is not valid JSON. Expecting a size error rather
    // than a syntax error shows that the outer bound is applied before the text is parsed.
    expect_refusals({
        { "one byte past the standard bound", one_more, over_standard, Size::standard },
        { "standard kind under the large class", one_more, over_standard, Size::large },
        { "large event under the standard class", large_event, over_standard, Size::standard },
        { "past the large bound", QByteArray(50'331'649, ' '),
            error(Code::message_too_large, u"message"_s, u"message exceeds 50331648 bytes"_s) },
    });

    Decode_result const admitted = decode_message(large_event, Size::large);
    EXPECT_TRUE(admitted.error.ok()) << testing::PrintToString(admitted.error);
    EXPECT_EQ(admitted.admitted_wire_bytes, large_event.size());
    EXPECT_TRUE(decode_message(escaped_type, Size::large).error.ok())
        << "the class is read from the decoded type";
}

// A binary record wraps the JSON of an event together with an attachment. Framing errors share one
// general refusal, while a sound frame with the wrong content gets an error naming the type, the
// payload or the JSON.
TEST(Message_decoding, reads_binary_application_records_or_refuses_them_whole)
{
    // The two events differ in how much they may carry: 131072 bytes for the canvas and 32768 for
    // its images. The bound therefore depends on the event name inside the JSON, not on the record
    // format.
    QByteArray const canvas_json = encoded(samples::event(u"session_log.terminal_canvas"_s, {}));
    QByteArray const images_json =
        encoded(samples::event(u"session_log.terminal_canvas.images"_s, {}));
    QByteArray const upserted_json = encoded(samples::sessions_upserted(1));
    Protocol_error const invalid_record =
        error(Code::invalid_message, u"message"_s, u"invalid binary application record"_s);
    Protocol_error const not_an_event =
        error(Code::invalid_message, u"type"_s, u"binary application record must carry an event"_s);
    QByteArray const attachment(100, 'a');
    QByteArray const well_formed = record(canvas_json, attachment);
    QByteArray zero_binary_length = well_formed;
    // The length of the attachment is the four bytes from offset 12. Setting it to zero while the
    // 100 bytes remain makes the header disagree with the record.
    zero_binary_length.replace(12, 4, QByteArray(4, '\0'));
    // The lengths in the header must match the record exactly, so one byte too many is refused
    // just like one too few. In the last row the error position is 8, the length of the broken
    // JSON: it is counted from the start of the JSON text, not from the start of the record.
    expect_refusals({
        { "ten bytes", QByteArray("CCBE\0\0\0\1\0\0", 10), invalid_record },
        { "version 2", record(canvas_json, attachment, 2), invalid_record },
        { "binary length 0", zero_binary_length, invalid_record },
        { "one byte more than announced", well_formed + "x", invalid_record },
        { "one byte less than announced", well_formed.chopped(1), invalid_record },
        { "record past 2 MiB under the large class", well_formed + QByteArray(2'097'152, 'x'),
            invalid_record },
        { "a welcome", record(encoded(samples::welcome()), attachment), not_an_event },
        { "a request", record(encoded(samples::session_restart()), attachment), not_an_event },
        { "event that allows no attachment", record(upserted_json, attachment),
            error(Code::invalid_message, u"binary_payload"_s,
                u"event does not support a binary attachment"_s) },
        { "canvas attachment one byte past its bound",
            record(canvas_json, QByteArray(131'073, 'a')),
            error(Code::message_too_large, u"binary_payload"_s,
                u"binary attachment exceeds 131072 bytes"_s) },
        { "images attachment one byte past its bound", record(images_json, QByteArray(32'769, 'a')),
            error(Code::message_too_large, u"binary_payload"_s,
                u"binary attachment exceeds 32768 bytes"_s) },
        { "JSON text that is not JSON", record("{\"type\":", attachment),
            error(Code::malformed_json, u"message"_s, u"invalid JSON syntax at byte 8"_s) },
    });

    // The counterpart to the refused 131073 bytes: an attachment exactly at the bound is accepted,
    // even under the standard class.
    QByteArray const largest = record(canvas_json, QByteArray(131'072, 'a'));
    Decode_result const result = decode_message(largest, Size::standard);
    ASSERT_TRUE(result.error.ok()) << testing::PrintToString(result.error);
    EXPECT_EQ(std::get<Event_message>(*result.message).binary_payload, QByteArray(131'072, 'a'));
    // The admitted size is that of the whole record, header and attachment included, not just its
    // JSON text.
    EXPECT_EQ(result.admitted_wire_bytes, largest.size());
}

// The counts are checked against numbers worked out by hand, once for a small request and once for
// a snapshot part, which reports them through its own object as well.
TEST(Message_decoding, counts_what_it_admits)
{
    QByteArray const text = "{\"type\":\"request\",\"request_id\":\"r\",\"operation\":"
                            "\"sessions.restart\",\"arguments\":{\"a\":[1,2.5,null]}}";
    Decode_result const request = decode_message(text, Size::standard);
    ASSERT_TRUE(request.error.ok()) << testing::PrintToString(request.error);
    EXPECT_EQ(request.admitted_wire_bytes, text.size());
    // Containers count as values and member names do not: the root, three strings, the arguments
    // object, the array a and its three elements make 9.
    EXPECT_EQ(request.admitted_json_values, 9);
    EXPECT_FALSE(request.snapshot_part.has_value());

    Snapshot_part_message const part =
        samples::snapshot_part(Snapshot_collection::sessions, 0, 4, samples::session_records(3));
    QByteArray const part_bytes = encoded(part);
    Decode_result const decoded = decode_message(part_bytes, Size::large);
    ASSERT_TRUE(decoded.error.ok()) << testing::PrintToString(decoded.error);
    ASSERT_TRUE(decoded.snapshot_part.has_value());
    // Comparing with the original part checks a full round trip through encoder and decoder, not
    // just that decoding succeeded.
    EXPECT_EQ(decoded.snapshot_part->message(), part);
    EXPECT_EQ(decoded.snapshot_part->admitted_wire_bytes(), part_bytes.size());
    // The root and its 10 members, then each record and its 23 members.
    EXPECT_EQ(decoded.snapshot_part->admitted_json_values(), 1 + 10 + 3 * (1 + 23));
    // The sum above is 83. The result and the part it holds must agree, so that a caller may read
    // the count from either.
    EXPECT_EQ(decoded.admitted_json_values, decoded.snapshot_part->admitted_json_values());
}

// Sits opposite the refusal tables: each input here lies on the permitted side of a limit or
// leaves out something optional, so a check made too strict fails in this test.
TEST(Message_decoding, accepts_the_edges_of_the_format)
{
    using samples::snapshot_part;
    // Clearing the offers and the attempt gives the value the decoder should produce when the wire
    // text has neither.
    Hello_message bare = samples::hello();
    bare.capability_versions.clear();
    bare.connection_attempt.reset();
    // Removes the offers member from the text altogether, so the case covers an absent member
    // rather than an empty object.
    QByteArray const bare_hello = edited(bare, without(u"capability_versions"_s));
    // Reaches the limit of 32768 items in one array. The records are empty objects, which keeps
    // the text well below the standard size bound.
    QJsonArray many;
    for (int i = 0; i < 32'768; ++i)
        many.append(QJsonObject {});
    struct Acceptance {
        char const* label;
        QByteArray bytes;
    };
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. Part index 131071 is
    // the last one below the largest count, 131072. Unlisted members and whitespace around the
    // root are tolerated, unlike the byte order mark refused earlier.
    Acceptance const cases[] = {
        { "hello without offers and attempt", bare_hello },
        { "largest decimal sequence",
            replaced(samples::welcome(), "\"next_mutation_sequence\":\"42\"",
                "\"next_mutation_sequence\":\"18446744073709551615\"") },
        { "largest part index and count",
            encoded(snapshot_part(Snapshot_collection::launchers, 131'071, 131'072, {}, 5)) },
        { "largest offset with 32768 records",
            encoded(snapshot_part(Snapshot_collection::accounts, 1, 4, many, 32'768)) },
        { "empty first accounts fragment without envelope",
            edited(
                snapshot_part(Snapshot_collection::accounts, 2, 4, {}), without(u"capability"_s)) },
        { "members the format does not list",
            edited(samples::welcome(), with(u"motd"_s, u"hi"_s)) },
        { "whitespace around the root", " \n" + encoded(samples::session_restart()) + "\t" },
    };
    for (Acceptance const& c : cases) {
        Decode_result const result = decode_message(c.bytes, Size::standard);
        EXPECT_TRUE(result.error.ok()) << c.label << ": " << testing::PrintToString(result.error);
    }
    Decode_result const hello = decode_message(bare_hello, Size::standard);
    ASSERT_TRUE(hello.message.has_value());
    // Acceptance alone would not show what an absent member turns into. The comparison demands
    // that missing offers decode to an empty set and a missing attempt to no attempt.
    EXPECT_EQ(std::get<Hello_message>(*hello.message), bare);
}

} // namespace
} // namespace corvantic::companion
