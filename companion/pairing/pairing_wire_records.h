#pragma once

#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// The one request a phone sends on the desktop's pairing endpoint.
struct Pairing_wire_request {
    QString installation_id; // the desktop the request is meant for, from the bundle
    QString pairing_secret; // the bundle's secret: unpadded base64url of 16 bytes
    QString device_label; // not empty, no U+0000, at most 256 bytes of UTF-8
    QSet<QString> capability_scope; // not empty; the optional relay needs the device identity
    std::int32_t optional_relay_version = 0; // 1 exactly when the scope requests the relay

    friend bool operator==(Pairing_wire_request const&, Pairing_wire_request const&) = default;
};

// What a desktop that grants the optional relay tells the phone.
struct Joint_pairing_material {
    std::int32_t version = 0; // 1
    QByteArray device_public_key; // 32 bytes: the phone's key as the desktop bound it
    QUrl endpoint; // empty, or a valid companion endpoint
    QByteArray leaf_certificate_sha256; // 32 bytes
    Locator_capability locator; // version 1, port not 0
    Optional_relay_capability relay; // version 1, 1 to 8192 bytes of material

    friend bool operator==(Joint_pairing_material const&, Joint_pairing_material const&) = default;
};

// The desktop's answer: an issued credential, or a rejection that gives no reason.
struct Pairing_wire_response {
    bool ok = false;
    QString installation_id; // acceptance: canonical; rejection: empty
    QString credential_id; // acceptance: canonical; rejection: empty
    QString credential; // acceptance: unpadded base64url of 32 bytes; rejection: empty
    std::int64_t expires_at_ms = 0; // acceptance: > 0, confirm before; rejection: 0
    QSet<QString> capability_scope; // acceptance: the granted scope; rejection: empty
    QString code; // acceptance: empty; rejection: "pairing_rejected"
    std::optional<Joint_pairing_material> optional_relay; // exactly when the scope requests it

    friend bool operator==(Pairing_wire_response const&, Pairing_wire_response const&) = default;
};

// The canonical request; empty when a member breaks its rule.
[[nodiscard]] QByteArray encode_pairing_request(Pairing_wire_request const& request);
[[nodiscard]] std::optional<Pairing_wire_request> decode_pairing_request(QByteArray const& bytes);

// The canonical acceptance or rejection; empty when the value is neither.
[[nodiscard]] QByteArray encode_pairing_response(Pairing_wire_response const& response);
[[nodiscard]] std::optional<Pairing_wire_response> decode_pairing_response(QByteArray const& bytes);

// The one rejection document.
[[nodiscard]] QByteArray encode_pairing_rejection();

} // namespace corvantic::companion
