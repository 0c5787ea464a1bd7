#pragma once

// What the registry under native watchers says about a watched directory: whether it sees
// everything there, and what it holds to do so.

#include <QString>
#include <QtGlobal>

#include <array>

namespace kzr::filesystem_observation {

enum class Coverage_state : quint32 {
    // Not established yet, or not known yet.
    pending = 0,
    // Armed natively for the directory and everything it needs.
    covered = 1,
    // The message says why.
    failed = 2,
};

struct coverage_status_t {
    Coverage_state state = Coverage_state::pending;
    // Empty unless failed.
    QString message;
};

// Recomputed by the registry at the end of each pass.
struct resource_counts_t {
    qint32 entries = 0;
    qint32 armed_entries = 0;
    qint32 unarmed_entries = 0;
    quint32 registry_threads = 0;
    qint32 open_nodes = 0;
    qint32 failed_nodes = 0;
    quint32 excess_registrations = 0;
    qint32 entry_count = 0;
    qint32 armed_count = 0;
    unsigned long long native_bytes = 0;
    unsigned long long plan_bytes = 0;
    unsigned long long queued_result_bytes = 0;
    // Live jobs and worker threads.
    std::array<unsigned long long, 2> scanner_counts {};
    // Retained bytes, their peak, retained changes, overflows, detail drops, hand-off overflows.
    std::array<unsigned long long, 6> drain_counts {};
};

} // namespace kzr::filesystem_observation
