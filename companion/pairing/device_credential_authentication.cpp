/*
 * Issues device credentials against an open pairing window and checks them when a device presents
 * them. Preparation goes through the request's shape, the window, the secret and a possible
 * predecessor, then stores a salted verifier either as the pending credential or as a replacement,
 * and closes the window. The first accepted presentation through authenticate_or_commit_pending
 * turns that entry into a listed device, while the const lookups leave the state as it is. Changes
 * are made on a copy of the state and count only once persist_state has accepted it. Clearing an
 * expired window or pending credential follows the same route.
 */
#include "companion/base/secure_bytes.h"
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/detail/companion_pairing_authority_private.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"

#include <QUuid>

#include <algorithm>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Five minutes, with the end excluded: a credential prepared at 1,000,000 expires at 1,300,000 and
// is already refused at exactly that time.
constexpr std::int64_t credential_lifetime_ms = 300'000;
// Counts wrong secrets from all sources within one window; the twentieth closes the window for
// everyone.
constexpr std::int32_t window_failure_limit = 20;
// Stops one source while the window stays open for others. Four sources with five failures each
// add up to the window's limit of 20.
constexpr std::int32_t source_failure_limit = 5;

QString const device_identity_scope_name = u"pairing.device_identity"_s;

// Checks what can be judged without the window or the stored devices, so a malformed request is
// refused before any state is read or written.
bool is_valid_request_shape(Pairing_request const& request, QString const& installation_id)
{
    // The scope decides the version: it must be 1 when the optional relay is requested and 0
    // otherwise.
    bool const relay = requests_optional_relay(request.capability_scope);
    if (request.installation_id != installation_id
        || !is_valid_pairing_authority_text(request.source_address)
        || decode_exact_base64url(request.pairing_secret, pairing_secret_bytes).isEmpty()
        || !is_valid_pairing_authority_text(request.device_label)
        || !is_valid_pairing_capability_scope(request.capability_scope)
        || request.optional_relay_version != (relay ? 1 : 0))
        return false;
    // A relay pairing is bound to the device's key, so it needs both the identity and the scope
    // entry that covers it.
    if (relay
        && (!request.device_identity
            || !request.capability_scope.contains(device_identity_scope_name)))
        return false;
    // An identity that is present must be complete even where it is optional. The relay carrier is
    // accepted only with a relay scope; the local carrier is accepted with either kind.
    if (request.device_identity
        && (request.device_identity->public_key.size() != device_public_key_bytes
            || (request.device_identity->carrier == Paired_device_carrier::relay && !relay)))
        return false;
    return true;
}

// Leaves the device empty. Callers test the device for success and read the error code for the
// reason.
Credential_authentication failed_authentication(Pairing_error_code code, QString const& message,
    Pairing_error_stage stage = Pairing_error_stage::none)
{
    Credential_authentication result;
    result.error = Pairing_error { code, message, stage };
    return result;
}

Credential_authentication not_accepted()
{
    return failed_authentication(
        Pairing_error_code::authentication_failed, u"device credential was not accepted"_s);
}

// The credential itself is not stored, so the verifier is computed again from the presented text
// and the entry's own salt and then compared.
bool credential_matches(
    QString const& credential, QByteArray const& salt, QByteArray const& verifier)
{
    return pairing_verifiers_equal(pairing_secret_verifier(credential, salt), verifier);
}

// The states in which a matching credential must still not be used. Any other state, including
// not_required, lets it through.
bool withholds_activation(Credential_activation_state state)
{
    return state == Credential_activation_state::awaiting_local_permission
        || state == Credential_activation_state::unsupported;
}

} // namespace

// Finds the device that the new credential will replace. No value means refusal with the error
// filled in; an empty string means that a new device is being added. A local request is also
// matched by public key: if device A holds key K and a request with K names no predecessor, the
// result is A, so the same phone does not get a second entry.
std::optional<QString> Companion_pairing_authority::Private::confirmed_predecessor(
    Pairing_request const& request, Pairing_error* error) const
{
    QString const& named = request.predecessor_credential_id;
    QString predecessor = named;
    bool const relay = requests_optional_relay(request.capability_scope);
    auto const& identity = request.device_identity;
    if (!relay && identity && identity->carrier == Paired_device_carrier::local) {
        bool met_named = false;
        for (Stored_device_credential const& device : state.devices) {
            if (device.record.revoked)
                continue;
            QString const& id = device.record.credential_id;
            bool const is_named = !named.isEmpty() && id == named;
            // Only devices without an activation requirement can be replaced over the local path.
            // Others are passed over, and naming one is an error.
            if (credential_activation_state(id) != Credential_activation_state::not_required) {
                if (is_named) {
                    fail(error, Pairing_error_code::invalid_request,
                        u"the Local predecessor belongs to another carrier"_s);
                    return std::nullopt;
                }
                continue;
            }
            // Set only for an active device that can be replaced locally, so the check after the
            // loop catches a name that is unknown or revoked.
            met_named = met_named || is_named;
            bool ok = true;
            // The flag tells an unreadable identity from one that was never stored. An unreadable
            // one ends the search, because skipping it could miss the matching device.
            std::optional<Paired_device_identity> const stored = device_identity(id, &ok);
            if (!ok) {
                fail(error, Pairing_error_code::storage_unavailable,
                    u"paired device identity is unavailable"_s,
                    Pairing_error_stage::protected_storage);
                return std::nullopt;
            }
            bool const matches = stored && stored->carrier == Paired_device_carrier::local
                && stored->public_key == identity->public_key;
            // Refuses a named device whose stored identity contradicts the request. With no stored
            // identity there is nothing to compare, and the device stays the predecessor by its
            // name.
            if (is_named && stored && !matches) {
                fail(error, Pairing_error_code::authentication_failed,
                    u"the predecessor device identity differs"_s);
                return std::nullopt;
            }
            if (!matches)
                continue;
            // Exactly one device may be replaced. This is reached when the request names A but the
            // key belongs to B, or when two active devices hold the same key.
            if (!predecessor.isEmpty() && predecessor != id) {
                fail(error, Pairing_error_code::invalid_request,
                    u"the device predecessor is ambiguous"_s);
                return std::nullopt;
            }
            predecessor = id;
        }
        if (!named.isEmpty() && !met_named) {
            fail(error, Pairing_error_code::credential_not_found,
                u"the device being replaced is unavailable"_s);
            return std::nullopt;
        }
    } else if (relay && !named.isEmpty()) {
        // A relay request checks only the device it names and does not search by key.
        bool ok = true;
        std::optional<Paired_device_identity> const stored = device_identity(named, &ok);
        std::optional<Paired_device_record> const record = find_credential(named);
        // With a stored identity the keys must be equal. Without one, the named device must be a
        // known pairing outside the relay that needs no activation, which lets such a pairing be
        // replaced by a relay one.
        bool const differs = !ok
            || (!stored
                && (!record || requests_optional_relay(record->capability_scope)
                    || credential_activation_state(named)
                        != Credential_activation_state::not_required))
            || (stored && (!identity || stored->public_key != identity->public_key));
        if (differs) {
            fail(error, Pairing_error_code::authentication_failed,
                u"the predecessor device identity differs"_s);
            return std::nullopt;
        }
    }
    return predecessor;
}

// The plain credential leaves only in the returned value, so a result that gets lost cannot be
// produced again. Of the refusals here, only a wrong secret raises the failure counters.
std::optional<Prepared_device_credential> Companion_pairing_authority::prepare_device_credential(
    Pairing_request const& request, Pairing_error* error)
{
    if (!is_valid_request_shape(request, d->installation_id)) {
        Private::fail(error, Pairing_error_code::invalid_request, u"pairing request is invalid"_s);
        return std::nullopt;
    }
    if (!d->state.window) {
        Private::fail(
            error, Pairing_error_code::no_active_window, u"no pairing window is active"_s);
        return std::nullopt;
    }
    std::int64_t const now = d->clock();
    // Refers into the live state, which persist_state replaces on success. Whatever is needed
    // after a write has to be copied first, as source_failures and the record's scope are.
    Pairing_window const& window = *d->state.window;
    // The first request to arrive at or after the expiry removes the window. If that write fails,
    // the caller gets the storage error instead of window_expired.
    if (now >= window.expires_at_ms) {
        Pairing_authority_state next = d->state;
        next.window.reset();
        if (!d->persist_state(next, error))
            return std::nullopt;
        Private::fail(
            error, Pairing_error_code::window_expired, u"the pairing window has expired"_s);
        d->notify_pairing_demand_changed();
        return std::nullopt;
    }
    if (request.capability_scope != window.capability_scope) {
        Private::fail(error, Pairing_error_code::invalid_request,
            u"pairing request scope does not match approval"_s);
        return std::nullopt;
    }
    // A source without an entry counts as zero. The limit is tested before the secret, so a source
    // that reached it is refused even with the right one.
    std::int32_t const source_failures = window.source_failures.value(request.source_address, 0);
    if (source_failures >= source_failure_limit) {
        Private::fail(error, Pairing_error_code::source_rate_limited,
            u"this pairing source reached its failure limit"_s);
        return std::nullopt;
    }
    if (!pairing_verifiers_equal(
            pairing_secret_verifier(request.pairing_secret, window.salt), window.verifier)) {
        // The failure is written before it is answered; if the write fails, the storage error is
        // the answer.
        Pairing_authority_state next = d->state;
        next.window->global_failures += 1;
        next.window->source_failures.insert(request.source_address, source_failures + 1);
        bool const closed = next.window->global_failures >= window_failure_limit;
        if (closed)
            next.window.reset();
        if (!d->persist_state(next, error))
            return std::nullopt;
        if (closed) {
            Private::fail(error, Pairing_error_code::global_rate_limited,
                u"the pairing window reached its failure limit"_s);
            d->notify_pairing_demand_changed();
        } else if (source_failures >= source_failure_limit - 1) {
            Private::fail(error, Pairing_error_code::source_rate_limited,
                u"this pairing source reached its failure limit"_s);
        } else {
            Private::fail(error, Pairing_error_code::authentication_failed,
                u"the pairing secret was not accepted"_s);
        }
        return std::nullopt;
    }

    std::optional<QString> const predecessor = d->confirmed_predecessor(request, error);
    if (!predecessor)
        return std::nullopt;
    // Collects every change of the preparation, so that they reach the file together in the single
    // write below.
    Pairing_authority_state next = d->state;
    if (!predecessor->isEmpty()) {
        // A replacement takes over an existing entry and needs no free place, but only one can be
        // under way at a time and its predecessor must still be active.
        if (!d->replacement_readable || d->replacement || !d->find_active_device(*predecessor)) {
            Private::fail(error, Pairing_error_code::credential_not_found,
                u"the device being replaced is unavailable"_s);
            return std::nullopt;
        }
    } else if (next.devices.size() >= pairing_authority_device_limit) {
        // Revoked entries give way only when the list is full. They are dropped from the copy, so
        // they stay listed if a later step fails.
        next.devices.removeIf(
            [](Stored_device_credential const& device) { return device.record.revoked; });
        if (next.devices.size() >= pairing_authority_device_limit) {
            Private::fail(error, Pairing_error_code::device_limit_reached,
                u"the paired-device limit has been reached"_s);
            return std::nullopt;
        }
    }

    Prepared_device_credential prepared;
    prepared.credential = pairing_random_base64url(device_credential_bytes);
    QByteArray const salt = pairing_random_bytes(pairing_salt_bytes);
    Paired_device_record record;
    record.credential_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record.device_label = request.device_label;
    record.capability_scope = window.capability_scope;
    record.paired_at_ms = now;
    QByteArray const verifier = pairing_secret_verifier(prepared.credential, salt);

    // The identity is saved before any entry that can be presented, because committing a local
    // replacement reads it back by credential id. A failure here leaves the window open.
    if (request.device_identity
        && !d->persist_identity(record.credential_id, *request.device_identity)) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"paired device identity could not be saved"_s, Pairing_error_stage::protected_storage);
        return std::nullopt;
    }
    prepared.expires_at_ms = now + credential_lifetime_ms;
    bool const replaces = !predecessor->isEmpty();
    if (replaces) {
        Device_replacement const replacement { record, salt, verifier, prepared.expires_at_ms,
            *predecessor, false };
        // The replacement has its own document, written before the window closes. If the window
        // could not be closed, the local replacement is withdrawn below, since its credential was
        // not handed out.
        if (!d->persist_replacement(replacement)) {
            Private::fail_storage(error, {});
            return std::nullopt;
        }
    } else {
        next.pending = Pending_device_credential { record, salt, verifier, prepared.expires_at_ms };
    }
    // Closing the window along with the issue makes one pairing secret good for one credential.
    // For a new device, both changes are in the same write.
    next.window.reset();
    if (!d->persist_state(next, error)) {
        if (replaces && request.device_identity
            && request.device_identity->carrier == Paired_device_carrier::local)
            (void)d->clear_replacement();
        return std::nullopt;
    }

    prepared.device = d->presented_device(record);
    // The name must be inherited before the display name is looked up, or the result would not
    // show the predecessor's name.
    d->inherit_device_name(prepared.device, *predecessor);
    prepared.device.display_name = d->device_display_name(prepared.device);
    Private::succeed(error);
    d->notify_pairing_demand_changed();
    return prepared;
}

// Looks only at the device list. The code credential_not_found has a special role: callers take it
// as leave to look further among replacement and pending credentials, while any other error is
// final.
Credential_authentication Companion_pairing_authority::Private::authenticate(
    QString const& credential_id, QString const& credential) const
{
    if (!is_canonical_identity(credential_id)
        || decode_exact_base64url(credential, device_credential_bytes).isEmpty())
        return failed_authentication(
            Pairing_error_code::authentication_failed, u"device credential is invalid"_s);
    Stored_device_credential const* const device = find_device(credential_id);
    if (!device)
        return failed_authentication(
            Pairing_error_code::credential_not_found, u"device credential is unknown"_s);
    if (device->record.revoked)
        return failed_authentication(
            Pairing_error_code::credential_revoked, u"device credential is revoked"_s);
    if (!credential_matches(credential, device->salt, device->verifier))
        return not_accepted();
    Credential_authentication result;
    result.device = presented_device(device->record);
    return result;
}

// Accepts a credential that has been issued but not yet committed, without committing it. The
// replacement is tried before the pending credential.
Credential_authentication Companion_pairing_authority::Private::authenticate_including_pending(
    QString const& credential_id, QString const& credential) const
{
    Credential_authentication found = authenticate(credential_id, credential);
    if (found.error.code != Pairing_error_code::credential_not_found)
        return found;
    std::int64_t const now = clock();
    // Once the replacement is committed, its predecessor is no longer listed and this branch no
    // longer applies. A submitted replacement is accepted even after its expiry.
    if (replacement && replacement->record.credential_id == credential_id
        && find_device(replacement->predecessor)
        && (replacement->submitted || now < replacement->expires_at_ms)) {
        if (!credential_matches(credential, replacement->salt, replacement->verifier))
            return not_accepted();
        Credential_authentication result;
        result.device = presented_device(replacement->record);
        result.replaced_credential_id = replacement->predecessor;
        return result;
    }
    if (state.pending && state.pending->record.credential_id == credential_id
        && now < state.pending->expires_at_ms) {
        if (!credential_matches(credential, state.pending->salt, state.pending->verifier))
            return not_accepted();
        Credential_authentication result;
        result.device = presented_device(state.pending->record);
        return result;
    }
    // An expired entry ends up here too and gets the same answer as an unknown credential.
    return found;
}

Credential_authentication Companion_pairing_authority::authenticate(
    QString const& credential_id, QString const& credential) const
{
    return d->authenticate(credential_id, credential);
}

Credential_authentication Companion_pairing_authority::authenticate_including_pending(
    QString const& credential_id, QString const& credential) const
{
    return d->authenticate_including_pending(credential_id, credential);
}

// The entry point that makes an issued credential permanent. A listed device is simply
// authenticated; an id unknown to the list is committed if it belongs to the replacement or the
// pending credential.
Credential_authentication Companion_pairing_authority::authenticate_or_commit_pending(
    QString const& credential_id, QString const& credential)
{
    Credential_authentication found = d->authenticate(credential_id, credential);
    if (found.device) {
        // The credential matched, but its activation is not complete. The device is cleared as
        // well, because callers read a present device as success.
        if (withholds_activation(d->credential_activation_state(credential_id))) {
            found.device.reset();
            found.error = Pairing_error { Pairing_error_code::storage_unavailable,
                u"credential activation is unavailable"_s, Pairing_error_stage::none };
            return found;
        }
        // Finishes a local replacement whose state was written but whose document is still there.
        // The predecessor is reported again and read before the document is cleared.
        if (d->local_replacement_committed()
            && d->replacement->record.credential_id == credential_id) {
            found.replaced_credential_id = d->replacement->predecessor;
            (void)d->clear_replacement();
        }
        return found;
    }
    if (found.error.code != Pairing_error_code::credential_not_found)
        return found;
    if (d->replacement && d->replacement->record.credential_id == credential_id)
        return d->commit_replacement(credential_id, credential, std::move(found));
    if (d->state.pending && d->state.pending->record.credential_id == credential_id)
        return d->commit_pending(credential_id, credential);
    return found;
}

// Commits only local replacements. For others it hands back the caller's credential_not_found
// result unchanged.
Credential_authentication Companion_pairing_authority::Private::commit_replacement(
    QString const& credential_id, QString const& credential, Credential_authentication found)
{
    bool ok = true;
    std::optional<Paired_device_identity> const identity = device_identity(credential_id, &ok);
    if (!ok)
        return failed_authentication(
            Pairing_error_code::storage_unavailable, u"paired device identity is unavailable"_s);
    // A replacement that has been submitted, or whose credential has an activation requirement, is
    // not committed by this path.
    if (!identity || identity->carrier != Paired_device_carrier::local || replacement->submitted
        || credential_activation_state(credential_id) != Credential_activation_state::not_required)
        return found;
    // This check also holds the replacement's expiry and that its predecessor is listed.
    Credential_authentication accepted = authenticate_including_pending(credential_id, credential);
    if (!accepted.device)
        return accepted;
    Device_replacement const taken = *replacement;
    Pairing_authority_state next = state;
    auto const entry = std::find_if(
        next.devices.begin(), next.devices.end(), [&](Stored_device_credential const& device) {
            return device.record.credential_id == taken.predecessor;
        });
    // The predecessor was active at preparation but may have been revoked since, so it is checked
    // again just before it is overwritten.
    if (entry == next.devices.end() || entry->record.revoked
        || credential_activation_state(taken.predecessor)
            != Credential_activation_state::not_required)
        return failed_authentication(Pairing_error_code::credential_not_found,
            u"the device being replaced is unavailable"_s);
    // Overwrites the entry in place: with A and B listed and C replacing A, the list becomes C and
    // B. One write makes the new credential valid and the old one unknown, and the number of
    // devices stays the same.
    entry->record = taken.record;
    entry->record.paired_at_ms = clock();
    entry->salt = taken.salt;
    entry->verifier = taken.verifier;
    Credential_authentication result;
    // The state is written before the replacement document is cleared. If the write fails, the
    // replacement remains and can be presented again until it expires.
    if (!persist_state(next, &result.error))
        return result;
    result.device = presented_device(entry->record);
    result.committed = true;
    result.replaced_credential_id = taken.predecessor;
    (void)clear_replacement();
    notify_pairing_demand_changed();
    return result;
}

// Moves the pending credential into the device list on its first valid use. The caller has already
// checked that it exists and has this id.
Credential_authentication Companion_pairing_authority::Private::commit_pending(
    QString const& credential_id, QString const& credential)
{
    Pending_device_credential const pending = *state.pending;
    // An expired credential is removed and reported as unknown. If the removal cannot be written,
    // the result carries the storage error instead.
    if (clock() >= pending.expires_at_ms) {
        Pairing_authority_state next = state;
        next.pending.reset();
        Credential_authentication result;
        if (persist_state(next, &result.error))
            result.error = Pairing_error { Pairing_error_code::credential_not_found,
                u"device credential is unknown"_s, Pairing_error_stage::none };
        return result;
    }
    // A mismatch leaves the pending entry in place, so the right credential can still be presented
    // before the expiry.
    if (!credential_matches(credential, pending.salt, pending.verifier))
        return not_accepted();
    // Checked after the credential and before any change, so the entry stays pending and can be
    // committed later if its activation completes in time.
    if (withholds_activation(credential_activation_state(credential_id)))
        return failed_authentication(
            Pairing_error_code::storage_unavailable, u"credential activation is unavailable"_s);
    Pairing_authority_state next = state;
    Stored_device_credential committed { pending.record, pending.salt, pending.verifier };
    // The pairing time of the listed device is that of its first use, not that of the issue.
    committed.record.paired_at_ms = clock();
    next.devices.append(committed);
    next.pending.reset();
    Credential_authentication result;
    // Adding the device and removing the pending entry are one write. If it fails, the credential
    // is still pending and the device can try again.
    if (!persist_state(next, &result.error))
        return result;
    notify_pairing_demand_changed();
    result.device = presented_device(committed.record);
    result.committed = true;
    return result;
}

} // namespace corvantic::companion
