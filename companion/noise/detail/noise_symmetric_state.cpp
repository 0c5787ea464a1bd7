/*
 * Carries the running secrets of a handshake forward: a chaining key, a transcript hash and the
 * cipher keyed from them. Key mixing replaces the chaining key and rekeys the cipher, while
 * payloads are bound to the hash as associated data and then hashed in themselves. Both sides must
 * therefore make matching calls in the same order with the same bytes, or the next decryption
 * fails. The final split turns the last chaining key into two transport keys.
 */
#include "companion/noise/detail/noise_symmetric_state.h"

#include <algorithm>
#include <sodium.h>

namespace corvantic::companion::detail {

namespace {

std::span<unsigned char const> bytes_of(QByteArrayView view) noexcept
{
    return { reinterpret_cast<unsigned char const*>(view.data()),
        static_cast<std::size_t>(view.size()) };
}

// HMAC-SHA256 over the concatenation of up to two inputs.
void hmac(std::span<unsigned char const> key, std::span<unsigned char const> first,
    std::span<unsigned char const> second,
    std::span<unsigned char, noise_hash_bytes> output) noexcept
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, first.data(), first.size());
    crypto_auth_hmacsha256_update(&state, second.data(), second.size());
    crypto_auth_hmacsha256_final(&state, output.data());
    secure_wipe(&state, sizeof state);
}

// The framework's HKDF with two or three outputs; the outputs may alias the chaining key.
void hkdf(std::span<unsigned char const, noise_hash_bytes> chaining_key,
    std::span<unsigned char const> input_key_material, Noise_key& output_1, Noise_key& output_2,
    Noise_key* output_3 = nullptr) noexcept
{
    Noise_key temporary_key;
    // The chaining key is read here and nowhere later, so writing the outputs at the end may
    // overwrite it.
    hmac(chaining_key, input_key_material, {}, temporary_key.span());
    static constexpr unsigned char one = 1, two = 2, three = 3;
    Noise_key first, second;
    hmac(temporary_key.span(), { &one, 1 }, {}, first.span());
    // Each output feeds the next one: the second is the HMAC of the first followed by the byte 2,
    // the third that of the second followed by 3.
    hmac(temporary_key.span(), first.span(), { &two, 1 }, second.span());
    if (output_3)
        hmac(temporary_key.span(), second.span(), { &three, 1 }, output_3->span());
    output_1.assign(first.span());
    output_2.assign(second.span());
}

} // namespace

Noise_symmetric_state::Noise_symmetric_state(QByteArrayView protocol_name) noexcept
{
    auto const name = bytes_of(protocol_name);
    // A name of up to 32 bytes is used as it is, and the zeros already in m_hash pad it; a longer
    // one, such as a 36-byte name, is hashed down to 32.
    if (name.size() <= noise_hash_bytes)
        std::copy(name.begin(), name.end(), m_hash.begin());
    else
        crypto_hash_sha256(m_hash.data(), name.data(), name.size());
    m_chaining_key.assign(m_hash);
}

void Noise_symmetric_state::mix_key(std::span<unsigned char const> input_key_material) noexcept
{
    Noise_key key;
    hkdf(m_chaining_key.span(), input_key_material, m_chaining_key, key);
    m_cipher.initialize_key(key.span());
}

void Noise_symmetric_state::mix_hash(std::span<unsigned char const> data) noexcept
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, m_hash.data(), m_hash.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, m_hash.data());
}

void Noise_symmetric_state::mix_key_and_hash(
    std::span<unsigned char const> input_key_material) noexcept
{
    Noise_key hash_input, key;
    // The middle output goes into the hash and the third becomes the cipher key, so the hash
    // depends on the secret too.
    hkdf(m_chaining_key.span(), input_key_material, m_chaining_key, hash_input, &key);
    mix_hash(hash_input.span());
    m_cipher.initialize_key(key.span());
}

bool Noise_symmetric_state::encrypt_and_hash(QByteArrayView plaintext, QByteArray& message)
{
    qsizetype const start = message.size();
    // Room for the tag up front: growing later would leave a copy of the payload behind.
    message.reserve(start + plaintext.size() + Noise_cipher_state::tag_bytes);
    message.append(plaintext);
    if (m_cipher.has_key()) {
        message.append(Noise_cipher_state::tag_bytes, '\0');
        std::span<unsigned char> const buffer(
            reinterpret_cast<unsigned char*>(message.data()) + start,
            static_cast<std::size_t>(message.size() - start));
        // The hash as it stood before this payload is the associated data; it moves on only
        // afterwards, as in decrypt_and_hash.
        if (!m_cipher.encrypt_with_ad(m_hash, buffer))
            return false;
    }
    // Mixes just what was appended, tag included; bytes before start, such as a public key, are
    // the caller's to mix.
    mix_hash(bytes_of(QByteArrayView(message).sliced(start)));
    return true;
}

bool Noise_symmetric_state::decrypt_and_hash(QByteArrayView ciphertext, QByteArray& plaintext)
{
    // Decryption works in this copy, because the untouched ciphertext is still needed for the hash
    // below.
    plaintext = ciphertext.toByteArray();
    if (m_cipher.has_key()) {
        std::span<unsigned char> const buffer(reinterpret_cast<unsigned char*>(plaintext.data()),
            static_cast<std::size_t>(plaintext.size()));
        if (!m_cipher.decrypt_with_ad(m_hash, buffer))
            return false;
        plaintext.truncate(plaintext.size() - Noise_cipher_state::tag_bytes);
    }
    mix_hash(bytes_of(ciphertext));
    return true;
}

void Noise_symmetric_state::split(Noise_cipher_state& first, Noise_cipher_state& second) noexcept
{
    Noise_key first_key, second_key;
    hkdf(m_chaining_key.span(), {}, first_key, second_key);
    first.initialize_key(first_key.span());
    second.initialize_key(second_key.span());
}

} // namespace corvantic::companion::detail
