#pragma once

#include "companion/channels/relay/relay_credit_lane.h"
#include "companion/noise/noise_cipher_state.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>

class QTimer;
class QWebSocket;

namespace corvantic::companion {

// How long a gracefully released relay socket may still be given to finish its work.
inline constexpr int relay_close_grace_ms = 1000;

// Closes a socket the channel has let go of with code 1000, and deletes it once it has
// disconnected, or after the grace window at the latest.
void close_relay_socket_gracefully(QWebSocket* socket);

// What sending a desktop's peer_close still takes once its channel has retired.
struct Relay_close_notice_state {
    std::unique_ptr<Noise_cipher_state> send_cipher;
    Relay_credit_lane lane_2 { Relay_lane::lane_2 };
    std::uint32_t credit_request_counter = 0;
    std::uint64_t record_sequence = 0;
    QByteArray record; // the 44-byte control record; zero-filled when released
    int window_ms = relay_close_grace_ms;

    Relay_close_notice_state() = default;
    Relay_close_notice_state(Relay_close_notice_state&&) noexcept = default;
    Relay_close_notice_state& operator=(Relay_close_notice_state&&) noexcept = default;
    ~Relay_close_notice_state();
};

// A desktop that closes while its peer_close waits for lane-2 credit would otherwise lose it,
// and the phone would reconnect instead of learning why. This keeps the released socket open
// for the grace window and listens for nothing but lane-2 credit; the notice leaves as soon as
// credit and room allow, and then, or when the window is over, the socket is closed
// gracefully. The notice lives as a child of the socket and wipes the cipher when done.
class Relay_close_notice final : public QObject {
    Q_OBJECT

public:
    // `socket` must have no parent and no connections to the channel any more.
    static void keep(QWebSocket* socket, Relay_close_notice_state state);

private:
    Relay_close_notice(QWebSocket* socket, Relay_close_notice_state state);
    void receive_frame(QByteArray const& frame);
    void try_send();
    [[nodiscard]] bool send_frame(QByteArray& frame, std::uint16_t segments);
    void close_socket();
    void release();

    QPointer<QWebSocket> m_socket;
    Relay_close_notice_state m_state;
    QTimer* m_window = nullptr;
    bool m_done = false;
};

} // namespace corvantic::companion
