#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace corvantic::companion {

// Checks everything a complete session record must satisfy; the first failure, or none. Errors
// name the member by `path` + "." + member (the member alone when `path` is empty).
[[nodiscard]] Protocol_error validate_complete_session_record(
    QJsonObject const& record, QString const& path);

// `path` is the path of the title_sources member itself; an absent value is valid.
[[nodiscard]] Protocol_error validate_session_title_sources(
    QJsonValue const& value, QString const& path);

// A session record's canonical decimal text: digits only, no leading zero, an unsigned 64-bit
// value other than zero.
[[nodiscard]] Protocol_error validate_canonical_decimal(QString const& text, QString const& path);

} // namespace corvantic::companion
