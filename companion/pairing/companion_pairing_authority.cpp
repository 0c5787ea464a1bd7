/*
 * Opens and keeps the pairing state of one installation under a storage root, and issues the
 * short-lived windows in which a device may pair. Loading takes a lock, reads the stored state,
 * then any replacement record, and last screens both for relay markers; the lock object stays with
 * the loaded authority. A change is made on a copy of the state, which reaches memory only after
 * it has been written to protected storage, so a failed write leaves the earlier state in force.
 * The replacement record lives in its own file beside the state, so opening a window has to settle
 * it first.
 */
#include "companion/pairing/companion_pairing_authority.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/detail/companion_pairing_authority_private.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/pairing/pairing_authority_rules.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/storage/companion_protected_file.h"

#include <QFileInfo>

#include <chrono>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Five minutes: a window opened when the clock reads 1,000,000 ends at 1,300,000. It still counts
// as active at 1,299,999 and no longer at 1,300,000.
constexpr std::int64_t window_lifetime_ms = 300'000;
constexpr std::chrono::milliseconds lock_wait { 5'000 };

// Entropy labels: fixed for good, one per file, each stored with its terminating zero byte.
constexpr char state_label[] = "corvantic/authority/state/v0000000000001";
constexpr char replacement_label[] = "corvantic/authority/replacement/v00000001";
constexpr char activation_label[] = "corvantic/authority/relay-activation/v000001";
static_assert(
    sizeof state_label == 41 && sizeof replacement_label == 42 && sizeof activation_label == 45);

// A scope that asks for the optional relay is refused a pairing window unless it also holds this
// name.
QString const device_identity_scope_name = u"pairing.device_identity"_s;

} // namespace

bool Companion_pairing_authority::Private::file_present(QString const& path)
{
    // QFileInfo::exists() follows links and is false for a dangling one. Testing isSymLink() as
    // well makes such a link count as present, so the caller goes on to read it and handles the
    // failure, instead of starting as if nothing had been stored.
    QFileInfo const info(path);
    return !path.isEmpty() && (info.exists() || info.isSymLink());
}

void Companion_pairing_authority::Private::succeed(Pairing_error* error)
{
    if (error)
        *error = Pairing_error {};
}

void Companion_pairing_authority::Private::fail(Pairing_error* error, Pairing_error_code code,
    QString const& message, Pairing_error_stage stage)
{
    if (error)
        *error = Pairing_error { code, message, stage };
}

void Companion_pairing_authority::Private::fail_storage(
    Pairing_error* error, QString const& storage_text)
{
    // Callers may pass an empty text when the storage layer gave them none; the fixed sentence
    // then keeps the error from being blank.
    fail(error, Pairing_error_code::storage_unavailable,
        storage_text.isEmpty() ? u"pairing authority storage is unavailable"_s : storage_text,
        Pairing_error_stage::protected_storage);
}

void Companion_pairing_authority::Private::notify_pairing_demand_changed() const
{
    if (pairing_demand_changed)
        pairing_demand_changed();
}

QByteArray Companion_pairing_authority::Private::state_entropy() const
{
    return pairing_authority_state_entropy(installation_id);
}

QByteArray Companion_pairing_authority::Private::replacement_entropy() const
{
    return device_replacement_entropy(installation_id);
}

QByteArray Companion_pairing_authority::Private::activation_entropy(
    QString const& credential_id) const
{
    return credential_activation_entropy(installation_id, credential_id);
}

// Writes first and assigns second. Callers pass a changed copy of the state, so when this returns
// false neither memory nor the decision based on it has moved, and the caller only has to return.
bool Companion_pairing_authority::Private::persist_state(
    Pairing_authority_state const& next, Pairing_error* error)
{
    QString text;
    if (!write_companion_protected_secret_atomically(Companion_protected_file::pairing_authority,
            encode_pairing_authority_state(installation_id, next), state_entropy(), storage_root,
            &text)) {
        fail_storage(error, text);
        return false;
    }
    state = next;
    return true;
}

// Refuses while the record on disk could not be read, so that an unread replacement is not
// overwritten. As with the state, memory follows only after the write has succeeded.
bool Companion_pairing_authority::Private::persist_replacement(Device_replacement const& next)
{
    if (!replacement_readable)
        return false;
    if (!write_companion_protected_secret_atomically(
            Companion_protected_file::paired_device_replacement,
            encode_device_replacement(installation_id, next), replacement_entropy(), storage_root))
        return false;
    replacement = next;
    return true;
}

bool Companion_pairing_authority::Private::clear_replacement()
{
    // An unreadable record is not removed either. The file goes before the copy in memory, so a
    // failed removal leaves the replacement in force for the next attempt.
    if (!replacement_readable)
        return false;
    QString text;
    if (!remove_companion_protected_file(Companion_protected_file::paired_device_replacement,
            storage_root, &text, {}, Keystore_key_on_removal::keep))
        return false;
    replacement.reset();
    return true;
}

// Recognises a local replacement that has already taken effect: its new credential is among the
// devices and its predecessor is not. The record is then a mere leftover, and a new window may
// discard it. A submitted replacement, or one whose identity is unknown or not local, never
// qualifies.
bool Companion_pairing_authority::Private::local_replacement_committed() const
{
    if (!replacement || replacement->submitted)
        return false;
    std::optional<Paired_device_identity> const identity =
        device_identity(replacement->record.credential_id);
    return identity && identity->carrier == Paired_device_carrier::local
        && find_device(replacement->record.credential_id) != nullptr
        && find_device(replacement->predecessor) == nullptr;
}

void Companion_pairing_authority::Private::load_replacement()
{
    if (!file_present(companion_protected_file_path(
            Companion_protected_file::paired_device_replacement, storage_root)))
        return;
    // Set before the first attempt to read, so that each early return below leaves the record
    // marked unreadable, and persisting or clearing it is refused. Only a fully accepted record
    // sets it back to true.
    replacement_readable = false;
    std::optional<QByteArray> const plaintext = read_companion_protected_secret(
        Companion_protected_file::paired_device_replacement, replacement_entropy(), storage_root);
    if (!plaintext)
        return;
    std::optional<Device_replacement> decoded =
        decode_device_replacement(*plaintext, installation_id);
    // A credential cannot succeed itself. With equal ids the committed test could not hold either,
    // as it needs the one id present and the other absent.
    if (!decoded || decoded->predecessor == decoded->record.credential_id)
        return;
    replacement = std::move(decoded);
    replacement_readable = true;
}

// True for a credential whose scope does not ask for the relay although a readable activation file
// with one of two exact contents exists for it. The scope is tested first, so a credential that
// does ask for the relay never has its file looked at.
bool Companion_pairing_authority::Private::relay_activation_marker_valid(
    Paired_device_record const& record) const
{
    if (requests_optional_relay(record.capability_scope))
        return false;
    QString const& id = record.credential_id;
    if (!file_present(paired_credential_activation_path(id, storage_root)))
        return false;
    // A failed read becomes an empty array, which equals neither marker, so the answer is false.
    // The credential id goes into both the entropy and the file lookup, tying the marker to this
    // one credential.
    Secure_bytes const plaintext(
        read_companion_protected_secret(Companion_protected_file::credential_activation,
            activation_entropy(id), storage_root, nullptr, id)
            .value_or(QByteArray()));
    return plaintext.bytes() == "companion-relay/v1:pending"
        || plaintext.bytes() == "companion-relay/v1:complete";
}

// Collects the marked ids from all three places a credential can be held. A device stays listed
// but revoked, while a pending credential or a replacement is dropped. Nothing is written here;
// since later changes start from a copy of this state, the next successful persist stores the
// revocation and the dropped pending credential too.
void Companion_pairing_authority::Private::mark_unsupported_relay_credentials()
{
    for (Stored_device_credential& device : state.devices) {
        if (relay_activation_marker_valid(device.record)) {
            device.record.revoked = true;
            unsupported_relay_credentials.insert(device.record.credential_id);
        }
    }
    if (state.pending && relay_activation_marker_valid(state.pending->record)) {
        unsupported_relay_credentials.insert(state.pending->record.credential_id);
        state.pending.reset();
    }
    if (replacement && relay_activation_marker_valid(replacement->record)) {
        unsupported_relay_credentials.insert(replacement->record.credential_id);
        replacement.reset();
    }
}

Companion_pairing_authority::Companion_pairing_authority(std::unique_ptr<Private> private_state)
    : d(std::move(private_state))
{
}

// The moves and the destructor are defined here, where Private is a complete type. A moved-from
// authority has no private state, so it may only be assigned to or destroyed.
Companion_pairing_authority::Companion_pairing_authority(
    Companion_pairing_authority&& other) noexcept = default;
Companion_pairing_authority& Companion_pairing_authority::operator=(
    Companion_pairing_authority&& other) noexcept = default;
Companion_pairing_authority::~Companion_pairing_authority() = default;

std::optional<Companion_pairing_authority> Companion_pairing_authority::load(
    QString const& installation_id, QString const& storage_root,
    std::function<std::int64_t()> clock, Pairing_error* error)
{
    // The clock is called without a check everywhere else, so an empty function has to be turned
    // away here.
    if (!is_canonical_identity(installation_id) || !clock) {
        Private::fail(error, Pairing_error_code::invalid_request,
            u"pairing authority identity or clock is invalid"_s);
        return std::nullopt;
    }
    QString text;
    if (!ensure_companion_endpoint_directory(storage_root, &text)) {
        Private::fail_storage(error, text);
        return std::nullopt;
    }
    auto d = std::make_unique<Private>();
    d->installation_id = installation_id;
    d->storage_root = storage_root;
    d->clock = std::move(clock);
    // A kernel lock on the lock file: it goes with its holder, so it is never taken for stale.
    d->lock = std::make_unique<Profile_lock_file>(
        companion_endpoint_directory_path(storage_root) + u"/pairing_authority.lock"_s);
    // Taken before any record is read, so that what is loaded cannot be changed meanwhile by
    // another holder of this lock. After five seconds without it, loading fails as a storage
    // error.
    if (!d->lock->lock_within(lock_wait)) {
        Private::fail(error, Pairing_error_code::storage_unavailable,
            u"could not lock pairing authority storage"_s, Pairing_error_stage::protected_storage);
        return std::nullopt;
    }

    // No file means a fresh start with the default state. A file that is present but cannot be
    // read or decoded fails the load, since going on with an empty state would let the next write
    // replace the stored devices.
    if (Private::file_present(companion_protected_file_path(
            Companion_protected_file::pairing_authority, storage_root))) {
        text.clear();
        std::optional<QByteArray> const plaintext = read_companion_protected_secret(
            Companion_protected_file::pairing_authority, d->state_entropy(), storage_root, &text);
        std::optional<Pairing_authority_state> state =
            plaintext ? decode_pairing_authority_state(*plaintext, installation_id) : std::nullopt;
        if (!state) {
            Private::fail(error, Pairing_error_code::storage_unavailable,
                text.isEmpty() ? u"stored pairing authority is invalid"_s : text,
                Pairing_error_stage::protected_storage);
            return std::nullopt;
        }
        d->state = std::move(*state);
    }
    // Unlike the state, an unreadable replacement does not fail the load. The relay screening
    // comes last because it examines both the devices and the replacement.
    d->load_replacement();
    d->load_device_names();
    d->mark_unsupported_relay_credentials();
    Private::succeed(error);
    return Companion_pairing_authority(std::move(d));
}

QString Companion_pairing_authority::installation_id() const
{
    return d->installation_id;
}

std::int64_t Companion_pairing_authority::now_ms() const
{
    return d->clock();
}

std::optional<Pairing_window_grant> Companion_pairing_authority::begin_pairing_window(
    QSet<QString> const& capability_scope, Pairing_error* error, Pending_pairing_policy policy)
{
    if (!is_valid_pairing_capability_scope(capability_scope)
        || (requests_optional_relay(capability_scope)
            && !capability_scope.contains(device_identity_scope_name))) {
        Private::fail(
            error, Pairing_error_code::invalid_request, u"approved pairing scope is invalid"_s);
        return std::nullopt;
    }
    // Work goes on in a copy, so the refusals below leave the current window and pending
    // credential as they were.
    Pairing_authority_state next = d->state;

    if (d->replacement) {
        Device_replacement const& replacement = *d->replacement;
        std::optional<Paired_device_identity> const identity =
            d->device_identity(replacement.record.credential_id);
        // The policy can displace only a replacement that is local, not yet submitted and without
        // a relay request. If its identity cannot be found, the policy does not apply.
        bool const replaced_by_policy = policy == Pending_pairing_policy::replace_pending
            && !replacement.submitted && identity
            && !requests_optional_relay(replacement.record.capability_scope)
            && identity->carrier == Paired_device_carrier::local;
        // Expiry counts from the very millisecond: with an end of 500, a clock of 500 is expired.
        // A submitted replacement does not expire here, so it blocks a new window whatever the
        // policy.
        bool const expired = !replacement.submitted && d->clock() >= replacement.expires_at_ms;
        if (!replaced_by_policy && !d->local_replacement_committed() && !expired) {
            Private::fail(error, Pairing_error_code::pending_credential_exists,
                u"a device replacement is awaiting completion"_s);
            return std::nullopt;
        }
        // This removal is complete on disk before the window is stored; a later failure in this
        // call does not bring the replacement back.
        if (!d->clear_replacement()) {
            Private::fail_storage(error, {});
            return std::nullopt;
        }
    }

    if (next.pending) {
        // Under keep_pending an unexpired credential blocks the window; an expired one, or any
        // under another policy, is dropped. The drop is stored in the same write as the new
        // window.
        if (policy == Pending_pairing_policy::keep_pending
            && d->clock() < next.pending->expires_at_ms) {
            Private::fail(error, Pairing_error_code::pending_credential_exists,
                u"a prepared device credential is awaiting confirmation"_s);
            return std::nullopt;
        }
        next.pending.reset();
    }

    // The secret goes only into the grant for the caller; the stored window gets a fresh salt and
    // the verifier derived from both. Setting the window replaces any earlier one, so at most one
    // is held at a time.
    Pairing_window_grant grant;
    grant.pairing_secret = pairing_random_base64url(pairing_secret_bytes);
    Pairing_window window;
    window.salt = pairing_random_bytes(pairing_salt_bytes);
    window.verifier = pairing_secret_verifier(grant.pairing_secret, window.salt);
    window.expires_at_ms = d->clock() + window_lifetime_ms;
    window.capability_scope = capability_scope;
    next.window = window;
    if (!d->persist_state(next, error))
        return std::nullopt;
    Private::succeed(error);
    grant.expires_at_ms = window.expires_at_ms;
    grant.capability_scope = capability_scope;
    return grant;
}

bool Companion_pairing_authority::cancel_pairing_window(Pairing_error* error)
{
    // Without a window there is nothing to write, so cancelling twice succeeds. An expired window
    // is still held in the state and is erased by this call; a pending credential is left alone.
    if (!d->state.window) {
        Private::succeed(error);
        return true;
    }
    Pairing_authority_state next = d->state;
    next.window.reset();
    if (!d->persist_state(next, error))
        return false;
    Private::succeed(error);
    return true;
}

bool Companion_pairing_authority::pairing_window_is_active() const
{
    return d->state.window && d->clock() < d->state.window->expires_at_ms;
}

std::optional<std::int64_t> Companion_pairing_authority::active_pairing_window_expires_at_ms() const
{
    if (!pairing_window_is_active())
        return std::nullopt;
    return d->state.window->expires_at_ms;
}

std::optional<std::int64_t>
Companion_pairing_authority::active_pending_credential_expires_at_ms() const
{
    // The same boundary as for windows: at the exact expiry time the credential no longer counts,
    // although it stays in the state until something resets it.
    if (!d->state.pending || d->clock() >= d->state.pending->expires_at_ms)
        return std::nullopt;
    return d->state.pending->expires_at_ms;
}

void Companion_pairing_authority::set_pairing_demand_changed_callback(
    std::function<void()> callback)
{
    // An empty function is allowed and switches the notification off, because the notifier tests
    // it before calling.
    d->pairing_demand_changed = std::move(callback);
}

QString paired_credential_activation_path(QString const& credential_id, QString const& storage_root)
{
    return companion_protected_file_path(
        Companion_protected_file::credential_activation, storage_root, credential_id);
}

} // namespace corvantic::companion
