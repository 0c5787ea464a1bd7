/*
 * Encodes and decodes the phone's pairing request as compact JSON of at most 4096 bytes. The
 * encoder checks each field and returns empty bytes on a broken rule. The decoder scans the raw
 * bytes, parses them, fills a record and accepts it only if encoding it gives the same bytes, so
 * the field rules live in the encoder alone.
 */
#include "companion/pairing/pairing_wire_request.h"

#include "companion/pairing/relay_record_codec.h"
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype maximum_request_bytes = 4096;
QString const device_identity_name = u"pairing.device_identity"_s;
QString const optional_relay_name = u"pairing.optional_relay"_s;

bool is_valid_scope(QSet<QString> const& scope)
{
    // An empty scope is refused here, as the loop would accept it without testing a name.
    if (scope.isEmpty())
        return false;
    for (QString const& name : scope) {
        if (!is_valid_capability_name(name))
            return false;
    }
    return true;
}

} // namespace

QByteArray encode_pairing_request(Pairing_wire_request const& request)
{
    QByteArray const label = request.device_label.toUtf8();
    bool const relay = request.capability_scope.contains(optional_relay_name);
    // Equal Latin-1 and UTF-8 forms mean the secret is pure ASCII: U+00E9 is one byte in the first
    // and two in the second. Without this, the check on the Latin-1 bytes could judge other text
    // than the JSON carries.
    if (!is_canonical_identity(request.installation_id)
        || !is_canonical_base64url_of(request.pairing_secret.toLatin1(), 16)
        || request.pairing_secret.toLatin1() != request.pairing_secret.toUtf8() || label.isEmpty()
        || label.size() > 256 || request.device_label.contains(QChar(u'\0'))
        || !is_valid_scope(request.capability_scope)
        || request.optional_relay_version != (relay ? 1 : 0)
        || (relay && !request.capability_scope.contains(device_identity_name)))
        return {};
    // The object sorts its members by name and the scope names are sorted too, so equal requests
    // give equal bytes whatever the order in the set.
    QJsonObject object {
        { u"type"_s, u"corvantic.pairing.request"_s },
        { u"version"_s, 2 },
        { u"installation_id"_s, request.installation_id },
        { u"pairing_secret"_s, request.pairing_secret },
        { u"device_label"_s, request.device_label },
        { u"capability_scope"_s,
            QJsonArray::fromStringList(sorted_scope_names(request.capability_scope)) },
    };
    if (request.optional_relay_version != 0)
        object.insert(u"optional_relay_version"_s, request.optional_relay_version);
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (bytes.size() > maximum_request_bytes)
        return {};
    return bytes;
}

std::optional<Pairing_wire_request> decode_pairing_request(QByteArray const& bytes)
{
    if (bytes.size() > maximum_request_bytes)
        return std::nullopt;
    Json_preflight_limits const limits { 4, 96, 12, 96, maximum_request_bytes, 20, false, true };
    Json_preflight_result const scan = preflight_json(bytes, limits, nullptr);
    if (scan.error != Json_preflight_error::none || scan.root_kind != Json_root_kind::object)
        return std::nullopt;
    // No parse error is tested: a failed parse gives an empty object, which the member count below
    // refuses.
    QJsonObject const object = QJsonDocument::fromJson(bytes).object();
    bool const has_relay_version = object.contains(u"optional_relay_version"_s);
    if (object.size() != (has_relay_version ? 7 : 6)
        || object.value(u"type"_s) != u"corvantic.pairing.request"_s
        || object.value(u"version"_s).toInteger(-1) != 2
        || !object.value(u"installation_id"_s).isString()
        || !object.value(u"pairing_secret"_s).isString()
        || !object.value(u"device_label"_s).isString()
        || !object.value(u"capability_scope"_s).isArray())
        return std::nullopt;
    Pairing_wire_request request;
    request.installation_id = object.value(u"installation_id"_s).toString();
    request.pairing_secret = object.value(u"pairing_secret"_s).toString();
    request.device_label = object.value(u"device_label"_s).toString();
    QString previous;
    for (QJsonValue const& item : object.value(u"capability_scope"_s).toArray()) {
        if (!item.isString())
            return std::nullopt;
        QString const name = item.toString();
        // Names must rise strictly, so both "b","a" and "a","a" are refused. The set would hide
        // order and repeats, hence the check during reading; the first name has nothing to be
        // compared with.
        if (!request.capability_scope.isEmpty() && !(previous < name))
            return std::nullopt;
        request.capability_scope.insert(name);
        previous = name;
    }
    if (has_relay_version) {
        qint64 const version = object.value(u"optional_relay_version"_s).toInteger(-1);
        // Tested as 64 bits, since a plain cast would turn 4294967297 into 1. Any other value
        // becomes -1, which the encoder refuses.
        request.optional_relay_version = version == 1 ? 1 : -1;
    }
    if (encode_pairing_request(request) != bytes)
        return std::nullopt;
    return request;
}

} // namespace corvantic::companion
