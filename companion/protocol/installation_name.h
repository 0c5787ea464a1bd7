#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace corvantic::companion {

// Desktop side: the payload of "installation.name"; "profile_name" only when there is one.
[[nodiscard]] QJsonObject encode_installation_name_payload(
    QString const& name, QString const& profile_name);

// The installation name, or nothing when the payload is not exactly what the encoder writes.
// `profile_name` (may be null) is cleared first and set only on success.
[[nodiscard]] std::optional<QString> decode_installation_name_payload(
    QJsonObject const& payload, QString* profile_name);

} // namespace corvantic::companion
