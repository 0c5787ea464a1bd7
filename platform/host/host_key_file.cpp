/*
 * Keeps single AES-256-GCM keys in files and encrypts and decrypts with them through OpenSSL. The
 * folder has to be prepared first, since creating a key only writes into an existing one. A new
 * key is written to a temporary file, synced, renamed into place, and the folder synced after
 * that. Sealing puts the tag right behind the ciphertext, while opening takes the two as separate
 * views.
 */
#include "platform/host/host_key_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace corvantic::host {

namespace {

constexpr QFile::Permissions owner_only_directory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions owner_only_file = QFile::ReadOwner | QFile::WriteOwner;
// The group and other bits. A key file with even one of them set is treated as exposed.
constexpr QFile::Permissions outside_owner = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

struct Cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using Cipher_context = std::unique_ptr<EVP_CIPHER_CTX, Cipher_context_deleter>;

// OpenSSL lengths are ints; callers keep their inputs below that.
int length_of(QByteArrayView bytes) noexcept
{
    return static_cast<int>(bytes.size());
}

unsigned char const* bytes_of(QByteArrayView bytes) noexcept
{
    return reinterpret_cast<unsigned char const*>(bytes.data());
}

bool sync_descriptor(int descriptor)
{
    int result = 0;
    // A signal can interrupt fsync before it finishes, so only EINTR is retried; other errors end
    // the loop and are reported.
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
    // Climbs until a folder exists. With only "/a" present, "/a/b/c" is noted first, then "/a/b",
    // and "/a/b" is returned. The parent check stops the climb where a path is its own parent.
    for (QString current = directory; !QFileInfo::exists(current);) {
        missing = current;
        QString const parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

bool make_durable_path(QString const& directory)
{
    QString const first_new = outermost_missing(directory);
    // Nothing is missing, but the path may name a plain file, which is refused.
    if (first_new.isEmpty())
        return QFileInfo(directory).isDir();
    if (!QDir().mkpath(directory))
        return false;
    // A new folder's name is stored in its parent, so each parent is synced. For "/a/b/c" with
    // "/a/b" the first new level, this syncs "/a/b" and then "/a", and stops there.
    for (QString level = directory;; level = QFileInfo(level).path()) {
        if (!sync_directory(QFileInfo(level).path()))
            return false;
        if (level == first_new)
            return true;
    }
}

} // namespace

bool prepare_owner_only_directory(QString const& directory)
{
    if (directory.isEmpty() || !make_durable_path(directory))
        return false;
    // Qt also reports flags for the current user; the mask drops them so that mode 0700 compares
    // equal and needs no change. Mode 0750 keeps its group bits, differs, and is set back.
    QFile::Permissions const mode =
        QFile::permissions(directory) & (owner_only_directory | outside_owner);
    return mode == owner_only_directory || QFile::setPermissions(directory, owner_only_directory);
}

Host_key_read read_host_key(QString const& path, Host_key& key)
{
    QFile file(path);
    if (!file.exists())
        return Host_key_read::missing;
    if (!file.open(QIODevice::ReadOnly))
        return Host_key_read::unreadable;
    // Checked before the bytes are read, so an exposed key never gets into `key`.
    if ((file.permissions() & outside_owner) != 0)
        return Host_key_read::exposed;
    qint64 const read = file.read(reinterpret_cast<char*>(key.data()), host_key_bytes);
    // Reading one byte more catches files that are too long: 33 bytes fill the key and then yield
    // an extra one, 31 already fail the first test. `key` may hold bytes after such a failure, so
    // use it only on `found`.
    char extra = 0;
    if (read != host_key_bytes || file.read(&extra, 1) != 0)
        return Host_key_read::unreadable;
    return Host_key_read::found;
}

bool create_host_key(QString const& path)
{
    Host_key key;
    // The temporary file sits beside the target, so the rename stays within one folder, and its
    // random ending keeps two creators from writing to the same file.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    // The order matters: permissions are narrowed before key bytes are written, and flush hands
    // Qt's buffer to the system before fsync, which would otherwise miss it.
    bool written = RAND_bytes(key.data(), static_cast<int>(host_key_bytes)) == 1 && file.open()
        && file.setPermissions(owner_only_file)
        && file.write(reinterpret_cast<char const*>(key.data()), host_key_bytes) == host_key_bytes
        && file.flush() && sync_descriptor(file.handle());
    // A rename never replaces an existing file.
    if (written && file.rename(path)) {
        file.setAutoRemove(false); // it would remove the key under its new name
        written = sync_directory(QFileInfo(path).path());
    } else if (written) {
        // The rename failed. If a key is now at the path, for example from another creator, that
        // one counts as success, and the temporary file is removed when `file` goes out of scope.
        written = QFileInfo::exists(path);
    }
    return written;
}

bool host_key_seal(Host_key const& key, QByteArrayView iv, QByteArrayView plaintext,
    QByteArrayView associated_data, char* out)
{
    // The caller must bring a different iv for each message under the same key; GCM loses its
    // protection when one is repeated.
    if (iv.size() != host_key_iv_bytes)
        return false;
    Cipher_context const context(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    auto* const cipher_out = reinterpret_cast<unsigned char*>(out);
    // The chain stops at the first failing step. The update with a null output only authenticates
    // the associated data. GCM adds no padding, so 5 bytes of plaintext give 5 of ciphertext, the
    // final step adds none, and the 16-byte tag goes to offset 5, which means `out` needs 21
    // bytes.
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
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, host_key_tag_bytes,
               cipher_out + plaintext.size())
        == 1;
}

bool host_key_open(Host_key const& key, QByteArrayView iv, QByteArrayView ciphertext,
    QByteArrayView tag, QByteArrayView associated_data, QByteArray& plaintext)
{
    if (iv.size() != host_key_iv_bytes || tag.size() != host_key_tag_bytes)
        return false;
    Cipher_context const context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(iv))
            != 1)
        return false;
    int length = 0;
    // The associated data must go in before the ciphertext, and must equal what was given when
    // sealing, or the tag will not match.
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
    // The tag is compared only in the final step, so the bytes already in `plaintext` are
    // unverified until this returns true.
    return EVP_CIPHER_CTX_ctrl(
               context.get(), EVP_CTRL_GCM_SET_TAG, host_key_tag_bytes, expected_tag.data())
        == 1
        && EVP_DecryptFinal_ex(context.get(), out + length, &final_length) == 1
        && final_length == 0;
}

} // namespace corvantic::host
