#pragma once

#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

// Reading and writing the members both presentation payloads share.
namespace corvantic::companion::detail {

inline constexpr std::uint64_t presentation_icon_byte_limit = 32'768;
inline constexpr int presentation_icon_pixels = 64;

// What the encoders validate against: no byte bound of their own, 128 resources.
inline constexpr Presentation_resource_limits presentation_encoder_limits {
    std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 128
};

// A JSON number that is a whole number from 0 to `maximum`.
[[nodiscard]] std::optional<std::int64_t> whole_number(
    QJsonValue const& value, std::int64_t maximum);

// The "projection_revision" member of `object`: canonical decimal digits of a value of at least
// 1. `field_path` is the member's own path.
[[nodiscard]] Protocol_error read_projection_revision(
    QJsonObject const& object, QString const& field_path, std::uint64_t& revision);

// A descriptor object with exactly its six members of the right types; the values are judged by
// validate_presentation_resource.
[[nodiscard]] Protocol_error read_resource_descriptor(QJsonValue const& value,
    QString const& field_path, Presentation_resource_descriptor& descriptor);

[[nodiscard]] QJsonObject write_resource_descriptor(
    Presentation_resource_descriptor const& descriptor);

} // namespace corvantic::companion::detail
