#pragma once

#include "companion/channels/companion_websocket_listener.h"
#include "companion/channels/companion_websocket_target.h"
#include "tls_test_material.h"

#include <QByteArray>
#include <QString>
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
