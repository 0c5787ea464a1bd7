#pragma once

// The values the file-observation service takes and hands out.

#include "filesystem_observation/path_name.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace kzr::filesystem_observation {

// The service's budgets.
struct limits_t {
    unsigned long long max_subscriptions = 65536;
    unsigned long long max_batch_events = 256;
    unsigned long long max_batch_path_units = 65536;
    unsigned long long max_batch_rescan_scopes = 32;
    unsigned long long max_interest_text_units = 1048576;
    unsigned long long max_native_registrations = 4096;
    unsigned long long native_memory_bytes = 67108864;
    unsigned long long scanner_workers = 1;
    unsigned long long plan_memory_bytes = 8388608;
    // Non-zero lifts the per-subscription budgets; the batch budgets always apply.
    quint32 unbounded = 0;
};

// The two observation intervals of the application settings.
struct Configuration {
    std::chrono::milliseconds general_interval { 4000 };
    std::chrono::milliseconds document_interval { 2000 };

    // Throws std::invalid_argument for a value that is no integer or lies outside 1 ms to 24 h.
    static Configuration from_settings(QSettings const& settings);
    void validate() const;
};

// One observed directory. A depth below 1 means no limit; otherwise an event belongs to the spec
// when its path relative to `path` has at most `depth` separators.
struct Watch_spec {
    QString path;
    qint32 depth = 0;
};

enum class Watch_mode : quint32 {
    roots_only = 0,
    expanded = 1,
    depth_limited = 2,
};

struct Event {
    // Single bits, so that a subscription's kind mask selects them.
    enum Kind : quint32 {
        created = 1,
        removed = 2,
        modified = 4,
        moved = 8,
    };
    enum Type : quint32 {
        directory = 1,
        file = 2,
    };

    QString path;
    // The other name of a moved entry; empty when that end was not observed.
    QString other_path;
    quint32 kind = 0;
    quint32 type = 0;

    friend bool operator==(Event const&, Event const&) = default;
};

// Thrown by a directory filter that cannot decide yet; the directory is asked about again later.
class Directory_filter_pending : public std::exception { };

struct Subscription_options {
    QList<Watch_spec> directories;
    QList<QString> files;
    Watch_mode mode = Watch_mode::expanded;
    // Empty: the service's own epoch.
    std::shared_ptr<kzr::path_name::Policy_epoch> policy_epoch;
    std::chrono::milliseconds interval { 4000 };
    quint32 event_kinds = Event::created | Event::removed | Event::modified | Event::moved;
    // Keeps an event when true; empty keeps every event.
    std::function<bool(Event const&)> classify;
    std::function<bool(QString const&, QString const&)> directory_filter;
};

// The receipt of one delivered batch; subscribers only hand it back.
struct capture_t {
    unsigned long long subscription = 0;
    unsigned long long slot = 0;
    unsigned long long change_sequence = 0;
    unsigned long long coverage_sequence = 0;

    friend bool operator==(capture_t const&, capture_t const&) = default;
};

struct Batch {
    capture_t capture;
    QList<Event> events;
    QStringList rescan_scopes;
    bool rescan_all = false;
    bool rescan = false;
    QString reason_text;
    bool continuity_kept = false;
    bool first_coverage = false;
};

// A one-shot callback shared by its copies. It runs exactly once: at the first complete(), or
// when the last copy goes away without one.
class Completion {
public:
    // Does nothing when completed.
    Completion() = default;
    // Refuses an empty callback (std::invalid_argument): it could only fail later, at worst
    // while the last copy is destroyed.
    explicit Completion(std::function<void()> callback);

    void complete();

    struct State {
        explicit State(std::function<void()> callback_to_run);
        ~State();
        State(State const&) = delete;
        State& operator=(State const&) = delete;

        std::function<void()> callback;
        std::atomic<bool> done { false };
    };

private:
    std::shared_ptr<State> m_state;
};

// Moved, never copied, through the delivery channels.
struct Delivery {
    Delivery() = default;
    Delivery(Batch batch_value, Completion completion_value,
        std::shared_ptr<std::atomic<bool>> live_flag);
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) noexcept = default;
    Delivery(Delivery const&) = delete;
    Delivery& operator=(Delivery const&) = delete;
    ~Delivery() = default;

    // The subscription is still live.
    bool valid() const;

    Batch batch;
    Completion completion;
    std::shared_ptr<std::atomic<bool>> live;
};

namespace detail {

// Throws std::invalid_argument unless the interval lies within 1 ms to 24 hours.
void check_interval(std::chrono::milliseconds interval);

} // namespace detail

} // namespace kzr::filesystem_observation
