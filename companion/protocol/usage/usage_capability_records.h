#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// One item of the accounts collection, with its quota and fourteen days of usage. Every
// failure carries `field_path`, the record's own path.
[[nodiscard]] Protocol_error validate_usage_account_record(
    QJsonObject const& record, QString const& field_path);

// One item of the launchers collection under the negotiated "usage.read" version.
[[nodiscard]] Protocol_error validate_usage_launcher_record(
    QJsonObject const& record, int capability_version, QString const& field_path);

} // namespace corvantic::companion
