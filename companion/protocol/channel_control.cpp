/*
 * Translates handover controls, connection attempts and connection notices between their structs
 * and JSON objects, and proves notices with an HMAC. The decoders compare the number of members
 * with the number they look for, so an unknown extra member is enough to refuse an object. A
 * notice is built by encoding its attempt, collecting the members to prove, computing the proof
 * over them and adding it last. Decoding a notice runs that same path again from the decoded
 * fields and compares the two results, so the encoder and the decoder of notices must change
 * together. The key for both comes from connection_notice_key.
 */
#include "companion/protocol/channel_control.h"

#include "companion/base/secure_bytes.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/messages.h"

#include <QJsonDocument>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cmath>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

constexpr QStringView handover_capability_name = u"connection.handover";
constexpr QStringView notice_name = u"connection.ownership";
constexpr int maximum_capability_version = 65'535;
// Two hex digits for each of the 32 digest bytes, so 64.
constexpr qsizetype proof_hex_digits = 2 * connection_notice_key_bytes;

// In these three tables a name's position is the value of its enumerator: "promote" at index 2 is
// Handover_action::promote. Reordering a table or its enum alone would change what goes over the
// wire.
constexpr std::array<QStringView, 3> handover_action_names{u"prepare", u"status", u"promote"};
constexpr std::array<QStringView, 3> connection_intent_names{u"connect", u"recover", u"probe"};
constexpr std::array<QStringView, 3> notice_kind_names{u"probed", u"displaced", u"superseded"};

// An empty view for a value outside the table.
template <typename Enum, std::size_t N>
QStringView wire_name(std::array<QStringView, N> const& names, Enum value)
{
    // The sign is tested before the conversion to an unsigned size, so a value such as -1 gives
    // the empty view and is not used as an index.
    auto const index = static_cast<std::int32_t>(value);
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : QStringView();
}

template <typename Enum, std::size_t N>
std::optional<Enum> from_wire_name(std::array<QStringView, N> const& names, QStringView name)
{
    for (std::size_t i = 0; i < N; ++i) {
        // The comparison is exact, case included. In the action table "status" is found at 1 and
        // becomes the enumerator with value 1.
        if (names[i] == name)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

Capability_envelope_header_result envelope_failure(Protocol_error_code code, QStringView field_path,
                                                   QString message)
{
    return {std::nullopt, Protocol_error{code, field_path.toString(), std::move(message)}};
}

bool is_valid_capability_version(double version)
{
    // The decoder casts the version to an integer after this test, so the range must hold first.
    // 65535 passes, while 0, 65536 and 1.5 fail, the last because truncation changes it.
    return std::isfinite(version) && version >= 1 && version <= maximum_capability_version
           && std::trunc(version) == version;
}

bool is_json_number_one(QJsonValue const& value)
{
    // The number is compared by value, so 1 and 1.0 both pass; the string "1" does not.
    return value.isDouble() && value.toDouble() == 1.0;
}

QJsonObject handover_envelope()
{
    return QJsonObject{{u"name"_s, handover_capability_name.toString()}, {u"version"_s, 1}};
}

bool is_handover_envelope(QJsonValue const& value)
{
    // The field path only ends up in the error, which is dropped here: callers learn no more than
    // yes or no.
    auto const decoded = decode_capability_envelope_header(value, u"capability");
    return decoded.header && decoded.header->name == handover_capability_name
           && decoded.header->version == 1;
}

using Hmac_sha256_digest = std::array<unsigned char, connection_notice_key_bytes>;

// OpenSSL's one-shot HMAC keeps no copy of the key behind: it wipes its own state.
bool hmac_sha256(QByteArrayView key, QByteArrayView message, Hmac_sha256_digest& digest)
{
    // OpenSSL takes the key length as an int, so a longer key must be refused before the cast cuts
    // its size.
    if (key.size() > INT_MAX)
        return false;
    unsigned int length = 0;
    unsigned char const* const made =
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<unsigned char const*>(message.data()),
             static_cast<std::size_t>(message.size()), digest.data(), &length);
    // HMAC returns null on failure. The length must also fill the whole digest, because callers
    // use all 32 bytes.
    return made != nullptr && length == digest.size();
}

// The seven members that the proof covers.
QJsonObject unproved_notice_result(Connection_notice const& notice, QStringView kind,
                                   QJsonObject const& attempt)
{
    return QJsonObject{
        {u"name"_s, notice_name.toString()},
        {u"version"_s, 1},
        {u"installation_id"_s, notice.installation_id},
        {u"credential_id"_s, notice.credential_id},
        {u"instance_epoch"_s, notice.instance_epoch},
        {u"attempt"_s, attempt},
        {u"kind"_s, kind.toString()},
    };
}

// Lowercase hex HMAC over the compact serialization, whose members QJsonObject writes in
// ascending name order: the form both sides can rebuild byte for byte.
std::optional<QString> notice_proof(QJsonObject const& unproved, QByteArrayView key)
{
    // The order here is attempt, credential_id, installation_id, instance_epoch, kind, name,
    // version. Any change to a member's name, type or formatting changes these bytes and with them
    // the proof.
    QByteArray const canonical = QJsonDocument(unproved).toJson(QJsonDocument::Compact);
    Hmac_sha256_digest digest{};
    if (!hmac_sha256(key, canonical, digest))
        return std::nullopt;
    QByteArray const raw(reinterpret_cast<char const*>(digest.data()),
                         static_cast<qsizetype>(digest.size()));
    return QString::fromLatin1(raw.toHex());
}

// Every member but the proof must match exactly. The proof is derived from the credential, so it
// is compared in constant time: timing must not tell how much of a forged proof was right.
bool is_same_proved_result(QJsonObject const& received, QJsonObject const& rebuilt)
{
    // Copies, because the proof has to be taken out of both sides before the rest can be compared
    // with plain equality.
    QJsonObject received_members = received;
    QJsonObject rebuilt_members = rebuilt;
    received_members.remove(u"proof");
    rebuilt_members.remove(u"proof");
    if (received_members != rebuilt_members)
        return false;

    QJsonValue const received_proof = received.value(u"proof");
    if (!received_proof.isString())
        return false;
    // UTF-8 keeps a character outside Latin-1 from being replaced by another one before the
    // comparison. Uppercase hex digits do not match either, since the bytes are compared as they
    // are.
    QByteArray const received_bytes = received_proof.toString().toUtf8();
    QByteArray const expected_bytes = rebuilt.value(u"proof").toString().toLatin1();
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // Returning early here tells nothing about the proof, whose length is always 64.
    if (expected_bytes.size() != proof_hex_digits || received_bytes.size() != expected_bytes.size())
        return false;
    return CRYPTO_memcmp(received_bytes.constData(), expected_bytes.constData(),
                         static_cast<std::size_t>(expected_bytes.size()))
           == 0;
}

} // namespace

Capability_envelope_header_result decode_capability_envelope_header(QJsonValue const& envelope,
                                                                    QStringView field_path)
{
    // The checks run from shape to content, and the first that fails decides the error code: not
    // an object, a member missing, a wrong type, a value out of range. A member that is present
    // but null is not undefined, so it counts as a wrong type and not as missing.
    if (!envelope.isObject()) {
        return envelope_failure(Protocol_error_code::invalid_field_type, field_path,
                                u"capability envelope must be an object"_s);
    }
    QJsonObject const object = envelope.toObject();
    QJsonValue const name = object.value(u"name");
    QJsonValue const version = object.value(u"version");
    if (name.isUndefined() || version.isUndefined()) {
        return envelope_failure(Protocol_error_code::missing_field, field_path,
                                u"capability envelope requires name and version"_s);
    }
    if (!name.isString() || !version.isDouble()) {
        return envelope_failure(Protocol_error_code::invalid_field_type, field_path,
                                u"capability envelope name/version types are invalid"_s);
    }
    QString name_text = name.toString();
    double const version_value = version.toDouble();
    if (!is_valid_capability_name(name_text) || !is_valid_capability_version(version_value)) {
        return envelope_failure(Protocol_error_code::field_out_of_range, field_path,
                                u"capability envelope name/version is invalid"_s);
    }
    // The cast is exact: the version is known to be a whole number from 1 to 65535.
    auto const version_number = static_cast<std::int32_t>(version_value);
    return {Capability_envelope_header{std::move(name_text), version_number}, Protocol_error{}};
}

QJsonObject encode_handover_authority(Handover_authority const& authority)
{
    // The sequence travels as a decimal string because a JSON number read as a double is exact
    // only up to 2^53. 9007199254740993, for example, would come back as 9007199254740992.
    return QJsonObject{
        {u"capability"_s, handover_envelope()},
        {u"committed"_s, authority.committed},
        {u"credential_id"_s, authority.credential_id},
        {u"instance_epoch"_s, authority.instance_epoch},
        {u"next_mutation_sequence"_s, QString::number(authority.next_mutation_sequence)},
        {u"owner_stream_id"_s, authority.owner_stream_id},
        {u"settled"_s, authority.settled},
    };
}

std::optional<Handover_authority> decode_handover_authority(QJsonObject const& object)
{
    // Seven is the number of members encode_handover_authority writes; a member added there needs
    // this count raised and a check below.
    if (object.size() != 7 || !is_handover_envelope(object.value(u"capability")))
        return std::nullopt;

    Handover_authority authority;
    // toString gives an empty string for a member that is absent or not a string, so these three
    // need no type test of their own and are judged by is_canonical_identity alone.
    authority.credential_id = object.value(u"credential_id").toString();
    authority.instance_epoch = object.value(u"instance_epoch").toString();
    authority.owner_stream_id = object.value(u"owner_stream_id").toString();
    if (!is_canonical_identity(authority.credential_id)
        || !is_canonical_identity(authority.instance_epoch)
        || !is_canonical_identity(authority.owner_stream_id))
        return std::nullopt;

    QJsonValue const sequence = object.value(u"next_mutation_sequence");
    QJsonValue const settled = object.value(u"settled");
    QJsonValue const committed = object.value(u"committed");
    if (!sequence.isString() || !settled.isBool() || !committed.isBool())
        return std::nullopt;
    auto const next_mutation_sequence = parse_canonical_decimal(sequence.toString());
    if (!next_mutation_sequence)
        return std::nullopt;

    authority.next_mutation_sequence = *next_mutation_sequence;
    authority.settled = settled.toBool();
    authority.committed = committed.toBool();
    return authority;
}

QJsonObject encode_handover_control(Handover_control const& control)
{
    QStringView const action = wire_name(handover_action_names, control.action);
    bool const promote = control.action == Handover_action::promote;
    // An empty object is how this function reports failure. It cannot be taken for a control,
    // since each real one has at least a capability and an action.
    if (action.isEmpty() || (promote && !control.authority))
        return {};

    QJsonObject object{{u"capability"_s, handover_envelope()}, {u"action"_s, action.toString()}};
    // An authority set on a `prepare` or `status` is not written, which keeps those objects at the
    // two members the decoder demands.
    if (promote)
        object.insert(u"authority"_s, encode_handover_authority(*control.authority));
    return object;
}

std::optional<Handover_control> decode_handover_control(QJsonObject const& object)
{
    if (!is_handover_envelope(object.value(u"capability")))
        return std::nullopt;

    QString const action = object.value(u"action").toString();
    // The size belongs to each action's condition: a `prepare` with a third member, even a
    // well-formed authority, matches none of the cases and falls through to the refusal at the
    // end.
    if (object.size() == 2 && action == u"prepare")
        return Handover_control{Handover_action::prepare, std::nullopt};
    if (object.size() == 2 && action == u"status")
        return Handover_control{Handover_action::status, std::nullopt};
    if (object.size() == 3 && action == u"promote") {
        QJsonValue const authority = object.value(u"authority");
        if (!authority.isObject())
            return std::nullopt;
        auto decoded = decode_handover_authority(authority.toObject());
        if (!decoded)
            return std::nullopt;
        return Handover_control{Handover_action::promote, std::move(decoded)};
    }
    return std::nullopt;
}

QJsonObject encode_connection_attempt(Connection_attempt const& attempt)
{
    QStringView const intent = wire_name(connection_intent_names, attempt.intent);
    if (intent.isEmpty())
        return {};

    QJsonObject object{
        {u"version"_s, 1},
        {u"attempt_id"_s, attempt.attempt_id},
        {u"generation"_s, QString::number(attempt.generation)},
        {u"intent"_s, intent.toString()},
    };
    // Left out when empty, not written as an empty string: the decoder takes the mere presence of
    // this member as a claim that there is an authority.
    if (!attempt.recovery_authority_id.isEmpty())
        object.insert(u"recovery_authority_id"_s, attempt.recovery_authority_id);
    return object;
}

std::optional<Connection_attempt> decode_connection_attempt(QJsonObject const& object)
{
    bool const has_recovery_authority = object.contains(u"recovery_authority_id");
    // Four members are required, and the optional authority makes five. Its presence is settled
    // first so that an unknown fifth member cannot pass in its place.
    if (object.size() != (has_recovery_authority ? 5 : 4))
        return std::nullopt;
    if (!is_json_number_one(object.value(u"version")))
        return std::nullopt;

    QJsonValue const attempt_id = object.value(u"attempt_id");
    QJsonValue const generation = object.value(u"generation");
    QJsonValue const intent = object.value(u"intent");
    if (!attempt_id.isString() || !generation.isString() || !intent.isString())
        return std::nullopt;

    Connection_attempt attempt;
    attempt.attempt_id = attempt_id.toString();
    if (!is_canonical_identity(attempt.attempt_id))
        return std::nullopt;
    auto const generation_value = parse_canonical_decimal(generation.toString());
    // Generation 0 is refused, though it is the struct's default value: an attempt whose
    // generation was never set does not decode.
    if (!generation_value || *generation_value == 0)
        return std::nullopt;
    auto const intent_value =
        from_wire_name<Connection_intent>(connection_intent_names, intent.toString());
    if (!intent_value)
        return std::nullopt;
    attempt.generation = *generation_value;
    attempt.intent = *intent_value;

    if (has_recovery_authority) {
        attempt.recovery_authority_id = object.value(u"recovery_authority_id").toString();
        // An authority may come only with the intent `recover`. The reverse is not demanded: a
        // `recover` with four members decodes and leaves the id empty.
        if (attempt.intent != Connection_intent::recover
            || !is_canonical_identity(attempt.recovery_authority_id))
            return std::nullopt;
    }
    return attempt;
}

QByteArray connection_notice_key(QStringView credential)
{
    QByteArray secret = credential.toLatin1();
    QByteArrayView const label(connection_notice_key_label); // up to its terminating zero
    Hmac_sha256_digest digest{};
    // The credential is the HMAC key and the fixed label is the message, so the derived key can be
    // handed on without the credential itself.
    bool const made = hmac_sha256(secret, label, digest);
    // Wiped before anything else happens, whether or not the derivation succeeded.
    secure_wipe(secret);
    QByteArray key;
    // On failure the key stays empty, and make_connection_notice refuses it by its length.
    if (made)
        key = QByteArray(reinterpret_cast<char const*>(digest.data()), connection_notice_key_bytes);
    // The digest holds the same bytes as the returned key, so this copy on the stack is wiped too.
    secure_wipe(digest.data(), digest.size());
    return key;
}

Response_message make_connection_notice(Connection_notice const& notice, QByteArrayView key)
{
    QStringView const kind = wire_name(notice_kind_names, notice.kind);
    QJsonObject const attempt = encode_connection_attempt(notice.attempt);
    // A key of another length can only come from a failed derivation; an empty one would prove
    // notices that anyone can forge.
    if (kind.isEmpty() || attempt.isEmpty() || key.size() != connection_notice_key_bytes)
        return {};

    QJsonObject result = unproved_notice_result(notice, kind, attempt);
    // The proof is computed before it is inserted, because it covers only the other seven members.
    std::optional<QString> proof = notice_proof(result, key);
    if (!proof)
        return {};
    result.insert(u"proof"_s, std::move(*proof));

    Response_message response;
    // The notice answers under the attempt's id; decode_connection_notice refuses a response in
    // which the two differ.
    response.request_id = notice.attempt.attempt_id;
    response.ok = true;
    response.result = std::move(result);
    return response;
}

std::optional<Connection_notice> decode_connection_notice(Response_message const& response,
                                                          QByteArrayView key)
{
    // The comparison at the end covers only the result object, so the response's own fields have
    // to be checked here. Notices are built without either sequence.
    if (!response.ok || response.mutation_sequence || response.next_mutation_sequence)
        return std::nullopt;
    QJsonObject const& result = response.result;
    // The seven proved members and the proof.
    if (result.size() != 8)
        return std::nullopt;
    QJsonValue const name = result.value(u"name");
    if (!name.isString() || name.toString() != notice_name
        || !is_json_number_one(result.value(u"version")))
        return std::nullopt;

    QJsonValue const attempt_value = result.value(u"attempt");
    if (!attempt_value.isObject())
        return std::nullopt;
    auto attempt = decode_connection_attempt(attempt_value.toObject());
    if (!attempt || attempt->attempt_id != response.request_id)
        return std::nullopt;

    Connection_notice notice;
    notice.installation_id = result.value(u"installation_id").toString();
    notice.credential_id = result.value(u"credential_id").toString();
    notice.instance_epoch = result.value(u"instance_epoch").toString();
    if (!is_canonical_identity(notice.installation_id)
        || !is_canonical_identity(notice.credential_id)
        || !is_canonical_identity(notice.instance_epoch))
        return std::nullopt;
    auto const kind = from_wire_name<Connection_notice_kind>(notice_kind_names,
                                                             result.value(u"kind").toString());
    if (!kind)
        return std::nullopt;
    notice.attempt = std::move(*attempt);
    notice.kind = *kind;

    // The proof is not checked against the received bytes: the notice is encoded again from what
    // was decoded and proved anew. A received member that decodes but would be written differently
    // is therefore refused as well. With a key of the wrong length nothing is rebuilt, and so
    // nothing is accepted.
    Response_message const rebuilt = make_connection_notice(notice, key);
    if (!rebuilt.ok || !is_same_proved_result(result, rebuilt.result))
        return std::nullopt;
    return notice;
}

} // namespace corvantic::companion
