#pragma once

// The desktop end of a candidate trial: a TLS websocket listener that answers each probe hello
// the way a test asks, most often with a `probed` connection notice proved with the key of the
// hello's credential.

#include "companion/channels/companion_websocket_listener.h"
#include "companion/protocol/messages.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <vector>

namespace corvantic::companion::test {

enum class Probe_answer {
    probed_notice,
    welcome,
    displaced_notice,
    connect_intent_notice, // a `probed` notice that quotes the attempt with intent `connect`
    other_attempt_notice, // a `probed` notice for another attempt id
    other_installation_notice, // a valid `probed` notice from another installation
    silence,
};

// The `probed` notice a desktop answers a probe hello with, proved with the key of the hello's
// credential.
[[nodiscard]] Response_message probed_notice_for(
    Hello_message const& hello, QString const& installation_id);

class Locator_probe_desktop {
public:
    Locator_probe_desktop(QSslConfiguration tls, QString installation_id, Probe_answer answer);
    ~Locator_probe_desktop();

    bool listen(QHostAddress const& address, QString* error);
    [[nodiscard]] std::uint16_t port() const;
    // The hellos received, in order.
    [[nodiscard]] QList<Hello_message> const& hellos() const { return m_hellos; }

private:
    void accept();
    void answer(Local_server_application_channel* channel, QByteArray const& message);

    QString m_installation_id;
    Probe_answer m_answer;
    Companion_websocket_listener m_listener;
    std::vector<std::unique_ptr<Local_server_application_channel>> m_channels;
    QList<Hello_message> m_hellos;
};

} // namespace corvantic::companion::test
