#pragma once

// One consumer's set of natively watched directories: a client of a direct registry, shared or
// its own, that passes every batch the registry delivers to the consumer and answers coverage
// questions from the registry's read views.

#include "filesystem_observation/coverage.h"
#include "filesystem_observation/native_batch.h"
#include "filesystem_observation/path_name.h"
#include "filesystem_observation/types.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace kzr::filesystem_observation {

namespace detail {
class Direct_registry;
}

class Native_watcher {
public:
    using Directory_filter = std::function<bool(QString const&, QString const&)>;

    // Refuses an empty `on_batch` (std::invalid_argument): the registry would otherwise find out
    // on its own thread, with the first batch. An empty epoch means a new default one.
    Native_watcher(std::function<void(Native_batch const&)> on_batch, Watch_mode mode, QString name,
        std::shared_ptr<kzr::path_name::Policy_epoch> epoch,
        std::function<void(QString const&)> on_coverage_failure, Directory_filter directory_filter);
    ~Native_watcher();
    Native_watcher(Native_watcher const&) = delete;
    Native_watcher& operator=(Native_watcher const&) = delete;

    // Detaches from the registry and forgets it.
    void clear();
    // Belongs before the first directories: an attachment is not moved to another registry.
    void set_direct_registry(std::shared_ptr<detail::Direct_registry> registry);
    void set_policy_epoch(std::shared_ptr<kzr::path_name::Policy_epoch> epoch);
    void replace_directory_filter(Directory_filter filter, unsigned long long revision);
    // Depth 3 in depth_limited mode, no limit otherwise.
    void set_directories(QList<QString> const& directories);
    // With a registry of its own, returns once coverage has settled.
    void set_directories_with_depths(QList<Watch_spec> const& specs);

    bool covers_directory(QString const& directory) const;
    coverage_status_t coverage_status(QString const& directory) const;
    unsigned long long coverage_revision(QString const& directory) const;
    resource_counts_t resource_counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace kzr::filesystem_observation
