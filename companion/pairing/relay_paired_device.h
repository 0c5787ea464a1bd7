#pragma once

#include "companion/pairing/pairing_secret_buffer.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/pairing/stored_client_credential.h"

#include <QSet>
#include <QString>

#include <optional>

namespace corvantic::companion {

// The relay view of one stored credential, which the transport holds while it connects through
// the relay. Moved, never copied: it holds the credential's secrets.
struct Relay_paired_device {
    Relay_pairing_binding binding; // the desktop's route
    QString credential_id;
    Pairing_secret_buffer credential; // the secret text as Latin-1 bytes
    QSet<QString> capability_scope;
    Pairing_secret_buffer pre_shared_key; // 32 bytes, for the relay channel's handshake
    Pairing_secret_buffer relay_access; // reconnect material, a one-time rendezvous, or empty
};

// The device exactly when the credential's relay capability decodes (without a device key check).
[[nodiscard]] std::optional<Relay_paired_device> relay_device_for_client_credential(
    Stored_client_credential const& credential);

} // namespace corvantic::companion
