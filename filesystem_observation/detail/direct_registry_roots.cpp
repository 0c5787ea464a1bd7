// Roots: built from a client's watch specs, kept in view of their nearest existing parent
// directory, and replaced with continuity when the client's interests change.

#include "filesystem_observation/detail/direct_registry_impl.h"
#include "filesystem_observation/detail/native_backend.h"

#include <QFileInfo>

#include <limits>

namespace kzr::filesystem_observation::detail {
namespace {

// The comparison cannot itself wrap. The flag is set but never cleared, so one flag can cover a
// chain of additions. If a is one below the maximum, adding 1 gives the maximum without overflow,
// and adding 2 sets the flag.
unsigned long long saturating_add(unsigned long long a, unsigned long long b, bool& overflow)
{
    if (b > std::numeric_limits<unsigned long long>::max() - a) {
        overflow = true;
        return std::numeric_limits<unsigned long long>::max();
    }
    return a + b;
}

} // namespace

// A root is live while its client is attached and lists it in `roots`; being in replaced_roots is
// not enough. update_parents asks again after retaking the lock, since the client may have changed
// its interests in between.
bool Direct_registry::Impl::live(Root const& root) const
{
    std::shared_ptr<Client> const client = root.client.lock();
    if (!client || !client->attached)
        return false;
    for (std::shared_ptr<Root> const& current : client->roots) {
        if (current.get() == &root)
            return true;
    }
    return false;
}

void Direct_registry::Impl::mark_root(std::shared_ptr<Root> const& root)
{
    root->counts_stale = true;
    marked_roots.insert(root->id, root);
    reconcile_roots.insert(root->id, root);
}

// A root has at most one slot, and the earlier time wins: with a check due at 10, a request for 15
// is ignored and one for 5 moves it forward.
void Direct_registry::Impl::queue_parent_check(Root& root, Registry_time at)
{
    if (root.parent_check_at != registry_time_never) {
        if (root.parent_check_at <= at)
            return;
        parent_checks.erase({ root.parent_check_at, root.id });
    }
    // A retired root is no longer in `roots` and gets no slot. This is why update_clients inserts
    // a new root before queueing its check.
    auto const found = roots.constFind(root.id);
    if (found == roots.cend())
        return;
    parent_checks.insert_or_assign({ at, root.id }, *found);
    root.parent_check_at = at;
}

// The same rule as in queue_parent_check, with a schedule of its own: a later request cannot
// postpone a retry.
void Direct_registry::Impl::queue_root_retry(Root& root, Registry_time at)
{
    if (root.retry_at != registry_time_never) {
        if (root.retry_at <= at)
            return;
        root_retries.erase({ root.retry_at, root.id });
    }
    auto const found = roots.constFind(root.id);
    if (found == roots.cend())
        return;
    root_retries.insert_or_assign({ at, root.id }, *found);
    root.retry_at = at;
}

void Direct_registry::Impl::remove_root_retry(Root& root)
{
    if (root.retry_at != registry_time_never)
        root_retries.erase({ root.retry_at, root.id });
    // Without the reset, queue_root_retry would take the old time for a waiting slot and ignore
    // later requests.
    root.retry_at = registry_time_never;
}

// Builds a new list of roots for each client whose latest request is not applied yet. An old root
// with the same key and settings is carried over with its nodes and watches; otherwise a new one
// is made. applied_generation is not touched here: the client is put into pending_applications for
// that.
void Direct_registry::Impl::update_clients()
{
    std::set<unsigned long long> const updates = std::exchange(pending_updates, {});
    for (unsigned long long const id : updates) {
        std::shared_ptr<Client> const client = clients.value(id);
        if (!client || client->requested_generation == client->applied_generation)
            continue;

        QList<std::shared_ptr<Root>> built;
        for (qsizetype i = 0; i < client->specs.size(); ++i) {
            Watch_spec const& spec = client->specs[i];
            Key const& key = client->keys[i];
            auto const same_setting = [&](Root const& root) {
                return root.epoch == client->epoch && root.mode == client->mode
                    && root.depth == spec.depth && root.filter_revision == client->filter_revision;
            };
            // A spec listed twice yields one root.
            bool repeated = false;
            for (std::shared_ptr<Root> const& root : std::as_const(built)) {
                if (root->key == key && same_setting(*root)) {
                    repeated = true;
                    break;
                }
            }
            if (repeated)
                continue;

            std::shared_ptr<Root> reused;
            std::shared_ptr<Root> predecessor;
            for (std::shared_ptr<Root> const& old : std::as_const(client->roots)) {
                if (!(old->key == key))
                    continue;
                if (same_setting(*old) && live(*old)) {
                    reused = old;
                    break;
                }
                predecessor = old;
            }
            if (reused) {
                built.append(reused);
                continue;
            }

            // Without a predecessor the root starts fresh. A predecessor that was not ready hands
            // on its own continuity. A ready one gives continuous if just the filter changed and
            // both its watches are armed, and broken in the other cases.
            Continuity continuity = Continuity::fresh;
            if (predecessor) {
                if (!predecessor->ready) {
                    continuity = predecessor->continuity;
                } else if (predecessor->epoch == client->epoch && predecessor->mode == client->mode
                    && predecessor->depth == spec.depth) {
                    // Only the filter changed: the old root's watches saw everything meanwhile.
                    bool const armed = predecessor->entry->armed() && predecessor->parent
                        && predecessor->parent->armed();
                    continuity = armed ? Continuity::continuous : Continuity::broken;
                } else {
                    continuity = Continuity::broken;
                }
            }

            auto root = std::make_shared<Root>();
            root->id = ++next_root_id;
            root->client = client;
            root->path = spec.path;
            root->key = key;
            root->epoch = client->epoch;
            root->entry = entry(spec.path, key);
            // The link keeps retire_entries from dropping the entry, which is already a candidate
            // if it was made just now. A replaced root of the same key shares this entry, so the
            // directory needs no second registration.
            root->entry_link.link(*root->entry, root);
            root->mode = client->mode;
            root->depth = spec.depth;
            root->filter = client->filter;
            root->filter_revision = client->filter_revision;
            root->continuity = continuity;
            root->settled = client->mode == Watch_mode::roots_only;
            roots.insert(root->id, root);
            queue_parent_check(*root, Registry_time {});
            mark_root(root);
            mark_read(*root, true, 0);
            built.append(std::move(root));
        }

        for (std::shared_ptr<Root> const& old : std::as_const(client->roots)) {
            if (built.contains(old))
                continue;
            for (auto const& node : std::as_const(old->nodes)) {
                if (node->live)
                    node->live->store(false);
            }
            old->filter = {};
            // An old root kept here goes on receiving changes, which interested_roots hands to the
            // client's current roots. One that should list directories but has no node yet is
            // retired at once.
            if (old->mode == Watch_mode::roots_only || !old->nodes.isEmpty()) {
                client->replaced_roots.append(old);
                pending_releases.insert(id);
            } else {
                retire_root(*old);
            }
        }

        // The index holds positions in the new list, so the list and the index have to be replaced
        // together.
        QMap<Key, QList<qint64>> index;
        for (qsizetype i = 0; i < built.size(); ++i)
            index[kzr::path_name::matching_bucket(built[i]->key)].append(i);
        client->roots = std::move(built);
        client->index = std::move(index);
        stale_reads.insert(id);
        client->announce_roots = true;
        client->configured_generation = client->requested_generation;
        pending_applications.insert(id);
    }
}

// Keeps a client's old roots until all its new ones are ready, so that changes still reach it
// during the switch. If that would cost too much, or new roots are failing, the old ones are given
// up early.
void Direct_registry::Impl::release_replaced_roots()
{
    auto const release_all = [&](Client& client) {
        if (!client.replaced_roots.isEmpty())
            dirty = true;
        for (std::shared_ptr<Root> const& old : std::as_const(client.replaced_roots))
            retire_root(*old);
        client.replaced_roots.clear();
    };

    bool keeping = false;
    for (auto id = pending_releases.begin(); id != pending_releases.end();) {
        std::shared_ptr<Client> const client = clients.value(*id);
        if (!client) {
            id = pending_releases.erase(id);
            continue;
        }
        // A client with no roots left passes as ready, so its old roots go at once.
        bool all_ready = true;
        for (std::shared_ptr<Root> const& root : std::as_const(client->roots))
            all_ready = all_ready && root->ready;
        if (all_ready) {
            release_all(*client);
            id = pending_releases.erase(id);
            continue;
        }
        keeping = keeping || !client->replaced_roots.isEmpty();
        ++id;
    }
    if (!keeping)
        return;

    // Keeping both generations must fit the native budgets, and is pointless when the new roots
    // are failing.
    bool overflow = false;
    bool failing = false;
    unsigned long long needed_registrations = drain.allocated_registrations();
    unsigned long long bytes = drain.allocated_bytes();
    std::set<Entry const*> counted;
    auto const count = [&](Entry const* needed) {
        // Armed entries are already in the drain's totals, and an entry shared by several roots
        // counts once. With 100 registrations held and three entries still to arm, 103 are needed,
        // which exceeds a limit of 102.
        if (!needed || needed->armed() || !counted.insert(needed).second)
            return;
        needed_registrations = saturating_add(needed_registrations, 1, overflow);
        bytes = saturating_add(
            bytes, Direct_native_backend::registration_bytes(needed->path), overflow);
    };
    for (std::shared_ptr<Client> const& client : std::as_const(clients)) {
        for (std::shared_ptr<Root> const& root : std::as_const(client->roots)) {
            count(root->entry.get());
            count(root->parent.get());
            for (auto const& node : std::as_const(root->nodes))
                count(node->entry.get());
            refresh_root_resources(*root);
            failing = failing || root->expansion_failed || root->node_failure;
        }
    }
    bool const over_budget = limits.bounded
        && (needed_registrations > limits.max_native_registrations
            || bytes > limits.native_memory_bytes);
    if (!overflow && !failing && !over_budget)
        return;
    // This covers every client, even one with nothing replaced, since the budgets are shared.
    // Continuity is marked broken because old watches may go before the new ones are ready.
    for (std::shared_ptr<Client> const& client : std::as_const(clients)) {
        for (std::shared_ptr<Root> const& root : std::as_const(client->roots))
            root->continuity = Continuity::broken;
        release_all(*client);
        pending_releases.erase(client->id);
    }
}

// Links each due root to the nearest existing directory above it. The check repeats after the
// retry delay, because a nearer directory may appear or the present one may vanish.
bool Direct_registry::Impl::update_parents(Lock& lock)
{
    bool changed_any = false;
    while (!parent_checks.empty() && parent_checks.begin()->first.first <= Registry_clock::now()) {
        auto const item = parent_checks.begin();
        std::shared_ptr<Root> const root = item->second.lock();
        parent_checks.erase(item);
        if (!root)
            continue;
        // The slot is gone, so the time must say so; otherwise queue_parent_check below would see
        // a check still waiting and ignore the new one.
        root->parent_check_at = registry_time_never;
        if (!live(*root))
            continue;

        QString const path = root->path;
        std::shared_ptr<Policy_epoch> const epoch = root->epoch;
        publish_reads();
        lock.unlock();
        QString directory = QFileInfo(path).absolutePath();
        // For "/a/b/c" with only "/a" present, the walk tries "/a/b" and stops at "/a". At the
        // top, where the path above is the same, it ends even if that is no directory.
        while (!QFileInfo(directory).isDir()) {
            QString const above = QFileInfo(directory).absolutePath();
            if (above == directory)
                break;
            directory = above;
        }
        directory = kzr::path_name::normalized(directory);
        Key const key = epoch->key(directory);
        lock.lock();
        if (!live(*root))
            continue;

        std::shared_ptr<Entry> const found = entry(directory, key);
        if (found != root->parent) {
            bool const failure_involved = found->status == Coverage_state::failed
                || (root->parent && root->parent->status == Coverage_state::failed);
            // Offered before root->parent is overwritten. retire_entries still keeps the old
            // parent if another root or node links to it.
            if (root->parent)
                retire_candidates.insert(root->parent->key, root->parent);
            root->parent_link.unlink();
            root->parent = found;
            root->parent_link.link(*found, root);
            mark_root(root);
            mark_read(*root, failure_involved, 0);
            changed_any = true;
        }
        queue_parent_check(*root, Registry_clock::now() + registry_retry_delay);
    }
    return changed_any;
}

// Leaves the node in its container, which the caller must clear. The entry is merely offered for
// retirement, since other roots may still use it.
void Direct_registry::Impl::retire_node(Root::Node& node)
{
    cancel_scan(node);
    if (node.entry)
        retire_candidates.insert(node.entry->key, node.entry);
}

// Takes the root out of the schedules and maps that refer to it, and its share out of the totals.
// The caller must hold a shared pointer of its own, because the last step drops the one in
// `roots`.
void Direct_registry::Impl::retire_root(Root& root)
{
    if (root.entry)
        retire_candidates.insert(root.entry->key, root.entry);
    if (root.parent)
        retire_candidates.insert(root.parent->key, root.parent);
    for (auto const& node : std::as_const(root.nodes))
        retire_node(*node);
    root.nodes.clear();
    // The share is zeroed after being subtracted, so that a later refresh cannot subtract it
    // twice.
    counts.open_nodes -= root.open_nodes;
    counts.failed_nodes -= root.failed_nodes;
    root.open_nodes = 0;
    root.failed_nodes = 0;
    root.counts_stale = true;
    if (root.parent_check_at != registry_time_never)
        parent_checks.erase({ root.parent_check_at, root.id });
    root.parent_check_at = registry_time_never;
    remove_root_retry(root);
    marked_roots.remove(root.id);
    reconcile_roots.remove(root.id);
    roots.remove(root.id);
}

// Swaps this root's old share of the registry-wide totals for a new count: with 10 open nodes in
// all and 4 from this root, a recount of 1 gives 7. Does nothing until counts_stale is set, as
// mark_root does.
void Direct_registry::Impl::refresh_root_resources(Root& root)
{
    if (!root.counts_stale)
        return;
    counts.open_nodes -= root.open_nodes;
    counts.failed_nodes -= root.failed_nodes;
    root.open_nodes = 0;
    root.failed_nodes = 0;
    root.node_failure = false;
    for (auto const& node : std::as_const(root.nodes)) {
        if (!node->done)
            ++root.open_nodes;
        // failed_nodes counts nodes that carry a message, while node_failure follows the `failed`
        // flag, so the two can differ.
        if (!node->message.isEmpty())
            ++root.failed_nodes;
        root.node_failure = root.node_failure || node->failed;
    }
    counts.open_nodes += root.open_nodes;
    counts.failed_nodes += root.failed_nodes;
    root.counts_stale = false;
}

} // namespace kzr::filesystem_observation::detail
