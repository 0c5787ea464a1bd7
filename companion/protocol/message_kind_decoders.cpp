/*
 * Turns the root object of a message into a typed message or the first error found.
 * decode_message_fields picks the kind from "type" and hands the root to that kind's decoder,
 * which reads members in a fixed order and stops at the first failure. Optional preflight facts go
 * along: they can replace some readings of the object, and they tell how integers were written,
 * which a parsed object no longer shows. With null facts everything is read from the object and
 * that spelling goes unchecked. Values are collected in locals, so a failure never yields a
 * half-filled message.
 */
#include "companion/protocol/message_kind_decoders.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/companion_preflight_observer.h"
#include "companion/protocol/event_payload.h"
#include "companion/protocol/json/field_path.h"
#include "companion/protocol/message_format.h"
#include "companion/protocol/message_member_readers.h"
#include "companion/protocol/session_record.h"
#include "companion/protocol/vocabularies.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>
#include <initializer_list>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// Leaves the message at its default, so callers must look at the error before they use it.
Decode_result failed(Protocol_error error)
{
    Decode_result result;
    result.error = std::move(error);
    return result;
}

// Leaves the error at its default, which counts as ok; this is the success end of every decoder
// here.
Decode_result decoded(Companion_message message)
{
    Decode_result result;
    result.message = std::move(message);
    return result;
}

// One row for read_texts. The pointer is borrowed and must stay valid for the call; the limit
// counts UTF-8 bytes, not characters.
struct Text_member {
    QLatin1StringView key;
    qsizetype maximum_utf8_bytes;
    QString* value;
};

// Reads in list order, so the order of the rows decides which error is reported when several
// members are bad. Rows before the failing one have already been written, so callers discard their
// message on error.
Protocol_error read_texts(QJsonObject const& root, Companion_preflight_facts const* facts,
    std::initializer_list<Text_member> members)
{
    for (Text_member const& member : members) {
        if (Protocol_error error = read_required_string(
                root, member.key, member.maximum_utf8_bytes, facts, *member.value);
            !error.ok())
            return error;
    }
    return {};
}

// Accepts whole numbers from 1 to 65535: 1 and 65535 pass, while 0, 1.5 and 65536 do not. After
// it, toInt gives the exact value and cannot fall back to its default of 0.
bool is_capability_version_number(QJsonValue const& value)
{
    if (!value.isDouble())
        return false;
    double const version = value.toDouble();
    // A number spelled 1.0 or 1e0 also passes, as it parses to the same double as 1. Only the
    // preflight facts can tell these spellings apart.
    return std::isfinite(version) && std::trunc(version) == version && version >= 1
        && version <= maximum_protocol_number;
}

Protocol_error inexact_capability_versions()
{
    return failure(Protocol_error_code::field_out_of_range, u"capability_versions"_s,
        u"capability versions must use exact integer JSON lexemes"_s);
}

// An absent member is no error and leaves offers as they were. A present one is gathered in a
// local map and moved out after the last check, so a refused map never reaches the caller in part.
Protocol_error read_capability_offers(QJsonObject const& root,
    Companion_preflight_facts const* facts, Capability_version_offers& offers)
{
    QString const field = u"capability_versions"_s;
    if (!has_root_member(root, "capability_versions"_L1, facts))
        return {};
    QJsonValue const value = root.value(field);
    if (!value.isObject())
        return failure(Protocol_error_code::invalid_field_type, field,
            u"capability offers must be an object"_s);
    QJsonObject const object = value.toObject();
    Capability_version_offers read;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        QString const path = join_field_path(field, it.key());
        if (!it.value().isArray())
            return failure(Protocol_error_code::invalid_field_type, path,
                u"capability offer must be an array"_s);
        QJsonArray const items = it.value().toArray();
        QList<int> versions;
        versions.reserve(items.size());
        // The index goes into the error path, so a bad third version is reported at index 2 of its
        // own capability rather than against the whole member.
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonValue const item = items.at(i);
            if (!is_capability_version_number(item))
                return failure(Protocol_error_code::field_out_of_range, index_field_path(path, i),
                    u"capability version is invalid"_s);
            versions.append(item.toInt());
        }
        read.insert(it.key(), versions);
    }
    // The rules for the offers as a whole are applied once all numbers are known to be in range.
    if (Protocol_error error = validate_capability_version_offers(read, field); !error.ok())
        return error;
    // Comes last, so a wrong type or range is reported before a mere matter of spelling. Without
    // facts there is no source text to judge and the check is skipped.
    if (facts && !facts->capability_versions_exact)
        return inexact_capability_versions();
    offers = std::move(read);
    return {};
}

// Follows the same steps as the offers, but each capability maps to a single number, so an array
// here is refused as an invalid version.
Protocol_error read_capability_selection(QJsonObject const& root,
    Companion_preflight_facts const* facts, Capability_version_selection& selection)
{
    QString const field = u"capability_versions"_s;
    if (!has_root_member(root, "capability_versions"_L1, facts))
        return {};
    QJsonValue const value = root.value(field);
    if (!value.isObject())
        return failure(Protocol_error_code::invalid_field_type, field,
            u"capability selection must be an object"_s);
    QJsonObject const object = value.toObject();
    Capability_version_selection read;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!is_capability_version_number(it.value()))
            return failure(Protocol_error_code::field_out_of_range,
                join_field_path(field, it.key()), u"selected capability version is invalid"_s);
        read.insert(it.key(), it.value().toInt());
    }
    if (Protocol_error error = validate_capability_version_selection(read, field); !error.ok())
        return error;
    if (facts && !facts->capability_versions_exact)
        return inexact_capability_versions();
    selection = std::move(read);
    return {};
}

// Absence leaves the attempt empty, while a present but unreadable attempt refuses the whole hello
// instead of being ignored. A wrong type gives invalid_message here, not the invalid_field_type
// used for the capability members.
Protocol_error read_connection_attempt(QJsonObject const& root,
    Companion_preflight_facts const* facts, std::optional<Connection_attempt>& attempt)
{
    QString const field = u"connection_attempt"_s;
    if (!has_root_member(root, "connection_attempt"_L1, facts))
        return {};
    QJsonValue const value = root.value(field);
    if (!value.isObject())
        return failure(
            Protocol_error_code::invalid_message, field, u"connection attempt must be an object"_s);
    std::optional<Connection_attempt> read = decode_connection_attempt(value.toObject());
    if (!read)
        return failure(
            Protocol_error_code::invalid_message, field, u"connection attempt is invalid"_s);
    attempt = std::move(read);
    return {};
}

// The version is read first, so a hello with both a bad version and a bad credential reports the
// version. Capabilities and the connection attempt may be missing; the version and the four texts
// go through the required readers.
Decode_result decode_hello(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Hello_message hello;
    Protocol_version version;
    if (Protocol_error error = read_protocol_version(root, facts, version); !error.ok())
        return failed(std::move(error));
    hello.protocol_major = version.major;
    hello.protocol_minor = version.minor;
    // The credential has its own limit of 1024 bytes; the three identifiers share the general
    // limit of 256.
    if (Protocol_error error = read_texts(root, facts,
            { { "installation_id"_L1, maximum_message_text_bytes, &hello.installation_id },
                { "client_id"_L1, maximum_message_text_bytes, &hello.client_id },
                { "credential_id"_L1, maximum_message_text_bytes, &hello.credential_id },
                { "credential"_L1, maximum_credential_bytes, &hello.credential } });
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_capability_offers(root, facts, hello.capability_versions);
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_connection_attempt(root, facts, hello.connection_attempt);
        !error.ok())
        return failed(std::move(error));
    return decoded(std::move(hello));
}

Decode_result decode_welcome(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Welcome_message welcome;
    Protocol_version version;
    if (Protocol_error error = read_protocol_version(root, facts, version); !error.ok())
        return failed(std::move(error));
    welcome.protocol_major = version.major;
    welcome.protocol_minor = version.minor;
    if (Protocol_error error = read_texts(root, facts,
            { { "installation_id"_L1, maximum_message_text_bytes, &welcome.installation_id },
                { "instance_epoch"_L1, maximum_message_text_bytes, &welcome.instance_epoch },
                { "stream_id"_L1, maximum_message_text_bytes, &welcome.stream_id } });
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_decimal_sequence(
            root, "next_mutation_sequence"_L1, facts, welcome.next_mutation_sequence);
        !error.ok())
        return failed(std::move(error));
    // The upper limit is 2^53 - 1, the end of the range in which a double holds each integer
    // without ambiguity, so the time survives a JSON reader that uses doubles.
    if (Protocol_error error = read_exact_integer(
            root, "server_time_ms"_L1, 0, maximum_server_time_ms, facts, welcome.server_time_ms);
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_capability_selection(root, facts, welcome.capability_versions);
        !error.ok())
        return failed(std::move(error));
    return decoded(std::move(welcome));
}

// Index and count are each checked against fixed limits first, 0 to 131071 and 1 to 131072, and
// then against each other.
Protocol_error read_part_numbers(
    QJsonObject const& root, Companion_preflight_facts const* facts, Snapshot_part_message& part)
{
    if (Protocol_error error = read_exact_integer(
            root, "server_time_ms"_L1, 0, maximum_server_time_ms, facts, part.server_time_ms);
        !error.ok())
        return error;
    if (Protocol_error error = read_exact_integer(
            root, "part_index"_L1, 0, maximum_snapshot_part_count - 1, facts, part.part_index);
        !error.ok())
        return error;
    if (Protocol_error error = read_exact_integer(
            root, "part_count"_L1, 1, maximum_snapshot_part_count, facts, part.part_count);
        !error.ok())
        return error;
    // The index starts at 0: with a count of 3, index 2 is the last part and index 3 is refused.
    if (part.part_index >= part.part_count)
        return failure(Protocol_error_code::field_out_of_range, u"part_index"_s,
            u"snapshot part index must be below part count"_s);
    return {};
}

// Checks only that there is an array of at most 32768 items. What the items hold is left to the
// caller, since it depends on the collection.
Protocol_error read_records(
    QJsonObject const& root, Companion_preflight_facts const* facts, QJsonArray& records)
{
    if (!has_root_member(root, "records"_L1, facts))
        return failure(
            Protocol_error_code::missing_field, u"records"_s, u"required field is missing"_s);
    QJsonValue const value = root.value("records"_L1);
    if (!value.isArray())
        return failure(
            Protocol_error_code::invalid_field_type, u"records"_s, u"field must be an array"_s);
    QJsonArray read = value.toArray();
    if (read.size() > maximum_snapshot_fragment_records)
        return failure(Protocol_error_code::collection_limit_exceeded, u"records"_s,
            u"snapshot fragment exceeds %1 records"_s.arg(maximum_snapshot_fragment_records));
    records = std::move(read);
    return {};
}

// Only the first fragment of an optional collection carries its capability envelope.
Protocol_error read_part_capability(
    QJsonObject const& root, Companion_preflight_facts const* facts, Snapshot_part_message& part)
{
    QString const field = u"capability"_s;
    // Relies on collection, offset and records, which must already be in the part. For an optional
    // collection, offset 0 makes the first fragment; at offset 500, or in the sessions collection,
    // a capability is refused.
    bool const first_optional_fragment =
        part.collection != Snapshot_collection::sessions && part.offset == 0;
    bool const present = has_root_member(root, "capability"_L1, facts);
    if (present && !first_optional_fragment)
        return failure(Protocol_error_code::invalid_message, field,
            u"capability is valid only on the first optional fragment"_s);
    if (!present) {
        // An optional collection may come without an envelope only when it brings no records.
        // Records without one give missing_field, because nothing would then describe the
        // capability they belong to.
        if (first_optional_fragment && !part.records.isEmpty())
            return failure(Protocol_error_code::missing_field, field,
                u"an envelope-free optional slot must be empty"_s);
        return {};
    }
    QJsonValue const value = root.value(field);
    // The header is decoded only to prove it valid; its result is dropped, and the part keeps the
    // whole value as it was received.
    Capability_envelope_header_result header = decode_capability_envelope_header(value, field);
    if (!header.error.ok())
        return std::move(header.error);
    part.capability = value;
    return {};
}

// Reported against "records" as a whole, since the facts hold one flag for all records and cannot
// tell which integer was at fault.
Protocol_error inexact_record_counters()
{
    return failure(Protocol_error_code::field_out_of_range, u"records"_s,
        u"session integers must use exact integer JSON lexemes"_s);
}

// Facts that prove the records valid and distinct spare the reading of every record.
Protocol_error check_session_records(
    QJsonArray const& records, Companion_preflight_facts const* facts)
{
    // The spelling of the counters is a separate fact from validity, so proven records can still
    // be refused here.
    if (facts && facts->records_proven)
        return facts->record_counters_exact ? Protocol_error {} : inexact_record_counters();
    QSet<QString> session_ids;
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString const path = index_field_path(u"records"_s, i);
        QJsonValue const item = records.at(i);
        if (!item.isObject())
            return failure(Protocol_error_code::invalid_field_type, path,
                u"snapshot record must be an object"_s);
        QJsonObject const record = item.toObject();
        // Must come before the identifier is read: toString turns a value that is not a string
        // into an empty text, which would then be compared as if it were an identifier.
        if (Protocol_error error = validate_complete_session_record(record, path); !error.ok())
            return error;
        QString const session_id = record.value("session_id"_L1).toString();
        // The error names the later of two equal records: if items 0 and 4 share an identifier,
        // the path points at item 4.
        if (session_ids.contains(session_id))
            return failure(Protocol_error_code::invalid_message,
                join_field_path(path, u"session_id"_s), u"session_id must not be repeated"_s);
        session_ids.insert(session_id);
    }
    // Reached when facts exist but do not prove the records. Each record was read above, yet the
    // spelling of its integers is known only from the facts.
    if (facts && !facts->record_counters_exact)
        return inexact_record_counters();
    return {};
}

// The order of the calls matters beyond error reporting: collection, offset and records have to be
// stored before read_part_capability, which decides from all three.
Decode_result decode_snapshot_part(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Snapshot_part_message part;
    if (Protocol_error error = read_texts(root, facts,
            { { "instance_epoch"_L1, maximum_message_text_bytes, &part.instance_epoch },
                { "stream_id"_L1, maximum_message_text_bytes, &part.stream_id } });
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_decimal_sequence(root, "sequence"_L1, facts, part.sequence);
        !error.ok())
        return failed(std::move(error));
    // Parts take no number from the event sequence, which starts at 1; their place is given by
    // part_index and offset.
    if (part.sequence != 0)
        return failed(failure(Protocol_error_code::invalid_decimal_sequence, u"sequence"_s,
            u"snapshot part sequence must be 0"_s));
    if (Protocol_error error = read_part_numbers(root, facts, part); !error.ok())
        return failed(std::move(error));
    QString collection_name;
    if (Protocol_error error = read_required_string(
            root, "collection"_L1, maximum_message_text_bytes, facts, collection_name);
        !error.ok())
        return failed(std::move(error));
    std::optional<Snapshot_collection> const collection =
        snapshot_collection_from_name(collection_name);
    // An unknown collection refuses the part rather than being skipped, as the rules for
    // capability and records depend on which collection it is.
    if (!collection)
        return failed(failure(Protocol_error_code::field_out_of_range, u"collection"_s,
            u"snapshot collection is not supported"_s));
    part.collection = *collection;
    if (Protocol_error error =
            read_exact_integer(root, "offset"_L1, 0, maximum_snapshot_offset, facts, part.offset);
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_records(root, facts, part.records); !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_part_capability(root, facts, part); !error.ok())
        return failed(std::move(error));
    // Only session records are inspected one by one. For the other collections the items are
    // passed on as received, with just their number and the capability header checked.
    if (part.collection == Snapshot_collection::sessions) {
        if (Protocol_error error = check_session_records(part.records, facts); !error.ok())
            return failed(std::move(error));
    }
    return decoded(std::move(part));
}

// Fills all but binary_payload, which stays empty: the JSON does not mention an attachment, so it
// has to be joined to the event elsewhere.
Decode_result decode_event(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Event_message event;
    if (Protocol_error error = read_texts(root, facts,
            { { "instance_epoch"_L1, maximum_message_text_bytes, &event.instance_epoch },
                { "stream_id"_L1, maximum_message_text_bytes, &event.stream_id } });
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_decimal_sequence(root, "sequence"_L1, facts, event.sequence);
        !error.ok())
        return failed(std::move(error));
    // 0 is the sequence of snapshot parts, so an event that carries it is refused.
    if (event.sequence == 0)
        return failed(failure(Protocol_error_code::invalid_decimal_sequence, u"sequence"_s,
            u"event sequence must be at least 1"_s));
    if (Protocol_error error =
            read_required_string(root, "name"_L1, maximum_message_text_bytes, facts, event.name);
        !error.ok())
        return failed(std::move(error));
    // Tested before the payload is read, so the payload validator is called only with names from
    // the vocabulary.
    if (!is_allowed_event_name(event.name))
        return failed(failure(
            Protocol_error_code::unknown_event, u"name"_s, u"event name is not supported"_s));
    if (Protocol_error error = read_required_object(root, "payload"_L1, event.payload); !error.ok())
        return failed(std::move(error));
    // The last argument is true only when facts exist and prove the sessions in the payload; with
    // null facts it is false.
    if (Protocol_error error = detail::validate_event_payload(
            event.name, event.payload, facts && facts->payload_sessions_proven);
        !error.ok())
        return failed(std::move(error));
    // The flag is consulted for this event alone, as it is the one whose payload carries session
    // records with exact counters.
    if (facts && event.name == "sessions.upserted"_L1 && !facts->payload_session_counters_exact)
        return failed(failure(Protocol_error_code::field_out_of_range, u"payload.sessions"_s,
            u"session integers must use exact integer JSON lexemes"_s));
    return decoded(std::move(event));
}

// Reads the nested object of a failed response. Its members are read from the object alone,
// without facts, and response_error is written only once both texts are accepted.
Protocol_error read_response_error(QJsonObject const& root, Response_error& response_error)
{
    QJsonObject error_object;
    if (Protocol_error error = read_required_object(root, "error"_L1, error_object); !error.ok())
        return error;
    // The readers know only the nested object and report a bare "code" or "message". The prefix
    // turns that into a path from the root of the message.
    auto const nested = [](Protocol_error error) {
        error.field = join_field_path(u"error"_s, error.field);
        return error;
    };
    Response_error read;
    if (Protocol_error error =
            read_required_string(error_object, "code"_L1, maximum_message_text_bytes, read.code);
        !error.ok())
        return nested(std::move(error));
    // as_const keeps the loop from detaching the string. A code such as "not_found" passes, while
    // "NotFound" fails at its first letter. The failure below already names the full path, so it
    // is not passed through nested.
    for (QChar const c : std::as_const(read.code)) {
        bool const allowed = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
        if (!allowed)
            return failure(Protocol_error_code::field_out_of_range, u"error.code"_s,
                u"error code must use lowercase ASCII, digits, or underscore"_s);
    }
    if (Protocol_error error = read_required_string(
            error_object, "message"_L1, maximum_error_message_bytes, read.message);
        !error.ok())
        return nested(std::move(error));
    response_error = std::move(read);
    return {};
}

// The two sequences are stored only after both have been read, so a decoded response has either
// both or neither. The encoder writes each one on its own and relies on this check to refuse a
// lone one.
Protocol_error read_response_sequences(
    QJsonObject const& root, Companion_preflight_facts const* facts, Response_message& response)
{
    bool const has_mutation = has_root_member(root, "mutation_sequence"_L1, facts);
    bool const has_next = has_root_member(root, "next_mutation_sequence"_L1, facts);
    if (has_mutation != has_next)
        return failure(Protocol_error_code::missing_field,
            has_mutation ? u"next_mutation_sequence"_s : u"mutation_sequence"_s,
            u"response mutation sequences must appear together"_s);
    if (!has_mutation)
        return {};
    std::uint64_t mutation = 0;
    std::uint64_t next = 0;
    if (Protocol_error error = read_decimal_sequence(root, "mutation_sequence"_L1, facts, mutation);
        !error.ok())
        return error;
    if (Protocol_error error =
            read_decimal_sequence(root, "next_mutation_sequence"_L1, facts, next);
        !error.ok())
        return error;
    response.mutation_sequence = mutation;
    response.next_mutation_sequence = next;
    return {};
}

// Needs response.ok to be set already. A forbidden member is reported before a missing one, so a
// successful response with an error but no result fails on the error.
Protocol_error read_response_outcome(
    QJsonObject const& root, Companion_preflight_facts const* facts, Response_message& response)
{
    bool const has_result = has_root_member(root, "result"_L1, facts);
    bool const has_error = has_root_member(root, "error"_L1, facts);
    if (response.ok) {
        if (has_error)
            return failure(Protocol_error_code::invalid_message, u"error"_s,
                u"successful response must not carry error"_s);
        if (!has_result)
            return failure(Protocol_error_code::missing_field, u"result"_s,
                u"successful response requires result"_s);
        return read_required_object(root, "result"_L1, response.result);
    }
    if (has_result)
        return failure(Protocol_error_code::invalid_message, u"result"_s,
            u"failed response must not carry result"_s);
    if (!has_error)
        return failure(
            Protocol_error_code::missing_field, u"error"_s, u"failed response requires error"_s);
    // Filled apart from the response and attached only on success; a refused error object leaves
    // response.error unset.
    Response_error error;
    if (Protocol_error refused = read_response_error(root, error); !refused.ok())
        return refused;
    response.error = std::move(error);
    return {};
}

// The sequence is required for mutating operations and forbidden for the others, so the operation
// must be read and recognised before the pairing can be judged.
Decode_result decode_request(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Request_message request;
    if (Protocol_error error = read_required_string(
            root, "request_id"_L1, maximum_message_text_bytes, facts, request.request_id);
        !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_required_string(
            root, "operation"_L1, maximum_message_text_bytes, facts, request.operation);
        !error.ok())
        return failed(std::move(error));
    if (!is_allowed_operation_name(request.operation))
        return failed(failure(Protocol_error_code::unknown_operation, u"operation"_s,
            u"operation name is not supported"_s));
    bool const has_sequence = has_root_member(root, "mutation_sequence"_L1, facts);
    // Parsed before the operation is asked whether it mutates, so a malformed sequence on a
    // non-mutating request is reported as malformed, not as unwanted.
    if (has_sequence) {
        std::uint64_t sequence = 0;
        if (Protocol_error error =
                read_decimal_sequence(root, "mutation_sequence"_L1, facts, sequence);
            !error.ok())
            return failed(std::move(error));
        request.mutation_sequence = sequence;
    }
    bool const mutating = is_mutating_operation(request.operation);
    if (mutating && !has_sequence)
        return failed(failure(Protocol_error_code::missing_field, u"mutation_sequence"_s,
            u"mutating operation requires a mutation sequence"_s));
    if (!mutating && has_sequence)
        return failed(failure(Protocol_error_code::invalid_message, u"mutation_sequence"_s,
            u"non-mutating operation must not carry a mutation sequence"_s));
    if (Protocol_error error = read_required_object(root, "arguments"_L1, request.arguments);
        !error.ok())
        return failed(std::move(error));
    return decoded(std::move(request));
}

// ok is settled first because it decides which of result and error must be present.
Decode_result decode_response(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    Response_message response;
    if (Protocol_error error = read_required_string(
            root, "request_id"_L1, maximum_message_text_bytes, facts, response.request_id);
        !error.ok())
        return failed(std::move(error));
    // A value captured by the preflight is taken as it is. Otherwise the object is asked, and a
    // missing member is kept apart from one of the wrong type, since toBool would turn both into
    // false.
    if (facts && facts->ok_value) {
        response.ok = *facts->ok_value;
    } else {
        QJsonValue const ok = root.value("ok"_L1);
        if (ok.isUndefined())
            return failed(failure(
                Protocol_error_code::missing_field, u"ok"_s, u"required field is missing"_s));
        if (!ok.isBool())
            return failed(failure(
                Protocol_error_code::invalid_field_type, u"ok"_s, u"field must be a boolean"_s));
        response.ok = ok.toBool();
    }
    if (Protocol_error error = read_response_sequences(root, facts, response); !error.ok())
        return failed(std::move(error));
    if (Protocol_error error = read_response_outcome(root, facts, response); !error.ok())
        return failed(std::move(error));
    return decoded(std::move(response));
}

// The kind a "type" names; the text is the captured bytes or the parsed string.
template <typename Text> std::optional<Message_kind> kind_of(Text const& type)
{
    // The comparison is exact and case-sensitive: "Hello" matches nothing and gives nullopt, which
    // the caller reports as an unknown type.
    if (type == "snapshot_part")
        return Message_kind::snapshot_part;
    if (type == "welcome")
        return Message_kind::welcome;
    if (type == "request")
        return Message_kind::request;
    if (type == "hello")
        return Message_kind::hello;
    if (type == "event")
        return Message_kind::event;
    if (type == "response")
        return Message_kind::response;
    return std::nullopt;
}

} // namespace

// Does not look at "type": the caller has to know already that the object is a request. With null
// facts, integer spelling is not judged.
Decode_result decode_request_message(QJsonObject const& root)
{
    return decode_request(root, nullptr);
}

// The counterpart for responses, under the same terms: "type" goes unread and there are no facts.
Decode_result decode_response_message(QJsonObject const& root)
{
    return decode_response(root, nullptr);
}

Decode_result decode_message_fields(QJsonObject const& root, Companion_preflight_facts const* facts)
{
    std::optional<Message_kind> kind;
    // The captured type is used only when it holds text and is not empty. In other cases the
    // object is read, which also produces the proper error for a missing type or one that is not a
    // string.
    if (facts && facts->type_capture.holds_text() && facts->type_capture.length > 0) {
        kind = kind_of(facts->type_capture.bytes());
    } else {
        QString type;
        if (Protocol_error error =
                read_required_string(root, "type"_L1, maximum_message_text_bytes, type);
            !error.ok())
            return failed(std::move(error));
        kind = kind_of(type);
    }
    if (!kind)
        return failed(failure(Protocol_error_code::unknown_message_type, u"type"_s,
            u"message type is not supported"_s));
    // There is no default label, so a compiler can warn when a new kind is added without a case.
    switch (*kind) {
    case Message_kind::snapshot_part:
        return decode_snapshot_part(root, facts);
    case Message_kind::welcome:
        return decode_welcome(root, facts);
    case Message_kind::request:
        return decode_request(root, facts);
    case Message_kind::hello:
        return decode_hello(root, facts);
    case Message_kind::event:
        return decode_event(root, facts);
    case Message_kind::response:
        return decode_response(root, facts);
    }
    // Each listed kind returns above; this gives a result for a value outside them, so every path
    // returns.
    return failed(failure(
        Protocol_error_code::unknown_message_type, u"type"_s, u"message type is not supported"_s));
}

} // namespace corvantic::companion
