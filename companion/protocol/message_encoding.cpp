/*
 * Turns typed messages into wire bytes along two routes that meet in serialise. An ordinary
 * message passes through encode, which checks what JSON would hide, builds the object, walks its
 * bounds, decodes it as a receiver would and only then serialises it. Certified snapshot parts and
 * events skip the walk and the decoding; their declared measurements are checked instead, and the
 * byte count is compared after serialising. Each step hands back a Protocol_error or an Encoding,
 * and the first error ends the route with empty bytes. No state is shared between calls.
 */
#include "companion/protocol/message_encoding.h"

#include "companion/protocol/binary_application_record.h"
#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/json_value_bounds.h"
#include "companion/protocol/message_format.h"
#include "companion/protocol/message_kind_decoders.h"
#include "companion/protocol/vocabularies.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Held as unsigned so that it compares with the certified count without mixing signed and unsigned
// values.
constexpr auto maximum_certified_json_values =
    static_cast<std::uint64_t>(companion_message_json_limits.maximum_values);

// The result inside this file: either bytes with a default error, or a set error with empty bytes.
// finish splits it for the public functions.
struct Encoding {
    QByteArray bytes;
    Protocol_error error;
};

Encoding refused(Protocol_error_code code, QString field, QString message)
{
    return { {}, { code, std::move(field), std::move(message) } };
}

Encoding refused(Protocol_error error)
{
    return { {}, std::move(error) };
}

// Writes the error on success too, so a caller that reuses one Protocol_error does not keep a
// stale failure. A null pointer drops the reason, and the empty result is then the only sign of
// failure.
QByteArray finish(Encoding encoding, Protocol_error* error)
{
    if (error)
        *error = std::move(encoding.error);
    return std::move(encoding.bytes);
}

// Unsigned 64-bit counters travel as canonical decimal texts.
QJsonValue decimal_sequence(std::uint64_t value)
{
    // A JSON number read as a double is exact only up to 2^53, while this text keeps the full
    // range: the largest value, 18446744073709551615, takes 20 digits, which is
    // maximum_decimal_sequence_bytes.
    return QString::number(value);
}

QJsonValue integer(std::int64_t value)
{
    // On platforms where std::int64_t is long, qint64 is still long long; the cast selects that
    // constructor where the call would otherwise be ambiguous.
    return QJsonValue(static_cast<qint64>(value));
}

// Each capability becomes a member holding an array of versions. With no offers the result is {},
// so hello still carries the member, which the decoder accepts as an object without entries.
QJsonObject offers_object(Capability_version_offers const& offers)
{
    QJsonObject object;
    for (auto it = offers.cbegin(); it != offers.cend(); ++it) {
        QJsonArray versions;
        for (int version : it.value())
            versions.append(version);
        object.insert(it.key(), versions);
    }
    return object;
}

// Unlike an offer, a selection holds one number per capability, so the member is the bare number
// and not an array.
QJsonObject selection_object(Capability_version_selection const& selection)
{
    QJsonObject object;
    for (auto it = selection.cbegin(); it != selection.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QJsonObject json_object(Hello_message const& hello)
{
    QJsonObject object {
        { u"type"_s, u"hello"_s },
        { u"protocol_major"_s, hello.protocol_major },
        { u"protocol_minor"_s, hello.protocol_minor },
        { u"installation_id"_s, hello.installation_id },
        { u"client_id"_s, hello.client_id },
        { u"credential_id"_s, hello.credential_id },
        { u"credential"_s, hello.credential },
        { u"capability_versions"_s, offers_object(hello.capability_versions) },
    };
    // An absent attempt must leave the member out: a null would count as present, and
    // read_connection_attempt refuses anything there that is not an object.
    if (hello.connection_attempt)
        object.insert(
            u"connection_attempt"_s, encode_connection_attempt(*hello.connection_attempt));
    return object;
}

QJsonObject json_object(Welcome_message const& welcome)
{
    return QJsonObject {
        { u"type"_s, u"welcome"_s },
        { u"protocol_major"_s, welcome.protocol_major },
        { u"protocol_minor"_s, welcome.protocol_minor },
        { u"installation_id"_s, welcome.installation_id },
        { u"instance_epoch"_s, welcome.instance_epoch },
        { u"stream_id"_s, welcome.stream_id },
        { u"next_mutation_sequence"_s, decimal_sequence(welcome.next_mutation_sequence) },
        { u"server_time_ms"_s, integer(welcome.server_time_ms) },
        { u"capability_versions"_s, selection_object(welcome.capability_versions) },
    };
}

QJsonObject json_object(Snapshot_part_message const& part)
{
    QJsonObject object {
        { u"type"_s, u"snapshot_part"_s },
        { u"instance_epoch"_s, part.instance_epoch },
        { u"stream_id"_s, part.stream_id },
        { u"sequence"_s, decimal_sequence(part.sequence) },
        { u"server_time_ms"_s, integer(part.server_time_ms) },
        { u"part_index"_s, integer(part.part_index) },
        { u"part_count"_s, integer(part.part_count) },
        { u"collection"_s, snapshot_collection_name(part.collection) },
        { u"offset"_s, integer(part.offset) },
        { u"records"_s, part.records },
    };
    // Left out when unset, because the decoder judges a part by whether this member is present.
    // Whether presence fits the collection and offset is decided later, when encode decodes the
    // object.
    if (part.capability)
        object.insert(u"capability"_s, *part.capability);
    return object;
}

// The attachment does not appear here; it travels beside the JSON, and serialise adds it from
// binary_payload.
QJsonObject json_object(Event_message const& event)
{
    return QJsonObject {
        { u"type"_s, u"event"_s },
        { u"instance_epoch"_s, event.instance_epoch },
        { u"stream_id"_s, event.stream_id },
        { u"sequence"_s, decimal_sequence(event.sequence) },
        { u"name"_s, event.name },
        { u"payload"_s, event.payload },
    };
}

QJsonObject json_object(Request_message const& request)
{
    QJsonObject object {
        { u"type"_s, u"request"_s },
        { u"request_id"_s, request.request_id },
        { u"operation"_s, request.operation },
        { u"arguments"_s, request.arguments },
    };
    // Written whenever it is set, without asking whether the operation mutates; decode_request
    // enforces that pairing when encode reads the object back.
    if (request.mutation_sequence)
        object.insert(u"mutation_sequence"_s, decimal_sequence(*request.mutation_sequence));
    return object;
}

QJsonObject json_object(Response_message const& response)
{
    QJsonObject object {
        { u"type"_s, u"response"_s },
        { u"request_id"_s, response.request_id },
        { u"ok"_s, response.ok },
    };
    if (response.mutation_sequence)
        object.insert(u"mutation_sequence"_s, decimal_sequence(*response.mutation_sequence));
    if (response.next_mutation_sequence)
        object.insert(
            u"next_mutation_sequence"_s, decimal_sequence(*response.next_mutation_sequence));
    // An empty result is still written as {}, since a successful response requires the member. A
    // failed response without an error gets neither member, and decoding then refuses it with
    // missing_field for "error".
    if (response.ok) {
        object.insert(u"result"_s, response.result);
    } else if (response.error) {
        object.insert(u"error"_s,
            QJsonObject {
                { u"code"_s, response.error->code }, { u"message"_s, response.error->message } });
    }
    return object;
}

QJsonObject json_object(Companion_message const& message)
{
    // Overload resolution picks the builder for the held kind. A new kind needs its own overload
    // above, or it would convert back to Companion_message and call this function again.
    return std::visit([](auto const& kind) { return json_object(kind); }, message);
}

// The view points into the message and owns nothing, so the message must outlive the serialising.
// It is empty for all kinds but events.
QByteArrayView binary_payload(Companion_message const& message)
{
    auto const* event = std::get_if<Event_message>(&message);
    return event ? QByteArrayView(event->binary_payload) : QByteArrayView();
}

// The rules that the JSON object cannot show: attachments and the shape of a response.
Protocol_error check_before_building(Companion_message const& message)
{
    if (auto const* event = std::get_if<Event_message>(&message)) {
        // An empty payload means no attachment, so the check is skipped; otherwise events that
        // allow none would be refused even when they carry none.
        if (!event->binary_payload.isEmpty())
            return check_binary_attachment(event->name, event->binary_payload.size());
        return {};
    }
    if (auto const* response = std::get_if<Response_message>(&message)) {
        // json_object writes only the member that matches ok, so a contradictory error or result
        // would vanish without a trace. It has to be caught while the typed message still shows
        // it.
        if (response->ok && response->error)
            return { Protocol_error_code::invalid_message, u"error"_s,
                u"successful response must not carry error"_s };
        if (!response->ok && !response->result.isEmpty())
            return { Protocol_error_code::invalid_message, u"result"_s,
                u"failed response must not carry result"_s };
    }
    return {};
}

// Compact JSON, or a binary application record around it, within the bound of its class.
Encoding serialise(
    QJsonObject const& object, QByteArrayView attachment, Message_size_class size_class)
{
    std::int64_t const bound = maximum_message_bytes(size_class);
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The bound covers the whole wire form. With 900 bytes of JSON and a 4000-byte attachment,
    // 4900 bytes plus the record header are compared, not the JSON alone.
    std::int64_t const wire_bytes = attachment.isEmpty()
        ? json.size()
        : binary_application_record_header_bytes + json.size() + attachment.size();
    if (wire_bytes > bound)
        return refused(Protocol_error_code::message_too_large, u"message"_s,
            u"message exceeds %1 bytes"_s.arg(bound));
    if (attachment.isEmpty())
        return { std::move(json), {} };
    // A record has its own bound, whatever the event's size class; past it the writer gives
    // nothing, which must not pass for an encoding.
    QByteArray record = write_binary_application_record(json, attachment);
    if (record.isEmpty())
        return refused(Protocol_error_code::message_too_large, u"message"_s,
            u"binary application record exceeds %1 bytes"_s.arg(
                maximum_binary_application_record_bytes));
    return { std::move(record), {} };
}

// Attachments and response shape come first, as the object cannot show them. The bounds walk
// precedes decoding, so the decoders work on an object of accepted size. The wire size comes last,
// because it is known only after serialising.
Encoding encode(Companion_message const& message)
{
    if (Protocol_error error = check_before_building(message); !error.ok())
        return refused(std::move(error));
    QJsonObject const object = json_object(message);
    std::int64_t json_values = 0;
    if (Protocol_error error =
            walk_json_value_bounds(object, 1, u"message"_s, json_values, nullptr);
        !error.ok())
        return refused(std::move(error));
    // Only the error matters; the decoded copy is dropped. There are no preflight facts because no
    // JSON text was scanned, so the decoders take everything from the object and skip the
    // exact-lexeme checks.
    if (Decode_result decoded = decode_message_fields(object, nullptr); !decoded.error.ok())
        return refused(std::move(decoded.error));
    return serialise(object, binary_payload(message), message_size_class(message));
}

// The field "publication" sets faults in the certificate apart from faults in a named member of
// the message.
Protocol_error publication_failure(Protocol_error_code code, QString message)
{
    return { code, u"publication"_s, std::move(message) };
}

Protocol_error check_certified_metrics(std::int64_t wire_bytes, std::uint64_t json_values)
{
    // Checks the range of both figures only. A serialised object takes at least the two bytes {},
    // so zero or less cannot be a real measurement. The value count is not counted again later,
    // unlike the bytes.
    if (wire_bytes < 1 || json_values < 1 || json_values > maximum_certified_json_values)
        return publication_failure(Protocol_error_code::invalid_message,
            u"publication proof has invalid resource metrics"_s);
    return {};
}

// Compares the declared size before anything is built, so a publication that admits to being too
// large costs no serialising. The actual size meets the same bound again in serialise.
Protocol_error check_certified_size(std::int64_t wire_bytes, Message_size_class size_class)
{
    std::int64_t const bound = maximum_message_bytes(size_class);
    if (wire_bytes > bound)
        return publication_failure(Protocol_error_code::message_too_large,
            u"publication proof exceeds %1 bytes"_s.arg(bound));
    return {};
}

// Certified content is built and serialised as it stands; the bytes must be what was certified.
Encoding serialise_certified(QJsonObject const& object, QByteArrayView attachment,
    Message_size_class size_class, std::int64_t certified_wire_bytes)
{
    Encoding encoding = serialise(object, attachment, size_class);
    if (!encoding.error.ok())
        return encoding;
    // The certified size is at least 1 by now, so empty bytes would also fail the comparison
    // below; testing them first gives that case its own message.
    if (encoding.bytes.isEmpty())
        return refused(publication_failure(
            Protocol_error_code::invalid_message, u"validated publication did not serialize"_s));
    // A differing length shows that the content is not what was measured: certified at 1200 bytes
    // and serialised to 1201, it is refused. The comparison is of length alone, not of content.
    if (encoding.bytes.size() != certified_wire_bytes)
        return refused(publication_failure(Protocol_error_code::invalid_message,
            u"validated publication changed after certification"_s));
    return encoding;
}

// Snapshot parts are held to the standard class and have no attachment, so the certificate carries
// no size class and the view passed on is empty.
Encoding encode_certified(Validated_companion_snapshot_part const& part)
{
    if (Protocol_error error =
            check_certified_metrics(part.certified_wire_bytes(), part.certified_json_values());
        !error.ok())
        return refused(std::move(error));
    if (Protocol_error error =
            check_certified_size(part.certified_wire_bytes(), Message_size_class::standard);
        !error.ok())
        return refused(std::move(error));
    return serialise_certified(
        json_object(part.message()), {}, Message_size_class::standard, part.certified_wire_bytes());
}

Encoding encode_certified(Validated_companion_event const& certified)
{
    Event_message const& event = certified.message();
    if (!event.binary_payload.isEmpty()) {
        // Repeated for certified events because the attachment limit depends on the event name,
        // and the certified figures say nothing about it.
        if (Protocol_error error = check_binary_attachment(event.name, event.binary_payload.size());
            !error.ok())
            return refused(std::move(error));
    }
    if (Protocol_error error = check_certified_metrics(
            certified.certified_wire_bytes(), certified.certified_json_values());
        !error.ok())
        return refused(std::move(error));
    Message_size_class const size_class = event_message_size_class(QStringView(event.name));
    // The class is derived again from the name and must equal the certified one. The bound below
    // follows the derived class, so a certificate cannot pick a roomier class for its event.
    if (certified.certified_size_class() != size_class)
        return refused(publication_failure(Protocol_error_code::invalid_message,
            u"publication proof has the wrong message family"_s));
    if (Protocol_error error = check_certified_size(certified.certified_wire_bytes(), size_class);
        !error.ok())
        return refused(std::move(error));
    return serialise_certified(
        json_object(event), event.binary_payload, size_class, certified.certified_wire_bytes());
}

} // namespace

QByteArray encode_message(Companion_message const& message, Protocol_error* error)
{
    return finish(encode(message), error);
}

Protocol_error validate_message(Companion_message const& message)
{
    // Does the full work of encoding, serialising included, because the size limits can be judged
    // only on finished bytes. A caller about to send should encode once and look at the error
    // instead.
    return encode(message).error;
}

QByteArray encode_message(Validated_companion_snapshot_part const& part, Protocol_error* error)
{
    return finish(encode_certified(part), error);
}

QByteArray encode_message(Validated_companion_event const& event, Protocol_error* error)
{
    return finish(encode_certified(event), error);
}

} // namespace corvantic::companion
