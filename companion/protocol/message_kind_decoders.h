#pragma once

#include "companion/protocol/messages.h"

#include <QJsonObject>

namespace corvantic::companion {

struct Companion_preflight_facts;

// Reads the parsed root object of one message into the type of its kind, stopping at the first
// broken rule. `facts` are those the preflight scan gathered; the encoder passes none, and then
// integers are judged by their parsed value. The result holds the message or the error; its
// admitted counts and snapshot part are left for decode_message to fill.
[[nodiscard]] Decode_result decode_message_fields(
    QJsonObject const& root, Companion_preflight_facts const* facts);

// The request and response parts of decode_message_fields; they need no facts.
[[nodiscard]] Decode_result decode_request_message(QJsonObject const& root);
[[nodiscard]] Decode_result decode_response_message(QJsonObject const& root);

} // namespace corvantic::companion
