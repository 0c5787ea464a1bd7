#pragma once

#include <QtGlobal>

class QSslSocket;
class QWebSocket;

namespace corvantic::companion {

// The TLS socket under a secure websocket that this side opened, or null for a plain one and
// before it is opened. A websocket that a QWebSocketServer accepted has its TLS socket inside the
// server, so this finds none for it.
[[nodiscard]] QSslSocket* websocket_tls_socket(QWebSocket const& socket);

// Bytes the websocket has taken that have not yet left for the network: those still to encrypt
// (QWebSocket::bytesToWrite, which Qt empties at once by encrypting) and the encrypted ones the
// TCP socket still holds. Only this tells a stalled link from an idle one.
[[nodiscard]] qint64 websocket_unsent_bytes(QWebSocket const& socket);

} // namespace corvantic::companion
