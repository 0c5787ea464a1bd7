#pragma once

#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/pairing_secret_buffer.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

enum class Paired_device_carrier : std::int32_t {
    local = 0, // direct TLS websocket to the desktop
    relay = 1,
};

// What the desktop offered, as far as the local binding covers it.
struct Pairing_offer {
    QString pairing_secret;
    std::int64_t expires_at_ms = 0;
    QSet<QString> capability_scope;
};

// What a verified signed record proves.
struct Pairing_device_identity_proof {
    QByteArray public_key; // 32 bytes
    QString credential_id; // the credential the phone already holds for this desktop, or empty
    Pairing_secret_buffer credential; // that credential's base64url text bytes, or empty
};

struct Pairing_identity_request {
    Pairing_wire_request request;
    std::optional<Pairing_device_identity_proof> proof;
};

// The signed record of a request for one 32-byte binding and carrier; empty when anything does
// not hold, the identity's keys not belonging together included.
[[nodiscard]] QByteArray encode_signed_pairing_request(Pairing_wire_request const& request,
    QByteArrayView binding, Paired_device_carrier carrier,
    Pairing_installation_identity const& identity, QString const& credential_id,
    QByteArrayView credential);
[[nodiscard]] std::optional<Pairing_identity_request> decode_signed_pairing_request(
    QByteArray const& record, QByteArrayView binding, Paired_device_carrier carrier);

// The binding of a local request to the desktop and the offer it answers; empty when the
// binding's fields do not fit its bound.
[[nodiscard]] QByteArray local_pairing_binding(
    QString const& installation_id, Pairing_offer const& offer);

// "CVDIL1:" and the signed record in unpadded base64url; empty on any failure.
[[nodiscard]] QByteArray encode_local_pairing_request(Pairing_wire_request const& request,
    Pairing_offer const& offer, Pairing_installation_identity const& identity,
    Stored_client_credential const* credential);
// The desktop's check of a local request against its own identity and its offer's expiry.
[[nodiscard]] std::optional<Pairing_identity_request> decode_local_pairing_request(
    QByteArray const& text, QString const& installation_id, qint64 offer_expires_at_ms);

} // namespace corvantic::companion
