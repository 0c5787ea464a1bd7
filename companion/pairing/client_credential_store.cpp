/*
 * Keeps a client's active and pending credentials, with their locator and relay capabilities, in
 * protected files under a root folder. The public functions, except for the last, pass an edit
 * step to run_transaction, which takes the lock, loads the set, applies the step in memory and
 * writes the result. For a store or a promotion, new capabilities are written before the
 * credential record and those no longer needed are pruned after it, so a failed write does not
 * remove the records of credentials still in use. The credential secrets of the loaded set are
 * wiped on every way out.
 */
#include "companion/pairing/client_credential_store.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/detail/stored_client_credential_records.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_lock_file.h"

#include <QJsonObject>
#include <QStringList>

#include <chrono>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using Disposition = Client_capability_store_disposition;

constexpr std::chrono::milliseconds lock_wait { 5'000 };
constexpr auto credential_file = Companion_protected_file::paired_client_credential;
// One JSON document whose records member maps a credential id to its capabilities and the binding
// of that credential.
constexpr auto capability_file = Companion_protected_file::paired_client_capabilities;
constexpr auto confirmation_file = Companion_protected_file::paired_client_confirmation;

// Decides what run_transaction writes and in which order: store and promote put the capability
// record before the credential record, endpoint_update after it, relay_update writes the
// capability record alone, and edit writes the credential record and then prunes.
enum class Kind : unsigned char { store, promote, edit, endpoint_update, relay_update };

using Edit_step = std::function<bool(Stored_client_credentials&, QString*)>;

void set_error(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

void set_disposition(Disposition* slot, Disposition value)
{
    if (slot)
        *slot = value;
}

QString locator_store_failure_text()
{
    return u"paired client locator capability could not be stored securely"_s;
}

QStringList ids_of(Stored_client_credentials const& set)
{
    QStringList ids;
    if (set.active)
        ids.append(set.active->credential_id);
    if (set.pending)
        ids.append(set.pending->credential.credential_id);
    return ids;
}

// Looks at the pending credential first, so a staged one is found even beside an active one. The
// pointer goes into set and is dead once that slot is reset; null means neither id matches.
Stored_client_credential* find_subject(Stored_client_credentials& set, QString const& id)
{
    if (set.pending && set.pending->credential.credential_id == id)
        return &set.pending->credential;
    if (set.active && set.active->credential_id == id)
        return &set.active.value();
    return nullptr;
}

// Joint comes before the locator: a joint credential asks for joint_persisted even when it has no
// locator, and store_subject_capabilities then refuses it.
Disposition requested_for_store(Stored_client_credential const& credential)
{
    if (detail::is_joint_scope(credential.capability_scope))
        return Disposition::joint_persisted;
    return credential.locator ? Disposition::locator_persisted : Disposition::no_locator_requested;
}

// What a write presets: the failure it would report if it got no further.
Disposition preset_for_store(Stored_client_credential const& credential)
{
    if (detail::is_joint_scope(credential.capability_scope))
        return Disposition::joint_unavailable;
    return credential.locator ? Disposition::locator_unavailable
                              : Disposition::no_locator_requested;
}

bool write_capability_document(
    QJsonObject const& document, QString const& client_identity, QString const& root)
{
    // The record holds relay secrets.
    Secure_bytes const plaintext(detail::encode_client_capability_record(document));
    return write_companion_protected_secret_atomically(capability_file, plaintext.bytes(),
        detail::client_credential_associated_data(client_identity), root);
}

bool write_confirmation(Stored_client_credential const& pending, bool attempted,
    QString const& client_identity, QString const& root, QString* error)
{
    QByteArray const plaintext = detail::encode_client_confirmation_record(
        { attempted, detail::client_credential_binding(pending) });
    return write_companion_protected_secret_atomically(confirmation_file, plaintext,
        detail::client_confirmation_associated_data(client_identity), root, error);
}

// Stores the subject's capability record, keeping the records of `keep_ids` besides it.
Disposition store_subject_capabilities(Stored_client_credentials& set, QString const& subject_id,
    QStringList const& keep_ids, QString const& client_identity, QString const& root)
{
    Stored_client_credential const* subject = find_subject(set, subject_id);
    if (!subject)
        return Disposition::no_locator_requested;
    Disposition target = Disposition::locator_persisted;
    // A joint credential needs both a locator and a writable relay capability; other scopes need
    // just the locator, and without one there is nothing to store.
    if (detail::is_joint_scope(subject->capability_scope)) {
        if (!subject->locator || !detail::is_writable_relay_capability(subject->optional_relay))
            return Disposition::joint_unavailable;
        target = Disposition::joint_persisted;
    } else if (!subject->locator) {
        return Disposition::no_locator_requested;
    }
    // The failure value is computed as the target plus one, so the enum must keep each unavailable
    // value right after its persisted one.
    auto const failure = static_cast<Disposition>(static_cast<std::int32_t>(target) + 1);

    detail::Capability_record_read const read =
        detail::read_client_capability_record(client_identity, root);
    // An absent record is let through, as the first credential has none yet; any other state but
    // valid stops here, so that record is not overwritten.
    if ((read.state != detail::Capability_record_state::valid
            && read.state != detail::Capability_record_state::absent)
        || !detail::passes_strict_capability_check(read.document))
        return failure;

    QJsonObject capabilities { { u"locator"_s, pairing_locator_object(*subject->locator) } };
    if (subject->optional_relay)
        capabilities.insert(
            u"optional_relay"_s, detail::relay_capability_object(*subject->optional_relay));
    QJsonObject const record {
        { u"capabilities"_s, capabilities },
        { u"credential_binding"_s, detail::client_credential_binding(*subject) },
    };
    QJsonObject records = read.document.value(u"records"_s).toObject();
    // An identical record means there is nothing to write, and stale records stay until a prune.
    if (records.value(subject->credential_id) == record)
        return target;
    for (QString const& key : records.keys()) {
        if (!keep_ids.contains(key))
            records.remove(key);
    }
    records.insert(subject->credential_id, record);
    QJsonObject document = read.document;
    document.insert(u"records"_s, records);
    if (document != read.document && !write_capability_document(document, client_identity, root))
        return failure;
    return target;
}

// Drops the records of credentials the set no longer holds; errors are not reported.
void prune_capabilities(
    Stored_client_credentials const& set, QString const& client_identity, QString const& root)
{
    detail::Capability_record_read const read =
        detail::read_client_capability_record(client_identity, root);
    // A record that cannot be read or checked is left alone, since its ids cannot be compared.
    if ((read.state != detail::Capability_record_state::valid
            && read.state != detail::Capability_record_state::absent)
        || !detail::passes_strict_capability_check(read.document))
        return;
    QStringList const ids = ids_of(set);
    QJsonObject records = read.document.value(u"records"_s).toObject();
    bool changed = false;
    for (QString const& key : records.keys()) {
        if (!ids.contains(key)) {
            records.remove(key);
            changed = true;
        }
    }
    if (!changed)
        return;
    QJsonObject document = read.document;
    document.insert(u"records"_s, records);
    (void)write_capability_document(document, client_identity, root);
}

// Replaces the relay member of the subject's record, which must already hold a valid one.
bool rewrite_relay_capability(
    Stored_client_credential const& subject, QString const& client_identity, QString const& root)
{
    detail::Capability_record_read const read =
        detail::read_client_capability_record(client_identity, root);
    if (read.state != detail::Capability_record_state::valid
        && read.state != detail::Capability_record_state::absent)
        return false;
    QJsonObject records = read.document.value(u"records"_s).toObject();
    QJsonObject record = records.value(subject.credential_id).toObject();
    QJsonObject capabilities = record.value(u"capabilities"_s).toObject();
    // The binding must match, so that a relay capability is not put into a record made for a
    // different credential under the same id; a record without a writable relay capability is not
    // given one here.
    if (record.value(u"credential_binding"_s).toString()
            != detail::client_credential_binding(subject)
        || !detail::is_writable_relay_capability(
            detail::read_relay_capability_object(capabilities.value(u"optional_relay"_s)))
        || !subject.optional_relay)
        return false;
    capabilities.insert(
        u"optional_relay"_s, detail::relay_capability_object(*subject.optional_relay));
    // Nested JSON objects are copies, so each level has to be put back into its parent; the
    // locator and other members come through unchanged.
    record.insert(u"capabilities"_s, capabilities);
    records.insert(subject.credential_id, record);
    QJsonObject document = read.document;
    document.insert(u"records"_s, records);
    return write_capability_document(document, client_identity, root);
}

bool write_credential_record(Stored_client_credentials const& set, QString const& client_identity,
    QString const& root, QString* error)
{
    Secure_bytes const plaintext(detail::encode_client_credential_record(set));
    return write_companion_protected_secret_atomically(credential_file, plaintext.bytes(),
        detail::client_credential_associated_data(client_identity), root, error);
}

void wipe_secrets(Stored_client_credentials& set)
{
    if (set.active)
        secure_wipe(set.active->credential);
    if (set.pending)
        secure_wipe(set.pending->credential.credential);
}

// Wipes the loaded set's secrets however the transaction ends.
struct Loaded_set {
    Stored_client_credentials set;
    ~Loaded_set() { wipe_secrets(set); }
};

// What every change of a root's credentials begins with: a valid client, the folder of the lock
// and the lock itself, held until `lock` goes away.
bool begin_credential_change(
    QString const& client_identity, QString const& root, Profile_lock_file& lock, QString* error)
{
    // The identity is checked before anything touches the disk, and the folder has to exist before
    // the lock file can be made in it.
    if (!is_canonical_identity(client_identity)) {
        set_error(error, u"companion client identity is invalid"_s);
        return false;
    }
    if (!ensure_companion_endpoint_directory(root, error))
        return false;
    if (!lock.lock_within(lock_wait)) {
        set_error(error, u"could not lock paired client credential storage"_s);
        return false;
    }
    return true;
}

// Loads, edits and saves the set under one lock. The credential record is replaced only after the
// edit and, for a store or promotion, the capability write have succeeded; a failure before that
// leaves the stored set as it was. Returns true once the credential record is written, or the
// capability record for relay_update; for the other kinds disposition then tells what became of
// the locator.
bool run_transaction(Kind kind, QString const& subject_id, Disposition requested,
    Edit_step const& edit, QString const& client_identity, QString const& root, QString* error,
    Disposition* disposition)
{
    if (!edit) {
        set_error(error, u"companion client identity is invalid"_s);
        return false;
    }
    // Held to the end of the function, so that no other change comes between the read and the
    // writes.
    Profile_lock_file lock(detail::client_credential_lock_path(root));
    if (!begin_credential_change(client_identity, root, lock, error))
        return false;
    std::optional<Stored_client_credentials> loaded =
        detail::read_stored_client_credentials_unlocked(client_identity, root, error, {}, {});
    if (!loaded)
        return false;
    // Moved into the wiping holder right away, because there are many returns below and the
    // secrets must be wiped on each.
    Loaded_set edited { std::move(*loaded) };
    QStringList const before_ids = ids_of(edited.set);
    // Changes made to the set so far are in memory and go away with it if the step refuses.
    if (!edit(edited.set, error))
        return false;

    // The edit has changed the relay capability in memory; it is saved in the capability record,
    // and the credential record, the confirmation and the disposition are left alone.
    if (kind == Kind::relay_update) {
        Stored_client_credential const* subject = find_subject(edited.set, subject_id);
        if (!subject || !rewrite_relay_capability(*subject, client_identity, root)) {
            set_error(error, u"joint Relay capability could not be stored securely"_s);
            return false;
        }
        if (error)
            error->clear();
        return true;
    }

    Disposition stored = requested;
    if (kind == Kind::store || kind == Kind::promote) {
        // With active A replaced by B, the list is A and B: should the credential record fail to
        // be written, A is still active and its capabilities are still there. Once the write has
        // succeeded, the prune below removes A's record.
        QStringList keep_ids = before_ids;
        keep_ids.append(ids_of(edited.set));
        stored =
            store_subject_capabilities(edited.set, subject_id, keep_ids, client_identity, root);
        Stored_client_credential const* subject = find_subject(edited.set, subject_id);
        bool const joint = subject && detail::is_joint_scope(subject->capability_scope);
        if (joint) {
            // A joint credential needs its locator and relay capability together, so anything less
            // than joint_persisted, asked or stored, stops before the credential record is
            // written.
            if (stored != Disposition::joint_persisted
                || requested != Disposition::joint_persisted) {
                set_error(error, locator_store_failure_text());
                set_disposition(disposition, Disposition::joint_unavailable);
                return false;
            }
        } else if (requested == Disposition::locator_persisted
            && stored != Disposition::locator_persisted) {
            set_error(error, locator_store_failure_text());
            set_disposition(disposition, Disposition::locator_unavailable);
            return false;
        }
        if (kind == Kind::store
            && (stored == Disposition::locator_unavailable
                || stored == Disposition::joint_unavailable)) {
            set_error(error, locator_store_failure_text());
            set_disposition(disposition,
                joint ? Disposition::joint_unavailable : Disposition::locator_unavailable);
            return false;
        }
        // A caller that already expects the locator to be unavailable cannot promote, and the
        // credential stays pending in the file. With no_locator_requested a promotion outside the
        // joint scope goes on, and disposition reports how storing the locator went.
        if (kind == Kind::promote && requested == Disposition::locator_unavailable) {
            set_error(error, u"pending client locator capability is unavailable"_s);
            set_disposition(disposition, requested);
            return false;
        }
    }

    // Once this write succeeds the change is in effect; nothing after it makes the call fail.
    if (!write_credential_record(edited.set, client_identity, root, error))
        return false;
    // The confirmation record is of use only to a pending credential that needs one. It is removed
    // after the credential record is saved, so that a failed write does not leave a pending
    // credential without it; a removal that fails is ignored.
    if (!edited.set.pending
        || !detail::needs_device_identity_confirmation(
            edited.set.pending->credential.capability_scope))
        (void)remove_companion_protected_file(
            confirmation_file, root, nullptr, {}, Keystore_key_on_removal::keep);
    // The new endpoint stands even when its locator could not be stored: the call still returns
    // true and disposition carries the failure. Just the ids now in the set are kept, as the
    // credential record is already written.
    if (kind == Kind::endpoint_update) {
        stored = store_subject_capabilities(
            edited.set, subject_id, ids_of(edited.set), client_identity, root);
        if (stored == Disposition::locator_persisted)
            prune_capabilities(edited.set, client_identity, root);
    } else {
        // For example, clearing the pending credential drops its capabilities here, once the saved
        // set no longer names it.
        prune_capabilities(edited.set, client_identity, root);
    }
    set_disposition(disposition, stored);
    if (error)
        error->clear();
    return true;
}

// Two missing capabilities do not count as the same, so a joint credential without a relay
// capability never matches; just version and material are compared.
bool same_relay_capability(std::optional<Optional_relay_capability> const& a,
    std::optional<Optional_relay_capability> const& b)
{
    return a && b && a->version == b->version && a->material == b->material;
}

} // namespace

bool write_stored_client_credential(Stored_client_credential const& credential,
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_store_disposition* disposition)
{
    // Set before the checks, so that an early return already reports a wanted capability as
    // unavailable.
    set_disposition(disposition, preset_for_store(credential));
    if (!detail::is_storable_client_credential(credential)) {
        set_error(error, u"paired client credential is invalid"_s);
        return false;
    }
    Edit_step const edit = [&credential](Stored_client_credentials& set, QString* message) {
        // Storing under the pending id would skip the checks of a promotion, such as accept_relay,
        // and leave the same id in both slots.
        if (set.pending && set.pending->credential.credential_id == credential.credential_id) {
            set_error(message, u"pending credential must be promoted explicitly"_s);
            return false;
        }
        // Wiped before the assignment, which may release the old buffer with the secret still in
        // it.
        if (set.active)
            secure_wipe(set.active->credential);
        set.active = credential;
        return true;
    };
    return run_transaction(Kind::store, credential.credential_id, requested_for_store(credential),
        edit, client_identity, root, error, disposition);
}

bool stage_pending_client_credential(Pending_client_credential const& pending,
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_store_disposition* disposition,
    Pending_client_credential_stage_failure* failure)
{
    // Only a different pending credential is reported through failure; other refusals leave it at
    // none and are told by the text in error.
    if (failure)
        *failure = Pending_client_credential_stage_failure::none;
    set_disposition(disposition, preset_for_store(pending.credential));
    if (!detail::is_storable_pending_client_credential(pending)) {
        set_error(error, u"pending client credential is invalid"_s);
        return false;
    }
    Stored_client_credential const& fresh = pending.credential;
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        std::int64_t expiry = pending.expires_at_ms;
        if (set.pending) {
            Stored_client_credential const& held = set.pending->credential;
            if (held.credential_id != fresh.credential_id) {
                if (failure)
                    *failure = Pending_client_credential_stage_failure::pending_conflict;
                set_error(message, u"a different pending client credential is already stored"_s);
                return false;
            }
        }
        // The edit steps keep an id in one slot at a time, so find_subject has one answer.
        if (set.active && set.active->credential_id == fresh.credential_id) {
            set_error(message, u"the client credential is already active"_s);
            return false;
        }
        if (set.pending) {
            Stored_client_credential const& held = set.pending->credential;
            if (detail::is_joint_scope(fresh.capability_scope)) {
                // A joint pairing may be staged again only unchanged: same binding, same relay
                // version and material.
                if (detail::client_credential_binding(held)
                        != detail::client_credential_binding(fresh)
                    || !same_relay_capability(held.optional_relay, fresh.optional_relay)) {
                    set_error(message, u"a different joint pairing is pending"_s);
                    return false;
                }
                // The earlier time wins, so staging again cannot extend a joint pairing: held
                // until 1000 and offered until 2000, it still ends at 1000. Other scopes take the
                // new time.
                expiry = std::min(expiry, set.pending->expires_at_ms);
            }
            // A re-staged credential keeps the confirmation record it has.
        } else if (detail::needs_device_identity_confirmation(fresh.capability_scope)
            && !write_confirmation(fresh, false, client_identity, root, message)) {
            // The confirmation is written as not attempted before the pending credential is saved,
            // so a failure here stops the staging and one that needs confirming is not stored
            // without it.
            return false;
        }
        if (set.pending)
            secure_wipe(set.pending->credential.credential);
        set.pending = Pending_client_credential { fresh, expiry, pending.confirmation_attempted };
        return true;
    };
    return run_transaction(Kind::store, fresh.credential_id, requested_for_store(fresh), edit,
        client_identity, root, error, disposition);
}

bool promote_pending_client_credential(QString const& credential_id,
    Client_capability_store_disposition expected, QString const& client_identity,
    QString const& root, QString* error, Client_capability_store_disposition* disposition,
    std::function<bool(Stored_client_credential const&)> const& accept_relay)
{
    set_disposition(disposition, expected);
    if (!is_canonical_identity(credential_id)) {
        set_error(error, u"pending credential identity is invalid"_s);
        return false;
    }
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        if (!set.pending || set.pending->credential.credential_id != credential_id) {
            set_error(message, u"pending credential is unavailable"_s);
            return false;
        }
        // The callback has the last word on a joint credential, and having none counts as a
        // refusal. It runs while the lock is held, so a slow one makes other changes wait, up to
        // their five-second limit.
        if (detail::is_joint_scope(set.pending->credential.capability_scope)
            && (!accept_relay || !accept_relay(set.pending->credential))) {
            set_error(message, u"pending client Relay capability is unavailable"_s);
            return false;
        }
        if (set.active)
            secure_wipe(set.active->credential);
        set.active = std::move(set.pending->credential);
        // With the pending slot empty, run_transaction removes the confirmation record after
        // saving, and find_subject now finds the id in the active slot.
        set.pending.reset();
        return true;
    };
    return run_transaction(
        Kind::promote, credential_id, expected, edit, client_identity, root, error, disposition);
}

bool mark_pending_client_confirmation_attempted(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error)
{
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        if (!set.pending || set.pending->credential.credential_id != credential_id) {
            set_error(message, u"pending credential is unavailable"_s);
            return false;
        }
        if (!detail::needs_device_identity_confirmation(set.pending->credential.capability_scope))
            return true;
        // Written during the edit, so a failure here fails the whole call before the credential
        // record is saved.
        return write_confirmation(set.pending->credential, true, client_identity, root, message);
    };
    return run_transaction(Kind::edit, {}, Disposition::no_locator_requested, edit, client_identity,
        root, error, nullptr);
}

bool clear_pending_client_credential_if_matches(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error,
    QString const& installation_id, bool keep_if_attempted)
{
    if (!is_canonical_identity(credential_id)) {
        set_error(error, u"pending credential identity is invalid"_s);
        return false;
    }
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        bool const matches = set.pending && set.pending->credential.credential_id == credential_id
            && (installation_id.isEmpty()
                || set.pending->credential.installation_id == installation_id);
        if (!matches) {
            // Without an installation id the call just makes sure the credential is not pending,
            // so nothing to clear is success; a caller that names the installation gets an error
            // instead.
            if (installation_id.isEmpty())
                return true;
            set_error(message, u"pending client credential does not match"_s);
            return false;
        }
        // Refuses without an error text of its own, so a caller that sets the flag must read false
        // as possibly meaning that the attempted credential was kept.
        if (keep_if_attempted && set.pending->confirmation_attempted)
            return false;
        secure_wipe(set.pending->credential.credential);
        set.pending.reset();
        return true;
    };
    return run_transaction(Kind::edit, {}, Disposition::no_locator_requested, edit, client_identity,
        root, error, nullptr);
}

bool clear_active_client_credential_if_matches(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error)
{
    if (!is_canonical_identity(credential_id)) {
        set_error(error, u"active credential identity is invalid"_s);
        return false;
    }
    Edit_step const edit = [&](Stored_client_credentials& set, QString*) {
        // An id that is not active has nothing to clear and counts as success; the set is then
        // saved unchanged.
        if (set.active && set.active->credential_id == credential_id) {
            secure_wipe(set.active->credential);
            set.active.reset();
        }
        return true;
    };
    return run_transaction(Kind::edit, {}, Disposition::no_locator_requested, edit, client_identity,
        root, error, nullptr);
}

bool update_stored_client_credential_endpoint_if_matches(Stored_client_credential const& expected,
    QUrl const& endpoint, std::optional<Locator_capability> const& locator,
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_store_disposition* disposition)
{
    Disposition const requested =
        locator ? Disposition::locator_persisted : Disposition::no_locator_requested;
    set_disposition(disposition,
        locator ? Disposition::locator_unavailable : Disposition::no_locator_requested);
    Stored_client_credential moved = expected;
    moved.endpoint = endpoint;
    bool const valid = detail::is_well_formed_client_credential(expected)
        && detail::is_valid_stored_client_endpoint(moved.endpoint)
        && detail::is_well_formed_client_credential(moved)
        && (!locator || (locator->version == 1 && locator->udp_port != 0));
    secure_wipe(moved.credential);
    if (!valid) {
        set_error(error, u"paired client endpoint update is invalid"_s);
        return false;
    }
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        Stored_client_credential* subject = find_subject(set, expected.credential_id);
        // The stored credential must still be the one the caller read; if another change came
        // first, nothing is overwritten. The locator is not compared, so a differing one does not
        // stop the update.
        if (!subject || subject->credential != expected.credential
            || subject->capability_scope != expected.capability_scope
            || subject->endpoint != expected.endpoint
            || subject->installation_id != expected.installation_id
            || subject->leaf_certificate_sha256 != expected.leaf_certificate_sha256) {
            set_error(message, u"paired client credential changed during endpoint recovery"_s);
            return false;
        }
        subject->endpoint = endpoint;
        subject->locator = locator;
        return true;
    };
    return run_transaction(Kind::endpoint_update, expected.credential_id, requested, edit,
        client_identity, root, error, disposition);
}

bool update_stored_client_relay_capability_if_matches(Stored_client_credential const& expected,
    Optional_relay_capability const& capability, QString const& client_identity,
    QString const& root, QString* error)
{
    if (!detail::is_joint_scope(expected.capability_scope)
        || !detail::is_writable_relay_capability(expected.optional_relay)
        || !detail::is_writable_relay_capability(capability)) {
        set_error(error, u"joint Relay capability is unavailable"_s);
        return false;
    }
    Edit_step const edit = [&](Stored_client_credentials& set, QString* message) {
        Stored_client_credential* subject = find_subject(set, expected.credential_id);
        // Once one caller has replaced the capability, a second that still expects the old one is
        // refused here.
        if (!subject
            || detail::client_credential_binding(*subject)
                != detail::client_credential_binding(expected)
            || !same_relay_capability(subject->optional_relay, expected.optional_relay)) {
            set_error(message, u"joint Relay capability changed"_s);
            return false;
        }
        subject->optional_relay = capability;
        return true;
    };
    return run_transaction(Kind::relay_update, expected.credential_id,
        Disposition::no_locator_requested, edit, client_identity, root, error, nullptr);
}

bool remove_stored_client_credential(
    QString const& client_identity, QString const& root, QString* error, bool keep_key)
{
    Profile_lock_file lock(detail::client_credential_lock_path(root));
    if (!begin_credential_change(client_identity, root, lock, error))
        return false;
    // Applies to the capability and credential files; removing the confirmation file keeps the key
    // in either case.
    auto const key = keep_key ? Keystore_key_on_removal::keep : Keystore_key_on_removal::remove;
    // The chain stops at the first failure, and the credential file goes last: if the confirmation
    // or the capabilities cannot be removed, the credentials stay.
    return remove_companion_protected_file(
               confirmation_file, root, error, {}, Keystore_key_on_removal::keep)
        && remove_companion_protected_file(capability_file, root, error, {}, key)
        && remove_companion_protected_file(credential_file, root, error, {}, key);
}

} // namespace corvantic::companion
