// Reads arbitrary bytes as one read of the inotify descriptor, against a table of three
// registrations (two sharing a descriptor) and one retiring descriptor. The first byte says
// whether an arming is in progress. Whatever the bytes, the table stays consistent, nothing
// reaches a registration it does not hold, and every finished batch keeps its budgets.
#include "companion/fuzz/fuzz_checks.h"
#include "filesystem_observation/detail/native_read.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace kzr::filesystem_observation;
using namespace kzr::filesystem_observation::detail;
using corvantic::companion::fuzz::require;

Native_watch_table starting_table(bool arming)
{
    Native_watch_table table;
    table.registrations.insert(1, Native_registration { QStringLiteral("/w/a"), 1, 10, 1 });
    table.registrations.insert(2, Native_registration { QStringLiteral("/w/a"), 1, 10, 1 });
    table.registrations.insert(3, Native_registration { QStringLiteral("/w/b"), 1, 11, 2 });
    table.ids_by_descriptor[1] = { 1, 2 };
    table.ids_by_descriptor[2] = { 3 };
    table.retiring.insert(3);
    table.arming = arming;
    return table;
}

void require_consistent(Native_watch_table const& table)
{
    for (auto it = table.ids_by_descriptor.cbegin(); it != table.ids_by_descriptor.cend(); ++it) {
        require(!it->isEmpty());
        for (unsigned long long const id : *it)
            require(table.registrations.value(id).descriptor == it.key());
    }
    for (auto it = table.registrations.cbegin(); it != table.registrations.cend(); ++it)
        require(table.ids_by_descriptor.value(it->descriptor).contains(it.key()));
}

void require_within_budget(Native_batch const& batch)
{
    require(batch.events.size() <= native_batch_max_events);
    qsizetype units = 0;
    for (Event const& event : batch.events) {
        units += event.path.size() + event.other_path.size();
        require(event.kind == Event::created || event.kind == Event::removed
            || event.kind == Event::modified || event.kind == Event::moved);
        require(event.kind == Event::moved || event.other_path.isEmpty());
        require(!event.path.isEmpty() || !event.other_path.isEmpty());
    }
    require(units <= native_batch_max_path_units);
    require(batch.rescan == (batch.reason != Native_reason::none));
    require(!batch.rescan || !batch.reason_text.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Native_watch_table table = starting_table(data[0] & 1);
    Native_watch_table const before = starting_table(data[0] & 1);
    Native_read_outcome outcome = process_native_read(table,
        QByteArrayView(reinterpret_cast<char const*>(data + 1), static_cast<qsizetype>(size - 1)));

    require_consistent(table);
    require(table.registrations.size() <= before.registrations.size());
    if (outcome.invalidated) {
        require(table.registrations.isEmpty() && table.retiring.isEmpty());
        require(table.registrations_changed);
        // Registrations an IN_IGNORED took before the truncated record are already gone.
        require(table.pending.size() <= before.registrations.size());
        for (Direct_change const& change : table.pending) {
            require(change.lost && change.batch.reason == Native_reason::identity_lost);
            require(before.registrations.value(change.id).path == change.batch.root);
        }
    } else {
        require(table.pending.isEmpty());
    }
    if (!table.arming)
        require(table.ignored_while_arming.isEmpty());
    for (auto& [id, change] : outcome.changes) {
        require(change.id == id && before.registrations.contains(id));
        require(change.batch.root == before.registrations.value(id).path);
        require_within_budget(change.batch);
        // An overflow later in the same read takes the reason code, as it does everywhere.
        if (change.lost)
            require(change.batch.reason == Native_reason::identity_lost
                || change.batch.reason == Native_reason::overflow);
        QString const root = change.batch.root;
        require_within_budget(complete_native_batch(std::move(change.batch), root, 0));
    }
    return 0;
}
