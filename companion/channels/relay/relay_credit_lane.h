#pragma once

#include "companion/channels/relay/relay_frames.h"

#include <cstdint>

class QWebSocket;

namespace corvantic::companion {

enum class Relay_grant_result : std::uint8_t {
    accepted,
    repetition, // the last grant once more: ignored
    refused,
};

// The send allowance of one lane. It starts empty, so the first frame on a lane needs a grant;
// a grant replaces what was left rather than adding to it.
class Relay_credit_lane {
public:
    explicit Relay_credit_lane(Relay_lane lane) noexcept
        : m_lane(lane)
    {
    }

    [[nodiscard]] Relay_lane lane() const noexcept { return m_lane; }
    [[nodiscard]] bool has_outstanding_request() const noexcept
    {
        return m_outstanding_request != 0;
    }
    [[nodiscard]] bool covers(std::int64_t bytes, std::int64_t frames) const noexcept;
    [[nodiscard]] std::int64_t available_bytes() const noexcept { return m_available_bytes; }
    [[nodiscard]] std::uint16_t available_frames() const noexcept { return m_available_frames; }

    void record_request(std::uint32_t sequence, std::int64_t bytes, std::uint16_t frames) noexcept;
    // The grant's fields must already have been checked (has_valid_relay_credit_fields).
    [[nodiscard]] Relay_grant_result accept_grant(Relay_credit_frame const& grant) noexcept;
    // Takes one frame of `bytes` from the allowance; false when it does not cover them.
    [[nodiscard]] bool spend_frame(std::int64_t bytes) noexcept;

private:
    Relay_lane m_lane;
    std::int64_t m_available_bytes = 0;
    std::uint16_t m_available_frames = 0;
    std::int64_t m_requested_bytes = 0;
    std::uint16_t m_requested_frames = 0;
    std::int64_t m_last_grant_bytes = 0;
    std::uint16_t m_last_grant_frames = 0;
    std::uint32_t m_outstanding_request = 0;
    std::uint32_t m_last_grant_sequence = 0;
};

enum class Relay_credit : std::uint8_t {
    available, // the lane covers what was asked for
    waiting, // a request is outstanding: its grant brings the credit
    refused, // no request can go out: the request counter is spent, or there is no socket
    send_failed, // the socket did not take the whole request
};

// Obtains credit for `bytes` and `frames` on `lane`. Unless the lane covers them or a request is
// outstanding already, asks the relay service through `socket` for exactly that, with the next
// sequence of `request_counter` (one counter serves both lanes of a route). The lane and the
// counter are not touched once the request is sent, so a slot of the socket's signals may
// destroy their owner.
[[nodiscard]] Relay_credit obtain_relay_credit(Relay_credit_lane& lane,
    std::uint32_t& request_counter, std::int64_t bytes, std::int64_t frames, QWebSocket* socket);

} // namespace corvantic::companion
