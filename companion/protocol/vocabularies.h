#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QByteArrayView>
#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

// Size class of an event by name; standard for a name not in the event table.
[[nodiscard]] Message_size_class event_message_size_class(QStringView name);
// The same over raw UTF-8 bytes, as captured before a message is parsed.
[[nodiscard]] Message_size_class event_message_size_class(QByteArrayView name);

} // namespace corvantic::companion
