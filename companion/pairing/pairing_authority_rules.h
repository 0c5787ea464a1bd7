#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The text and byte rules the pairing authority's records and operations share.
namespace corvantic::companion {

inline constexpr qsizetype pairing_salt_bytes = 16;
inline constexpr qsizetype pairing_verifier_bytes = 32;
inline constexpr qsizetype pairing_secret_bytes = 16;
inline constexpr qsizetype device_credential_bytes = 32;
inline constexpr qsizetype device_public_key_bytes = 32;

// Labels, source texts and display names: not empty, no U+0000, at most 256 bytes of UTF-8.
[[nodiscard]] bool is_valid_pairing_authority_text(QStringView text);

// `count` bytes of the system's secure generator.
[[nodiscard]] QByteArray pairing_random_bytes(qsizetype count);
// The same as unpadded base64url text.
[[nodiscard]] QString pairing_random_base64url(qsizetype count);

// The bytes of `text` when it is base64url of exactly `count` bytes, with no character outside
// the alphabet (no padding); empty otherwise.
[[nodiscard]] QByteArray decode_exact_base64url(QStringView text, qsizetype count);

// SHA-256 over a fixed prefix, the salt and the secret's text: what the authority keeps of a
// pairing secret or a device credential.
[[nodiscard]] QByteArray pairing_secret_verifier(QStringView secret, QByteArrayView salt);

// Equal lengths and bytes, compared in time that does not depend on where they differ.
[[nodiscard]] bool pairing_verifiers_equal(QByteArrayView a, QByteArrayView b);

} // namespace corvantic::companion
