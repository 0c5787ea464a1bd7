// Native registrations: one per distinct directory, armed, verified every second and lost through
// the drain; and what the drain delivers, turned into batches per root and into rescans.

#include "filesystem_observation/detail/direct_registry_impl.h"
#include "filesystem_observation/detail/native_backend.h"

#include <limits>
#include <optional>

namespace kzr::filesystem_observation::detail {
namespace {

using kzr::path_name::is_ancestor_of_key;
using kzr::path_name::is_within_key;
using kzr::path_name::Key;

// Bounds the live entries handled by one call of arm_native_entries; an entry put back as not yet
// due counts too.
constexpr int entries_per_pass = 16;

QString file_name(QString const& path)
{
    qsizetype const slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// A change that may have added or removed a directory to list.
bool structural(Event const& event, Watch_mode mode)
{
    if (event.kind != Event::modified && event.type != Event::file)
        return true;
    // In depth-limited mode a ".git" at either end of a rename counts whatever its kind or type,
    // so even a modified file of that name leads to a new listing.
    QString const git = QStringLiteral(".git");
    return mode == Watch_mode::depth_limited
        && ((!event.path.isEmpty() && file_name(event.path) == git)
            || (!event.other_path.isEmpty() && file_name(event.other_path) == git));
}

bool reaches(Event const& event, Key const& directory)
{
    return (!event.path.isEmpty() && is_ancestor_of_key(event.path, directory))
        || (!event.other_path.isEmpty() && is_ancestor_of_key(event.other_path, directory));
}

// Adds one change of a root to what the root is told in one batch.
void accumulate(std::optional<Native_batch>& accumulated, Native_batch const& copy)
{
    if (!accumulated) {
        accumulated = copy;
        return;
    }
    Native_batch& batch = *accumulated;
    // A full rescan, once in the batch, is final. Otherwise a copy that asks for a full rescan
    // widens the batch, and a copy without a rescan leaves it at endpoints only. For example,
    // endpoints only followed by full gives full, and full followed by endpoints only stays full.
    if (!batch.rescan || batch.rename_endpoints_only) {
        batch.rename_endpoints_only = copy.rescan ? copy.rename_endpoints_only : true;
        batch.rescan = batch.rescan || copy.rescan;
    }
    for (Event const& event : copy.events) {
        if (!batch.events.contains(event))
            batch.events.append(event);
    }
}

} // namespace

// The parent's watch is required as well as the root's own, because ingest_logical_changes learns
// from the parent what happened to the root's directory or to one above it.
bool Direct_registry::Impl::native_ready(Root const& root)
{
    return root.entry && root.entry->armed() && root.parent && root.parent->armed();
}

std::shared_ptr<Direct_registry::Impl::Entry> Direct_registry::Impl::entry(
    QString const& path, Key const& key)
{
    if (std::shared_ptr<Entry> const found = entries.value(key))
        return found;
    auto made = std::make_shared<Entry>();
    made->path = path;
    made->key = key;
    made->revision = take_registry_revision();
    // Must come before schedule_native, which refuses an entry that is not registered under its
    // key.
    entries.insert(key, made);
    // Dropped by the next full pass unless something links to it by then.
    retire_candidates.insert(key, made);
    schedule_native(*made, Registry_time {});
    return made;
}

// Keeps at most one slot per entry in native_schedule, with scheduled_at mirroring the time in the
// slot's key. The address in the key separates entries due at the same time. Passing
// registry_time_never just removes the slot.
void Direct_registry::Impl::schedule_native(Entry& target, Registry_time at)
{
    if (target.scheduled_at != registry_time_never)
        native_schedule.erase({ target.scheduled_at, &target });
    target.scheduled_at = at;
    if (at == registry_time_never)
        return;
    // An entry removed from `entries`, or replaced there, gets no slot. The lookup also supplies
    // the shared pointer that the bare reference lacks.
    std::shared_ptr<Entry> const registered = entries.value(target.key);
    if (registered.get() != &target) {
        target.scheduled_at = registry_time_never;
        return;
    }
    native_schedule.insert_or_assign({ at, &target }, registered);
}

// Works through the due entries in time order: an armed one has its directory's identity checked,
// an unarmed one is tried again. The lock is released around the identity check and the arming, so
// the entry's registration is looked at again afterwards. Returns whether anything of note to the
// roots has changed.
bool Direct_registry::Impl::arm_native_entries(Lock& lock)
{
    if (entries.isEmpty()) {
        arm_pass_start = {};
        return false;
    }
    // A pass cut short keeps its start time, so the next call continues the same pass. Entries put
    // back for a later time lie beyond that start and are not visited twice.
    if (arm_pass_start == Registry_time {})
        arm_pass_start = Registry_clock::now();
    bool changed_any = false;
    int handled = 0;
    while (!native_schedule.empty() && native_schedule.begin()->first.first <= arm_pass_start) {
        if (handled == entries_per_pass) {
            // The rest keeps its place; the next pass follows at once.
            drain.wake();
            return changed_any;
        }
        auto const item = native_schedule.begin();
        std::shared_ptr<Entry> const target = item->second.lock();
        native_schedule.erase(item);
        if (!target || entries.value(target->key) != target)
            continue;
        target->scheduled_at = registry_time_never;
        ++handled;

        Registry_time now = Registry_clock::now();
        if (target->armed()) {
            // An entry that comes up early goes back to its due time. ingest_logical_changes
            // clears next_verify_at to get past this test.
            if (now < target->next_verify_at) {
                schedule_native(*target, target->next_verify_at);
                continue;
            }
            unsigned long long const id = target->registration_id;
            publish_reads();
            lock.unlock();
            bool const same = drain.identity_matches(id);
            lock.lock();
            target->next_verify_at = Registry_clock::now() + registry_retry_delay;
            schedule_native(*target, target->next_verify_at);
            // A negative answer counts only while the entry still has the registration that was
            // asked about; otherwise it speaks of a watch already gone.
            if (!same && target->registration_id == id && entries.value(target->key) == target) {
                lose(*target, QStringLiteral("Directory identity changed"), lock,
                    Coverage_state::failed);
                changed_any = true;
            }
            continue;
        }

        if (now < target->next_arm_at) {
            schedule_native(*target, target->next_arm_at);
            continue;
        }
        // The next try is booked before this one starts, so the failure paths below need no
        // scheduling of their own. Success moves the slot to the verification time.
        target->next_arm_at = now + registry_retry_delay;
        schedule_native(*target, target->next_arm_at);
        // Each attempt takes a new id, even one the budgets then refuse, so ids may have gaps.
        // Zero stands for no registration.
        unsigned long long const id = ++next_registration_id;
        unsigned long long const bytes = Direct_native_backend::registration_bytes(target->path);
        unsigned long long const held = drain.allocated_registrations();
        unsigned long long const held_bytes = drain.allocated_bytes();
        QString message;
        // The checks compare with what is left instead of adding, so they cannot wrap. With a
        // limit of 1000 bytes and 150 needed, 850 may be held already: 800 passes and 900 is
        // refused. The need is compared with the limit first, because the subtraction would wrap
        // if it were larger.
        if (held == std::numeric_limits<std::size_t>::max()
            || bytes > std::numeric_limits<unsigned long long>::max() - held_bytes)
            message = QStringLiteral("Native directory accounting overflow");
        else if (limits.bounded && held >= limits.max_native_registrations)
            message = QStringLiteral("Native directory registration budget exhausted");
        else if (limits.bounded
            && (bytes > limits.native_memory_bytes
                || limits.native_memory_bytes - bytes < held_bytes))
            message = QStringLiteral("Native directory memory budget exhausted");

        bool armed = false;
        if (message.isEmpty()) {
            QString const path = target->path;
            publish_reads();
            lock.unlock();
            armed = drain.arm(id, path, message);
            lock.lock();
            if (armed && entries.value(target->key) != target) {
                // Cannot happen while only this thread retires entries; never leak a watch.
                drain.retire(id);
                continue;
            }
        }
        Coverage_state const old_status = target->status;
        if (armed) {
            ++counts.armed_count;
            target->registration_id = id;
            target->status = Coverage_state::covered;
            target->message.clear();
            target->revision = take_registry_revision();
            target->next_verify_at = Registry_clock::now() + registry_retry_delay;
            schedule_native(*target, target->next_verify_at);
            registrations.insert(id, target);
            mark_entry(*target, old_status == Coverage_state::failed);
            changed_any = true;
            continue;
        }
        target->status = Coverage_state::failed;
        // The same failure on a later try stays quiet: no new revision and no marking of roots, so
        // a directory that keeps failing is not announced after every retry.
        if (message == target->message) {
            changed_any = changed_any || old_status != Coverage_state::failed;
            continue;
        }
        target->message = message;
        target->revision = take_registry_revision();
        mark_entry(*target, false);
        changed_any = true;
    }
    arm_pass_start = {};
    return changed_any;
}

// Drops the candidates that nothing links to or holds any more. A skipped candidate is not kept
// for later; retire_node, retire_root and update_parents offer an entry again when they let go of
// it.
void Direct_registry::Impl::retire_entries(Lock& lock)
{
    // Swapped out first, since the lock is released inside the loop and new candidates may arrive
    // meanwhile; those wait for the next call.
    QMap<Key, std::weak_ptr<Entry>> const candidates = std::exchange(retire_candidates, {});
    for (auto candidate = candidates.cbegin(); candidate != candidates.cend(); ++candidate) {
        std::shared_ptr<Entry> target = candidate.value().lock();
        if (!target || entries.value(candidate.key()) != target || target->links)
            continue;
        // Held by `entries` and here only.
        if (target.use_count() != 2)
            continue;
        unsigned long long const id = std::exchange(target->registration_id, 0);
        if (id != 0)
            --counts.armed_count;
        // The slot's key holds the entry's address, so the slot must go while the entry still
        // exists.
        schedule_native(*target, registry_time_never);
        registrations.remove(id);
        entries.remove(candidate.key());
        target.reset();
        if (id != 0) {
            publish_reads();
            lock.unlock();
            drain.retire(id);
            lock.lock();
        }
    }
}

// Takes the entry's registration away, books a new try after the retry delay, and resets the node
// of each interested root that lists this directory. The given state applies only to an entry that
// was not armed; losing an armed one is a failure in any case.
void Direct_registry::Impl::lose(
    Entry& target, QString const& message, Lock& lock, Coverage_state state)
{
    Coverage_state const old_status = target.status;
    QString const old_message = target.message;
    bool const was_armed = target.armed();
    if (was_armed)
        --counts.armed_count;
    unsigned long long const old_id = std::exchange(target.registration_id, 0);
    target.status = was_armed ? Coverage_state::failed : state;
    registrations.remove(old_id);
    bool const now_failed = target.status == Coverage_state::failed;
    target.message = now_failed ? message : QString();
    bool const was_failed = old_status == Coverage_state::failed;
    // True when failure begins or ends, or when its reason changes. Failing twice with the same
    // message is not news.
    bool const noted = was_failed != now_failed || (was_failed && old_message != message);
    target.revision = take_registry_revision();
    target.next_arm_at = Registry_clock::now() + registry_retry_delay;
    schedule_native(target, target.next_arm_at);

    QMap<unsigned long long, std::shared_ptr<Root>> const interested = interested_roots(target);
    for (std::shared_ptr<Root> const& root : interested) {
        bool root_noted = noted;
        if (now_failed)
            root->continuity = Continuity::broken;
        mark_root(root);
        if (root->entry.get() == &target || root->parent.get() == &target)
            queue_parent_check(*root, Registry_time {});
        auto const own = root->nodes.constFind(target.key);
        if (own != root->nodes.cend() && (*own)->entry.get() == &target) {
            std::shared_ptr<Root::Node> const node = *own;
            cancel_scan(*node);
            node->done = false;
            node->children.clear();
            // The subtree below the directory is no longer known to be the same one.
            for (auto other = root->nodes.begin(); other != root->nodes.end();) {
                if (*other == node || !is_ancestor_of_key(target.path, other.key())) {
                    ++other;
                    continue;
                }
                Root::Node& below = **other;
                // Removing a node that carried a failure changes what the root has to report, even
                // if the loss itself is no news.
                if (!below.message.isEmpty()
                    || (below.entry && below.entry->status == Coverage_state::failed))
                    root_noted = true;
                retire_node(below);
                other = root->nodes.erase(other);
            }
            root->settled = false;
            mark_root(root);
        }
        mark_read(*root, root_noted, target.revision);
    }

    // Left to the end because the lock is released here: the changes above are complete, and the
    // entry is not used afterwards.
    if (old_id != 0) {
        publish_reads();
        lock.unlock();
        drain.retire(old_id);
        lock.lock();
    }
}

// Feeds the changes one at a time to keep their order of delivery. A single map would sort them by
// entry address and hold just one change per entry.
bool Direct_registry::Impl::ingest(
    QList<Direct_change> const& changes, QList<Notification>& notifications, Lock& lock)
{
    bool changed_any = false;
    for (Direct_change const& change : changes) {
        std::shared_ptr<Entry> const target = registrations.value(change.id).lock();
        if (!target || target->registration_id != change.id)
            continue;
        std::map<Entry*, Logical_change> one;
        one.emplace(target.get(), Logical_change { target, change.batch, change.lost });
        changed_any = ingest_logical_changes(one, notifications, lock) || changed_any;
    }
    return changed_any;
}

// Entries are dealt with first, then roots: lose may release the lock, so the interested roots are
// gathered after it has run. The result tells whether state was changed, not whether events were
// passed on; a plain file modification can yield a notification and still return false.
bool Direct_registry::Impl::ingest_logical_changes(
    std::map<Entry*, Logical_change> const& changes, QList<Notification>& notifications, Lock& lock)
{
    bool noted = false;
    for (auto const& [address, change] : changes) {
        if (change.lost) {
            lose(*change.entry, change.batch.reason_text, lock, Coverage_state::failed);
            noted = true;
        } else if (change.batch.rescan && !change.batch.rename_endpoints_only) {
            change.entry->revision = take_registry_revision();
            mark_entry(*change.entry, false);
            noted = true;
        }
    }

    QMap<unsigned long long, std::shared_ptr<Root>> collected;
    for (auto const& [address, change] : changes) {
        QMap<unsigned long long, std::shared_ptr<Root>> const interested =
            interested_roots(*change.entry);
        for (auto root = interested.cbegin(); root != interested.cend(); ++root)
            collected.insert(root.key(), root.value());
    }

    for (std::shared_ptr<Root> const& root : std::as_const(collected)) {
        if (!live(*root))
            continue;
        std::optional<Native_batch> accumulated;

        // One change seen by one root, with the node that lists its directory or without.
        auto const apply = [&](Root::Node* node, Native_batch const& batch) {
            root->continuity = Continuity::broken;
            Native_batch copy = batch;
            bool rescan_node = node != nullptr;
            // Without a rescan in the batch, its events decide. A new directory marks the node for
            // listing and turns the batch into an endpoints-only rescan; a modified file is
            // normally just passed on.
            if (node && !copy.rescan) {
                bool found = false;
                for (Event const& event : std::as_const(copy.events))
                    found = found || structural(event, root->mode);
                rescan_node = found;
                if (found)
                    copy.rename_endpoints_only = true;
            }
            if (rescan_node) {
                copy.rescan = true;
                // A scan already under way may have read the directory before this change, so
                // another has to follow it.
                if (node->scan_id != 0)
                    node->rescan_after = true;
                node->done = false;
                node->next_scan_at = {};
                root->settled = false;
                mark_read(*root, false, 0);
                mark_root(root);
                noted = true;
            }
            accumulate(accumulated, copy);
        };

        for (auto const& [address, change] : changes) {
            auto const node = root->nodes.constFind(change.entry->key);
            if (node != root->nodes.cend() && (*node)->entry == change.entry)
                apply(node->get(), change.batch);
        }
        // With no node for its own directory, the root still gets the batch, but no node is marked
        // for rescan. If the node exists, the loop above has dealt with it.
        if (!root->nodes.contains(root->key)) {
            auto const own = changes.find(root->entry.get());
            if (own != changes.end())
                apply(nullptr, own->second.batch);
        }
        for (auto const& [address, change] : changes) {
            if (is_within_key(change.entry->path, root->key))
                root->continuity = Continuity::broken;
        }

        // Where the root's parent is its own entry, as at the top of a file system, the change was
        // handled above and must not be applied twice.
        auto const parent_change = root->parent && root->parent != root->entry
            ? changes.find(root->parent.get())
            : changes.end();
        if (parent_change != changes.end()) {
            Native_batch const& batch = parent_change->second.batch;
            bool const full_rescan = batch.rescan && !batch.rename_endpoints_only;
            bool concerns = full_rescan;
            for (Event const& event : batch.events)
                concerns = concerns || reaches(event, root->key);
            if (concerns) {
                root->continuity = Continuity::broken;
                // Only what happened to the root's directory or above it matters here.
                Native_batch copy = batch;
                // For a root at "/a/b/c" watched from "/a", the creation of "/a/b" stays and that
                // of "/a/x" goes. A mere modification goes even if it reaches the root.
                copy.events.removeIf([&](Event const& event) {
                    return event.kind == Event::modified || !reaches(event, root->key);
                });
                if (full_rescan || !copy.events.isEmpty()) {
                    accumulate(accumulated, copy);
                    mark_root(root);
                    queue_parent_check(*root, Registry_time {});
                    noted = true;
                }
                // With both times cleared, arm_native_entries checks or arms the entry on its next
                // pass instead of putting it back as not due.
                root->entry->next_verify_at = {};
                root->entry->next_arm_at = {};
                schedule_native(*root->entry, Registry_time {});
            }
        }

        if (accumulated) {
            accumulated->root = root->path;
            accumulated->scope = root->path;
            accumulated->coverage_revision = root->coverage_revision;
            notify_root(*root, *accumulated, notifications);
        }
    }
    return noted;
}

// Returns a root once, though it can link to the same entry as its own directory, as its parent
// and through a node.
QMap<unsigned long long, std::shared_ptr<Direct_registry::Impl::Root>>
Direct_registry::Impl::interested_roots(Entry const& target) const
{
    QMap<unsigned long long, std::shared_ptr<Root>> found;
    for (Entry_link const* link = target.links; link; link = link->next) {
        std::shared_ptr<Root> const root = link->root.lock();
        if (!root || found.contains(root->id))
            continue;
        if (live(*root)) {
            found.insert(root->id, root);
            continue;
        }
        // A replaced root still holds the directory for the roots that replace it.
        std::shared_ptr<Client> const client = root->client.lock();
        if (!client || !client->attached || !client->replaced_roots.contains(root))
            continue;
        // If "/a" was replaced by "/a" with another filter and by "/c", a change in "/a/b" goes to
        // the new "/a" and not to "/c".
        for (std::shared_ptr<Root> const& current : std::as_const(client->roots)) {
            if (is_within_key(target.path, current->key))
                found.insert(current->id, current);
        }
    }
    return found;
}

// A failure breaks the continuity of the interested roots and reaches mark_read with the entry's
// revision, as does a requested refresh. Otherwise the read is marked without either.
void Direct_registry::Impl::mark_entry(Entry const& target, bool refresh)
{
    bool const failed = target.status == Coverage_state::failed;
    QMap<unsigned long long, std::shared_ptr<Root>> const interested = interested_roots(target);
    for (std::shared_ptr<Root> const& root : interested) {
        mark_root(root);
        if (failed)
            root->continuity = Continuity::broken;
        if (refresh || failed)
            mark_read(*root, true, target.revision);
        else
            mark_read(*root, false, 0);
    }
}

} // namespace kzr::filesystem_observation::detail
