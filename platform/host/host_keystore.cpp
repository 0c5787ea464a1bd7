/*
 * Implements the keystore functions on top of key files: an alias is checked, turned into a path
 * in an owner-only folder, and its key loaded for the length of one call. Sealing draws a fresh iv
 * and returns it with the ciphertext and tag; opening needs all of these and the same associated
 * data. The folder setting sits behind a mutex and the locked flag is atomic, and no key is cached
 * between calls.
 */
#include "platform/host/host_keystore.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/platform_keystore.h"
#include "platform/host/host_key_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <atomic>
#include <limits>
#include <openssl/rand.h>

// Host stand-in for the Android Keystore. Failures carry the texts the JNI layer reports for the
// same situation: an unusable key folder is a failed keystore load, a missing or damaged key file
// a key lookup that returned nothing, a key file others can read an exportable key, and a failed
// cipher operation (a wrong key, context or tag included) a failed cipher call.
namespace corvantic::host {

namespace {

namespace detail = companion::detail;

constexpr qsizetype maximum_alias_bytes = 128;
// Byte arrays handed to the platform are indexed by signed 32-bit lengths.
constexpr std::int64_t maximum_platform_bytes = std::numeric_limits<std::int32_t>::max();

QMutex directory_mutex;
QString configured_directory; // guarded by directory_mutex
// Consulted only when opening a secret; sealing, generating, looking up and deleting go on while
// it is set.
std::atomic<bool> keystore_locked { false };

// Callers may pass null when they don't want the text.
void report(QString* error, QString const& message)
{
    if (error)
        *error = message;
}

// Aliases are fixed ASCII names; anything else could point the key file elsewhere.
bool is_valid_alias(QByteArrayView alias) noexcept
{
    if (alias.isEmpty() || alias.size() > maximum_alias_bytes)
        return false;
    // No slash is allowed, so an alias cannot leave the key folder: "a.b-1" passes, "a/b" does
    // not.
    for (char const c : alias) {
        bool const allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    // Refuses "." and ".." along with other names that start with a dot.
    return alias.front() != '.';
}

// The key folder, created owner-only; an existing one is brought back to owner-only.
std::optional<QString> open_key_directory(QString* error)
{
    // The folder is empty when no usable location was found; preparing it then fails and gives the
    // same error.
    QString const directory = host_keystore_directory();
    if (!prepare_owner_only_directory(directory)) {
        report(error, QStringLiteral("Android Keystore static call failed"));
        return std::nullopt;
    }
    return directory;
}

// Each operation that needs a key file passes through here, so even asking whether a key exists
// creates the folder. The alias is checked first, and a bad one leaves the disk untouched.
std::optional<QString> key_file_path(QByteArrayView alias, QString* error)
{
    if (!is_valid_alias(alias)) {
        report(error, QStringLiteral("Android Keystore string is unavailable"));
        return std::nullopt;
    }
    std::optional<QString> const directory = open_key_directory(error);
    if (!directory)
        return std::nullopt;
    // The alias "a1" becomes "a1.key" in the folder. Latin-1 loses nothing, as the check let only
    // ASCII through.
    return *directory + u'/' + QString::fromLatin1(alias) + QStringLiteral(".key");
}

bool load_key(QByteArrayView alias, Host_key& key, QString* error)
{
    std::optional<QString> const path = key_file_path(alias, error);
    if (!path)
        return false;
    switch (read_host_key(*path, key)) {
    case Host_key_read::found:
        return true;
    case Host_key_read::exposed:
        report(error, QStringLiteral("Android Keystore key is exportable"));
        return false;
    case Host_key_read::missing:
    case Host_key_read::unreadable:
        break;
    }
    report(error, QStringLiteral("Android Keystore returned no object"));
    return false;
}

bool fits_platform(QByteArrayView bytes, QString* error)
{
    // The maximum itself is refused too, so the largest accepted size is 2147483646 bytes. This
    // bound is what keeps the conversion to OpenSSL's int lengths exact.
    if (bytes.size() >= maximum_platform_bytes) {
        report(error, QStringLiteral("Android Keystore data is too large"));
        return false;
    }
    return true;
}

bool seal_with_key(Host_key const& key, QByteArrayView plaintext, QByteArrayView associated_data,
    detail::Platform_sealed_secret& sealed)
{
    // Both buffers get their full size first because they are filled through raw pointers. The
    // second has room for the tag behind the ciphertext.
    sealed.iv.resize(detail::platform_keystore_iv_bytes);
    sealed.ciphertext_and_tag.resize(plaintext.size() + detail::platform_keystore_tag_bytes);
    // A new random iv for each seal, as GCM requires. If the random source fails, nothing is
    // encrypted.
    return RAND_bytes(reinterpret_cast<unsigned char*>(sealed.iv.data()),
               static_cast<int>(sealed.iv.size()))
        == 1
        && host_key_seal(
            key, sealed.iv, plaintext, associated_data, sealed.ciphertext_and_tag.data());
}

} // namespace

void set_host_keystore_directory(QString const& directory)
{
    QMutexLocker const lock(&directory_mutex);
    configured_directory = directory;
}

void set_host_keystore_locked(bool locked)
{
    keystore_locked.store(locked);
}

QString host_keystore_directory()
{
    {
        QMutexLocker const lock(&directory_mutex);
        // A configured folder wins; setting an empty one brings back the default.
        if (!configured_directory.isEmpty())
            return QDir::cleanPath(configured_directory);
    }
    QString const base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // A relative base would depend on the working directory, so keys could seem to vanish between
    // runs. The empty result makes later key operations fail instead.
    if (base.isEmpty() || QDir::isRelativePath(base))
        return {};
    return QDir::cleanPath(base + QStringLiteral("/host_keystore"));
}

} // namespace corvantic::host

namespace corvantic::companion::detail {

using host::Host_key;

// No value means that the alias or the folder could not be used, false that there is no such file.
// True says only that the file exists: a damaged or exposed one also counts.
std::optional<bool> platform_keystore_contains_key(QByteArrayView alias, QString* error)
{
    std::optional<QString> const path = host::key_file_path(alias, error);
    if (!path)
        return std::nullopt;
    return QFileInfo::exists(*path);
}

// Generating again for the same alias succeeds and keeps the existing key.
bool platform_keystore_generate_key(QByteArrayView alias, QString* error)
{
    std::optional<QString> const path = host::key_file_path(alias, error);
    if (!path)
        return false;
    // The key reaches the disk before its name does, and the name before anything is sealed
    // with it: otherwise a power loss could keep sealed secrets and lose their key.
    bool const written = host::create_host_key(*path);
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
    // A key that is already gone counts as deleted, so repeating the call succeeds.
    if (QFileInfo::exists(*path) && !QFile::remove(*path)) {
        host::report(error, QStringLiteral("Android Keystore void call failed"));
        return false;
    }
    return true;
}

std::optional<Platform_sealed_secret> platform_keystore_seal(
    QByteArrayView alias, QByteArrayView plaintext, QByteArrayView associated_data, QString* error)
{
    // Sizes are checked before the key is loaded, so oversized input never brings key bytes into
    // memory.
    if (!host::fits_platform(plaintext, error) || !host::fits_platform(associated_data, error))
        return std::nullopt;
    Host_key key;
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
    std::int64_t maximum_plaintext_bytes, QString* error, Platform_keystore_failure* failure)
{
    // Set first so that the later returns need not touch it. It also stays `other` on success, so
    // it means something only when no value is returned.
    if (failure)
        *failure = Platform_keystore_failure::other;
    // Tested ahead of the arguments: while locked, even an invalid alias is reported as locked.
    if (host::keystore_locked.load()) {
        if (failure)
            *failure = Platform_keystore_failure::locked;
        host::report(error, QStringLiteral("Android Keystore is locked"));
        return std::nullopt;
    }
    if (!host::fits_platform(ciphertext_and_tag, error)
        || !host::fits_platform(associated_data, error))
        return std::nullopt;
    Host_key key;
    if (!host::load_key(alias, key, error))
        return std::nullopt;
    // The lower bound keeps the subtraction below from going negative. Input of exactly the tag's
    // length is allowed and stands for an empty plaintext.
    if (iv.size() != platform_keystore_iv_bytes
        || ciphertext_and_tag.size() < platform_keystore_tag_bytes) {
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return std::nullopt;
    }
    // The tag is the tail of the input: with 16 bytes of tag, 21 bytes split into 5 of ciphertext
    // and the tag.
    qsizetype const ciphertext_bytes = ciphertext_and_tag.size() - platform_keystore_tag_bytes;
    // GCM plaintext is as long as its ciphertext, so the caller's limit can be applied before
    // anything is decrypted or allocated.
    if (ciphertext_bytes > maximum_plaintext_bytes) {
        host::report(error, QStringLiteral("Android Keystore data is too large"));
        return std::nullopt;
    }
    QByteArray plaintext;
    if (!host::host_key_open(key, iv, ciphertext_and_tag.first(ciphertext_bytes),
            ciphertext_and_tag.sliced(ciphertext_bytes), associated_data, plaintext)) {
        // A failed open may leave decrypted but unverified bytes here, which are wiped before the
        // buffer is released.
        secure_wipe(plaintext);
        host::report(error, QStringLiteral("Android Keystore object call failed"));
        return std::nullopt;
    }
    return plaintext;
}

} // namespace corvantic::companion::detail
