/*
 * Turns received bytes into a companion message, refusing bad input in stages from cheap to
 * costly. decode_message checks the size, splits off a binary payload if there is one, scans the
 * JSON, and checks the size again for the message's own kind. Only then does Qt build a document
 * for decode_message_fields to read. The facts captured by the scan feed both the second size
 * check and the field decoding, so the scan must run first. A failure at any stage returns at once
 * with an error.
 */
#include "companion/protocol/message_decoding.h"

#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/companion_preflight_observer.h"
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/message_format.h"
#include "companion/protocol/message_kind_decoders.h"
#include "companion/protocol/vocabularies.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

Decode_result failed(Protocol_error_code code, QString field, QString message)
{
    Decode_result result;
    result.error = { code, std::move(field), std::move(message) };
    return result;
}

Decode_result too_large(Message_size_class size_class)
{
    return failed(Protocol_error_code::message_too_large, u"message"_s,
        u"message exceeds %1 bytes"_s.arg(maximum_message_bytes(size_class)));
}

Decode_result root_not_object()
{
    return failed(
        Protocol_error_code::root_not_object, u"message"_s, u"message root must be an object"_s);
}

Protocol_error_code protocol_code(Json_preflight_error error)
{
    switch (error) {
    case Json_preflight_error::invalid_utf8:
        return Protocol_error_code::invalid_utf8;
    case Json_preflight_error::invalid_syntax:
        return Protocol_error_code::malformed_json;
    case Json_preflight_error::depth_exceeded:
        return Protocol_error_code::json_depth_exceeded;
    case Json_preflight_error::object_member_limit_exceeded:
        return Protocol_error_code::object_member_limit_exceeded;
    case Json_preflight_error::array_item_limit_exceeded:
        return Protocol_error_code::collection_limit_exceeded;
    case Json_preflight_error::value_limit_exceeded:
        return Protocol_error_code::json_value_limit_exceeded;
    case Json_preflight_error::string_limit_exceeded:
        return Protocol_error_code::string_limit_exceeded;
    case Json_preflight_error::number_out_of_range:
        return Protocol_error_code::field_out_of_range;
    // Duplicate member names have no code of their own and end up here as an invalid message.
    default:
        return Protocol_error_code::invalid_message;
    }
}

Decode_result preflight_failure(Json_preflight_result const& scan)
{
    QString field = u"message"_s;
    // Only this error carries the id of the failing value, so only it can name a member; the
    // others report the message as a whole.
    if (scan.error == Json_preflight_error::number_out_of_range) {
        if (auto const member = Companion_preflight_observer::captured_number_member(scan.value_id))
            field = QString(*member);
    }
    return failed(protocol_code(scan.error), std::move(field), scan.message);
}

// The class of the message's own kind, known before parsing from what the scan captured.
Message_size_class captured_size_class(Companion_preflight_facts const& facts)
{
    auto const& type = facts.type_capture;
    auto const& name = facts.name_capture;
    bool const event = type.complete && !type.overflow && type.bytes() == "event";
    // A name that was cut short or never finished cannot be matched to an event, so the message
    // falls back to the standard class, as does anything that is not an event.
    if (!event || !name.complete || name.overflow)
        return Message_size_class::standard;
    return event_message_size_class(name.bytes());
}

// The payload size is checked against the event's name before the bytes are copied. The copy lets
// the message outlive the received buffer that binary_payload views.
Protocol_error attach_binary_payload(Companion_message& message, QByteArrayView binary_payload)
{
    auto* event = std::get_if<Event_message>(&message);
    if (!event)
        return { Protocol_error_code::invalid_message, u"type"_s,
            u"binary application record must carry an event"_s };
    if (Protocol_error error = check_binary_attachment(event->name, binary_payload.size());
        !error.ok())
        return error;
    event->binary_payload = binary_payload.toByteArray();
    return {};
}

} // namespace

Decode_result decode_message(QByteArray const& bytes, Message_size_class size_class)
{
    // Needs only the length, so input too large for the caller's class is refused before its
    // content is read.
    if (bytes.size() > maximum_message_bytes(size_class))
        return too_large(size_class);

    std::optional<Binary_application_record_parts> record;
    QByteArray record_json;
    if (has_binary_application_record_magic(bytes)) {
        record = read_binary_application_record(bytes);
        if (!record)
            return failed(Protocol_error_code::invalid_message, u"message"_s,
                u"invalid binary application record"_s);
        // A view into `bytes`, which outlives every use of it here.
        record_json = QByteArray::fromRawData(record->json.data(), record->json.size());
    }
    // Not a copy of `bytes`, which would count a reference up and down for nothing.
    QByteArray const& json = record ? record_json : bytes;

    Companion_preflight_facts facts;
    Companion_preflight_observer observer(facts);
    Json_preflight_result const scan = scan_companion_message(json, observer);
    if (!scan.ok())
        return preflight_failure(scan);
    facts.root_kind = scan.root_kind;

    Message_size_class const own_class = captured_size_class(facts);
    // The caller's class may allow more than this kind of message may use. The whole input is
    // measured, so in a binary record the payload counts as well as the JSON.
    if (bytes.size() > maximum_message_bytes(own_class))
        return too_large(own_class);
    // Comes after the size check, so an oversized message with an array root is reported as too
    // large.
    if (facts.root_kind != Json_root_kind::object)
        return root_not_object();

    QJsonParseError parse_error {};
    QJsonDocument const document = QJsonDocument::fromJson(json, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        return failed(Protocol_error_code::malformed_json, u"message"_s,
            u"Qt rejected preflight JSON at byte %1"_s.arg(parse_error.offset));
    if (!document.isObject())
        return root_not_object();

    // The field decoder gets the scan's facts along with the document, root kind included, which
    // is why that was stored above.
    Decode_result result = decode_message_fields(document.object(), &facts);
    if (!result.error.ok())
        return result;
    if (record) {
        if (Protocol_error error = attach_binary_payload(*result.message, record->binary_payload);
            !error.ok()) {
            // A fresh result carries the error alone; returning the first one would hand back a
            // decoded message beside it.
            Decode_result refused;
            refused.error = std::move(error);
            return refused;
        }
    }
    // Counts the input as received, including any binary record around the JSON. Both figures must
    // be set before the snapshot part below is built from them.
    result.admitted_wire_bytes = bytes.size();
    result.admitted_json_values = scan.value_count;
    if (auto const* part = std::get_if<Snapshot_part_message>(&*result.message))
        result.snapshot_part.emplace(
            *part, result.admitted_wire_bytes, result.admitted_json_values);
    return result;
}

} // namespace corvantic::companion
