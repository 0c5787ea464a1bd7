#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// Byte measures saturate here, one past the standard message bound: enough to tell a producer
// that a value cannot fit a standard message.
inline constexpr std::int64_t json_encoded_bytes_saturation = 2'097'153;

struct Json_value_validation_result {
    Protocol_error error;
    std::int64_t json_values = 0; // containers and scalars, the top value included; 0 on failure
    std::int64_t encoded_bytes = 0; // compact JSON length, saturating; 0 on failure
};

// Checks a parsed value against the limits a received companion message must meet and measures
// its compact JSON text. `depth` is the depth of `value` itself (1 at the top); every error
// reports `field`, whatever nested value caused it.
[[nodiscard]] Json_value_validation_result validate_json_value_bounds(
    QJsonValue const& value, int depth, QString const& field);

// The walk behind validate_json_value_bounds, for callers that count across several values.
// `json_values` counts on; `encoded_bytes` may be null.
[[nodiscard]] Protocol_error walk_json_value_bounds(QJsonValue const& value, int depth,
    QString const& field, std::int64_t& json_values, std::int64_t* encoded_bytes);

// A string must hold only paired surrogates and fit `maximum_utf8_bytes`. When it passes and
// `encoded_bytes` is given, its escaped JSON size is added there.
[[nodiscard]] Protocol_error check_string_value(QString const& text,
    std::int64_t maximum_utf8_bytes, QString const& field, std::int64_t* encoded_bytes);

} // namespace corvantic::companion
