// The decoder takes what the preflight scan learned instead of asking the document: root texts
// and their presence, the root "ok", and a proof that the session records of a message are valid
// and distinct. Written in ways the encoder never writes (escapes, other number lexemes, nulls,
// odd orders), every message here must decode as it does from the document alone, and as stated.
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/sample_messages.h"
#include "companion/tests/protocol/scan_shortcuts.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// Compact form writes no whitespace and QJsonObject keeps its keys sorted, so the cases can search
// the text for exact pieces such as `"role":"agent"` or `"capabilities":[],` and find them written
// the same way each run.
QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// An encoding failure is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value; the bytes go back either way. Cases call this while the suites are being set
// up, so such a failure belongs to no single case.
QByteArray encoded(Companion_message const& message)
{
    Protocol_error error;
    QByteArray bytes = encode_message(message, &error);
    EXPECT_TRUE(error.ok()) << testing::PrintToString(error);
    return bytes;
}

// `text` with its one occurrence of `from` written as `to`.
QByteArray replaced(QByteArray text, QByteArrayView from, QByteArrayView to)
{
    // The second search starts at `at + 1`, so overlapping repeats count too. A missing or
    // repeated piece is reported and the text returned unchanged: silently editing the wrong
    // place, or none, would leave a case testing something other than its label says.
    qsizetype const at = text.indexOf(from);
    if (at < 0 || text.indexOf(from, at + 1) >= 0) {
        ADD_FAILURE() << "not exactly one " << from.toByteArray().toStdString() << " in "
                      << text.toStdString();
        return text;
    }
    return text.replace(at, from.size(), to.toByteArray());
}

// A record's text with members added at its end.
QByteArray with_members(QByteArray record, QByteArrayView members)
{
    // Drops the closing brace, then adds a comma, the new members and the brace again: `{"a":1}`
    // with `"b":2` becomes `{"a":1,"b":2}`. The record must already have a member, or the comma
    // would follow the opening brace. Nothing checks for a name the record already holds.
    record.chop(1);
    return record + ',' + members.toByteArray() + '}';
}

QByteArray record_text(QString const& session_id)
{
    return compact(sample_session_record(session_id));
}

// The case with the escaped digit searches the second record for `000000000002` and a closing
// quote, so the identity made from 2 has to end that way and occur once in the record.
QString const first_id = samples::identity(1);
QString const second_id = samples::identity(2);
QString const third_id = samples::identity(3);

// Records (written out) in the two places that hold session records.
QByteArray snapshot_of(QByteArray const& records)
{
    // Encodes a fragment with an empty array and splices the record text into it. Passing the
    // records through QJsonArray would lose what the cases are about, since writing a parsed value
    // again drops its escapes and its original number spelling. Empty `records` leave `[]` as it
    // was.
    return replaced(encoded(samples::snapshot_part(Snapshot_collection::sessions, 0, 1, {})),
        "\"records\":[]", "\"records\":[" + records + ']');
}

QByteArray upsert_of(QByteArray const& records)
{
    // The same splice for an event, whose records lie one level deeper: errors name
    // `payload.sessions` where a snapshot's name `records`.
    return replaced(encoded(samples::event(
                        u"sessions.upserted"_s, QJsonObject { { u"sessions"_s, QJsonArray {} } })),
        "\"sessions\":[]", "\"sessions\":[" + records + ']');
}

// `bytes` is one whole message. `expected` decides both checks of the test: the exact error, and
// whether a message must be present at all.
struct Case {
    char const* label;
    QByteArray bytes;
    Protocol_error expected; // code none: decoded
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter, where
// it would otherwise dump the object's raw bytes.
void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.label;
}

// Three suites below feed this one test: members inside a record, the array that holds the
// records, and members of the message root.
class Scan_shortcuts : public testing::TestWithParam<Case> { };

TEST_P(Scan_shortcuts, decode_as_the_document_alone_says)
{
    Case const& c = GetParam();
    // The stated outcome is checked first, on the ordinary entry point. Comparing the two routes
    // further down cannot reveal a mistake they share, and this can.
    Decode_result const decoded = decode_message(c.bytes, Message_size_class::large);
    EXPECT_EQ(decoded.error, c.expected);
    EXPECT_EQ(decoded.message.has_value(), c.expected.ok());
    std::optional<Decoded_both_ways> const both = decode_both_ways(c.bytes);
    // ASSERT, not EXPECT, because the lines after it dereference `both`. Error and message are
    // compared separately, so a refusal must match in its field and wording too, not just in being
    // a refusal.
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->quick.error, both->plain.error);
    EXPECT_EQ(both->quick.message, both->plain.message);
}

Case decoded(char const* label, QByteArray bytes)
{
    // The empty braces value-initialize the error, and the test reads its `ok()` as a demand for a
    // decoded message.
    return { label, std::move(bytes), {} };
}

Case refused(char const* label, QByteArray bytes, Code code, QString field, QString message)
{
    // The case pins code, field path and wording together, so a change to which check fails first
    // shows up even when the message is still refused.
    return { label, std::move(bytes), refusal(code, std::move(field), std::move(message)) };
}

// The second record of a snapshot fragment, behind a valid one, changed by `edit`.
template <typename Edit> QByteArray second_record(Edit edit)
{
    // `edit` sees the second record alone, before the two are joined. Both records contain pieces
    // such as `"role":"agent"`, so editing the joined text would break the single occurrence that
    // `replaced` requires. Refusals therefore carry index 1.
    return snapshot_of(record_text(first_id) + ',' + edit(record_text(second_id)));
}

template <typename Edit> QByteArray second_upserted(Edit edit)
{
    return upsert_of(record_text(first_id) + ',' + edit(record_text(second_id)));
}

auto replacing(QByteArrayView from, QByteArrayView to)
{
    // The lambda owns copies of both texts, so it stays usable whatever happens to the memory
    // behind the views it was made from.
    return [from = from.toByteArray(), to = to.toByteArray()](
               QByteArray text) { return replaced(std::move(text), from, to); };
}

auto adding(QByteArrayView members)
{
    return [members = members.toByteArray()](
               QByteArray text) { return with_members(std::move(text), members); };
}

QByteArray repeated_text(QByteArrayView piece, int times)
{
    // Repeats bytes, not characters: `\xC3\xA9` taken 120 times is 240 bytes of UTF-8 but 120
    // characters.
    return piece.toByteArray().repeated(times);
}

QString const record_1 = u"records[1]"_s;

// Titles are limited to 120 UTF-16 units: 60 characters beyond the basic plane take 2 each and
// fit, 61 make 122 and do not, whether written as escapes or raw UTF-8. Session counters are
// judged by spelling as well as value: `1e1` and `2.0` are refused though whole, and the error
// names the collection, not the record. `-0` passes, and so does `1.5` inside an unrelated member.
// A title sources `version` is judged by value, so `2.0` counts as 2. Words and capability names
// are compared after unescaping.
INSTANTIATE_TEST_SUITE_P(Record_members, Scan_shortcuts,
    testing::Values(decoded("vocabulary word with an escape",
                        second_record(replacing("\"running\"", "\"runn\\u0069ng\""))),
        refused("escape that makes no word",
            second_record(replacing("\"working\"", "\"work\\u0069\"")), Code::invalid_message,
            record_1 + u".phase"_s, u"phase is outside the shared session vocabulary"_s),
        decoded("identity with an escaped digit",
            snapshot_of(record_text(first_id) + ','
                + replaced(record_text(second_id), "000000000002\"", "00000000000\\u0032\""))),
        refused("attention null",
            second_record(replacing("\"attention\":false", "\"attention\":null")),
            Code::invalid_field_type, record_1 + u".attention"_s, u"field must be a boolean"_s),
        refused("read only null", second_record(adding("\"read_only\":null")),
            Code::invalid_field_type, record_1 + u".read_only"_s, u"field must be a boolean"_s),
        decoded("read only true", second_record(adding("\"read_only\":true"))),
        refused("counter written with an exponent", second_record(adding("\"task_count\":1e1")),
            Code::field_out_of_range, u"records"_s,
            u"session integers must use exact integer JSON lexemes"_s),
        refused("counter written with a fraction", second_upserted(adding("\"task_count\":2.0")),
            Code::field_out_of_range, u"payload.sessions"_s,
            u"session integers must use exact integer JSON lexemes"_s),
        decoded("counter of minus zero",
            second_record(replacing("\"completed_task_count\":0", "\"completed_task_count\":-0"))),
        refused("age past 2^53 as an exact integer",
            second_record(adding("\"phase_age_ms\":9007199254740993")), Code::field_out_of_range,
            record_1 + u".phase_age_ms"_s, u"field must be an integer in [0, 9007199254740991]"_s),
        decoded("title of 120 two-byte characters",
            second_record(
                replacing("\"Fix the build\"", '"' + repeated_text("\xC3\xA9", 120) + '"'))),
        refused("title of 121 two-byte characters",
            second_record(
                replacing("\"Fix the build\"", '"' + repeated_text("\xC3\xA9", 121) + '"')),
            Code::string_limit_exceeded, record_1 + u".title"_s,
            u"string value exceeds 120 characters"_s),
        decoded("title of 60 characters beyond the basic plane",
            second_record(
                replacing("\"Fix the build\"", '"' + repeated_text("\\ud83d\\ude00", 60) + '"'))),
        refused("title of 61 characters beyond the basic plane",
            second_record(
                replacing("\"Fix the build\"", '"' + repeated_text("\xF0\x9F\x98\x80", 61) + '"')),
            Code::string_limit_exceeded, record_1 + u".title"_s,
            u"string value exceeds 120 characters"_s),
        decoded("title sources version 2.0 with its titles",
            second_record(
                adding("\"title_sources\":{\"version\":2.0,\"fallback_title\":\"f\","
                       "\"agent_title\":\"\",\"native_title\":\"n\",\"manual_title\":\"m\"}"))),
        decoded("title sources version 1e0 of any shape",
            second_record(adding("\"title_sources\":{\"version\":1e0,\"agent_title\":7}"))),
        refused("title sources version 2 with a stranger for a title",
            second_record(adding("\"title_sources\":{\"version\":2,\"fallback_title\":\"f\","
                                 "\"agent_title\":\"a\",\"native_title\":\"n\",\"manual\":\"m\"}")),
            Code::missing_field, record_1 + u".title_sources.manual_title"_s,
            u"required field is missing"_s),
        refused("title sources an array", second_record(adding("\"title_sources\":[]")),
            Code::invalid_field_type, record_1 + u".title_sources"_s,
            u"title sources must be an object"_s),
        decoded("capability with an escape",
            second_record(
                replacing("\"capabilities\":[]", "\"capabilities\":[\"terminal.\\u0069nput\"]"))),
        refused("capability repeated through an escape",
            second_record(replacing("\"capabilities\":[]",
                "\"capabilities\":[\"terminal.input\",\"terminal.\\u0069nput\"]")),
            Code::invalid_message, record_1 + u".capabilities[1]"_s,
            u"capability name must not be repeated"_s),
        refused("capabilities an object",
            second_record(replacing("\"capabilities\":[]", "\"capabilities\":{}")),
            Code::invalid_field_type, record_1 + u".capabilities"_s, u"field must be an array"_s),
        refused("role an object",
            second_record(replacing("\"role\":\"agent\"", "\"role\":{\"a\":1}")),
            Code::invalid_field_type, record_1 + u".role"_s, u"field must be a string"_s),
        decoded("a member of its own with session names inside",
            second_record(
                adding("\"extra\":{\"task_count\":1.5,\"records\":[1],\"attention\":null}"))),
        decoded("members in another order", second_record([](QByteArray text) {
            // Moves `capabilities` to the front: the member is cut out with its comma, `mid(1)`
            // drops the old opening brace, and the new prefix supplies both again. The members and
            // their values stay the same; only their order changes.
            return "{\"capabilities\":[]," + replaced(text, "\"capabilities\":[],", "").mid(1);
        }))));

// Repeated ids are kept as given, since the duplicate cases depend on them: first, second, first
// puts the repeat at index 2, which is where the error must point. The separator is left out only
// while the text is still empty.
QByteArray records(std::initializer_list<QString> ids)
{
    QByteArray text;
    for (QString const& id : ids)
        text += (text.isEmpty() ? "" : ",") + record_text(id);
    return text;
}

// A repeated id is reported at its later position, not at the first. The case with a broken first
// record checks index 0, so a valid record after it must not hide the fault or shift the path.
INSTANTIATE_TEST_SUITE_P(Record_arrays, Scan_shortcuts,
    testing::Values(decoded("no records", snapshot_of({})),
        decoded("many like records",
            [] {
                QByteArray text;
                // Forty records with identities 100 to 139, all made from the same sample, so they
                // are alike but for their ids, and none repeats.
                for (int i = 0; i < 40; ++i)
                    text += (i ? "," : "") + record_text(samples::identity(100 + i));
                return snapshot_of(text);
            }()),
        refused("a session id twice", snapshot_of(records({ first_id, second_id, first_id })),
            Code::invalid_message, u"records[2].session_id"_s,
            u"session_id must not be repeated"_s),
        refused("a session id twice in an upsert", upsert_of(records({ first_id, first_id })),
            Code::invalid_message, u"payload.sessions[1].session_id"_s,
            u"session_id must not be repeated"_s),
        refused("an item that is no record", snapshot_of(record_text(first_id) + ",true"),
            Code::invalid_field_type, record_1, u"snapshot record must be an object"_s),
        refused("an upserted item that is no record", upsert_of(record_text(first_id) + ",[]"),
            Code::invalid_field_type, u"payload.sessions[1]"_s,
            u"collection record must be an object"_s),
        refused("the first record broken, the second fine",
            snapshot_of(replaced(record_text(first_id), "\"role\":\"agent\"", "\"role\":\"\"") + ','
                + record_text(second_id)),
            Code::field_out_of_range, u"records[0].role"_s, u"field must not be empty"_s)));

// The root cases edit this text and count on what the sample writes: sequence `"7"`, the stream id
// `samples::identity(12)` and an epoch that starts with `6f`. A change to any of them in the
// sample makes `replaced` fail.
QByteArray event_text()
{
    return encoded(samples::event(u"session_log.append"_s, {}));
}

// A successful response is written with `"result":{}` and with a member after `"ok":true`; the
// cases that null the result or cut `"ok":true,` out rely on both.
QByteArray response_text(bool ok)
{
    Response_message response;
    response.request_id = u"request-1"_s;
    response.ok = ok;
    // Only a failed response is given an error, so both forms are ones the encoder accepts.
    if (!ok)
        response.error = Response_error { u"busy"_s, u"try later"_s };
    return encoded(response);
}

INSTANTIATE_TEST_SUITE_P(Root_members, Scan_shortcuts,
    testing::Values(
        decoded("type with an escape", replaced(event_text(), "\"event\"", "\"even\\u0074\"")),
        refused("type empty", replaced(event_text(), "\"type\":\"event\"", "\"type\":\"\""),
            Code::field_out_of_range, u"type"_s, u"field must not be empty"_s),
        refused("type a number", replaced(event_text(), "\"type\":\"event\"", "\"type\":5"),
            Code::invalid_field_type, u"type"_s, u"field must be a string"_s),
        decoded("instance epoch with an escape",
            replaced(event_text(), "\"instance_epoch\":\"6f", "\"instance_epoch\":\"\\u0036f")),
        refused("stream id empty",
            replaced(event_text(), "\"stream_id\":\"" + samples::identity(12).toUtf8() + '"',
                "\"stream_id\":\"\""),
            Code::field_out_of_range, u"stream_id"_s, u"field must not be empty"_s),
        refused("stream id null",
            replaced(event_text(), "\"stream_id\":\"" + samples::identity(12).toUtf8() + '"',
                "\"stream_id\":null"),
            Code::invalid_field_type, u"stream_id"_s, u"field must be a string"_s),
        refused("stream id of 257 bytes",
            replaced(event_text(), "\"stream_id\":\"" + samples::identity(12).toUtf8() + '"',
                "\"stream_id\":\"" + QByteArray(257, 's') + '"'),
            Code::string_limit_exceeded, u"stream_id"_s, u"UTF-8 value exceeds 256 bytes"_s),
        decoded("sequence with an escaped digit",
            replaced(event_text(), "\"sequence\":\"7\"", "\"sequence\":\"\\u0037\"")),
        refused("sequence with a leading zero",
            replaced(event_text(), "\"sequence\":\"7\"", "\"sequence\":\"07\""),
            Code::invalid_decimal_sequence, u"sequence"_s,
            u"decimal sequence must use canonical digits"_s),
        refused("sequence past the 64-bit range",
            replaced(event_text(), "\"sequence\":\"7\"", "\"sequence\":\"18446744073709551616\""),
            Code::invalid_decimal_sequence, u"sequence"_s,
            u"decimal sequence exceeds the unsigned 64-bit range"_s),
        decoded("largest sequence",
            replaced(event_text(), "\"sequence\":\"7\"", "\"sequence\":\"18446744073709551615\"")),
        refused("sequence a number", replaced(event_text(), "\"sequence\":\"7\"", "\"sequence\":7"),
            Code::invalid_field_type, u"sequence"_s, u"field must be a string"_s),
        refused("name with an escape that leaves the table",
            replaced(event_text(), "\"session_log.append\"", "\"session_log.app\\u0065nd!\""),
            Code::unknown_event, u"name"_s, u"event name is not supported"_s),
        decoded("collection with an escape",
            replaced(encoded(samples::snapshot_part(Snapshot_collection::sessions, 0, 1, {})),
                "\"sessions\"", "\"sess\\u0069ons\"")),
        decoded("ok true", response_text(true)), decoded("ok false", response_text(false)),
        refused("ok null", replaced(response_text(true), "\"ok\":true", "\"ok\":null"),
            Code::invalid_field_type, u"ok"_s, u"field must be a boolean"_s),
        refused("ok a text", replaced(response_text(true), "\"ok\":true", "\"ok\":\"true\""),
            Code::invalid_field_type, u"ok"_s, u"field must be a boolean"_s),
        refused("ok missing", replaced(response_text(true), "\"ok\":true,", ""),
            Code::missing_field, u"ok"_s, u"required field is missing"_s),
        refused("mutation sequence alone",
            replaced(response_text(true), "\"ok\":true", "\"ok\":true,\"mutation_sequence\":\"1\""),
            Code::missing_field, u"next_mutation_sequence"_s,
            u"response mutation sequences must appear together"_s),
        decoded("mutation sequences with escapes",
            replaced(response_text(true), "\"ok\":true",
                "\"ok\":true,\"mutation_sequence\":\"\\u0031\",\"next_mutation_sequence\":\"2\"")),
        refused("result null where ok is true",
            replaced(response_text(true), "\"result\":{}", "\"result\":null"),
            Code::invalid_field_type, u"result"_s, u"field must be an object"_s)));

} // namespace
} // namespace corvantic::companion
