#pragma once

#include "channel_test_support.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "relay_service_stand_in.h"

#include <QByteArray>
#include <QSignalSpy>
#include <QStringList>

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

    Tls_test_chain const chain = make_tls_test_chain();
    Relay_service_stand_in relay { chain };
    // What connect_both opens the desktop with.
    Relay_application_channel_settings desktop_settings = relay_test_settings(Relay_role::desktop);
    std::unique_ptr<Relay_application_channel> desktop;
    std::unique_ptr<Relay_application_channel> phone;
};

} // namespace corvantic::companion::testing
