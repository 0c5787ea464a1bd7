// The service's construction, subscribe with its checks and native groups, shutdown, and the two
// reporting calls.

#include "filesystem_observation/service.h"

#include "filesystem_observation/detail/service_state.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace kzr::filesystem_observation {
namespace detail {
namespace {

using kzr::path_name::Key;
using kzr::path_name::Policy_epoch;

// Applies to directories and to files separately, and is skipped when the service is unbounded.
constexpr qsizetype interest_count_limit = 4096;
// Counted in UTF-16 units of the normalized path, and enforced even when the service is unbounded.
constexpr qsizetype path_length_limit = 32768;

// `specs[i]` and `keys[i]` belong to the same interest, in order of first appearance.
struct Deduplicated {
    QList<Watch_spec> specs;
    QList<Key> keys;
};

// Interests of one key become one, at the larger depth: natively the wider.
Deduplicated deduplicate(QList<Watch_spec> const& interests, Policy_epoch const& fork)
{
    // With "/" insensitive, "/Data" at depth 0 followed by "/data" at depth 2 leaves one spec,
    // "/Data" at depth 2: the first spelling stays and only the depth grows.
    Deduplicated kept;
    std::map<Key, qsizetype> positions;
    for (Watch_spec const& interest : interests) {
        Key key = fork.key(interest.path);
        auto const found = positions.find(key);
        if (found != positions.end()) {
            qint32& depth = kept.specs[found->second].depth;
            depth = std::max(depth, interest.depth);
            continue;
        }
        // The size before the append is the index the new spec is about to get.
        positions.emplace(key, kept.specs.size());
        kept.specs.append(interest);
        kept.keys.append(std::move(key));
    }
    return kept;
}

// Every interest matches a spec of the group at the same depth, and every spec is matched.
bool matches_group(Native_group const& group, QList<Watch_spec> const& interests)
{
    // One flag per spec, so that a group watching more than the interests ask for is turned down
    // at the end.
    std::vector<bool> matched(static_cast<std::size_t>(group.specs.size()), false);
    for (Watch_spec const& interest : interests) {
        // The bucket ignores case, so its entries are mere candidates; depth and the key's own
        // case rules decide below.
        auto const bucket = group.buckets.constFind(kzr::path_name::matching_bucket(interest.path));
        if (bucket == group.buckets.cend())
            return false;
        bool found = false;
        for (qint64 const index : *bucket) {
            if (group.specs[index].depth == interest.depth
                && kzr::path_name::matches_key(interest.path, group.keys[index])) {
                matched[static_cast<std::size_t>(index)] = true;
                found = true;
            }
        }
        if (!found)
            return false;
    }
    return std::all_of(matched.cbegin(), matched.cend(), [](bool const seen) { return seen; });
}

// Compares position by position, so the same interests in another order do not count as the same
// group. Key equality includes the sensitivities, which matches_group did not compare with the new
// fork's answers.
bool same_as_group(Native_group const& group, Deduplicated const& deduplicated)
{
    if (deduplicated.specs.size() != group.specs.size())
        return false;
    for (qsizetype i = 0; i < group.specs.size(); ++i) {
        if (deduplicated.specs[i].depth != group.specs[i].depth
            || !(deduplicated.keys[i] == group.keys[i]))
            return false;
    }
    return true;
}

} // namespace

Service_state::Service_state(limits_t limits_value)
    : policy_epoch(std::make_shared<Policy_epoch>())
    , limits(limits_value)
{
}

// Paths are normalized and checked before a lock is taken. Under the registration mutex the
// subscription then joins a group with equal interests or prepares a new one, and under the state
// mutex the slot is published. Last, a joined group's watcher is reconciled, or the new group is
// queued for the registration thread.
unsigned long long Service_state::subscribe(
    Subscription_options options, std::shared_ptr<Delivery_channel> channel)
{
    check_interval(options.interval);
    if (!channel)
        throw std::invalid_argument("Observation delivery channel is required");
    bool const bounded = limits.unbounded == 0;
    if (bounded
        && (options.directories.size() > interest_count_limit
            || options.files.size() > interest_count_limit))
        throw std::invalid_argument("Observation subscription interest limit exceeded");
    // Filled in before groups are searched, because groups are told apart by the identity of this
    // pointer.
    if (!options.policy_epoch)
        options.policy_epoch = policy_epoch;

    for (Watch_spec& directory : options.directories) {
        directory.path = absolute_normalized(directory.path);
        if (directory.path.size() > path_length_limit)
            throw std::invalid_argument("Observation directory path exceeds the supported length");
    }
    // A separate copy: parents of files are added to what is watched, while options.directories
    // keeps just what the caller asked for.
    QList<Watch_spec> interests = options.directories;
    if (options.directories.isEmpty() && !options.files.isEmpty())
        options.mode = Watch_mode::roots_only;
    for (QString& file : options.files) {
        file = absolute_normalized(file);
        if (file.size() > path_length_limit)
            throw std::invalid_argument("Observation file path exceeds the supported length");
        QString const parent = QFileInfo(file).absolutePath();
        // Compares plain text, so "/a/x" and "/a/y" add "/a" once at depth 0. Spellings that
        // differ by case are merged later by deduplicate, once a fork can supply the case rules.
        bool const listed = std::any_of(interests.cbegin(), interests.cend(),
            [&](Watch_spec const& interest) { return interest.path == parent; });
        if (!listed)
            interests.append({ parent, 0 });
    }

    QList<QString> texts;
    texts.reserve(interests.size() + options.files.size());
    for (Watch_spec const& interest : std::as_const(interests))
        texts.append(interest.path);
    // Files count in addition to their parents: "/a/x" alone costs 2 units for "/a" and 4 for
    // itself, 6 in all.
    texts.append(options.files);
    unsigned long long total = 0;
    for (QString const& text : std::as_const(texts)) {
        auto const units = static_cast<unsigned long long>(text.size());
        if (units > std::numeric_limits<unsigned long long>::max() - total)
            throw std::overflow_error("Observation interest text accounting overflow");
        total += units;
    }
    if (bounded && total > limits.max_interest_text_units)
        throw std::invalid_argument("Observation subscription interest text budget exhausted");
    // Clamped because std::size_t can be narrower than the limit's type, where a plain cast would
    // cut a large budget down to a small one.
    auto const parent_budget = static_cast<std::size_t>(std::min<unsigned long long>(
        limits.max_interest_text_units, std::numeric_limits<std::size_t>::max()));

    // Held through the search, the publishing and the hand-over, so the chosen group cannot be
    // changed by another holder of this mutex in between.
    std::unique_lock registration(registration_mutex);
    // Read now, since directory_filter is moved out of the options further down.
    bool const filtered = static_cast<bool>(options.directory_filter);
    std::shared_ptr<Native_group> joined;
    std::shared_ptr<Policy_epoch> fork;
    Deduplicated deduplicated;
    for (std::shared_ptr<Native_group> const& group : groups) {
        // Filters are callables that cannot be compared, so a filtered subscription gets a group
        // of its own and no other joins it. matches_group comes last because it walks every
        // interest, while the other tests are single comparisons.
        if (!group->active || filtered || group->directory_filter || group->mode != options.mode
            || group->base_epoch != options.policy_epoch || !matches_group(*group, interests))
            continue;
        // The group's epoch serves as `previous`, so the fork answers as the group does for
        // directories both know. An empty result means the two disagree, and the next group is
        // tried.
        std::shared_ptr<Policy_epoch> candidate = options.policy_epoch->fork_for_paths(
            texts, parent_budget, group->policy_epoch.get(), bounded);
        if (!candidate)
            continue;
        // matches_group went by the group's keys alone. The interests are keyed again under the
        // fork to confirm that both sides arrive at equal keys.
        Deduplicated candidate_interests = deduplicate(interests, *candidate);
        if (!same_as_group(*group, candidate_interests))
            continue;
        joined = group;
        fork = std::move(candidate);
        deduplicated = std::move(candidate_interests);
        break;
    }
    if (!joined) {
        // Half the comparison, so that no budget can overflow it.
        if (bounded
            && static_cast<unsigned long long>(groups.size()) / 2 >= limits.max_subscriptions)
            throw std::runtime_error(
                "Observation native registration and retirement budget exhausted");
        // With no earlier epoch to agree with, answers come from the base epoch's cache or from
        // the probe.
        fork = options.policy_epoch->fork_for_paths(texts, parent_budget, nullptr, bounded);
        if (!fork)
            throw std::runtime_error("Observation policy epoch could not be forked");
        deduplicated = deduplicate(interests, *fork);
    }

    // The callbacks move out of the options into holders of their own, so that they can be closed
    // separately from the slot's other data.
    auto slot = std::make_shared<Slot>();
    slot->classify_callbacks =
        std::make_shared<Subscriber_callbacks>(std::move(options.classify), Directory_filter());
    // A moved-from std::function has an unspecified value; clearing it makes sure the options
    // stored in the slot hold no callable.
    options.classify = nullptr;
    if (filtered) {
        slot->filter_callbacks =
            std::make_shared<Subscriber_callbacks>(nullptr, std::move(options.directory_filter));
        options.directory_filter = nullptr;
    }
    // The slot's options carry the fork from here on. The original pointer is kept for the group,
    // where later subscriptions are compared against it.
    std::shared_ptr<Policy_epoch> const base_epoch = std::move(options.policy_epoch);
    options.policy_epoch = fork;
    // Keys follow the order of options.directories, and file keys that of options.files, so an
    // index serves both lists.
    slot->directory_keys.reserve(options.directories.size());
    for (Watch_spec const& directory : std::as_const(options.directories))
        slot->directory_keys.append(fork->key(directory.path));
    slot->file_keys.reserve(options.files.size());
    for (QString const& file : std::as_const(options.files))
        slot->file_keys.append(fork->key(file));
    // Starts out true; shutdown clears it before the slot is dropped from the map.
    slot->live = std::make_shared<std::atomic<bool>>(true);

    std::shared_ptr<Native_group> group = joined;
    if (!group) {
        group = std::make_shared<Native_group>();
        group->specs = std::move(deduplicated.specs);
        group->keys = std::move(deduplicated.keys);
        // Indexes are filed under the case-blind key, the same form matches_group derives from a
        // path.
        for (qsizetype i = 0; i < group->keys.size(); ++i)
            group->buckets[kzr::path_name::matching_bucket(group->keys[i])].append(i);
        group->mode = options.mode;
        group->policy_epoch = fork;
        group->base_epoch = base_epoch;
        // The group calls the filter through the slot's holder and keeps no callable of its own
        // from the options.
        if (filtered)
            group->directory_filter = calling(slot->filter_callbacks);
        // Appending after the slot is in place must not fail.
        groups.reserve(groups.size() + 1);
    }

    {
        // Taken inside the registration mutex, the order that shutdown and statistics also follow;
        // the reverse order could deadlock. The checks come before the slot is inserted, so a
        // refusal here leaves nothing registered.
        std::lock_guard const state(state_mutex);
        if (stopped)
            throw std::logic_error("Observation service has stopped");
        if (bounded && static_cast<unsigned long long>(slots.size()) >= limits.max_subscriptions)
            throw std::runtime_error("Observation subscription budget exhausted");
        // The largest value is never handed out, which keeps the increment below from wrapping to
        // an id already used.
        if (next_id == std::numeric_limits<unsigned long long>::max())
            throw std::overflow_error("Observation subscription identity space exhausted");
        slot->id = next_id;
        slot->options = std::move(options);
        slot->channel = std::move(channel);
        // A new group takes the id of its first subscription; a joined one keeps the id it has.
        if (!joined)
            group->id = slot->id;
        slot->group = group;
        slots.insert(slot->id, slot);
        // Advanced after the insertion, so an insertion that throws uses up no id.
        ++next_id;
    }

    try {
        if (joined) {
            // A joined group may still be waiting for its watcher, and then there is no coverage
            // to reconcile yet.
            if (std::shared_ptr<Native_watcher> const watcher = joined->watcher.load())
                reconcile_coverage(*joined, *watcher, slot->id);
        } else {
            groups.push_back(group);
            registration_wakeup.notify_one();
        }
    } catch (...) {
        // Not handed out, so not left behind.
        std::shared_ptr<Slot> const removed = detach_slot(slot->id);
        // Released first, so that the callbacks are not closed under the registration mutex.
        registration.unlock();
        if (removed)
            close_callbacks(*removed);
        throw;
    }
    return slot->id;
}

// Marks the service stopped and empties the slots under both mutexes, cancels the channels without
// the state mutex, then wakes and joins the threads. A later call finds `stopped` set and returns
// without joining anything.
void Service_state::shutdown()
{
    std::unique_lock registration(registration_mutex);
    QList<std::shared_ptr<Slot>> collected;
    {
        std::lock_guard const state(state_mutex);
        if (stopped)
            return;
        stopped = true;
        // These references keep the slots alive for the cancelling below, after the map has let
        // them go.
        collected = slots.values();
        for (std::shared_ptr<Slot> const& slot : std::as_const(collected))
            slot->live->store(false);
        slots.clear();
        delivery_wakeup.notify_all();
    }
    for (std::shared_ptr<Slot> const& slot : std::as_const(collected)) {
        try {
            slot->channel->cancel();
        } catch (...) {
            // A channel's failure is its own; the others are still cancelled.
        }
    }
    // Set while the registration mutex is held, the one the registration loop runs under, so the
    // change cannot slip in between that loop's test and its wait.
    stop_registrations = true;
    registration_wakeup.notify_all();
    // The registration thread needs this mutex to finish, so joining it with the mutex held would
    // deadlock.
    registration.unlock();
    for (std::thread* const thread : { &delivery_thread, &registration_thread }) {
        // False for a thread that never started, as when the constructor fails halfway.
        if (!thread->joinable())
            continue;
        // Shutdown can run on one of these two threads, and a thread cannot join itself. Detaching
        // works because the thread's closure shares ownership of the state.
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    std::lock_guard const state(state_mutex);
    running_threads = 0;
}

} // namespace detail

Service::Service(limits_t limits)
{
    // The batch limits must be positive even for an unbounded service; the subscription and text
    // budgets matter only when bounded.
    if (limits.max_batch_events == 0 || limits.max_batch_path_units == 0
        || limits.max_batch_rescan_scopes == 0
        || (limits.unbounded == 0
            && (limits.max_subscriptions == 0 || limits.max_interest_text_units == 0)))
        throw std::invalid_argument("Observation memory limits must be positive");
    m_state = std::make_shared<detail::Service_state>(limits);
    // Set before the threads start, because each one subtracts itself as it ends.
    m_state->running_threads = 2;
    try {
        // The closure holds its own reference to the state, which therefore lasts as long as the
        // thread does, even past the Service.
        m_state->delivery_thread = std::thread([state = m_state] {
            {
                detail::Service_state::Lock lock(state->state_mutex);
                state->run(lock);
                --state->running_threads;
            }
        });
        m_state->registration_thread = std::thread([state = m_state] {
            {
                detail::Service_state::Lock lock(state->registration_mutex);
                state->run_registrations(lock);
            }
            // The registration mutex is already released here, so the count is updated under the
            // state mutex alone.
            std::lock_guard const lock(state->state_mutex);
            --state->running_threads;
        });
    } catch (std::system_error const& failure) {
        // The destructor does not run for an object whose constructor throws, so a delivery thread
        // that did start has to be stopped and joined here.
        shutdown();
        throw std::system_error(failure.code(), "thread constructor failed");
    } catch (...) {
        // A started thread must not outlive a service that was never made.
        shutdown();
        throw;
    }
}

// Harmless after an explicit shutdown, since a second call returns early.
Service::~Service()
{
    shutdown();
}

Subscription Service::subscribe(
    Subscription_options options, std::shared_ptr<Delivery_channel> channel)
{
    unsigned long long const id = m_state->subscribe(std::move(options), std::move(channel));
    return Subscription(m_state, id);
}

void Service::shutdown()
{
    m_state->shutdown();
}

// Takes both mutexes, so slots and groups are counted at one moment, and the raw epoch pointers
// stay valid through their owners.
statistics_t Service::statistics() const
{
    detail::Service_state& state = *m_state;
    std::lock_guard const registration(state.registration_mutex);
    std::lock_guard const lock(state.state_mutex);
    statistics_t statistics;
    statistics.deliveries = state.deliveries;
    statistics.promotions = state.promotions;
    // A set, because a new group and its first slot share one fork, whose cache would otherwise be
    // counted twice.
    std::set<kzr::path_name::Policy_epoch const*> epochs { state.policy_epoch.get() };
    for (std::shared_ptr<detail::Slot> const& slot : std::as_const(state.slots)) {
        // Covers events still coming in and those ready to go; a delivery under way is counted
        // separately.
        statistics.queued_events += static_cast<unsigned long long>(
            slot->incoming.events.size() + slot->ready.events.size());
        if (slot->in_flight)
            ++statistics.deliveries_in_flight;
        epochs.insert(slot->options.policy_epoch.get());
    }
    statistics.subscriptions = static_cast<unsigned long long>(state.slots.size());
    statistics.running_threads = state.running_threads;
    statistics.pending_retirements = state.retiring;
    for (std::shared_ptr<detail::Native_group> const& group : state.groups) {
        // Inactive groups still listed add to the retirements already counted in `retiring`. An
        // active group without a watcher is a pending registration instead, so no group is counted
        // in both.
        if (!group->active)
            ++statistics.pending_retirements;
        else if (!group->watcher.is_set())
            ++statistics.pending_registrations;
        epochs.insert(group->policy_epoch.get());
    }
    for (kzr::path_name::Policy_epoch const* const epoch : epochs) {
        if (!epoch)
            continue;
        // Locks the epoch's cache mutex, so this can wait for a probe running through that epoch.
        auto const [entries, units] = epoch->cache_usage();
        statistics.policy_cache_entries += entries;
        statistics.policy_cache_text_units += units;
    }
    return statistics;
}

resource_counts_t Service::resource_counts() const
{
    detail::Service_state& state = *m_state;
    // Declared outside the locked block, so that the reference can outlive the lock.
    std::shared_ptr<detail::Direct_registry> registry;
    resource_counts_t counts;
    {
        std::lock_guard const registration(state.registration_mutex);
        registry = state.registry.load().lock();
        if (registry)
            counts = registry->resource_counts();
        for (std::shared_ptr<detail::Native_group> const& group : state.groups) {
            // Specs of groups without a watcher are added to the registry's figure: 5 registered
            // entries and one waiting group of 3 specs give 8. Each group's size is clamped to the
            // range of qint32 before the cast.
            if (!group->watcher.is_set())
                counts.entries += static_cast<qint32>(
                    std::min<qsizetype>(group->specs.size(), std::numeric_limits<qint32>::max()));
        }
    }
    // The last holder of the registry would otherwise stop it under the mutex.
    registry.reset();
    return counts;
}

} // namespace kzr::filesystem_observation
