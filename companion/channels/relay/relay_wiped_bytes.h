#pragma once

#include <QByteArray>

#include <sodium.h>

namespace corvantic::companion {

// Zero-fills bytes this code owns and releases them. Bytes still shared with someone (a
// receiver that kept a message) are only released: they are that holder's now.
inline void wipe_and_release(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes = QByteArray();
}

} // namespace corvantic::companion
