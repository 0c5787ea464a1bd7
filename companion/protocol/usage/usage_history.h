#pragma once

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// Checks a "usage.history.read" result: the sources, their saved lifetimes and a combined
// series that equals the sum of the per-source series, date for date, in exact integers.
// Returns the first problem as a sentence, empty when the result is valid.
[[nodiscard]] QString usage_history_validation_error(
    QJsonObject const& result, int history_capability_version);

} // namespace corvantic::companion
