#pragma once

#include "companion/storage/protected_profile_record.h"
#include "companion/pairing/pairing_carrier.h"

#include <QString>

#include <optional>

// The transport's small view of a storage root: which desktop installation the stored
// credentials belong to on each carrier and whether a pairing is pending; and the abandonment of
// a pending pairing, which never touches a confirmed authorisation.
namespace corvantic_mobile {

using corvantic::companion::Pairing_carrier;

// One carrier's view of a root's credential set.
struct Paired_transport_identity {
    QString installation_id; // of the active credential, or empty
    QString credential_id;
    QString pending_installation_id; // of the pending credential, or empty
    QString pending_credential_id;
    QString error; // the read error of the credential set, or empty
    corvantic::Protected_profile_read_failure read_failure =
        corvantic::Protected_profile_read_failure::none;
    // False only while a pending credential whose confirmation was attempted is stored.
    bool pending_abandon_available = true;

    friend bool operator==(
        Paired_transport_identity const&, Paired_transport_identity const&) = default;
};

struct Paired_transport_identities {
    Paired_transport_identity local; // every stored credential
    Paired_transport_identity relay; // those that yield a relay device; error copied from local

    friend bool operator==(
        Paired_transport_identities const&, Paired_transport_identities const&) = default;
};

// One pending pairing as the interface shows it and hands it back to abandon it.
struct Pending_pairing_observation {
    QString observation_id; // 64 lowercase hex digits, stable while the pairing is unchanged
    QString client_identity;
    Pairing_carrier carrier = Pairing_carrier::local;
    QString pending_installation_id;
    QString pending_credential_id;
    bool abandon_available = false;

    friend bool operator==(
        Pending_pairing_observation const&, Pending_pairing_observation const&) = default;
};

struct Pending_pairing_abandonment_result {
    bool abandoned = false;
    QString message; // the sentence to show; may be empty
    Paired_transport_identities identities; // the view after the attempt
};

[[nodiscard]] Paired_transport_identities read_paired_transport_identities(
    QString const& client_identity, QString const& root);

// Empty when a pairing with the desktop `installation_id` may be stored in the root these
// identities describe; otherwise why not. Without `strict` read errors are not reported.
[[nodiscard]] QString pairing_target_error(
    Paired_transport_identities const& identities, QString const& installation_id, bool strict);

[[nodiscard]] std::optional<Pending_pairing_observation> observe_pending_pairing(
    QString const& client_identity, Pairing_carrier carrier,
    Paired_transport_identity const& identity);

// Checks the observation against the root and clears its pending credential in one locked
// transaction when it is still the observed one and no confirmation of it was attempted.
[[nodiscard]] Pending_pairing_abandonment_result abandon_stored_pending_pairing(
    Pending_pairing_observation const& observation, QString const& root);

} // namespace corvantic_mobile
