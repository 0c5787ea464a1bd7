#pragma once

#include "companion/noise/noise_handshake_state.h"

#include <QByteArrayView>

namespace corvantic::companion::detail {

// For tests that compare handshake bytes with another implementation, which needs both sides to
// use known ephemeral keys. Production code never includes this: a handshake makes its own key.
struct Noise_handshake_testing {
    // Before start: the X25519 private key (32 bytes) that the handshake's "e" token uses instead
    // of a fresh random one; the public key is derived from it.
    [[nodiscard]] static bool use_ephemeral_private_key(
        Noise_handshake_state& state, QByteArrayView private_key) noexcept;
};

} // namespace corvantic::companion::detail
