#pragma once

// The two optional members of a canvas event's images member: where each image slice lies,
// named by the hash of its pixels, and the key that marks successive images records as one
// continuing picture. Malformed members read as absent; neither reader reports why.

#include "companion/canvas/terminal_image_cache.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace corvantic::terminal_images {

inline constexpr qsizetype placement_text_limit = 1747632; // characters of "data_base64"
inline constexpr qsizetype placement_data_limit = 1310724; // 4 + 32,768 rows of 40 bytes
inline constexpr qsizetype placement_row_bytes = 40;
inline constexpr qsizetype continuity_key_characters = 64;

[[nodiscard]] bool placement_supported(QJsonObject const& object);
[[nodiscard]] std::optional<Placement> read_placement(QJsonValue const& value, int row_limit);

[[nodiscard]] bool continuity_supported(QJsonObject const& object);
// The key's 64 lowercase hex digits as Latin-1 bytes; empty (no continuity) when malformed.
[[nodiscard]] QByteArray read_continuity_key(QJsonValue const& value);

} // namespace corvantic::terminal_images
