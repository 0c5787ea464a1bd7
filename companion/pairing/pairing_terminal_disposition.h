#pragma once

#include "companion/pairing/pairing_carrier.h"
#include "companion/pairing/stored_client_credential.h"

#include <QString>

#include <cstdint>

namespace corvantic::companion {

enum class Pairing_terminal_outcome : std::int32_t {
    not_accepted = 0, // nothing was stored
    staged = 1, // a pending credential is stored: this ceremony's or one an earlier one left
    staging_failed = 2, // the store could not be read or written; what it holds is not known
};

// What a pairing left in the phone's credential store, for the transport to reconcile.
struct Pairing_terminal_disposition {
    Pairing_terminal_outcome outcome = Pairing_terminal_outcome::not_accepted;
    QString credential_id; // the pending credential's when staged, else empty
    Client_capability_store_disposition capability_store_disposition =
        Client_capability_store_disposition::no_locator_requested;
    Pairing_carrier carrier = Pairing_carrier::local;

    friend bool operator==(
        Pairing_terminal_disposition const&, Pairing_terminal_disposition const&) = default;
};

} // namespace corvantic::companion
