#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

[[nodiscard]] bool repository_detail_version_supported(int version) noexcept;

// Desktop side: the capability objects of repository detail, commit messages and line history.
[[nodiscard]] QJsonObject repository_detail_capability_envelope(int version);
[[nodiscard]] QJsonObject repository_commit_message_capability_envelope();
[[nodiscard]] QJsonObject repository_line_history_control_capability_envelope();

// The result of "repository.follow"; a null "repository_id" (following nothing) is valid.
[[nodiscard]] Protocol_error validate_repository_follow_result(
    QJsonObject const& result, int version, QString const& path);

// The optional "line_count_history_control" member of a detail payload.
[[nodiscard]] Protocol_error validate_repository_line_history_control(
    QJsonObject const& control, QString const& path);

// The result of "repository.line_history.stop"; it must name a repository.
[[nodiscard]] Protocol_error validate_repository_line_history_stop_result(
    QJsonObject const& result, QString const& path);

} // namespace corvantic::companion
