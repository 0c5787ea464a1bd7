/*
 * Handles the later life of paired device credentials: activating them for the optional relay,
 * swapping one credential for its successor, cancelling unfinished ones and revoking devices. A
 * relay swap is first marked as submitted on disk, then completed or aborted, and a completed one
 * can be released once its predecessor has left the device list. State changes are made on a copy
 * of the authority state and handed to persist_state, so a refused request leaves the current
 * state as it was. Callers waiting on pairing demand are notified after the change has been
 * stored.
 */
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/detail/companion_pairing_authority_private.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/companion_protected_file.h"

#include <algorithm>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

bool are_distinct_identities(QString const& a, QString const& b)
{
    return is_canonical_identity(a) && is_canonical_identity(b) && a != b;
}

} // namespace

bool Companion_pairing_authority::require_relay_credential_activation(
    QString const& credential_id) const
{
    // One clock reading serves both branches. A matching replacement is judged by its own expiry
    // and the pending credential is then not consulted. The limit is exclusive: with an expiry of
    // 1000, a clock of 999 passes and 1000 does not.
    std::int64_t const now = d->clock();
    bool const prepared = (d->replacement && d->replacement->record.credential_id == credential_id)
        ? now < d->replacement->expires_at_ms
        : d->state.pending && d->state.pending->record.credential_id == credential_id
            && now < d->state.pending->expires_at_ms;
    if (!prepared)
        return false;
    std::optional<Paired_device_record> const record = d->find_credential(credential_id);
    return record && requests_optional_relay(record->capability_scope);
}

bool Companion_pairing_authority::complete_relay_credential_activation(QString const& credential_id)
{
    // Activation is open to a device that is not revoked, or to a pending credential that has not
    // yet expired. An expired pending credential is turned away here even though find_credential
    // would still return it.
    bool const pending = d->state.pending && d->state.pending->record.credential_id == credential_id
        && d->clock() < d->state.pending->expires_at_ms;
    if (!d->find_active_device(credential_id) && !pending)
        return false;
    std::optional<Paired_device_record> const record = d->find_credential(credential_id);
    if (!record || !requests_optional_relay(record->capability_scope))
        return false;
    // A credential that the replacement slot still holds is refused, even if it has already
    // entered the device list.
    if (d->replacement && d->replacement->record.credential_id == credential_id)
        return false;
    // A permission file that already matches counts as success, so repeating the call after a
    // completed write is harmless and sends no second notification.
    if (d->joint_local_permission_complete(credential_id))
        return true;
    // A permission once written is never overwritten, even one that no longer matches.
    if (Private::file_present(companion_protected_file_path(
            Companion_protected_file::local_permission, d->storage_root, credential_id)))
        return false;
    // The expected document is empty when the device identity is missing or unreadable, so nothing
    // is written until the identity has been stored.
    QByteArray const document = d->expected_local_permission(credential_id);
    if (document.isEmpty()
        || !write_companion_protected_secret_atomically(Companion_protected_file::local_permission,
            document, d->local_permission_entropy(credential_id), d->storage_root, nullptr,
            credential_id))
        return false;
    d->notify_pairing_demand_changed();
    return true;
}

bool Companion_pairing_authority::unsupported_relay_credential(QString const& credential_id) const
{
    return d->unsupported_relay_credentials.contains(credential_id);
}

// Gives three answers: true for a known record, false for a credential that is certainly not held
// here, and nullopt when the replacement could not be read and might have been the one holding it.
std::optional<bool> Companion_pairing_authority::has_credential_record(
    QString const& credential_id) const
{
    if (unsupported_relay_credential(credential_id))
        return false;
    if (d->find_credential(credential_id))
        return true;
    if (d->replacement_readable)
        return false;
    return std::nullopt;
}

bool Companion_pairing_authority::begin_relay_device_replacement(QString const& credential_id)
{
    if (!d->replacement || d->replacement->record.credential_id != credential_id
        || !requests_optional_relay(d->replacement->record.capability_scope))
        return false;
    // This test comes before the clock test so that a retry still succeeds after the expiry time.
    // Once submitted, the replacement no longer depends on its deadline here.
    if (d->replacement->submitted)
        return true;
    if (d->clock() >= d->replacement->expires_at_ms)
        return false;
    // The flag is set on a copy, so a failed write does not make this method change the
    // replacement in memory to submitted.
    Device_replacement submitted = *d->replacement;
    submitted.submitted = true;
    return d->persist_replacement(submitted);
}

bool Companion_pairing_authority::relay_device_replacement_submitted(
    QString const& credential_id) const
{
    return d->replacement && d->replacement->record.credential_id == credential_id
        && d->replacement->submitted;
}

// Applies the relay's outcome to the device list. It works only on a submitted replacement whose
// two ids both match, and it either drops both credentials, puts the successor in the
// predecessor's place, or confirms that this was already done.
bool Companion_pairing_authority::complete_relay_device_replacement(QString const& credential_id,
    QString const& predecessor_credential_id, bool predecessor_revoked)
{
    if (!are_distinct_identities(credential_id, predecessor_credential_id)
        || !d->replacement_readable || !d->replacement
        || d->replacement->predecessor != predecessor_credential_id
        || d->replacement->record.credential_id != credential_id || !d->replacement->submitted)
        return false;
    Pairing_authority_state next = d->state;
    auto const entry_of = [&next](QString const& id) {
        return std::find_if(next.devices.begin(), next.devices.end(),
            [&id](Stored_device_credential const& device) {
                return device.record.credential_id == id;
            });
    };
    auto const predecessor = entry_of(predecessor_credential_id);
    auto const successor = entry_of(credential_id);
    bool const predecessor_present = predecessor != next.devices.end();
    // A revoked predecessor must not live on through its successor. Either the caller's flag or
    // the locally stored mark is enough, and both entries are removed if present.
    if (predecessor_revoked || (predecessor_present && predecessor->record.revoked)) {
        next.devices.removeIf([&](Stored_device_credential const& device) {
            return device.record.credential_id == credential_id
                || device.record.credential_id == predecessor_credential_id;
        });
    } else if (successor == next.devices.end()) {
        if (!predecessor_present)
            return false;
        // The predecessor's entry is overwritten in place, so the number of devices does not grow
        // and a full list can still take the swap. The pairing time becomes the moment of
        // completion.
        predecessor->record = d->replacement->record;
        predecessor->record.paired_at_ms = d->clock();
        predecessor->salt = d->replacement->salt;
        predecessor->verifier = d->replacement->verifier;
    } else {
        // The successor is already listed, as after an earlier completion. That is accepted only
        // if the predecessor is gone and the successor has not been revoked since.
        if (predecessor_present || successor->record.revoked)
            return false;
    }
    if (!d->persist_state(next, nullptr))
        return false;
    d->notify_pairing_demand_changed();
    return true;
}

bool Companion_pairing_authority::abort_relay_device_replacement(
    QString const& credential_id, QString const& predecessor_credential_id)
{
    if (!are_distinct_identities(credential_id, predecessor_credential_id)
        || !d->replacement_readable)
        return false;
    // Nothing left to abort counts as success, which lets the caller repeat the call. The readable
    // check above keeps an unreadable replacement from being taken for an absent one.
    if (!d->replacement)
        return true;
    if (d->replacement->predecessor != predecessor_credential_id
        || d->replacement->record.credential_id != credential_id || !d->replacement->submitted)
        return false;
    if (!d->clear_replacement())
        return false;
    d->notify_pairing_demand_changed();
    return true;
}

bool Companion_pairing_authority::release_relay_device_replacement(QString const& credential_id)
{
    if (!d->replacement)
        return d->replacement_readable;
    // find_device also finds revoked entries, so the predecessor must have left the list
    // altogether, not merely be marked as revoked.
    if (d->replacement->record.credential_id != credential_id || !d->replacement->submitted
        || d->find_device(d->replacement->predecessor))
        return false;
    return d->clear_replacement();
}

bool Companion_pairing_authority::cancel_pending_device_credential_if_matches(
    QString const& credential_id, Pairing_error* error)
{
    if (d->replacement && d->replacement->record.credential_id == credential_id) {
        // A submitted replacement can no longer be cancelled here; it has to end through
        // completion or abort.
        if (d->replacement->submitted) {
            Private::fail(error, Pairing_error_code::pending_credential_exists,
                u"the device replacement is completing"_s);
            return false;
        }
        if (!d->clear_replacement()) {
            Private::fail_storage(error, {});
            return false;
        }
        d->notify_pairing_demand_changed();
    }
    if (d->state.pending && d->state.pending->record.credential_id == credential_id) {
        Pairing_authority_state next = d->state;
        next.pending.reset();
        if (!d->persist_state(next, error))
            return false;
        d->notify_pairing_demand_changed();
    }
    // An id that matches neither slot also ends here, so cancelling something already gone
    // succeeds.
    Private::succeed(error);
    return true;
}

bool Companion_pairing_authority::revoke_device(QString const& credential_id, Pairing_error* error)
{
    return revoke_devices({ credential_id }, error);
}

// Revokes all the given ids in one state write or none of them. An unknown id or an unreadable
// identity returns before anything is stored. On success, cancelled receives the unfinished
// credentials affected by the revocation.
bool Companion_pairing_authority::revoke_devices(
    QList<QString> const& credential_ids, Pairing_error* error, QList<QString>* cancelled)
{
    if (cancelled)
        cancelled->clear();
    Pairing_authority_state next = d->state;
    QList<QByteArray> revoked_keys;
    QSet<QString> newly_revoked;
    for (QString const& id : credential_ids) {
        auto const entry = std::find_if(next.devices.begin(), next.devices.end(),
            [&id](Stored_device_credential const& device) {
                return device.record.credential_id == id;
            });
        if (entry == next.devices.end()) {
            Private::fail(
                error, Pairing_error_code::credential_not_found, u"device credential is unknown"_s);
            return false;
        }
        // An id that is already revoked, or is repeated in the list, skips this block. If the call
        // revokes nothing new, the state is not written at all.
        if (!entry->record.revoked) {
            bool ok = true;
            std::optional<Paired_device_identity> const identity = d->device_identity(id, &ok);
            if (!ok) {
                Private::fail(error, Pairing_error_code::storage_unavailable,
                    u"paired device identity is unavailable"_s,
                    Pairing_error_stage::protected_storage);
                return false;
            }
            // A device with no identity file is still revoked, but it has no key by which a
            // pending credential could be matched.
            if (identity)
                revoked_keys.append(identity->public_key);
            newly_revoked.insert(id);
        }
        entry->record.revoked = true;
    }

    QList<QString> cancelled_ids;
    if (next.pending && !revoked_keys.isEmpty()) {
        bool ok = true;
        std::optional<Paired_device_identity> const identity =
            d->device_identity(next.pending->record.credential_id, &ok);
        if (!ok) {
            Private::fail(error, Pairing_error_code::storage_unavailable,
                u"paired device identity is unavailable"_s, Pairing_error_stage::protected_storage);
            return false;
        }
        // The pending credential belongs to a device whose key was just revoked. Dropping it in
        // the same write stops that device from returning under a new credential id.
        if (identity && revoked_keys.contains(identity->public_key)) {
            cancelled_ids.append(next.pending->record.credential_id);
            next.pending.reset();
        }
    }
    bool const replacement_cancelled =
        d->replacement && newly_revoked.contains(d->replacement->predecessor);
    if (replacement_cancelled)
        cancelled_ids.append(d->replacement->record.credential_id);
    if (!newly_revoked.isEmpty() && !d->persist_state(next, error))
        return false;
    // A submitted replacement is reported as cancelled but kept, because
    // complete_relay_device_replacement still needs it. That method will find the predecessor
    // revoked and remove both entries.
    if (replacement_cancelled && !d->replacement->submitted)
        (void)d->clear_replacement();
    // Passing the unchanged names makes persist_device_names prune the ids just revoked. A failure
    // does not undo the revocation, and device_display_name returns no name for revoked records
    // anyway.
    if (!newly_revoked.isEmpty())
        (void)d->persist_device_names(d->device_names, nullptr);
    if (cancelled)
        *cancelled = cancelled_ids;
    if (!cancelled_ids.isEmpty())
        d->notify_pairing_demand_changed();
    Private::succeed(error);
    return true;
}

} // namespace corvantic::companion
