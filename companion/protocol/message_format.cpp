/*
 * Checks an event's attachment size against the bound its name allows.
 */
#include "companion/protocol/message_format.h"

#include "companion/protocol/vocabularies.h"

namespace corvantic::companion {

Protocol_error check_binary_attachment(QStringView event_name, qsizetype attachment_bytes)
{
    std::int64_t const bound = maximum_event_binary_payload_bytes(event_name);
    // A bound of 0 marks an event without attachments. It is tested first, so such an event gets
    // invalid_message and not a size error.
    if (bound == 0)
        return { Protocol_error_code::invalid_message, QStringLiteral("binary_payload"),
            QStringLiteral("event does not support a binary attachment") };
    if (attachment_bytes > bound)
        return { Protocol_error_code::message_too_large, QStringLiteral("binary_payload"),
            QStringLiteral("binary attachment exceeds %1 bytes").arg(bound) };
    return {};
}

} // namespace corvantic::companion
