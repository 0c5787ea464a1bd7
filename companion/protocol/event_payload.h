#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QStringView>

namespace corvantic::companion {

// The protocol's own check of an event: a known name, and for events whose payload holds a
// record collection, a bounded array (of distinct complete session records for upserts). The
// rest of a payload belongs to the decoder of that event's content.
[[nodiscard]] Protocol_error validate_event_payload(QStringView name, QJsonObject const& payload);

namespace detail {

// The same, for a payload whose session records the preflight scan of the message proved valid
// and distinct when `session_records_proven`: those are not read again.
[[nodiscard]] Protocol_error validate_event_payload(
    QStringView name, QJsonObject const& payload, bool session_records_proven);

} // namespace detail

} // namespace corvantic::companion
