/*
 * Applies the event budget to a batch and turns missing detail or half-known renames into a
 * rescan.
 */
#include "filesystem_observation/detail/native_changes.h"

#include <utility>

namespace kzr::filesystem_observation::detail {

// Clears rename_endpoints_only, so a caller that wants to keep it must work it out first and set
// it again afterwards.
void mark_native_rescan(Native_batch& batch, QString const& text, Native_reason reason)
{
    batch.rescan = true;
    batch.rename_endpoints_only = false;
    batch.coverage_armed = false;
    if (reason == Native_reason::overflow || batch.reason == Native_reason::none)
        batch.reason = reason;
    if (batch.reason_text.isEmpty())
        batch.reason_text = text.left(native_reason_text_max_units);
}

bool append_native_event(Native_batch& batch, Event event)
{
    // Counts the new event with the kept ones: 32,760 units kept plus a 10-unit path exceeds
    // 32,768 and is refused. Events already kept stay in the batch.
    qsizetype units = event.path.size() + event.other_path.size();
    for (Event const& kept : std::as_const(batch.events))
        units += kept.path.size() + kept.other_path.size();
    if (batch.events.size() < native_batch_max_events && units <= native_batch_max_path_units) {
        batch.events.append(std::move(event));
        return true;
    }
    mark_native_rescan(
        batch, QStringLiteral("Native event detail budget exceeded"), Native_reason::detail_lost);
    return false;
}

Native_batch complete_native_batch(
    Native_batch batch, QString const& root, unsigned long long coverage_revision)
{
    batch.root = root;
    batch.scope = root;
    batch.coverage_revision = coverage_revision;
    if (batch.events.isEmpty())
        mark_native_rescan(batch, QStringLiteral("Native completion has no path detail"),
            Native_reason::detail_lost);
    for (Event const& event : std::as_const(batch.events)) {
        if (event.kind != Event::moved || (!event.path.isEmpty() && !event.other_path.isEmpty()))
            continue;
        bool const has_an_end = !event.path.isEmpty() || !event.other_path.isEmpty();
        // The narrower rescan holds only while every cause is a rename with one known end. An
        // earlier general rescan, or a rename with neither end, makes it false for good.
        bool const endpoints_only =
            batch.rescan ? batch.rename_endpoints_only && has_an_end : has_an_end;
        mark_native_rescan(batch, QStringLiteral("Rename endpoint association is incomplete"),
            Native_reason::detail_lost);
        // Restored here because mark_native_rescan has just cleared it.
        batch.rename_endpoints_only = endpoints_only;
    }
    return batch;
}

} // namespace kzr::filesystem_observation::detail
