#pragma once

// What one read of the inotify descriptor does to the backend's watch table. It is a function of
// its own so that tests and the fuzzer can hand it any bytes.

#include "filesystem_observation/detail/native_changes.h"

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <map>

namespace kzr::filesystem_observation::detail {

struct Native_registration {
    // The normalized directory as armed.
    QString path;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int descriptor = -1;
};

// The backend's state that reading notifications touches; guarded by the backend's lock.
struct Native_watch_table {
    QMap<unsigned long long, Native_registration> registrations;
    // The kernel gives one descriptor per inode, so registrations of one directory share it.
    QMap<int, QSet<unsigned long long>> ids_by_descriptor;
    // Removed with inotify_rm_watch; their IN_IGNORED has not been read yet.
    QSet<int> retiring;
    // An inotify_add_watch is in progress outside the lock.
    bool arming = false;
    QSet<int> ignored_while_arming;
    // Changes made outside a read, returned by the next wait.
    QList<Direct_change> pending;
    bool registrations_changed = false;
};

struct Native_read_outcome {
    // One change per registration touched by the read, not yet completed.
    std::map<unsigned long long, Direct_change> changes;
    unsigned long long overflows = 0;
    // At least one event was refused by its batch's budget.
    bool detail_dropped = false;
    // The table was invalidated; the backend drops its inotify instance.
    bool invalidated = false;
};

inline constexpr qsizetype inotify_record_header_bytes = 16;

// Turns every registration into a lost change in `pending` and empties the table.
void invalidate_native_watch_table(Native_watch_table& table, QString const& reason);

Native_read_outcome process_native_read(Native_watch_table& table, QByteArrayView bytes);

} // namespace kzr::filesystem_observation::detail
