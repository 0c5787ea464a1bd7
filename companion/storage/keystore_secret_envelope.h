#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

// The "CVAES1" envelope of a protected secret, sealed and opened with a platform keystore key:
//   0  7  "CVAES1" and a zero byte
//   7  1  version 1
//   8  1  IV length 12
//   9  1  tag length 16
//   10 4  plaintext length n, big-endian, at least 1
//   14 12 IV chosen by the keystore
//   26 n  ciphertext
//   26+n 16 GCM tag
// The associated data is the caller's context and is not stored, so an envelope opens only with
// the context it was sealed with.
namespace corvantic::companion::detail {

// The purpose of a keystore key; each has its own alias.
enum class Android_companion_key : std::int32_t {
    paired_client_credential = 0,
    relay_paired_device = 1,
    relay_installation_identity = 2,
};

inline constexpr std::int64_t android_companion_envelope_overhead_bytes = 42;

// Seals `plaintext` (1 to 2^32 - 1 bytes) bound to `context`, creating the purpose's key on first
// use. Refused when the envelope would exceed `maximum_envelope_bytes`.
[[nodiscard]] std::optional<QByteArray> encrypt_android_companion_secret(Android_companion_key key,
    QByteArrayView plaintext, QByteArrayView context, std::int64_t maximum_envelope_bytes,
    QString* error);

// Opens an envelope with the purpose's existing key; never creates one. A locked keystore is
// reported through `failure` as unavailable.
[[nodiscard]] std::optional<QByteArray> decrypt_android_companion_secret(Android_companion_key key,
    QByteArrayView envelope, QByteArrayView context, std::int64_t maximum_plaintext_bytes,
    QString* error, corvantic::Protected_profile_read_failure* failure = nullptr);

// True when the purpose's key does not exist afterwards.
[[nodiscard]] bool remove_android_companion_key(Android_companion_key key, QString* error);

} // namespace corvantic::companion::detail
