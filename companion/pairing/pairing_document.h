#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

// The rules every pairing JSON document follows: one bounded reader, one canonical writer, and
// the field forms the bundle and the request and response records share.
namespace corvantic::companion {

// The "version" of every pairing JSON document.
inline constexpr int k_pairing_protocol_version = 2;

// Bundles and requests.
inline constexpr qsizetype pairing_document_bytes = 4'096;
// Responses that carry the joint pairing material.
inline constexpr qsizetype pairing_response_bytes = 16'384;

// The object of `bytes` when they are 1 to `bound` bytes of JSON that passes the pre-flight scan
// (depth 4, 96 values, 12 members, 96 items, strings up to `bound`, numbers up to 20 bytes, no
// byte-order mark, integers in the signed 64-bit range) and parses to an object.
[[nodiscard]] std::optional<QJsonObject> read_pairing_document(
    QByteArray const& bytes, qsizetype bound);

// Compact, members in key order; empty when read_pairing_document would refuse the text (over
// `bound`, or past a pre-flight limit).
[[nodiscard]] QByteArray write_pairing_document(QJsonObject const& object, qsizetype bound);

// Unpadded base64url.
[[nodiscard]] QString pairing_base64url(QByteArrayView bytes);

// The `byte_count` bytes of `text` when it is their one unpadded base64url spelling; empty
// otherwise (a padded, standard-alphabet or spaced text, or one with stray trailing bits).
[[nodiscard]] QByteArray decode_canonical_base64url(QStringView text, qsizetype byte_count);
// The same check, for secrets whose bytes are not kept.
[[nodiscard]] bool is_canonical_base64url(QStringView text, qsizetype byte_count);

// "wss://a.b.c.d:port/companion": a canonical IPv4 host that is neither unspecified, broadcast
// nor multicast, an explicit port, and nothing else.
[[nodiscard]] bool is_valid_companion_endpoint(QUrl const& endpoint);

// True when the scope holds "pairing.optional_relay".
[[nodiscard]] bool requests_optional_relay(QSet<QString> const& scope);

// Not empty, and every name a valid capability name.
[[nodiscard]] bool is_valid_pairing_capability_scope(QSet<QString> const& scope);

// The names in ascending order (UTF-16 code units), as documents carry them.
[[nodiscard]] QJsonArray pairing_capability_scope_array(QSet<QString> const& scope);

// An array of valid capability names in strictly ascending order, not empty; nothing otherwise.
[[nodiscard]] std::optional<QSet<QString>> read_pairing_capability_scope(QJsonValue const& value);

// The integer value of a JSON number; `fallback` for anything else, a fraction or a value
// outside the signed 32-bit range.
[[nodiscard]] int pairing_int32_member(QJsonValue const& value, int fallback);

} // namespace corvantic::companion
