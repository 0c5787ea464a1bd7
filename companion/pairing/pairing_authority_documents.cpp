/*
 * Turns the pairing authority's records into compact JSON and back, and derives the entropy and
 * name keys used when they are stored. The readers check exact member counts, types and ranges,
 * and report any breach as nullopt instead of repairing it. The decoders for state, replacement
 * and identity then encode the result again and require the same bytes, so each value has one
 * accepted form; this works because QJsonObject keeps its keys sorted. A replacement is stored as
 * a state document that holds only a pending credential, which lets it share the state reader.
 */
#include "companion/pairing/pairing_authority_documents.h"

#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// The readers require exactly these versions. Raising one makes files written with the earlier
// number unreadable unless a reader for them is added.
constexpr int state_version = 3;
constexpr int replacement_version = 1;
constexpr int identity_version = 1;
constexpr int names_version = 1;
constexpr int permission_version = 1;
// The two failure limits are applied differently in read_window: the window total must stay below
// 20, while the count for one source may reach 5.
constexpr std::int32_t window_failure_limit = 20;
constexpr std::int32_t source_failure_limit = 5;
constexpr qsizetype window_source_limit = 20;

// Entropy labels: fixed for good, one per file, each used with its terminating zero byte.
constexpr char state_label[] = "corvantic/authority/state/v0000000000001";
constexpr char replacement_label[] = "corvantic/authority/replacement/v00000001";
constexpr char identity_label[] = "corvantic/authority/device-identity/v00000001";
constexpr char permission_label[] = "corvantic/authority/local-permission/v0000001";
constexpr char names_label[] = "corvantic/authority/device-names/v00000001";
constexpr char activation_label[] = "corvantic/authority/relay-activation/v000001";
// The sizes include the terminating zero: the state label has 40 characters and so counts 41. The
// check stops the build if an edit changes a label's length.
static_assert(sizeof state_label == 41 && sizeof replacement_label == 42
    && sizeof identity_label == 46 && sizeof permission_label == 46 && sizeof names_label == 43
    && sizeof activation_label == 45);

// N is deduced from the array and includes the terminating zero. Passing it explicitly keeps that
// zero, which a QByteArray built from a plain char pointer would drop, and different bytes would
// leave existing files unreadable.
template <std::size_t N>
QByteArray entropy(char const (&label)[N], QString const& first, QString const& second = {})
{
    return QByteArray(label, N) + first.toUtf8() + second.toUtf8();
}

QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Accepts only a document whose top level is an object; a JSON array is refused even if it is well
// formed.
std::optional<QJsonObject> parse_object(QByteArrayView plaintext)
{
    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(plaintext.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QJsonValue bytes_value(QByteArray const& bytes)
{
    return pairing_base64url(bytes);
}

QJsonObject device_object(Stored_device_credential const& device)
{
    // The order written here does not matter, because QJsonObject sorts its keys. Adding a member
    // changes the count that read_device expects, so both must change together. Naming qint64
    // selects the integer constructor of QJsonValue on platforms where std::int64_t is a different
    // type.
    return {
        { u"capability_scope"_s, pairing_capability_scope_array(device.record.capability_scope) },
        { u"credential_id"_s, device.record.credential_id },
        { u"device_label"_s, device.record.device_label },
        { u"paired_at_ms"_s, qint64 { device.record.paired_at_ms } },
        { u"revoked"_s, device.record.revoked },
        { u"salt"_s, bytes_value(device.salt) },
        { u"verifier"_s, bytes_value(device.verifier) },
    };
}

QJsonObject window_object(Pairing_window const& window)
{
    QJsonObject sources;
    for (auto it = window.source_failures.cbegin(); it != window.source_failures.cend(); ++it)
        sources.insert(it.key(), it.value());
    return {
        { u"capability_scope"_s, pairing_capability_scope_array(window.capability_scope) },
        { u"expires_at_ms"_s, qint64 { window.expires_at_ms } },
        { u"global_failures"_s, window.global_failures },
        { u"salt"_s, bytes_value(window.salt) },
        { u"source_failures"_s, sources },
        { u"verifier"_s, bytes_value(window.verifier) },
    };
}

// The same members as a device plus the expiry. The revoked member is always written as false, and
// read_pending refuses true, so a revoked pending credential cannot be stored.
QJsonObject pending_object(Pending_device_credential const& pending)
{
    return {
        { u"capability_scope"_s, pairing_capability_scope_array(pending.record.capability_scope) },
        { u"credential_id"_s, pending.record.credential_id },
        { u"device_label"_s, pending.record.device_label },
        { u"expires_at_ms"_s, qint64 { pending.expires_at_ms } },
        { u"paired_at_ms"_s, qint64 { pending.record.paired_at_ms } },
        { u"revoked"_s, false },
        { u"salt"_s, bytes_value(pending.salt) },
        { u"verifier"_s, bytes_value(pending.verifier) },
    };
}

QJsonObject state_object(QString const& installation_id, Pairing_authority_state const& state)
{
    QJsonArray devices;
    for (Stored_device_credential const& device : state.devices)
        devices.append(device_object(device));
    // An absent pending credential or window is written as null and not left out. The object thus
    // always has five members, which read_state relies on.
    return {
        { u"devices"_s, devices },
        { u"installation_id"_s, installation_id },
        { u"pending"_s, state.pending ? QJsonValue(pending_object(*state.pending)) : QJsonValue() },
        { u"version"_s, state_version },
        { u"window"_s, state.window ? QJsonValue(window_object(*state.window)) : QJsonValue() },
    };
}

// Whether every named member of `object` is a string (or a number, or a bool).
bool are_strings(QJsonObject const& object, std::initializer_list<QString> names)
{
    // A missing member reads as undefined, which is not a string, so this test covers presence as
    // well as type.
    return std::all_of(
        names.begin(), names.end(), [&](QString const& name) { return object[name].isString(); });
}

bool are_numbers(QJsonObject const& object, std::initializer_list<QString> names)
{
    return std::all_of(
        names.begin(), names.end(), [&](QString const& name) { return object[name].isDouble(); });
}

// The salt and verifier members, 16 and 32 bytes.
bool read_salted_verifier(QJsonObject const& object, QByteArray& salt, QByteArray& verifier)
{
    // The wanted length is passed to the decoder, and an empty result from either call is taken as
    // a failure.
    salt = decode_exact_base64url(object[u"salt"_s].toString(), pairing_salt_bytes);
    verifier = decode_exact_base64url(object[u"verifier"_s].toString(), pairing_verifier_bytes);
    return !salt.isEmpty() && !verifier.isEmpty();
}

std::optional<Pairing_window> read_window(QJsonObject const& object)
{
    // With exactly six members, five checked here and the scope checked below, there is no room
    // for an unknown one.
    if (object.size() != 6 || !are_numbers(object, { u"expires_at_ms"_s, u"global_failures"_s })
        || !are_strings(object, { u"salt"_s, u"verifier"_s })
        || !object[u"source_failures"_s].isObject())
        return std::nullopt;
    Pairing_window window;
    // The default of -1 also stands in for numbers that are not whole, such as 1.5, so the
    // negative check below rejects them.
    window.expires_at_ms = object[u"expires_at_ms"_s].toInteger(-1);
    qint64 const failures = object[u"global_failures"_s].toInteger(-1);
    // A window that has reached the limit is not a valid stored window: 19 failures load, 20 do
    // not.
    if (window.expires_at_ms < 0 || failures < 0 || failures >= window_failure_limit
        || !read_salted_verifier(object, window.salt, window.verifier))
        return std::nullopt;
    window.global_failures = static_cast<std::int32_t>(failures);
    std::optional<QSet<QString>> scope =
        read_pairing_capability_scope(object[u"capability_scope"_s]);
    if (!scope)
        return std::nullopt;
    window.capability_scope = std::move(*scope);
    QJsonObject const sources = object[u"source_failures"_s].toObject();
    if (sources.size() > window_source_limit)
        return std::nullopt;
    for (auto it = sources.constBegin(); it != sources.constEnd(); ++it) {
        // A value that is not a whole number becomes 0 and fails the lower bound. A source without
        // failures must not be listed at all, so the accepted counts are 1 to 5.
        qint64 const count = it.value().toInteger(0);
        if (!is_valid_pairing_authority_text(it.key()) || count < 1 || count > source_failure_limit)
            return std::nullopt;
        window.source_failures.insert(it.key(), static_cast<std::int32_t>(count));
    }
    return window;
}

// The members a device object and a pending object share.
bool read_record(QJsonObject const& object, Paired_device_record& record)
{
    // The fields are filled before they are checked, so after a false result the record is partly
    // set and has to be discarded, as both callers do.
    record.credential_id = object[u"credential_id"_s].toString();
    record.device_label = object[u"device_label"_s].toString();
    record.paired_at_ms = object[u"paired_at_ms"_s].toInteger(-1);
    std::optional<QSet<QString>> scope =
        read_pairing_capability_scope(object[u"capability_scope"_s]);
    if (!is_canonical_identity(record.credential_id)
        || !is_valid_pairing_authority_text(record.device_label) || !scope
        || record.paired_at_ms < 0)
        return false;
    record.capability_scope = std::move(*scope);
    return true;
}

// Checked before any conversion, because toString and toBool turn a wrong type into an empty
// string or false without reporting it.
bool has_record_member_types(QJsonObject const& object)
{
    return are_strings(object, { u"credential_id"_s, u"device_label"_s, u"salt"_s, u"verifier"_s })
        && object[u"paired_at_ms"_s].isDouble() && object[u"revoked"_s].isBool();
}

std::optional<Stored_device_credential> read_device(QJsonValue const& value)
{
    QJsonObject const object = value.toObject();
    // Seven is the number of members device_object writes. The check for an object comes first in
    // this condition because toObject gives an empty object for other types.
    if (!value.isObject() || object.size() != 7 || !has_record_member_types(object))
        return std::nullopt;
    Stored_device_credential device;
    if (!read_record(object, device.record)
        || !read_salted_verifier(object, device.salt, device.verifier))
        return std::nullopt;
    device.record.revoked = object[u"revoked"_s].toBool();
    return device;
}

std::optional<Pending_device_credential> read_pending(QJsonObject const& object)
{
    if (object.size() != 8 || !has_record_member_types(object)
        || !object[u"expires_at_ms"_s].isDouble())
        return std::nullopt;
    Pending_device_credential pending;
    pending.expires_at_ms = object[u"expires_at_ms"_s].toInteger(-1);
    // The shared reader leaves the revoked member alone, so it is tested here; only false is valid
    // for a pending credential.
    if (!read_record(object, pending.record) || pending.expires_at_ms < 0
        || object[u"revoked"_s].toBool()
        || !read_salted_verifier(object, pending.salt, pending.verifier))
        return std::nullopt;
    return pending;
}

std::optional<Pairing_authority_state> read_state(
    QJsonObject const& object, QString const& installation_id)
{
    // The stored installation id must equal the caller's, so a state written for another
    // installation is refused even when it is otherwise well formed.
    if (object.size() != 5 || object[u"version"_s].toInteger(-1) != state_version
        || object[u"installation_id"_s].toString() != installation_id
        || !object[u"devices"_s].isArray())
        return std::nullopt;
    Pairing_authority_state state;
    QJsonValue const window = object[u"window"_s];
    // Only an explicit null means there is no window. A missing member is undefined, not null, and
    // fails the object test inside.
    if (!window.isNull()) {
        if (!window.isObject())
            return std::nullopt;
        state.window = read_window(window.toObject());
        if (!state.window)
            return std::nullopt;
    }
    QJsonArray const devices = object[u"devices"_s].toArray();
    if (devices.size() > pairing_authority_device_limit)
        return std::nullopt;
    // Ids must be unique across devices, revoked ones included, and the pending credential. The
    // lookups elsewhere stop at the first match and would hide a second entry.
    QSet<QString> ids;
    for (QJsonValue const& value : devices) {
        std::optional<Stored_device_credential> device = read_device(value);
        if (!device || ids.contains(device->record.credential_id))
            return std::nullopt;
        ids.insert(device->record.credential_id);
        state.devices.append(std::move(*device));
    }
    QJsonValue const pending = object[u"pending"_s];
    if (!pending.isNull()) {
        if (!pending.isObject())
            return std::nullopt;
        state.pending = read_pending(pending.toObject());
        if (!state.pending || ids.contains(state.pending->record.credential_id))
            return std::nullopt;
        // A pending credential cannot coexist with an open window and needs a free place in the
        // list. With the limit at N, at most N - 1 devices may stand beside it.
        if (state.window || state.devices.size() >= pairing_authority_device_limit)
            return std::nullopt;
    }
    return state;
}

QString carrier_name(Paired_device_carrier carrier)
{
    // Every value other than local is written as relay, so a new carrier needs its own name here
    // and in decode_paired_device_identity.
    return carrier == Paired_device_carrier::local ? u"local"_s : u"relay"_s;
}

bool is_canonical_id_array(QJsonValue const& value)
{
    if (!value.isArray())
        return false;
    QJsonArray const ids = value.toArray();
    // An empty array passes, since all_of is true when there is nothing to test.
    return std::all_of(ids.begin(), ids.end(),
        [](QJsonValue const& id) { return id.isString() && is_canonical_identity(id.toString()); });
}

} // namespace

QByteArray encode_pairing_authority_state(
    QString const& installation_id, Pairing_authority_state const& state)
{
    return compact(state_object(installation_id, state));
}

std::optional<Pairing_authority_state> decode_pairing_authority_state(
    QByteArrayView plaintext, QString const& installation_id)
{
    std::optional<QJsonObject> const object = parse_object(plaintext);
    if (!object)
        return std::nullopt;
    std::optional<Pairing_authority_state> state = read_state(*object, installation_id);
    // Comparing with a fresh encoding catches what parsing forgives, such as extra spaces, a
    // different key order or a repeated key. Any change to the encoder therefore also changes
    // which stored files are accepted.
    if (!state || encode_pairing_authority_state(installation_id, *state) != plaintext)
        return std::nullopt;
    return state;
}

// Wraps the successor in a state document that has no devices and no window. The predecessor and
// the submitted flag stand beside it, since the state format has no place for them.
QByteArray encode_device_replacement(
    QString const& installation_id, Device_replacement const& replacement)
{
    Pairing_authority_state credential;
    credential.pending = Pending_device_credential { replacement.record, replacement.salt,
        replacement.verifier, replacement.expires_at_ms };
    credential.pending->record.revoked = false;
    return compact({
        { u"credential"_s, state_object(installation_id, credential) },
        { u"predecessor"_s, replacement.predecessor },
        { u"submitted"_s, replacement.submitted },
        { u"version"_s, replacement_version },
    });
}

std::optional<Device_replacement> decode_device_replacement(
    QByteArrayView plaintext, QString const& installation_id)
{
    // The size is checked first, so an oversized document is refused without being parsed.
    if (plaintext.size() > device_replacement_document_bytes)
        return std::nullopt;
    std::optional<QJsonObject> const object = parse_object(plaintext);
    if (!object || object->size() != 4
        || (*object)[u"version"_s].toInteger(0) != replacement_version
        || !(*object)[u"submitted"_s].isBool())
        return std::nullopt;
    Device_replacement replacement;
    replacement.predecessor = (*object)[u"predecessor"_s].toString();
    replacement.submitted = (*object)[u"submitted"_s].toBool();
    if (!is_canonical_identity(replacement.predecessor))
        return std::nullopt;
    // The nested object is written out again and passed through the full state decoder, which
    // applies the same checks to the successor as to an ordinary pending credential. A credential
    // member that is not an object becomes an empty one and fails there.
    std::optional<Pairing_authority_state> const credential = decode_pairing_authority_state(
        compact((*object)[u"credential"_s].toObject()), installation_id);
    // The nested state must hold a pending credential and nothing else. A replacement that names
    // itself as predecessor is refused, since the swap needs two different entries.
    if (!credential || !credential->pending || credential->window || !credential->devices.isEmpty()
        || credential->pending->record.credential_id == replacement.predecessor)
        return std::nullopt;
    replacement.record = credential->pending->record;
    replacement.salt = credential->pending->salt;
    replacement.verifier = credential->pending->verifier;
    replacement.expires_at_ms = credential->pending->expires_at_ms;
    // The nested check saw only text that had been compacted again. This comparison covers the
    // original bytes, including any spacing inside the credential member.
    if (encode_device_replacement(installation_id, replacement) != plaintext)
        return std::nullopt;
    return replacement;
}

QByteArray encode_paired_device_identity(Paired_device_identity const& identity)
{
    return compact({
        { u"carrier"_s, carrier_name(identity.carrier) },
        { u"public_key"_s, bytes_value(identity.public_key) },
        { u"version"_s, identity_version },
    });
}

std::optional<Paired_device_identity> decode_paired_device_identity(QByteArrayView plaintext)
{
    if (plaintext.size() > paired_device_identity_document_bytes)
        return std::nullopt;
    std::optional<QJsonObject> const object = parse_object(plaintext);
    if (!object || object->size() != 3 || (*object)[u"version"_s].toInteger(0) != identity_version)
        return std::nullopt;
    Paired_device_identity identity;
    identity.public_key =
        decode_exact_base64url((*object)[u"public_key"_s].toString(), device_public_key_bytes);
    QString const carrier = (*object)[u"carrier"_s].toString();
    // The carrier is checked against both names before it is mapped, because the conditional below
    // would turn any unknown text into relay.
    if (identity.public_key.isEmpty() || (carrier != u"local"_s && carrier != u"relay"_s))
        return std::nullopt;
    identity.carrier =
        carrier == u"local"_s ? Paired_device_carrier::local : Paired_device_carrier::relay;
    if (encode_paired_device_identity(identity) != plaintext)
        return std::nullopt;
    return identity;
}

QByteArray encode_paired_device_names(QJsonObject const& names)
{
    return compact({ { u"names"_s, names }, { u"version"_s, names_version } });
}

// Checks the form of each entry but does not compare a fresh encoding, so here the layout of the
// text may vary. The names of the entries are not checked. An entry with an empty id list is
// accepted and disappears the next time persist_device_names writes.
std::optional<QJsonObject> decode_paired_device_names(QByteArrayView plaintext)
{
    std::optional<QJsonObject> const object = parse_object(plaintext);
    if (!object || object->size() != 2 || (*object)[u"version"_s].toInteger(0) != names_version
        || !(*object)[u"names"_s].isObject())
        return std::nullopt;
    QJsonObject const names = (*object)[u"names"_s].toObject();
    // Iterating a QJsonObject this way yields the values without their keys.
    for (QJsonValue const& value : names) {
        QJsonObject const entry = value.toObject();
        if (!value.isObject() || entry.size() != 2 || !entry[u"display_name"_s].isString()
            || !is_valid_pairing_authority_text(entry[u"display_name"_s].toString())
            || !is_canonical_id_array(entry[u"credential_ids"_s]))
            return std::nullopt;
    }
    return names;
}

// Ties a permission to one installation, credential, verifier, public key and scope.
// joint_local_permission_complete compares the result byte for byte and an existing permission is
// never rewritten, so changing a member or its format would invalidate permissions already stored.
QByteArray joint_local_permission_document(QString const& installation_id,
    Stored_device_credential const& credential, Paired_device_identity const& identity)
{
    // The scope is represented by the SHA-256 of its compact JSON array, 32 bytes whatever its
    // length. The digest depends on the order in which pairing_capability_scope_array lists the
    // entries.
    QByteArray const scope =
        QJsonDocument(pairing_capability_scope_array(credential.record.capability_scope))
            .toJson(QJsonDocument::Compact);
    return compact({
        { u"credential_id"_s, credential.record.credential_id },
        { u"credential_verifier"_s, bytes_value(credential.verifier) },
        { u"device_public_key"_s, bytes_value(identity.public_key) },
        { u"installation_id"_s, installation_id },
        { u"scope_sha256"_s,
            bytes_value(QCryptographicHash::hash(scope, QCryptographicHash::Sha256)) },
        { u"version"_s, permission_version },
    });
}

// The entropy must be the same for writing and reading. State, replacement and names depend on the
// installation alone, as there is one of each; identity, permission and activation also include
// the credential id, so data for one credential cannot be read as that of another.
QByteArray pairing_authority_state_entropy(QString const& installation_id)
{
    return entropy(state_label, installation_id);
}

QByteArray device_replacement_entropy(QString const& installation_id)
{
    return entropy(replacement_label, installation_id);
}

QByteArray paired_device_identity_entropy(
    QString const& installation_id, QString const& credential_id)
{
    return entropy(identity_label, installation_id, credential_id);
}

QByteArray joint_local_permission_entropy(
    QString const& installation_id, QString const& credential_id)
{
    return entropy(permission_label, installation_id, credential_id);
}

QByteArray paired_device_names_entropy(QString const& installation_id)
{
    return entropy(names_label, installation_id);
}

QByteArray credential_activation_entropy(
    QString const& installation_id, QString const& credential_id)
{
    return entropy(activation_label, installation_id, credential_id);
}

// Credentials with the same public key share one key and so one name; without an identity each
// credential has its own. The caller must fill in record.identity beforehand. The credential
// prefix is repeated in rename_device, which removes entries under it, so the two must stay equal.
QString paired_device_name_key(Paired_device_record const& record)
{
    if (record.identity)
        return u"key:"_s + pairing_base64url(record.identity->public_key);
    return u"credential:"_s + record.credential_id;
}

} // namespace corvantic::companion
