#pragma once

#include <QtGlobal>

#include <cstdint>

namespace corvantic::companion {

// Until the relay service promotes a route, each direction may carry only a few small frames:
// enough for the handshake and the promotion request, not for a peer that streams data early.
class Relay_provisional_budget {
public:
    static constexpr std::int32_t maximum_frames = 8;
    static constexpr std::int64_t maximum_bytes = 262'144;

    // Counts one more frame; false when that frame goes beyond the budget.
    [[nodiscard]] bool admit(qsizetype frame_length) noexcept
    {
        ++m_frames;
        m_bytes += frame_length;
        return m_frames <= maximum_frames && m_bytes <= maximum_bytes;
    }

    [[nodiscard]] std::int32_t frames() const noexcept { return m_frames; }
    [[nodiscard]] std::int64_t bytes() const noexcept { return m_bytes; }

private:
    std::int32_t m_frames = 0;
    std::int64_t m_bytes = 0;
};

} // namespace corvantic::companion
