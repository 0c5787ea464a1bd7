/*
 * Accepts websocket connections from phones and turns them into channels, over TLS or in plain
 * form. In secure mode a TLS server holds the port and passes each encrypted socket to the
 * websocket server for the upgrade; in plain mode the websocket server listens itself. Both ways
 * end in the websocket server's pending queue, from which the owner takes channels one at a time,
 * matched to a route by path. Settings are checked in listen(), not in the constructor, so errors
 * in them show up there.
 */
#include "companion/channels/companion_websocket_listener.h"

#include "companion/channels/companion_websocket.h"
#include "companion/protocol/protocol_basics.h"

#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace corvantic::companion {

namespace {

bool is_accepted_tls_protocol(QSsl::SslProtocol protocol)
{
    // A configuration can name one version or a range, so both forms are listed. Whatever else it
    // names, such as AnyProtocol, is refused.
    switch (protocol) {
    case QSsl::TlsV1_2:
    case QSsl::TlsV1_2OrLater:
    case QSsl::TlsV1_3:
    case QSsl::TlsV1_3OrLater:
        return true;
    default:
        return false;
    }
}

bool routes_are_valid(QList<Companion_websocket_listener_route> const& routes)
{
    QSet<QString> paths;
    for (Companion_websocket_listener_route const& route : routes) {
        if (!route.path.startsWith(u'/') || route.channel_settings.maximum_incoming_bytes == 0)
            return false;
        // Equal paths collapse in the set: two routes for "/pair" give one path against two routes
        // and are refused. route_for() relies on this, as it returns the first match.
        paths.insert(route.path);
    }
    return !routes.isEmpty() && paths.size() == routes.size();
}

} // namespace

QSslConfiguration companion_listener_tls_configuration(
    QSslCertificate const& certificate, QSslKey const& private_key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(private_key);
    return tls;
}

QList<Companion_websocket_listener_route> standard_companion_listener_routes()
{
    Local_server_application_channel_settings companion;
    companion.maximum_incoming_bytes =
        static_cast<quint64>(maximum_message_bytes(Message_size_class::standard));
    companion.binary_rejection_close_code = QWebSocketProtocol::CloseCodeWrongDatatype;
    companion.binary_rejection_reason = QStringLiteral("invalid_protocol_message");
    companion.binary_records_allowed = true;

    Local_server_application_channel_settings pairing;
    // A quarter of 65,536 bytes, set apart from the protocol's size classes that "/companion"
    // draws on.
    pairing.maximum_incoming_bytes = 16'384;
    pairing.binary_rejection_close_code = QWebSocketProtocol::CloseCodeDatatypeNotSupported;
    pairing.binary_rejection_reason = QStringLiteral("binary_message_not_allowed");
    pairing.binary_records_allowed = false;

    return { { QStringLiteral("/companion"), companion }, { QStringLiteral("/pair"), pairing } };
}

Companion_websocket_listener::Companion_websocket_listener(
    Companion_websocket_listener_settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_server(
          new QWebSocketServer(QStringLiteral("Corvantic"), QWebSocketServer::NonSecureMode, this))
{
    // Serves both modes, as upgraded TLS connections reach the same queue. The signal also comes
    // for a websocket on an unknown path, so the owner may then get a null channel from
    // next_pending_channel().
    connect(m_server, &QWebSocketServer::newConnection, this,
        &Companion_websocket_listener::channel_pending);
    // TLS is accepted here rather than inside the websocket server, so that each websocket keeps
    // its TLS socket as a child and its channel can see the encrypted backlog.
    if (m_settings.tls) {
        // Exists exactly when a TLS configuration was given; the other methods test this pointer
        // to tell the modes apart.
        m_tls_server = new QSslServer(this);
        connect(m_tls_server, &QTcpServer::pendingConnectionAvailable, this,
            &Companion_websocket_listener::upgrade_encrypted_connections);
    }
}

Companion_websocket_listener::~Companion_websocket_listener() = default;

// Gives the first problem found, or an empty string when listening may go ahead. In secure mode it
// also selects the TLS backend, so it has to run before the TLS server starts.
QString Companion_websocket_listener::settings_error(QHostAddress const& address) const
{
    if (!is_canonical_identity(m_settings.installation_id))
        return QStringLiteral("the listener installation identity is invalid");
    if (!routes_are_valid(m_settings.routes))
        return QStringLiteral("the listener routes are invalid");
    if (!m_settings.tls)
        return address.isLoopback()
            ? QString()
            : QStringLiteral("a plain listener must be bound to a loopback address");
    if (!select_companion_tls_backend())
        return QStringLiteral("the required TLS backend is unavailable");
    if (!is_accepted_tls_protocol(m_settings.tls->protocol())
        || m_settings.tls->localCertificate().isNull() || m_settings.tls->privateKey().isNull())
        return QStringLiteral("the listener TLS configuration is invalid");
    return {};
}

bool Companion_websocket_listener::listen(QHostAddress const& address, quint16 port, QString* error)
{
    QString message = settings_error(address);
    if (message.isEmpty()) {
        if (m_tls_server) {
            // Applied before listening, so the first connection is already met with the desktop's
            // certificate and key.
            m_tls_server->setSslConfiguration(*m_settings.tls);
            if (m_tls_server->listen(address, port))
                return true;
            message = m_tls_server->errorString();
        } else {
            if (m_server->listen(address, port))
                return true;
            message = m_server->errorString();
        }
    }
    // Reached on failure only, with a message from either the settings check or the server that
    // could not bind.
    if (error)
        *error = message;
    return false;
}

void Companion_websocket_listener::close()
{
    if (m_tls_server)
        m_tls_server->close();
    m_server->close();
}

bool Companion_websocket_listener::is_listening() const
{
    // In secure mode the websocket server never listens, so the state, address and port must come
    // from the TLS server.
    return m_tls_server ? m_tls_server->isListening() : m_server->isListening();
}

bool Companion_websocket_listener::is_secure() const
{
    return m_settings.tls.has_value();
}

QHostAddress Companion_websocket_listener::server_address() const
{
    return m_tls_server ? m_tls_server->serverAddress() : m_server->serverAddress();
}

quint16 Companion_websocket_listener::server_port() const
{
    return m_tls_server ? m_tls_server->serverPort() : m_server->serverPort();
}

QUrl Companion_websocket_listener::endpoint_url(QString const& path) const
{
    QUrl url;
    url.setScheme(is_secure() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(server_address().toString());
    // Useful only while listening: server_port() then gives the port actually bound, even where
    // listen() was asked for port 0 and the system chose one.
    url.setPort(server_port());
    url.setPath(path);
    return url;
}

bool Companion_websocket_listener::has_pending_channels() const
{
    return m_server->hasPendingConnections();
}

void Companion_websocket_listener::upgrade_encrypted_connections()
{
    // Takes everything that is waiting, not one socket per signal; a null pointer ends the loop.
    while (QTcpSocket* const socket = m_tls_server->nextPendingConnection()) {
        // From here the websocket server owns the socket: it deletes one whose handshake fails
        // or that goes away, and its websocket deletes it later.
        m_server->handleConnection(socket);
    }
}

void Companion_websocket_listener::adopt_encrypted_socket(QWebSocket& socket) const
{
    if (!m_tls_server)
        return;
    // The websocket does not say which socket it runs on; the peer's address and port do.
    for (QSslSocket* const tls :
        m_tls_server->findChildren<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Address and port are needed together, since several phones behind one router share an
        // address, and two hosts may use the same port.
        if (tls->peerPort() == socket.peerPort() && tls->peerAddress() == socket.peerAddress()) {
            // The new parent also takes the socket out of the children searched here, so later
            // lookups pass over connections already adopted.
            tls->setParent(&socket);
            return;
        }
    }
}

Companion_websocket_listener_route const* Companion_websocket_listener::route_for(
    QString const& path) const
{
    for (Companion_websocket_listener_route const& route : m_settings.routes) {
        // The match is exact: "/pair/" does not find "/pair". The pointer leads into m_settings,
        // which stays as the constructor set it, so it holds as long as the listener does.
        if (route.path == path)
            return &route;
    }
    return nullptr;
}

Accepted_local_channel Companion_websocket_listener::next_pending_channel()
{
    // Refused websockets do not end the loop, so a null channel means that the queue is empty.
    // Each call yields one channel at most; an owner who wants them all calls until it gets null.
    while (QWebSocket* const socket = m_server->nextPendingConnection()) {
        // Percent-encoding is resolved before the comparison, so "/%70air" counts as "/pair"; a
        // query is not part of the path and has no influence.
        QString const path = socket->requestUrl().path(QUrl::FullyDecoded);
        Companion_websocket_listener_route const* const route = route_for(path);
        if (!route) {
            refuse(socket);
            continue;
        }
        // Done before the channel receives the websocket, so the TLS socket is already its child
        // by then.
        adopt_encrypted_socket(*socket);
        Accepted_local_channel accepted;
        accepted.path = path;
        accepted.peer_address = socket->peerAddress();
        accepted.channel = std::make_unique<Local_server_application_channel>(
            socket, m_settings.installation_id, route->channel_settings, true);
        return accepted;
    }
    return {};
}

void Companion_websocket_listener::refuse(QWebSocket* socket)
{
    // The listener owns the refused websocket while its closing handshake runs; the disconnected
    // signal then deletes it.
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(
        QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown_endpoint_path"));
    // If the socket is already unconnected, no further disconnected signal will come to delete it.
    // Should both calls happen, Qt still deletes the object once.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

} // namespace corvantic::companion
