/*
 * Checks which session records are accepted and, for refused ones, the exact error code, path and
 * message. Each case is a label, a function that alters a valid record, and the expected refusal.
 * The same tables run through two tests: one calls the validator on the altered record, the other
 * places that record in two kinds of message and requires the decoder to report what the validator
 * reports. A case added to a table is therefore checked on both routes. A few plain tests at the
 * end cover paths and the decimal rule called directly.
 */
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_format.h"
#include "companion/protocol/session_record.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/session_record_sample.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;

// A canonical identity is 36 characters in lower case. This one contains letters, which the
// uppercase case needs: on digits and dashes alone toUpper would change nothing.
QString const session_id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Has to differ from session_id, as it names the valid record that stands before the altered one
// in a message.
QString const other_identity = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// Just a prefix for the validator, with no such array behind it. Errors are expected to extend it
// with a dot and the member name.
QString const record_path = QStringLiteral("payload.sessions[3]");
// This is 2^53 - 1. One more is still exactly representable as a double, so the cases that add 1
// test the range check and not a rounding effect.
constexpr qint64 largest_safe_integer = 9'007'199'254'740'991;

QJsonObject minimal_record()
{
    return sample_session_record(session_id);
}

// A version 2 object with its four titles, five members in all. The agent title sits exactly at
// its limit of 120 characters, and the empty native title shows that a title may be blank.
QJsonObject full_title_sources()
{
    return QJsonObject {
        { QStringLiteral("version"), 2 },
        { QStringLiteral("fallback_title"), QString(1'024, u'f') },
        { QStringLiteral("agent_title"), QString(120, u'a') },
        { QStringLiteral("native_title"), QString() },
        { QStringLiteral("manual_title"), QStringLiteral("Mine") },
    };
}

using Change = std::function<void(QJsonObject&)>;

Change set(QString name, QJsonValue value)
{
    // The name and value are captured by copy because the function runs long after this call has
    // returned. Insert adds a missing member or replaces a present one, so the same helper serves
    // both required and optional members.
    return [name, value](QJsonObject& record) { record.insert(name, value); };
}

Change drop(QString name)
{
    // Removing a member that is not there does nothing, so dropping the optional "task_count" from
    // the minimal record leaves it valid.
    return [name](QJsonObject& record) { record.remove(name); };
}

Change both(Change first, Change second)
{
    // The changes run in the order given, so if both touch the same member the second wins. Cases
    // use this to break two rules at once and see which of them is reported.
    return [first, second](QJsonObject& record) {
        first(record);
        second(record);
    };
}

Change set_title_source(QString name, QJsonValue value)
{
    // Starts from valid sources so that the one replaced member is the only possible cause of a
    // refusal.
    QJsonObject sources = full_title_sources();
    sources.insert(name, value);
    return set(QStringLiteral("title_sources"), sources);
}

QString lone_surrogate()
{
    // U+D800 is the first half of a surrogate pair. Without its second half the text is no valid
    // Unicode, although QString stores it without complaint.
    return QStringLiteral("ab") + QChar(0xD800);
}

// With the code left at none the record is expected to pass, and member and message are ignored.
// The change must hold a function even when nothing is to be altered, since calling an empty
// std::function throws; the minimal record case passes a lambda that does nothing.
struct Record_case {
    char const* label;
    Change change;
    Code code = Code::none;
    char const* member = ""; // after the record's path
    QString message;
};

void PrintTo(Record_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_record : public testing::TestWithParam<Record_case> { };

TEST_P(Session_record, validate)
{
    QJsonObject record = minimal_record();
    GetParam().change(record);
    // A refusal is compared whole. For the member "role" the expected path is
    // "payload.sessions[3].role", so a right code reported at the wrong place fails as well.
    Protocol_error const expected = GetParam().code == Code::none
        ? Protocol_error {}
        : refusal(GetParam().code, record_path + u'.' + QLatin1StringView(GetParam().member),
              GetParam().message);
    EXPECT_EQ(validate_complete_session_record(record, record_path), expected);
}

// The record as the second of a sessions snapshot fragment and of an upsert's sessions, behind a
// valid one whose names the scan compares it with.
struct Record_in_message {
    // The path has to name the array that root fills, with index 1, because the altered record is
    // always put second. The decoder's errors are compared against this text.
    char const* kind;
    QString path;
    std::function<QJsonObject(QJsonArray)> root;
};

QJsonObject snapshot_part_root(QJsonArray records)
{
    // Describes a complete collection in a single part: index 0 of 1, starting at offset 0. These
    // header members must be valid, otherwise the decoder could refuse the message before any
    // record matters.
    return QJsonObject { { QStringLiteral("type"), QStringLiteral("snapshot_part") },
        { QStringLiteral("instance_epoch"), QStringLiteral("epoch-1") },
        { QStringLiteral("stream_id"), QStringLiteral("stream-1") },
        { QStringLiteral("sequence"), QStringLiteral("0") },
        { QStringLiteral("server_time_ms"), qint64 { 1'766'340'000'000 } },
        { QStringLiteral("part_index"), 0 }, { QStringLiteral("part_count"), 1 },
        { QStringLiteral("collection"), QStringLiteral("sessions") },
        { QStringLiteral("offset"), 0 }, { QStringLiteral("records"), records } };
}

QJsonObject upsert_root(QJsonArray records)
{
    // Here the records lie one level deeper than in a snapshot part, under "payload", which is why
    // the expected path and the later lookup of the records differ between the two places.
    return QJsonObject { { QStringLiteral("type"), QStringLiteral("event") },
        { QStringLiteral("instance_epoch"), QStringLiteral("epoch-1") },
        { QStringLiteral("stream_id"), QStringLiteral("stream-1") },
        { QStringLiteral("sequence"), QStringLiteral("7") },
        { QStringLiteral("name"), QStringLiteral("sessions.upserted") },
        { QStringLiteral("payload"), QJsonObject { { QStringLiteral("sessions"), records } } } };
}

// The decoder reads records inside messages, most of them checked during the preflight scan
// rather than on the document: it refuses exactly what the validator refuses of the record as
// parsed, with the record's place in the message as the path.
TEST_P(Session_record, decoded_in_a_message_as_the_validator_judges_it)
{
    QJsonObject record = minimal_record();
    GetParam().change(record);
    Record_in_message const places[] = {
        { "snapshot part", QStringLiteral("records[1]"), snapshot_part_root },
        { "upsert", QStringLiteral("payload.sessions[1]"), upsert_root },
    };
    for (Record_in_message const& place : places) {
        // Both places share the assertions below, so the trace tells which of them failed.
        SCOPED_TRACE(place.kind);
        QByteArray const bytes =
            QJsonDocument(place.root(QJsonArray { sample_session_record(other_identity), record }))
                .toJson(QJsonDocument::Compact);
        Decode_result const decoded = decode_message(bytes, Message_size_class::standard);
        // The scan is repeated without an observer, only to learn whether the text passes it at
        // all. If not, there is no parsed record to hand to the validator, so the test settles for
        // the decoder refusing the message in some way.
        if (!preflight_json(bytes, companion_message_json_limits, nullptr).ok()) {
            // A lone surrogate is written as an escape that the scan refuses outright.
            EXPECT_FALSE(decoded.error.ok());
            continue;
        }
        // The validator judges the record as read back from the bytes, not the object built above,
        // so both sides see the numbers and texts that survived being written as JSON.
        QJsonObject const root = QJsonDocument::fromJson(bytes).object();
        // The string_view makes this a comparison of characters; comparing two char pointers would
        // depend on where the literals are stored.
        QJsonArray const records = place.kind == std::string_view("upsert")
            ? root.value(QStringLiteral("payload"))
                  .toObject()
                  .value(QStringLiteral("sessions"))
                  .toArray()
            : root.value(QStringLiteral("records")).toArray();
        // The first record is valid, so the only expected error is the one at index 1. For
        // accepted cases both sides yield an empty error, which also proves that the message
        // around the records is sound.
        EXPECT_EQ(
            decoded.error, validate_complete_session_record(records.at(1).toObject(), place.path));
    }
}

Record_case accepted(char const* label, Change change)
{
    return { label, std::move(change), Code::none, "", QString() };
}

Record_case refused(
    char const* label, Change change, Code code, char const* member, char const* message)
{
    return { label, std::move(change), code, member, QString::fromUtf8(message) };
}

// Adds the optional members and moves several values to their limits in one record, so that a
// bound set one too tight shows up here as a refusal.
Change every_optional_member()
{
    return [](QJsonObject& record) {
        // This is 2^64 - 1, the largest value allowed; its 20 digits also use up the length limit
        // of the member.
        record.insert(QStringLiteral("runtime_session_id"), QStringLiteral("18446744073709551615"));
        record.insert(QStringLiteral("generation"), QStringLiteral("g-7"));
        record.insert(QStringLiteral("repository_id"), other_identity);
        record.insert(QStringLiteral("card_key"), other_identity);
        record.insert(QStringLiteral("title_sources"), full_title_sources());
        record.insert(QStringLiteral("read_only"), true);
        record.insert(QStringLiteral("completed_task_count"), 4'096);
        // The two counters have different maxima, 4,096 for completed tasks and 4,097 for tasks.
        record.insert(QStringLiteral("task_count"), 4'097);
        record.insert(QStringLiteral("phase_age_ms"), largest_safe_integer);
        record.insert(QStringLiteral("activity_age_ms"), 0);
        record.insert(QStringLiteral("session_age_ms"), 12);
        record.insert(QStringLiteral("capabilities"),
            QJsonArray { QStringLiteral("session_log.read"), QStringLiteral("terminal.input") });
        record.insert(QStringLiteral("diagnostic_preview"), QStringLiteral("caf\u00e9"));
        record.insert(QStringLiteral("diagnostic_complete"), false);
        // "café" has four characters but five UTF-8 bytes. As the text is marked incomplete, the
        // count must be greater than five, and 6 is the smallest that passes.
        record.insert(QStringLiteral("diagnostic_utf8_bytes"), 6);
        // A member that the validator does not know is tolerated, whatever its type.
        record.insert(QStringLiteral("unlisted"), QJsonArray { 1, 2 });
    };
}

constexpr char const* integer_range = "field must be an integer in [%1, %2]";

QString range(qint64 minimum, qint64 maximum)
{
    // Each arg call fills the lowest numbered marker left, so the minimum must come first:
    // range(0, 4096) reads "field must be an integer in [0, 4096]". The bounds are printed without
    // digit grouping.
    return QString::fromLatin1(integer_range).arg(minimum).arg(maximum);
}

// Values below, above and between the integers share this one code and message, so a case gives
// only the bounds.
Record_case refused_range(
    char const* label, Change change, char const* member, qint64 minimum, qint64 maximum)
{
    return { label, std::move(change), Code::field_out_of_range, member, range(minimum, maximum) };
}

// Several cases fix the order of the checks. A card key in braces has 38 characters and is refused
// for its length before its form is looked at, and a present null is a wrong type rather than a
// missing member. An empty run id passes while an empty session or repository id does not. When
// two members are bad, the order of the validator's table decides, not the order in which the case
// broke them.
INSTANTIATE_TEST_SUITE_P(Text_members, Session_record,
    testing::Values(accepted("minimal record", [](QJsonObject&) { }),
        accepted("every optional member", every_optional_member()),
        accepted("empty run id", set(QStringLiteral("run_id"), QString())),
        accepted("title of 120", set(QStringLiteral("title"), QString(120, u't'))),
        refused("role missing", drop(QStringLiteral("role")), Code::missing_field, "role",
            "required field is missing"),
        refused("role empty", set(QStringLiteral("role"), QString()), Code::field_out_of_range,
            "role", "field must not be empty"),
        refused("role a number", set(QStringLiteral("role"), 5), Code::invalid_field_type, "role",
            "field must be a string"),
        refused("role null", set(QStringLiteral("role"), QJsonValue()), Code::invalid_field_type,
            "role", "field must be a string"),
        refused("role of 65", set(QStringLiteral("role"), QString(65, u'r')),
            Code::string_limit_exceeded, "role", "string value exceeds 64 characters"),
        refused("title of 121", set(QStringLiteral("title"), QString(121, u't')),
            Code::string_limit_exceeded, "title", "string value exceeds 120 characters"),
        refused("title with a lone surrogate", set(QStringLiteral("title"), lone_surrogate()),
            Code::field_out_of_range, "title", "field must contain valid Unicode scalar values"),
        refused("uppercase session id", set(QStringLiteral("session_id"), session_id.toUpper()),
            Code::field_out_of_range, "session_id", "field must be a canonical identity"),
        refused("empty session id", set(QStringLiteral("session_id"), QString()),
            Code::field_out_of_range, "session_id", "field must not be empty"),
        refused("run id not an identity", set(QStringLiteral("run_id"), QStringLiteral("run-1")),
            Code::field_out_of_range, "run_id", "field must be a canonical identity"),
        refused("empty repository id", set(QStringLiteral("repository_id"), QString()),
            Code::field_out_of_range, "repository_id", "field must not be empty"),
        refused("card key with braces",
            set(QStringLiteral("card_key"), u'{' + other_identity + u'}'),
            Code::string_limit_exceeded, "card_key", "string value exceeds 36 characters"),
        refused("generation a bool", set(QStringLiteral("generation"), true),
            Code::invalid_field_type, "generation", "field must be a string"),
        // Table order decides: role comes before title.
        refused("first failure in table order",
            both(drop(QStringLiteral("title")), drop(QStringLiteral("role"))), Code::missing_field,
            "role", "required field is missing"),
        refused("title sources alone", set(QStringLiteral("title_sources"), 1),
            Code::invalid_field_type, "title_sources", "title sources must be an object"),
        refused("texts before title sources",
            both(set(QStringLiteral("title_sources"), 1), drop(QStringLiteral("capability_mode"))),
            Code::missing_field, "capability_mode", "required field is missing")));

// The general text checks come before the decimal rule: an empty value and one of 21 digits are
// refused as texts, with other codes than the decimal ones. 2^64 has 20 digits, so it passes the
// length check and fails on its value. Zero is written canonically yet refused, with the same
// message as a value that is too large.
INSTANTIATE_TEST_SUITE_P(Runtime_session_id, Session_record,
    testing::Values(accepted("one", set(QStringLiteral("runtime_session_id"), QStringLiteral("1"))),
        accepted("two to the 64 minus one",
            set(QStringLiteral("runtime_session_id"), QStringLiteral("18446744073709551615"))),
        refused("leading zeros", set(QStringLiteral("runtime_session_id"), QStringLiteral("007")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value must use canonical digits"),
        refused("letter", set(QStringLiteral("runtime_session_id"), QStringLiteral("12a")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value must contain ASCII digits only"),
        refused("plus sign", set(QStringLiteral("runtime_session_id"), QStringLiteral("+12")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value must contain ASCII digits only"),
        refused("leading space", set(QStringLiteral("runtime_session_id"), QStringLiteral(" 12")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value must contain ASCII digits only"),
        refused("two to the 64",
            set(QStringLiteral("runtime_session_id"), QStringLiteral("18446744073709551616")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value exceeds the unsigned 64-bit range"),
        refused("zero", set(QStringLiteral("runtime_session_id"), QStringLiteral("0")),
            Code::invalid_decimal_sequence, "runtime_session_id",
            "decimal value exceeds the unsigned 64-bit range"),
        refused("empty", set(QStringLiteral("runtime_session_id"), QString()),
            Code::field_out_of_range, "runtime_session_id", "field must not be empty"),
        refused("21 digits",
            set(QStringLiteral("runtime_session_id"), QStringLiteral("100000000000000000000")),
            Code::string_limit_exceeded, "runtime_session_id",
            "string value exceeds 20 characters")));

// Words are matched with their case. The lifecycle, phase and outcome messages name their own
// member, while the evidence members share one message and only the path tells them apart. A bad
// evidence word is reported ahead of a missing attention flag, so the vocabulary is checked first.
INSTANTIATE_TEST_SUITE_P(Vocabulary, Session_record,
    testing::Values(accepted("awaiting input lifecycle",
                        set(QStringLiteral("lifecycle"), QStringLiteral("awaiting_input"))),
        accepted("evidence source",
            set(QStringLiteral("lifecycle_evidence"), QStringLiteral("task_terminal"))),
        refused("unknown lifecycle", set(QStringLiteral("lifecycle"), QStringLiteral("sleeping")),
            Code::invalid_message, "lifecycle",
            "lifecycle is outside the shared session vocabulary"),
        refused("capitalised phase", set(QStringLiteral("phase"), QStringLiteral("Working")),
            Code::invalid_message, "phase", "phase is outside the shared session vocabulary"),
        refused("unknown outcome", set(QStringLiteral("outcome"), QStringLiteral("done")),
            Code::invalid_message, "outcome", "outcome is outside the shared session vocabulary"),
        refused("capitalised evidence",
            set(QStringLiteral("phase_evidence"), QStringLiteral("Task_terminal")),
            Code::invalid_message, "phase_evidence",
            "evidence is outside the shared session vocabulary"),
        refused("empty attention evidence", set(QStringLiteral("attention_evidence"), QString()),
            Code::invalid_message, "attention_evidence",
            "evidence is outside the shared session vocabulary"),
        refused("vocabulary before attention",
            both(set(QStringLiteral("outcome_evidence"), QStringLiteral("x")),
                drop(QStringLiteral("attention"))),
            Code::invalid_message, "outcome_evidence",
            "evidence is outside the shared session vocabulary"),
        refused("attention missing", drop(QStringLiteral("attention")), Code::missing_field,
            "attention", "required field is missing"),
        refused("attention a text", set(QStringLiteral("attention"), QStringLiteral("true")),
            Code::invalid_field_type, "attention", "field must be a boolean")));

Change display(char const* prefix, QJsonValue text, QJsonValue complete, QJsonValue bytes)
{
    QString const base = QLatin1StringView(prefix);
    // The text member has a different suffix in the two triplets: "repository_path" gives
    // "repository_path_display", whereas "diagnostic" gives "diagnostic_preview". The other two
    // suffixes are common to both.
    QString const display_name = base == u"repository_path" ? base + QStringLiteral("_display")
                                                            : base + QStringLiteral("_preview");
    // All three members are set together because the rules relate them; the captures are copies,
    // so the change does not depend on the arguments' lifetime.
    return [=](QJsonObject& record) {
        record.insert(display_name, text);
        record.insert(base + QStringLiteral("_complete"), complete);
        record.insert(base + QStringLiteral("_utf8_bytes"), bytes);
    };
}

// Counts are in UTF-8 bytes, not characters: "/café" is five code units but six bytes, so a
// complete text must say 6 and 5 is refused. An incomplete text must claim more than it shows, so
// 9 shown bytes need at least 10. The display limit is in bytes too: 342 euro signs take 342 * 3 =
// 1,026 bytes and exceed 1,024, although they are few characters.
INSTANTIATE_TEST_SUITE_P(Display_triplets, Session_record,
    testing::Values(accepted("complete non-ASCII",
                        display("repository_path", QStringLiteral("/caf\u00e9"), true, 6)),
        accepted("incomplete one more",
            display("repository_path", QStringLiteral("~/src/app"), false, 10)),
        accepted("display of 1024 bytes", display("diagnostic", QString(1'024, u'd'), true, 1'024)),
        accepted(
            "largest byte count", display("diagnostic", QString(), false, largest_safe_integer)),
        refused("complete with another count",
            display("repository_path", QStringLiteral("~/src/app"), true, 10),
            Code::invalid_message, "repository_path_utf8_bytes",
            "complete summary byte count must match displayed bytes"),
        refused("complete counting code units",
            display("repository_path", QStringLiteral("/caf\u00e9"), true, 5),
            Code::invalid_message, "repository_path_utf8_bytes",
            "complete summary byte count must match displayed bytes"),
        refused("incomplete with the same count",
            display("repository_path", QStringLiteral("~/src/app"), false, 9),
            Code::invalid_message, "repository_path_utf8_bytes",
            "incomplete summary byte count must exceed displayed bytes"),
        refused("display of 1025 bytes", display("diagnostic", QString(1'025, u'd'), false, 2'000),
            Code::string_limit_exceeded, "diagnostic_preview",
            "display value exceeds 1024 UTF-8 bytes"),
        refused("display of 342 three-byte characters",
            display("diagnostic", QString(342, QChar(0x20ac)), false, 2'000),
            Code::string_limit_exceeded, "diagnostic_preview",
            "display value exceeds 1024 UTF-8 bytes"),
        refused("display missing", drop(QStringLiteral("repository_path_display")),
            Code::missing_field, "repository_path_display", "required field is missing"),
        refused("display a number", set(QStringLiteral("diagnostic_preview"), 3),
            Code::invalid_field_type, "diagnostic_preview", "field must be a string"),
        refused("display with a lone surrogate",
            set(QStringLiteral("diagnostic_preview"), lone_surrogate()), Code::field_out_of_range,
            "diagnostic_preview", "field must contain valid Unicode scalar values"),
        refused("complete missing", drop(QStringLiteral("repository_path_complete")),
            Code::missing_field, "repository_path_complete", "required field is missing"),
        refused("complete a number", set(QStringLiteral("diagnostic_complete"), 1),
            Code::invalid_field_type, "diagnostic_complete", "field must be a boolean"),
        refused("bytes missing", drop(QStringLiteral("diagnostic_utf8_bytes")), Code::missing_field,
            "diagnostic_utf8_bytes", "required field is missing"),
        refused("bytes a text", set(QStringLiteral("diagnostic_utf8_bytes"), QStringLiteral("0")),
            Code::invalid_field_type, "diagnostic_utf8_bytes", "field must be a JSON number"),
        refused_range("bytes negative", set(QStringLiteral("repository_path_utf8_bytes"), -1),
            "repository_path_utf8_bytes", 0, largest_safe_integer),
        refused_range("bytes of 2^53",
            display("diagnostic", QString(), false, largest_safe_integer + 1),
            "diagnostic_utf8_bytes", 0, largest_safe_integer),
        refused_range("bytes fractional", set(QStringLiteral("repository_path_utf8_bytes"), 9.5),
            "repository_path_utf8_bytes", 0, largest_safe_integer)));

// A bad entry is reported with its index, a bad array without one. The faulty names stand second,
// after a valid one, so that the index in the path has to be counted and cannot just be 0. The
// order of the names is free, but none may occur twice.
INSTANTIATE_TEST_SUITE_P(Capabilities, Session_record,
    testing::Values(
        accepted("several distinct",
            set(QStringLiteral("capabilities"),
                QJsonArray { QStringLiteral("terminal.input"), QStringLiteral("session_log.read"),
                    QStringLiteral("sessions.restart") })),
        refused("missing", drop(QStringLiteral("capabilities")), Code::missing_field,
            "capabilities", "required field is missing"),
        refused("an object", set(QStringLiteral("capabilities"), QJsonObject {}),
            Code::invalid_field_type, "capabilities", "field must be an array"),
        refused("repeated name",
            set(QStringLiteral("capabilities"),
                QJsonArray { QStringLiteral("terminal.input"), QStringLiteral("terminal.input") }),
            Code::invalid_message, "capabilities[1]", "capability name must not be repeated"),
        refused("unknown name",
            set(QStringLiteral("capabilities"),
                QJsonArray {
                    QStringLiteral("usage.read"), QStringLiteral("repository_detail.read") }),
            Code::unknown_capability, "capabilities[1]", "capability name is not supported"),
        refused("not a string",
            set(QStringLiteral("capabilities"), QJsonArray { QStringLiteral("usage.read"), 1 }),
            Code::invalid_field_type, "capabilities[1]", "capability name must be a string")));

// Each bound is probed one step outside: 4,097 for completed tasks, 0 and 4,098 for the task
// count. A fraction or a negative number is out of range, but a text or null is a wrong type, so
// an optional age may be left out and yet not be null.
INSTANTIATE_TEST_SUITE_P(Counters, Session_record,
    testing::Values(accepted("no task count", drop(QStringLiteral("task_count"))),
        refused_range("completed 4097", set(QStringLiteral("completed_task_count"), 4'097),
            "completed_task_count", 0, 4'096),
        refused_range("completed 1.5", set(QStringLiteral("completed_task_count"), 1.5),
            "completed_task_count", 0, 4'096),
        refused_range("completed negative", set(QStringLiteral("completed_task_count"), -1),
            "completed_task_count", 0, 4'096),
        refused("completed missing", drop(QStringLiteral("completed_task_count")),
            Code::missing_field, "completed_task_count", "required field is missing"),
        refused("completed a text",
            set(QStringLiteral("completed_task_count"), QStringLiteral("1")),
            Code::invalid_field_type, "completed_task_count", "field must be a JSON number"),
        refused_range("task count 0", set(QStringLiteral("task_count"), 0), "task_count", 1, 4'097),
        refused_range(
            "task count 4098", set(QStringLiteral("task_count"), 4'098), "task_count", 1, 4'097),
        refused("read only a number", set(QStringLiteral("read_only"), 0), Code::invalid_field_type,
            "read_only", "field must be a boolean"),
        refused_range("phase age 2^53",
            set(QStringLiteral("phase_age_ms"), largest_safe_integer + 1), "phase_age_ms", 0,
            largest_safe_integer),
        refused_range("activity age negative", set(QStringLiteral("activity_age_ms"), -1),
            "activity_age_ms", 0, largest_safe_integer),
        refused("session age null", set(QStringLiteral("session_age_ms"), QJsonValue()),
            Code::invalid_field_type, "session_age_ms", "field must be a JSON number")));

// Only version 2 has a fixed shape; version 1 may come without titles and version 3 with unknown
// members, so newer senders are not refused for their sources. The version itself must be an
// integer from 1 to 65,535 and is required even in an otherwise empty object.
INSTANTIATE_TEST_SUITE_P(Title_sources, Session_record,
    testing::Values(
        accepted("version 1 without titles",
            set(QStringLiteral("title_sources"), QJsonObject { { QStringLiteral("version"), 1 } })),
        accepted("version 3 of any shape",
            set(QStringLiteral("title_sources"),
                QJsonObject {
                    { QStringLiteral("version"), 3 }, { QStringLiteral("other"), true } })),
        refused(
            "version 2 with four members",
            [](QJsonObject& record) {
                QJsonObject sources = full_title_sources();
                // Four members remain instead of five, and the refusal names the whole object
                // rather than the absent title.
                sources.remove(QStringLiteral("manual_title"));
                record.insert(QStringLiteral("title_sources"), sources);
            },
            Code::invalid_message, "title_sources",
            "title sources version 2 requires its four title strings"),
        refused(
            "version 2 with a stranger in place of a title",
            [](QJsonObject& record) {
                QJsonObject sources = full_title_sources();
                sources.remove(QStringLiteral("manual_title"));
                // The stranger brings the number of members back to five, so the count alone
                // cannot reveal the fault and the refusal names the missing title itself.
                sources.insert(QStringLiteral("stranger"), QString());
                record.insert(QStringLiteral("title_sources"), sources);
            },
            Code::missing_field, "title_sources.manual_title", "required field is missing"),
        refused("agent title of 121",
            set_title_source(QStringLiteral("agent_title"), QString(121, u'a')),
            Code::string_limit_exceeded, "title_sources.agent_title",
            "string value exceeds 120 characters"),
        refused("fallback title a number", set_title_source(QStringLiteral("fallback_title"), 1),
            Code::invalid_field_type, "title_sources.fallback_title", "field must be a string"),
        refused_range("version 0",
            set(QStringLiteral("title_sources"), QJsonObject { { QStringLiteral("version"), 0 } }),
            "title_sources.version", 1, 65'535),
        refused_range("version 65536",
            set(QStringLiteral("title_sources"),
                QJsonObject { { QStringLiteral("version"), 65'536 } }),
            "title_sources.version", 1, 65'535),
        refused("version missing", set(QStringLiteral("title_sources"), QJsonObject {}),
            Code::missing_field, "title_sources.version", "required field is missing"),
        refused("null", set(QStringLiteral("title_sources"), QJsonValue()),
            Code::invalid_field_type, "title_sources", "title sources must be an object")));

// With an empty path the member name must stand alone, without a leading dot, and an array index
// must still be appended to it.
TEST(Session_record_paths, a_record_at_the_root_names_members_alone)
{
    QJsonObject record = minimal_record();
    record.remove(QStringLiteral("role"));
    EXPECT_EQ(validate_complete_session_record(record, QString()),
        refusal(Code::missing_field, QStringLiteral("role"),
            QStringLiteral("required field is missing")));
    // Begins again from a valid record; the missing role would otherwise be reported first and
    // hide the capability error.
    record = minimal_record();
    record.insert(QStringLiteral("capabilities"), QJsonArray { 1 });
    EXPECT_EQ(validate_complete_session_record(record, QString()),
        refusal(Code::invalid_field_type, QStringLiteral("capabilities[0]"),
            QStringLiteral("capability name must be a string")));
}

TEST(Session_record_paths, title_sources_report_at_the_given_path)
{
    // An undefined value is what QJsonObject returns for an absent member, so it counts as "no
    // title sources" and passes. A JSON null is refused instead, as the Title_sources table shows.
    EXPECT_EQ(
        validate_session_title_sources(QJsonValue(QJsonValue::Undefined), QStringLiteral("x")),
        Protocol_error {});
    // When the value as a whole is wrong, the given path is reported unchanged, with nothing
    // appended.
    EXPECT_EQ(validate_session_title_sources(
                  QJsonValue(QStringLiteral("t")), QStringLiteral("records[0].title_sources")),
        refusal(Code::invalid_field_type, QStringLiteral("records[0].title_sources"),
            QStringLiteral("title sources must be an object")));
}

// Called directly, the rule runs without the text checks that a record applies first. So an empty
// value gets a decimal message of its own here, and a number far longer than 20 digits reaches the
// range check instead of a length limit.
TEST(Session_record_paths, canonical_decimal_rule_in_order)
{
    QString const path = QStringLiteral("runtime_session_id");
    auto const refused_with = [&path](char const* message) {
        return refusal(Code::invalid_decimal_sequence, path, QString::fromLatin1(message));
    };
    EXPECT_EQ(validate_canonical_decimal(QStringLiteral("42"), path), Protocol_error {});
    EXPECT_EQ(validate_canonical_decimal(QString(), path),
        refused_with("decimal value must not be empty"));
    // "0a" breaks two rules, a leading zero and a character that is no digit. The expected message
    // shows that the leading zero is looked at first.
    EXPECT_EQ(validate_canonical_decimal(QStringLiteral("0a"), path),
        refused_with("decimal value must use canonical digits"));
    EXPECT_EQ(validate_canonical_decimal(QStringLiteral("4 2"), path),
        refused_with("decimal value must contain ASCII digits only"));
    EXPECT_EQ(validate_canonical_decimal(QStringLiteral("99999999999999999999999"), path),
        refused_with("decimal value exceeds the unsigned 64-bit range"));
}

} // namespace
} // namespace corvantic::companion
