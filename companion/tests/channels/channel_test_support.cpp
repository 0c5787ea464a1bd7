#include "channel_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QtEndian>

namespace corvantic::companion::testing {

bool run_until(std::function<bool()> const& done)
{
    QDeadlineTimer const bound(std::chrono::seconds(30));
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void delete_deferred_objects()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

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
    m_listening = listener.listen(QHostAddress::LocalHost, 0, &error);
    if (!m_listening)
        qWarning("test desktop could not listen: %s", qPrintable(error));
}

QUrl Test_desktop::endpoint(QString const& path) const
{
    return listener.endpoint_url(path);
}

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

} // namespace corvantic::companion::testing
