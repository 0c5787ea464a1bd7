#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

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

// The canonical request; empty when a member breaks its rule.
[[nodiscard]] QByteArray encode_pairing_request(Pairing_wire_request const& request);
[[nodiscard]] std::optional<Pairing_wire_request> decode_pairing_request(QByteArray const& bytes);

} // namespace corvantic::companion
