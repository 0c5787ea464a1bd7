#pragma once

#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/protocol_basics.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// A descriptor's values: a resource ID, "image/png", 64 by 64 pixels, 1 to 32,768 bytes and no
// more than `byte_bound`, and a lowercase hex SHA-256. `place` is the descriptor's path.
[[nodiscard]] Protocol_error validate_presentation_resource(
    Presentation_resource_descriptor const& descriptor, QString const& place,
    std::uint64_t byte_bound);

// The bytes are the ones the descriptor pins: its length, the PNG signature and its digest.
[[nodiscard]] Protocol_error check_presentation_resource_bytes(
    QByteArrayView bytes, Presentation_resource_descriptor const& descriptor, QString const& place);

} // namespace corvantic::companion
