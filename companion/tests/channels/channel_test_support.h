#pragma once

#include "companion/channels/companion_websocket_listener.h"
#include "companion/channels/companion_websocket_target.h"
#include "tls_test_material.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace corvantic::companion::testing {

inline QString const desktop_installation_id =
    QStringLiteral("6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// Runs the event loop until `done` holds. The bound is only there so that a broken peer fails
// the test instead of hanging it.
[[nodiscard]] bool run_until(std::function<bool()> const& done);
void delete_deferred_objects();

// A CCBE record: a JSON text and a binary attachment behind the 16-byte header.
[[nodiscard]] QByteArray binary_record(QByteArray const& json, QByteArray const& attachment);

[[nodiscard]] QSslConfiguration listener_tls(
    Tls_test_material const& material, QSsl::SslProtocol protocol = QSsl::TlsV1_2OrLater);

[[nodiscard]] Companion_websocket_target pinned_target(QUrl endpoint, QByteArray pin);

// A plain TCP pipe to a port on 127.0.0.1, for one connection at a time: another is taken once
// the last one ended (a reconnection), refused while it lasts. Stalled in one direction it reads
// nothing more of what that side sends, so when the buffers on the way are full that side's
// writes make no progress at all; the stall holds for later connections until resume().
class Tcp_link_pipe : public QObject {
public:
    enum class Direction : unsigned char { to_target, to_end };

    explicit Tcp_link_pipe(quint16 target_port);

    [[nodiscard]] bool listening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    // By default what the connecting end sends stalls.
    void stall(Direction direction = Direction::to_target);
    void resume();
    // Ends the current connection at once on both sides, as a network that drops it.
    void cut();
    [[nodiscard]] int connections() const { return m_connections; }

private:
    void accept_connection();
    void forward(Direction direction);
    [[nodiscard]] QTcpSocket* source_of(Direction direction) const;

    quint16 m_target_port;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_end; // the connecting end's connection to the pipe
    QPointer<QTcpSocket> m_target; // the pipe's connection to the target port
    std::optional<Direction> m_stalled;
    int m_connections = 0;
};

// The desktop side of a test: a listener on 127.0.0.1 and the channels it accepted.
class Test_desktop {
public:
    explicit Test_desktop(std::optional<QSslConfiguration> tls,
        QList<Companion_websocket_listener_route> routes = standard_companion_listener_routes());

    [[nodiscard]] bool listening() const { return m_listening; }
    [[nodiscard]] QUrl endpoint(QString const& path = QStringLiteral("/companion")) const;
    // The next websocket the listener accepted, as a channel (started unless told otherwise);
    // null when none arrives.
    [[nodiscard]] std::unique_ptr<Local_server_application_channel> accept(bool start = true);

    Companion_websocket_listener listener;

private:
    bool m_listening = false;
};

} // namespace corvantic::companion::testing
