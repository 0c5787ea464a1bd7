#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// One item of a detail payload's "workflows", with its run history state and latest run.
[[nodiscard]] Protocol_error validate_repository_workflow_record(
    QJsonObject const& record, QString const& path);

// A workflow run under the negotiated "repository_detail.read" version.
[[nodiscard]] Protocol_error validate_repository_workflow_run(
    QJsonObject const& run, int version, QString const& path);

// A workflow run, whatever the version.
[[nodiscard]] Protocol_error validate_workflow_run_fields(
    QJsonObject const& run, QString const& path);

} // namespace corvantic::companion
