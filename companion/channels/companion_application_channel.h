#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace corvantic::companion {

// Carries companion protocol messages between the phone and one desktop, whatever the carrier.
// Slots connected to a channel may destroy it; implementations check that they survived every
// emission before they go on.
class Companion_application_channel : public QObject {
    Q_OBJECT

public:
    explicit Companion_application_channel(QObject* parent = nullptr);
    ~Companion_application_channel() override;

    virtual void start() = 0;
    [[nodiscard]] virtual bool can_send() const = 0;
    [[nodiscard]] virtual bool is_relay() const;
    virtual bool send_application_message(QByteArray const& message) = 0;
    // A publication may be held back under back-pressure; after a refusal wait for
    // publication_writable().
    [[nodiscard]] virtual bool can_send_publication(qint64 bytes);
    virtual bool send_publication_message(QByteArray const& message);
    virtual void request_progress_barrier(QByteArray const& nonce) = 0;
    virtual void close(QString const& reason) = 0;
    virtual void abort() = 0;

Q_SIGNALS:
    void authenticated_peer_activity();
    void application_ready(QString installation_id);
    void application_message(QByteArray message);
    void publication_writable();
    void progress_barrier_sent(QByteArray nonce);
    void progress_barrier_ack(QByteArray nonce);
    void closed(QString reason);
};

} // namespace corvantic::companion
