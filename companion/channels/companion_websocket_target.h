#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QUrl>

namespace corvantic::companion {

// Where a pinned companion websocket connects and whom it trusts there.
struct Companion_websocket_target {
    QUrl endpoint; // "wss" URL of the desktop listener: host, explicit port, path
    QString installation_id; // the expected desktop installation; canonical identity
    QByteArray certificate_sha256; // the pin: SHA-256 of the desktop's leaf certificate (DER)
    QHostAddress local_address; // when not null, the phone-side address the connection must use
};

} // namespace corvantic::companion
