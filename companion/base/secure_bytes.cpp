/*
 * The array and string overloads clear the buffer through the raw one while they are its sole
 * holder, then leave their argument null; a size of zero touches nothing.
 */
#include "companion/base/secure_bytes.h"

#include <sodium.h>

namespace corvantic {

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (size > 0)
        sodium_memzero(data, size);
}

void secure_wipe(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty() && bytes.isDetached())
        secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes = QByteArray();
}

void secure_wipe(QString& text) noexcept
{
    if (!text.isEmpty() && text.isDetached())
        secure_wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

} // namespace corvantic
