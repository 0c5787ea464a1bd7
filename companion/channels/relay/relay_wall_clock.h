#pragma once

#include <QDateTime>

#include <functional>

namespace corvantic::companion {

// Milliseconds since the Unix epoch. The relay service's deadlines are wall-clock times, so the
// channel compares them against this; tests hand in a clock they can move.
using Relay_wall_clock = std::function<qint64()>;

[[nodiscard]] inline qint64 system_wall_clock_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace corvantic::companion
