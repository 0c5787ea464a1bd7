#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <cstdint>
#include <span>

namespace corvantic::companion {

// A Noise CipherState for ChaChaPoly: a 32-byte key and an implicit 64-bit nonce counter that
// advances by one per successful message. The nonce 2^64-1 is reserved, so a state refuses to
// encrypt or decrypt once it gets there. Without a key, messages pass through unchanged (the
// handshake's first tokens need that).
class Noise_cipher_state {
public:
    static constexpr qsizetype key_bytes = 32;
    static constexpr qsizetype tag_bytes = 16;
    static constexpr std::uint64_t reserved_nonce = ~std::uint64_t { 0 };

    Noise_cipher_state() = default;
    Noise_cipher_state(Noise_cipher_state const&) = delete;
    Noise_cipher_state& operator=(Noise_cipher_state const&) = delete;
    ~Noise_cipher_state();

    void initialize_key(std::span<unsigned char const, key_bytes> key) noexcept;
    [[nodiscard]] bool has_key() const noexcept { return m_has_key; }
    [[nodiscard]] std::uint64_t nonce() const noexcept { return m_nonce; }
    void set_nonce(std::uint64_t nonce) noexcept { m_nonce = nonce; }

    // `buffer` holds the plaintext followed by tag_bytes of room (ignored without a key) and
    // ends up holding the ciphertext and its tag.
    [[nodiscard]] bool encrypt_with_ad(
        std::span<unsigned char const> associated_data, std::span<unsigned char> buffer) noexcept;
    // `buffer` holds the ciphertext and its tag; on success its first buffer.size() - tag_bytes
    // bytes are the plaintext. A failed message leaves the nonce where it was.
    [[nodiscard]] bool decrypt_with_ad(
        std::span<unsigned char const> associated_data, std::span<unsigned char> buffer) noexcept;

    // A transport message decrypted elsewhere than it lies: `ciphertext` ends with its tag and
    // `plaintext`, apart from it, takes its first ciphertext.size() - tag_bytes bytes, so that
    // they are written straight where they are wanted. A failed message leaves the nonce where
    // it was.
    [[nodiscard]] bool decrypt_into(
        std::span<unsigned char const> ciphertext, std::span<unsigned char> plaintext) noexcept;

    // Transport messages, without associated data. `buffer` holds the plaintext and tag_bytes of
    // room at its end; it keeps its size and holds the ciphertext afterwards.
    [[nodiscard]] bool encrypt_in_place(QByteArray& buffer);
    // `buffer` holds a ciphertext; on success it is shortened to the plaintext (no reallocation,
    // so no copy of the plaintext is left behind).
    [[nodiscard]] bool decrypt_in_place(QByteArray& buffer);

private:
    std::array<unsigned char, key_bytes> m_key {};
    std::uint64_t m_nonce = 0;
    bool m_has_key = false;
};

} // namespace corvantic::companion
