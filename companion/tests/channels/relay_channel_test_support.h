#pragma once

#include "channel_test_support.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "relay_service_stand_in.h"
#include "relay_test_peer.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace corvantic::companion::testing {

[[nodiscard]] QByteArray relay_test_pre_shared_key();
// A service frame as the relay service would send it.
[[nodiscard]] QByteArray relay_service_frame(
    Relay_frame_kind kind, QByteArray const& nonce, qint64 deadline_ms);
[[nodiscard]] QString first_reason(QSignalSpy const& closed);
[[nodiscard]] Relay_application_channel_settings relay_test_settings(Relay_role role);

// Close lines the relay channels wrote while an instance lives (the diagnostic sink).
class Relay_close_log_capture {
public:
    Relay_close_log_capture();
    ~Relay_close_log_capture();
    [[nodiscard]] QStringList lines() const;
};

// A relay stand-in and the two ends of one route through it.
class Relay_route {
public:
    Relay_route();

    // A channel on a new websocket to the stand-in, started.
    [[nodiscard]] std::unique_ptr<Relay_application_channel> open(Relay_role role,
        Relay_application_channel_settings settings, QByteArray const& pre_shared_key);
    [[nodiscard]] std::unique_ptr<Relay_application_channel> open(Relay_role role);
    // Opens one end and waits until the service has it.
    [[nodiscard]] std::unique_ptr<Relay_application_channel> join(Relay_role role);
    // Opens both ends and lets the desktop's promotion request promote the route; true once
    // both are ready.
    [[nodiscard]] bool connect_both();
    // The channel of `channel_role` and a hand-built peer at the other end. With `promote` the
    // promotion request promotes the route and this is true once both are promoted; without,
    // it is true once the handshake is done (the peer, as phone, sends no promotion request;
    // as desktop, it has read the phone's).
    [[nodiscard]] bool connect_peer(Relay_role channel_role, bool promote = true);
    // The real channel that connect_peer made.
    [[nodiscard]] Relay_application_channel& channel_facing_peer() const;
    // Lets the end of `role` reach the stand-in through a pipe that the test may stall.
    [[nodiscard]] Tcp_link_pipe& pipe_link_of(Relay_role role);

    Tls_test_chain const chain = make_tls_test_chain();
    Relay_service_stand_in relay { chain };
    // What connect_both opens the desktop with.
    Relay_application_channel_settings desktop_settings = relay_test_settings(Relay_role::desktop);
    std::unique_ptr<Relay_application_channel> desktop;
    std::unique_ptr<Relay_application_channel> phone;
    std::unique_ptr<Relay_test_peer> peer;

private:
    [[nodiscard]] QUrl url_of(Relay_role role) const;

    std::unique_ptr<Tcp_link_pipe> m_pipe;
    Relay_role m_piped_role = Relay_role::phone;
};

} // namespace corvantic::companion::testing
