#include "platform/host/host_record_protection.h"

#include "companion/base/secure_bytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <utility>

namespace corvantic::host {

namespace {

constexpr qsizetype key_bytes = 32;
constexpr qsizetype magic_bytes = 7; // six characters and a zero byte
constexpr qsizetype length_offset = magic_bytes + 1;
constexpr qsizetype iv_offset = length_offset + 4;
constexpr qsizetype iv_bytes = 12;
constexpr qsizetype payload_offset = iv_offset + iv_bytes;
constexpr qsizetype tag_bytes = 16;
constexpr qsizetype overhead_bytes = payload_offset + tag_bytes;
constexpr char format_version = 1;
// OpenSSL lengths are ints.
constexpr std::int64_t maximum_cipher_bytes = std::numeric_limits<int>::max() - tag_bytes;

constexpr QFile::Permissions owner_only_directory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions owner_only_file = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions outside_owner = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

using Key_material = Secure_array<key_bytes>;

struct Cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Cipher_context = std::unique_ptr<EVP_CIPHER_CTX, Cipher_context_deleter>;

void report(QString* error, QString const& message)
{
    if (error)
        *error = message;
}

int length_of(QByteArrayView bytes) noexcept
{
    return static_cast<int>(bytes.size());
}

unsigned char const* bytes_of(QByteArrayView bytes) noexcept
{
    return reinterpret_cast<unsigned char const*>(bytes.data());
}

// The record's magic as written: its six characters and a zero byte.
std::optional<QByteArray> magic_of(Protected_profile_record_spec const& spec)
{
    if (spec.magic == nullptr || std::strlen(spec.magic) != magic_bytes - 1)
        return std::nullopt;
    return QByteArray(spec.magic, magic_bytes);
}

bool sync_descriptor(int descriptor)
{
    int result = 0;
    while ((result = ::fsync(descriptor)) != 0 && errno == EINTR) { }
    return result == 0;
}

bool sync_directory(QString const& directory)
{
    int const descriptor =
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    bool const synced = sync_descriptor(descriptor);
    ::close(descriptor);
    return synced;
}

// The key folder, created owner-only; an existing one is brought back to owner-only.
bool prepare_directory(QString const& directory)
{
    if (directory.isEmpty() || !QDir().mkpath(directory))
        return false;
    QFile::Permissions const mode =
        QFile::permissions(directory) & (owner_only_directory | outside_owner);
    return mode == owner_only_directory || QFile::setPermissions(directory, owner_only_directory);
}

enum class Key_lookup : unsigned char { found, missing, failed };

Key_lookup load_key(QString const& path, Key_material& key, QString* error)
{
    QFile file(path);
    if (!file.exists())
        return Key_lookup::missing;
    if (!file.open(QIODevice::ReadOnly) || (file.permissions() & outside_owner) != 0) {
        report(error, QStringLiteral("the protected record key is unusable"));
        return Key_lookup::failed;
    }
    qint64 const read = file.read(reinterpret_cast<char*>(key.data()), key_bytes);
    char extra = 0;
    if (read != key_bytes || file.read(&extra, 1) != 0) {
        report(error, QStringLiteral("the protected record key is unusable"));
        return Key_lookup::failed;
    }
    return Key_lookup::found;
}

// Writes a fresh key under `path` unless one appeared meanwhile: the first key stays, so nothing
// sealed under it is lost. The key reaches the disk before its name does.
bool create_key(QString const& path, QString* error)
{
    Key_material key;
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    bool written = RAND_bytes(key.data(), static_cast<int>(key_bytes)) == 1 && file.open()
        && file.setPermissions(owner_only_file)
        && file.write(reinterpret_cast<char const*>(key.data()), key_bytes) == key_bytes
        && file.flush() && sync_descriptor(file.handle());
    // A rename never replaces an existing file.
    if (written && file.rename(path)) {
        file.setAutoRemove(false);
        written = sync_directory(QFileInfo(path).path());
    } else if (written) {
        written = QFileInfo::exists(path);
    }
    if (!written)
        report(error, QStringLiteral("the protected record key could not be created"));
    return written;
}

bool seal_with_key(Key_material const& key, QByteArrayView iv, QByteArrayView plaintext,
    QByteArrayView associated_data, char* out)
{
    Cipher_context const context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    auto* const cipher_out = reinterpret_cast<unsigned char*>(out);
    return context
        && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(iv))
        == 1
        && EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(associated_data),
               length_of(associated_data))
        == 1
        && EVP_EncryptUpdate(
               context.get(), cipher_out, &length, bytes_of(plaintext), length_of(plaintext))
        == 1
        && length == plaintext.size()
        && EVP_EncryptFinal_ex(context.get(), cipher_out + length, &final_length) == 1
        && final_length == 0
        && EVP_CIPHER_CTX_ctrl(
               context.get(), EVP_CTRL_GCM_GET_TAG, tag_bytes, cipher_out + plaintext.size())
        == 1;
}

bool open_with_key(Key_material const& key, QByteArrayView iv, QByteArrayView ciphertext,
    QByteArrayView tag, QByteArrayView associated_data, QByteArray& plaintext)
{
    Cipher_context const context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(iv))
            != 1)
        return false;
    int length = 0;
    if (EVP_DecryptUpdate(
            context.get(), nullptr, &length, bytes_of(associated_data), length_of(associated_data))
        != 1)
        return false;
    plaintext.resize(ciphertext.size());
    auto* const out = reinterpret_cast<unsigned char*>(plaintext.data());
    if (EVP_DecryptUpdate(context.get(), out, &length, bytes_of(ciphertext), length_of(ciphertext))
            != 1
        || length != ciphertext.size())
        return false;
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    QByteArray expected_tag = tag.toByteArray();
    int final_length = 0;
    return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_bytes, expected_tag.data())
        == 1
        && EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1
        && final_length == 0;
}

} // namespace

Host_record_protection::Host_record_protection(QString key_directory)
    : m_key_directory(std::move(key_directory))
{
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
    return m_key_directory.isEmpty() ? QString()
                                     : m_key_directory + QStringLiteral("/record_protection.key");
}

std::optional<QByteArray> Host_record_protection::seal(Protected_profile_record_spec const& spec,
    QByteArrayView secret, QByteArrayView associated_data, QString* error)
{
    std::optional<QByteArray> const magic = magic_of(spec);
    std::int64_t const sealed_bytes = overhead_bytes + secret.size();
    if (!magic || secret.isEmpty() || associated_data.isEmpty()
        || secret.size() > spec.maximum_secret_bytes || secret.size() > maximum_cipher_bytes
        || sealed_bytes > spec.maximum_file_bytes
        || associated_data.size() > maximum_cipher_bytes) {
        report(error, QStringLiteral("protected record request is invalid"));
        return std::nullopt;
    }
    Key_material key;
    {
        QMutexLocker const lock(&m_key_mutex);
        if (!prepare_directory(m_key_directory)) {
            report(error, QStringLiteral("the protected record key folder is unavailable"));
            return std::nullopt;
        }
        Key_lookup lookup = load_key(key_path(), key, error);
        if (lookup == Key_lookup::missing) {
            if (!create_key(key_path(), error))
                return std::nullopt;
            lookup = load_key(key_path(), key, error);
        }
        if (lookup != Key_lookup::found) {
            if (lookup == Key_lookup::missing)
                report(error, QStringLiteral("the protected record key is unusable"));
            return std::nullopt;
        }
    }

    QByteArray sealed(sealed_bytes, '\0');
    std::memcpy(sealed.data(), magic->constData(), magic_bytes);
    sealed[magic_bytes] = format_version;
    qToBigEndian(static_cast<std::uint32_t>(secret.size()), sealed.data() + length_offset);
    auto* const iv = reinterpret_cast<unsigned char*>(sealed.data() + iv_offset);
    if (RAND_bytes(iv, static_cast<int>(iv_bytes)) != 1
        || !seal_with_key(key, QByteArrayView(sealed).sliced(iv_offset, iv_bytes), secret,
            associated_data, sealed.data() + payload_offset)) {
        report(error, QStringLiteral("the protected record could not be sealed"));
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> Host_record_protection::open(Protected_profile_record_spec const& spec,
    QByteArrayView sealed, QByteArrayView associated_data, QString* error)
{
    std::optional<QByteArray> const magic = magic_of(spec);
    if (!magic || associated_data.isEmpty() || associated_data.size() > maximum_cipher_bytes) {
        report(error, QStringLiteral("protected record request is invalid"));
        return std::nullopt;
    }
    std::int64_t const length = sealed.size() < overhead_bytes
        ? -1
        : std::int64_t { qFromBigEndian<std::uint32_t>(sealed.data() + length_offset) };
    if (sealed.size() < overhead_bytes || sealed.first(magic_bytes) != QByteArrayView(*magic)
        || sealed[magic_bytes] != format_version || length < 1 || length > spec.maximum_secret_bytes
        || length > maximum_cipher_bytes || sealed.size() != overhead_bytes + length) {
        report(error, QStringLiteral("the protected record is invalid"));
        return std::nullopt;
    }
    Key_material key;
    {
        QMutexLocker const lock(&m_key_mutex);
        Key_lookup const lookup = load_key(key_path(), key, error);
        if (lookup != Key_lookup::found) {
            if (lookup == Key_lookup::missing)
                report(error, QStringLiteral("the protected record key is unavailable"));
            return std::nullopt;
        }
    }
    QByteArray plaintext;
    if (!open_with_key(key, sealed.sliced(iv_offset, iv_bytes),
            sealed.sliced(payload_offset, length), sealed.sliced(payload_offset + length),
            associated_data, plaintext)) {
        secure_wipe(plaintext);
        report(error, QStringLiteral("the protected record could not be opened"));
        return std::nullopt;
    }
    return plaintext;
}

} // namespace corvantic::host
