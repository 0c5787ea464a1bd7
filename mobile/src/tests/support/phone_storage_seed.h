#pragma once

// A phone's storage as a pairing leaves it: the desktop's entry in "mobile-desktops.json", its
// storage root with the client id, and the credential the desktop issued, confirmed or still
// pending, for the local network or with a relay binding.
#include "companion/channels/relay/relay_environment.h"
#include "companion/pairing/pairing_carrier.h"
#include "companion/pairing/stored_client_credential.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvantic_mobile::testing {

struct Seeded_desktop_options {
    QString installation_id; // canonical
    int credential_number = 1; // tells the credentials of one test apart
    QSet<QString> capability_scope { QStringLiteral("repositories.read"),
        QStringLiteral("sessions.launch"), QStringLiteral("terminal.input") };
    bool pending = false; // staged only: the desktop has not confirmed it
    bool relay = false; // a joint credential with a relay binding and reconnect material
    bool endpoint = true; // reachable on the local network; a relay binding may go without
    QString display_name; // empty: none remembered
    // The carrier the desktop's entry is selected with; relay needs a relay binding.
    corvantic::companion::Pairing_carrier carrier = corvantic::companion::Pairing_carrier::local;
    // Stored as it is in place of the numbered credential, as one a desktop peer issued; the scope,
    // relay and endpoint options above are then its own. Its installation id must be
    // `installation_id`.
    std::optional<corvantic::companion::Stored_client_credential> credential;
};

struct Seeded_desktop {
    QString installation_id;
    QString storage_root;
    QString client_id;
    corvantic::companion::Stored_client_credential credential;
};

// The relay authority that the reconnect material of a relay binding names, in environment 1.
[[nodiscard]] QUrl seeded_relay_authority();
[[nodiscard]] corvantic::companion::Relay_environment seeded_relay_environment();
// The reconnect secret of the relay binding of the credential numbered `n`.
[[nodiscard]] QByteArray seeded_reconnect_secret(int credential_number);
[[nodiscard]] QString seeded_credential_id(int credential_number);
// The relay route of the credential numbered `n`.
[[nodiscard]] QByteArray seeded_relay_route(int credential_number);

// Reserves the desktop's entry under `profile_root` and writes its records there as the pairing
// would; nothing on failure, with `error` saying why.
[[nodiscard]] std::optional<Seeded_desktop> seed_paired_desktop(
    QString const& profile_root, Seeded_desktop_options const& options, QString* error);

} // namespace corvantic_mobile::testing
