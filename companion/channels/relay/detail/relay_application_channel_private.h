#pragma once

#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_credit_lane.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_provisional_budget.h"
#include "companion/channels/relay/relay_record_queues.h"
#include "companion/channels/relay/relay_record_reassembly.h"
#include "companion/noise/noise_cipher_state.h"
#include "companion/noise/noise_handshake_state.h"

#include <QByteArray>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <cstdint>
#include <memory>

// The state a relay channel's lifecycle and its record path share. Private to the channel.

namespace corvantic::companion {

namespace detail {

// Incoming websocket messages and frames are bounded by the largest relay frame.
inline constexpr qint64 relay_maximum_incoming_bytes = relay_maximum_frame_bytes;
inline constexpr qint64 relay_lease_limit_ms = 900'000;

// Where a relay channel is in its life: each phase follows the one before it, and any phase may
// end in finished.
enum class Relay_channel_phase : std::uint8_t {
    created,
    // Started: waiting for admission (desktop) and handshake_start.
    waiting_for_service,
    // handshake_start accepted: the handshake runs; after it the desktop awaits the phone's
    // promotion request.
    handshaking,
    // The phone sent, or the desktop accepted, the promotion request: waiting for promotion.
    promotion_exchanged,
    ready,
    finished,
};

} // namespace detail

struct Relay_application_channel::Private {
    QPointer<QWebSocket> socket;
    Relay_application_channel_settings settings;
    QByteArray pre_shared_key; // zero-filled as soon as the handshake has it

    std::unique_ptr<Noise_handshake_state> handshake;
    std::unique_ptr<Noise_cipher_state> send_cipher;
    std::unique_ptr<Noise_cipher_state> receive_cipher;

    detail::Relay_channel_phase phase = detail::Relay_channel_phase::created;
    bool record_send_in_progress = false;
    bool receiving_frame = false;
    bool draining = false;
    bool barrier_waiting = false;

    Relay_credit_lane lane_1 { Relay_lane::lane_1 };
    Relay_credit_lane lane_2 { Relay_lane::lane_2 };
    std::uint32_t credit_request_counter = 0;

    QByteArray pending_handshake_frame;
    Relay_record_queues queues;
    // A peer_close taken out of the queue on close while it waits for credit.
    QByteArray waiting_close_notice;

    QByteArray desktop_nonce; // also the lease identifier
    QByteArray phone_nonce;
    QByteArray barrier_nonce;
    QByteArray barrier_token;

    Relay_provisional_budget received_frames;
    Relay_provisional_budget sent_frames;

    QTimer* admission_timer = nullptr;
    QTimer* provisional_timer = nullptr;
    QTimer* lease_timer = nullptr;

    std::uint64_t send_record_sequence = 0;
    // The buffer records are framed in, kept from one record to the next (ciphertext only).
    QByteArray send_frame;
    std::uint64_t receive_record_sequence = 0;
    Relay_record_reassembly reassembly;

    QTimer* record_total_timer = nullptr;
    QTimer* record_inactivity_timer = nullptr;
    QTimer* write_inactivity_timer = nullptr;

    Relay_wall_clock clock = system_wall_clock_ms;

    [[nodiscard]] Relay_credit_lane& lane(Relay_lane which) noexcept
    {
        return which == Relay_lane::lane_1 ? lane_1 : lane_2;
    }
};

} // namespace corvantic::companion
