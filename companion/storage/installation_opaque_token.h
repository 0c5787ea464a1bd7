#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The opaque token form of profile identity digests: 20 bytes in RFC 4648 base32 with the
// lowercase alphabet and no padding, always 32 characters.
namespace corvantic {

inline constexpr qsizetype installation_opaque_token_digest_bytes = 20;
inline constexpr qsizetype installation_opaque_token_length = 32;

// The token of the first 20 bytes of `digest`; empty when it is shorter.
[[nodiscard]] QString encode_installation_opaque_token(QByteArrayView digest);

// True when `view` has the token form.
[[nodiscard]] bool installation_opaque_token(QStringView view) noexcept;

} // namespace corvantic
