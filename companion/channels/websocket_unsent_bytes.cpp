/*
 * Counts a websocket's unsent bytes by adding its own backlog to that of the TLS socket among its
 * children.
 */
#include "companion/channels/websocket_unsent_bytes.h"

#include <QSslSocket>
#include <QWebSocket>

namespace corvantic::companion {

QSslSocket* websocket_tls_socket(QWebSocket const& socket)
{
    return socket.findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

qint64 websocket_unsent_bytes(QWebSocket const& socket)
{
    QSslSocket const* const tls = websocket_tls_socket(socket);
    // Without a TLS socket, only the websocket's count remains.
    return socket.bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace corvantic::companion
