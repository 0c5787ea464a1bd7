#pragma once

#include <QByteArrayView>

namespace corvantic::companion {

// A websocket ping carries at most 125 bytes; a longer nonce would be cut and never match its
// acknowledgement, so such a barrier is not sent.
inline constexpr qsizetype maximum_progress_barrier_nonce_bytes = 125;

[[nodiscard]] inline bool fits_progress_barrier(QByteArrayView nonce) noexcept
{
    return nonce.size() <= maximum_progress_barrier_nonce_bytes;
}

} // namespace corvantic::companion
