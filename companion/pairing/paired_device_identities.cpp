/*
 * Looks up credentials and keeps what belongs to a paired device beside the authority state: its
 * public key identity, its display name and its local relay permission. Identities and permissions
 * have one protected file per credential, while all names share one file that is mirrored in
 * device_names. Names are filed under a key derived from the identity, so an identity must be
 * loaded before a name is looked up, and storing a new identity means refiling the name. A
 * permission is checked by rebuilding the expected document from the stored credential and
 * identity and comparing bytes.
 */
#include "companion/base/secure_bytes.h"
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/detail/companion_pairing_authority_private.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_protected_file.h"

#include <QJsonArray>
#include <QJsonValue>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Counted in UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and fit, while 129
// make 258 and do not.
constexpr qsizetype maximum_name_bytes = 256;

QString const credential_ids_member = u"credential_ids"_s;
QString const display_name_member = u"display_name"_s;

// A missing entry or member yields an empty list, so callers can pass the result of a failed
// lookup directly.
QStringList credential_ids_of(QJsonObject const& entry)
{
    QStringList ids;
    for (QJsonValue const& id : entry[credential_ids_member].toArray())
        ids.append(id.toString());
    return ids;
}

QJsonObject name_entry(QStringList const& ids, QString const& display_name)
{
    return { { credential_ids_member, QJsonArray::fromStringList(ids) },
        { display_name_member, display_name } };
}

} // namespace

// Searches devices, then the pending credential, then the replacement, and returns a copy in one
// common shape. The result may be revoked or expired, since neither is checked here.
std::optional<Stored_device_credential>
Companion_pairing_authority::Private::find_stored_credential(QString const& credential_id) const
{
    if (Stored_device_credential const* const device = find_device(credential_id))
        return *device;
    if (state.pending && state.pending->record.credential_id == credential_id)
        return Stored_device_credential { state.pending->record, state.pending->salt,
            state.pending->verifier };
    if (replacement && replacement->record.credential_id == credential_id)
        return Stored_device_credential { replacement->record, replacement->salt,
            replacement->verifier };
    return std::nullopt;
}

std::optional<Paired_device_record> Companion_pairing_authority::Private::find_credential(
    QString const& credential_id) const
{
    std::optional<Stored_device_credential> const stored = find_stored_credential(credential_id);
    if (!stored)
        return std::nullopt;
    return stored->record;
}

// Includes revoked entries. The pointer refers into state.devices, so it must not be kept across a
// change to that list.
Stored_device_credential const* Companion_pairing_authority::Private::find_device(
    QString const& credential_id) const
{
    for (Stored_device_credential const& device : state.devices) {
        if (device.record.credential_id == credential_id)
            return &device;
    }
    return nullptr;
}

Stored_device_credential const* Companion_pairing_authority::Private::find_active_device(
    QString const& credential_id) const
{
    Stored_device_credential const* const device = find_device(credential_id);
    return device && !device->record.revoked ? device : nullptr;
}

QByteArray Companion_pairing_authority::Private::identity_entropy(
    QString const& credential_id) const
{
    return paired_device_identity_entropy(installation_id, credential_id);
}

QByteArray Companion_pairing_authority::Private::local_permission_entropy(
    QString const& credential_id) const
{
    return joint_local_permission_entropy(installation_id, credential_id);
}

QByteArray Companion_pairing_authority::Private::device_names_entropy() const
{
    return paired_device_names_entropy(installation_id);
}

// Tells a missing identity from an unreadable one. No file gives nullopt with ok left true; a file
// that cannot be read or decoded gives nullopt with ok set to false. Callers that pass no ok treat
// both cases alike.
std::optional<Paired_device_identity> Companion_pairing_authority::Private::device_identity(
    QString const& credential_id, bool* ok) const
{
    if (ok)
        *ok = true;
    if (!Private::file_present(companion_protected_file_path(
            Companion_protected_file::device_identity, storage_root, credential_id)))
        return std::nullopt;
    std::optional<QByteArray> const plaintext =
        read_companion_protected_secret(Companion_protected_file::device_identity,
            identity_entropy(credential_id), storage_root, nullptr, credential_id);
    std::optional<Paired_device_identity> identity =
        plaintext ? decode_paired_device_identity(*plaintext) : std::nullopt;
    if (!identity && ok)
        *ok = false;
    return identity;
}

QByteArray Companion_pairing_authority::Private::identity_bytes(
    Paired_device_identity const& identity) const
{
    return encode_paired_device_identity(identity);
}

bool Companion_pairing_authority::Private::persist_identity(
    QString const& credential_id, Paired_device_identity const& identity)
{
    return write_companion_protected_secret_atomically(Companion_protected_file::device_identity,
        identity_bytes(identity), identity_entropy(credential_id), storage_root, nullptr,
        credential_id);
}

Paired_device_record Companion_pairing_authority::Private::presented_device(
    Paired_device_record record) const
{
    // The identity has to be filled in first, because the name lookup on the next line derives its
    // key from it. The record is a by-value copy, so the stored one keeps its own fields.
    record.identity = device_identity(record.credential_id);
    record.display_name = device_display_name(record);
    return record;
}

QString Companion_pairing_authority::Private::device_name_key(
    Paired_device_record const& record) const
{
    return paired_device_name_key(record);
}

QString Companion_pairing_authority::Private::device_display_name(
    Paired_device_record const& record) const
{
    if (record.revoked)
        return {};
    QJsonObject const entry = device_names[device_name_key(record)].toObject();
    // Several credentials can share one public key and so one entry. The name is shown only for
    // ids listed in the entry, so a matching key alone is not enough.
    if (!credential_ids_of(entry).contains(record.credential_id))
        return {};
    return entry[display_name_member].toString();
}

// Gives a credential the name of a device that is not revoked and either has the same name key or
// is the stated predecessor. The first such device with a name wins. The record should already
// carry its identity, or its name is filed under the credential id instead of the key.
void Companion_pairing_authority::Private::inherit_device_name(
    Paired_device_record const& record, QString const& predecessor)
{
    QString const key = device_name_key(record);
    for (Stored_device_credential const& device : state.devices) {
        if (device.record.revoked)
            continue;
        Paired_device_record const presented = presented_device(device.record);
        bool const related = device_name_key(presented) == key
            || (!predecessor.isEmpty() && presented.credential_id == predecessor);
        if (presented.display_name.isEmpty() || !related)
            continue;
        QJsonObject names = device_names;
        // Ids already filed under this key are kept. If the entry lists A and the record is B, the
        // new entry lists A and B.
        QStringList ids = credential_ids_of(names[key].toObject());
        if (!ids.contains(record.credential_id))
            ids.append(record.credential_id);
        names.insert(key, name_entry(ids, presented.display_name));
        (void)persist_device_names(names, nullptr);
        return;
    }
}

// Stores the names after removing ids that are no longer in use, then updates device_names. This
// is the one place where the names file is written, so pruning applies to every change.
bool Companion_pairing_authority::Private::persist_device_names(
    QJsonObject const& names, Pairing_error* error)
{
    // After a failed load, device_names does not reflect the file. Writing now would replace names
    // that could not be read.
    if (!device_names_readable) {
        fail(error, Pairing_error_code::storage_unavailable,
            u"paired device names are unavailable"_s, Pairing_error_stage::protected_storage);
        return false;
    }
    QSet<QString> live;
    for (Stored_device_credential const& device : state.devices) {
        if (!device.record.revoked)
            live.insert(device.record.credential_id);
    }
    // Pending and replacement credentials count as live, so a name given to them early survives
    // until they become devices.
    if (state.pending)
        live.insert(state.pending->record.credential_id);
    if (replacement)
        live.insert(replacement->record.credential_id);

    QJsonObject pruned;
    // An entry that lists A and B loses B once B is revoked, and disappears when A is gone too.
    // The name itself is left as it was.
    for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
        QJsonObject entry = it.value().toObject();
        QJsonArray ids;
        for (QJsonValue const& id : entry[credential_ids_member].toArray()) {
            if (live.contains(id.toString()))
                ids.append(id);
        }
        if (ids.isEmpty())
            continue;
        entry.insert(credential_ids_member, ids);
        pruned.insert(it.key(), entry);
    }
    // Nothing to change means no write. This keeps calls made only for pruning cheap.
    if (pruned == device_names)
        return true;
    QString text;
    if (!write_companion_protected_secret_atomically(Companion_protected_file::paired_device_names,
            encode_paired_device_names(pruned), device_names_entropy(), storage_root, &text)) {
        fail_storage(error, text);
        return false;
    }
    // Memory follows the disk: on a failed write the old names stay in use.
    device_names = pruned;
    return true;
}

void Companion_pairing_authority::Private::load_device_names()
{
    if (!Private::file_present(companion_protected_file_path(
            Companion_protected_file::paired_device_names, storage_root)))
        return;
    // Readability is withdrawn before the attempt and restored only after a successful decode, so
    // a failed read or decode blocks later writes in persist_device_names. A missing file returns
    // earlier and leaves the flag as it was.
    device_names_readable = false;
    std::optional<QByteArray> const plaintext = read_companion_protected_secret(
        Companion_protected_file::paired_device_names, device_names_entropy(), storage_root);
    std::optional<QJsonObject> names =
        plaintext ? decode_paired_device_names(*plaintext) : std::nullopt;
    if (!names)
        return;
    device_names = std::move(*names);
    device_names_readable = true;
}

// Builds the permission this credential should have now. An empty result means there can be none:
// the credential is unknown or revoked, does not request the relay, or has no readable identity.
QByteArray Companion_pairing_authority::Private::expected_local_permission(
    QString const& credential_id) const
{
    std::optional<Stored_device_credential> const stored = find_stored_credential(credential_id);
    if (!stored || stored->record.revoked
        || !requests_optional_relay(stored->record.capability_scope))
        return {};
    std::optional<Paired_device_identity> const identity = device_identity(credential_id);
    if (!identity)
        return {};
    return joint_local_permission_document(installation_id, *stored, *identity);
}

bool Companion_pairing_authority::Private::joint_local_permission_complete(
    QString const& credential_id) const
{
    QByteArray const expected = expected_local_permission(credential_id);
    if (expected.isEmpty()
        || !Private::file_present(companion_protected_file_path(
            Companion_protected_file::local_permission, storage_root, credential_id)))
        return false;
    std::optional<QByteArray> const stored =
        read_companion_protected_secret(Companion_protected_file::local_permission,
            local_permission_entropy(credential_id), storage_root, nullptr, credential_id);
    // The whole document is compared, so a permission stops counting when the verifier, scope or
    // public key differs from the one it was written for.
    return stored && *stored == expected;
}

// Answers only for devices that are not revoked. A device without an identity file returns nullopt
// but reports success, so the caller has to look at the error to tell this from a failure.
std::optional<Paired_device_identity> Companion_pairing_authority::device_identity(
    QString const& credential_id, Pairing_error* error) const
{
    if (!d->find_active_device(credential_id)) {
        Private::fail(
            error, Pairing_error_code::credential_not_found, u"device credential is unknown"_s);
        return std::nullopt;
    }
    bool ok = true;
    std::optional<Paired_device_identity> identity = d->device_identity(credential_id, &ok);
    if (!ok) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"paired device identity is unavailable"_s, Pairing_error_stage::protected_storage);
        return std::nullopt;
    }
    Private::succeed(error);
    return identity;
}

// Records the identity of an active device once. Repeating the same identity succeeds without
// another write, and a different one is refused, so a credential cannot move to another key or
// carrier through this method.
bool Companion_pairing_authority::remember_device_identity(
    QString const& credential_id, Paired_device_identity const& identity, Pairing_error* error)
{
    Stored_device_credential const* const device = d->find_active_device(credential_id);
    if (identity.public_key.size() != device_public_key_bytes || !device) {
        Private::fail(
            error, Pairing_error_code::credential_not_found, u"device credential is unknown"_s);
        return false;
    }
    bool ok = true;
    std::optional<Paired_device_identity> const stored = d->device_identity(credential_id, &ok);
    if (!ok) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"paired device identity is unavailable"_s, Pairing_error_stage::protected_storage);
        return false;
    }
    if (stored && *stored != identity) {
        Private::fail(error, Pairing_error_code::authentication_failed,
            u"the predecessor device identity differs"_s);
        return false;
    }
    // The current name has to be taken before the identity is written. Afterwards the name key
    // changes from the credential id to the public key, and a lookup would miss a name filed under
    // the old key.
    Paired_device_record const before = d->presented_device(device->record);
    if (!stored && !d->persist_identity(credential_id, identity)) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"paired device identity could not be saved"_s, Pairing_error_stage::protected_storage);
        return false;
    }
    // Renaming to the same name refiles it under the new key and removes the old entry. Without a
    // name of its own, the device may take that of another active device with the same key; the
    // empty predecessor rules out any other match. The identity is already stored, so a failure
    // with the name does not fail the call.
    if (!before.display_name.isEmpty())
        (void)rename_device(credential_id, before.display_name, nullptr);
    else if (Stored_device_credential const* const again = d->find_active_device(credential_id))
        d->inherit_device_name(d->presented_device(again->record), {});
    Private::succeed(error);
    return true;
}

// Sets the name for all credentials that share the device's name key. A name that is empty after
// trimming removes the entry.
bool Companion_pairing_authority::rename_device(
    QString const& credential_id, QString const& name, Pairing_error* error)
{
    QString const trimmed = name.trimmed();
    if (!trimmed.isEmpty()
        && (trimmed.contains(QChar(u'\0')) || trimmed.toUtf8().size() > maximum_name_bytes)) {
        Private::fail(
            error, Pairing_error_code::invalid_request, u"paired device name is invalid"_s);
        return false;
    }
    Stored_device_credential const* const device = d->find_active_device(credential_id);
    if (!device) {
        Private::fail(
            error, Pairing_error_code::credential_not_found, u"device credential is unknown"_s);
        return false;
    }
    bool ok = true;
    Paired_device_record record = device->record;
    // Reading with ok matters here: an unreadable identity would otherwise look absent, and the
    // name would be filed under the credential id instead of the public key.
    record.identity = d->device_identity(credential_id, &ok);
    if (!ok) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"paired device identity is unavailable"_s, Pairing_error_stage::protected_storage);
        return false;
    }
    QString const key = d->device_name_key(record);
    QJsonObject names = d->device_names;
    if (trimmed.isEmpty()) {
        names.remove(key);
    } else {
        // Pending and replacement credentials are candidates too, so a new credential for the same
        // key shows the name as soon as it becomes a device.
        QList<Paired_device_record> candidates;
        for (Stored_device_credential const& other : d->state.devices) {
            if (!other.record.revoked)
                candidates.append(other.record);
        }
        if (d->state.pending)
            candidates.append(d->state.pending->record);
        if (d->replacement)
            candidates.append(d->replacement->record);
        QStringList ids;
        for (Paired_device_record const& candidate : candidates) {
            Paired_device_record const presented = d->presented_device(candidate);
            if (d->device_name_key(presented) == key)
                ids.append(presented.credential_id);
        }
        // Clears names filed before the identity was known, so one device does not keep two
        // entries. This must come before the insert: without an identity, key is itself one of
        // these credential keys, and the new entry would be removed.
        for (QString const& id : ids)
            names.remove(u"credential:"_s + id);
        names.insert(key, name_entry(ids, trimmed));
    }
    if (!d->persist_device_names(names, error))
        return false;
    Private::succeed(error);
    return true;
}

// Returns revoked devices as well, with an empty display name. The identity files are read again
// on each call.
QList<Paired_device_record> Companion_pairing_authority::devices() const
{
    QList<Paired_device_record> records;
    records.reserve(d->state.devices.size());
    for (Stored_device_credential const& device : d->state.devices)
        records.append(d->presented_device(device.record));
    return records;
}

Credential_activation_state Companion_pairing_authority::Private::credential_activation_state(
    QString const& credential_id) const
{
    std::optional<Paired_device_record> const record = find_credential(credential_id);
    // A credential that requests the relay is always either confirmed or awaiting. A revoked one
    // reports awaiting, because no expected permission can be built for it.
    if (record && requests_optional_relay(record->capability_scope))
        return joint_local_permission_complete(credential_id)
            ? Credential_activation_state::local_permission_confirmed
            : Credential_activation_state::awaiting_local_permission;
    QString const root = companion_credential_activation_root(credential_id, storage_root);
    // Without a relay request there should be no activation data. An existing path, or an id for
    // which no path can be formed, is reported as unsupported.
    if (root.isEmpty() || Private::file_present(root))
        return Credential_activation_state::unsupported;
    return Credential_activation_state::not_required;
}

Credential_activation_state Companion_pairing_authority::credential_activation_state(
    QString const& credential_id) const
{
    return d->credential_activation_state(credential_id);
}

bool Companion_pairing_authority::confirmed_joint_local_permission(
    QString const& credential_id) const
{
    // joint_local_permission_complete also accepts pending and replacement credentials, so the
    // device check is what limits this answer to completed pairings.
    return d->find_active_device(credential_id)
        && d->joint_local_permission_complete(credential_id);
}

bool Companion_pairing_authority::has_confirmed_joint_local_permission() const
{
    for (Stored_device_credential const& device : d->state.devices) {
        if (!device.record.revoked
            && d->joint_local_permission_complete(device.record.credential_id))
            return true;
    }
    return false;
}

} // namespace corvantic::companion
