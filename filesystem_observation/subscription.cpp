// The subscription handle, and the service's side of its operations: removal, acknowledgement,
// filter replacement and the resolution of coverage queries.

#include "filesystem_observation/subscription.h"

#include "filesystem_observation/detail/service_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kzr::filesystem_observation {
namespace detail {

// An id that is unknown or already removed gives a null slot, and nothing is closed. The callbacks
// are closed after registration_mutex is released, so closing them does not hold up registration
// work.
void Service_state::remove_subscription(std::uint64_t id)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard const registration(registration_mutex);
        slot = detach_slot(id);
    }
    if (slot)
        close_callbacks(*slot);
    // The slot, and with it perhaps the last reference to its channel, goes here, unlocked.
}

// Called with registration_mutex held. It takes state_mutex twice and cancels the channel in
// between, so the channel's own code runs without state_mutex. Taking the slot out first means
// later lookups by this id find nothing.
std::shared_ptr<Slot> Service_state::detach_slot(std::uint64_t id)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard const state(state_mutex);
        slot = slots.take(id);
        if (!slot)
            return nullptr;
        // Every delivery of it is invalid from here on.
        slot->live->store(false);
        // Lets the delivery thread look at the slots again now that this one is gone.
        delivery_wakeup.notify_one();
    }
    try {
        slot->channel->cancel();
    } catch (...) {
        // A channel's failure is its own; the subscription ends all the same.
    }
    {
        std::lock_guard const state(state_mutex);
        // The slot has left the table, so a match here is another subscription sharing the group.
        // With two sharing it, removing the first keeps the group active, and removing the second
        // finds no match and deactivates it.
        bool const used = std::any_of(slots.cbegin(), slots.cend(),
            [&](std::shared_ptr<Slot> const& other) { return other->group == slot->group; });
        if (!used) {
            // A group that was never applied leaves the list here. An applied one stays listed as
            // inactive, so the registration thread woken below can still find it.
            slot->group->active = false;
            if (!slot->group->applied)
                groups.erase(std::remove(groups.begin(), groups.end(), slot->group), groups.end());
        }
    }
    registration_wakeup.notify_one();
    return slot;
}

// Earlier filters are closed along with the current one, because the native layer may still hold
// one that was replaced. An expired entry has no owner left and needs no closing.
void Service_state::close_callbacks(Slot& slot)
{
    slot.classify_callbacks->close();
    if (slot.filter_callbacks)
        slot.filter_callbacks->close();
    for (std::weak_ptr<Subscriber_callbacks> const& retired : slot.retired_filters) {
        if (std::shared_ptr<Subscriber_callbacks> const callbacks = retired.lock())
            callbacks->close();
    }
}

// Works as a series of refusals followed by one commit at the end. A false return leaves the slot
// as it was, so the subscriber can try again with a later receipt.
bool Service_state::acknowledge(std::uint64_t id, capture_t const& capture)
{
    if (capture.subscription != id || capture.slot != capture.subscription)
        return false;
    // Released after the lock: the last reference to a retired watcher must not go under it.
    std::shared_ptr<Native_watcher> watcher;
    std::lock_guard const state(state_mutex);
    std::shared_ptr<Slot> const slot = slots.value(id);
    if (!slot)
        return false;
    // A receipt cannot be ahead of what was handed out: with delivered_sequence at 5, a receipt
    // for 6 is refused.
    if (capture.change_sequence > slot->delivered_sequence
        || capture.coverage_sequence > slot->delivered_coverage_sequence)
        return false;
    watcher = slot->group->watcher.load();
    if (watcher) {
        // A coverage change still on its way to the subscriber.
        for (Watch_spec const& spec : std::as_const(slot->group->specs)) {
            // Compares the watcher's current revision with the one recorded in the slot. A path
            // with no record counts as 0, so a watcher at revision 1 already refuses the receipt.
            if (watcher->coverage_revision(spec.path)
                > slot->coverage_revisions.value(spec.path, 0))
                return false;
        }
    }
    // The receipt must reach what is outstanding. With 7 outstanding, a receipt for 5 is refused
    // and one for 7 passes.
    if (slot->outstanding_sequence > capture.change_sequence
        || slot->outstanding_coverage_sequence > capture.coverage_sequence)
        return false;
    // A rescan still gathering in the slot with a newer sequence means there is more to reconcile
    // than the receipt covers.
    if (slot->incoming.rescan && slot->incoming.capture.change_sequence > capture.change_sequence)
        return false;
    if (slot->processing_sequence > capture.change_sequence
        || slot->coverage_sequence > capture.coverage_sequence)
        return false;
    // Zero means nothing is outstanding, which is what rescan_required() tests. The batch kept for
    // the unacknowledged delivery is dropped with it.
    slot->outstanding_sequence = 0;
    slot->outstanding_coverage_sequence = 0;
    slot->unacknowledged = Batch {};
    return true;
}

// Takes registration_mutex before state_mutex, the same order as removal; the reverse order could
// deadlock against it. The first mutex is held to the end, the second only for the swap.
bool Service_state::replace_directory_filter(std::uint64_t id, Directory_filter filter)
{
    if (!filter)
        return false;
    auto callbacks = std::make_shared<Subscriber_callbacks>(nullptr, std::move(filter));
    // The replaced callable goes after both mutexes are released.
    Directory_filter previous;
    std::lock_guard const registration(registration_mutex);
    {
        std::lock_guard const state(state_mutex);
        std::shared_ptr<Slot> const slot = slots.value(id);
        if (!slot || !slot->filter_callbacks || slot->options.mode == Watch_mode::roots_only)
            return false;
        // Pruned on each replacement, so the list does not grow with filters that nobody holds any
        // more.
        std::erase_if(slot->retired_filters,
            [](std::weak_ptr<Subscriber_callbacks> const& retired) { return retired.expired(); });
        // The native layer may call the old filter until it has the new one.
        slot->retired_filters.push_back(slot->filter_callbacks);
        // Must copy the pointer before the next line moves it away.
        slot->filter_callbacks = callbacks;
        previous = std::exchange(slot->group->directory_filter, calling(std::move(callbacks)));
        // Puts the group's filter generation ahead of its applied one, so resolve() reports it as
        // unsettled until the two match again.
        slot->group->filter_generation.fetch_add(1);
    }
    Native_batch rescan;
    rescan.rescan = true;
    rescan.coverage_armed = true;
    rescan.reason_text = QStringLiteral("Directory eligibility changed; reconciliation required");
    ingest(0, id, rescan);
    registration_wakeup.notify_one();
    return true;
}

// Copies the group pointer under state_mutex and does the rest unlocked; the shared pointer keeps
// the group alive meanwhile. An unknown id gives nullopt, a group without a watcher gives a null
// watcher, and callers take an empty path as not being an interest.
std::optional<Service_state::Resolved> Service_state::resolve(std::uint64_t id, QString const& path)
{
    Resolved resolved;
    {
        std::lock_guard const state(state_mutex);
        std::shared_ptr<Slot> const slot = slots.value(id);
        if (!slot || !slot->group)
            return std::nullopt;
        resolved.group = slot->group;
    }
    resolved.watcher = resolved.group->watcher.load();
    resolved.path = registered_path(*resolved.group, absolute_normalized(path));
    // False between a filter replacement and its application, when coverage still reflects the old
    // filter.
    resolved.settled =
        resolved.group->filter_generation.load() == resolved.group->applied_generation.load();
    return resolved;
}

} // namespace detail

namespace {

coverage_status_t not_an_interest()
{
    return { Coverage_state::failed, QStringLiteral("Directory is not an observed interest") };
}

} // namespace

Subscription::Subscription(std::shared_ptr<detail::Service_state> state, std::uint64_t id)
    : m_state(std::move(state))
    , m_id(id)
{
}

Subscription::Subscription(Subscription&& other) noexcept
    : m_state(std::move(other.m_state))
    , m_id(std::exchange(other.m_id, 0))
{
}

// Self-assignment is skipped, as reset() would otherwise end the subscription being kept. If
// reset() throws, `other` still owns its own.
Subscription& Subscription::operator=(Subscription&& other)
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Subscription::~Subscription()
{
    try {
        reset();
    } catch (...) {
        // Nothing can be reported from here; what was removed stays removed.
    }
}

void Subscription::reset()
{
    if (!m_state)
        return;
    // The handle is cleared only after removal returns, so an exception leaves it still holding
    // its id.
    m_state->remove_subscription(m_id);
    m_state.reset();
    m_id = 0;
}

void Subscription::update_interval(std::chrono::milliseconds interval)
{
    // Checked before the handle's state, so a bad interval throws std::invalid_argument on an
    // inactive handle too.
    detail::check_interval(interval);
    if (!m_state)
        throw std::logic_error("Observation subscription is inactive");
    std::lock_guard const lock(m_state->state_mutex);
    if (std::shared_ptr<detail::Slot> const slot = m_state->slots.value(m_id))
        slot->options.interval = interval;
}

std::chrono::milliseconds Subscription::effective_interval() const
{
    if (!m_state)
        return std::chrono::milliseconds(0);
    std::lock_guard const lock(m_state->state_mutex);
    std::shared_ptr<detail::Slot> const slot = m_state->slots.value(m_id);
    return slot ? slot->options.interval : std::chrono::milliseconds(0);
}

bool Subscription::acknowledge(capture_t capture)
{
    return m_state && m_state->acknowledge(m_id, capture);
}

bool Subscription::rescan_required() const
{
    if (!m_state)
        return false;
    std::lock_guard const lock(m_state->state_mutex);
    std::shared_ptr<detail::Slot> const slot = m_state->slots.value(m_id);
    // True while a hand-over awaits its acknowledgement, or while a rescan is gathering for the
    // next one.
    return slot && (slot->outstanding_sequence != 0 || slot->incoming.rescan);
}

bool Subscription::covers_directory(QString const& path) const
{
    if (!m_state)
        return false;
    std::optional<detail::Service_state::Resolved> const resolved = m_state->resolve(m_id, path);
    return resolved && resolved->watcher && !resolved->path.isEmpty() && resolved->settled
        && resolved->watcher->covers_directory(resolved->path);
}

coverage_status_t Subscription::coverage_status(QString const& path) const
{
    if (!m_state)
        return not_an_interest();
    std::optional<detail::Service_state::Resolved> const resolved = m_state->resolve(m_id, path);
    if (!resolved || resolved->path.isEmpty())
        return not_an_interest();
    if (!resolved->watcher)
        return {};
    coverage_status_t status = resolved->watcher->coverage_status(resolved->path);
    // A failure is passed on even while a filter change is being applied. Other states are
    // withheld until then, since they may describe the old filter.
    if (status.state == Coverage_state::failed || resolved->settled)
        return status;
    return {};
}

std::uint64_t Subscription::coverage_revision(QString const& path) const
{
    if (!m_state)
        return 0;
    std::optional<detail::Service_state::Resolved> const resolved = m_state->resolve(m_id, path);
    if (!resolved || !resolved->watcher || resolved->path.isEmpty())
        return 0;
    return resolved->watcher->coverage_revision(resolved->path);
}

void Subscription::request_rescan(QString const& reason)
{
    if (!m_state)
        return;
    Native_batch rescan;
    rescan.rescan = true;
    rescan.reason_text = reason;
    m_state->ingest(0, m_id, rescan);
}

bool Subscription::replace_directory_filter(
    std::function<bool(QString const&, QString const&)> filter)
{
    return m_state && m_state->replace_directory_filter(m_id, std::move(filter));
}

} // namespace kzr::filesystem_observation
