#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// The payload of "repository_commits.replaced": at most 500 commits, with the number searched
// and whether the search stopped at its limit. `version` is that of "repository_detail.read".
[[nodiscard]] Protocol_error validate_repository_commits_payload(
    QJsonObject const& payload, int version, QString const& path);

// The result of "repository.commit_message.read". `version` is that of
// "repository_commit_message.read", 0 when it was not negotiated.
[[nodiscard]] Protocol_error validate_repository_commit_message_result(
    QJsonObject const& result, int version, QString const& path);

} // namespace corvantic::companion
