#pragma once

#include <QDate>
#include <QJsonObject>
#include <QVariantMap>

namespace corvantic::companion {

// Desktop side: a partition from the desktop's day records in its wire form. Day entries
// ({"date", "total_tokens", "session_count"}) outside the fourteen days ending at
// `projection_end_date` are dropped; nothing else is checked.
[[nodiscard]] QJsonObject usage_activity_wire_projection(
    QVariantMap const& partition, QDate projection_end_date);

} // namespace corvantic::companion
