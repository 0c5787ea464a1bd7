/*
 * Gives channel tests their shared tools: waiting on the event loop, building binary records and
 * TLS settings, a listener that plays the desktop, and a TCP pipe whose link can be stalled or
 * cut. Test_desktop waits for its clients through run_until, which keeps events moving meanwhile.
 * Tcp_link_pipe serves one connection at a time, links it to the target port and passes bytes both
 * ways; its stalled direction is the state that forwarding, stalling and resuming share.
 */
#include "channel_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QtEndian>

#include <utility>

namespace corvantic::companion::testing {

bool run_until(std::function<bool()> const& done)
{
    QDeadlineTimer const bound(std::chrono::seconds(30));
    // The condition is asked before the clock, so one that already holds returns true with no
    // event processed, and one met in the last round still counts.
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // processEvents does not reliably carry out deleteLater outside a running event loop, so
        // the deletions are sent by hand; a condition that waits for an object to go could
        // otherwise time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void delete_deferred_objects()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The header takes 16 bytes: four letters, then 1 and the two sizes as big-endian 32-bit numbers.
// With 2 bytes of json and 3 of attachment the record has 21 bytes.
QByteArray binary_record(QByteArray const& json, QByteArray const& attachment)
{
    QByteArray bytes("CCBE");
    char field[4];
    for (auto value : { quint32 { 1 }, quint32(json.size()), quint32(attachment.size()) }) {
        qToBigEndian(value, field);
        bytes.append(field, 4);
    }
    return bytes + json + attachment;
}

QSslConfiguration listener_tls(Tls_test_material const& material, QSsl::SslProtocol protocol)
{
    QSslConfiguration tls =
        companion_listener_tls_configuration(material.certificate, material.private_key);
    tls.setProtocol(protocol);
    return tls;
}

Companion_websocket_target pinned_target(QUrl endpoint, QByteArray pin)
{
    Companion_websocket_target target;
    target.endpoint = std::move(endpoint);
    target.installation_id = desktop_installation_id;
    target.certificate_sha256 = std::move(pin);
    return target;
}

namespace {

// Builds the settings in one call, since Test_desktop has to hand them to its listener in the
// initialiser list.
Companion_websocket_listener_settings listener_settings(
    std::optional<QSslConfiguration> tls, QList<Companion_websocket_listener_route> routes)
{
    Companion_websocket_listener_settings settings;
    settings.installation_id = desktop_installation_id;
    settings.tls = std::move(tls);
    settings.routes = std::move(routes);
    return settings;
}

} // namespace

Test_desktop::Test_desktop(
    std::optional<QSslConfiguration> tls, QList<Companion_websocket_listener_route> routes)
    : listener(listener_settings(std::move(tls), std::move(routes)))
{
    QString error;
    // Port 0 lets the system pick a free port, so the address has to be asked for through endpoint
    // afterwards.
    m_listening = listener.listen(QHostAddress::LocalHost, 0, &error);
    if (!m_listening)
        qWarning("test desktop could not listen: %s", qPrintable(error));
}

QUrl Test_desktop::endpoint(QString const& path) const
{
    return listener.endpoint_url(path);
}

// Returns null when no channel arrives within the 30 seconds of run_until. With start false the
// caller has to start the channel.
std::unique_ptr<Local_server_application_channel> Test_desktop::accept(bool start)
{
    if (!run_until([this] { return listener.has_pending_channels(); }))
        return nullptr;
    std::unique_ptr<Local_server_application_channel> channel =
        listener.next_pending_channel().channel;
    if (channel && start)
        channel->start();
    return channel;
}

Tcp_link_pipe::Tcp_link_pipe(quint16 target_port)
    : m_target_port(target_port)
{
    connect(&m_server, &QTcpServer::newConnection, this, &Tcp_link_pipe::accept_connection);
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        qWarning("link pipe could not listen: %s", qPrintable(m_server.errorString()));
}

void Tcp_link_pipe::accept_connection()
{
    QTcpSocket* const end = m_server.nextPendingConnection();
    // While the current end is not fully closed, a further connection is dropped at once; after
    // that a new one replaces the old pair.
    if (!end || (m_end && m_end->state() != QAbstractSocket::UnconnectedState)) {
        if (end)
            end->abort();
        return;
    }
    if (m_end)
        m_end->deleteLater();
    if (m_target) {
        // The handlers work on whatever m_target and m_end hold at the time, so the old socket is
        // detached from them before the members change.
        m_target->disconnect(this);
        m_target->abort();
        m_target->deleteLater();
    }
    ++m_connections;
    m_end = end;
    m_target = new QTcpSocket(this);
    // Small receive buffers of their own keep the kernel from taking in megabytes once stalled.
    end->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    connect(m_target, &QTcpSocket::connected, this, [this] {
        m_target->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        // Bytes can arrive from the end before the target is connected. They wait in the end's
        // buffer until this call sends them on.
        forward(Direction::to_target);
    });
    // A stall set earlier also holds for a new connection. Both sockets must exist by now, as
    // source_of may return either.
    if (m_stalled)
        source_of(*m_stalled)->setReadBufferSize(4096);
    connect(end, &QTcpSocket::readyRead, this, [this] { forward(Direction::to_target); });
    connect(m_target, &QTcpSocket::readyRead, this, [this] { forward(Direction::to_end); });
    connect(end, &QTcpSocket::disconnected, m_target, &QTcpSocket::disconnectFromHost);
    connect(m_target, &QTcpSocket::disconnected, end, &QTcpSocket::disconnectFromHost);
    m_target->connectToHost(QHostAddress::LocalHost, m_target_port);
}

QTcpSocket* Tcp_link_pipe::source_of(Direction direction) const
{
    return direction == Direction::to_target ? m_end.data() : m_target.data();
}

void Tcp_link_pipe::forward(Direction direction)
{
    QTcpSocket* const from = source_of(direction);
    QTcpSocket* const to = direction == Direction::to_target ? m_target.data() : m_end.data();
    // An empty m_stalled differs from both directions, so nothing is held back then. Bytes that
    // are not passed on stay in the source's buffer.
    if (m_stalled != direction && from && to && to->state() == QAbstractSocket::ConnectedState)
        to->write(from->readAll());
}

void Tcp_link_pipe::stall(Direction direction)
{
    m_stalled = direction;
    // With a bounded buffer the socket stops reading once it is full.
    if (QTcpSocket* const from = source_of(direction))
        from->setReadBufferSize(4096);
}

void Tcp_link_pipe::cut()
{
    // Abort closes at once and drops what is still waiting to be written, whereas
    // disconnectFromHost would send it first.
    if (m_end)
        m_end->abort();
    if (m_target)
        m_target->abort();
}

void Tcp_link_pipe::resume()
{
    if (!m_stalled)
        return;
    // Cleared before forward runs, which would otherwise still hold this direction back.
    Direction const direction = *std::exchange(m_stalled, std::nullopt);
    if (QTcpSocket* const from = source_of(direction))
        from->setReadBufferSize(0);
    // Bytes already buffered may bring no further readyRead, so they are pushed on here.
    forward(direction);
}

} // namespace corvantic::companion::testing
