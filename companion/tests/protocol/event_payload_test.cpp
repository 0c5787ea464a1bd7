/*
 * Runs validate_event_payload over a table of event names and payloads and compares the whole
 * error: code, path and message. A default-constructed error stands for an accepted payload.
 * Helper functions build record identities, arrays of a given size and the sessions wrapper, so
 * that a row shows little more than what sets it apart. The rows fix what is checked for each
 * event and which error wins when several would apply.
 */
#include "companion/protocol/event_payload.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/session_record_sample.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;

// Pads n with zeros to the 12 digits of the last group, in base 10: identity(7) ends in
// 000000000007. Different numbers give different identities, so a session id repeats only where a
// row uses the same number twice.
QString identity(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar(u'0'));
}

// Repeats one item, which reaches the collection limit without building thousands of full records.
QJsonArray filled(int count, QJsonValue const& item)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i)
        array.append(item);
    return array;
}

// Takes any JSON value, not just an array, so that rows can put an object or null in its place.
QJsonObject sessions(QJsonValue records)
{
    return QJsonObject { { QStringLiteral("sessions"), records } };
}

struct Event_case {
    char const* label;
    char const* name;
    QJsonObject payload;
    // An empty initialiser in a row means that the payload is accepted.
    Protocol_error expected;
};

// GoogleTest finds this through the namespace of Event_case, so it has to stay in that namespace.
// A failing case then shows its label and not the raw bytes of the struct.
void PrintTo(Event_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Event_payload : public testing::TestWithParam<Event_case> { };

TEST_P(Event_payload, validate)
{
    EXPECT_EQ(validate_event_payload(QString::fromLatin1(GetParam().name), GetParam().payload),
        GetParam().expected);
}

// The path is the name and not the payload: "Sessions.upserted" comes with a valid empty
// collection and still gets this error, so names are compared with case.
Protocol_error const unknown = refusal(
    Code::unknown_event, QStringLiteral("name"), QStringLiteral("event name is not supported"));

QJsonObject broken_record()
{
    // A valid record without its role. As the third record of a row it has to be reported as
    // payload.sessions[2].role, the zero-based index followed by the missing member.
    QJsonObject record = sample_session_record(identity(1));
    record.remove(QStringLiteral("role"));
    return record;
}

// An event without a collection accepts any content, even a sessions member of 5. A null
// collection is present, so it is a wrong type and not a missing field. A repeated id is reported
// where it occurs again: for 99, 7, 99 that is index 2, and the two need not be neighbours.
// Entries of session_log.reset may be of any type; the rows for it test presence, array type and
// the limit of 32768, but no entry's content.
INSTANTIATE_TEST_SUITE_P(Event_payloads, Event_payload,
    testing::Values(Event_case { "unknown name", "no.such.event", {}, unknown },
        Event_case { "capitalised name", "Sessions.upserted", sessions(QJsonArray {}), unknown },
        Event_case { "empty name", "", {}, unknown },
        Event_case { "no collection", "sessions.presentation.changed", {}, {} },
        Event_case { "no collection, any content", "installation.name",
            { { QStringLiteral("sessions"), 5 } }, {} },
        Event_case { "upsert without sessions", "sessions.upserted", {},
            refusal(Code::missing_field, QStringLiteral("payload.sessions"),
                QStringLiteral("required field is missing")) },
        Event_case { "upsert with an object", "sessions.upserted", sessions(QJsonObject {}),
            refusal(Code::invalid_field_type, QStringLiteral("payload.sessions"),
                QStringLiteral("field must be an array")) },
        Event_case { "upsert with null", "sessions.upserted", sessions(QJsonValue()),
            refusal(Code::invalid_field_type, QStringLiteral("payload.sessions"),
                QStringLiteral("field must be an array")) },
        Event_case { "upsert with nothing", "sessions.upserted", sessions(QJsonArray {}), {} },
        Event_case { "upsert of two", "sessions.upserted",
            sessions(QJsonArray {
                sample_session_record(identity(2)), sample_session_record(identity(3)) }),
            {} },
        // The bound is checked before any record: a record that is no object is found only within
        // it.
        Event_case { "32,768 records", "sessions.upserted", sessions(filled(32'768, 1)),
            refusal(Code::invalid_field_type, QStringLiteral("payload.sessions[0]"),
                QStringLiteral("collection record must be an object")) },
        Event_case { "32,769 records", "sessions.upserted", sessions(filled(32'769, 1)),
            refusal(Code::collection_limit_exceeded, QStringLiteral("payload.sessions"),
                QStringLiteral("collection exceeds 32768 records")) },
        Event_case { "second record a number", "sessions.upserted",
            sessions(QJsonArray { sample_session_record(identity(4)), 7 }),
            refusal(Code::invalid_field_type, QStringLiteral("payload.sessions[1]"),
                QStringLiteral("collection record must be an object")) },
        Event_case { "third record incomplete", "sessions.upserted",
            sessions(QJsonArray { sample_session_record(identity(5)),
                sample_session_record(identity(6)), broken_record() }),
            refusal(Code::missing_field, QStringLiteral("payload.sessions[2].role"),
                QStringLiteral("required field is missing")) },
        Event_case { "repeated session id", "sessions.upserted",
            sessions(QJsonArray { sample_session_record(identity(99)),
                sample_session_record(identity(7)), sample_session_record(identity(99)) }),
            refusal(Code::invalid_message, QStringLiteral("payload.sessions[2].session_id"),
                QStringLiteral("session_id must not be repeated")) },
        Event_case { "log reset of any entries", "session_log.reset",
            { { QStringLiteral("entries"),
                QJsonArray { 1, QStringLiteral("two"), QJsonObject {}, QJsonValue(), QJsonArray {},
                    true, 7, 8, 9, 10 } } },
            {} },
        Event_case { "log reset without entries", "session_log.reset", sessions(QJsonArray {}),
            refusal(Code::missing_field, QStringLiteral("payload.entries"),
                QStringLiteral("required field is missing")) },
        Event_case { "log reset with a text", "session_log.reset",
            { { QStringLiteral("entries"), QStringLiteral("x") } },
            refusal(Code::invalid_field_type, QStringLiteral("payload.entries"),
                QStringLiteral("field must be an array")) },
        Event_case { "log reset of 32,769 entries", "session_log.reset",
            { { QStringLiteral("entries"), filled(32'769, QJsonValue()) } },
            refusal(Code::collection_limit_exceeded, QStringLiteral("payload.entries"),
                QStringLiteral("collection exceeds 32768 records")) }));

} // namespace
} // namespace corvantic::companion
