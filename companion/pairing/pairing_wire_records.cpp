/*
 * Writes and reads the JSON documents of a pairing: the phone's request and the desktop's
 * acceptance or rejection. The encoders hold the rules: they check a value, build the object and
 * return empty bytes when a rule is broken. The decoders check the shape, fill a record, encode it
 * again and accept it only if the bytes are identical, so a rule added to an encoder also binds
 * its decoder. Guards declared next to each record wipe its secrets on every way out.
 */
#include "companion/pairing/pairing_wire_records.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

// Sizes count decoded bytes, not characters: 16 bytes are 22 characters of unpadded base64url and
// 32 bytes are 43.
constexpr qsizetype pairing_secret_bytes = 16;
constexpr qsizetype credential_bytes = 32;
constexpr qsizetype key_bytes = 32;
constexpr qsizetype maximum_device_label_bytes = 256;
constexpr qsizetype maximum_relay_material_bytes = 8'192;

QString const request_type = u"corvantic.pairing.request"_s;
QString const response_type = u"corvantic.pairing.response"_s;
QString const rejection_code = u"pairing_rejected"_s;
QString const device_identity_name = u"pairing.device_identity"_s;

constexpr auto base64url_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

// What a refused decode read stays its own: the secrets go with it.
struct Wipe_request_secret {
    // A reference, so the guard must be declared after the request it watches and before the
    // secret is stored in it. On success the result is moved out before the guard runs, which then
    // finds only the emptied string.
    Pairing_wire_request& request;
    ~Wipe_request_secret() { secure_wipe(request.pairing_secret); }
};

struct Wipe_response_secrets {
    Pairing_wire_response& response;
    ~Wipe_response_secrets()
    {
        // The relay material is a secret too, but it exists only once the optional has been
        // filled, hence the test.
        secure_wipe(response.credential);
        if (response.optional_relay)
            secure_wipe(response.optional_relay->relay.material);
    }
};

bool is_valid_device_label(QString const& label)
{
    // The limit is on UTF-8 bytes: 85 characters of three bytes each make 255 and pass, 86 make
    // 258 and fail.
    return !label.isEmpty() && !label.contains(QChar(u'\0'))
        && label.toUtf8().size() <= maximum_device_label_bytes;
}

bool is_valid_request(Pairing_wire_request const& request)
{
    // The relay version has to agree with the scope both ways: 1 with the relay requested, 0
    // without it. A relay scope that lacks the device identity fails whatever the version says.
    bool const relay = requests_optional_relay(request.capability_scope);
    return is_canonical_identity(request.installation_id)
        && is_canonical_base64url(request.pairing_secret, pairing_secret_bytes)
        && is_valid_device_label(request.device_label)
        && is_valid_pairing_capability_scope(request.capability_scope)
        && request.optional_relay_version == (relay ? 1 : 0)
        && (!relay || request.capability_scope.contains(device_identity_name));
}

bool is_valid_acceptance(Pairing_wire_response const& response)
{
    // The last term compares two booleans, as == binds tighter than &&: material that was not
    // requested fails just like requested material that is absent. The expiry is only tested for
    // being positive, not against the clock.
    return response.ok && response.code.isEmpty() && is_canonical_identity(response.installation_id)
        && is_canonical_identity(response.credential_id)
        && is_canonical_base64url(response.credential, credential_bytes)
        && response.expires_at_ms > 0
        && is_valid_pairing_capability_scope(response.capability_scope)
        && response.optional_relay.has_value()
        == requests_optional_relay(response.capability_scope);
}

bool is_rejection(Pairing_wire_response const& response)
{
    // Every other member must be at its default, so a rejection cannot carry part of an acceptance
    // along.
    return !response.ok && response.code == rejection_code && response.installation_id.isEmpty()
        && response.credential_id.isEmpty() && response.credential.isEmpty()
        && response.expires_at_ms == 0 && response.capability_scope.isEmpty()
        && !response.optional_relay;
}

bool is_valid_material(Joint_pairing_material const& material)
{
    // Used for writing and, through the comparison in read_joint_material, for reading. An empty
    // endpoint is allowed, but the certificate digest and a locator port are needed even then.
    return material.version == 1 && material.device_public_key.size() == key_bytes
        && (material.endpoint.isEmpty() || is_valid_companion_endpoint(material.endpoint))
        && material.leaf_certificate_sha256.size() == key_bytes && material.locator.version == 1
        && material.locator.udp_port != 0 && material.relay.version == 1
        && !material.relay.material.isEmpty()
        && material.relay.material.size() <= maximum_relay_material_bytes;
}

// The "optional_relay" object; empty when the material breaks a rule.
QJsonObject joint_material_object(Joint_pairing_material const& material)
{
    if (!is_valid_material(material))
        return {};
    // An empty endpoint is written as an empty string and not left out, so "local" has three
    // members in both cases.
    QString const endpoint =
        material.endpoint.isEmpty() ? QString() : material.endpoint.toString(QUrl::FullyEncoded);
    return QJsonObject {
        { u"device_public_key"_s, pairing_base64url(material.device_public_key) },
        { u"local"_s,
            QJsonObject {
                { u"endpoint"_s, endpoint },
                { u"leaf_certificate_sha256"_s,
                    pairing_base64url(material.leaf_certificate_sha256) },
                { u"locator"_s, pairing_locator_object(material.locator) },
            } },
        { u"relay"_s,
            QJsonObject {
                { u"material"_s, pairing_base64url(material.relay.material) },
                { u"version"_s, 1 },
            } },
        { u"version"_s, 1 },
    };
}

// Fills `material` from a received "optional_relay" value; false unless it is exactly the
// object the encoder writes for what it read.
bool read_joint_material(QJsonValue const& value, Joint_pairing_material& material)
{
    if (!value.isObject())
        return false;
    // toObject() gives an empty object for a missing or mistyped member, which the size checks
    // below then refuse.
    QJsonObject const object = value.toObject();
    QJsonObject const local = object.value(u"local"_s).toObject();
    QJsonObject const relay = object.value(u"relay"_s).toObject();
    std::optional<Locator_capability> const locator =
        decode_pairing_locator(local.value(u"locator"_s));
    if (!locator || object.size() != 4 || local.size() != 3 || relay.size() != 2)
        return false;
    material.version = pairing_int32_member(object.value(u"version"_s), -1);
    // A negative version is turned into 0 before the cast, since -1 would wrap to 4294967295 as
    // unsigned. 0 then fails the test for version 1.
    int const relay_version = pairing_int32_member(relay.value(u"version"_s), -1);
    material.relay.version = relay_version < 0 ? 0 : static_cast<std::uint32_t>(relay_version);
    material.device_public_key =
        decode_canonical_base64url(object.value(u"device_public_key"_s).toString(), key_bytes);
    material.leaf_certificate_sha256 =
        decode_canonical_base64url(local.value(u"leaf_certificate_sha256"_s).toString(), key_bytes);
    material.endpoint = QUrl(local.value(u"endpoint"_s).toString(), QUrl::StrictMode);
    material.locator = *locator;
    // The secret passes through a string and a Latin-1 copy; the string is wiped at once and the
    // copy lives in a Secure_bytes.
    QString text = relay.value(u"material"_s).toString();
    Secure_bytes const encoded(text.toLatin1());
    secure_wipe(text);
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded.bytes(), base64url_options | QByteArray::AbortOnBase64DecodingErrors);
    // After a failed decoding the material stays as it was, which is empty for the freshly made
    // record the response decoder passes in, and the check below refuses that.
    if (decoded)
        material.relay.material = std::move(decoded.decoded);
    else
        secure_wipe(decoded.decoded);
    // Building the object again applies all the material rules and catches what the reads above
    // let through, such as a member with the wrong name or an endpoint that QUrl spells
    // differently. An empty result means a rule was broken.
    QJsonObject const again = joint_material_object(material);
    return !again.isEmpty() && again == object;
}

} // namespace

QByteArray encode_pairing_request(Pairing_wire_request const& request)
{
    if (!is_valid_request(request))
        return {};
    // QJsonObject keeps its members sorted by name, so the order written here does not matter and
    // the later insert still lands between "installation_id" and "pairing_secret".
    QJsonObject object {
        { u"capability_scope"_s, pairing_capability_scope_array(request.capability_scope) },
        { u"device_label"_s, request.device_label },
        { u"installation_id"_s, request.installation_id },
        { u"pairing_secret"_s, request.pairing_secret },
        { u"type"_s, request_type },
        { u"version"_s, k_pairing_protocol_version },
    };
    // Version 0 is expressed by leaving the member out; the decoder relies on this when it expects
    // six or seven members.
    if (request.optional_relay_version != 0)
        object.insert(u"optional_relay_version"_s, request.optional_relay_version);
    return write_pairing_document(object, pairing_document_bytes);
}

std::optional<Pairing_wire_request> decode_pairing_request(QByteArray const& bytes)
{
    std::optional<QJsonObject> const read = read_pairing_document(bytes, pairing_document_bytes);
    if (!read)
        return std::nullopt;
    QJsonObject const& object = *read;
    bool const has_relay_version = object.contains(u"optional_relay_version"_s);
    // The exact count refuses documents with unknown members, which the lookups below would not
    // notice.
    if (object.size() != (has_relay_version ? 7 : 6))
        return std::nullopt;
    QJsonValue const installation = object.value(u"installation_id"_s);
    QJsonValue const secret = object.value(u"pairing_secret"_s);
    QJsonValue const label = object.value(u"device_label"_s);
    if (object.value(u"type"_s) != QJsonValue(request_type)
        || object.value(u"version"_s).toInteger(-1) != k_pairing_protocol_version
        || !installation.isString() || !secret.isString() || !label.isString())
        return std::nullopt;

    Pairing_wire_request request;
    Wipe_request_secret const wipe { request };
    request.installation_id = installation.toString();
    request.pairing_secret = secret.toString();
    request.device_label = label.toString();
    std::optional<QSet<QString>> scope =
        read_pairing_capability_scope(object.value(u"capability_scope"_s));
    if (!scope)
        return std::nullopt;
    request.capability_scope = std::move(*scope);
    // An absent member means 0. A member that is present with the value 0 passes this line but is
    // refused below, because the encoder would have left it out.
    request.optional_relay_version =
        has_relay_version ? pairing_int32_member(object.value(u"optional_relay_version"_s), -1) : 0;
    // This comparison is also the validity check: a broken rule gives empty bytes, which cannot
    // equal a document that was read. Different spacing, member order or escaping is refused as
    // well. The new bytes contain the secret, so they are held in a Secure_bytes.
    Secure_bytes const again(encode_pairing_request(request));
    if (again.bytes() != bytes)
        return std::nullopt;
    return std::optional<Pairing_wire_request>(std::move(request));
}

QByteArray encode_pairing_response(Pairing_wire_response const& response)
{
    // A response with ok false that has anything else set is no rejection; it falls through to the
    // acceptance check, fails on ok and yields empty bytes.
    if (is_rejection(response)) {
        QJsonObject const object {
            { u"code"_s, response.code },
            { u"ok"_s, false },
            { u"type"_s, response_type },
            { u"version"_s, k_pairing_protocol_version },
        };
        return write_pairing_document(object, pairing_document_bytes);
    }
    if (!is_valid_acceptance(response))
        return {};
    QJsonObject object {
        { u"capability_scope"_s, pairing_capability_scope_array(response.capability_scope) },
        { u"credential"_s, response.credential },
        { u"credential_id"_s, response.credential_id },
        { u"expires_at_ms"_s, qint64 { response.expires_at_ms } },
        { u"installation_id"_s, response.installation_id },
        { u"ok"_s, true },
        { u"type"_s, response_type },
        { u"version"_s, k_pairing_protocol_version },
    };
    // The two forms are written with different size limits. The decoder reads with the response
    // limit because it does not yet know the form; its second encoding then comes through this
    // choice.
    if (!response.optional_relay)
        return write_pairing_document(object, pairing_document_bytes);
    QJsonObject const material = joint_material_object(*response.optional_relay);
    // Bad material fails the whole response; it is not sent as an acceptance without the relay.
    if (material.isEmpty())
        return {};
    object.insert(u"optional_relay"_s, material);
    return write_pairing_document(object, pairing_response_bytes);
}

std::optional<Pairing_wire_response> decode_pairing_response(QByteArray const& bytes)
{
    std::optional<QJsonObject> const read = read_pairing_document(bytes, pairing_response_bytes);
    if (!read)
        return std::nullopt;
    QJsonObject const& object = *read;
    QJsonValue const ok = object.value(u"ok"_s);
    if (object.value(u"type"_s) != QJsonValue(response_type)
        || object.value(u"version"_s).toInteger(-1) != k_pairing_protocol_version || !ok.isBool())
        return std::nullopt;

    Pairing_wire_response response;
    Wipe_response_secrets const wipe { response };
    if (ok.toBool()) {
        bool const has_relay = object.contains(u"optional_relay"_s);
        if (object.size() != (has_relay ? 9 : 8))
            return std::nullopt;
        QJsonValue const installation = object.value(u"installation_id"_s);
        QJsonValue const credential_id = object.value(u"credential_id"_s);
        QJsonValue const credential = object.value(u"credential"_s);
        QJsonValue const expires = object.value(u"expires_at_ms"_s);
        if (!installation.isString() || !credential_id.isString() || !credential.isString()
            || !expires.isDouble())
            return std::nullopt;
        response.ok = true;
        response.installation_id = installation.toString();
        response.credential_id = credential_id.toString();
        response.credential = credential.toString();
        // A fraction such as 1.5 or a number beyond 64 bits becomes -1, which the encoder refuses
        // because an acceptance needs a positive expiry.
        response.expires_at_ms = expires.toInteger(-1);
        std::optional<QSet<QString>> scope =
            read_pairing_capability_scope(object.value(u"capability_scope"_s));
        if (!scope)
            return std::nullopt;
        response.capability_scope = std::move(*scope);
        // The material is filled in place inside the response, so the guard wipes it even when
        // reading stops half way.
        if (has_relay
            && !read_joint_material(
                object.value(u"optional_relay"_s), response.optional_relay.emplace()))
            return std::nullopt;
    } else {
        // A rejection has exactly four members: type, version, ok and code. The record's ok stays
        // false from its default.
        if (object.size() != 4 || object.value(u"code"_s).toString() != rejection_code)
            return std::nullopt;
        response.code = rejection_code;
    }
    Secure_bytes const again(encode_pairing_response(response));
    if (again.bytes() != bytes)
        return std::nullopt;
    return std::optional<Pairing_wire_response>(std::move(response));
}

QByteArray encode_pairing_rejection()
{
    // The defaults plus the code are just what is_rejection asks for; a new member with a
    // non-empty default would make this return empty bytes.
    Pairing_wire_response rejection;
    rejection.code = rejection_code;
    return encode_pairing_response(rejection);
}

} // namespace corvantic::companion
