/*
 * Hashes an image's shape and pixels into the name under which the cache stores it, or returns
 * empty bytes when the hash state cannot be set up.
 */
#include "companion/canvas/terminal_image_cache.h"

#include <QtEndian>

#include <memory>
#include <xxhash.h>

namespace corvantic::terminal_images {

QByteArray pixel_content_hash(QImage const& image)
{
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(
        XXH3_createState(), &XXH3_freeState);
    if (!state || XXH3_128bits_reset(state.get()) != XXH_OK)
        return {};
    // The shape is hashed first because equal bytes can form different images, such as 2 by 8 and
    // 4 by 4 pixels.
    unsigned char head[12];
    qToBigEndian(static_cast<quint32>(image.width()), head);
    qToBigEndian(static_cast<quint32>(image.height()), head + 4);
    qToBigEndian(static_cast<quint32>(image.format()), head + 8);
    XXH3_128bits_update(state.get(), head, sizeof head);
    XXH3_128bits_update(state.get(), image.constBits(), static_cast<size_t>(image.sizeInBytes()));
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
    return QByteArray(reinterpret_cast<char const*>(canonical.digest), sizeof canonical.digest);
}

} // namespace corvantic::terminal_images
