#pragma once

// The observation service's shared state and the steps of its two threads, shared by the files
// that implement them: subscribe and shutdown, the delivery and registration loops, and the
// subscription handle. `state_mutex` guards the slots and their delivery bookkeeping,
// `registration_mutex` the native groups; the latter is always taken first.

#include "filesystem_observation/coverage.h"
#include "filesystem_observation/delivery_channel.h"
#include "filesystem_observation/detail/direct_registry.h"
#include "filesystem_observation/native_batch.h"
#include "filesystem_observation/native_watcher.h"
#include "filesystem_observation/path_name.h"
#include "filesystem_observation/types.h"

#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace kzr::filesystem_observation::detail {

using Service_clock = std::chrono::steady_clock;
using Directory_filter = std::function<bool(QString const&, QString const&)>;

// A pointer read and replaced only under its own mutex, taken alone or innermost.
template <typename Pointer> class Published_pointer {
public:
    Pointer load() const
    {
        std::lock_guard const lock(m_mutex);
        return m_pointer;
    }

    // Without a copy, whose release could otherwise be the last one under the caller's locks.
    bool is_set() const
    {
        std::lock_guard const lock(m_mutex);
        return static_cast<bool>(m_pointer);
    }

    // The previous pointer, released by the caller outside the mutex.
    Pointer exchange(Pointer pointer)
    {
        std::lock_guard const lock(m_mutex);
        return std::exchange(m_pointer, std::move(pointer));
    }

private:
    mutable std::mutex m_mutex;
    Pointer m_pointer {};
};

// A subscriber's callbacks, guarded against use after the subscription ends: once closed they
// are not called again, and close() waits for calls on other threads to return.
class Subscriber_callbacks {
public:
    Subscriber_callbacks(
        std::function<bool(Event const&)> classify, Directory_filter admit_directory);
    Subscriber_callbacks(Subscriber_callbacks const&) = delete;
    Subscriber_callbacks& operator=(Subscriber_callbacks const&) = delete;

    // Nothing once closed. An empty classify keeps the event.
    std::optional<bool> classify(Event const& event);
    // Nothing once closed. Throws std::bad_function_call when empty.
    std::optional<bool> admit_directory(QString const& root, QString const& directory);
    // A callback may close its own record: the calling thread is not waited for.
    void close();

private:
    template <typename Call> std::optional<bool> enter(Call const& call);

    std::function<bool(Event const&)> m_classify;
    Directory_filter m_admit_directory;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::vector<std::thread::id> m_callers;
    bool m_open = true;
};

// The native side shared by subscriptions with identical interests.
struct Native_group {
    // The subscription that made the group; native batches of the group are addressed by it.
    unsigned long long id = 0;
    QList<Watch_spec> specs;
    QList<kzr::path_name::Key> keys;
    QMap<kzr::path_name::Key, QList<qint64>> buckets;
    Watch_mode mode = Watch_mode::expanded;
    std::shared_ptr<kzr::path_name::Policy_epoch> policy_epoch;
    // Groups are joined only under the same base epoch object.
    std::shared_ptr<kzr::path_name::Policy_epoch> base_epoch;
    Directory_filter directory_filter;
    std::atomic<unsigned long long> filter_generation { 0 };
    std::atomic<unsigned long long> applied_generation { 0 };
    Published_pointer<std::shared_ptr<Native_watcher>> watcher;
    // Guarded by registration_mutex.
    bool applied = false;
    bool active = true;
    // The last registration attempt threw; it is tried again at the next wake-up of the
    // registration thread, not at once.
    bool registration_failed = false;
};

// One subscription.
struct Slot {
    unsigned long long id = 0;
    // As accepted, with normalized paths, the subscription's fork as its epoch and the two
    // callbacks moved into the records below.
    Subscription_options options;
    QList<kzr::path_name::Key> directory_keys;
    QList<kzr::path_name::Key> file_keys;
    std::shared_ptr<Native_group> group;
    std::shared_ptr<Delivery_channel> channel;
    std::shared_ptr<Subscriber_callbacks> classify_callbacks;
    std::shared_ptr<Subscriber_callbacks> filter_callbacks;
    std::vector<std::weak_ptr<Subscriber_callbacks>> retired_filters;
    std::shared_ptr<std::atomic<bool>> live;
    // Raw changes, filtered changes awaiting delivery, and the rescan requirement delivered but
    // not yet acknowledged.
    Batch incoming;
    Batch ready;
    Batch unacknowledged;
    QMap<QString, unsigned long long> coverage_revisions;
    unsigned long long ready_sequence = 0;
    unsigned long long coverage_sequence = 0;
    unsigned long long outstanding_sequence = 0;
    unsigned long long outstanding_coverage_sequence = 0;
    unsigned long long delivered_sequence = 0;
    unsigned long long delivered_coverage_sequence = 0;
    unsigned long long processing_sequence = 0;
    bool in_flight = false;
    Service_clock::time_point due {};
    bool armed = false;
};

// The spec path of `group` under which `path` is registered; empty when there is none.
QString registered_path(Native_group const& group, QString const& path);

// How interests are keyed: absolute, then normalized.
QString absolute_normalized(QString const& path);

// A native group's directory filter: false once the subscription's callbacks are closed.
Directory_filter calling(std::shared_ptr<Subscriber_callbacks> callbacks);

struct Service_state : std::enable_shared_from_this<Service_state> {
    using Lock = std::unique_lock<std::mutex>;

    explicit Service_state(limits_t limits_value);

    std::mutex state_mutex;
    std::condition_variable delivery_wakeup;
    std::mutex registration_mutex;
    std::condition_variable registration_wakeup;
    bool stop_registrations = false;
    unsigned long long retiring = 0;
    QMap<unsigned long long, std::shared_ptr<Slot>> slots;
    std::vector<std::shared_ptr<Native_group>> groups;
    Published_pointer<std::weak_ptr<Direct_registry>> registry;
    std::shared_ptr<kzr::path_name::Policy_epoch> policy_epoch;
    std::thread delivery_thread;
    std::thread registration_thread;
    limits_t const limits;
    unsigned long long deliveries = 0;
    unsigned long long promotions = 0;
    unsigned long long running_threads = 0;
    unsigned long long next_id = 1;
    unsigned long long change_counter = 0;
    bool stopped = false;

    // Subscribe and shutdown.
    unsigned long long subscribe(
        Subscription_options options, std::shared_ptr<Delivery_channel> channel);
    void shutdown();

    // The delivery loop and what feeds it.
    void ingest(std::uint64_t group_id, std::uint64_t slot_id, Native_batch const& batch);
    void merge(Batch& into, Batch const& from);
    void promote(Batch& batch, QString const& reason);
    bool relevant(Slot const& slot, Event const& event) const;
    void reconcile_coverage(
        Native_group const& group, Native_watcher const& watcher, std::uint64_t slot_id);
    void completed(std::uint64_t slot_id);
    void run(Lock& lock);

    // The registration loop.
    void run_registrations(Lock& lock);

    // The subscription handle's operations.
    void remove_subscription(std::uint64_t id);
    // Steps of removal taken under `registration_mutex`; the removed slot's callbacks are still
    // to be closed, once that mutex is released.
    std::shared_ptr<Slot> detach_slot(std::uint64_t id);
    static void close_callbacks(Slot& slot);
    bool acknowledge(std::uint64_t id, capture_t const& capture);
    bool replace_directory_filter(std::uint64_t id, Directory_filter filter);
    // The slot's group and its watcher, and the group's spec path for `path`.
    struct Resolved {
        std::shared_ptr<Native_group> group;
        std::shared_ptr<Native_watcher> watcher;
        QString path;
        bool settled = false;
    };
    std::optional<Resolved> resolve(std::uint64_t id, QString const& path);

private:
    struct Work_item;
    struct Queued_delivery;
    void delivery_pass(Lock& lock, std::vector<Work_item>& work,
        std::vector<Queued_delivery>& queued, std::size_t& merged, std::size_t& submitted);
    void recover_pass(Lock& lock, std::vector<Work_item>& work,
        std::vector<Queued_delivery>& queued, std::size_t merged, std::size_t submitted);
    void register_group(
        Native_group& group, Directory_filter const& filter, unsigned long long generation);
};

} // namespace kzr::filesystem_observation::detail
