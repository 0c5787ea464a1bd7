// The registration half of the service: the registration thread creates a native watcher for
// each new group on the one shared registry, hands it new directory filters, and releases the
// watchers of groups no subscription uses any more.

#include "filesystem_observation/detail/service_state.h"

#include <algorithm>
#include <exception>

namespace kzr::filesystem_observation::detail {
namespace {

// A registration that threw is tried again at the next wake-up, and at the latest after this.
constexpr std::chrono::seconds registration_retry_delay { 1 };

} // namespace

void Service_state::register_group(
    Native_group& group, Directory_filter const& filter, unsigned long long generation)
{
    std::shared_ptr<Native_watcher> watcher = group.watcher.load();
    bool const created = !watcher;
    if (created) {
        watcher = std::make_shared<Native_watcher>(
            [state = weak_from_this(), id = group.id](Native_batch const& batch) {
                if (std::shared_ptr<Service_state> const service = state.lock())
                    service->ingest(id, 0, batch);
            },
            group.mode, QStringLiteral("filesystem observation"), group.policy_epoch, nullptr,
            filter);
        std::shared_ptr<Direct_registry> shared = registry.load().lock();
        if (!shared) {
            shared = std::make_shared<Direct_registry>(
                direct_limits_t { limits.max_native_registrations, limits.native_memory_bytes,
                    limits.scanner_workers, limits.plan_memory_bytes, limits.unbounded == 0 });
            registry.exchange(shared);
        }
        watcher->set_direct_registry(std::move(shared));
        group.watcher.exchange(watcher);
    }
    try {
        watcher->replace_directory_filter(filter, generation);
        watcher->set_directories_with_depths(group.specs);
    } catch (...) {
        // The group stays without a watcher until the next attempt.
        if (created)
            group.watcher.exchange(nullptr);
        throw;
    }
    group.applied_generation.store(generation);
    group.watcher.exchange(watcher);
}

void Service_state::run_registrations(Lock& lock)
{
    while (!stop_registrations) {
        auto const due = std::find_if(groups.begin(), groups.end(), [](auto const& group) {
            return !group->active
                || (!group->registration_failed
                    && (!group->applied
                        || group->filter_generation.load() != group->applied_generation.load()));
        });
        if (due == groups.end()) {
            bool const failed = std::any_of(groups.cbegin(), groups.cend(),
                [](auto const& group) { return group->registration_failed; });
            if (failed)
                registration_wakeup.wait_for(lock, registration_retry_delay);
            else
                registration_wakeup.wait(lock);
            for (std::shared_ptr<Native_group> const& group : groups)
                group->registration_failed = false;
            continue;
        }

        std::shared_ptr<Native_group> const group = *due;
        group->applied = true;
        bool const retire = !group->active;
        if (retire) {
            groups.erase(due);
            ++retiring;
        }
        Directory_filter filter = group->directory_filter;
        unsigned long long const generation = group->filter_generation.load();
        lock.unlock();

        if (retire) {
            // Releasing the watcher ends its native observation.
            group->watcher.exchange(nullptr).reset();
            filter = nullptr;
            lock.lock();
            --retiring;
            continue;
        }

        bool failed = false;
        QString failure;
        try {
            register_group(*group, filter, generation);
        } catch (std::exception const& error) {
            failed = true;
            try {
                failure = QString::fromUtf8(error.what());
            } catch (...) {
                // The general text below stands in.
            }
        } catch (...) {
            failed = true;
        }
        filter = nullptr;
        if (failed) {
            if (failure.isEmpty())
                failure = QStringLiteral("Observation native registration failed");
            // Its subscribers learn that nothing is observed yet, and why.
            Native_batch rescan;
            rescan.rescan = true;
            rescan.reason_text = failure;
            try {
                ingest(group->id, 0, rescan);
            } catch (...) {
                // The retry tells them again.
            }
        }
        lock.lock();
        if (failed) {
            group->registration_failed = true;
            // Without a watcher the group is taken up again from the start.
            if (!group->watcher.is_set())
                group->applied = false;
        }
    }

    std::vector<std::shared_ptr<Native_group>> const all = std::exchange(groups, {});
    retiring += all.size();
    lock.unlock();
    for (std::shared_ptr<Native_group> const& group : all) {
        group->watcher.exchange(nullptr).reset();
        lock.lock();
        --retiring;
        lock.unlock();
    }
}

} // namespace kzr::filesystem_observation::detail
