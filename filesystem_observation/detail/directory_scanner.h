#pragma once

// Lists the subdirectories of watched directories on worker threads, in turns of at most 128
// entries taken in first-in, first-out order, so that one huge directory cannot starve the rest.

#include "filesystem_observation/path_name.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace kzr::filesystem_observation::detail {

struct Directory_scan_request {
    // Unique among live jobs; echoed in every result.
    unsigned long long id = 0;
    // `cancel` acts on every job of one owner.
    unsigned long long owner = 0;
    // Opaque; carried into every result and released with the job.
    std::shared_ptr<void> root_handle;
    std::shared_ptr<void> node_handle;
    QString root;
    QString directory;
    // Admits a subdirectory of `root`; empty admits all. May throw Directory_filter_pending.
    std::function<bool(QString const&, QString const&)> filter;
    // The job runs and delivers only while this is true.
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<kzr::path_name::Policy_epoch> epoch;
    bool enforce_budgets = true;
};

struct Directory_candidate {
    QString path;
    kzr::path_name::Key key;
    std::shared_ptr<kzr::path_name::Policy_epoch> epoch;
};

struct Directory_scan_result {
    unsigned long long id = 0;
    std::shared_ptr<void> root_handle;
    std::shared_ptr<void> node_handle;
    // Forked for the job's directory; empty when the job failed before.
    std::shared_ptr<kzr::path_name::Policy_epoch> epoch;
    QList<Directory_candidate> candidates;
    unsigned long long bytes = 0;
    QString error;
    // The job's last result.
    bool complete = false;
    bool filter_pending = false;
};

// Memory figures the registry reserves before it submits.
std::size_t directory_plan_key_bytes(kzr::path_name::Key const& key);
std::size_t directory_plan_policy_bytes(QString const& path);
std::size_t directory_scan_job_bytes(QString const& root, QString const& directory);

class Directory_scanner {
public:
    // Refuses an empty callback (std::invalid_argument): it would fail on a worker thread.
    Directory_scanner(
        std::size_t worker_limit, std::function<void(Directory_scan_result)> on_result);
    ~Directory_scanner();
    Directory_scanner(Directory_scanner const&) = delete;
    Directory_scanner& operator=(Directory_scanner const&) = delete;

    void stop();
    // Throws std::system_error when a worker thread cannot be started.
    bool submit(Directory_scan_request request, QString& error);
    // Returns once no job of `owner` runs on another thread; none of them delivers again.
    void cancel(unsigned long long owner);
    // Live jobs and worker threads.
    std::pair<std::size_t, std::size_t> resource_counts() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kzr::filesystem_observation::detail
