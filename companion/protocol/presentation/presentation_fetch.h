#pragma once

#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvantic::companion {

// Desktop side: the result of a "provider_presentation.fetch" response, the PNG in URL-safe
// base64 without padding; an empty object with `error` set when the resource is not sendable.
[[nodiscard]] QJsonObject encode_presentation_fetch_result(
    Presentation_fetch_result const& result, int version, Protocol_error& error);

// Reads a fetched resource: the descriptor, canonical base64 within the byte bound, and bytes
// that match the descriptor's size, the PNG signature and the digest. The image itself is left to
// its one reader, the companion's cache. Nothing on failure, with `error` saying why.
[[nodiscard]] std::optional<Presentation_fetch_result> decode_presentation_fetch_result(
    QJsonObject const& object, int negotiated_version, Presentation_resource_limits const& limits,
    Protocol_error& error, QString const& field_path);

} // namespace corvantic::companion
