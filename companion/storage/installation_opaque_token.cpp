/*
 * Turns the first 20 digest bytes into 32 base32 characters and tests text for that form, by
 * length and alphabet alone.
 */
#include "companion/storage/installation_opaque_token.h"

namespace corvantic {

namespace {

constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr int bits_per_character = 5;

} // namespace

QString encode_installation_opaque_token(QByteArrayView digest)
{
    if (digest.size() < installation_opaque_token_digest_bytes)
        return {};
    QString token;
    token.reserve(installation_opaque_token_length);
    unsigned buffer = 0;
    int buffered_bits = 0;
    for (char const byte : digest.first(installation_opaque_token_digest_bytes)) {
        buffer = (buffer << 8) | static_cast<unsigned char>(byte);
        buffered_bits += 8;
        // Up to 4 bits wait from the byte before, so 8 to 12 are pending here and one or two
        // characters come out. A first byte 0xff gives 31, the character '7', and leaves 3 bits.
        // Bits already used stay higher in `buffer`; the mask drops them.
        while (buffered_bits >= bits_per_character) {
            buffered_bits -= bits_per_character;
            token.append(QLatin1Char(alphabet[(buffer >> buffered_bits) & 0x1fU]));
        }
    }
    // 160 bits are exactly 32 characters: nothing is left over.
    return token;
}

bool installation_opaque_token(QStringView view) noexcept
{
    if (view.size() != installation_opaque_token_length)
        return false;
    for (QChar const c : view) {
        bool const allowed = (c >= u'a' && c <= u'z') || (c >= u'2' && c <= u'7');
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace corvantic
