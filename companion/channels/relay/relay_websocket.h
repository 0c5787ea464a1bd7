#pragma once

#include "companion/channels/relay/relay_application_channel_settings.h"

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QWebSocket;

namespace corvantic::companion {

inline constexpr char relay_websocket_subprotocol[] = "kzr.relay.v1";

struct Relay_websocket_request {
    QUrl url; // "wss" only: the route token must not travel in the clear
    QString route_token; // the current rendezvous's token, sent as "KZR-Relay <token>"
    Relay_role role = Relay_role::phone;
    // Trusted besides the system's certificate authorities (a private relay, tests).
    QList<QSslCertificate> additional_ca_certificates;
};

// Authorities the process trusts for every relay websocket besides the system's and a request's
// own; empty unless set (a private relay, tests). Safe to call from any thread.
void set_extra_trusted_relay_authorities(QList<QSslCertificate> authorities);
[[nodiscard]] QList<QSslCertificate> extra_trusted_relay_authorities();

// Whether a route token has the one shape the relay service issues: at most 4,086 characters,
// three non-empty dot-separated groups of ASCII letters, digits, "_" and "-".
[[nodiscard]] bool is_valid_relay_route_token(QStringView token);

// Opens `socket` towards the relay service with the route token, the role and the credit flow
// control headers and the single subprotocol "kzr.relay.v1". The service's certificate must
// chain to a trusted authority and name the URL's host. A socket that connects with another
// subprotocol is aborted. False, with a message, when the request is refused before opening.
bool open_relay_websocket(
    QWebSocket& socket, Relay_websocket_request const& request, QString* error = nullptr);

} // namespace corvantic::companion
