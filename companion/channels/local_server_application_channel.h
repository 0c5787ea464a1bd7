#pragma once

#include "companion/channels/companion_application_channel.h"

#include <QPointer>
#include <QString>
#include <QWebSocketProtocol>

class QWebSocket;

namespace corvantic::companion {

struct Local_server_application_channel_settings {
    // Applied to the socket as both its incoming message and its incoming frame limit.
    quint64 maximum_incoming_bytes = 0;
    QWebSocketProtocol::CloseCode binary_rejection_close_code =
        QWebSocketProtocol::CloseCodeDatatypeNotSupported;
    QString binary_rejection_reason; // used when binary messages are not allowed at all
    bool binary_records_allowed = false;
};

// The desktop's channel over a websocket that its listener accepted. Publications are held back
// while more than a quarter megabyte waits to be written.
class Local_server_application_channel final : public Companion_application_channel {
    Q_OBJECT

public:
    Local_server_application_channel(QWebSocket* socket, QString installation_id,
        Local_server_application_channel_settings settings, bool take_ownership,
        QObject* parent = nullptr);
    ~Local_server_application_channel() override;

    void finish(QString const& reason);

    void start() override;
    [[nodiscard]] bool can_send() const override;
    bool send_application_message(QByteArray const& message) override;
    [[nodiscard]] bool can_send_publication(qint64 bytes) override;
    void request_progress_barrier(QByteArray const& nonce) override;
    void close(QString const& reason) override;
    void abort() override;

private:
    void connect_socket();
    void receive_binary(QByteArray const& bytes);
    void drain_publications();
    [[nodiscard]] bool is_usable() const;
    [[nodiscard]] bool is_receiving() const { return m_ready && !m_closed; }

    QPointer<QWebSocket> m_socket;
    QString m_installation_id;
    QWebSocketProtocol::CloseCode m_binary_rejection_close_code;
    QString m_binary_rejection_reason;
    QString m_close_reason;
    bool m_started = false;
    bool m_ready = false;
    bool m_closed = false;
    bool m_owns_socket = false;
    bool m_publication_blocked = false;
    bool m_binary_records_allowed = false;
};

} // namespace corvantic::companion
