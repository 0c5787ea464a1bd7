/*
 * Turns a pairing bundle into one canonical JSON text and back, and derives the QR bytes, the
 * pasteable text, the pairing endpoint and a log tag. Encoding is the yardstick for decoding: a
 * parsed bundle is accepted when encoding it again reproduces the input bytes, so the field rules
 * live in is_valid_bundle and are not repeated in the decoder. The one relaxation is a locator
 * that cannot be read, where the comparison is made against the same document without it.
 */
#include "companion/pairing/pairing_bundle.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr qsizetype leaf_certificate_sha256_bytes = 32;
constexpr qsizetype pairing_secret_bytes = 16;
constexpr qsizetype correlation_tag_characters = 16;

QString const bundle_type = u"corvantic.pairing.bundle"_s;
QString const device_identity_name = u"pairing.device_identity"_s;

// The locator is optional, so its absence passes; version 1 is also the one version
// decode_pairing_locator can produce.
bool is_valid_locator(std::optional<Locator_capability> const& locator)
{
    return !locator || (locator->version == 1 && locator->udp_port != 0);
}

// Serves both directions: the encoder refuses what fails here, and the decoder relies on that
// refusal. The expiry must only be positive, not in the future, so a bundle past its time still
// encodes and decodes. A scope with the optional relay fails unless it also names the device
// identity.
bool is_valid_bundle(Pairing_bundle const& bundle)
{
    return is_canonical_identity(bundle.installation_id)
        && is_valid_companion_endpoint(bundle.companion_endpoint)
        && bundle.leaf_certificate_sha256.size() == leaf_certificate_sha256_bytes
        && is_canonical_base64url(bundle.pairing_secret, pairing_secret_bytes)
        && bundle.expires_at_ms > 0 && is_valid_pairing_capability_scope(bundle.capability_scope)
        && is_valid_locator(bundle.locator)
        && (!requests_optional_relay(bundle.capability_scope)
            || bundle.capability_scope.contains(device_identity_name));
}

// What a refused decode read stays its own: the secret goes with it.
struct Wipe_pairing_secret {
    // A reference, so the wipe reaches the decoder's own bundle on each early return. On success
    // the secret has already been moved into the result before this destructor runs.
    Pairing_bundle& bundle;
    ~Wipe_pairing_secret() { secure_wipe(bundle.pairing_secret); }
};

// Member count of a bundle before its optional members.
constexpr qsizetype base_member_count = 8;

} // namespace

QByteArray encode_pairing_bundle(Pairing_bundle const& bundle)
{
    if (!is_valid_bundle(bundle))
        return {};
    // QJsonObject keeps its members sorted by key, so the order here, and the later inserts, have
    // no effect on the resulting text.
    QJsonObject object {
        { u"capability_scope"_s, pairing_capability_scope_array(bundle.capability_scope) },
        { u"companion_endpoint"_s, bundle.companion_endpoint.toString(QUrl::FullyEncoded) },
        { u"expires_at_ms"_s, qint64 { bundle.expires_at_ms } },
        { u"installation_id"_s, bundle.installation_id },
        { u"leaf_certificate_sha256"_s, pairing_base64url(bundle.leaf_certificate_sha256) },
        { u"pairing_secret"_s, bundle.pairing_secret },
        { u"type"_s, bundle_type },
        { u"version"_s, k_pairing_protocol_version },
    };
    if (bundle.locator)
        object.insert(u"locator"_s, pairing_locator_object(*bundle.locator));
    // Derived from the scope, not stored in the bundle. The decoder therefore never reads the
    // value: a document whose member disagrees with its scope, or is not 1, fails the comparison
    // of bytes.
    if (requests_optional_relay(bundle.capability_scope))
        object.insert(u"optional_relay_version"_s, 1);
    return write_pairing_document(object, pairing_document_bytes);
}

std::optional<Pairing_bundle> decode_pairing_bundle(QByteArray const& bytes)
{
    std::optional<QJsonObject> const read = read_pairing_document(bytes, pairing_document_bytes);
    if (!read)
        return std::nullopt;
    QJsonObject const& object = *read;
    bool const has_locator = object.contains(u"locator"_s);
    // The total must match exactly, which refuses unknown members: with a locator and no relay
    // version, 8 + 1 = 9 are expected. Each of the eight base members is also looked up by name
    // below, so an unknown one cannot stand in for a missing one.
    qsizetype const members = base_member_count + (has_locator ? 1 : 0)
        + (object.contains(u"optional_relay_version"_s) ? 1 : 0);
    if (object.size() != members)
        return std::nullopt;
    QJsonValue const endpoint = object.value(u"companion_endpoint"_s);
    QJsonValue const leaf = object.value(u"leaf_certificate_sha256"_s);
    QJsonValue const secret = object.value(u"pairing_secret"_s);
    QJsonValue const installation = object.value(u"installation_id"_s);
    QJsonValue const expires = object.value(u"expires_at_ms"_s);
    if (object.value(u"type"_s) != QJsonValue(bundle_type)
        || object.value(u"version"_s).toInteger(-1) != k_pairing_protocol_version
        || !installation.isString() || !endpoint.isString() || !leaf.isString()
        || !secret.isString() || !expires.isDouble())
        return std::nullopt;

    Pairing_bundle bundle;
    // Declared after the bundle so that it is destroyed first, while the secret's string still
    // exists, and before the secret is filled in so that no later return skips the wipe.
    Wipe_pairing_secret const wipe { bundle };
    bundle.installation_id = installation.toString();
    // These conversions are not checked one by one. A malformed URL, an empty digest or an expiry
    // of -1 makes is_valid_bundle fail, the encoder then returns nothing, and nothing cannot equal
    // the input, which the reader has already found not empty.
    bundle.companion_endpoint = QUrl(endpoint.toString(), QUrl::StrictMode);
    bundle.leaf_certificate_sha256 =
        decode_canonical_base64url(leaf.toString(), leaf_certificate_sha256_bytes);
    bundle.pairing_secret = secret.toString();
    bundle.expires_at_ms = expires.toInteger(-1);
    std::optional<QSet<QString>> scope =
        read_pairing_capability_scope(object.value(u"capability_scope"_s));
    if (!scope)
        return std::nullopt;
    bundle.capability_scope = std::move(*scope);

    if (!has_locator) {
        // Whitespace, reordered keys or needless escapes parse to the same bundle but differ in
        // bytes, so they are refused here.
        Secure_bytes const again(encode_pairing_bundle(bundle));
        if (again.bytes() != bytes)
            return std::nullopt;
        return std::optional<Pairing_bundle>(std::move(bundle));
    }
    // Only a canonical text may have its locator dropped.
    Secure_bytes const rewritten(write_pairing_document(object, pairing_document_bytes));
    if (rewritten.bytes() != bytes)
        return std::nullopt;
    // A failure here only leaves the locator empty. Example: a locator of version 2 gives nothing,
    // the text was already found canonical, and the branch below checks the rest without it.
    bundle.locator = decode_pairing_locator(object.value(u"locator"_s));
    if (bundle.locator) {
        Secure_bytes const again(encode_pairing_bundle(bundle));
        if (again.bytes() != bytes)
            return std::nullopt;
        return std::optional<Pairing_bundle>(std::move(bundle));
    }
    // With the unreadable locator taken out, the document must equal the encoding of a bundle that
    // has none. This keeps the field rules in force for everything else.
    QJsonObject without_locator = object;
    without_locator.remove(u"locator"_s);
    Secure_bytes const expected(write_pairing_document(without_locator, pairing_document_bytes));
    Secure_bytes const again(encode_pairing_bundle(bundle));
    // Both writers return empty bytes on refusal, so without the first test two refusals would
    // compare equal and an invalid bundle would be accepted.
    if (again.bytes().isEmpty() || again.bytes() != expected.bytes())
        return std::nullopt;
    return std::optional<Pairing_bundle>(std::move(bundle));
}

QByteArray pairing_bundle_qr_payload(Pairing_bundle const& bundle)
{
    return encode_pairing_bundle(bundle);
}

QString pairing_bundle_manual_text(Pairing_bundle const& bundle)
{
    Secure_bytes const payload(encode_pairing_bundle(bundle));
    // The returned string still holds the pairing secret, so callers should treat it as they would
    // the QR payload.
    return QString::fromUtf8(payload.bytes());
}

std::optional<QUrl> pairing_endpoint_for_bundle(Pairing_bundle const& bundle)
{
    // Encoded only to apply the full validity and size checks; the text itself is not used.
    Secure_bytes const payload(encode_pairing_bundle(bundle));
    if (payload.bytes().isEmpty())
        return std::nullopt;
    QUrl endpoint = bundle.companion_endpoint;
    // Replaces "/companion"; the scheme, host and port stay those the encoder has just validated.
    endpoint.setPath(u"/pair"_s, QUrl::DecodedMode);
    return endpoint;
}

QString pairing_correlation_tag(QByteArray const& payload)
{
    if (payload.isEmpty())
        return {};
    QByteArray const digest = QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
    // Sixteen hex digits are the first 8 of the 32 digest bytes. Both sides get the same tag only
    // when they hash exactly the same payload bytes.
    return QString::fromLatin1(digest.toHex().left(correlation_tag_characters));
}

QJsonObject pairing_locator_object(Locator_capability const& locator)
{
    return QJsonObject {
        { u"udp_port"_s, int { locator.udp_port } },
        { u"version"_s, qint64 { locator.version } },
    };
}

std::optional<Locator_capability> decode_pairing_locator(QJsonValue const& value)
{
    if (!value.isObject())
        return std::nullopt;
    QJsonObject const object = value.toObject();
    QJsonValue const version = object.value(u"version"_s);
    QJsonValue const port = object.value(u"udp_port"_s);
    if (object.size() != 2 || !version.isDouble() || !port.isDouble())
        return std::nullopt;
    // The fallback of -1 lies outside both accepted ranges, so a number with no integer reading is
    // refused by the checks below.
    qint64 const version_value = version.toInteger(-1);
    qint64 const port_value = port.toInteger(-1);
    // The integer and the floating reading agree only for a whole number.
    if (version_value != 1 || version.toDouble() != 1.0 || port_value < 1 || port_value > 65'535
        || port.toDouble() != static_cast<double>(port_value))
        return std::nullopt;
    // The range check makes this cast lossless; without it a port of 70000 would wrap to 4464.
    Locator_capability const locator { 1, static_cast<std::uint16_t>(port_value) };
    if (pairing_locator_object(locator) != object)
        return std::nullopt;
    return locator;
}

} // namespace corvantic::companion
