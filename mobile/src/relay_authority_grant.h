#pragma once

#include "companion/pairing/relay_pairing_records.h"

#include <QByteArray>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace corvantic_mobile {

// What a granting reply of the relay authority must name.
struct Relay_grant_expectation {
    QByteArray route; // the device's route bytes
    QUrl endpoint; // the device's relay URL
    std::int64_t now_ms = 0; // wall clock, ms since the epoch
    std::int64_t deadline_ms = 0; // a pending pairing's deadline; 0 for none
};

// The rendezvous a 200 reply's body grants: exactly the members "route", "endpoint",
// "expires_at" (whole seconds, still ahead) and "assertion", the first two equal to the device's.
// Its usable time never passes the deadline. Nothing for anything else. Pure; copies of the
// assertion are wiped.
[[nodiscard]] std::optional<corvantic::companion::Relay_rendezvous> read_relay_authority_grant(
    QByteArray const& body, Relay_grant_expectation const& expected);

} // namespace corvantic_mobile
