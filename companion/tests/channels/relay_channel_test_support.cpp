#include "relay_channel_test_support.h"

#include "companion/channels/relay/relay_websocket.h"
#include "companion/diagnostics/companion_diagnostics.h"

#include <QSignalSpy>
#include <QWebSocket>

namespace corvantic::companion::testing {

namespace {

// Shared by every capture, since the sink is a plain function without an instance. Captures must
// not overlap: a second one clears the first one's lines.
QStringList captured_lines;

void capturing_sink(Companion_diagnostic_severity severity, QStringView text)
{
    if (severity == Companion_diagnostic_severity::debug_info
        && text.startsWith(u"CORVANTIC_RELAY_CHANNEL "))
        captured_lines << text.toString();
}

} // namespace

QByteArray relay_test_pre_shared_key()
{
    // The bytes count up from 0x30 to 0x4f, so the key is the same for both ends and on each run.
    QByteArray key(32, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(0x30 + i);
    return key;
}

QByteArray relay_service_frame(Relay_frame_kind kind, QByteArray const& nonce, qint64 deadline_ms)
{
    Relay_service_frame service;
    service.kind = kind;
    // The bound keeps a longer nonce to relay_nonce_bytes; a shorter one leaves the rest of the
    // identifier as it was initialised.
    std::copy(nonce.begin(), nonce.begin() + std::min<qsizetype>(nonce.size(), relay_nonce_bytes),
        service.identifier.begin());
    service.deadline_ms = static_cast<std::uint64_t>(deadline_ms);
    return encode_relay_service_frame(service);
}

QString first_reason(QSignalSpy const& closed)
{
    // Without a signal the result is an empty string, so a test fails on its comparison instead of
    // reading past an empty list.
    return closed.isEmpty() ? QString() : closed.first().first().toString();
}

Relay_application_channel_settings relay_test_settings(Relay_role role)
{
    Relay_application_channel_settings settings;
    settings.role = static_cast<std::int32_t>(role);
    settings.environment = 2;
    settings.route_id = relay_test_route();
    settings.binding_label = QStringLiteral("relay binding for tests");
    settings.peer_installation_id = desktop_installation_id;
    return settings;
}

Relay_close_log_capture::Relay_close_log_capture()
{
    captured_lines.clear();
    set_companion_diagnostic_sink(capturing_sink);
}

Relay_close_log_capture::~Relay_close_log_capture()
{
    // Sets no sink rather than restoring an earlier one, so whatever may still close has to be
    // gone before the capture is.
    set_companion_diagnostic_sink(nullptr);
    captured_lines.clear();
}

QStringList Relay_close_log_capture::lines() const
{
    return captured_lines;
}

Relay_route::Relay_route() = default;

QUrl Relay_route::url_of(Relay_role role) const
{
    // m_piped_role has a default but counts for nothing until a pipe exists.
    return m_pipe && m_piped_role == role ? relay.url_on_port(m_pipe->port()) : relay.url();
}

Tcp_link_pipe& Relay_route::pipe_link_of(Relay_role role)
{
    // A route holds one pipe: a second call destroys the first and leaves the reference returned
    // for it dangling.
    m_pipe = std::make_unique<Tcp_link_pipe>(relay.port());
    m_piped_role = role;
    return *m_pipe;
}

std::unique_ptr<Relay_application_channel> Relay_route::open(
    Relay_role role, Relay_application_channel_settings settings, QByteArray const& pre_shared_key)
{
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
    auto channel =
        std::make_unique<Relay_application_channel>(socket, std::move(settings), pre_shared_key);
    Relay_websocket_request request;
    request.url = url_of(role);
    request.route_token = Relay_service_stand_in::route_token();
    request.role = role;
    request.additional_ca_certificates = { chain.authority };
    QString error;
    // A refusal is logged and the channel still started and returned, so callers notice it when a
    // later wait runs out.
    if (!open_relay_websocket(*socket, request, &error))
        qWarning("relay websocket refused: %s", qPrintable(error));
    channel->start();
    return channel;
}

std::unique_ptr<Relay_application_channel> Relay_route::open(Relay_role role)
{
    return open(role, relay_test_settings(role), relay_test_pre_shared_key());
}

std::unique_ptr<Relay_application_channel> Relay_route::join(Relay_role role)
{
    auto channel = open(role);
    // Running out of time gives a warning here, not a failure; the caller gets the channel either
    // way.
    if (!run_until([&] { return relay.has_peer(role); }))
        qWarning("the relay stand-in did not see the %s",
            role == Relay_role::phone ? "phone" : "desktop");
    return channel;
}

bool Relay_route::connect_both()
{
    desktop = open(Relay_role::desktop, desktop_settings, relay_test_pre_shared_key());
    QObject::connect(desktop.get(), &Relay_application_channel::promotion_requested, &relay,
        &Relay_service_stand_in::promote);
    QSignalSpy desktop_ready(desktop.get(), &Relay_application_channel::application_ready);
    if (!run_until([&] { return relay.has_peer(Relay_role::desktop); }))
        return false;
    phone = open(Relay_role::phone);
    // Nothing runs the event loop between opening the phone and this spy, so an application_ready
    // emitted from it is not missed.
    QSignalSpy phone_ready(phone.get(), &Relay_application_channel::application_ready);
    return run_until([&] { return desktop_ready.size() == 1 && phone_ready.size() == 1; });
}

bool Relay_route::connect_peer(Relay_role channel_role, bool promote)
{
    Relay_role const peer_role =
        channel_role == Relay_role::phone ? Relay_role::desktop : Relay_role::phone;
    peer = std::make_unique<Relay_test_peer>(peer_role);
    // A reference to the member, so the spy further down sees the channel that open_channel puts
    // there.
    std::unique_ptr<Relay_application_channel>& channel =
        channel_role == Relay_role::phone ? phone : desktop;
    auto const open_channel = [&] {
        channel = channel_role == Relay_role::desktop
            ? open(Relay_role::desktop, desktop_settings, relay_test_pre_shared_key())
            : open(Relay_role::phone);
    };
    if (channel_role == Relay_role::desktop) {
        open_channel();
        if (promote)
            QObject::connect(desktop.get(), &Relay_application_channel::promotion_requested, &relay,
                &Relay_service_stand_in::promote);
        else
            peer->set_sends_promotion_request(false);
        if (!run_until([&] { return relay.has_peer(Relay_role::desktop); }))
            return false;
        peer->open(url_of(peer_role), chain.authority);
    } else {
        peer->open(url_of(peer_role), chain.authority);
        if (promote)
            QObject::connect(peer.get(), &Relay_test_peer::promotion_requested, &relay,
                &Relay_service_stand_in::promote);
        if (!run_until([&] { return relay.has_peer(Relay_role::desktop); }))
            return false;
        open_channel();
    }
    QSignalSpy ready(channel.get(), &Relay_application_channel::application_ready);
    if (promote)
        return run_until([&] { return ready.size() == 1 && peer->promoted(); });
    // The phone's promotion request is the sign that it, too, has finished the handshake.
    return run_until([&] {
        return peer->has_ciphers()
            && (peer_role == Relay_role::phone || !peer->records().isEmpty());
    });
}

Relay_application_channel& Relay_route::channel_facing_peer() const
{
    // Without a peer this falls to the phone, so one of the channels it dereferences must have
    // been made first.
    return peer && peer->role() == Relay_role::phone ? *desktop : *phone;
}

} // namespace corvantic::companion::testing
