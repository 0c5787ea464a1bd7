/*
 * Keeps the send allowance of one lane and asks the relay service for more when it runs short. A
 * sender first obtains credit, which either finds the lane covered or records and sends a request;
 * the matching grant then sets the allowance, and each frame sent is taken off it. Sequence 0
 * stands for no request throughout.
 */
#include "companion/channels/relay/relay_credit_lane.h"

#include "companion/channels/relay/relay_limits.h"

#include <QWebSocket>

#include <limits>

namespace corvantic::companion {

bool Relay_credit_lane::covers(std::int64_t bytes, std::int64_t frames) const noexcept
{
    return m_available_bytes >= bytes && m_available_frames >= frames;
}

void Relay_credit_lane::record_request(
    std::uint32_t sequence, std::int64_t bytes, std::uint16_t frames) noexcept
{
    m_outstanding_request = sequence;
    m_requested_bytes = bytes;
    m_requested_frames = frames;
}

Relay_grant_result Relay_credit_lane::accept_grant(Relay_credit_frame const& grant) noexcept
{
    std::int64_t const bytes = grant.bytes;
    // Compared first, because accepting a grant clears the outstanding request and its repeat
    // would otherwise be refused. If 5,000 bytes were granted and 3,000 spent, the repeat leaves
    // 2,000.
    if (grant.request_sequence != 0 && grant.request_sequence == m_last_grant_sequence
        && bytes == m_last_grant_bytes && grant.frames == m_last_grant_frames)
        return Relay_grant_result::repetition;
    bool const answers_request =
        grant.request_sequence != 0 && grant.request_sequence == m_outstanding_request;
    // A grant may exceed the request up to the lane's maximum, but a smaller one is refused.
    bool const bytes_fit = bytes >= m_requested_bytes && bytes <= relay_lane_maximum_bytes(m_lane);
    bool const frames_fit =
        grant.frames >= m_requested_frames && grant.frames <= relay_lane_maximum_frames(m_lane);
    if (!answers_request || !bytes_fit || !frames_fit)
        return Relay_grant_result::refused;
    m_available_bytes = bytes;
    m_available_frames = grant.frames;
    m_last_grant_bytes = bytes;
    m_last_grant_frames = grant.frames;
    m_last_grant_sequence = grant.request_sequence;
    m_outstanding_request = 0;
    return Relay_grant_result::accepted;
}

bool Relay_credit_lane::spend_frame(std::int64_t bytes) noexcept
{
    // A frame is paid for in full or not at all; a refusal leaves both allowances as they were.
    if (m_available_bytes < bytes || m_available_frames < 1)
        return false;
    m_available_bytes -= bytes;
    --m_available_frames;
    return true;
}

Relay_credit obtain_relay_credit(Relay_credit_lane& lane, std::uint32_t& request_counter,
    std::int64_t bytes, std::int64_t frames, QWebSocket* socket)
{
    // Comes before the coverage test, so with 1,000 bytes left and a request for 5,000 out, even a
    // 200-byte record waits.
    if (lane.has_outstanding_request())
        return Relay_credit::waiting;
    if (lane.covers(bytes, frames))
        return Relay_credit::available;
    // Stops at the maximum instead of wrapping to 0.
    if (request_counter == std::numeric_limits<std::uint32_t>::max() || !socket)
        return Relay_credit::refused;
    std::uint32_t const sequence = ++request_counter;
    lane.record_request(sequence, bytes, static_cast<std::uint16_t>(frames));
    QByteArray const request = encode_relay_credit_frame(Relay_frame_kind::credit_request,
        Relay_credit_frame { .lane = static_cast<std::uint8_t>(lane.lane()),
            .request_sequence = sequence,
            .bytes = static_cast<std::uint32_t>(bytes),
            .frames = static_cast<std::uint16_t>(frames) });
    return socket->sendBinaryMessage(request) == request.size() ? Relay_credit::waiting
                                                                : Relay_credit::send_failed;
}

} // namespace corvantic::companion
