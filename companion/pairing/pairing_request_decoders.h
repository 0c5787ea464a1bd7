#pragma once

#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/relay_pairing_records.h"

#include <QByteArray>

#include <memory>
#include <optional>

// The request decoders a desktop hands its pairing ceremony: they read what phones send, the
// signed local request text on the "/pair" path and the signed relay request on a relay channel,
// into the request the authority checks. The signature proves the phone's key, so the request
// carries it as the device's identity; the credential the phone names is taken as the
// predecessor only when its secret authenticates, so that holding a window's secret is never
// enough to take a paired device's place.
namespace corvantic::companion {

// "CVDIL1:" text, checked against the authority's installation and its active window's expiry;
// identity (key, local). Nothing without an active window.
[[nodiscard]] std::optional<Pairing_request> decode_local_channel_pairing_request(
    QByteArray const& bytes, Companion_pairing_authority const& authority);

// The relay form, checked against the desktop's invitation; identity (key, relay).
[[nodiscard]] std::optional<Pairing_request> decode_relay_channel_pairing_request(
    QByteArray const& bytes, Relay_invitation const& invitation,
    Companion_pairing_authority const& authority);

// The same as a ceremony's request_decoder. They hold the authority weakly: once it is gone
// every request is refused.
[[nodiscard]] Pairing_request_decoder local_pairing_request_decoder(
    std::weak_ptr<Companion_pairing_authority const> authority);
[[nodiscard]] Pairing_request_decoder relay_pairing_request_decoder(
    std::shared_ptr<Relay_invitation const> invitation,
    std::weak_ptr<Companion_pairing_authority const> authority);

} // namespace corvantic::companion
