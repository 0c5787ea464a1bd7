#pragma once

#include "companion/channels/local_server_application_channel.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QSslCertificate;
class QSslKey;
class QSslServer;
class QWebSocket;
class QWebSocketServer;

namespace corvantic::companion {

// One path the listener serves and the settings of the channels accepted on it.
struct Companion_websocket_listener_route {
    QString path;
    Local_server_application_channel_settings channel_settings;
};

struct Companion_websocket_listener_settings {
    QString installation_id; // the desktop's own; every accepted channel is bound to it
    // Secure mode ("wss") with this configuration; without one, plain "ws" on loopback only.
    std::optional<QSslConfiguration> tls;
    QList<Companion_websocket_listener_route> routes;
};

// A channel the listener accepted, not yet started; null when nothing was pending.
struct Accepted_local_channel {
    std::unique_ptr<Local_server_application_channel> channel;
    QString path;
    QHostAddress peer_address;
};

// TLS 1.2 or later with the desktop's leaf certificate and key; phones are not asked for one.
[[nodiscard]] QSslConfiguration companion_listener_tls_configuration(
    QSslCertificate const& certificate, QSslKey const& private_key);

// "/companion" (standard message size, binary application records) and "/pair" (small, text
// only).
[[nodiscard]] QList<Companion_websocket_listener_route> standard_companion_listener_routes();

// The desktop's websocket listener. Accepted websockets wait in the server until
// next_pending_channel() takes one, so the server's pending limit bounds what a slow owner holds;
// a websocket on a path without a route is closed there.
class Companion_websocket_listener : public QObject {
    Q_OBJECT

public:
    explicit Companion_websocket_listener(
        Companion_websocket_listener_settings settings, QObject* parent = nullptr);
    ~Companion_websocket_listener() override;

    bool listen(QHostAddress const& address, quint16 port, QString* error);
    void close();

    [[nodiscard]] bool is_listening() const;
    [[nodiscard]] bool is_secure() const;
    [[nodiscard]] QHostAddress server_address() const;
    [[nodiscard]] quint16 server_port() const;
    // The URL a phone opens for `path` on the listening address.
    [[nodiscard]] QUrl endpoint_url(QString const& path) const;

    [[nodiscard]] bool has_pending_channels() const;
    [[nodiscard]] Accepted_local_channel next_pending_channel();

Q_SIGNALS:
    void channel_pending();

private:
    [[nodiscard]] QString settings_error(QHostAddress const& address) const;
    [[nodiscard]] Companion_websocket_listener_route const* route_for(QString const& path) const;
    void refuse(QWebSocket* socket);
    void upgrade_encrypted_connections();
    void adopt_encrypted_socket(QWebSocket& socket) const;

    Companion_websocket_listener_settings m_settings;
    QWebSocketServer* m_server; // child
    QSslServer* m_tls_server = nullptr; // child, in secure mode
};

} // namespace corvantic::companion
