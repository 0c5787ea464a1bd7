#pragma once

#include "companion/base/secure_bytes.h"

#include <QByteArrayView>
#include <QString>

// The AES-256-GCM keys of the host stand-ins: one key a file, owner-only, in an owner-only
// folder of its own, and the cipher calls made with them.
namespace corvantic::host {

inline constexpr qsizetype host_key_bytes = 32;
inline constexpr qsizetype host_key_iv_bytes = 12;
inline constexpr qsizetype host_key_tag_bytes = 16;

// Key bytes that are wiped whatever way the scope is left.
using Host_key = Secure_array<host_key_bytes>;

// Creates the folder so that it survives a power loss (each new level synced into its parent) and
// brings it to owner-only.
[[nodiscard]] bool prepare_owner_only_directory(QString const& directory);

enum class Host_key_read : unsigned char {
    found,
    missing,
    unreadable, // it cannot be opened, or it holds anything but one key
    exposed, // others may read it
};
[[nodiscard]] Host_key_read read_host_key(QString const& path, Host_key& key);

// Writes a fresh key under `path` unless one is there already: the first key stays, so nothing
// sealed under it is lost. The key reaches the disk before its name does. True when a key is
// there afterwards.
[[nodiscard]] bool create_host_key(QString const& path);

// Encrypts `plaintext` into `out`, which has room for it and the tag after it.
[[nodiscard]] bool host_key_seal(Host_key const& key, QByteArrayView iv, QByteArrayView plaintext,
    QByteArrayView associated_data, char* out);
// Decrypts and checks the tag; `plaintext` may hold bytes on failure, for the caller to wipe.
[[nodiscard]] bool host_key_open(Host_key const& key, QByteArrayView iv, QByteArrayView ciphertext,
    QByteArrayView tag, QByteArrayView associated_data, QByteArray& plaintext);

} // namespace corvantic::host
