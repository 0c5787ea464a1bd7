#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// Versions of the "quota.windows" shape this side reads.
[[nodiscard]] bool is_quota_windows_version_supported(int version) noexcept;

// The check that account and launcher records run on their "quota": the unversioned shape, or
// "quota.windows" version 1 or 2. Versioned shapes this side does not know pass unchecked.
// Every failure carries `field_path`, the path of the record that holds the quota.
[[nodiscard]] Protocol_error validate_usage_quota(
    QJsonObject const& quota, QString const& field_path);

} // namespace corvantic::companion
