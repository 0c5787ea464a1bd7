#pragma once

#include "companion/protocol/usage/usage_resource_limits.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// Checks a "usage.activity.read" result: its cost, its identity and, when ready, that the
// per-source partitions add up exactly to the combined one. Returns the first problem as a
// sentence, empty when the result is valid.
[[nodiscard]] QString usage_activity_validation_error(QJsonObject const& result);

// Adds the result's JSON values, array items and compact size to `accounting` when the sums stay
// within the production usage limits (depth at most 16 below the result); otherwise leaves
// `accounting` as it was and answers false.
[[nodiscard]] bool append_usage_activity_resource(
    QJsonObject const& result, Usage_resource_accounting& accounting);

} // namespace corvantic::companion
