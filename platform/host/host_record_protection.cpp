/*
 * Seals secrets into self-describing byte arrays and opens them again, both under the one key kept
 * in the key file. Both directions validate the request and take their offsets from the same
 * layout function, so writer and reader cannot drift apart. They copy the key into a local while
 * holding the mutex and do the cipher work after releasing it. Only sealing creates a missing key.
 * A failure returns no value and puts its reason into the optional error string.
 */
#include "platform/host/host_record_protection.h"

#include "companion/base/secure_bytes.h"
#include "platform/host/host_key_file.h"

#include <QDir>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QtEndian>

#include <cstring>
#include <limits>
#include <openssl/rand.h>
#include <utility>

namespace corvantic::host {

namespace {

constexpr qsizetype maximum_magic_characters = 32;
constexpr qsizetype iv_bytes = host_key_iv_bytes;
constexpr qsizetype tag_bytes = host_key_tag_bytes;
// Opening accepts exactly this value, so changing it makes the records already on disk unreadable.
constexpr char format_version = 1;
// OpenSSL lengths are ints.
constexpr std::int64_t maximum_cipher_bytes = std::numeric_limits<int>::max() - tag_bytes;

void report(QString* error, QString const& message)
{
    // A null pointer means the caller does not want the message.
    if (error)
        *error = message;
}

// Where the parts of a sealed file lie: after the record's magic and its zero byte.
struct Sealed_layout {
    QByteArray magic; // as written, with its zero byte
    qsizetype magic_bytes = 0;
    qsizetype length_offset = 0;
    qsizetype iv_offset = 0;
    qsizetype payload_offset = 0;
    // Everything but the ciphertext: the header, the IV and the tag.
    qsizetype overhead_bytes = 0;
};

// Derives each offset from the end of the part before it. A six-character magic takes 7 bytes with
// its zero, so the version lies at 7, the length at 8, the IV at 12 and the payload at 24; with
// the 16-byte tag the overhead is 40.
std::optional<Sealed_layout> layout_of(Protected_profile_record_spec const& spec)
{
    if (spec.magic == nullptr)
        return std::nullopt;
    std::size_t const characters = std::strlen(spec.magic);
    if (characters == 0 || characters > maximum_magic_characters)
        return std::nullopt;
    Sealed_layout layout;
    // The extra byte is the string's own terminator, which the copy below takes along as part of
    // the header.
    layout.magic_bytes = static_cast<qsizetype>(characters) + 1;
    layout.magic = QByteArray(spec.magic, layout.magic_bytes);
    layout.length_offset = layout.magic_bytes + 1;
    layout.iv_offset = layout.length_offset + 4;
    layout.payload_offset = layout.iv_offset + iv_bytes;
    layout.overhead_bytes = layout.payload_offset + tag_bytes;
    return layout;
}

// For opening only: it reports a missing key apart from a damaged or exposed one and creates
// nothing.
bool load_key(QString const& path, Host_key& key, QString* error)
{
    switch (read_host_key(path, key)) {
    case Host_key_read::found:
        return true;
    case Host_key_read::missing:
        report(error, QStringLiteral("the protected record key is unavailable"));
        return false;
    case Host_key_read::unreadable:
    case Host_key_read::exposed:
        break;
    }
    report(error, QStringLiteral("the protected record key is unusable"));
    return false;
}

} // namespace

Host_record_protection::Host_record_protection(QString key_directory)
    : m_key_directory(std::move(key_directory))
{
    // A relative base would make the key's place depend on the working directory, so the folder
    // then stays empty.
    if (m_key_directory.isEmpty()) {
        QString const base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        if (!base.isEmpty() && !QDir::isRelativePath(base))
            m_key_directory = base + QStringLiteral("/host_record_protection");
    }
    if (!m_key_directory.isEmpty())
        m_key_directory = QDir::cleanPath(m_key_directory);
}

QString Host_record_protection::key_path() const
{
    // Without a folder the path stays empty too; joining would otherwise name a file in the root
    // directory.
    return m_key_directory.isEmpty() ? QString()
                                     : m_key_directory + QStringLiteral("/record_protection.key");
}

std::optional<QByteArray> Host_record_protection::seal(Protected_profile_record_spec const& spec,
    QByteArrayView secret, QByteArrayView associated_data, QString* error)
{
    std::optional<Sealed_layout> const layout = layout_of(spec);
    if (!layout) {
        report(error, QStringLiteral("protected record request is invalid"));
        return std::nullopt;
    }
    // The names bind in the order of the struct's members, so reordering those would silently swap
    // offsets here and in open().
    auto const [magic, magic_bytes, length_offset, iv_offset, payload_offset, overhead_bytes] =
        *layout;
    std::int64_t const sealed_bytes = overhead_bytes + secret.size();
    // An empty secret is refused because opening demands a length of at least 1. With a
    // six-character magic, 100 secret bytes make 140 sealed bytes to hold against the file limit.
    if (secret.isEmpty() || associated_data.isEmpty() || secret.size() > spec.maximum_secret_bytes
        || secret.size() > maximum_cipher_bytes || sealed_bytes > spec.maximum_file_bytes
        || associated_data.size() > maximum_cipher_bytes) {
        report(error, QStringLiteral("protected record request is invalid"));
        return std::nullopt;
    }
    Host_key key;
    {
        // Held across reading, creating and rereading, so that two first seals cannot both create
        // a key.
        QMutexLocker const lock(&m_key_mutex);
        if (!prepare_owner_only_directory(m_key_directory)) {
            report(error, QStringLiteral("the protected record key folder is unavailable"));
            return std::nullopt;
        }
        // Only a missing key is created. An unreadable or exposed file is left as it is and
        // refused by the second read.
        if (read_host_key(key_path(), key) == Host_key_read::missing
            && !create_host_key(key_path())) {
            report(error, QStringLiteral("the protected record key could not be created"));
            return std::nullopt;
        }
        // A key that is still missing after its creation is as unusable as a damaged one.
        if (read_host_key(key_path(), key) != Host_key_read::found) {
            report(error, QStringLiteral("the protected record key is unusable"));
            return std::nullopt;
        }
    }

    QByteArray sealed(sealed_bytes, '\0');
    std::memcpy(sealed.data(), magic.constData(), magic_bytes);
    sealed[magic_bytes] = format_version;
    qToBigEndian(static_cast<std::uint32_t>(secret.size()), sealed.data() + length_offset);
    auto* const iv = reinterpret_cast<unsigned char*>(sealed.data() + iv_offset);
    // GCM must not see an IV twice under the same key, hence fresh random bytes for each seal.
    if (RAND_bytes(iv, static_cast<int>(iv_bytes)) != 1
        || !host_key_seal(key, QByteArrayView(sealed).sliced(iv_offset, iv_bytes), secret,
            associated_data, sealed.data() + payload_offset)) {
        report(error, QStringLiteral("the protected record could not be sealed"));
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> Host_record_protection::open(Protected_profile_record_spec const& spec,
    QByteArrayView sealed, QByteArrayView associated_data, QString* error)
{
    std::optional<Sealed_layout> const layout = layout_of(spec);
    if (!layout || associated_data.isEmpty() || associated_data.size() > maximum_cipher_bytes) {
        report(error, QStringLiteral("protected record request is invalid"));
        return std::nullopt;
    }
    auto const [magic, magic_bytes, length_offset, iv_offset, payload_offset, overhead_bytes] =
        *layout;
    // The length field is read only once the input is known to hold a whole header; -1 then fails
    // the range check below.
    std::int64_t const length = sealed.size() < overhead_bytes
        ? -1
        : std::int64_t { qFromBigEndian<std::uint32_t>(sealed.data() + length_offset) };
    // The size must match exactly, so a truncated or extended record is refused before the key is
    // read.
    if (sealed.size() < overhead_bytes || sealed.first(magic_bytes) != QByteArrayView(magic)
        || sealed[magic_bytes] != format_version || length < 1 || length > spec.maximum_secret_bytes
        || length > maximum_cipher_bytes || sealed.size() != overhead_bytes + length) {
        report(error, QStringLiteral("the protected record is invalid"));
        return std::nullopt;
    }
    Host_key key;
    {
        QMutexLocker const lock(&m_key_mutex);
        if (!load_key(key_path(), key, error))
            return std::nullopt;
    }
    QByteArray plaintext;
    // What follows the ciphertext is exactly the tag, as the size check above established.
    if (!host_key_open(key, sealed.sliced(iv_offset, iv_bytes),
            sealed.sliced(payload_offset, length), sealed.sliced(payload_offset + length),
            associated_data, plaintext)) {
        // Whatever a failed opening left in the buffer is wiped before it is released.
        secure_wipe(plaintext);
        report(error, QStringLiteral("the protected record could not be opened"));
        return std::nullopt;
    }
    return plaintext;
}

} // namespace corvantic::host
