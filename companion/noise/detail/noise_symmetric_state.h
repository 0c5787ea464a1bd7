#pragma once

#include "companion/base/secure_bytes.h"
#include "companion/noise/noise_cipher_state.h"

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <span>

namespace corvantic::companion::detail {

inline constexpr std::size_t noise_hash_bytes = 32; // SHA-256

using Noise_hash = std::array<unsigned char, noise_hash_bytes>;
using Noise_key = Secure_array<noise_hash_bytes>;

// The SymmetricState of the Noise framework over SHA-256 and ChaChaPoly: the chaining key, the
// handshake hash and the handshake's cipher.
class Noise_symmetric_state {
public:
    explicit Noise_symmetric_state(QByteArrayView protocol_name) noexcept;

    void mix_key(std::span<unsigned char const> input_key_material) noexcept;
    void mix_hash(std::span<unsigned char const> data) noexcept;
    void mix_key_and_hash(std::span<unsigned char const> input_key_material) noexcept;

    // Appends the (encrypted, once there is a key) payload to `message`.
    [[nodiscard]] bool encrypt_and_hash(QByteArrayView plaintext, QByteArray& message);
    // Replaces `plaintext` with the decrypted payload.
    [[nodiscard]] bool decrypt_and_hash(QByteArrayView ciphertext, QByteArray& plaintext);
    [[nodiscard]] bool has_key() const noexcept { return m_cipher.has_key(); }

    // The two transport ciphers: the first for the initiator's messages, the second for the
    // responder's.
    void split(Noise_cipher_state& first, Noise_cipher_state& second) noexcept;

    [[nodiscard]] Noise_hash const& handshake_hash() const noexcept { return m_hash; }

private:
    Noise_key m_chaining_key;
    Noise_hash m_hash {};
    Noise_cipher_state m_cipher;
};

} // namespace corvantic::companion::detail
