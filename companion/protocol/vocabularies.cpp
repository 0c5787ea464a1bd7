#include "companion/protocol/vocabularies.h"

#include <QString>

#include <array>

namespace corvantic::companion {

namespace {

constexpr std::array large_events{
    "repositories.replaced",       "accounts.replaced",         "launchers.replaced",
    "session_log.reset",           "repository_detail.replaced", "repository_commits.replaced",
    "provider_presentation.index",
};

} // namespace

Message_size_class event_message_size_class(QByteArrayView name)
{
    if (name.isEmpty())
        return Message_size_class::standard;
    for (char const* large : large_events) {
        if (name == QByteArrayView(large))
            return Message_size_class::large;
    }
    return Message_size_class::standard;
}

Message_size_class event_message_size_class(QStringView name)
{
    return event_message_size_class(QByteArrayView(name.toUtf8()));
}

} // namespace corvantic::companion
