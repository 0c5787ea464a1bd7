#pragma once

#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// What a desktop's pairing QR code carries: whom the phone pairs with, where and how to pin it,
// the one-time secret, until when, and what is offered.
struct Pairing_bundle {
    QString installation_id; // canonical identity
    QUrl companion_endpoint; // valid by is_valid_companion_endpoint
    QByteArray leaf_certificate_sha256; // 32 bytes
    QString pairing_secret; // unpadded base64url of 16 bytes
    std::int64_t expires_at_ms = 0; // > 0, milliseconds since the Unix epoch
    QSet<QString> capability_scope; // not empty; the optional relay needs the device identity
    std::optional<Locator_capability> locator; // version 1, port not 0

    friend bool operator==(Pairing_bundle const&, Pairing_bundle const&) = default;
};

// The canonical JSON of a valid bundle; empty for an invalid one or one over 4096 bytes.
[[nodiscard]] QByteArray encode_pairing_bundle(Pairing_bundle const& bundle);

// The bundle whose encoding is exactly `bytes`. A locator this version cannot read (a later
// version, say) is dropped when everything else is canonical, so newer desktops stay readable.
[[nodiscard]] std::optional<Pairing_bundle> decode_pairing_bundle(QByteArray const& bytes);

// The bytes of the QR code: the encoding.
[[nodiscard]] QByteArray pairing_bundle_qr_payload(Pairing_bundle const& bundle);

// The encoding as text, to show or paste; empty for an invalid bundle.
[[nodiscard]] QString pairing_bundle_manual_text(Pairing_bundle const& bundle);

// The companion endpoint with the path "/pair"; nothing for a bundle that does not encode.
[[nodiscard]] std::optional<QUrl> pairing_endpoint_for_bundle(Pairing_bundle const& bundle);

// The first 16 hex digits of the SHA-256 of a scanned payload, empty for an empty one: marks
// both sides' logs of one pairing without revealing the payload.
[[nodiscard]] QString pairing_correlation_tag(QByteArray const& payload);

// {"udp_port":port,"version":1}.
[[nodiscard]] QJsonObject pairing_locator_object(Locator_capability const& locator);

// A locator object of exactly that form, version 1 and port 1 to 65535.
[[nodiscard]] std::optional<Locator_capability> decode_pairing_locator(QJsonValue const& value);

} // namespace corvantic::companion
