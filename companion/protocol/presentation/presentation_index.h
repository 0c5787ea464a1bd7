#pragma once

#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvantic::companion {

// The values of an index: resources within the limits and unique, packages and launchers unique
// and referring only to what the same index carries. `field_path` is the payload's path.
[[nodiscard]] Protocol_error validate_presentation_index(Presentation_index_payload const& payload,
    Presentation_resource_limits const& limits, QString const& field_path);

// Desktop side: the "provider_presentation.index" payload, or an empty object with `error` set.
[[nodiscard]] QJsonObject encode_presentation_index_payload(
    Presentation_index_payload const& payload, int version, Protocol_error& error);

// Reads and validates a received index; nothing on failure, with `error` saying why.
[[nodiscard]] std::optional<Presentation_index_payload> decode_presentation_index_payload(
    QJsonObject const& object, int negotiated_version, Presentation_resource_limits const& limits,
    Protocol_error& error, QString const& field_path);

} // namespace corvantic::companion
