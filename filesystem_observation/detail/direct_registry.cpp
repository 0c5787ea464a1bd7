/*
 * Keeps native watches and directory scans in step with what clients ask for, on a thread of its
 * own that reports changes through their callbacks. Public calls change the shared state under one
 * mutex, wake the thread's native wait and, where they must, wait until it has caught up. The
 * thread repeats a pass: take up due work, update clients, arm entries, scan, reconcile, deliver,
 * then publish coverage and sleep without the mutex. Coverage questions are answered from
 * published views behind a second lock that is held briefly, so they do not wait for a pass.
 */
#include "filesystem_observation/detail/direct_registry.h"

#include "filesystem_observation/detail/direct_registry_impl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace kzr::filesystem_observation::detail {
namespace {

using kzr::path_name::Key;
using kzr::path_name::matches_key;

// Shared by all registries in the process. It starts at 1, which leaves 0 for "no revision", the
// answer of revision() for a directory it does not find.
std::atomic<unsigned long long> registry_revisions { 1 };

// Failed rather than pending, so that a caller does not wait for coverage that nobody asked for.
coverage_status_t not_an_interest()
{
    return { Coverage_state::failed, QStringLiteral("Directory is not an observed interest") };
}

// Compares position by position: the same directories in another order count as a change.
bool same_specs(QList<Watch_spec> const& a, QList<Watch_spec> const& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].depth != b[i].depth)
            return false;
    }
    return true;
}

} // namespace

unsigned long long take_registry_revision()
{
    return registry_revisions.fetch_add(1);
}

// Puts the link at the head of the entry's list without allocating. A link sits in one list at a
// time, so it leaves its old one first.
void Direct_registry::Impl::Entry_link::link(Entry& owner, std::weak_ptr<Root> const& of)
{
    unlink();
    entry = &owner;
    root = of;
    previous = nullptr;
    next = owner.links;
    if (next)
        next->previous = this;
    owner.links = this;
}

// Does nothing for a link that is in no list, so it can be called twice. A link without a
// predecessor is the head: with A before B, unlinking A makes B the owner's first link and clears
// B's way back.
void Direct_registry::Impl::Entry_link::unlink()
{
    if (!entry)
        return;
    if (previous)
        previous->next = next;
    else
        entry->links = next;
    if (next)
        next->previous = previous;
    entry = nullptr;
    next = nullptr;
    previous = nullptr;
    root.reset();
}

Direct_registry::Impl::Coverage_read const* Direct_registry::Impl::Read_view::find_root(
    QString const& directory) const
{
    auto const bucket = index.constFind(kzr::path_name::matching_bucket(directory));
    if (bucket == index.cend())
        return nullptr;
    // The bucket narrows the search and the key comparison decides. Positions count in the order
    // of the client's roots, which is the order publish_reads fills the reads in.
    for (qint64 const position : *bucket) {
        if (position >= 0 && position < reads.size() && matches_key(directory, reads[position].key))
            return &reads[position];
    }
    return nullptr;
}

Direct_registry::Impl::Impl(direct_limits_t limits_value)
    : limits(limits_value)
    , drain(4194304)
    , plan_budget(std::make_shared<Plan_budget>())
{
    plan_budget->limit = limits.plan_memory_bytes;
    counts.registry_threads = 2;
}

Direct_registry::Direct_registry(direct_limits_t limits)
    : m_impl(std::make_shared<Impl>(limits))
{
    // The scanner belongs to the state, so its callback holds the state weakly; a strong reference
    // would keep both alive for ever.
    std::weak_ptr<Impl> const state = m_impl;
    m_impl->scanner = std::make_unique<Directory_scanner>(
        static_cast<std::size_t>(std::min<unsigned long long>(
            limits.scanner_workers, std::numeric_limits<std::size_t>::max())),
        [state](Directory_scan_result result) { Impl::hand_over(state, std::move(result)); });
    // The thread starts last because its passes use the scanner. If it cannot start, the
    // destructor will not run either, so the scanner is stopped here. The thread's own reference
    // keeps the state alive even when stop detaches it.
    try {
        m_impl->thread = std::thread([impl = m_impl] { impl->run(); });
    } catch (std::system_error const& failure) {
        m_impl->scanner->stop();
        throw std::system_error(failure.code(), "thread constructor failed");
    }
}

Direct_registry::~Direct_registry()
{
    m_impl->stop();
}

void Direct_registry::Impl::stop()
{
    {
        // Set under the mutex, so that no waiter can check the flag and then fall asleep past the
        // notification.
        std::lock_guard lock(mutex);
        stopping = true;
        drain.wake();
        changed.notify_all();
    }
    if (thread.joinable()) {
        // The registry may be destroyed from a callback on its own thread, which cannot join
        // itself. It is detached instead and leaves its loop when it next sees the flag.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    scanner->stop();
}

void Direct_registry::Impl::run()
{
    Lock lock(mutex);
    thread_id = std::this_thread::get_id();
    while (!stopping) {
        try {
            pass(lock);
        } catch (...) {
            recover_from_failure(lock);
            // Whatever failed may fail again at once: the next pass waits a second.
            changed.wait_for(lock, registry_retry_delay, [this] { return stopping; });
        }
    }
}

void Direct_registry::Impl::recover_from_failure(Lock& lock)
{
    // The pass may have thrown while the lock was released, as it is around the native wait.
    if (!lock.owns_lock())
        lock.lock();
    dirty = true;
    try {
        // Whatever the interrupted step had taken out of its queue is put back or redone.
        for (std::shared_ptr<Client> const& client : std::as_const(clients)) {
            // A requested generation that differs from the applied one shows an update that was
            // taken from the queue but not finished.
            if (client->requested_generation != client->applied_generation)
                pending_updates.insert(client->id);
        }
        // Nothing records which candidates were lost, so each entry becomes one again.
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry)
            retire_candidates.insert(entry.key(), entry.value());
        for (auto const& weak : std::as_const(roots)) {
            std::shared_ptr<Root> const root = weak.lock();
            if (!root || !live(*root))
                continue;
            // A result taken and not applied would leave its node waiting for ever.
            for (auto const& node : std::as_const(root->nodes)) {
                if (node->scan_id == 0)
                    continue;
                cancel_scan(*node);
                node->done = false;
                node->next_scan_at = {};
            }
            owe_reconciliation(*root);
        }
    } catch (...) {
        // Without memory even for this; the next pass tries again.
    }
}

// Runs one round of the registry thread. The lock is held on entry and on return but released
// around the native wait, so what was read before that wait may be outdated after it.
void Direct_registry::Impl::pass(Lock& lock)
{
    // Due retries.
    Registry_time const now = Registry_clock::now();
    // The queue is ordered by time, so the loop ends at the first item that is not due yet.
    while (!root_retries.empty() && root_retries.begin()->first.first <= now) {
        auto const item = root_retries.begin();
        Registry_time const at = item->first.first;
        std::shared_ptr<Root> const root = item->second.lock();
        root_retries.erase(item);
        if (!root)
            continue;
        // The root may have been given another retry time since this item was queued; then the
        // newer time must stay.
        if (root->retry_at == at)
            root->retry_at = registry_time_never;
        if (live(*root))
            mark_root(root);
    }
    while (!owed_reconciliations.empty() && owed_reconciliations.begin()->first.first <= now) {
        std::shared_ptr<Root> const root = owed_reconciliations.begin()->second.lock();
        owed_reconciliations.erase(owed_reconciliations.begin());
        if (root && live(*root))
            mark_root(root);
    }

    // The flag is cleared before the work starts, so a step below that sets it again brings
    // another full pass. The exchange stands first, where short-circuiting cannot skip it.
    bool const full = std::exchange(dirty, false) || !scan_results.isEmpty()
        || !marked_roots.isEmpty() || !pending_updates.empty();
    if (full) {
        update_clients();
        apply_scans(lock);
        release_replaced_roots();
        retire_entries(lock);
    }

    // Both steps run in every pass, since their schedules can fall due when nothing else has
    // changed. Two variables are needed: joined by || in one expression, a change in the parents
    // would skip the arming.
    bool const parents_changed = update_parents(lock);
    bool const armed_changed = arm_native_entries(lock);
    if (parents_changed || armed_changed)
        dirty = true;

    bool const reconciled = full || parents_changed || armed_changed;
    QList<Notification> notifications;
    if (reconciled) {
        start_scans();
        reconcile(notifications, true);
    } else {
        refresh_resource_usage();
    }
    deliver(notifications, lock);
    if (reconciled)
        finish_attempts();
    if (stopping)
        return;

    std::chrono::milliseconds const timeout = next_wait_timeout();
    // Published before the sleep, which can be long; until the next pass, coverage questions would
    // otherwise get the old answers.
    publish_reads();
    lock.unlock();
    // Other threads can change the interests during this wait; replace and detach wake it.
    Native_wait_result waited = drain.wait(timeout);
    lock.lock();
    if (stopping)
        return;

    if (waited.registrations_changed)
        dirty = true;
    QList<Notification> ingested;
    bool const ingest_changed = ingest(waited.changes, ingested, lock);
    if (ingest_changed) {
        // The changes are reconciled at once, but updating clients, applying scans and retiring
        // entries are left to a full pass, which this flag requests.
        dirty = true;
        reconcile(ingested, false);
    } else {
        refresh_resource_usage();
    }
    deliver(ingested, lock);
    if (ingest_changed)
        finish_attempts();
}

// Gives zero while work is queued, otherwise the time to the earliest item of the four schedules,
// and the maximum when they are empty.
std::chrono::milliseconds Direct_registry::Impl::next_wait_timeout()
{
    if (dirty || !scan_results.isEmpty() || !pending_updates.empty() || !marked_roots.isEmpty())
        return std::chrono::milliseconds(0);
    Registry_time earliest = registry_time_never;
    // Items whose target is gone are dropped from the front, so they do not wake the thread for
    // nothing. Those further back go once they reach the front.
    auto const first_live = [&](auto& queue) {
        while (!queue.empty() && queue.begin()->second.expired())
            queue.erase(queue.begin());
        if (!queue.empty())
            earliest = std::min(earliest, queue.begin()->first.first);
    };
    first_live(parent_checks);
    first_live(root_retries);
    first_live(native_schedule);
    first_live(owed_reconciliations);
    if (earliest == registry_time_never)
        return std::chrono::milliseconds::max();
    Registry_time const now = Registry_clock::now();
    if (earliest <= now)
        return std::chrono::milliseconds(0);
    // Rounded up, because with 0.4 ms left a truncated timeout would be 0 and the thread would
    // spin through passes until the item was due.
    return std::chrono::ceil<std::chrono::milliseconds>(earliest - now);
}

// Replaces the views of clients marked stale. The caller holds the registry's mutex; the views are
// built under it alone, and the read lock covers just the swap.
void Direct_registry::Impl::publish_reads()
{
    if (stale_reads.empty())
        return;
    std::set<unsigned long long> const stale = std::exchange(stale_reads, {});
    QList<std::pair<unsigned long long, std::shared_ptr<Read_view const>>> views;
    for (unsigned long long const id : stale) {
        std::shared_ptr<Client> const client = clients.value(id);
        // A client detached in the meantime must not get a view again.
        if (!client)
            continue;
        auto view = std::make_shared<Read_view>();
        view->reads.reserve(client->roots.size());
        for (std::shared_ptr<Root> const& root : std::as_const(client->roots))
            view->reads.append({ root->key, root->status, root->message, root->read_revision });
        view->index = client->index;
        view->keys = client->keys;
        view->configured = client->requested_generation != 0;
        views.append({ id, std::move(view) });
    }
    {
        std::lock_guard read_lock(read_mutex);
        for (auto& [id, view] : views)
            std::swap(read_views[id], view);
    }
    // The replaced views go here, outside the read lock.
}

unsigned long long Direct_registry::attach(std::function<void(Native_batch const&)> callback)
{
    if (!callback)
        throw std::invalid_argument("Direct registry client requires a callback");
    std::lock_guard lock(m_impl->mutex);
    auto client = std::make_shared<Impl::Client>();
    client->id = ++m_impl->next_client_id;
    client->callback = std::move(callback);
    m_impl->clients.insert(client->id, client);
    m_impl->stale_reads.insert(client->id);
    // Gives the new client a view at once. It is not configured yet, so coverage questions before
    // the first replace answer pending and not failed.
    m_impl->publish_reads();
    return client->id;
}

void Direct_registry::replace(unsigned long long client, QList<Watch_spec> const& specs,
    Watch_mode mode, std::shared_ptr<kzr::path_name::Policy_epoch> epoch,
    std::function<bool(QString const&, QString const&)> filter, bool wait_settled,
    unsigned long long filter_revision)
{
    if (!epoch)
        throw std::invalid_argument("Direct registry interests require a policy epoch");
    // Computed before the mutex is taken, to keep this work out of the time the registry is
    // locked.
    QList<Key> keys;
    keys.reserve(specs.size());
    for (Watch_spec const& spec : specs)
        keys.append(epoch->key(spec.path));

    Impl::Lock lock(m_impl->mutex);
    // This reference is kept for the whole call: detach can take the client out of the map while
    // the wait below has released the lock.
    std::shared_ptr<Impl::Client> const found = m_impl->clients.value(client);
    if (!found)
        return;
    Impl::Client& state = *found;
    // Filters cannot be compared, so their revision stands for them: a new filter passed with an
    // old revision, and nothing else changed, is ignored. Epochs are compared by identity.
    bool const configuration_changed = state.requested_generation == 0 || state.mode != mode
        || state.epoch != epoch || state.filter_revision != filter_revision
        || !same_specs(state.specs, specs);
    if (configuration_changed) {
        state.specs = specs;
        state.keys = std::move(keys);
        state.mode = mode;
        // The previous filter goes after the lock is released.
        std::swap(state.filter, filter);
        state.filter_revision = filter_revision;
        state.epoch = std::move(epoch);
        ++state.requested_generation;
        m_impl->dirty = true;
        m_impl->pending_updates.insert(client);
        m_impl->stale_reads.insert(client);
    }
    m_impl->publish_reads();
    m_impl->drain.wake();
    // A callback may call this on the registry thread, which is the one that applies the update;
    // waiting here would never end.
    if (m_impl->on_registry_thread() || m_impl->stopping)
        return;
    // With generation 3 requested and applied but 2 settled, the call returns, unless wait_settled
    // holds it until 3 is settled too. The counters are read afresh on each wake-up, so a further
    // replace from another thread prolongs the wait.
    m_impl->changed.wait(lock, [&] {
        return m_impl->stopping || !state.attached
            || (state.applied_generation >= state.requested_generation
                && (!wait_settled || state.settled_generation >= state.requested_generation));
    });
}

void Direct_registry::detach(unsigned long long client)
{
    Impl::Lock lock(m_impl->mutex);
    // Taking the client out of the map first makes a second detach return at once and hides the
    // client from later lookups.
    std::shared_ptr<Impl::Client> const found = m_impl->clients.take(client);
    if (!found)
        return;
    found->attached = false;
    std::shared_ptr<Impl::Read_view const> view;
    {
        std::lock_guard read_lock(m_impl->read_mutex);
        view = m_impl->read_views.take(client);
    }
    m_impl->stale_reads.erase(client);
    // A scanner worker may wait in the result callback for room in a full queue that only the
    // registry thread empties; when this runs inside a callback, that thread is here. Cancelled
    // scans make the worker drop its result, so the scanner's cancel below returns.
    for (auto const* list : { &found->roots, &found->replaced_roots }) {
        for (std::shared_ptr<Impl::Root> const& root : *list) {
            for (auto const& node : std::as_const(root->nodes)) {
                if (node->live)
                    node->live->store(false);
            }
        }
    }
    // Releases a replace that still waits for this client, now that it is marked as detached.
    m_impl->changed.notify_all();
    // The cancel can wait for a worker inside the result callback, so the mutex is not held
    // through it.
    lock.unlock();
    m_impl->scanner->cancel(client);
    lock.lock();
    // Another thread stays until nothing is busy with the client. The registry thread skips this,
    // as it would wait for work that it has to finish itself.
    if (!m_impl->on_registry_thread())
        m_impl->changed.wait(lock, [&] { return found->busy == 0; });
    for (auto const* list : { &found->roots, &found->replaced_roots }) {
        for (std::shared_ptr<Impl::Root> const& root : *list)
            m_impl->retire_root(*root);
    }
    // Erased after the waits, because passes that ran while the lock was released could have
    // queued the client again.
    m_impl->pending_updates.erase(client);
    m_impl->pending_applications.erase(client);
    m_impl->pending_releases.erase(client);
    // Emptied explicitly, since a waiting replace may keep the client object alive for longer.
    found->roots.clear();
    found->replaced_roots.clear();
    found->index.clear();
    m_impl->dirty = true;
    m_impl->drain.wake();
}

bool Direct_registry::covers(unsigned long long client, QString const& directory) const
{
    return coverage_status(client, directory).state == Coverage_state::covered;
}

coverage_status_t Direct_registry::coverage_status(
    unsigned long long client, QString const& directory) const
{
    std::shared_ptr<Impl::Read_view const> view;
    {
        // The lock covers copying the pointer. The view is not changed once published, so it is
        // read without a lock and stays alive even if it is replaced meanwhile.
        std::lock_guard read_lock(m_impl->read_mutex);
        view = m_impl->read_views.value(client);
    }
    if (!view)
        return not_an_interest();
    if (!view->configured)
        return {};
    if (Impl::Coverage_read const* const read = view->find_root(directory))
        return { read->status, read->message };
    // replace publishes the new keys before the thread has built their roots, so a directory that
    // is listed but has no root yet is pending.
    for (Key const& key : view->keys) {
        if (matches_key(directory, key))
            return {};
    }
    return not_an_interest();
}

unsigned long long Direct_registry::revision(
    unsigned long long client, QString const& directory) const
{
    std::shared_ptr<Impl::Read_view const> view;
    {
        std::lock_guard read_lock(m_impl->read_mutex);
        view = m_impl->read_views.value(client);
    }
    if (!view)
        return 0;
    Impl::Coverage_read const* const read = view->find_root(directory);
    return read ? read->revision : 0;
}

resource_counts_t Direct_registry::resource_counts() const
{
    // Unlike the coverage questions, this takes the registry's own mutex and may have to wait for
    // a pass.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->counts;
}

} // namespace kzr::filesystem_observation::detail
