/*
 * Signs a pairing request with the installation's Ed25519 key and verifies such requests on the
 * receiving side. Encoding builds two byte strings from the same fields: a message that is only
 * signed, and a record that carries the fields and the signature. Decoding parses the record,
 * rebuilds the message and verifies it. The message also covers a carrier context and a 32-byte
 * binding that are not fields of the record, so both sides must arrive at them separately. The
 * local functions derive the binding from the offer and wrap the record as prefixed text.
 */
#include "companion/pairing/signed_pairing_request.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/relay_record_codec.h"
#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>

#include <cstring>
#include <sodium.h>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype maximum_record_bytes = 4096;
// Large enough for the message of any record that fits. The message adds 45 bytes of context and
// 34 of binding, but lacks the record's magic, kind, version and signature (7 + 25 + 8 + 66 =
// 106), so it is 27 bytes shorter: a 4096-byte record has a 4069-byte message.
constexpr qsizetype maximum_signed_message_bytes = 4352;
constexpr qsizetype maximum_binding_input_bytes = 4096;
constexpr qsizetype maximum_local_text_bytes = 4096;
constexpr qsizetype binding_bytes = 32;
constexpr char record_magic[] = "CVDIP1"; // the terminating zero is part of the magic
static_assert(sizeof record_magic == 7);
constexpr char local_text_prefix[] = "CVDIL1:";
constexpr char record_kind[] = "pairing.device_identity";
constexpr std::uint64_t record_version = 1;
// One signature context per carrier, so that a record signed for one never verifies for the
// other. They must never change once phones have paired.
constexpr char local_context[] = "corvantic/pairing/device-identity/local/v001";
constexpr char relay_context[] = "corvantic/pairing/device-identity/relay/v001";
// The context is written without a length, so equal sizes keep the fields after it at the same
// offsets for both carriers.
static_assert(sizeof local_context == 45 && sizeof relay_context == 45);

QString const device_identity_name = u"pairing.device_identity"_s;

std::optional<QByteArrayView> carrier_context(Paired_device_carrier carrier)
{
    switch (carrier) {
    case Paired_device_carrier::local:
        return QByteArrayView(local_context, sizeof local_context);
    case Paired_device_carrier::relay:
        return QByteArrayView(relay_context, sizeof relay_context);
    }
    // Reached only for a value outside the enumerators, such as a cast integer; callers then
    // refuse the request.
    return std::nullopt;
}

// Both empty, or a canonical identity with the canonical base64url text of 32 bytes.
bool is_valid_credential_pair(QStringView credential_id, QByteArrayView credential)
{
    if (credential_id.isEmpty() && credential.isEmpty())
        return true;
    return is_canonical_identity(credential_id) && is_canonical_base64url_of(credential, 32);
}

// The fields of a signed record, read whole with one bounded reader. Views into the record.
struct Signed_record_fields {
    // The views are valid only while the caller's record lives; credential_id is a copy of its
    // own.
    QByteArrayView request_json;
    QByteArrayView public_key;
    QString credential_id;
    QByteArrayView credential;
    QByteArrayView signature;
};

std::optional<Signed_record_fields> read_signed_record(QByteArrayView record)
{
    if (record.size() > maximum_record_bytes)
        return std::nullopt;
    Relay_record_reader reader(record);
    if (reader.read_raw(sizeof record_magic) != QByteArrayView(record_magic, sizeof record_magic)
        || reader.read_text() != QLatin1StringView(record_kind)
        || reader.read_u64() != record_version)
        return std::nullopt;
    Signed_record_fields fields;
    // This order must match the writes in encode_signed_pairing_request. A failed read makes the
    // later ones return empty values, so one check after the last field is enough.
    fields.request_json = reader.read_bytes();
    fields.public_key = reader.read_bytes();
    fields.credential_id = reader.read_text();
    fields.credential = reader.read_bytes();
    fields.signature = reader.read_bytes();
    // finished() also rejects trailing bytes. The two sizes must be exact because libsodium takes
    // the key and signature as bare pointers and reads fixed lengths.
    if (!reader.finished() || fields.public_key.size() != crypto_sign_PUBLICKEYBYTES
        || fields.signature.size() != crypto_sign_BYTES)
        return std::nullopt;
    return fields;
}

// The bytes a signature covers; never sent, rebuilt by the verifier. Wiped with the writer.
void write_signed_message(Relay_record_writer& message, QByteArrayView context,
    QByteArrayView binding, QByteArrayView request_json, QByteArrayView public_key,
    QStringView credential_id, QByteArrayView credential)
{
    // Signer and verifier share this function, so a change in field order or form makes existing
    // signatures fail. The length prefixes stop bytes from moving between neighbouring fields:
    // "ab", "c" and "a", "bc" give different messages.
    message.write_raw(context);
    message.write_bytes(binding);
    message.write_bytes(request_json);
    message.write_bytes(public_key);
    message.write_text(credential_id);
    message.write_bytes(credential);
}

// The identity's public key is the one its secret key's seed gives.
bool keys_belong_together(Pairing_installation_identity const& identity)
{
    if (identity.public_key.size() != crypto_sign_PUBLICKEYBYTES
        || identity.secret_key.size() != crypto_sign_SECRETKEYBYTES)
        return false;
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    Secure_array<crypto_sign_SECRETKEYBYTES> secret_key;
    // A libsodium secret key is the 32-byte seed followed by the 32-byte public key, so its first
    // half is enough to derive the pair again. Both halves are then compared, which catches a
    // public key swapped in either place.
    crypto_sign_seed_keypair(public_key, secret_key.data(),
        reinterpret_cast<unsigned char const*>(identity.secret_key.view().data()));
    return sodium_memcmp(public_key, identity.public_key.constData(), sizeof public_key) == 0
        && sodium_memcmp(
               secret_key.data(), identity.secret_key.view().data(), crypto_sign_SECRETKEYBYTES)
        == 0;
}

} // namespace

QByteArray encode_signed_pairing_request(Pairing_wire_request const& request,
    QByteArrayView binding, Paired_device_carrier carrier,
    Pairing_installation_identity const& identity, QString const& credential_id,
    QByteArrayView credential)
{
    std::optional<QByteArrayView> const context = carrier_context(carrier);
    if (!detail::pairing_sodium_ready() || !context || binding.size() != binding_bytes
        || !keys_belong_together(identity))
        return {};
    Secure_bytes request_json(encode_pairing_request(request));
    if (request_json.bytes().isEmpty() || !is_valid_credential_pair(credential_id, credential))
        return {};

    Relay_record_writer message(maximum_signed_message_bytes);
    write_signed_message(message, *context, binding, request_json.bytes(), identity.public_key,
        credential_id, credential);
    if (message.failed())
        return {};
    unsigned char signature[crypto_sign_BYTES];
    if (crypto_sign_detached(signature, nullptr,
            reinterpret_cast<unsigned char const*>(message.record().data()),
            static_cast<unsigned long long>(message.record().size()),
            reinterpret_cast<unsigned char const*>(identity.secret_key.view().data()))
        != 0)
        return {};

    Relay_record_writer record(maximum_record_bytes);
    record.write_raw(QByteArrayView(record_magic, sizeof record_magic));
    record.write_text(QString::fromLatin1(record_kind));
    record.write_u64(record_version);
    record.write_bytes(request_json.bytes());
    record.write_bytes(identity.public_key);
    record.write_text(credential_id);
    record.write_bytes(credential);
    record.write_bytes(QByteArrayView(reinterpret_cast<char const*>(signature), sizeof signature));
    // A message that fitted does not mean the record does: a 4070-byte message belongs to a
    // 4097-byte record, which fails here.
    if (record.failed())
        return {};
    // Must be a deep copy, because the view points into the writer's buffer, which is wiped on
    // return.
    return record.record().toByteArray();
}

std::optional<Pairing_identity_request> decode_signed_pairing_request(
    QByteArray const& record, QByteArrayView binding, Paired_device_carrier carrier)
{
    std::optional<QByteArrayView> const context = carrier_context(carrier);
    if (!detail::pairing_sodium_ready() || !context || binding.size() != binding_bytes)
        return std::nullopt;
    std::optional<Signed_record_fields> const fields = read_signed_record(record);
    if (!fields || !is_valid_credential_pair(fields->credential_id, fields->credential))
        return std::nullopt;
    Secure_bytes request_json(fields->request_json.toByteArray());
    std::optional<Pairing_wire_request> request = decode_pairing_request(request_json.bytes());
    if (!request)
        return std::nullopt;

    Relay_record_writer message(maximum_signed_message_bytes);
    // Uses the JSON bytes as received, not the decoded request encoded again, so verification does
    // not depend on the JSON encoder reproducing them. The key comes from the record itself:
    // success proves that its holder signed this binding, not that the key is already known.
    write_signed_message(message, *context, binding, fields->request_json, fields->public_key,
        fields->credential_id, fields->credential);
    if (message.failed()
        || crypto_sign_verify_detached(
               reinterpret_cast<unsigned char const*>(fields->signature.data()),
               reinterpret_cast<unsigned char const*>(message.record().data()),
               static_cast<unsigned long long>(message.record().size()),
               reinterpret_cast<unsigned char const*>(fields->public_key.data()))
            != 0) {
        secure_wipe(request->pairing_secret);
        return std::nullopt;
    }

    Pairing_identity_request result;
    result.request = std::move(*request);
    result.proof = Pairing_device_identity_proof { fields->public_key.toByteArray(),
        fields->credential_id, Pairing_secret_buffer(fields->credential) };
    return result;
}

QByteArray local_pairing_binding(QString const& installation_id, Pairing_offer const& offer)
{
    // The SHA-256 result has the 32 bytes that the signed-request functions demand. Changing a
    // field or its order here changes the binding, and requests signed with the old one no longer
    // verify.
    Relay_record_writer input(maximum_binding_input_bytes);
    input.write_text(installation_id);
    input.write_text(offer.pairing_secret);
    input.write_u64(static_cast<std::uint64_t>(offer.expires_at_ms));
    input.write_scope(offer.capability_scope);
    if (input.failed())
        return {};
    return QCryptographicHash::hash(input.record(), QCryptographicHash::Sha256);
}

QByteArray encode_local_pairing_request(Pairing_wire_request const& request,
    Pairing_offer const& offer, Pairing_installation_identity const& identity,
    Stored_client_credential const* credential)
{
    // The decoder rebuilds the offer from the request's own secret and scope, so a request that
    // differed from the offer here would be signed over a binding the desktop cannot reproduce.
    if (!offer.capability_scope.contains(device_identity_name) || offer.expires_at_ms <= 0
        || request.pairing_secret != offer.pairing_secret
        || request.capability_scope != offer.capability_scope)
        return {};
    if (credential && credential->installation_id != request.installation_id)
        return {};
    QByteArray const binding = local_pairing_binding(request.installation_id, offer);
    if (binding.isEmpty())
        return {};
    Secure_bytes credential_bytes(credential ? credential->credential.toUtf8() : QByteArray());
    Secure_bytes record(
        encode_signed_pairing_request(request, binding, Paired_device_carrier::local, identity,
            credential ? credential->credential_id : QString(), credential_bytes.bytes()));
    if (record.bytes().isEmpty())
        return {};
    Secure_bytes encoded(
        record.bytes().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // The text limit is tighter than the record limit. A 3066-byte record gives 4088 characters,
    // 4095 with the prefix; one of 3067 bytes gives 4090, so 4097, and is refused.
    if (qsizetype(sizeof local_text_prefix - 1) + encoded.bytes().size() > maximum_local_text_bytes)
        return {};
    return QByteArray(local_text_prefix) + encoded.bytes();
}

std::optional<Pairing_identity_request> decode_local_pairing_request(
    QByteArray const& text, QString const& installation_id, qint64 offer_expires_at_ms)
{
    QByteArrayView const prefix(local_text_prefix, sizeof local_text_prefix - 1);
    if (!text.startsWith(prefix) || offer_expires_at_ms <= 0
        || text.size() > maximum_local_text_bytes)
        return std::nullopt;
    QByteArrayView const encoded = QByteArrayView(text).sliced(prefix.size());
    Secure_bytes encoded_copy(encoded.toByteArray());
    auto decoded = QByteArray::fromBase64Encoding(encoded_copy.bytes(),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    Secure_bytes record(std::move(decoded.decoded));
    // Tests the decoding status, which moving the bytes out above leaves unchanged.
    if (!decoded)
        return std::nullopt;
    Secure_bytes again(
        record.bytes().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    if (again.bytes() != encoded)
        return std::nullopt;

    // The request inside names the offer to check against. This is untrusted network input, so
    // it goes through the same bounded reader as the full check below.
    std::optional<Signed_record_fields> const fields = read_signed_record(record.bytes());
    if (!fields)
        return std::nullopt;
    Secure_bytes request_json(fields->request_json.toByteArray());
    std::optional<Pairing_wire_request> request = decode_pairing_request(request_json.bytes());
    if (!request || request->installation_id != installation_id
        || !request->capability_scope.contains(device_identity_name)) {
        if (request)
            secure_wipe(request->pairing_secret);
        return std::nullopt;
    }
    // The expiry is the desktop's own value, not the sender's: a request signed for an offer
    // ending at 1000 fails when the desktop passes 2000. Secret and scope come from the request,
    // so success does not show that they equal what the desktop offered.
    Pairing_offer offer { request->pairing_secret, offer_expires_at_ms, request->capability_scope };
    secure_wipe(request->pairing_secret);
    QByteArray const binding = local_pairing_binding(installation_id, offer);
    secure_wipe(offer.pairing_secret);
    if (binding.isEmpty())
        return std::nullopt;
    // The fields read above served only to find the binding; this call parses the record again and
    // checks the signature. A record made for the relay carrier fails here because its context
    // differs.
    return decode_signed_pairing_request(record.bytes(), binding, Paired_device_carrier::local);
}

} // namespace corvantic::companion
