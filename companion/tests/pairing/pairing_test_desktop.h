#pragma once

// The desktop end of a pairing: its authority, on protected files sealed by the host
// protection, and its pairing ceremony behind a TLS listener on 127.0.0.1. "/pair" channels go
// into the ceremony with the local request decoder; "/companion" hellos are checked with
// authenticate_or_commit_pending and answered with a welcome, or closed with the reason a
// desktop gives ("authentication_failed", "revoked").

#include "companion/channels/companion_websocket_listener.h"
#include "companion/channels/companion_websocket_target.h"
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/companion_pairing_ceremony.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/protocol/messages.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/channels/tls_test_material.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace corvantic::companion::test {

// Where the joint material of an acceptance that grants the optional relay points.
struct Pairing_test_relay_settings {
    Relay_pairing_binding binding; // the desktop's route
    QUrl authority; // the relay authority the reconnect material is for
    QByteArray reconnect_secret; // 32 bytes
    QByteArray pre_shared_key; // 32 bytes
    std::uint16_t locator_port = 0; // the joint material's locator port, not 0
};

// The route of the relay test channels (route, label, environment, pre-shared key), a test
// authority, and this desktop's installation.
[[nodiscard]] Pairing_test_relay_settings pairing_test_relay_settings(
    QString const& installation_id);

struct Pairing_test_desktop_settings {
    QString storage_root; // a temporary folder; the host protection's key goes beside it
    std::function<std::int64_t()> clock; // the authority's; empty for the wall clock
    QString installation_id; // empty for testing::desktop_installation_id
    // The installation the listener binds its channels to; empty for installation_id.
    QString listener_installation_id;
    // The listener's certificate and key; empty for material made fresh.
    std::optional<testing::Tls_test_material> tls {};
    bool plain_websocket = false; // "ws" on loopback instead of "wss" (pairing needs "wss")
    QHostAddress listen_address = QHostAddress(QHostAddress::LocalHost);
};

// One hello on "/companion" and what the authority said to it.
struct Pairing_test_hello {
    Hello_message hello;
    Credential_authentication authentication;
};

// What "/companion" does with a hello the authority accepted instead of welcoming it: sends
// `message` as it is, or else closes with `close_reason`.
struct Pairing_test_hello_answer {
    QByteArray message;
    QString close_reason;
};
using Pairing_test_hello_answerer =
    std::function<Pairing_test_hello_answer(Hello_message const&, Welcome_message const&)>;

// Takes a "/companion" channel (not started) in place of the hello answering of the desktop.
using Pairing_test_companion_handler =
    std::function<void(std::unique_ptr<Local_server_application_channel>)>;

using Pairing_test_response_preparer =
    std::function<void(Pairing_wire_response const&, std::function<void(QByteArray)>)>;

class Pairing_test_desktop {
public:
    explicit Pairing_test_desktop(Pairing_test_desktop_settings settings);
    ~Pairing_test_desktop();
    Pairing_test_desktop(Pairing_test_desktop const&) = delete;
    Pairing_test_desktop& operator=(Pairing_test_desktop const&) = delete;

    // The authority loaded and the listener listening; otherwise error() says why.
    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] QString const& error() const { return m_error; }

    [[nodiscard]] QString installation_id() const { return m_installation_id; }
    [[nodiscard]] Companion_pairing_authority& authority();
    [[nodiscard]] std::shared_ptr<Companion_pairing_ceremony> const& ceremony() const
    {
        return m_ceremony;
    }
    [[nodiscard]] testing::Tls_test_material const& tls() const { return m_tls; }
    [[nodiscard]] QByteArray leaf_certificate_sha256() const;
    [[nodiscard]] quint16 port() const;
    [[nodiscard]] QUrl companion_endpoint() const;
    [[nodiscard]] QUrl pairing_endpoint() const;
    // A pinned target of this desktop for `endpoint` (one of the two above, or a pipe to them).
    [[nodiscard]] Companion_websocket_target target(QUrl const& endpoint) const;

    // Opens a pairing window and gives the bundle a phone scans for it; nothing, with the
    // authority's error, when the window is refused.
    [[nodiscard]] std::optional<Pairing_bundle> open_pairing_window(QSet<QString> const& scope,
        std::optional<Locator_capability> locator = std::nullopt,
        Pending_pairing_policy policy = Pending_pairing_policy::keep_pending,
        Pairing_error* error = nullptr);

    // The preparer later pairing channels get; empty restores the default, which completes at
    // once with joint_response_bytes().
    void set_response_preparer(Pairing_test_response_preparer preparer);
    // Changes the continuation of every later pairing channel (after the preparer and decoder
    // above are set in it); empty leaves it alone.
    void set_continuation_adjuster(std::function<void(Pairing_channel_continuation&)> adjuster);
    // An acceptance's bytes. For a scope that requests the optional relay it first completes the
    // credential's relay activation and adds joint material: this desktop's endpoint and pin, the
    // locator port, and a relay capability for `relay` with reconnect material for its authority,
    // bound to the phone key the request was signed with. Empty when that cannot be built.
    [[nodiscard]] QByteArray joint_response_bytes(Pairing_wire_response response);

    // How later accepted hellos are answered, given the welcome they would get; empty restores
    // the welcome.
    void set_hello_answerer(Pairing_test_hello_answerer answerer);

    // Hands later "/companion" channels to `handler` instead of answering their hello here; empty
    // restores the answering.
    void set_companion_handler(Pairing_test_companion_handler handler);
    // Decodes a hello and has the authority authenticate it (a pending credential is committed at
    // its first use), recording it in hellos() with its credential wiped; nothing when `message`
    // is not a hello. The hello returned keeps its credential: the caller wipes it.
    [[nodiscard]] std::optional<Pairing_test_hello> authenticate_hello(QByteArray const& message);
    // Closes the listener and listens again on its port, with `tls` (nothing: plain "ws").
    // Channels already accepted stay.
    bool listen_again(std::optional<testing::Tls_test_material> tls);
    // Closes the listener, so that its port refuses connections until listen_again. Channels
    // already accepted stay.
    void stop_listening();

    // Admits a relay channel (not started) into the ceremony with the relay request decoder for
    // `invitation`; its source is the route.
    bool admit_relay_channel(std::unique_ptr<Companion_application_channel> channel,
        std::shared_ptr<Relay_invitation const> invitation);

    // Joins the route of `invitation` as the desktop through the stand-in (whose authority the
    // process must trust) and admits the channel as admit_relay_channel does; the stand-in
    // promotes the route when the channel asks it to.
    bool join_relay_route(testing::Relay_service_stand_in& stand_in,
        std::shared_ptr<Relay_invitation const> invitation);

    // What happened, in order.
    [[nodiscard]] QList<bool> const& pairing_finishes() const { return m_pairing_finishes; }
    // Pairing channels the ceremony admitted; null once a channel is gone.
    [[nodiscard]] QList<QPointer<Companion_application_channel>> const& pairing_channels() const
    {
        return m_pairing_channels;
    }
    [[nodiscard]] QList<Pairing_test_hello> const& hellos() const { return m_hellos; }

    Pairing_test_relay_settings relay;

private:
    struct Channel_identity; // what a pairing channel's decoder learnt of its phone

    void accept();
    [[nodiscard]] bool listen(quint16 port);
    void admit_pairing_channel(std::unique_ptr<Companion_application_channel> channel,
        QString const& source_address, Pairing_request_decoder decoder);
    void answer_hello(Local_server_application_channel* channel, QByteArray const& message);

    QString m_installation_id;
    QString m_storage_root;
    testing::Tls_test_material m_tls;
    QString m_listener_installation_id;
    bool m_plain = false;
    QHostAddress m_listen_address;
    std::shared_ptr<Companion_pairing_ceremony> m_ceremony;
    std::unique_ptr<Companion_websocket_listener> m_listener;
    quint16 m_stopped_port = 0; // the port of a listener stop_listening closed
    std::vector<std::unique_ptr<Local_server_application_channel>> m_companion_channels;
    Pairing_test_response_preparer m_preparer;
    Pairing_test_hello_answerer m_hello_answerer;
    Pairing_test_companion_handler m_companion_handler;
    std::function<void(Pairing_channel_continuation&)> m_adjuster;
    QHash<QString, QByteArray>
        m_device_keys; // credential id to the key its request was signed with
    QList<bool> m_pairing_finishes;
    QList<QPointer<Companion_application_channel>> m_pairing_channels;
    QList<Pairing_test_hello> m_hellos;
    QString m_error;
    bool m_ready = false;
};

} // namespace corvantic::companion::test
