#pragma once

#include <QtGlobal>

class QSslSocket;
class QWebSocket;

namespace corvantic::companion {

// The TLS socket under a secure websocket, or null for a plain one and before it is opened. The
// companion listener hands each websocket it accepted its TLS socket as a child, so this finds
// those too.
[[nodiscard]] QSslSocket* websocket_tls_socket(QWebSocket const& socket);

// Bytes the websocket has taken that have not yet left for the network: those still to encrypt
// (QWebSocket::bytesToWrite, which Qt empties at once by encrypting) and the encrypted ones the
// TCP socket still holds. Only this tells a stalled link from an idle one.
[[nodiscard]] qint64 websocket_unsent_bytes(QWebSocket const& socket);

} // namespace corvantic::companion
