/*
 * Feeds typed values into an OpenSSL SHA-256 context and returns the 32-byte digest. Integers go
 * in most significant byte first and floats as their bit patterns, so the typed writers do not
 * depend on the host's byte order.
 */
#include "kzr/msdf_text/detail/sha256_writer.h"

#include <bit>
#include <new>
#include <openssl/evp.h>

namespace kzr::msdf_text::detail {

struct Sha256_writer::Private {
    EVP_MD_CTX* context = nullptr;
};

Sha256_writer::Sha256_writer()
    : d(std::make_unique<Private>())
{
    d->context = EVP_MD_CTX_new();
    if (d->context == nullptr || EVP_DigestInit_ex(d->context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256_writer::~Sha256_writer()
{
    EVP_MD_CTX_free(d->context);
}

void Sha256_writer::bytes(const void* data, std::size_t size)
{
    if (size > 0)
        EVP_DigestUpdate(d->context, data, size);
}

void Sha256_writer::u32(std::uint32_t value)
{
    // 0x01020304 is hashed as the bytes 01 02 03 04.
    const std::uint8_t out[4] = { std::uint8_t(value >> 24), std::uint8_t(value >> 16),
        std::uint8_t(value >> 8), std::uint8_t(value) };
    bytes(out, sizeof out);
}

void Sha256_writer::u64(std::uint64_t value)
{
    u32(static_cast<std::uint32_t>(value >> 32));
    u32(static_cast<std::uint32_t>(value));
}

// Hashing the bits makes 0.0 and -0.0 different input.
void Sha256_writer::f32(float value)
{
    u32(std::bit_cast<std::uint32_t>(value));
}

void Sha256_writer::f64(double value)
{
    u64(std::bit_cast<std::uint64_t>(value));
}

// Ends the digest: OpenSSL takes no further updates until the context is initialised again.
std::array<std::uint8_t, 32> Sha256_writer::finish()
{
    std::array<std::uint8_t, 32> digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->context, digest.data(), &length);
    return digest;
}

} // namespace kzr::msdf_text::detail
