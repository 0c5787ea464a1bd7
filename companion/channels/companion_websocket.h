#pragma once

#include "companion/channels/companion_websocket_target.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocketProtocol>

#include <memory>

class QWebSocket;

namespace corvantic::companion {

// Makes "openssl" the active TLS backend; true when it is active and supports TLS.
[[nodiscard]] bool select_companion_tls_backend();

namespace detail {
struct Deferred_delete {
    void operator()(QObject* object) const;
};
} // namespace detail

// One websocket to a desktop and the decision whether to trust it. A pinned open trusts the peer
// only over TLS 1.2 or 1.3 with a leaf certificate whose SHA-256 equals the pin; there is no chain
// or host-name check. A loopback open trusts on connection. Nothing is passed on or sent before
// the peer is trusted.
class Companion_websocket : public QObject {
    Q_OBJECT

public:
    explicit Companion_websocket(QObject* parent = nullptr);
    ~Companion_websocket() override;

    bool open(Companion_websocket_target const& target, QString* error);
    bool open_pairing(Companion_websocket_target const& target, QString* error);
    bool open_pinned(Companion_websocket_target const& target, QString const& path, QString* error);
    void open_loopback(QUrl const& url);

    void close(QWebSocketProtocol::CloseCode code, QString const& reason);
    void abort();
    void ping(QByteArray const& payload);

    [[nodiscard]] QAbstractSocket::SocketState state() const;
    [[nodiscard]] QWebSocketProtocol::CloseCode close_code() const;
    [[nodiscard]] QString close_reason() const;
    [[nodiscard]] QString error_string() const;
    [[nodiscard]] QString trusted_installation_id() const;

    qint64 send_text_message(QString const& text);
    qint64 send_binary_message(QByteArray const& bytes);

    void set_maximum_incoming_message_bytes(quint64 bytes);
    void set_maximum_incoming_frame_bytes(quint64 bytes);

    void reject_trust(QString const& reason);
    // Detaches the current socket (the caller owns it from now on) and puts a fresh one in its
    // place with the same incoming limits; emits nothing.
    [[nodiscard]] QWebSocket* replace_rejected_socket();

Q_SIGNALS:
    void trusted_connected();
    void trust_rejected(QString reason);
    void disconnected();
    void error_occurred(QAbstractSocket::SocketError error);
    void text_message_received(QString text);
    void binary_message_received(QByteArray bytes);
    void pong(quint64 elapsed_time, QByteArray payload);

private:
    using Socket = std::unique_ptr<QWebSocket, detail::Deferred_delete>;

    [[nodiscard]] Socket create_socket();
    [[nodiscard]] Socket replace_socket();
    [[nodiscard]] bool abort_for_open();
    bool refuse_open(QString const& message, QString* error);
    void check_connection();

    Socket m_socket;
    QString m_installation_id;
    QByteArray m_pin;
    QHostAddress m_required_local_address;
    bool m_trusted = false;
};

} // namespace corvantic::companion
