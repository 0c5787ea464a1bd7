/*
 * Makes pairing secrets and checks them. Random bytes become base64url text, and a salted hash of
 * that text is what gets compared later, in constant time. The functions keep no state between
 * calls, so a secret matches only when it is hashed again with the same salt.
 */
#include "companion/pairing/pairing_authority_rules.h"

#include "companion/base/secure_bytes.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <sodium.h>

namespace corvantic::companion {

namespace {

// The same prefix for windows and device credentials; it must never change once devices paired.
constexpr char verifier_prefix[] = "corvantic/pairing/verifier/v001";
// 31 characters plus the terminating NUL, which is hashed too.
static_assert(sizeof verifier_prefix == 32);

constexpr qsizetype maximum_text_bytes = 256;

bool is_base64url_character(QChar c)
{
    char16_t const u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')
        || u == u'-' || u == u'_';
}

} // namespace

bool is_valid_pairing_authority_text(QStringView text)
{
    // The limit counts encoded bytes: 128 two-byte letters fit, 129 make 258 and fail.
    return !text.isEmpty() && !text.contains(QChar(u'\0'))
        && text.toUtf8().size() <= maximum_text_bytes;
}

QByteArray pairing_random_bytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator* const generator = QRandomGenerator::system();
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(generator->generate() & 0xffU);
    return bytes;
}

QString pairing_random_base64url(qsizetype count)
{
    Secure_bytes bytes(pairing_random_bytes(count));
    Secure_bytes text(
        bytes.bytes().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    return QString::fromLatin1(text.bytes());
}

QByteArray decode_exact_base64url(QStringView text, qsizetype count)
{
    // Runs before decoding because the decoder itself would accept '=' padding.
    for (QChar const c : text) {
        if (!is_base64url_character(c))
            return {};
    }
    Secure_bytes latin(text.toLatin1());
    auto decoded = QByteArray::fromBase64Encoding(
        latin.bytes(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // For example, 22 characters give 16 bytes and 43 give 32.
    if (!decoded || decoded.decoded.size() != count) {
        secure_wipe(decoded.decoded);
        return {};
    }
    return std::move(decoded.decoded);
}

QByteArray pairing_secret_verifier(QStringView secret, QByteArrayView salt)
{
    // Hashes the text as spelled, not the bytes it decodes to.
    Secure_bytes text(secret.toUtf8());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(verifier_prefix, sizeof verifier_prefix));
    hash.addData(salt);
    hash.addData(text.bytes());
    return hash.result();
}

bool pairing_verifiers_equal(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    // Two empty arrays count as equal, without handing possibly null pointers to sodium_memcmp.
    return a.isEmpty()
        || sodium_memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0;
}

} // namespace corvantic::companion
