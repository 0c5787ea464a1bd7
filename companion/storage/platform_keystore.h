#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

// The platform keystore behind protected secrets: AES-256-GCM keys, one per alias, that never
// leave it. On Android this is the Android Keystore reached through JNI; host builds link the
// stand-in in platform/host. The envelope code calls only these functions, so a platform swaps
// this one layer.
//
// Each call writes its failure into `error` (when given) in the keystore's own words
// ("Android Keystore ..."), so callers see the same texts on every platform. Implementations
// refuse keys that the platform would let out ("Android Keystore key is exportable") and wipe
// key material and plaintext they held once they are done with them.
namespace corvantic::companion::detail {

inline constexpr qsizetype platform_keystore_iv_bytes = 12;
inline constexpr qsizetype platform_keystore_tag_bytes = 16;

// Whether a key exists under `alias`; nothing when the keystore cannot be asked.
[[nodiscard]] std::optional<bool> platform_keystore_contains_key(
    QByteArrayView alias, QString* error);

// Creates a fresh random key under `alias`. A key that another caller created meanwhile is kept,
// never replaced, so nothing sealed under it is lost.
[[nodiscard]] bool platform_keystore_generate_key(QByteArrayView alias, QString* error);

// Deletes the key under `alias`; callers ask `platform_keystore_contains_key` for the outcome.
[[nodiscard]] bool platform_keystore_delete_key(QByteArrayView alias, QString* error);

// Why an operation failed, where that matters to the caller: a locked keystore (on Android, a
// device not yet unlocked since it started) opens nothing now but may later.
enum class Platform_keystore_failure : std::int32_t {
    other = 0,
    locked = 1,
};

struct Platform_sealed_secret {
    QByteArray iv; // chosen by the keystore for this seal
    QByteArray ciphertext_and_tag; // the ciphertext followed by its authentication tag
};

// Encrypts under the existing key of `alias`, authenticating `associated_data` with it.
[[nodiscard]] std::optional<Platform_sealed_secret> platform_keystore_seal(
    QByteArrayView alias, QByteArrayView plaintext, QByteArrayView associated_data, QString* error);

// Decrypts and authenticates; a wrong key, other associated data or altered bytes fail. A
// plaintext longer than `maximum_plaintext_bytes` is refused. `failure`, when given, says
// whether a failure was the keystore being locked.
[[nodiscard]] std::optional<QByteArray> platform_keystore_open(QByteArrayView alias,
    QByteArrayView iv, QByteArrayView ciphertext_and_tag, QByteArrayView associated_data,
    std::int64_t maximum_plaintext_bytes, QString* error,
    Platform_keystore_failure* failure = nullptr);

} // namespace corvantic::companion::detail
