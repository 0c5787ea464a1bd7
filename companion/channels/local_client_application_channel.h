/*
 * Gives the phone side of the application channel interface a websocket as its carrier, with calls
 * to open it and signals for trust, carrier and protocol failures. A caller opens it and calls
 * start() to permit sending; readiness and closing then follow from the websocket's signals.
 */
#pragma once

#include "companion/channels/companion_application_channel.h"
#include "companion/channels/companion_websocket_target.h"

#include <QAbstractSocket>
#include <QString>
#include <QUrl>

#include <memory>

namespace corvantic::companion {

// The phone's channel to a desktop over a pinned or loopback companion websocket. Every open
// starts a new generation; whatever still arrives from an earlier websocket is ignored.
class Local_client_application_channel final : public Companion_application_channel {
    Q_OBJECT

public:
    explicit Local_client_application_channel(QObject* parent = nullptr);
    ~Local_client_application_channel() override;

    bool open(Companion_websocket_target const& target, QString* error);
    void open_loopback(QUrl const& url, QString const& installation_id);
    // Both opens call this. It sets up a new websocket and resets the state, but does not connect
    // to anything.
    void prepare_open(QString const& installation_id);

    [[nodiscard]] QAbstractSocket::SocketState carrier_state() const;
    [[nodiscard]] QString close_reason() const;
    [[nodiscard]] QString error_string() const;
    void set_maximum_incoming_message_bytes(quint64 bytes);
    void set_maximum_incoming_frame_bytes(quint64 bytes);

    // Takes the number of the open it speaks for; an outdated number has no effect.
    void carrier_ready(quint64 generation);
    void carrier_closed(quint64 generation);

    void start() override;
    [[nodiscard]] bool can_send() const override;
    bool send_application_message(QByteArray const& message) override;
    void request_progress_barrier(QByteArray const& nonce) override;
    void close(QString const& reason) override;
    void abort() override;

Q_SIGNALS:
    // Comes in place of `closed`; the channel already counts as closed when it is emitted.
    void trust_rejected(QString reason);
    void carrier_error(QAbstractSocket::SocketError error);
    void application_protocol_error(QString reason);

private:
    struct Private;

    void connect_websocket(quint64 generation);
    [[nodiscard]] bool is_current(quint64 generation) const;
    [[nodiscard]] bool is_receiving(quint64 generation) const;

    std::unique_ptr<Private> d;
    QString m_installation_id;
    QString m_close_reason;
    bool m_started = false;
    bool m_ready = false;
    // True until the first prepare_open, so close() and abort() do nothing before it.
    bool m_closed = true;
};

} // namespace corvantic::companion
