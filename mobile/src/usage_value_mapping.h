#pragma once

// The accounts and launchers of a validated "usage.read" value as mirrored records. The
// protocol layer has checked the records already, so nothing is rejected here: each member is
// read by a fixed rule, and a missing or mistyped one gives that rule's default.
#include "companion/protocol/usage/usage_capability.h"
#include "mobile/src/mirrored_values.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>

namespace corvantic_mobile {

// `quota_windows_version` is the negotiated "quota.windows" version, 0 when none was; an
// enveloped quota of any other version reads as unavailable.
[[nodiscard]] Mirrored_accounts_launchers map_companion_usage_value(
    corvantic::companion::Usage_capability_value const& value, int quota_windows_version);

[[nodiscard]] Mirrored_quota map_companion_quota(
    QJsonObject const& quota, int quota_windows_version);

// In array order; points are neither sorted, merged nor checked.
[[nodiscard]] QList<Mirrored_usage_point> map_companion_usage_points(QJsonArray const& points);

} // namespace corvantic_mobile
