#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace corvantic::companion {

// {"name": "provider_presentation.read", "version": version}, the head of both payloads.
[[nodiscard]] QJsonObject provider_presentation_capability_envelope(int version);

// The envelope must be exactly that object for the negotiated version, and only version 1 is
// spoken. `field_path` is the path of the envelope member itself.
[[nodiscard]] Protocol_error check_provider_presentation_capability(
    QJsonValue const& envelope, int negotiated_version, QString const& field_path);

// The encoders speak version 1 only. `field_path` is the path of the envelope member.
[[nodiscard]] Protocol_error check_provider_presentation_version(
    int version, QString const& field_path);

} // namespace corvantic::companion
