/*
 * Keeps a secret in one owned buffer by copying it in once, handing it over by exchange so the
 * source ends up empty, and wiping it on clear, reassignment and destruction.
 */
#include "companion/pairing/pairing_secret_buffer.h"

#include "companion/base/secure_bytes.h"

#include <utility>

namespace corvantic::companion {

Pairing_secret_buffer::Pairing_secret_buffer(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        m_bytes = QByteArray(bytes.data(), bytes.size());
}

Pairing_secret_buffer::Pairing_secret_buffer(Pairing_secret_buffer&& other) noexcept
    : m_bytes(std::exchange(other.m_bytes, QByteArray()))
{
}

Pairing_secret_buffer& Pairing_secret_buffer::operator=(Pairing_secret_buffer&& other) noexcept
{
    if (this != &other) {
        // The old secret is wiped first, since the exchange would otherwise drop it unwiped.
        clear();
        m_bytes = std::exchange(other.m_bytes, QByteArray());
    }
    return *this;
}

Pairing_secret_buffer::~Pairing_secret_buffer()
{
    clear();
}

void Pairing_secret_buffer::clear() noexcept
{
    secure_wipe(m_bytes);
}

} // namespace corvantic::companion
