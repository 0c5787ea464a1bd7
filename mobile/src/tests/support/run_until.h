#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>

namespace corvantic_mobile::testing {

// Runs the event loop until `done()` holds; false once a generous bound passes, so a value that
// never arrives fails the test instead of hanging it.
template <typename Condition>
[[nodiscard]] bool run_until(Condition const& done, std::chrono::milliseconds limit)
{
    QDeadlineTimer const bound(limit);
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

template <typename Condition> [[nodiscard]] bool run_until(Condition const& done)
{
    return run_until(done, std::chrono::seconds(30));
}

} // namespace corvantic_mobile::testing
