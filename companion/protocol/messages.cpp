#include "companion/protocol/messages.h"

#include "companion/protocol/vocabularies.h"

namespace corvantic::companion {

Message_size_class message_size_class(Companion_message const& message)
{
    if (auto const* event = std::get_if<Event_message>(&message))
        return event_message_size_class(QStringView(event->name));
    return Message_size_class::standard;
}

} // namespace corvantic::companion
