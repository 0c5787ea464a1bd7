#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// The payload of "repository_detail.replaced": four sections with their read states, all
// consistent with each other. "line_count_history_control" is left to its own check.
[[nodiscard]] Protocol_error validate_repository_detail_payload(
    QJsonObject const& payload, int version, QString const& path);

// The "detail" object of that payload, at its own path.
[[nodiscard]] Protocol_error validate_repository_detail_object(
    QJsonObject const& detail, QString const& path);

} // namespace corvantic::companion
