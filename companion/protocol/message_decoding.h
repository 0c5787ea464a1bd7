#pragma once

#include "companion/protocol/messages.h"

#include <QByteArray>

namespace corvantic::companion {

// The one way a received application message enters the program: its bytes (a JSON text or a
// binary application record) become a typed message or the first error. `size_class` is the
// largest class the caller admits; a message must also fit the class of its own kind. Checks
// size, framing and JSON shape before any document is built. Pure and reentrant.
[[nodiscard]] Decode_result decode_message(QByteArray const& bytes, Message_size_class size_class);

} // namespace corvantic::companion
