#pragma once

// Empties the kernel's notification queue on a thread of its own, as fast as it fills, and keeps
// what it read per registration, within a byte budget, until the registry collects it.

#include "filesystem_observation/detail/native_changes.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <memory>

namespace kzr::filesystem_observation::detail {

struct Native_drain_counts {
    unsigned long long retained_bytes = 0;
    unsigned long long peak_retained_bytes = 0;
    unsigned long long retained_changes = 0;
    unsigned long long overflows = 0;
    unsigned long long detail_drops = 0;
    unsigned long long handoff_overflows = 0;
};

class Direct_native_drain {
public:
    // Starts the drain thread; throws std::system_error when it cannot be started.
    explicit Direct_native_drain(unsigned long long retention_budget);
    ~Direct_native_drain();
    Direct_native_drain(Direct_native_drain const&) = delete;
    Direct_native_drain& operator=(Direct_native_drain const&) = delete;

    bool arm(unsigned long long id, QString const& path, QString& error);
    void retire(unsigned long long id);
    bool identity_matches(unsigned long long id) const;
    std::size_t allocated_registrations() const;
    std::size_t allocated_bytes() const;
    // Everything retained; a timeout of std::chrono::milliseconds::max() waits for ever.
    Native_wait_result wait(std::chrono::milliseconds timeout);
    void wake();
    Native_drain_counts resource_counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace kzr::filesystem_observation::detail
