#pragma once

// The direct registry's state and the steps of its thread, shared by the files that implement
// them: the pass and the public operations, roots, native registrations, expansion, coverage.
// Everything is guarded by the main lock and changed by the registry thread only, unless said
// otherwise.

#include "filesystem_observation/detail/direct_registry.h"
#include "filesystem_observation/detail/directory_scanner.h"
#include "filesystem_observation/detail/native_drain.h"

#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace kzr::filesystem_observation::detail {

using Registry_clock = std::chrono::steady_clock;
using Registry_time = Registry_clock::time_point;

inline constexpr Registry_time registry_time_never = Registry_time::max();
inline constexpr std::chrono::seconds registry_retry_delay { 1 };

// Shared by every registry of the process; a new value tells a client that coverage was
// re-established.
unsigned long long take_registry_revision();

struct Direct_registry::Impl {
    using Key = kzr::path_name::Key;
    using Policy_epoch = kzr::path_name::Policy_epoch;
    using Directory_filter = std::function<bool(QString const&, QString const&)>;

    struct Root;
    struct Entry;
    struct Client;

    // Ties a root or a node to an entry it names, so that the entry finds every root that depends
    // on it. The owner keeps the entry alive for at least as long as the link.
    struct Entry_link {
        Entry_link() = default;
        ~Entry_link() { unlink(); }
        Entry_link(Entry_link const&) = delete;
        Entry_link& operator=(Entry_link const&) = delete;

        void link(Entry& owner, std::weak_ptr<Root> const& of);
        void unlink();

        Entry* entry = nullptr;
        std::weak_ptr<Root> root;
        Entry_link* next = nullptr;
        Entry_link* previous = nullptr;
    };

    // One distinct directory, shared by every root and node naming it.
    struct Entry {
        QString path;
        Key key;
        // 0: not armed.
        unsigned long long registration_id = 0;
        unsigned long long revision = 0;
        QString message;
        Coverage_state status = Coverage_state::pending;
        Registry_time next_arm_at {};
        Registry_time next_verify_at {};
        // Its place in `native_schedule`; never: not scheduled.
        Registry_time scheduled_at = registry_time_never;
        Entry_link* links = nullptr;

        bool armed() const { return registration_id != 0; }
    };

    struct Plan_budget {
        std::atomic<unsigned long long> used { 0 };
        unsigned long long limit = 0;
    };

    // Returns its bytes to the budget when its last owner lets go, on whichever thread.
    struct Plan_charge {
        Plan_charge() = default;
        ~Plan_charge();
        Plan_charge(Plan_charge const&) = delete;
        Plan_charge& operator=(Plan_charge const&) = delete;

        std::shared_ptr<Plan_budget> budget;
        unsigned long long bytes = 0;
    };

    // What a client may assume about the time before a root's first reconciliation.
    enum class Continuity : quint32 {
        fresh = 0,
        continuous = 1,
        broken = 2,
    };

    // One watched directory of one client.
    struct Root {
        // One expanded directory of a root, the root's own included.
        struct Node {
            Node() = default;
            ~Node();
            Node(Node const&) = delete;
            Node& operator=(Node const&) = delete;

            std::shared_ptr<Plan_charge> charge;
            std::shared_ptr<Entry> entry;
            Entry_link link;
            std::shared_ptr<Policy_epoch> epoch;
            qint32 depth = 0;
            // 0: no scan in flight.
            unsigned long long scan_id = 0;
            unsigned long long seen_revision = 0;
            // Shared with the scan in flight; false cancels it.
            std::shared_ptr<std::atomic<bool>> live;
            std::set<Key> children;
            std::set<Key> seen_children;
            QString message;
            Registry_time next_scan_at {};
            bool done = false;
            bool failed = false;
            bool rescan_after = false;
            bool eligibility_pending = false;
        };

        unsigned long long id = 0;
        QString path;
        Key key;
        std::weak_ptr<Client> client;
        std::shared_ptr<Policy_epoch> epoch;
        std::shared_ptr<Entry> entry;
        // The nearest existing ancestor directory.
        std::shared_ptr<Entry> parent;
        Entry_link entry_link;
        Entry_link parent_link;
        unsigned long long reconciled_entry_revision = 0;
        unsigned long long reconciled_parent_revision = 0;
        unsigned long long coverage_revision = 0;
        bool ready = false;
        // What readers see.
        Coverage_state status = Coverage_state::pending;
        QString message;
        unsigned long long read_revision = 0;
        unsigned long long reconciled_revision = 0;
        QString last_pending_message;
        Registry_time parent_check_at = registry_time_never;
        Registry_time retry_at = registry_time_never;
        bool counts_stale = true;
        qint32 open_nodes = 0;
        qint32 failed_nodes = 0;
        bool node_failure = false;
        Watch_mode mode = Watch_mode::expanded;
        qint32 depth = 0;
        Directory_filter filter;
        unsigned long long filter_revision = 0;
        Continuity continuity = Continuity::fresh;
        QString expansion_message;
        bool expansion_failed = false;
        Registry_time expansion_retry_at {};
        QMap<Key, std::shared_ptr<Node>> nodes;
        bool settled = true;
        bool attempted = false;
        // The plan charges of scan jobs submitted for this root. A job outlives its last result
        // by a moment on the worker, and a cancelled one waits in the scanner's queue until a
        // worker drops it; while a charge lives, its job counts against the root's scans.
        QList<std::weak_ptr<Plan_charge>> scan_charges;
    };

    // One attached native watcher.
    struct Client {
        unsigned long long id = 0;
        std::function<void(Native_batch const&)> callback;
        QList<Watch_spec> specs;
        QList<Key> keys;
        Watch_mode mode = Watch_mode::expanded;
        Directory_filter filter;
        unsigned long long filter_revision = 0;
        std::shared_ptr<Policy_epoch> epoch;
        QList<std::shared_ptr<Root>> roots;
        // For each matching bucket of a root key, the positions in `roots` of its roots.
        QMap<Key, QList<qint64>> index;
        QList<std::shared_ptr<Root>> replaced_roots;
        unsigned long long requested_generation = 0;
        unsigned long long applied_generation = 0;
        unsigned long long configured_generation = 0;
        unsigned long long settled_generation = 0;
        // Callbacks of this client in progress.
        unsigned long long busy = 0;
        bool attached = true;
        bool announce_roots = false;
    };

    struct Scan {
        std::weak_ptr<Root> root;
        std::weak_ptr<Root::Node> node;
        unsigned long long entry_revision = 0;
        bool clear_message = true;
    };

    struct Notification {
        std::shared_ptr<Client> client;
        Native_batch batch;
    };

    struct Logical_change {
        std::shared_ptr<Entry> entry;
        Native_batch batch;
        bool lost = false;
    };

    struct Coverage_read {
        Key key;
        Coverage_state status = Coverage_state::pending;
        QString message;
        unsigned long long revision = 0;
    };

    // Immutable once published.
    struct Read_view {
        QList<Coverage_read> reads;
        QMap<Key, QList<qint64>> index;
        QList<Key> keys;
        bool configured = false;

        Coverage_read const* find_root(QString const& directory) const;
    };

    using Root_queue = std::map<std::pair<Registry_time, unsigned long long>, std::weak_ptr<Root>>;
    using Entry_queue = std::map<std::pair<Registry_time, Entry*>, std::weak_ptr<Entry>>;

    explicit Impl(direct_limits_t limits_value);

    direct_limits_t const limits;
    Direct_native_drain drain;
    std::mutex mutex;
    mutable std::mutex read_mutex;
    QMap<unsigned long long, std::shared_ptr<Read_view const>> read_views;
    std::set<unsigned long long> stale_reads;
    std::condition_variable changed;
    QMap<unsigned long long, std::shared_ptr<Client>> clients;
    std::shared_ptr<Plan_budget> plan_budget;
    Registry_time arm_pass_start {};
    bool dirty = true;
    std::set<unsigned long long> pending_updates;
    std::set<unsigned long long> pending_applications;
    std::set<unsigned long long> pending_releases;
    QMap<unsigned long long, std::weak_ptr<Root>> marked_roots;
    QMap<unsigned long long, std::weak_ptr<Root>> reconcile_roots;
    QMap<Key, std::weak_ptr<Entry>> retire_candidates;
    Root_queue parent_checks;
    Root_queue root_retries;
    Entry_queue native_schedule;
    // Roots whose client may have missed what a callback carried: marked when due, so that the
    // client is told to reconcile, a second later so that a callback that always throws cannot
    // keep the thread busy.
    Root_queue owed_reconciliations;
    QMap<unsigned long long, std::weak_ptr<Root>> roots;
    unsigned long long scan_cursor = 0;
    QMap<Key, std::shared_ptr<Entry>> entries;
    QMap<unsigned long long, std::weak_ptr<Entry>> registrations;
    resource_counts_t counts;
    unsigned long long next_client_id = 0;
    unsigned long long next_registration_id = 0;
    unsigned long long next_root_id = 0;
    unsigned long long next_scan_id = 0;
    QMap<unsigned long long, Scan> scans;
    QList<Directory_scan_result> scan_results;
    unsigned long long queued_result_bytes = 0;
    std::unique_ptr<Directory_scanner> scanner;
    bool stopping = false;
    std::thread thread;
    // Set by the thread itself, so that calls from its callbacks are recognised.
    std::thread::id thread_id;

    using Lock = std::unique_lock<std::mutex>;

    // The pass and the public operations.
    void run();
    void stop();
    void pass(Lock& lock);
    std::chrono::milliseconds next_wait_timeout();
    void publish_reads();
    bool on_registry_thread() const { return std::this_thread::get_id() == thread_id; }
    // Something threw inside a pass: every live root owes its client a reconciliation.
    void recover_from_failure(Lock& lock);

    // Roots, parents and replacement.
    void update_clients();
    void release_replaced_roots();
    bool update_parents(Lock& lock);
    void retire_root(Root& root);
    void retire_node(Root::Node& node);
    void mark_root(std::shared_ptr<Root> const& root);
    bool live(Root const& root) const;
    void refresh_root_resources(Root& root);
    void queue_parent_check(Root& root, Registry_time at);
    void queue_root_retry(Root& root, Registry_time at);
    void remove_root_retry(Root& root);

    // Native registrations and change ingestion.
    std::shared_ptr<Entry> entry(QString const& path, Key const& key);
    void schedule_native(Entry& entry, Registry_time at);
    bool arm_native_entries(Lock& lock);
    void retire_entries(Lock& lock);
    void lose(Entry& entry, QString const& message, Lock& lock, Coverage_state state);
    bool ingest(
        QList<Direct_change> const& changes, QList<Notification>& notifications, Lock& lock);
    bool ingest_logical_changes(std::map<Entry*, Logical_change> const& changes,
        QList<Notification>& notifications, Lock& lock);
    QMap<unsigned long long, std::shared_ptr<Root>> interested_roots(Entry const& entry) const;
    void mark_entry(Entry const& entry, bool refresh);
    static bool native_ready(Root const& root);

    // Expansion and scans.
    void start_scans();
    void apply_scans(Lock& lock);
    std::shared_ptr<Root::Node> make_node(std::shared_ptr<Root> const& root,
        std::shared_ptr<Entry> const& entry, qint32 depth, std::shared_ptr<Policy_epoch> epoch,
        QString& message);
    std::shared_ptr<Plan_charge> reserve_plan(unsigned long long bytes, QString& message);
    // The scanner's result callback, on a scanner worker.
    static void hand_over(std::weak_ptr<Impl> const& state, Directory_scan_result result);
    void result_not_queued(unsigned long long scan_id);
    void cancel_scan(Root::Node& node);

    // Coverage, reconciliation and delivery.
    coverage_status_t coverage_status(Root const& root) const;
    void mark_read(Root& root, bool refresh, unsigned long long min_revision);
    Native_batch reconciliation(Root const& root) const;
    void reconcile(QList<Notification>& notifications, bool full);
    void finish_attempts();
    void refresh_resource_usage();
    void notify_root(
        Root const& root, Native_batch const& batch, QList<Notification>& notifications);
    void deliver(QList<Notification>& notifications, Lock& lock);
    // The client may have missed what a batch of this root carried: it gets a reconciliation.
    void owe_reconciliation(Root& root);
};

} // namespace kzr::filesystem_observation::detail
