// Coverage: what each root publishes to readers, the reconciliation batches that tell a client
// when coverage was established, is pending or failed, the client's generations, and delivery of
// batches to the clients' callbacks.

#include "filesystem_observation/detail/direct_registry_impl.h"

#include <algorithm>
#include <limits>

namespace kzr::filesystem_observation::detail {
namespace {

// Substitutes a fixed text for an entry that failed without a message, so a root that fails
// through an entry still carries a reason.
QString failed_entry_message(QString const& message)
{
    return message.isEmpty() ? QStringLiteral("Native directory coverage failed") : message;
}

// Narrows a count to the width of the reported counters, capping instead of wrapping:
// 3,000,000,000 becomes 2,147,483,647.
qint32 clamped(qsizetype count)
{
    return static_cast<qint32>(std::min<qsizetype>(count, std::numeric_limits<qint32>::max()));
}

} // namespace

// Derives a root's status afresh from its parts. Failures are tested first, so one failed node
// outweighs any number of armed ones, and the first failure found supplies the message: expansion,
// then the root's own entry and parent, then the nodes.
coverage_status_t Direct_registry::Impl::coverage_status(Root const& root) const
{
    if (!root.expansion_message.isEmpty())
        return { Coverage_state::failed, root.expansion_message };
    for (Entry const* needed : { root.entry.get(), root.parent.get() }) {
        if (needed && needed->status == Coverage_state::failed)
            return { Coverage_state::failed, failed_entry_message(needed->message) };
    }
    // A node can fail by its own message while its entry is healthy, so both are looked at.
    for (auto const& node : root.nodes) {
        if (!node->message.isEmpty())
            return { Coverage_state::failed, node->message };
        if (node->entry && node->entry->status == Coverage_state::failed)
            return { Coverage_state::failed, failed_entry_message(node->entry->message) };
    }
    // Armed registrations are not enough: `ready` is set by `reconcile`, so a root counts as
    // covered only after a reconciliation has given it a revision.
    if (root.ready && root.settled && native_ready(root))
        return { Coverage_state::covered, QString() };
    return {};
}

// Updates the fields readers see and queues the client for republishing if something changed. With
// `refresh` the status is recomputed from the root's parts; without it only the ready flags are
// consulted and an existing failure is kept.
void Direct_registry::Impl::mark_read(Root& root, bool refresh, unsigned long long min_revision)
{
    std::shared_ptr<Client> const client = root.client.lock();
    if (!client || !client->attached)
        return;
    coverage_status_t status;
    if (refresh) {
        status = coverage_status(root);
        if (status.state == Coverage_state::failed)
            root.continuity = Continuity::broken;
    } else if (root.status == Coverage_state::failed) {
        // A published failure is sticky here: `reconcile` passes no refresh, so it cannot clear
        // one. Only a refreshing call can.
        status = { Coverage_state::failed, root.message };
        root.continuity = Continuity::broken;
    } else if (root.ready && root.settled && native_ready(root)) {
        status.state = Coverage_state::covered;
    }
    // The revision readers see never goes back. With 7 already read, a coverage revision of 9 and
    // no minimum, it becomes 9; a later call with lower values leaves it there.
    unsigned long long const revision =
        std::max({ root.read_revision, root.coverage_revision, min_revision });
    if (status.state == root.status && status.message == root.message
        && revision == root.read_revision)
        return;
    root.status = status.state;
    root.message = status.message;
    root.read_revision = revision;
    stale_reads.insert(client->id);
}

// Builds the batch from the root's current state without changing anything. `reconcile` relies on
// that, since it also calls this just to compare the reason text with the last one announced.
Native_batch Direct_registry::Impl::reconciliation(Root const& root) const
{
    Native_batch batch;
    batch.root = root.path;
    batch.scope = root.path;
    batch.coverage_revision = root.coverage_revision;
    batch.rescan = true;
    if (root.status == Coverage_state::failed) {
        batch.reason = Native_reason::coverage_failed;
        batch.reason_text = root.message;
    } else {
        batch.reason = Native_reason::identity_lost;
        batch.reason_text = root.ready
            ? QStringLiteral("Native directory coverage armed; reconciliation required")
            : QStringLiteral("Directory observation coverage is pending");
    }
    // Undecided eligibility replaces the general pending reason, but never a failure or
    // established coverage.
    if (root.status == Coverage_state::pending) {
        bool eligibility_pending = false;
        for (auto const& node : root.nodes)
            eligibility_pending = eligibility_pending || node->eligibility_pending;
        if (eligibility_pending) {
            batch.reason = Native_reason::eligibility_pending;
            batch.reason_text = QStringLiteral("Directory eligibility is pending");
        }
    }
    // The two flags are never both set: a fresh root reports pending, a continuous one armed, and
    // a broken one neither.
    batch.coverage_armed = root.continuity == Continuity::continuous;
    batch.coverage_pending = root.continuity == Continuity::fresh;
    return batch;
}

// Works off the marked roots first, deciding for each whether its client is owed a batch, then
// moves the clients' generations forward. Batches are only queued here; `deliver` sends them.
// `finish_attempts` reads the `attempted` flags and applied generations set here.
void Direct_registry::Impl::reconcile(QList<Notification>& notifications, bool full)
{
    // The queue is emptied before the loop, so a root marked again meanwhile lands in the new map
    // and is not lost.
    QMap<unsigned long long, std::weak_ptr<Root>> const marked = std::exchange(reconcile_roots, {});
    for (std::weak_ptr<Root> const& weak : marked) {
        std::shared_ptr<Root> const root = weak.lock();
        if (!root || !live(*root))
            continue;
        refresh_root_resources(*root);
        bool eligibility_pending = false;
        for (auto const& node : std::as_const(root->nodes))
            eligibility_pending = eligibility_pending || node->eligibility_pending;
        bool const failed_now = root->status == Coverage_state::failed;
        if (failed_now)
            root->continuity = Continuity::broken;
        bool const ok = !failed_now && !eligibility_pending;
        bool ready_now = false;
        // A failure or undecided eligibility is an outcome too. Without that, a client whose
        // directory cannot be covered would never settle.
        bool attempt_done = failed_now || eligibility_pending;
        if (native_ready(*root)) {
            ready_now = ok && root->settled;
            attempt_done = attempt_done || root->settled;
        }
        if (attempt_done)
            root->attempted = true;

        // Revision 0 means the root was never reconciled, and its first batch waits for an
        // outcome. Later, a root that was ready also qualifies when it stops being so, which is
        // how a loss of coverage gets announced.
        bool const reconciled_before = root->coverage_revision != 0;
        bool const notify = reconciled_before
            ? eligibility_pending || ready_now || failed_now || root->ready
            : root->attempted;
        if (notify) {
            unsigned long long const entry_revision = root->entry->revision;
            unsigned long long const parent_revision = root->parent ? root->parent->revision : 0;
            // The newest revision among all entries the root depends on: entry 4, parent 2 and a
            // node at 9 give 9.
            unsigned long long observed = std::max(entry_revision, parent_revision);
            for (auto const& node : std::as_const(root->nodes))
                observed = std::max(observed, node->entry->revision);

            bool skip = false;
            // If readers were already given a revision above the last reconciled one, neither
            // shortcut applies and the batch is sent.
            if (root->coverage_revision >= root->read_revision && reconciled_before) {
                // The same pending or failed state was announced already.
                bool const announced = !root->ready && !ready_now && !ok
                    && observed == root->reconciled_revision
                    && reconciliation(*root).reason_text == root->last_pending_message;
                bool const unchanged = root->reconciled_entry_revision == entry_revision
                    && root->reconciled_parent_revision == parent_revision
                    && root->reconciled_revision >= observed && ok && root->ready == ready_now;
                skip = announced || unchanged;
            }
            if (!skip) {
                root->reconciled_entry_revision = entry_revision;
                root->reconciled_parent_revision = parent_revision;
                // The new revision and `ready` must be in place before `mark_read`, which derives
                // the status from them, and the batch must come after it, because it copies that
                // status and revision.
                root->coverage_revision = take_registry_revision();
                root->ready = ready_now;
                mark_read(*root, false, 0);
                Native_batch const batch = reconciliation(*root);
                root->reconciled_revision = observed;
                root->last_pending_message = ready_now ? QString() : batch.reason_text;
                notify_root(*root, batch, notifications);
            }
        }
        // Runs even when no batch was due, so that readers stop seeing coverage whose
        // registrations are no longer ready.
        mark_read(*root, false, 0);
    }

    for (unsigned long long const id : std::as_const(pending_applications)) {
        std::shared_ptr<Client> const client = clients.value(id);
        if (!client)
            continue;
        if (full && client->announce_roots) {
            // A new configuration is told about every root it kept or made, once.
            for (std::shared_ptr<Root> const& root : std::as_const(client->roots)) {
                if (root->coverage_revision == 0)
                    continue;
                // The loop above may have queued a batch for this root already; a second would
                // make the client reconcile twice.
                bool const queued = std::any_of(notifications.cbegin(), notifications.cend(),
                    [&](Notification const& notification) {
                        return notification.client == client
                            && notification.batch.root == root->path;
                    });
                if (!queued)
                    notifications.append({ client, reconciliation(*root) });
            }
            client->announce_roots = false;
        }
        if (full)
            client->applied_generation = client->configured_generation;
    }
    refresh_resource_usage();
    changed.notify_all();
}

// Settles a client's applied generation once all its roots have had an outcome; a client without
// roots settles at once. With generation 3 requested and 2 applied, 2 is settled and the client
// stays queued for 3.
void Direct_registry::Impl::finish_attempts()
{
    for (auto id = pending_applications.begin(); id != pending_applications.end();) {
        std::shared_ptr<Client> const client = clients.value(*id);
        if (!client) {
            id = pending_applications.erase(id);
            continue;
        }
        bool const attempted = std::all_of(client->roots.cbegin(), client->roots.cend(),
            [](std::shared_ptr<Root> const& root) { return root->attempted; });
        if (attempted) {
            client->settled_generation = client->applied_generation;
            if (client->applied_generation >= client->requested_generation) {
                id = pending_applications.erase(id);
                continue;
            }
        }
        ++id;
    }
    changed.notify_all();
}

void Direct_registry::Impl::notify_root(
    Root const& root, Native_batch const& batch, QList<Notification>& notifications)
{
    std::shared_ptr<Client> const client = root.client.lock();
    if (!client || !client->attached)
        return;
    // Compared by object, not by path: a replaced root may share its path with its successor and
    // must not speak for it.
    bool const current = std::any_of(client->roots.cbegin(), client->roots.cend(),
        [&](std::shared_ptr<Root> const& held) { return held.get() == &root; });
    if (current)
        notifications.append({ client, batch });
}

// Sends the batches in order, releasing the main lock around each callback. Clients may detach or
// the registry stop in that time, so both are checked again before every batch.
void Direct_registry::Impl::deliver(QList<Notification>& notifications, Lock& lock)
{
    for (Notification const& notification : std::as_const(notifications)) {
        // A callback that destroyed the registry ends delivery.
        if (stopping)
            break;
        Client& client = *notification.client;
        if (!client.attached)
            continue;
        // Raised before the lock is released, so other threads can tell that a callback is in
        // progress.
        ++client.busy;
        bool threw = false;
        try {
            // Readers' views are published first, so a callback that asks for coverage does not
            // find a state older than its batch.
            publish_reads();
            lock.unlock();
            client.callback(notification.batch);
        } catch (...) {
            threw = true;
        }
        // The exception may have come from publishing, with the lock still held; locking again
        // would then be an error.
        if (!lock.owns_lock())
            lock.lock();
        --client.busy;
        changed.notify_all();
        if (!threw || !client.attached)
            continue;
        // What the batch told is lost to the client: it starts over with a reconciliation.
        for (std::shared_ptr<Root> const& root : std::as_const(client.roots)) {
            if (root->path == notification.batch.root)
                owe_reconciliation(*root);
        }
    }
    notifications.clear();
}

// Forgets what was announced and queues the root for a later reconciliation. A root no longer
// registered in `roots` is not queued. The id in the queue key keeps apart roots due at the same
// instant.
void Direct_registry::Impl::owe_reconciliation(Root& root)
{
    root.continuity = Continuity::broken;
    // Nothing counts as announced any more, so the next reconciliation is sent.
    root.reconciled_revision = 0;
    root.last_pending_message.clear();
    auto const found = roots.constFind(root.id);
    if (found != roots.cend())
        owed_reconciliations.insert_or_assign(
            { Registry_clock::now() + registry_retry_delay, root.id }, *found);
}

// Takes a snapshot of the counters. With 10 entries, 7 of them armed, and 9 registrations held by
// the drain, it reports 3 unarmed entries and 2 excess registrations.
void Direct_registry::Impl::refresh_resource_usage()
{
    counts.entries = clamped(entries.size());
    counts.entry_count = counts.entries;
    counts.armed_entries = counts.armed_count;
    counts.unarmed_entries = counts.entries - counts.armed_entries;
    counts.registry_threads = 2;
    auto const held = static_cast<long long>(drain.allocated_registrations());
    // Signed on purpose: the drain may hold fewer registrations than there are armed entries, and
    // an unsigned difference would wrap to a huge excess.
    long long const excess = held - counts.armed_entries;
    counts.excess_registrations = excess > 0
        ? static_cast<quint32>(std::min<long long>(excess, std::numeric_limits<quint32>::max()))
        : 0;
    counts.native_bytes = drain.allocated_bytes();
    counts.plan_bytes = plan_budget->used.load();
    counts.queued_result_bytes = queued_result_bytes;
    auto const [jobs, workers] = scanner->resource_counts();
    counts.scanner_counts = { jobs, workers };
    Native_drain_counts const drained = drain.resource_counts();
    counts.drain_counts = { drained.retained_bytes, drained.peak_retained_bytes,
        drained.retained_changes, drained.overflows, drained.detail_drops,
        drained.handoff_overflows };
}

} // namespace kzr::filesystem_observation::detail
