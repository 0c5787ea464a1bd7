#pragma once

#include <QJsonArray>

namespace corvantic::companion {

// Desktop side: rewrites the "quota" of every account and then every launcher record into the
// shape a peer that negotiated `peer_quota_windows_version` reads (0: the unversioned shape).
// What that shape cannot express becomes an "unavailable" quota.
void project_usage_quota_windows(
    QJsonArray& account_records, QJsonArray& launcher_records, int peer_quota_windows_version);

} // namespace corvantic::companion
