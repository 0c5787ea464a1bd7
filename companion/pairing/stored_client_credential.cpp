/*
 * Turns the sealed records on disk into the paired credentials of one client identity, and
 * supplies the encoders, decoders and checks for those records. A read takes the lock, decodes the
 * credential record, attaches locator and relay data from the capability record, and derives from
 * the confirmation record whether a pending credential was already tried. A digest over the
 * credential ties the other two records to it, so data left by another credential is not attached.
 * If the credential record cannot be read, the whole read fails; trouble in the other two costs
 * capabilities or marks the pending credential as attempted.
 */
#include "companion/pairing/stored_client_credential.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_lock_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <chrono>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// The byte constants count decoded bytes, not characters: 32 bytes take 43 base64url characters
// without padding, and 8192 bytes take 10923.
constexpr qsizetype secret_bytes = 32;
constexpr qsizetype digest_bytes = 32;
constexpr qsizetype relay_material_bytes = 8'192;
// Keeps a relay version inside both the signed 32-bit range and the std::uint32_t that holds it,
// so the cast in read_relay_capability_object loses nothing.
constexpr qint64 relay_version_limit = std::numeric_limits<std::int32_t>::max();
// How long a read waits for the credential lock before it fails; it does not go on without the
// lock after that.
constexpr std::chrono::milliseconds lock_wait { 5'000 };

// Bind the sealed records to their use; they must never change once records exist.
constexpr char credential_label[] = "corvantic/companion/paired-client-credential/v1";
constexpr char confirmation_label[] = "corvantic/companion/pairing-confirmation/v1";
// sizeof counts the terminating zero, hence the minus one. An edit that changes the length of a
// label stops the build here; one that keeps the length does not.
static_assert(sizeof credential_label - 1 == 47);
static_assert(sizeof confirmation_label - 1 == 43);

constexpr auto credential_file = Companion_protected_file::paired_client_credential;
constexpr auto capability_file = Companion_protected_file::paired_client_capabilities;
constexpr auto confirmation_file = Companion_protected_file::paired_client_confirmation;

QString const optional_relay_name = u"pairing.optional_relay"_s;
QString const device_identity_name = u"pairing.device_identity"_s;

constexpr auto base64url_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// By default Qt skips characters outside the alphabet while decoding; the abort flag turns them
// into an error, so damaged text cannot pass as shorter data.
constexpr auto strict_base64url_options =
    QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors;

void set_error(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

QString invalid_credentials_text()
{
    return u"stored paired client credentials are invalid"_s;
}

// Only the byte bound limits a record: whatever an encoder writes within it, the reader takes.
std::optional<QJsonObject> read_record_document(QByteArray const& bytes, qsizetype bound)
{
    if (bytes.isEmpty() || bytes.size() > bound)
        return std::nullopt;
    Json_preflight_limits const limits { 8, bound, bound, bound, bound, 20, false, true };
    // The scan works on the raw bytes first, so a record that breaks the limits is refused before
    // Qt builds a document from it.
    Json_preflight_result const scan = preflight_json(bytes, limits, nullptr);
    if (!scan.ok() || scan.root_kind != Json_root_kind::object)
        return std::nullopt;
    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// QJsonObject keeps its keys sorted, so equal objects give equal bytes whatever order their
// members were added in. The byte comparisons in the decoders and the digest in
// client_credential_binding depend on this.
QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The byte count of `text` decoded as base64url, aborting on any stray character; -1 when it
// does not decode.
qsizetype base64url_byte_count(QStringView text)
{
    // toLatin1 has no defined result for characters outside Latin-1, so anything beyond ASCII is
    // refused before the conversion.
    for (QChar const c : text) {
        if (c.unicode() >= 0x80)
            return -1;
    }
    Secure_bytes const encoded(text.toLatin1());
    QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(encoded.bytes(), strict_base64url_options);
    qsizetype const count = decoded ? decoded.decoded.size() : -1;
    // The decoded bytes may be the client secret and just their number is wanted, so the buffer is
    // wiped before the count is returned.
    secure_wipe(decoded.decoded);
    return count;
}

// toInteger returns its default for a number that is not a whole qint64, so low - 1 acts as a
// result that fails the range test: with low 0, the value 1.5 becomes -1 and is refused. low must
// stay above the smallest qint64, or the subtraction overflows; the callers pass 0, 1 and 2.
bool is_integral_number(QJsonValue const& value, qint64 low, qint64 high)
{
    if (!value.isDouble())
        return false;
    qint64 const integer = value.toInteger(low - 1);
    return integer >= low && integer <= high && value.toDouble() == static_cast<double>(integer);
}

std::optional<Locator_capability> locator_of(QJsonObject const& capabilities)
{
    return decode_pairing_locator(capabilities.value(u"locator"_s));
}

// Fills in diagnostics and leaves the credential alone, so a locator from a record that does not
// match can be seen but is not used for connecting.
void report_hint(Client_capability_attachment& attachment, Locator_capability const& locator)
{
    attachment.untrusted_hint = locator;
    attachment.locator_version = static_cast<std::int32_t>(locator.version);
    attachment.discovery_port_present = true;
}

// Attaches what a valid capability record holds for `credential`, and says what it found.
Client_capability_attachment attach_capabilities(
    QJsonObject const& document, Stored_client_credential& credential)
{
    QJsonObject const records = document.value(u"records"_s).toObject();
    Client_capability_attachment attachment;
    // This outcome stands until a later branch replaces it, so a matching record without a locator
    // member reports it as well.
    attachment.outcome = Client_capability_attachment_outcome::exact_id_miss;
    attachment.store_version = pairing_int32_member(document.value(u"version"_s), 0);
    attachment.record_count = static_cast<std::int32_t>(records.size());
    auto const found = records.constFind(credential.credential_id);
    if (found == records.constEnd()) {
        // A lone record leaves no doubt about which locator to report as the hint; with two or
        // more, none is reported.
        if (records.size() == 1) {
            std::optional<Locator_capability> const hint =
                locator_of(records.begin()->toObject().value(u"capabilities"_s).toObject());
            if (hint)
                report_hint(attachment, *hint);
        }
        return attachment;
    }
    QJsonObject const record = found->toObject();
    QJsonValue const capabilities_value = record.value(u"capabilities"_s);
    QJsonObject const capabilities = capabilities_value.toObject();
    // Finding the id is not enough. The stored binding must equal the digest of the credential at
    // hand, so a credential that keeps its id but has a new secret, scope or certificate digest
    // does not inherit the old capabilities. The endpoint is not part of the digest, so a changed
    // endpoint alone keeps them.
    if (!found->isObject() || record.size() != 2
        || record.value(u"credential_binding"_s).toString()
            != detail::client_credential_binding(credential)
        || !capabilities_value.isObject()) {
        attachment.outcome = Client_capability_attachment_outcome::binding_miss;
        if (std::optional<Locator_capability> const hint = locator_of(capabilities))
            report_hint(attachment, *hint);
        return attachment;
    }
    // Telling a missing locator from one that does not decode matters here: just the second is
    // reported as corrupt.
    if (capabilities.contains(u"locator"_s)) {
        if (std::optional<Locator_capability> const locator = locator_of(capabilities)) {
            attachment.outcome = Client_capability_attachment_outcome::locator_attached;
            attachment.locator_version = static_cast<std::int32_t>(locator->version);
            attachment.discovery_port_present = true;
            credential.locator = locator;
        } else {
            attachment.outcome =
                Client_capability_attachment_outcome::schema_unsupported_or_corrupt;
        }
    }
    // Read independently of the locator, so a locator that fails to decode does not cost the
    // credential its relay data. A missing member is not an object and yields no capability.
    credential.optional_relay =
        detail::read_relay_capability_object(capabilities.value(u"optional_relay"_s));
    return attachment;
}

// Fresh only with proof: a readable record that says "not attempted" for exactly this credential.
bool confirmation_attempted(
    QString const& client_identity, QString const& root, Stored_client_credential const& pending)
{
    // Without the device identity capability there is nothing to confirm, so the file is not
    // consulted and the credential counts as not attempted.
    if (!detail::needs_device_identity_confirmation(pending.capability_scope))
        return false;
    QString const path = companion_protected_file_path(confirmation_file, root);
    QFileInfo const info(path);
    // A missing file cannot show that no attempt was made, so it counts as attempted, as do an
    // unusable path and a symbolic link.
    if (path.isEmpty() || !info.exists() || info.isSymLink())
        return true;
    std::optional<QByteArray> plaintext = read_companion_protected_secret(
        confirmation_file, detail::client_confirmation_associated_data(client_identity), root);
    if (!plaintext)
        return true;
    std::optional<detail::Client_confirmation> const record =
        detail::decode_client_confirmation_record(*plaintext);
    secure_wipe(*plaintext);
    // A record left by an earlier pending credential may say "not attempted", but its binding
    // differs from the digest of this one, so the result is still true.
    return !record || record->attempted
        || record->credential_binding != detail::client_credential_binding(pending);
}

} // namespace

QString client_capability_store_disposition_name(Client_capability_store_disposition disposition)
{
    // With no default label, a compiler that checks enum switches can point out an enumerator that
    // was added without a name. A value outside the enumeration falls through to "unknown".
    switch (disposition) {
    case Client_capability_store_disposition::no_locator_requested:
        return u"no_locator_requested"_s;
    case Client_capability_store_disposition::locator_persisted:
        return u"locator_persisted"_s;
    case Client_capability_store_disposition::locator_unavailable:
        return u"locator_unavailable"_s;
    case Client_capability_store_disposition::joint_persisted:
        return u"joint_persisted"_s;
    case Client_capability_store_disposition::joint_unavailable:
        return u"joint_unavailable"_s;
    }
    return u"unknown"_s;
}

QString client_capability_attachment_outcome_name(Client_capability_attachment_outcome outcome)
{
    switch (outcome) {
    case Client_capability_attachment_outcome::file_absent:
        return u"file_absent"_s;
    case Client_capability_attachment_outcome::protected_read_failed:
        return u"protected_read_failed"_s;
    case Client_capability_attachment_outcome::schema_unsupported_or_corrupt:
        return u"schema_unsupported_or_corrupt"_s;
    case Client_capability_attachment_outcome::exact_id_miss:
        return u"exact_id_miss"_s;
    case Client_capability_attachment_outcome::binding_miss:
        return u"binding_miss"_s;
    case Client_capability_attachment_outcome::locator_attached:
        return u"locator_attached"_s;
    }
    return u"unknown"_s;
}

namespace detail {

// A joint credential is one whose scope names the optional relay. Such a credential may lack an
// endpoint, and storing it requires a locator, relay material and the device identity capability.
bool is_joint_scope(QSet<QString> const& scope)
{
    return scope.contains(optional_relay_name);
}

bool needs_device_identity_confirmation(QSet<QString> const& scope)
{
    return scope.contains(device_identity_name);
}

bool is_valid_stored_client_endpoint(QUrl const& endpoint)
{
    // QUrl::port() gives -1 when the text names no port, so an endpoint without an explicit port
    // is refused instead of getting a default one.
    int const port = endpoint.port();
    // An empty query or fragment ("…/companion?") is still one: the text would carry it.
    return endpoint.isValid() && endpoint.scheme() == u"wss" && !endpoint.host().isEmpty()
        && port >= 1 && port <= 65'535 && endpoint.path(QUrl::FullyDecoded) == u"/companion"
        && endpoint.userInfo().isEmpty() && !endpoint.hasQuery() && !endpoint.hasFragment();
}

// Covers the fields kept in the credential record, and serves both reading and storing. An empty
// endpoint passes for a joint scope alone. Locator and relay are not looked at, since they come
// from the capability record; is_storable_client_credential adds those rules.
bool is_well_formed_client_credential(Stored_client_credential const& credential)
{
    return is_canonical_identity(credential.credential_id)
        && base64url_byte_count(credential.credential) == secret_bytes
        && is_valid_pairing_capability_scope(credential.capability_scope)
        && (is_valid_stored_client_endpoint(credential.endpoint)
            || (credential.endpoint.isEmpty() && is_joint_scope(credential.capability_scope)))
        && is_canonical_identity(credential.installation_id)
        && credential.leaf_certificate_sha256.size() == digest_bytes;
}

// Stricter than the reader: read_relay_capability_object takes version 2, for instance, while this
// check accepts version 1 alone.
bool is_writable_relay_capability(std::optional<Optional_relay_capability> const& capability)
{
    return capability && capability->version == 1 && !capability->material.isEmpty()
        && capability->material.size() <= relay_material_bytes;
}

bool is_storable_client_credential(Stored_client_credential const& credential)
{
    if (!is_well_formed_client_credential(credential))
        return false;
    // A locator is optional for a credential that is not joint, but one that is present must have
    // version 1 and a nonzero port.
    if (credential.locator
        && (credential.locator->version != 1 || credential.locator->udp_port == 0))
        return false;
    // Relay data and joint scope go together. Without the scope a relay capability is refused;
    // with it, device identity, locator and writable relay data must all be there.
    if (!is_joint_scope(credential.capability_scope))
        return !credential.optional_relay;
    return needs_device_identity_confirmation(credential.capability_scope) && credential.locator
        && is_writable_relay_capability(credential.optional_relay);
}

// The decoder refuses a negative expiry and the whole record with it, so such a value must be
// stopped before it is written.
bool is_storable_pending_client_credential(Pending_client_credential const& pending)
{
    return is_storable_client_credential(pending.credential) && pending.expires_at_ms >= 0;
}

// Hashes the compact JSON of the identifying fields into 43 characters of unpadded base64url. The
// scope is a QSet, whose iteration order is not fixed, so pairing_capability_scope_array must give
// the same array for equal sets or stored bindings would stop matching. Adding a field here, such
// as the endpoint, would also invalidate the bindings already on disk.
QString client_credential_binding(Stored_client_credential const& credential)
{
    QJsonObject const object {
        { u"capability_scope"_s, pairing_capability_scope_array(credential.capability_scope) },
        { u"credential"_s, credential.credential },
        { u"credential_id"_s, credential.credential_id },
        { u"installation_id"_s, credential.installation_id },
        { u"leaf_certificate_sha256"_s, pairing_base64url(credential.leaf_certificate_sha256) },
    };
    // This text contains the client secret, which is why it is kept in Secure_bytes instead of a
    // plain QByteArray.
    Secure_bytes const text(compact(object));
    QByteArray const digest = QCryptographicHash::hash(text.bytes(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(base64url_options));
}

// sizeof takes in the terminating zero, so the label contributes 48 bytes and the zero separates
// it from the identity. The credential record and the capability record are both opened with this
// value, so a change here affects both.
QByteArray client_credential_associated_data(QString const& client_identity)
{
    return QByteArray(credential_label, sizeof credential_label) + client_identity.toUtf8();
}

// A label of its own keeps this value different from the one for the credential record, even for
// the same client identity. The zero byte again ends the label, here after 43 characters.
QByteArray client_confirmation_associated_data(QString const& client_identity)
{
    return QByteArray(confirmation_label, sizeof confirmation_label) + client_identity.toUtf8();
}

// The reader demands exactly these six members and compares its result with this object, so both
// functions have to change together. The host address, locator and relay data are left out and do
// not survive in this record.
QJsonObject client_credential_object(Stored_client_credential const& credential)
{
    return QJsonObject {
        { u"capability_scope"_s, pairing_capability_scope_array(credential.capability_scope) },
        { u"credential"_s, credential.credential },
        { u"credential_id"_s, credential.credential_id },
        { u"endpoint"_s, credential.endpoint.toString() },
        { u"installation_id"_s, credential.installation_id },
        { u"leaf_certificate_sha256"_s, pairing_base64url(credential.leaf_certificate_sha256) },
    };
}

std::optional<Stored_client_credential> read_client_credential_object(QJsonValue const& value)
{
    if (!value.isObject())
        return std::nullopt;
    QJsonObject const object = value.toObject();
    // Six members in total, with the five strings and the scope each checked by name, leaves no
    // room for an unknown extra member.
    if (object.size() != 6)
        return std::nullopt;
    for (QString const& key : { u"credential_id"_s, u"credential"_s, u"endpoint"_s,
             u"installation_id"_s, u"leaf_certificate_sha256"_s }) {
        if (!object.value(key).isString())
            return std::nullopt;
    }
    std::optional<QSet<QString>> scope =
        read_pairing_capability_scope(object.value(u"capability_scope"_s));
    if (!scope)
        return std::nullopt;
    Stored_client_credential credential;
    credential.credential_id = object.value(u"credential_id"_s).toString();
    credential.credential = object.value(u"credential"_s).toString();
    credential.capability_scope = std::move(*scope);
    QString const endpoint = object.value(u"endpoint"_s).toString();
    // Empty text means that no endpoint was stored, and the QUrl stays default-constructed. The
    // check below then accepts this for a joint scope and refuses it otherwise.
    if (!endpoint.isEmpty())
        credential.endpoint = QUrl(endpoint);
    credential.installation_id = object.value(u"installation_id"_s).toString();
    credential.leaf_certificate_sha256 = decode_canonical_base64url(
        object.value(u"leaf_certificate_sha256"_s).toString(), digest_bytes);
    // Any other spelling of the same values (a padded digest, another endpoint text) is refused.
    if (!is_well_formed_client_credential(credential)
        || client_credential_object(credential) != object) {
        secure_wipe(credential.credential);
        return std::nullopt;
    }
    return credential;
}

// An absent credential is written as null, not left out, so the record has three members in each
// case. confirmation_attempted is not written, because it is derived from the confirmation record
// on each read.
QByteArray encode_client_credential_record(Stored_client_credentials const& set)
{
    QJsonValue pending = QJsonValue::Null;
    if (set.pending) {
        pending = QJsonObject {
            { u"credential"_s, client_credential_object(set.pending->credential) },
            { u"expires_at_ms"_s, qint64 { set.pending->expires_at_ms } },
        };
    }
    QJsonObject const record {
        { u"active"_s,
            set.active ? QJsonValue(client_credential_object(*set.active)) : QJsonValue::Null },
        { u"pending"_s, pending },
        { u"version"_s, 2 },
    };
    return compact(record);
}

// Accepts a record as a whole or not at all: one bad credential makes the other unavailable too.
// Each slot must be null or an object, so a missing slot is refused and not read as empty.
std::optional<Stored_client_credentials> decode_client_credential_record(
    QByteArray const& plaintext)
{
    std::optional<QJsonObject> const document = read_record_document(plaintext, 8'192);
    if (!document || document->size() != 3)
        return std::nullopt;
    QJsonValue const version = document->value(u"version"_s);
    QJsonValue const active = document->value(u"active"_s);
    QJsonValue const pending = document->value(u"pending"_s);
    if (!is_integral_number(version, 2, 2) || !(active.isNull() || active.isObject())
        || !(pending.isNull() || pending.isObject()))
        return std::nullopt;
    Stored_client_credentials set;
    if (active.isObject()) {
        set.active = read_client_credential_object(active);
        if (!set.active)
            return std::nullopt;
    }
    if (pending.isObject()) {
        QJsonObject const object = pending.toObject();
        QJsonValue const expiry = object.value(u"expires_at_ms"_s);
        std::optional<Stored_client_credential> credential =
            read_client_credential_object(object.value(u"credential"_s));
        // Both members have been looked up by name, so a count of two rules out extra ones. The
        // range starts at 0, in step with is_storable_pending_client_credential.
        if (object.size() != 2 || !credential
            || !is_integral_number(expiry, 0, std::numeric_limits<qint64>::max()))
            return std::nullopt;
        // The false is a placeholder; read_stored_client_credentials_unlocked replaces it after
        // consulting the confirmation record.
        set.pending =
            Pending_client_credential { std::move(*credential), expiry.toInteger(), false };
    }
    // Capability records are keyed by credential id, so two credentials with one id would compete
    // for the same entry.
    if (set.active && set.pending
        && set.active->credential_id == set.pending->credential.credential_id)
        return std::nullopt;
    // Encoding the result again and comparing bytes admits a single spelling of each set. Added
    // spaces, another key order, a repeated key or a version written as 2.0 can survive parsing,
    // but they fail here.
    Secure_bytes const again(encode_client_credential_record(set));
    if (again.bytes() != plaintext)
        return std::nullopt;
    return set;
}

// Stands in for a capability file that does not exist yet, and satisfies
// decode_client_capability_record once encoded.
QJsonObject empty_client_capability_record()
{
    return QJsonObject { { u"records"_s, QJsonObject() }, { u"version"_s, 1 } };
}

std::optional<QJsonObject> decode_client_capability_record(QByteArray const& plaintext)
{
    // Two relay materials of full size take 2 x 10923 = 21846 characters, which leaves 2730 of the
    // 24576 bytes for everything else in the record.
    std::optional<QJsonObject> document = read_record_document(plaintext, 24'576);
    if (!document || document->size() != 2)
        return std::nullopt;
    QJsonValue const version = document->value(u"version"_s);
    QJsonValue const records = document->value(u"records"_s);
    if (!version.isDouble() || version.toDouble() != 1.0 || !records.isObject())
        return std::nullopt;
    QJsonObject const members = records.toObject();
    // Checks the frame of each entry but not the capabilities inside it. A malformed locator
    // therefore affects just the credential it belongs to, in attach_capabilities, whereas a bad
    // key or binding refuses the whole document.
    for (auto it = members.begin(); it != members.end(); ++it) {
        QJsonObject const record = it->toObject();
        QJsonValue const binding = record.value(u"credential_binding"_s);
        QJsonValue const capabilities = record.value(u"capabilities"_s);
        if (!is_canonical_identity(it.key()) || !it->isObject() || record.size() != 2
            || !binding.isString() || base64url_byte_count(binding.toString()) != digest_bytes
            || !capabilities.isObject() || capabilities.toObject().isEmpty())
            return std::nullopt;
    }
    return document;
}

QByteArray encode_client_capability_record(QJsonObject const& document)
{
    return compact(document);
}

std::optional<Optional_relay_capability> read_relay_capability_object(QJsonValue const& value)
{
    if (!value.isObject())
        return std::nullopt;
    QJsonObject const object = value.toObject();
    QJsonValue const version = object.value(u"version"_s);
    QJsonValue const material = object.value(u"material"_s);
    // The upper limit comes before the narrowing cast below, so a version of 2147483648 is refused
    // and not converted.
    if (object.size() != 2 || !is_integral_number(version, 1, relay_version_limit)
        || !material.isString())
        return std::nullopt;
    QString const text = material.toString();
    if (base64url_byte_count(text) < 1 || base64url_byte_count(text) > relay_material_bytes)
        return std::nullopt;
    Optional_relay_capability capability;
    capability.version = static_cast<std::uint32_t>(version.toInteger());
    capability.material = QByteArray::fromBase64(text.toLatin1(), strict_base64url_options);
    // Different texts can decode to the same bytes: "QR" and "QQ" both give the single byte 0x41.
    // Comparing with the text encoded anew leaves one accepted form.
    if (pairing_base64url(capability.material) != text)
        return std::nullopt;
    return capability;
}

QJsonObject relay_capability_object(Optional_relay_capability const& capability)
{
    return QJsonObject {
        { u"material"_s, pairing_base64url(capability.material) },
        { u"version"_s, qint64 { capability.version } },
    };
}

// Goes beyond decode_client_capability_record: an unknown capability name, an undecodable locator
// or a relay version other than 1 fails. It relies on that decoder having run first, because
// toObject turns a value of the wrong type into an empty object, which would pass here. A document
// without records passes.
bool passes_strict_capability_check(QJsonObject const& document)
{
    QJsonObject const records = document.value(u"records"_s).toObject();
    for (QJsonValue const record : records) {
        QJsonObject const capabilities = record.toObject().value(u"capabilities"_s).toObject();
        for (auto it = capabilities.begin(); it != capabilities.end(); ++it) {
            if (it.key() == u"locator") {
                if (!decode_pairing_locator(*it))
                    return false;
            } else if (it.key() == u"optional_relay") {
                if (!is_writable_relay_capability(read_relay_capability_object(*it)))
                    return false;
            } else {
                return false;
            }
        }
    }
    return true;
}

QByteArray encode_client_confirmation_record(Client_confirmation const& record)
{
    return compact(QJsonObject {
        { u"attempted"_s, record.attempted },
        { u"credential_binding"_s, record.credential_binding },
        { u"version"_s, 1 },
    });
}

// The version is not tested by name. The encoder writes 1, so a record with version 2 encodes to
// different bytes and is refused by the comparison at the end.
std::optional<Client_confirmation> decode_client_confirmation_record(QByteArray const& plaintext)
{
    std::optional<QJsonObject> const document = read_record_document(plaintext, 1'024);
    if (!document || document->size() != 3)
        return std::nullopt;
    QJsonValue const attempted = document->value(u"attempted"_s);
    QJsonValue const binding = document->value(u"credential_binding"_s);
    // The binding must be canonical base64url of 32 bytes, the form client_credential_binding
    // produces; any other text could not match a credential.
    if (!attempted.isBool() || !binding.isString()
        || decode_canonical_base64url(binding.toString(), digest_bytes).isEmpty())
        return std::nullopt;
    Client_confirmation record { attempted.toBool(), binding.toString() };
    if (encode_client_confirmation_record(record) != plaintext)
        return std::nullopt;
    return record;
}

// Keeps four situations apart: absent, unreadable, invalid and valid. An absent file comes with an
// empty document, whereas an invalid one returns no content that could be mistaken for a stored
// record.
Capability_record_read read_client_capability_record(
    QString const& client_identity, QString const& root)
{
    QString const path = companion_protected_file_path(capability_file, root);
    if (path.isEmpty())
        return {};
    if (!QFileInfo::exists(path))
        return { Capability_record_state::absent, empty_client_capability_record() };
    std::optional<QByteArray> plaintext = read_companion_protected_secret(
        capability_file, client_credential_associated_data(client_identity), root);
    if (!plaintext)
        return {};
    std::optional<QJsonObject> document = decode_client_capability_record(*plaintext);
    secure_wipe(*plaintext);
    if (!document)
        return { Capability_record_state::invalid, {} };
    return { Capability_record_state::valid, std::move(*document) };
}

// Must run under the credential lock if the storage directory exists, because it reads up to three
// files that have to belong together. The credential record decides success; the capability and
// confirmation records just refine what it holds.
std::optional<Stored_client_credentials> read_stored_client_credentials_unlocked(
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_attachment_diagnostics* diagnostics,
    corvantic::Protected_profile_read_failure* failure)
{
    QString const path = companion_protected_file_path(credential_file, root);
    if (path.isEmpty()) {
        set_error(error, u"paired client credential path is invalid"_s);
        return std::nullopt;
    }
    // A root that was never paired is a success with an empty set, so callers can tell it from a
    // failed read, which returns nothing.
    if (!QFileInfo::exists(path)) {
        if (error)
            error->clear();
        return Stored_client_credentials {};
    }
    std::optional<QByteArray> plaintext = read_companion_protected_secret(credential_file,
        client_credential_associated_data(client_identity), root, error, {}, failure);
    if (!plaintext)
        return std::nullopt;
    std::optional<Stored_client_credentials> set = decode_client_credential_record(*plaintext);
    // Wiped before the result is examined, so the plaintext is cleared on the failure path too.
    secure_wipe(*plaintext);
    if (!set) {
        set_error(error, invalid_credentials_text());
        return std::nullopt;
    }

    // One read serves both credentials, so active and pending are matched against the same
    // document.
    Capability_record_read const capabilities =
        read_client_capability_record(client_identity, root);
    // Takes the credential by reference because a match writes the locator and relay data into it.
    // For a record that is not valid, the credential stays as decoded and the outcome says why.
    auto attach = [&](Stored_client_credential& credential) {
        if (capabilities.state == Capability_record_state::valid)
            return attach_capabilities(capabilities.document, credential);
        Client_capability_attachment attachment;
        attachment.outcome = capabilities.state == Capability_record_state::absent
            ? Client_capability_attachment_outcome::file_absent
            : capabilities.state == Capability_record_state::unreadable
            ? Client_capability_attachment_outcome::protected_read_failed
            : Client_capability_attachment_outcome::schema_unsupported_or_corrupt;
        return attachment;
    };
    if (set->active) {
        // Called even when no diagnostics are wanted, since attaching the capabilities is a side
        // effect of the call.
        Client_capability_attachment const attachment = attach(*set->active);
        if (diagnostics)
            diagnostics->active = attachment;
    }
    if (set->pending) {
        Client_capability_attachment const attachment = attach(set->pending->credential);
        if (diagnostics)
            diagnostics->pending = attachment;
        // Has to follow the decoding, because the confirmation record is checked against the
        // binding of this pending credential.
        set->pending->confirmation_attempted =
            confirmation_attempted(client_identity, root, set->pending->credential);
    }
    if (error)
        error->clear();
    return set;
}

// Passes an empty directory path on as an empty result; otherwise the suffix alone would name a
// lock file at the top of the file system.
QString client_credential_lock_path(QString const& root)
{
    QString const directory = companion_endpoint_directory_path(root);
    return directory.isEmpty() ? QString() : directory + u"/paired_client_credential.lock"_s;
}

} // namespace detail

std::optional<Stored_client_credentials> read_stored_client_credentials(
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_attachment_diagnostics* diagnostics,
    corvantic::Protected_profile_read_failure* failure)
{
    // The outputs are reset before the first check, so an early return does not leave values from
    // a previous call in them.
    if (failure)
        *failure = corvantic::Protected_profile_read_failure::none;
    if (diagnostics)
        *diagnostics = {};
    if (!is_canonical_identity(client_identity)) {
        set_error(error, u"companion client identity is invalid"_s);
        return std::nullopt;
    }
    QString const directory = companion_endpoint_directory_path(root);
    if (directory.isEmpty()) {
        set_error(error, u"paired client credential path is invalid"_s);
        return std::nullopt;
    }
    // No transaction has run on a root without the directory, so there is nothing to wait for.
    if (!QFileInfo(directory).isDir())
        return detail::read_stored_client_credentials_unlocked(
            client_identity, root, error, diagnostics, failure);
    // Declared in the function's scope, so the lock object outlives the read in the return
    // statement. The lock file sits inside the storage directory, which is why that directory is
    // checked first.
    Profile_lock_file lock(detail::client_credential_lock_path(root));
    if (!lock.lock_within(lock_wait)) {
        set_error(error, u"could not lock paired client credential storage"_s);
        return std::nullopt;
    }
    return detail::read_stored_client_credentials_unlocked(
        client_identity, root, error, diagnostics, failure);
}

// Returns nothing both for a failed read and for a set without an active credential. The error
// text separates the two: it is empty when the read succeeded. A pending credential is not offered
// as a substitute.
std::optional<Stored_client_credential> read_stored_client_credential(
    QString const& client_identity, QString const& root, QString* error)
{
    std::optional<Stored_client_credentials> set =
        read_stored_client_credentials(client_identity, root, error);
    if (!set || !set->active)
        return std::nullopt;
    return std::move(set->active);
}

} // namespace corvantic::companion
