// Expansion: each root becomes a tree of nodes, one per directory below it, listed by the
// directory scanner within the plan budget; results come back through a bounded queue.

#include "filesystem_observation/detail/direct_registry_impl.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>

namespace kzr::filesystem_observation::detail {
namespace {

using kzr::path_name::is_ancestor_of_key;
using kzr::path_name::Key;

constexpr qsizetype queued_results_limit = 64;
constexpr unsigned long long queued_bytes_limit = 4194304;
constexpr int results_per_pass = 8;
constexpr qsizetype scans_per_root = 4;
// A job that outlives its scan is gone within moments; its root looks again this soon.
constexpr std::chrono::milliseconds lingering_job_recheck { 10 };

} // namespace

Direct_registry::Impl::Plan_charge::~Plan_charge()
{
    // A charge whose reservation was refused has a budget but still 0 bytes, so it gives nothing
    // back.
    if (budget && bytes != 0)
        budget->used.fetch_sub(bytes);
}

Direct_registry::Impl::Root::Node::~Node()
{
    // Stops a worker still listing for this node, because the scan request shares the flag.
    if (live)
        live->store(false);
}

// Ends a node's scan from the registry's side. The worker sees the cleared flag, and a result
// already queued finds no record under its id, so apply_scans drops it. The node itself stays and
// can be given a new scan.
void Direct_registry::Impl::cancel_scan(Root::Node& node)
{
    if (node.live)
        node.live->store(false);
    if (node.scan_id != 0)
        scans.remove(node.scan_id);
    node.scan_id = 0;
}

// Takes bytes from the shared plan budget and returns a charge that gives them back on
// destruction. When the budget refuses, message is left as it was, so callers put their own budget
// text there first; an allocation failure or overflow replaces it.
std::shared_ptr<Direct_registry::Impl::Plan_charge> Direct_registry::Impl::reserve_plan(
    unsigned long long bytes, QString& message)
{
    std::shared_ptr<Plan_charge> charge;
    try {
        charge = std::make_shared<Plan_charge>();
    } catch (std::bad_alloc const&) {
        message = QStringLiteral("Directory observation plan allocation failed");
        return nullptr;
    }
    charge->budget = plan_budget;
    unsigned long long used = plan_budget->used.load();
    for (;;) {
        if (bytes > std::numeric_limits<unsigned long long>::max() - used) {
            message = QStringLiteral("Directory observation plan accounting overflow");
            return nullptr;
        }
        // Subtracting from the limit avoids an overflowing sum. With a limit of 1000 and 900 used,
        // 100 bytes fit, since 900 is not below 900, while 150 are refused, since 850 is below
        // 900. Without bounds the bytes are still counted.
        if (limits.bounded && (plan_budget->limit < bytes || plan_budget->limit - bytes < used))
            return nullptr;
        // A failed exchange loads the current total into used, so both checks run again on the new
        // value.
        if (plan_budget->used.compare_exchange_weak(used, used + bytes)) {
            charge->bytes = bytes;
            return charge;
        }
    }
}

// Charges the plan budget first and builds the node only if that succeeds; otherwise it returns
// null with the reason in message. The caller still has to insert the node into root->nodes.
std::shared_ptr<Direct_registry::Impl::Root::Node> Direct_registry::Impl::make_node(
    std::shared_ptr<Root> const& root, std::shared_ptr<Entry> const& target, qint32 depth,
    std::shared_ptr<Policy_epoch> epoch, QString& message)
{
    auto const path_units = static_cast<unsigned long long>(target->path.capacity());
    unsigned long long const bytes = 3 * directory_plan_key_bytes(target->key)
        + directory_plan_policy_bytes(target->path) + 632 + 66 + 2 * path_units;
    std::shared_ptr<Plan_charge> charge = reserve_plan(bytes, message);
    if (!charge)
        return nullptr;
    auto node = std::make_shared<Root::Node>();
    node->charge = std::move(charge);
    node->entry = target;
    node->link.link(*target, root);
    node->epoch = std::move(epoch);
    node->depth = depth;
    return node;
}

// Walks the marked roots, creates a root's own node where there are no nodes, and submits listings
// for nodes that are watched, due and not done. Where a wait has a known end, the earliest becomes
// the root's retry. The registry mutex must be held throughout: hand_over drops a result whose
// node has no live flag yet, and that flag is set only after submit returns.
void Direct_registry::Impl::start_scans()
{
    QMap<unsigned long long, std::weak_ptr<Root>> const marked = std::exchange(marked_roots, {});
    // Round robin from the root after the one last given a scan, so none starves the others.
    QList<std::weak_ptr<Root>> order;
    order.reserve(marked.size());
    // With roots 3, 5 and 9 marked and the cursor at 5, the order becomes 9, 3, 5. A cursor past
    // the last root leaves the first loop empty, and the second covers them all.
    auto const after = marked.upperBound(scan_cursor);
    for (auto item = after; item != marked.cend(); ++item)
        order.append(item.value());
    for (auto item = marked.cbegin(); item != after; ++item)
        order.append(item.value());

    for (std::weak_ptr<Root> const& weak : std::as_const(order)) {
        std::shared_ptr<Root> const root = weak.lock();
        if (!root || !live(*root) || root->mode == Watch_mode::roots_only)
            continue;
        QString const remembered = root->expansion_message;
        bool node_message_changed = false;
        remove_root_retry(*root);
        Registry_time const now = Registry_clock::now();

        // Expansion begins with the root's own node, at depth 0. After a failure, the retry time
        // keeps the root from asking for memory again on every pass.
        if (root->nodes.isEmpty()) {
            if (now < root->expansion_retry_at) {
                queue_root_retry(*root, root->expansion_retry_at);
                mark_read(*root, root->expansion_message != remembered, 0);
                continue;
            }
            QString message = QStringLiteral("Directory expansion memory budget exhausted");
            std::shared_ptr<Root::Node> const own =
                make_node(root, root->entry, 0, root->epoch, message);
            if (!own) {
                root->expansion_failed = true;
                root->expansion_message = message;
                root->continuity = Continuity::broken;
                root->expansion_retry_at = now + registry_retry_delay;
                queue_root_retry(*root, root->expansion_retry_at);
                mark_root(root);
                mark_read(*root, root->expansion_message != remembered, 0);
                continue;
            }
            root->nodes.insert(root->key, own);
            root->expansion_failed = false;
            root->expansion_message.clear();
        }

        // A job's charge expires once the scanner and any queued result have let go of it, so what
        // remains counts the jobs that still take up memory.
        root->scan_charges.removeIf(
            [](std::weak_ptr<Plan_charge> const& job) { return job.expired(); });
        qsizetype with_scan = 0;
        if (!scans.isEmpty()) {
            for (auto const& node : std::as_const(root->nodes))
                with_scan += node->scan_id != 0 ? 1 : 0;
        }
        // More charges than scanning nodes means that a job given up by its node is still
        // finishing. With 3 nodes scanning and 4 charges left, the root counts as having 4 in
        // flight and starts nothing new.
        bool const lingering = root->scan_charges.size() > with_scan;
        qsizetype in_flight = std::max(with_scan, root->scan_charges.size());

        Registry_time next_due = registry_time_never;
        bool all_settled = true;
        for (auto item = root->nodes.cbegin(); item != root->nodes.cend(); ++item) {
            std::shared_ptr<Root::Node> const& node = item.value();
            // The entry's revision moved on since the last look, so a finished listing is out of
            // date. A scan under way is marked to be followed by another, and clearing the next
            // scan time lifts any delay left from a failure.
            if (node->seen_revision != node->entry->revision) {
                node->seen_revision = node->entry->revision;
                if (node->scan_id != 0)
                    node->rescan_after = true;
                node->done = false;
                root->settled = false;
                mark_read(*root, false, 0);
                node->next_scan_at = {};
                mark_root(root);
            }
            // Listed only once watched, so that no change falls between the listing and the
            // watch.
            if (!node->entry->armed()) {
                all_settled = false;
                continue;
            }
            // Depth 0 makes the root itself a leaf: a file's parent is watched that way.
            if (root->mode == Watch_mode::depth_limited && node->depth >= root->depth)
                node->done = true;
            // With a depth limit of 2, nodes at depths 0 and 1 are listed and those at depth 2
            // count as done unlisted.
            if (node->done)
                continue;
            all_settled = false;
            if (node->scan_id != 0)
                continue;
            // At the limit, only lingering jobs call for a timer. Otherwise the slots belong to
            // current scans, and applying their final result marks the root again.
            if (in_flight >= scans_per_root) {
                if (lingering)
                    next_due = std::min(next_due, now + lingering_job_recheck);
                continue;
            }
            if (now < node->next_scan_at) {
                next_due = std::min(next_due, node->next_scan_at);
                continue;
            }

            QString message = QStringLiteral("Directory scan memory budget exhausted");
            std::shared_ptr<Plan_charge> const job =
                reserve_plan(directory_scan_job_bytes(root->path, node->entry->path), message);
            bool submitted = false;
            if (job) {
                unsigned long long const id = ++next_scan_id;
                auto token = std::make_shared<std::atomic<bool>>(true);
                scans.insert(id, Scan { root, node, node->entry->revision, true });
                std::shared_ptr<Client> const client = root->client.lock();
                Directory_scan_request request;
                request.id = id;
                request.owner = client ? client->id : 0;
                // Both handles are memory charges, not nodes: this one is the node's own, the next
                // the job's. They keep the bytes counted until the scanner and its results release
                // them, even if the node is erased first.
                request.root_handle = node->charge;
                request.node_handle = job;
                request.root = root->path;
                request.directory = node->entry->path;
                request.filter = root->filter;
                request.active = token;
                request.epoch = node->epoch;
                request.enforce_budgets = limits.bounded;
                QString refusal;
                try {
                    submitted = scanner->submit(std::move(request), refusal);
                } catch (std::system_error const& failure) {
                    // No worker could be started: a refusal like any other.
                    refusal = QString::fromLocal8Bit(failure.what());
                }
                if (submitted) {
                    scan_cursor = root->id;
                    node->scan_id = id;
                    node->live = std::move(token);
                    node->failed = false;
                    node->seen_children.clear();
                    root->scan_charges.append(job);
                    ++in_flight;
                } else {
                    scans.remove(id);
                    if (!refusal.isEmpty())
                        message = refusal;
                }
            }
            // Covers a refused charge and a refused submit alike. The delay keeps the root from
            // retrying in a tight loop.
            if (!submitted) {
                node->failed = true;
                if (message != node->message)
                    node_message_changed = true;
                node->message = message;
                root->continuity = Continuity::broken;
                node->next_scan_at = now + registry_retry_delay;
                next_due = std::min(next_due, node->next_scan_at);
            }
        }

        if (next_due != registry_time_never)
            queue_root_retry(*root, next_due);
        refresh_root_resources(*root);
        if (root->settled != all_settled) {
            root->settled = all_settled;
            mark_root(root);
            dirty = true;
        }
        mark_read(*root, node_message_changed || root->expansion_message != remembered, 0);
    }
}

// Runs on a scanner worker and moves one batch into the registry's queue, waiting while that queue
// is full. Through the weak pointer, a result that arrives after the registry is gone is simply
// dropped.
void Direct_registry::Impl::hand_over(
    std::weak_ptr<Impl> const& state, Directory_scan_result result)
{
    std::shared_ptr<Impl> const impl = state.lock();
    if (!impl)
        return;
    // Copied now, because the failure path needs it after result may have been moved from.
    unsigned long long const id = result.id;
    Lock lock(impl->mutex);
    if (impl->stopping)
        return;
    try {
        // The local copy keeps the flag readable while the wait releases the mutex and the node
        // may be destroyed.
        std::shared_ptr<std::atomic<bool>> token;
        if (auto const scan = impl->scans.constFind(id); scan != impl->scans.cend()) {
            if (std::shared_ptr<Root::Node> const node = scan->node.lock())
                token = node->live;
        }
        // A cancelled scan's result would only be dropped by the registry thread.
        if (!token || !token->load())
            return;
        unsigned long long const cost = result.bytes;
        // Throttles the workers to what the registry thread applies. A detach from inside a
        // callback cancels its scans, so a worker waiting here never holds up its cancel.
        impl->changed.wait(lock, [&] {
            // An empty queue takes any cost, or a result above the byte limit would wait forever.
            // Otherwise, with 4,000,000 bytes queued, 194,304 are left, so a result of 200,000
            // waits. The middle test keeps that subtraction from wrapping.
            return impl->stopping || !token->load() || impl->scan_results.isEmpty()
                || (impl->scan_results.size() < queued_results_limit
                    && impl->queued_result_bytes <= queued_bytes_limit
                    && cost <= queued_bytes_limit - impl->queued_result_bytes);
        });
        if (impl->stopping || !token->load())
            return;
        impl->scan_results.append(std::move(result));
        impl->queued_result_bytes += cost;
        impl->drain.wake();
        impl->publish_reads();
    } catch (...) {
        impl->result_not_queued(id);
    }
}

// Turns a result that couldn't be queued into a delayed retry of its node. Needs the registry
// mutex, which hand_over still holds in its handler. If the result was queued before the throw,
// removing the record makes apply_scans discard it.
void Direct_registry::Impl::result_not_queued(unsigned long long scan_id)
{
    try {
        auto const scan = scans.constFind(scan_id);
        if (scan != scans.cend()) {
            std::shared_ptr<Root> const root = scan->root.lock();
            std::shared_ptr<Root::Node> const node = scan->node.lock();
            if (root && node && live(*root) && node->scan_id == scan_id) {
                // Without this the scanner would go on running turns of a job whose results have
                // no record left.
                if (node->live)
                    node->live->store(false);
                node->failed = true;
                node->scan_id = 0;
                node->message = QStringLiteral("Directory expansion result allocation failed");
                node->done = false;
                root->continuity = Continuity::broken;
                node->next_scan_at = Registry_clock::now() + registry_retry_delay;
                root->settled = false;
                mark_root(root);
                mark_read(*root, true, 0);
                dirty = true;
            }
            scans.remove(scan_id);
        }
    } catch (...) {
        // Out of memory even for this: the pass that follows the wake catches up.
        dirty = true;
    }
    changed.notify_all();
    drain.wake();
}

// Applies queued batches to their nodes. The mutex comes in locked and is released during the
// identity check, so root and node are held by shared pointers and their state is tested again
// afterwards.
void Direct_registry::Impl::apply_scans(Lock& lock)
{
    for (int applied = 0; applied < results_per_pass && !scan_results.isEmpty(); ++applied) {
        Directory_scan_result result = scan_results.takeFirst();
        queued_result_bytes -= std::min(queued_result_bytes, result.bytes);
        changed.notify_all();

        unsigned long long const id = result.id;
        auto const found = scans.constFind(id);
        if (found == scans.cend())
            continue;
        Scan const scan = *found;
        std::shared_ptr<Root> const root = scan.root.lock();
        std::shared_ptr<Root::Node> const node = scan.node.lock();
        if (!root || !node || !live(*root) || node->scan_id != id) {
            scans.remove(id);
            continue;
        }
        QString const old_message = node->message;
        bool noted = false;

        if (node->entry->revision != scan.entry_revision) {
            // The directory changed while it was listed: list it again at once.
            if (node->live)
                node->live->store(false);
            // With the id back at 0, start_scans can give the node a new job with a new iterator;
            // later batches of the old job find no record.
            node->scan_id = 0;
            scans.remove(id);
            node->done = false;
            node->rescan_after = false;
            root->settled = false;
            mark_read(*root, false, 0);
            node->next_scan_at = {};
            mark_root(root);
            mark_read(*root, node->message != old_message, 0);
            continue;
        }

        unsigned long long const registration = node->entry->registration_id;
        publish_reads();
        lock.unlock();
        bool const same = registration != 0 && drain.identity_matches(registration);
        lock.lock();
        if (!live(*root) || node->scan_id != id) {
            scans.remove(id);
            continue;
        }
        // Without a match the batch can't be tied to the watched directory, so its candidates are
        // discarded and the node is listed anew after the delay.
        if (!same) {
            if (node->live)
                node->live->store(false);
            node->scan_id = 0;
            scans.remove(id);
            node->message = QStringLiteral("Directory identity changed during expansion");
            root->continuity = Continuity::broken;
            node->next_scan_at = Registry_clock::now() + registry_retry_delay;
            mark_root(root);
            mark_read(*root, node->message != old_message, 0);
            continue;
        }

        // The next scan of this node forks from this epoch. A job that failed early brings none,
        // and the old one stays.
        if (result.epoch)
            node->epoch = result.epoch;
        auto const recorded = scans.find(id);
        if (recorded != scans.end()) {
            mark_root(root);
            // Only the first batch of a scan may clear the message from an earlier try. After that
            // the message may describe this scan's own trouble and must last to the final batch.
            bool const clear_message = std::exchange(recorded->clear_message, false);
            if (clear_message && result.error.isEmpty() && !result.filter_pending)
                node->message.clear();

            try {
                for (Directory_candidate const& candidate : std::as_const(result.candidates)) {
                    if (root->nodes.contains(candidate.key)) {
                        node->seen_children.insert(candidate.key);
                        continue;
                    }
                    std::shared_ptr<Entry> const child_entry = entry(candidate.path, candidate.key);
                    QString message = QStringLiteral("Directory expansion memory budget exhausted");
                    std::shared_ptr<Root::Node> const child =
                        make_node(root, child_entry, node->depth + 1, candidate.epoch, message);
                    // The loop goes on, as a candidate with a shorter path may still fit. The
                    // message left here makes the finished scan repeat after the delay.
                    if (!child) {
                        node->message = message;
                        node->failed = true;
                        continue;
                    }
                    node->seen_children.insert(candidate.key);
                    root->nodes.insert(candidate.key, child);
                    root->settled = false;
                    if (child_entry->status == Coverage_state::failed)
                        noted = true;
                    mark_root(root);
                }
            } catch (std::bad_alloc const&) {
                node->message = QStringLiteral("Directory observation plan allocation failed");
                node->failed = true;
            }

            if (!result.error.isEmpty())
                node->message = result.error;
            node->eligibility_pending = result.filter_pending;
            if (node->eligibility_pending)
                root->settled = false;
            if (!node->message.isEmpty())
                root->continuity = Continuity::broken;

            // Earlier batches keep the record and the id, so later ones still match. Children can
            // be judged missing only when the last batch has arrived.
            if (result.complete) {
                scans.remove(id);
                node->scan_id = 0;
                // With children a and b known and a and c seen, b goes with its subtree and the
                // children become a and c.
                if (result.error.isEmpty() && !result.filter_pending) {
                    for (Key const& child : node->children) {
                        if (node->seen_children.contains(child))
                            continue;
                        auto const vanished = root->nodes.constFind(child);
                        if (vanished == root->nodes.cend())
                            continue;
                        // The subdirectory and everything below it.
                        QString const gone = (*vanished)->entry->path;
                        // One walk over the root's nodes finds the subtree by key. The path was
                        // copied beforehand because the erase drops the node it came from.
                        for (auto other = root->nodes.begin(); other != root->nodes.end();) {
                            if (*other == node || !is_ancestor_of_key(gone, other.key())) {
                                ++other;
                                continue;
                            }
                            Root::Node& below = **other;
                            if (!below.message.isEmpty()
                                || (below.entry && below.entry->status == Coverage_state::failed))
                                noted = true;
                            retire_node(below);
                            other = root->nodes.erase(other);
                        }
                    }
                    node->children = std::exchange(node->seen_children, {});
                } else {
                    // A listing cut short proves nothing vanished; what it saw is kept.
                    node->children.merge(node->seen_children);
                    node->seen_children.clear();
                }
                // A message may also come from a child that couldn't be made, even though the
                // listing itself succeeded.
                if (!node->message.isEmpty() || node->eligibility_pending) {
                    node->done = false;
                    node->rescan_after = false;
                    node->next_scan_at = Registry_clock::now() + registry_retry_delay;
                } else {
                    // A change noted during the scan leaves the node undone with no delay, so the
                    // next pass can list it again.
                    node->done = !node->rescan_after;
                    node->rescan_after = false;
                    node->next_scan_at = {};
                }
                mark_root(root);
            }
        }
        mark_read(*root, noted || node->message != old_message, 0);
    }
    // Results left over by the per-pass limit need another wake, as the one sent when they were
    // queued may be used up.
    if (!scan_results.isEmpty())
        drain.wake();
}

} // namespace kzr::filesystem_observation::detail
