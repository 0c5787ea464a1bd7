#pragma once

// The engine under native watchers. For each client it keeps a tree of watched directories, lists
// them with the directory scanner, arms one native registration per distinct directory through
// the drain, turns what the drain reports into batches per watched root, and says per root
// whether coverage is pending, covered or failed. One thread does all of it; clients call in from
// theirs and read coverage from published views without the main lock.

#include "filesystem_observation/coverage.h"
#include "filesystem_observation/native_batch.h"
#include "filesystem_observation/path_name.h"
#include "filesystem_observation/types.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace kzr::filesystem_observation::detail {

struct direct_limits_t {
    // Native registrations the drain may hold.
    unsigned long long max_native_registrations = 4096;
    // The drain's accounted registration bytes.
    unsigned long long native_memory_bytes = 67108864;
    unsigned long long scanner_workers = 1;
    // Tree nodes and scan jobs in flight.
    unsigned long long plan_memory_bytes = 8388608;
    // False lifts the three budgets above; accounting overflow is refused all the same.
    bool bounded = true;
};

class Direct_registry {
public:
    // Starts the registry thread; throws std::system_error when it cannot be started.
    explicit Direct_registry(direct_limits_t limits);
    ~Direct_registry();
    Direct_registry(Direct_registry const&) = delete;
    Direct_registry& operator=(Direct_registry const&) = delete;

    // The callback runs on the registry thread, never with the registry's lock held, and may call
    // back into the registry. Refuses an empty callback (std::invalid_argument).
    unsigned long long attach(std::function<void(Native_batch const&)> callback);
    // Gives a client its interests and returns once they are applied (and, with `wait_settled`,
    // once every new root has had its first outcome). Returns at once on the registry thread.
    void replace(unsigned long long client, QList<Watch_spec> const& specs, Watch_mode mode,
        std::shared_ptr<kzr::path_name::Policy_epoch> epoch,
        std::function<bool(QString const&, QString const&)> filter, bool wait_settled,
        unsigned long long filter_revision);
    // No callback of the client runs once it returns, except the one that called it.
    void detach(unsigned long long client);

    bool covers(unsigned long long client, QString const& directory) const;
    coverage_status_t coverage_status(unsigned long long client, QString const& directory) const;
    // Changes each time coverage of the directory is re-established; 0 when unknown.
    unsigned long long revision(unsigned long long client, QString const& directory) const;
    resource_counts_t resource_counts() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace kzr::filesystem_observation::detail
