#pragma once

#include "companion/pairing/pairing_carrier.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvantic_mobile {

using corvantic::companion::Pairing_carrier;

// One paired desktop of the list, confirmed or not.
struct Mobile_paired_desktop {
    QString installation_id; // canonical, unique within the list
    QString display_name; // as last remembered; no U+0000, at most 256 UTF-8 bytes
    // An absolute directory, or empty for the desktop on the original root of a store without
    // a profile root (its records then lie in the standard locations).
    QString storage_root;
    Pairing_carrier carrier = Pairing_carrier::local;
    // An active credential exists. Unconfirmed entries are the reserved roots of pairings that
    // have not completed, or forgotten desktops.
    bool confirmed = false;
    QString profile_name; // as last remembered; no U+0000, at most 1024 UTF-8 bytes

    friend bool operator==(Mobile_paired_desktop const&, Mobile_paired_desktop const&) = default;
};

// The list of paired desktops, the selected one and each one's storage root, kept in the plain
// profile record "mobile-desktops.json". Several stores over one file (the transport's and the
// pairing attempt's, on different threads or processes) each take the lock file beside it from
// the load to the save of every operation that may save, so none writes over another's change.
// Lock order: the list, then a root's client id, then its credentials.
class Mobile_desktop_store {
public:
    Mobile_desktop_store(QString profile_root, Pairing_carrier default_carrier);

    // Reads the list (or, without a file, builds it from the credentials directly under the
    // profile root) and replaces the store's list and selection. Confirms, and saves, entries
    // whose pairing completed since.
    [[nodiscard]] bool load(QString* error);
    // Writes the file; on success the store's list and selection become the given ones.
    [[nodiscard]] bool save(QList<Mobile_paired_desktop> const& desktops,
        QString const& selected_installation_id, QString* error);

    // The confirmed desktops, in list order.
    [[nodiscard]] QList<Mobile_paired_desktop> desktops() const;
    // The unconfirmed desktops with a pending pairing, each with that pairing's carrier.
    [[nodiscard]] QList<Mobile_paired_desktop> pending_desktops(QString* error) const;
    [[nodiscard]] std::optional<Mobile_paired_desktop> desktop(
        QString const& installation_id) const;
    [[nodiscard]] std::optional<Mobile_paired_desktop> selected_desktop() const;
    [[nodiscard]] QString selected_installation_id() const;

    // The storage root to pair this desktop into, reserving an entry for it when it is new.
    [[nodiscard]] std::optional<QString> pairing_data_root(
        QString const& installation_id, QString* error);
    // Selects a desktop whose credential on that carrier is confirmed.
    [[nodiscard]] bool select_desktop(
        QString const& installation_id, Pairing_carrier carrier, QString* error);
    // A profile name is changed only when given.
    [[nodiscard]] bool update_desktop_name(QString const& installation_id,
        QString const& display_name, QString* error,
        std::optional<QString> const& profile_name = std::nullopt);
    // Keeps the entry, and with it the storage root, unconfirmed and without names; the
    // desktop's records are the caller's to remove first.
    [[nodiscard]] bool forget_desktop(QString const& installation_id, QString* error);

private:
    [[nodiscard]] bool load_locked(QString* error);
    [[nodiscard]] bool migrate_locked(QString* error);
    [[nodiscard]] bool save_locked(QList<Mobile_paired_desktop> const& desktops,
        QString const& selected_installation_id, QString* error);
    [[nodiscard]] QString storage_root_for(QString const& installation_id) const;

    QString m_profile_root;
    QString m_data_root;
    Pairing_carrier m_default_carrier;
    QList<Mobile_paired_desktop> m_desktops;
    QString m_selected_installation_id;
    // Set by a load that found the single-desktop layout unusable: no new root is handed out.
    QString m_storage_error;
};

} // namespace corvantic_mobile
