/*
 * Supplies the defaults for a channel without back-pressure of its own: it is no relay, and
 * publications take the ordinary send path, with their size left out of account.
 */
#include "companion/channels/companion_application_channel.h"

namespace corvantic::companion {

Companion_application_channel::Companion_application_channel(QObject* parent)
    : QObject(parent)
{
}

Companion_application_channel::~Companion_application_channel() = default;

bool Companion_application_channel::is_relay() const
{
    return false;
}

bool Companion_application_channel::can_send_publication(qint64 /*bytes*/)
{
    return can_send();
}

bool Companion_application_channel::send_publication_message(QByteArray const& message)
{
    return send_application_message(message);
}

} // namespace corvantic::companion
