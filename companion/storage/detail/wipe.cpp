/*
 * Empties a secret buffer after OPENSSL_cleanse, whose writes the compiler may not drop as dead
 * stores.
 */
#include "companion/storage/detail/wipe.h"

#include <openssl/crypto.h>

namespace corvantic::detail {

void wipe_bytes(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

} // namespace corvantic::detail
