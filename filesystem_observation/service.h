#pragma once

// The observation engine a process creates once and shares. Subscribers hand it what they want to
// observe and a delivery channel; subscriptions with identical interests share one native
// watcher. A delivery thread batches and hands out changes, one delivery in flight per
// subscription; a registration thread creates, updates and retires the native watchers.
//
// Bad arguments and exhausted budgets are reported at call time as standard exceptions; whatever
// goes wrong later inside the threads reaches the subscriber as a rescan with a reason.

#include "filesystem_observation/coverage.h"
#include "filesystem_observation/delivery_channel.h"
#include "filesystem_observation/subscription.h"
#include "filesystem_observation/types.h"

#include <memory>

namespace kzr::filesystem_observation {

namespace detail {
struct Service_state;
}

struct statistics_t {
    // Batches handed to channels.
    unsigned long long deliveries = 0;
    // Batches turned into whole rescans by a budget.
    unsigned long long promotions = 0;
    unsigned long long queued_events = 0;
    unsigned long long deliveries_in_flight = 0;
    unsigned long long subscriptions = 0;
    unsigned long long running_threads = 0;
    // Native groups still waiting for a watcher.
    unsigned long long pending_registrations = 0;
    unsigned long long pending_retirements = 0;
    unsigned long long policy_cache_entries = 0;
    unsigned long long policy_cache_text_units = 0;
};

class Service {
public:
    // Throws std::invalid_argument for zero batch budgets (or zero subscription or interest
    // budgets when bounded), std::system_error when a thread cannot start.
    explicit Service(limits_t limits);
    ~Service();
    Service(Service const&) = delete;
    Service& operator=(Service const&) = delete;

    Subscription subscribe(Subscription_options options, std::shared_ptr<Delivery_channel> channel);
    // Ends every subscription and joins the threads; not to be called from a callback of the
    // service. A second call returns at once.
    void shutdown();

    statistics_t statistics() const;
    // The shared registry's counts, with the interests of groups still waiting for a watcher.
    resource_counts_t resource_counts() const;

private:
    std::shared_ptr<detail::Service_state> m_state;
};

} // namespace kzr::filesystem_observation
