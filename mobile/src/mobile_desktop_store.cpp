/*
 * Keeps the list of paired desktops and the selected one, in memory and in one protected record on
 * disk. Pairing, selecting, renaming and forgetting each take the list lock, load the record
 * afresh, edit a copy and write it back; memory follows once the write has succeeded. An entry is
 * first reserved with its storage root and becomes confirmed when the credentials in that root
 * name the desktop. Without a record, loading builds the list from the pairing found in the
 * profile root. The reading methods work on the list in memory, so a load must come first.
 */
#include "mobile/src/mobile_desktop_store.h"

#include "companion/protocol/protocol_basics.h"
#include "companion/storage/profile_identifier.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/storage/protected_profile_record.h"
#include "mobile/src/detail/mobile_desktop_list.h"
#include "mobile/src/detail/paired_transport_view.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::load_or_create_companion_client_id;

// One try, as long as the credential lock's.
constexpr std::chrono::milliseconds lock_wait { 5'000 };

void set_error(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

QString clean_root(QString const& root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(root);
}

// An empty path counts as relative, so a platform that names no data location is refused here too.
bool is_usable_data_root(QString const& data_root, QString* error)
{
    if (QDir::isRelativePath(data_root)) {
        set_error(error, u"The Companion desktop storage path is invalid."_s);
        return false;
    }
    return true;
}

template <typename Desktops> auto find_desktop(Desktops& desktops, QString const& installation_id)
{
    return std::find_if(
        desktops.begin(), desktops.end(), [&installation_id](Mobile_paired_desktop const& desktop) {
            return desktop.installation_id == installation_id;
        });
}

QString missing_desktop_text()
{
    return u"The paired desktop is no longer saved."_s;
}

// The list lock of one operation, held from its load to its save. A root that load would refuse
// is reported as such, before any lock is tried.
class List_lock {
public:
    // The lock path is built from the parameter, since `m_lock` is declared, and so initialised,
    // before `m_profile_root`.
    explicit List_lock(QString const& profile_root)
        : m_lock(corvantic::protected_profile_record_path(
                     detail::mobile_desktop_list_spec(), profile_root)
              + u".lock"_s)
        , m_profile_root(profile_root)
    {
    }

    [[nodiscard]] bool take(QString const& data_root, QString* error)
    {
        if (!is_usable_data_root(data_root, error))
            return false;
        if (!corvantic::ensure_protected_profile_record_directory(
                detail::mobile_desktop_list_spec(), m_profile_root)
            || !m_lock.lock_within(lock_wait)) {
            set_error(error, u"The Companion desktop list could not be locked."_s);
            return false;
        }
        return true;
    }

private:
    corvantic::Profile_lock_file m_lock;
    QString m_profile_root;
};

} // namespace

// `m_data_root` is derived from `m_profile_root`, which therefore has to be declared first in the
// class. An empty profile root stays empty, while the data root then holds the platform's own
// location.
Mobile_desktop_store::Mobile_desktop_store(QString profile_root, Pairing_carrier default_carrier)
    : m_profile_root(clean_root(profile_root))
    , m_data_root(m_profile_root.isEmpty()
              ? clean_root(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
              : m_profile_root)
    , m_default_carrier(default_carrier)
{
}

bool Mobile_desktop_store::load(QString* error)
{
    if (error)
        error->clear();
    m_storage_error.clear();
    List_lock lock(m_profile_root);
    return lock.take(m_data_root, error) && load_locked(error);
}

// The list in memory is replaced only at the end: a failed read or decode, or a failed write of
// new confirmations, leaves it as it was. The caller must hold the list lock, because both a
// migration and a new confirmation write the record.
bool Mobile_desktop_store::load_locked(QString* error)
{
    if (error)
        error->clear();
    m_storage_error.clear();
    if (!is_usable_data_root(m_data_root, error))
        return false;
    corvantic::Protected_profile_record_spec const spec = detail::mobile_desktop_list_spec();
    if (!QFileInfo::exists(corvantic::protected_profile_record_path(spec, m_profile_root)))
        return migrate_locked(error);
    std::optional<QByteArray> const bytes =
        corvantic::read_protected_profile_record(spec, m_profile_root, error);
    if (!bytes)
        return false;
    corvantic::Result<detail::Mobile_desktop_list, detail::Mobile_desktop_list_fault> decoded =
        detail::decode_mobile_desktop_list(*bytes, m_profile_root, m_data_root);
    if (!decoded) {
        set_error(error,
            decoded.error() == detail::Mobile_desktop_list_fault::invalid_selection
                ? u"The saved Companion desktop selection is invalid."_s
                : u"The saved Companion desktop list is invalid."_s);
        return false;
    }
    detail::Mobile_desktop_list& list = *decoded;

    // A pairing that completed since the entry was reserved confirms it.
    bool changed = false;
    // Reserved entries are checked against the credentials in their own storage root. One whose
    // client identifier cannot be had, or whose root names another installation or none, stays
    // unconfirmed and does not fail the load.
    for (Mobile_paired_desktop& desktop : list.desktops) {
        if (desktop.confirmed)
            continue;
        std::optional<QString> const client =
            load_or_create_companion_client_id(desktop.storage_root);
        if (!client)
            continue;
        detail::Paired_transport_view const view =
            detail::read_paired_transport_view(*client, desktop.storage_root);
        if (view.identities.local.installation_id != desktop.installation_id)
            continue;
        desktop.confirmed = true;
        // A credential without an endpoint can never connect on the local network.
        desktop.carrier = view.active_relay_only ? Pairing_carrier::relay : Pairing_carrier::local;
        // With no selection so far, the first entry confirmed here takes it: if A and B are both
        // confirmed in one load, A is selected and B leaves that alone.
        if (list.selected_installation_id.isEmpty())
            list.selected_installation_id = desktop.installation_id;
        changed = true;
    }
    if (changed)
        return save_locked(list.desktops, list.selected_installation_id, error);
    m_desktops = std::move(list.desktops);
    m_selected_installation_id = std::move(list.selected_installation_id);
    return true;
}

// Builds the first list from the pairing in the profile root: an active identity gives a confirmed
// and selected entry, a pending one an unconfirmed entry without selection. With neither, the list
// is empty and no record is written, so the next load comes through here again.
bool Mobile_desktop_store::migrate_locked(QString* error)
{
    std::optional<QString> const client = load_or_create_companion_client_id(m_profile_root, error);
    if (!client)
        return false;
    detail::Paired_transport_view const view =
        detail::read_paired_transport_view(*client, m_profile_root);
    Paired_transport_identity const& local = view.identities.local;
    Paired_transport_identity const& relay = view.identities.relay;
    // Unusable credentials do not fail the load: the list is emptied, the reason is kept in
    // `m_storage_error`, and `pairing_data_root` refuses with it. Nothing is written, so the next
    // load tries the migration again.
    auto const unusable = [this](QString const& reason) {
        m_storage_error = reason;
        m_desktops.clear();
        m_selected_installation_id.clear();
        return true;
    };
    if (!local.error.isEmpty())
        return unusable(local.error);

    std::optional<Mobile_paired_desktop> candidate;
    bool relay_only = false;
    auto const candidate_for = [this](QString const& installation_id) {
        return Mobile_paired_desktop { installation_id, {}, m_profile_root, Pairing_carrier::local,
            false, {} };
    };
    if (!local.installation_id.isEmpty()) {
        candidate = candidate_for(local.installation_id);
        relay_only = view.active_relay_only;
    }
    if (!local.pending_installation_id.isEmpty()) {
        // An active and a pending identity may stand together only if they name the same desktop,
        // since this root yields a single entry.
        if (candidate && candidate->installation_id != local.pending_installation_id)
            return unusable(
                pairing_target_error(view.identities, candidate->installation_id, true));
        if (!candidate) {
            candidate = candidate_for(local.pending_installation_id);
            relay_only = view.pending_relay_only;
        }
    }
    if (!candidate) {
        m_desktops.clear();
        m_selected_installation_id.clear();
        return true;
    }

    candidate->confirmed = !local.installation_id.isEmpty();
    // The default carrier can be overruled by the credentials. With relay as the default and no
    // relay identity, active or pending, the entry becomes local; relay-only credentials then
    // force relay whatever was chosen before.
    candidate->carrier = m_default_carrier;
    if (candidate->carrier == Pairing_carrier::relay && relay.installation_id.isEmpty()
        && relay.pending_installation_id.isEmpty())
        candidate->carrier = Pairing_carrier::local;
    if (relay_only)
        candidate->carrier = Pairing_carrier::relay;
    QString const selected = candidate->confirmed ? candidate->installation_id : QString();
    return save_locked({ *candidate }, selected, error);
}

// The given list replaces the stored one whole, with nothing merged, so the caller must pass every
// entry that is to stay.
bool Mobile_desktop_store::save(QList<Mobile_paired_desktop> const& desktops,
    QString const& selected_installation_id, QString* error)
{
    List_lock lock(m_profile_root);
    return lock.take(m_data_root, error) && save_locked(desktops, selected_installation_id, error);
}

bool Mobile_desktop_store::save_locked(QList<Mobile_paired_desktop> const& desktops,
    QString const& selected_installation_id, QString* error)
{
    QByteArray const bytes = detail::encode_mobile_desktop_list(
        detail::Mobile_desktop_list { desktops, selected_installation_id }, m_profile_root);
    if (!corvantic::write_protected_profile_record_atomically(
            detail::mobile_desktop_list_spec(), bytes, m_profile_root, error))
        return false;
    // Reached only after a successful write, so a failed save leaves the former list in memory.
    // Callers may pass `m_selected_installation_id` itself; assigning it to itself is harmless.
    m_desktops = desktops;
    m_selected_installation_id = selected_installation_id;
    return true;
}

QString Mobile_desktop_store::storage_root_for(QString const& installation_id) const
{
    return detail::desktop_storage_root(m_data_root, installation_id);
}

QList<Mobile_paired_desktop> Mobile_desktop_store::desktops() const
{
    QList<Mobile_paired_desktop> confirmed;
    std::copy_if(m_desktops.cbegin(), m_desktops.cend(), std::back_inserter(confirmed),
        [](Mobile_paired_desktop const& desktop) { return desktop.confirmed; });
    return confirmed;
}

// Lists the reserved entries whose credentials hold a pending pairing with that same desktop; an
// entry without one, such as a forgotten desktop, is left out. One identity with an error empties
// the whole result, so a caller that passes no `error` cannot tell a failure from having none
// pending.
QList<Mobile_paired_desktop> Mobile_desktop_store::pending_desktops(QString* error) const
{
    if (error)
        error->clear();
    QList<Mobile_paired_desktop> pending;
    for (Mobile_paired_desktop const& desktop : m_desktops) {
        if (desktop.confirmed)
            continue;
        std::optional<QString> const client =
            load_or_create_companion_client_id(desktop.storage_root, error);
        if (!client)
            return {};
        Paired_transport_identities const identities =
            read_paired_transport_identities(*client, desktop.storage_root);
        for (Paired_transport_identity const* identity : { &identities.local, &identities.relay }) {
            if (!identity->error.isEmpty()) {
                set_error(error, identity->error);
                return {};
            }
        }
        bool const local_match =
            identities.local.pending_installation_id == desktop.installation_id;
        bool const relay_match =
            identities.relay.pending_installation_id == desktop.installation_id;
        // When both carriers have this pairing pending, the entry's own carrier decides; otherwise
        // the one that matches does. An entry saved as local but pending only over the relay is
        // thus returned as relay, while the stored entry keeps its value.
        if (local_match && !(relay_match && desktop.carrier == Pairing_carrier::relay)) {
            pending.append(desktop);
            pending.last().carrier = Pairing_carrier::local;
        } else if (relay_match) {
            pending.append(desktop);
            pending.last().carrier = Pairing_carrier::relay;
        }
    }
    return pending;
}

// Finds unconfirmed entries too, unlike `desktops`, so a caller that needs a finished pairing must
// look at `confirmed`.
std::optional<Mobile_paired_desktop> Mobile_desktop_store::desktop(
    QString const& installation_id) const
{
    auto const found = find_desktop(m_desktops, installation_id);
    if (found == m_desktops.cend())
        return std::nullopt;
    return *found;
}

std::optional<Mobile_paired_desktop> Mobile_desktop_store::selected_desktop() const
{
    return desktop(m_selected_installation_id);
}

QString Mobile_desktop_store::selected_installation_id() const
{
    return m_selected_installation_id;
}

// Gives the storage root for a pairing about to start and reserves an unconfirmed entry for it,
// which a later load or `select_desktop` can confirm. Asking again for the same desktop returns
// the same root and adds no second entry.
std::optional<QString> Mobile_desktop_store::pairing_data_root(
    QString const& installation_id, QString* error)
{
    if (!corvantic::companion::is_canonical_identity(installation_id)) {
        set_error(error, u"The desktop pairing identity is invalid."_s);
        return std::nullopt;
    }
    List_lock lock(m_profile_root);
    if (!lock.take(m_data_root, error) || !load_locked(error))
        return std::nullopt;
    if (!m_storage_error.isEmpty()) {
        set_error(error, m_storage_error);
        return std::nullopt;
    }
    std::optional<Mobile_paired_desktop> const existing = desktop(installation_id);
    // The first desktop gets the profile root itself, later ones a directory each. Forgetting
    // keeps the entry, so it does not free the profile root for another desktop: pair A, forget A,
    // then pair B, and B gets its own directory, while A would get the profile root back.
    QString const root = existing ? existing->storage_root
        : m_desktops.isEmpty()    ? m_profile_root
                                  : storage_root_for(installation_id);
    // The directory is made before the entry is saved, so a failure here reserves nothing.
    if (root != m_profile_root
        && !corvantic::ensure_protected_profile_record_directory(
            detail::mobile_desktop_list_spec(u"desktops/"_s + installation_id), m_profile_root,
            error))
        return std::nullopt;
    if (existing)
        return root;
    QList<Mobile_paired_desktop> desktops = m_desktops;
    desktops.append(
        Mobile_paired_desktop { installation_id, {}, root, Pairing_carrier::local, false, {} });
    if (!save_locked(desktops, m_selected_installation_id, error))
        return std::nullopt;
    return root;
}

bool Mobile_desktop_store::select_desktop(
    QString const& installation_id, Pairing_carrier carrier, QString* error)
{
    List_lock lock(m_profile_root);
    if (!lock.take(m_data_root, error) || !load_locked(error))
        return false;
    QList<Mobile_paired_desktop> desktops = m_desktops;
    auto const entry = find_desktop(desktops, installation_id);
    if (entry == desktops.end()) {
        set_error(error, missing_desktop_text());
        return false;
    }
    std::optional<QString> const client =
        load_or_create_companion_client_id(entry->storage_root, error);
    if (!client)
        return false;
    Paired_transport_identities const identities =
        read_paired_transport_identities(*client, entry->storage_root);
    // The credentials decide, not the saved entry: the active identity of the requested carrier
    // must name this desktop, and a pending one is not enough. An error in the other carrier's
    // identity does not matter here.
    Paired_transport_identity const& identity =
        carrier == Pairing_carrier::relay ? identities.relay : identities.local;
    if (!identity.error.isEmpty()) {
        set_error(error, identity.error);
        return false;
    }
    if (identity.installation_id != installation_id) {
        set_error(error, u"The desktop pairing has not been confirmed."_s);
        return false;
    }
    entry->carrier = carrier;
    entry->confirmed = true;
    return save_locked(desktops, installation_id, error);
}

// An absent `profile_name` leaves the stored one as it is. The texts are checked before the lock
// is taken, and names equal to the stored ones succeed without another write.
bool Mobile_desktop_store::update_desktop_name(QString const& installation_id,
    QString const& display_name, QString* error, std::optional<QString> const& profile_name)
{
    if (!detail::is_valid_desktop_text(display_name, detail::display_name_bytes)
        || (profile_name
            && !detail::is_valid_desktop_text(*profile_name, detail::profile_name_bytes))) {
        set_error(error, u"The desktop name is invalid."_s);
        return false;
    }
    List_lock lock(m_profile_root);
    if (!lock.take(m_data_root, error) || !load_locked(error))
        return false;
    QList<Mobile_paired_desktop> desktops = m_desktops;
    auto const entry = find_desktop(desktops, installation_id);
    if (entry == desktops.end()) {
        set_error(error, missing_desktop_text());
        return false;
    }
    if (entry->display_name == display_name
        && (!profile_name || *profile_name == entry->profile_name))
        return true;
    entry->display_name = display_name;
    if (profile_name)
        entry->profile_name = *profile_name;
    return save_locked(desktops, m_selected_installation_id, error);
}

// Resets the entry instead of removing it, so that its storage root stays tied to this desktop for
// a later pairing. The credentials in that root are not touched, and a later load confirms the
// entry again if they still name this desktop as the active local identity. An unknown desktop is
// not an error.
bool Mobile_desktop_store::forget_desktop(QString const& installation_id, QString* error)
{
    List_lock lock(m_profile_root);
    if (!lock.take(m_data_root, error) || !load_locked(error))
        return false;
    QList<Mobile_paired_desktop> desktops = m_desktops;
    QString selected = m_selected_installation_id;
    auto const entry = find_desktop(desktops, installation_id);
    if (entry != desktops.end()) {
        entry->display_name.clear();
        entry->profile_name.clear();
        entry->carrier = Pairing_carrier::local;
        entry->confirmed = false;
        if (selected == installation_id) {
            // The entry has already lost `confirmed`, so it cannot be picked again. With A, B and
            // C confirmed and B selected, forgetting B selects A; with none left, the selection
            // becomes empty.
            auto const first = std::find_if(desktops.cbegin(), desktops.cend(),
                [](Mobile_paired_desktop const& desktop) { return desktop.confirmed; });
            selected = first == desktops.cend() ? QString() : first->installation_id;
        }
    }
    return save_locked(desktops, selected, error);
}

} // namespace corvantic_mobile
