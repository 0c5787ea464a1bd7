#pragma once

// What the native layer learned about one watched directory since the last hand-off.

#include "filesystem_observation/types.h"

#include <QList>
#include <QString>

namespace kzr::filesystem_observation {

enum class Native_reason : quint32 {
    none = 0,
    detail_lost = 1,
    overflow = 2,
    identity_lost = 3,
    coverage_failed = 4,
    eligibility_pending = 5,
};

struct Native_batch {
    QString root;
    // What a rescan must cover; the native layer sets it to `root`.
    QString scope;
    QList<Event> events;
    unsigned long long coverage_revision = 0;
    bool rescan = false;
    QString reason_text;
    Native_reason reason = Native_reason::none;
    // The rescan comes only from moved events that each kept one of their ends.
    bool rename_endpoints_only = false;
    bool coverage_armed = false;
    bool coverage_pending = false;
};

} // namespace kzr::filesystem_observation
