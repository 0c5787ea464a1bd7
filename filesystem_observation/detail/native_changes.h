#pragma once

// Native batches addressed to registrations, and the one place that keeps a batch's budgets and
// rescan rules.

#include "filesystem_observation/native_batch.h"

#include <QList>
#include <QString>

namespace kzr::filesystem_observation::detail {

inline constexpr qsizetype native_batch_max_events = 256;
inline constexpr qsizetype native_batch_max_path_units = 32768;
inline constexpr qsizetype native_reason_text_max_units = 512;

struct Direct_change {
    unsigned long long id = 0;
    Native_batch batch;
    // The native layer no longer holds the registration; it must be armed again.
    bool lost = false;
};

struct Native_wait_result {
    QList<Direct_change> changes;
    // Registrations were removed, retired or dropped since the last wait.
    bool registrations_changed = false;
};

// The first explanation wins, except that `overflow` always takes the reason code.
void mark_native_rescan(Native_batch& batch, QString const& text, Native_reason reason);
// False, and the batch becomes a rescan, when the event does not fit the batch's budget.
bool append_native_event(Native_batch& batch, Event event);
Native_batch complete_native_batch(
    Native_batch batch, QString const& root, unsigned long long coverage_revision);

} // namespace kzr::filesystem_observation::detail
