#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// The desktop's local-network locator, which locator recovery relies on.
struct Locator_capability {
    std::uint32_t version = 0; // 1 in every record written
    std::uint16_t udp_port = 0; // the desktop's discovery port, 1 to 65535

    friend bool operator==(Locator_capability const&, Locator_capability const&) = default;
};

// The desktop's grant for pairing and connecting through the relay.
struct Optional_relay_capability {
    std::uint32_t version = 0; // 1 when written; readers take 1 to 2147483647
    QByteArray material; // 1 to 8192 bytes, the relay pairing capability record, kept opaque

    friend bool operator==(
        Optional_relay_capability const&, Optional_relay_capability const&) = default;
};

// One client credential the desktop issued to this phone.
struct Stored_client_credential {
    QString credential_id; // canonical identity
    QString credential; // the secret: base64url text of 32 bytes
    QSet<QString> capability_scope; // never empty, valid capability names
    QUrl endpoint; // "wss://address:port/companion"; empty only in a joint credential
    QString installation_id; // canonical identity of the desktop installation
    QByteArray leaf_certificate_sha256; // 32 bytes, the pin of the local channel
    QHostAddress host_address; // in memory only, never written to a record
    std::optional<Locator_capability> locator; // from the capability record, never the credential's
    std::optional<Optional_relay_capability> optional_relay; // likewise

    friend bool operator==(
        Stored_client_credential const&, Stored_client_credential const&) = default;
};

} // namespace corvantic::companion
