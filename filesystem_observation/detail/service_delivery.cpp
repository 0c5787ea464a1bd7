// The delivery half of the service: native batches become batches of the subscribers' slots,
// batches are merged within the budgets (or promoted to whole rescans), and the delivery thread
// filters, schedules and hands out deliveries, one in flight per subscription.

#include "filesystem_observation/detail/service_state.h"

#include <QDir>

#include <algorithm>
#include <optional>

namespace kzr::filesystem_observation::detail {
namespace {

using kzr::path_name::is_ancestor_of_key;
using kzr::path_name::is_within_key;
using kzr::path_name::Key;
using kzr::path_name::matches_key;

constexpr qsizetype reason_limit = 1024;
// A pass that threw is not retried at once: whatever failed may fail again.
constexpr std::chrono::seconds delivery_retry_delay { 1 };

QString cut(QString const& text)
{
    return text.size() > reason_limit ? text.left(reason_limit) : text;
}

// Scopes alone are not content: they only say where a rescan would apply if one were asked for.
bool has_content(Batch const& batch)
{
    return batch.rescan || !batch.events.isEmpty();
}

bool has_flag(Batch const& batch)
{
    return batch.continuity_kept || batch.first_coverage;
}

// The capture is left alone, so the batch keeps its place in the sequence. Clearing both flags
// puts it in the class that wins when batches are merged.
void make_whole_rescan(Batch& batch, QString const& reason)
{
    batch.events.clear();
    batch.rescan_scopes.clear();
    batch.continuity_kept = false;
    batch.first_coverage = false;
    batch.rescan_all = true;
    batch.rescan = true;
    batch.reason_text = cut(reason);
}

// Counts UTF-16 units, not bytes, and a rename pays for both of its ends.
unsigned long long path_units(Event const& event)
{
    return static_cast<unsigned long long>(event.path.size() + event.other_path.size());
}

} // namespace

// The shared pointer keeps the slot alive while the pass works without the lock, even if the slot
// is removed from the table meanwhile.
struct Service_state::Work_item {
    std::shared_ptr<Slot> slot;
    Batch batch;
};

// The capture is held beside the delivery because the delivery is moved away on submission, and
// recovery still needs the sequence numbers if that throws.
struct Service_state::Queued_delivery {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Delivery_channel> channel;
    std::optional<Delivery> delivery;
    capture_t capture;
};

// Slot id 0 addresses all slots of the group, any other id just that slot. One sequence number is
// drawn per call, so all slots reached by it share the number.
void Service_state::ingest(
    std::uint64_t group_id, std::uint64_t slot_id, Native_batch const& native)
{
    std::lock_guard const lock(state_mutex);
    if (stopped)
        return;
    unsigned long long const sequence = ++change_counter;
    bool const no_events = native.events.isEmpty();
    auto const add = [&](Slot& slot) {
        Batch batch;
        batch.capture.change_sequence = sequence;
        // A root this slot has not met reads as revision 0, so its first nonzero revision counts
        // as a change and forces a rescan.
        bool const revision_changed =
            slot.coverage_revisions.value(native.root, 0) != native.coverage_revision;
        if (revision_changed) {
            slot.coverage_revisions.insert(native.root, native.coverage_revision);
            slot.coverage_sequence = sequence;
        }
        batch.capture.coverage_sequence = slot.coverage_sequence;
        // A native rescan raised only for rename endpoints is not passed on here, because the
        // filter in the delivery pass decides that after checking relevance. A batch without
        // events carries nothing but the need to look again, so it is a rescan.
        batch.rescan =
            (native.rescan && !native.rename_endpoints_only) || revision_changed || no_events;
        batch.reason_text = cut(native.reason_text);
        if (revision_changed && batch.reason_text.isEmpty())
            batch.reason_text =
                QStringLiteral("Observation coverage changed; reconciliation required");
        batch.continuity_kept = native.coverage_armed && no_events;
        batch.first_coverage = native.coverage_pending && no_events;
        if (!native.scope.isEmpty()) {
            // A scope too long for the path budget cannot be kept, so the rescan widens to
            // everything and gives up its flags.
            if (static_cast<unsigned long long>(native.scope.size())
                > limits.max_batch_path_units) {
                batch.rescan_all = true;
                batch.rescan = true;
                batch.continuity_kept = false;
                batch.first_coverage = false;
            } else {
                batch.rescan_scopes.append(native.scope);
            }
        } else {
            // Without a scope the root stands in for it. An empty root names no place, so it means
            // everything.
            batch.rescan_all = native.root.isEmpty();
            batch.rescan_scopes.append(native.root);
        }
        // Events go in one at a time through merge, so duplicates and budgets are treated as in
        // later merges. Once the batch is a whole rescan, further events would add nothing.
        for (Event const& event : native.events) {
            if (batch.rescan_all && batch.rescan)
                break;
            Batch single;
            single.events.append(event);
            merge(batch, single);
        }
        merge(slot.incoming, batch);
    };
    if (slot_id != 0) {
        if (std::shared_ptr<Slot> const slot = slots.value(slot_id))
            add(*slot);
    } else {
        for (std::shared_ptr<Slot> const& slot : std::as_const(slots)) {
            if (slot->group && slot->group->id == group_id)
                add(*slot);
        }
    }
    delivery_wakeup.notify_one();
}

// Adds one batch to another and keeps the result within the limits, giving up detail for a whole
// rescan when it does not fit. Callers use it for incoming, ready and unacknowledged batches
// alike, so the result must not claim more than either side did.
void Service_state::merge(Batch& into, Batch const& from)
{
    // These are read before anything changes, because the choice of reason below depends on what
    // the target held at the start.
    bool const into_content = has_content(into);
    bool const into_flag = has_flag(into);
    bool const into_first = into.first_coverage;
    unsigned long long const into_change = into.capture.change_sequence;
    bool const from_flag = has_flag(from);

    // The classes order as no flag, first coverage, continuity kept; the lower one stays.
    if (has_content(from)) {
        if (!into_content) {
            into.continuity_kept = from.continuity_kept;
            into.first_coverage = from.first_coverage;
        } else {
            // Continuity kept merged with first coverage, in either order, gives first coverage.
            // Either of them merged with an unflagged batch gives no flag, since an unflagged
            // change must not be hidden behind a milder class.
            into.first_coverage =
                into_flag && (from.first_coverage || (from.continuity_kept && into_first));
            into.continuity_kept = into.continuity_kept && from.continuity_kept;
        }
    }

    // The larger number stays, because recovery and the unacknowledged requirement can bring in
    // older batches: 7 merged into 9 leaves 9.
    into.capture.change_sequence =
        std::max(into.capture.change_sequence, from.capture.change_sequence);
    into.capture.coverage_sequence =
        std::max(into.capture.coverage_sequence, from.capture.coverage_sequence);
    into.rescan = into.rescan || from.rescan;

    // The reason of a real change is not replaced by that of a flagged batch, even a newer one.
    // Otherwise the incoming text wins if it comes from the stronger class, if there is none yet,
    // or if it is at least as recent.
    bool const keeps_reason =
        into_content && !into_flag && !into.reason_text.isEmpty() && from_flag;
    if (!keeps_reason && !from.reason_text.isEmpty()
        && ((!from_flag && into_flag) || into.reason_text.isEmpty()
            || from.capture.change_sequence >= into_change))
        into.reason_text = cut(from.reason_text);

    if (from.rescan_all) {
        into.rescan_all = true;
        into.rescan_scopes.clear();
    }
    if (!into.rescan_all) {
        for (QString const& scope : from.rescan_scopes) {
            if (into.rescan_scopes.contains(scope))
                continue;
            // With a limit of 2, a third distinct scope promotes the batch; a repeated one was
            // skipped above and costs nothing.
            if (static_cast<unsigned long long>(into.rescan_scopes.size())
                >= limits.max_batch_rescan_scopes) {
                promote(into, QStringLiteral("Observation scope detail limit exceeded"));
                break;
            }
            into.rescan_scopes.append(scope);
        }
    }
    // Both marks are needed before events may go. A batch that covers everything but asks for no
    // rescan still depends on its events.
    if (into.rescan_all && into.rescan) {
        into.events.clear();
        return;
    }

    // Scopes and events share one path budget. With a limit of 100, scopes of 40 and events of 50,
    // another event of 10 units fits, while one of 11 promotes the batch.
    unsigned long long total = 0;
    for (QString const& scope : std::as_const(into.rescan_scopes))
        total += static_cast<unsigned long long>(scope.size());
    if (total > limits.max_batch_path_units) {
        promote(into, QStringLiteral("Observation scope detail limit exceeded"));
        return;
    }
    for (Event const& event : std::as_const(into.events))
        total += path_units(event);
    for (Event const& event : from.events) {
        // Checked before the limits, so a repeated event cannot promote a full batch.
        if (into.events.contains(event))
            continue;
        if (static_cast<unsigned long long>(into.events.size()) >= limits.max_batch_events
            || total + path_units(event) > limits.max_batch_path_units) {
            promote(into, QStringLiteral("Observation path detail limit exceeded"));
            return;
        }
        into.events.append(event);
        total += path_units(event);
    }
}

// Only the step from detail to rescan is counted; a batch that was already a rescan merely widens.
void Service_state::promote(Batch& batch, QString const& reason)
{
    if (!batch.rescan)
        ++promotions;
    make_whole_rescan(batch, reason);
}

// One relevant end is enough, so a rename into or out of the watched area passes. A slot that
// names no files or directories takes any nonempty path.
bool Service_state::relevant(Slot const& slot, Event const& event) const
{
    auto const relevant_text = [&](QString const& text) {
        if (text.isEmpty())
            return false;
        if (slot.options.directories.isEmpty() && slot.options.files.isEmpty())
            return true;
        for (Key const& key : slot.file_keys) {
            // An ancestor counts because moving or removing a parent directory also affects the
            // watched file.
            if (matches_key(text, key) || is_ancestor_of_key(text, key))
                return true;
        }
        for (qsizetype i = 0; i < slot.directory_keys.size(); ++i) {
            if (!is_within_key(text, slot.directory_keys[i]))
                continue;
            // The keys and the specs are parallel lists, so the index must mean the same entry in
            // both.
            Watch_spec const& directory = slot.options.directories[i];
            // A depth below 1 sets no limit. Otherwise separators in the relative path are
            // counted: at depth 1, "a/b" has one and passes, "a/b/c" has two and does not.
            if (directory.depth < 1
                || QDir(directory.path).relativeFilePath(text).count(u'/') <= directory.depth)
                return true;
        }
        return false;
    };
    return relevant_text(event.path) || relevant_text(event.other_path);
}

// Sends one batch without events per watched path, which ingest turns into a rescan of that path.
// Covered paths are marked pending, so the slot sees them as first coverage; uncovered ones stay
// unflagged.
void Service_state::reconcile_coverage(
    Native_group const& group, Native_watcher const& watcher, std::uint64_t slot_id)
{
    for (Watch_spec const& spec : group.specs) {
        Native_batch batch;
        batch.root = spec.path;
        batch.scope = spec.path;
        batch.coverage_revision = watcher.coverage_revision(spec.path);
        batch.rescan = true;
        batch.coverage_pending = watcher.covers_directory(spec.path);
        batch.reason_text = batch.coverage_pending
            ? QStringLiteral("Observation coverage armed; reconciliation required")
            : QStringLiteral("Observation coverage incomplete; reconciliation required");
        ingest(group.id, slot_id, batch);
    }
}

void Service_state::completed(std::uint64_t slot_id)
{
    std::lock_guard const lock(state_mutex);
    // Looked up by id, so a completion that arrives after the slot has gone does nothing.
    if (std::shared_ptr<Slot> const slot = slots.value(slot_id)) {
        slot->in_flight = false;
        delivery_wakeup.notify_one();
    }
}

// Entered with the lock held. The two vectors outlive the try block, and the counters say how far
// the pass got, so recovery can tell finished items from those still owed.
void Service_state::run(Lock& lock)
{
    std::vector<Work_item> work;
    std::vector<Queued_delivery> queued;
    while (!stopped) {
        std::size_t merged = 0;
        std::size_t submitted = 0;
        try {
            delivery_pass(lock, work, queued, merged, submitted);
        } catch (...) {
            recover_pass(lock, work, queued, merged, submitted);
            // The predicate looks only at the stop flag, so new changes do not cut the delay
            // short, but stopping does.
            delivery_wakeup.wait_for(lock, delivery_retry_delay, [this] { return stopped; });
        }
    }
}

// Runs one round: take, filter, merge back, prepare, submit, then sleep. It starts and normally
// ends with the lock held, but releases it for filtering and submission, so slots may change or
// end in between.
void Service_state::delivery_pass(Lock& lock, std::vector<Work_item>& work,
    std::vector<Queued_delivery>& queued, std::size_t& merged, std::size_t& submitted)
{
    // Take what arrived; reserved first, so that nothing taken can be dropped by a failure.
    work.reserve(static_cast<std::size_t>(slots.size()));
    for (std::shared_ptr<Slot> const& slot : std::as_const(slots)) {
        if (!has_content(slot->incoming))
            continue;
        // While the batch is out of both incoming and ready, this number shows that a rescan is
        // still being worked on; it goes back to 0 at the merge.
        slot->processing_sequence =
            slot->incoming.rescan ? slot->incoming.capture.change_sequence : 0;
        // An empty batch takes its place, so whatever is ingested during filtering collects there
        // for the next pass.
        work.push_back({ slot, std::exchange(slot->incoming, Batch {}) });
    }

    // Filter outside the lock: a slow subscriber delays only deliveries, never ingest.
    lock.unlock();
    for (Work_item& item : work) {
        Batch& batch = item.batch;
        // A rescan is owed whatever its events say, so it is not filtered or classified.
        if (batch.rescan)
            continue;
        Slot const& slot = *item.slot;
        QList<Event> kept;
        bool classification_failed = false;
        for (Event const& event : std::as_const(batch.events)) {
            if ((event.kind & slot.options.event_kinds) == 0 || !relevant(slot, event))
                continue;
            std::optional<bool> answer;
            try {
                answer = slot.classify_callbacks->classify(event);
            } catch (...) {
                classification_failed = true;
                break;
            }
            // Closed: the subscription has ended.
            if (!answer)
                break;
            if (*answer)
                kept.append(event);
        }
        if (classification_failed) {
            make_whole_rescan(batch, QStringLiteral("Observation classification failed"));
            continue;
        }
        batch.events = std::move(kept);
        for (Event const& event : std::as_const(batch.events)) {
            // With only one end known, the subscriber cannot follow the rename, so a rescan is
            // asked for. This comes after filtering, so irrelevant moves do not cause one.
            if (event.kind == Event::moved && (event.path.isEmpty() || event.other_path.isEmpty()))
                batch.rescan = true;
        }
    }
    lock.lock();

    // The counter moves on only when an item is done, so after a throw it still points at the item
    // that failed.
    for (; merged < work.size(); ++merged) {
        Batch const& batch = work[merged].batch;
        Slot& slot = *work[merged].slot;
        slot.processing_sequence = 0;
        if (!slot.live->load() || !has_content(batch))
            continue;
        slot.ready_sequence = batch.capture.change_sequence;
        merge(slot.ready, batch);
        // An unflagged change ends any claim that continuity was kept or coverage is new, also for
        // the rescan not yet acknowledged.
        if (!has_flag(batch)) {
            slot.unacknowledged.continuity_kept = false;
            slot.unacknowledged.first_coverage = false;
        }
        if (slot.ready.rescan) {
            slot.outstanding_sequence = slot.ready_sequence;
            slot.outstanding_coverage_sequence = slot.coverage_sequence;
            // What stays owed is the rescan and its scopes, without events, so that later
            // deliveries can repeat it until it is acknowledged.
            Batch requirement = slot.ready;
            requirement.events.clear();
            merge(slot.unacknowledged, requirement);
        }
    }

    Service_clock::time_point const now = Service_clock::now();
    std::optional<Service_clock::time_point> next_wake;
    queued.reserve(static_cast<std::size_t>(slots.size()));
    for (std::shared_ptr<Slot> const& held : std::as_const(slots)) {
        Slot& slot = *held;
        bool const pending = has_content(slot.ready);
        // The interval has passed with nothing to send, so the next change may go out at once.
        if (slot.armed && slot.due <= now && !pending)
            slot.armed = false;
        // With an interval of 500 ms, a first change goes out immediately and one arriving 100 ms
        // later waits until 500 ms, or longer if the first delivery is still in flight.
        if (pending && !slot.in_flight && (!slot.armed || slot.due <= now)) {
            // Everything that can fail comes before the slot is changed.
            Completion completion([state = weak_from_this(), id = slot.id] {
                // The weak reference means a delivery held by a subscriber does not keep the
                // service alive, and completing it late is harmless.
                if (std::shared_ptr<Service_state> const service = state.lock())
                    service->completed(id);
            });
            // A copy, because a failure in the steps below must leave the ready batch in place.
            Batch batch = slot.ready;
            if (slot.outstanding_sequence != 0) {
                merge(batch, slot.unacknowledged);
                batch.rescan = true;
            }
            capture_t const capture { slot.id, slot.id, slot.ready_sequence,
                slot.coverage_sequence };
            batch.capture = capture;
            Queued_delivery& item = queued.emplace_back();
            item.slot = held;
            item.channel = slot.channel;
            item.delivery.emplace(std::move(batch), std::move(completion), slot.live);
            item.capture = capture;
            slot.ready = Batch {};
            slot.delivered_sequence = capture.change_sequence;
            slot.delivered_coverage_sequence = capture.coverage_sequence;
            slot.in_flight = true;
            slot.armed = true;
            slot.due = now + slot.options.interval;
            ++deliveries;
        }
        // Slots whose time has passed but which are still in flight need no timer; their
        // completion wakes the thread.
        if (slot.armed && slot.due > now && (!next_wake || slot.due < *next_wake))
            next_wake = slot.due;
    }

    lock.unlock();
    for (; submitted < queued.size(); ++submitted) {
        Queued_delivery& item = queued[submitted];
        // Submitted without the lock, because a completion takes the state mutex.
        item.channel->submit(std::move(*item.delivery));
    }
    // The last references to ended slots and their channels may go here, outside the lock.
    queued.clear();
    work.clear();
    lock.lock();

    Service_clock::time_point const later = Service_clock::now();
    // Changes and completions during the unlocked stretch notified a thread that was not waiting.
    // Looking again under the lock keeps their work from sitting until the next wakeup.
    bool more = stopped;
    for (auto slot = slots.cbegin(); !more && slot != slots.cend(); ++slot) {
        Slot const& held = **slot;
        more = has_content(held.incoming)
            || (has_content(held.ready) && !held.in_flight && (!held.armed || held.due <= later));
    }
    if (more)
        return;
    // No predicate is needed, since a spurious wakeup only costs another pass.
    if (next_wake)
        delivery_wakeup.wait_until(lock, *next_wake);
    else
        delivery_wakeup.wait(lock);
}

void Service_state::recover_pass(Lock& lock, std::vector<Work_item>& work,
    std::vector<Queued_delivery>& queued, std::size_t merged, std::size_t submitted)
{
    // The throw may have come from a stretch that runs without the lock.
    if (!lock.owns_lock())
        lock.lock();
    QString const reason = QStringLiteral("Observation delivery failed; reconciliation required");
    try {
        // What the pass took and had not merged back is owed as a whole rescan.
        for (std::size_t i = merged; i < work.size(); ++i) {
            Slot& slot = *work[i].slot;
            slot.processing_sequence = 0;
            if (!slot.live->load())
                continue;
            Batch batch;
            // The old capture keeps the rescan at the sequence of the changes it replaces. It goes
            // into incoming, so the next pass picks it up like any other batch.
            batch.capture = work[i].batch.capture;
            make_whole_rescan(batch, reason);
            merge(slot.incoming, batch);
        }
        // So is each delivery that was not handed over, or whose channel threw.
        for (std::size_t i = submitted; i < queued.size(); ++i) {
            Slot& slot = *queued[i].slot;
            if (!slot.live->load())
                continue;
            Batch batch;
            batch.capture = queued[i].capture;
            make_whole_rescan(batch, reason);
            merge(slot.incoming, batch);
        }
    } catch (...) {
        // Without memory even for this; the next pass goes on with what is left.
    }
    // Deliveries not handed over run their completions here, which take the state mutex.
    lock.unlock();
    // Those completions clear the in-flight marks, without which the slots would get no further
    // deliveries.
    queued.clear();
    work.clear();
    lock.lock();
}

} // namespace kzr::filesystem_observation::detail
