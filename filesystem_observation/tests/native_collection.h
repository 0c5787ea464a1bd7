#pragma once

// Collecting what a native source (the backend or the drain) reports, for the native tests.
#include "filesystem_observation/detail/native_changes.h"

#include <QDeadlineTimer>
#include <QList>

#include <chrono>
#include <functional>
#include <optional>

namespace kzr::filesystem_observation::detail::native_testing {

struct Collected {
    QList<Direct_change> changes;
    bool registrations_changed = false;
};

// Waits on `source` until `done` holds of what it reported, for at most 30 s.
template <typename Source>
bool collect(
    Source& source, Collected& collected, std::function<bool(Collected const&)> const& done)
{
    using namespace std::chrono_literals;
    QDeadlineTimer const deadline(30s);
    while (!done(collected)) {
        if (deadline.hasExpired())
            return false;
        auto result = source.wait(200ms);
        collected.changes.append(result.changes);
        collected.registrations_changed |= result.registrations_changed;
    }
    return true;
}

inline std::optional<Direct_change> change_with(Collected const& collected, unsigned long long id,
    std::function<bool(Direct_change const&)> const& test)
{
    for (Direct_change const& change : collected.changes) {
        if (change.id == id && test(change))
            return change;
    }
    return std::nullopt;
}

} // namespace kzr::filesystem_observation::detail::native_testing
