#include "platform/host/host_keystore.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/platform_keystore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

// Host stand-in for the Android Keystore. Failures carry the texts the JNI layer reports for the
// same situation: an unusable key folder is a failed keystore load, a missing or damaged key file
// a key lookup that returned nothing, a key file others can read an exportable key, and a failed
// cipher operation (a wrong key, context or tag included) a failed cipher call.
namespace corvantic::host {

namespace {

namespace detail = companion::detail;

constexpr qsizetype key_bytes = 32;
constexpr qsizetype maximum_alias_bytes = 128;
// Byte arrays handed to the platform are indexed by signed 32-bit lengths.
constexpr std::int64_t maximum_platform_bytes = std::numeric_limits<std::int32_t>::max();

constexpr QFile::Permissions owner_only_directory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions owner_only_file = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions outside_owner = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

QMutex directory_mutex;
QString configured_directory; // guarded by directory_mutex

void report(QString* error, QString const& message)
{
    if (error)
        *error = message;
}

// Key bytes that are wiped whatever way the scope is left.
using Key_material = Secure_array<key_bytes>;

struct Cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Cipher_context = std::unique_ptr<EVP_CIPHER_CTX, Cipher_context_deleter>;

// Aliases are fixed ASCII names; anything else could point the key file elsewhere.
bool is_valid_alias(QByteArrayView alias) noexcept
{
    if (alias.isEmpty() || alias.size() > maximum_alias_bytes)
        return false;
    for (char const c : alias) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return alias.front() != '.';
}

bool sync_descriptor(int descriptor)
{
    int result = 0;
    while ((result = ::fsync(descriptor)) != 0 && errno == EINTR) { }
    return result == 0;
}

// Makes the entries of a folder durable: the names of files renamed or created in it.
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

// The outermost folder of `directory` that does not exist yet, or empty when it exists.
QString outermost_missing(QString const& directory)
{
    QString missing;
    for (QString current = directory; !QFileInfo::exists(current);) {
        missing = current;
        QString const parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

// Creates the folder so that it survives a power loss: each new level is synced into its parent.
bool make_durable_path(QString const& directory)
{
    QString const first_new = outermost_missing(directory);
    if (first_new.isEmpty())
        return QFileInfo(directory).isDir();
    if (!QDir().mkpath(directory))
        return false;
    for (QString level = directory;; level = QFileInfo(level).path()) {
        if (!sync_directory(QFileInfo(level).path()))
            return false;
        if (level == first_new)
            return true;
    }
}

// The key folder, created owner-only; an existing one is brought back to owner-only.
std::optional<QString> open_key_directory(QString* error)
{
    QString const directory = host_keystore_directory();
    bool usable = !directory.isEmpty() && make_durable_path(directory);
    QFile::Permissions const mode =
        QFile::permissions(directory) & (owner_only_directory | outside_owner);
    if (usable && mode != owner_only_directory)
        usable = QFile::setPermissions(directory, owner_only_directory);
    if (!usable) {
        report(error, QStringLiteral("Android Keystore static call failed"));
        return std::nullopt;
    }
    return directory;
}

std::optional<QString> key_file_path(QByteArrayView alias, QString* error)
{
    if (!is_valid_alias(alias)) {
        report(error, QStringLiteral("Android Keystore string is unavailable"));
        return std::nullopt;
    }
    std::optional<QString> const directory = open_key_directory(error);
    if (!directory)
        return std::nullopt;
    return *directory + u'/' + QString::fromLatin1(alias) + QStringLiteral(".key");
}

bool load_key(QByteArrayView alias, Key_material& key, QString* error)
{
    std::optional<QString> const path = key_file_path(alias, error);
    if (!path)
        return false;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        report(error, QStringLiteral("Android Keystore returned no object"));
        return false;
    }
    if ((file.permissions() & outside_owner) != 0) {
        report(error, QStringLiteral("Android Keystore key is exportable"));
        return false;
    }
    qint64 const read = file.read(reinterpret_cast<char*>(key.data()), key_bytes);
    char extra = 0;
    if (read != key_bytes || file.read(&extra, 1) != 0) {
        report(error, QStringLiteral("Android Keystore returned no object"));
        return false;
    }
    return true;
}

bool fits_platform(QByteArrayView bytes, QString* error)
{
    if (bytes.size() >= maximum_platform_bytes) {
        report(error, QStringLiteral("Android Keystore data is too large"));
        return false;
    }
    return true;
}

int platform_length(QByteArrayView bytes) noexcept
{
    return static_cast<int>(bytes.size());
}

unsigned char const* platform_data(QByteArrayView bytes) noexcept
{
    return reinterpret_cast<unsigned char const*>(bytes.data());
}

bool seal_with_key(Key_material const& key, QByteArrayView plaintext,
    QByteArrayView associated_data, detail::Platform_sealed_secret& sealed)
{
    sealed.iv.resize(detail::platform_keystore_iv_bytes);
    auto* iv = reinterpret_cast<unsigned char*>(sealed.iv.data());
    if (RAND_bytes(iv, platform_length(sealed.iv)) != 1)
        return false;
    Cipher_context const context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv) != 1)
        return false;
    int length = 0;
    if (EVP_EncryptUpdate(context.get(), nullptr, &length, platform_data(associated_data),
            platform_length(associated_data))
        != 1)
        return false;
    qsizetype const size = plaintext.size();
    sealed.ciphertext_and_tag.resize(size + detail::platform_keystore_tag_bytes);
    auto* out = reinterpret_cast<unsigned char*>(sealed.ciphertext_and_tag.data());
    if (EVP_EncryptUpdate(
            context.get(), out, &length, platform_data(plaintext), platform_length(plaintext))
            != 1
        || length != size)
        return false;
    int final_length = 0;
    return EVP_EncryptFinal_ex(context.get(), out + size, &final_length) == 1 && final_length == 0
        && EVP_CIPHER_CTX_ctrl(
               context.get(), EVP_CTRL_GCM_GET_TAG, detail::platform_keystore_tag_bytes, out + size)
        == 1;
}

bool open_with_key(Key_material const& key, QByteArrayView iv, QByteArrayView ciphertext,
    QByteArrayView tag, QByteArrayView associated_data, QByteArray& plaintext)
{
    Cipher_context const context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, platform_length(iv), nullptr)
            != 1
        || EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), platform_data(iv)) != 1)
        return false;
    int length = 0;
    if (EVP_DecryptUpdate(context.get(), nullptr, &length, platform_data(associated_data),
            platform_length(associated_data))
        != 1)
        return false;
    plaintext.resize(ciphertext.size());
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    if (EVP_DecryptUpdate(
            context.get(), out, &length, platform_data(ciphertext), platform_length(ciphertext))
            != 1
        || length != ciphertext.size())
        return false;
    // OpenSSL takes the expected tag through a non-const pointer but only reads it.
    QByteArray expected_tag = tag.toByteArray();
    int final_length = 0;
    return EVP_CIPHER_CTX_ctrl(
               context.get(), EVP_CTRL_GCM_SET_TAG, platform_length(tag), expected_tag.data())
        == 1
        && EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1
        && final_length == 0;
}

} // namespace

void set_host_keystore_directory(QString const& directory)
{
    QMutexLocker const lock(&directory_mutex);
    configured_directory = directory;
}

QString host_keystore_directory()
{
    {
        QMutexLocker const lock(&directory_mutex);
        if (!configured_directory.isEmpty())
            return QDir::cleanPath(configured_directory);
    }
    QString const base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty() || QDir::isRelativePath(base))
        return {};
    return QDir::cleanPath(base + QStringLiteral("/host_keystore"));
}

} // namespace corvantic::host

namespace corvantic::companion::detail {

using host::Key_material;
using host::key_bytes;

std::optional<bool> platform_keystore_contains_key(QByteArrayView alias, QString* error)
{
    std::optional<QString> const path = host::key_file_path(alias, error);
    if (!path)
        return std::nullopt;
    return QFileInfo::exists(*path);
}

bool platform_keystore_generate_key(QByteArrayView alias, QString* error)
{
    std::optional<QString> const path = host::key_file_path(alias, error);
    if (!path)
        return false;
    Key_material key;
    QTemporaryFile file(*path + QStringLiteral(".XXXXXX"));
    // The key reaches the disk before its name does, and the name before anything is sealed
    // with it: otherwise a power loss could keep sealed secrets and lose their key.
    bool written = RAND_bytes(key.data(), static_cast<int>(key_bytes)) == 1 && file.open()
        && file.setPermissions(host::owner_only_file)
        && file.write(reinterpret_cast<char const*>(key.data()), key_bytes) == key_bytes
        && file.flush() && host::sync_descriptor(file.handle());
    // A rename never replaces an existing file: the first key created under an alias stays.
    if (written && file.rename(*path)) {
        file.setAutoRemove(false); // it would remove the key under its new name
        written = host::sync_directory(QFileInfo(*path).path());
    } else if (written) {
        written = QFileInfo::exists(*path);
    }
    if (!written) {
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return false;
    }
    return true;
}

bool platform_keystore_delete_key(QByteArrayView alias, QString* error)
{
    std::optional<QString> const path = host::key_file_path(alias, error);
    if (!path)
        return false;
    if (QFileInfo::exists(*path) && !QFile::remove(*path)) {
        host::report(error, QStringLiteral("Android Keystore void call failed"));
        return false;
    }
    return true;
}

std::optional<Platform_sealed_secret> platform_keystore_seal(
    QByteArrayView alias, QByteArrayView plaintext, QByteArrayView associated_data, QString* error)
{
    if (!host::fits_platform(plaintext, error) || !host::fits_platform(associated_data, error))
        return std::nullopt;
    Key_material key;
    if (!host::load_key(alias, key, error))
        return std::nullopt;
    Platform_sealed_secret sealed;
    if (!host::seal_with_key(key, plaintext, associated_data, sealed)) {
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return std::nullopt;
    }
    return sealed;
}

std::optional<QByteArray> platform_keystore_open(QByteArrayView alias, QByteArrayView iv,
    QByteArrayView ciphertext_and_tag, QByteArrayView associated_data,
    std::int64_t maximum_plaintext_bytes, QString* error)
{
    if (!host::fits_platform(ciphertext_and_tag, error)
        || !host::fits_platform(associated_data, error))
        return std::nullopt;
    Key_material key;
    if (!host::load_key(alias, key, error))
        return std::nullopt;
    if (iv.size() != platform_keystore_iv_bytes
        || ciphertext_and_tag.size() < platform_keystore_tag_bytes) {
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return std::nullopt;
    }
    qsizetype const ciphertext_bytes = ciphertext_and_tag.size() - platform_keystore_tag_bytes;
    if (ciphertext_bytes > maximum_plaintext_bytes) {
        host::report(error, QStringLiteral("Android Keystore data is too large"));
        return std::nullopt;
    }
    QByteArray plaintext;
    if (!host::open_with_key(key, iv, ciphertext_and_tag.first(ciphertext_bytes),
            ciphertext_and_tag.sliced(ciphertext_bytes), associated_data, plaintext)) {
        secure_wipe(plaintext);
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return std::nullopt;
    }
    return plaintext;
}

} // namespace corvantic::companion::detail
