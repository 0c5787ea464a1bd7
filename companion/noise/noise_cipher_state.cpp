/*
 * Encrypts and decrypts messages in buffers the caller provides, with ChaCha20-Poly1305 under a
 * nonce built from a message counter. The handshake uses the calls with associated data, which let
 * messages through until initialize_key has run; the transport calls refuse to work without a key.
 * The counter advances after a success and not after a failure, so both ends must handle messages
 * in the same order.
 */
#include "companion/noise/noise_cipher_state.h"

#include "companion/base/secure_bytes.h"

#include <QtEndian>

#include <sodium.h>

namespace corvantic::companion {

namespace {

using Chacha_nonce = std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;

// ChaChaPoly's 96-bit nonce: four zero bytes, then the counter little-endian.
Chacha_nonce chacha_nonce(std::uint64_t counter) noexcept
{
    Chacha_nonce nonce {};
    // Counter 1 gives the bytes 00 00 00 00 01 00 00 00 00 00 00 00.
    qToLittleEndian<std::uint64_t>(counter, nonce.data() + 4);
    return nonce;
}

std::span<unsigned char> writable_bytes(QByteArray& buffer) noexcept
{
    return { reinterpret_cast<unsigned char*>(buffer.data()),
        static_cast<std::size_t>(buffer.size()) };
}

} // namespace

Noise_cipher_state::~Noise_cipher_state()
{
    secure_wipe(m_key.data(), m_key.size());
}

void Noise_cipher_state::initialize_key(std::span<unsigned char const, key_bytes> key) noexcept
{
    std::copy(key.begin(), key.end(), m_key.begin());
    m_has_key = true;
    // Counting from 0 again needs a new key each time; the same key set twice would repeat nonces.
    m_nonce = 0;
}

bool Noise_cipher_state::encrypt_with_ad(
    std::span<unsigned char const> associated_data, std::span<unsigned char> buffer) noexcept
{
    if (!m_has_key)
        return true;
    // A 16-byte buffer is the smallest allowed and stands for an empty plaintext; this check also
    // keeps the subtraction below from wrapping around.
    if (buffer.size() < static_cast<std::size_t>(tag_bytes) || m_nonce == reserved_nonce)
        return false;
    Chacha_nonce const nonce = chacha_nonce(m_nonce);
    unsigned long long const plaintext_length = buffer.size() - tag_bytes;
    crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), nullptr, buffer.data(),
        plaintext_length, associated_data.data(), associated_data.size(), nullptr, nonce.data(),
        m_key.data());
    ++m_nonce;
    return true;
}

bool Noise_cipher_state::decrypt_with_ad(
    std::span<unsigned char const> associated_data, std::span<unsigned char> buffer) noexcept
{
    if (!m_has_key)
        return true;
    if (buffer.size() < static_cast<std::size_t>(tag_bytes) || m_nonce == reserved_nonce)
        return false;
    Chacha_nonce const nonce = chacha_nonce(m_nonce);
    int const result = crypto_aead_chacha20poly1305_ietf_decrypt(buffer.data(), nullptr, nullptr,
        buffer.data(), buffer.size(), associated_data.data(), associated_data.size(), nonce.data(),
        m_key.data());
    if (result != 0)
        return false;
    ++m_nonce;
    return true;
}

bool Noise_cipher_state::decrypt_into(
    std::span<unsigned char const> ciphertext, std::span<unsigned char> plaintext) noexcept
{
    if (!m_has_key || ciphertext.size() < static_cast<std::size_t>(tag_bytes)
        || m_nonce == reserved_nonce)
        return false;
    // A 48-byte ciphertext has 32 bytes of data, with its tag starting at offset 32.
    std::size_t const length = ciphertext.size() - tag_bytes;
    if (plaintext.size() < length)
        return false;
    Chacha_nonce const nonce = chacha_nonce(m_nonce);
    int const result = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr,
        ciphertext.data(), length, ciphertext.data() + length, nullptr, 0, nonce.data(),
        m_key.data());
    if (result != 0)
        return false;
    ++m_nonce;
    return true;
}

bool Noise_cipher_state::encrypt_in_place(QByteArray& buffer)
{
    // encrypt_with_ad would report success here and leave the plaintext as it is, so a missing key
    // is refused first.
    if (!m_has_key)
        return false;
    return encrypt_with_ad({}, writable_bytes(buffer));
}

bool Noise_cipher_state::decrypt_in_place(QByteArray& buffer)
{
    if (!m_has_key || !decrypt_with_ad({}, writable_bytes(buffer)))
        return false;
    buffer.truncate(buffer.size() - tag_bytes);
    return true;
}

} // namespace corvantic::companion
