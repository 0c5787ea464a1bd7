#pragma once

#include "companion/locator/locator_error.h"
#include "companion/locator/locator_interface.h"
#include "companion/locator/locator_round.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

class QUdpSocket;

namespace corvantic::companion {

// What one search needs: the paired desktop and the credential that proves the phone to it, where
// to look, and how long. The credential, the client id and the credential id leave the client
// only inside the probe hello.
struct Companion_locator_client_settings {
    QString installation_id;
    QByteArray leaf_certificate_sha256; // the desktop's certificate pin, 32 bytes
    QString client_id;
    QString credential_id;
    QString credential;
    QList<Locator_interface> interfaces;
    std::uint16_t udp_port = 0; // the desktop's locator port
    Locator_round_limits round_limits;
    std::int32_t attempt_timeout_ms = 0;
    // Milliseconds of a monotonic clock; never negative at start.
    std::function<std::int64_t()> clock;
    // Only report candidates; the owner tries them.
    bool discover_only = false;
    // When set, writes a datagram in place of the socket's own writeDatagram to the interface's
    // destination; returns the bytes written.
    std::function<qint64(QUdpSocket& socket, QByteArray const& datagram,
        Locator_interface const& interface, std::uint16_t port)>
        send_datagram;
};

// Searches the private LAN for one paired desktop: one locator round, a UDP socket per usable
// interface, and, unless discover-only, a trial of each candidate over the pinned websocket until
// one proves to be the desktop. Any handler of its signals may stop, restart or delete it.
class Companion_locator_client : public QObject {
    Q_OBJECT

public:
    Companion_locator_client(Companion_locator_client_settings settings, QObject* parent = nullptr);
    ~Companion_locator_client() override;

    // True when the first query went out through at least one socket. `error` may be null; it is
    // cleared on success.
    bool start(QString const& initial_nonce, QString* error);
    // Ends any search at once, without a signal.
    void stop();
    [[nodiscard]] bool is_reacquiring() const;

Q_SIGNALS:
    void diagnostic_event(QString event, QVariantMap fields);
    void candidate_discovered(QUrl endpoint);
    void candidate_available(QUrl endpoint, QHostAddress local_address);
    void candidate_rejected(QUrl endpoint, corvantic::companion::Locator_error_code reason);
    void endpoint_authenticated(QUrl endpoint, QHostAddress local_address);
    void reacquisition_failed(corvantic::companion::Locator_error_code reason);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace corvantic::companion
