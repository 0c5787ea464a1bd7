/*
 * Empties the native backend on a thread of its own, so that the kernel queue is drained however
 * slowly the consumer collects. The thread merges incoming changes into one entry per armed id,
 * within a byte budget, and wait hands all entries over at once. Detail beyond the budget is
 * replaced by a rescan. An id has to be entered in the armed set before its changes are kept, and
 * retiring it discards what was held. Before delivery, wait checks that each directory is still
 * the one armed.
 */
#include "filesystem_observation/detail/native_drain.h"

#include "filesystem_observation/detail/native_backend.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace kzr::filesystem_observation::detail {
namespace {

// `bytes` is this entry's share of retained_bytes, and the two must change together.
struct Retained_entry {
    Direct_change change;
    unsigned long long bytes = 0;
};

// Two bytes for each UTF-16 unit plus a fixed 56: a 20-unit path without a second one costs 96.
unsigned long long event_cost(Event const& event)
{
    return static_cast<unsigned long long>(event.path.size() + event.other_path.size()) * 2 + 56;
}

} // namespace

struct Direct_native_drain::Impl {
    explicit Impl(unsigned long long budget)
        : retention_budget(budget)
    {
    }

    Direct_native_backend backend;
    unsigned long long const retention_budget;
    mutable std::mutex mutex;
    std::condition_variable collected;
    // Changes for ids outside this set are dropped on arrival.
    std::set<unsigned long long> armed;
    std::map<unsigned long long, Retained_entry> retained;
    unsigned long long retained_bytes = 0;
    unsigned long long peak_retained_bytes = 0;
    // Counts accepted changes before merging, so it can exceed the number of entries.
    unsigned long long retained_changes = 0;
    unsigned long long handoff_overflows = 0;
    bool stopping = false;
    // Remembers a wake that comes while nobody is waiting, so the next wait returns at once.
    bool woken = false;
    bool registrations_changed = false;
    std::thread thread;

    // Under the lock.
    Retained_entry& entry_for(unsigned long long id, Native_batch const& like)
    {
        // Root and scope come from the change that creates the entry; later changes leave them
        // alone.
        auto found = retained.find(id);
        if (found == retained.end()) {
            Retained_entry entry;
            entry.change.id = id;
            entry.change.batch.root = like.root;
            entry.change.batch.scope = like.scope;
            found = retained.emplace(id, std::move(entry)).first;
        }
        return found->second;
    }

    // Under the lock: the entry keeps no events and asks for a rescan instead.
    void drop_detail(Retained_entry& entry, QString const& text)
    {
        // The subtraction returns the entry's share to the budget, so other ids can use it.
        retained_bytes -= entry.bytes;
        entry.bytes = 0;
        entry.change.batch.events.clear();
        mark_native_rescan(entry.change.batch, text, Native_reason::overflow);
    }

    // Under the lock. Merges one change into the entry of its id; a change for an id retired in
    // the meantime is ignored.
    void retain(Direct_change change)
    {
        if (!armed.contains(change.id))
            return;
        ++retained_changes;
        Retained_entry& entry = entry_for(change.id, change.batch);
        Native_batch& batch = entry.change.batch;
        entry.change.lost |= change.lost;
        if (change.batch.rescan) {
            // Computed before the mark clears the flag. The narrower rescan survives only if the
            // new cause allows it and no earlier cause needed a full one.
            bool const endpoints_only = (!batch.rescan || batch.rename_endpoints_only)
                && change.batch.rename_endpoints_only;
            mark_native_rescan(batch, change.batch.reason_text, change.batch.reason);
            batch.rename_endpoints_only = endpoints_only;
        }
        // mark_native_rescan keeps the first explanation, but a lost registration must be reported
        // as such, so its reason replaces the earlier one.
        if (change.lost) {
            batch.reason = change.batch.reason;
            batch.reason_text = change.batch.reason_text;
        }
        // A rescan covers whatever the events would have told, so no more are added.
        if (batch.rescan)
            return;
        for (Event& event : change.batch.events) {
            if (batch.events.contains(event))
                continue;
            // Taken before the event is moved from. With a budget of 1000 and 950 held, an event
            // costing 96 exceeds the remaining 50 and the entry falls back to a rescan. Since
            // nothing is added beyond the remainder, the subtraction cannot wrap.
            unsigned long long const cost = event_cost(event);
            if (batch.events.size() >= native_batch_max_events
                || cost > retention_budget - retained_bytes) {
                drop_detail(entry, QStringLiteral("Native handoff detail budget exceeded"));
                ++handoff_overflows;
                return;
            }
            batch.events.append(std::move(event));
            entry.bytes += cost;
            retained_bytes += cost;
            peak_retained_bytes = std::max(peak_retained_bytes, retained_bytes);
        }
    }

    // When the thread itself fails (memory), what it held may be gone: every armed registration
    // is asked to rescan, so nothing is missed unknowingly.
    void mark_every_armed_id(QString const& text) noexcept
    {
        try {
            std::lock_guard lock(mutex);
            for (unsigned long long const id : armed) {
                Native_batch like;
                Retained_entry& entry = entry_for(id, like);
                drop_detail(entry, text);
            }
            registrations_changed = true;
            collected.notify_all();
        } catch (...) {
            // Nothing more can be done without memory; the next round tries again.
        }
    }

    void run()
    {
        for (;;) {
            try {
                // Waits without the drain's lock, so arm, retire and wait can proceed. Only an
                // event, a change of registrations or a wake ends it.
                Native_wait_result result = backend.wait(std::chrono::milliseconds::max());
                std::lock_guard lock(mutex);
                // Checked before retaining: once stopping is set, results are discarded.
                if (stopping)
                    return;
                for (Direct_change& change : result.changes)
                    retain(std::move(change));
                registrations_changed |= result.registrations_changed;
                if (result.registrations_changed || registrations_changed || !retained.empty())
                    collected.notify_all();
            } catch (std::exception const& failure) {
                mark_every_armed_id(QStringLiteral("Native drain failed: %1")
                        .arg(QString::fromLocal8Bit(failure.what())));
            } catch (...) {
                mark_every_armed_id(QStringLiteral("Native drain failed"));
            }
            // Also reached after a failure, where the check inside the try block may have been
            // skipped.
            std::lock_guard lock(mutex);
            if (stopping)
                return;
        }
    }
};

Direct_native_drain::Direct_native_drain(unsigned long long retention_budget)
    : m_impl(std::make_unique<Impl>(retention_budget))
{
    try {
        // The thread holds a plain pointer to Impl, which stays valid because the destructor joins
        // before m_impl is released.
        m_impl->thread = std::thread([impl = m_impl.get()] { impl->run(); });
    } catch (std::system_error const& failure) {
        throw std::system_error(failure.code(), "thread constructor failed");
    }
}

Direct_native_drain::~Direct_native_drain()
{
    {
        // The flag is set before the wake; in the other order the thread could wake, see no stop
        // and wait again, and join would hang.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->backend.wake();
    m_impl->thread.join();
}

bool Direct_native_drain::arm(unsigned long long id, QString const& path, QString& error)
{
    {
        // Entered first, because the thread may receive a change for this id before the backend's
        // arm returns, such as the rescan for a drained admission window.
        std::lock_guard lock(m_impl->mutex);
        m_impl->armed.insert(id);
    }
    if (!m_impl->backend.arm(id, path, error)) {
        // Undoes the entry above along with anything retained for the id meanwhile.
        retire(id);
        return false;
    }
    m_impl->backend.wake();
    return true;
}

void Direct_native_drain::retire(unsigned long long id)
{
    {
        // The id leaves the armed set before the backend is told, so changes still on their way
        // are dropped and cannot recreate the entry.
        std::lock_guard lock(m_impl->mutex);
        m_impl->armed.erase(id);
        auto const entry = m_impl->retained.find(id);
        if (entry != m_impl->retained.end()) {
            m_impl->retained_bytes -= entry->second.bytes;
            m_impl->retained.erase(entry);
        }
    }
    m_impl->backend.retire(id);
}

bool Direct_native_drain::identity_matches(unsigned long long id) const
{
    return m_impl->backend.identity_matches(id);
}

std::size_t Direct_native_drain::allocated_registrations() const
{
    return m_impl->backend.allocated_registrations();
}

std::size_t Direct_native_drain::allocated_bytes() const
{
    return m_impl->backend.allocated_bytes();
}

Native_wait_result Direct_native_drain::wait(std::chrono::milliseconds timeout)
{
    Native_wait_result result;
    {
        std::unique_lock lock(m_impl->mutex);
        auto const ready = [this] {
            return !m_impl->retained.empty() || m_impl->woken || m_impl->registrations_changed;
        };
        // Handled apart because adding max() to the current time would overflow.
        if (timeout == std::chrono::milliseconds::max())
            m_impl->collected.wait(lock, ready);
        else
            m_impl->collected.wait_until(lock, std::chrono::steady_clock::now() + timeout, ready);
        // Flags, entries and byte count are taken under one lock, so a change arriving later
        // starts a fresh entry with the full budget.
        result.registrations_changed = std::exchange(m_impl->registrations_changed, false);
        m_impl->woken = false;
        for (auto& [id, entry] : m_impl->retained)
            result.changes.append(std::move(entry.change));
        m_impl->retained.clear();
        m_impl->retained_bytes = 0;
    }
    // Runs after the lock is released: identity_matches calls stat, and retire takes the same
    // mutex.
    for (Direct_change& change : result.changes) {
        if (change.lost || identity_matches(change.id))
            continue;
        change.lost = true;
        mark_native_rescan(change.batch, QStringLiteral("Watched directory identity changed"),
            Native_reason::identity_lost);
        // The watch follows the old directory, so it is given up here and the consumer must arm
        // the path again.
        retire(change.id);
    }
    // Applies to losses from the backend and to those just found: path detail of a lost
    // registration is withheld, and only a full rescan will do.
    for (Direct_change& change : result.changes) {
        if (!change.lost)
            continue;
        change.batch.events.clear();
        change.batch.rename_endpoints_only = false;
    }
    return result;
}

void Direct_native_drain::wake()
{
    {
        std::lock_guard lock(m_impl->mutex);
        // The flag makes the wake last; a notification alone would be missed by a consumer not yet
        // waiting.
        m_impl->woken = true;
        m_impl->collected.notify_all();
    }
    m_impl->backend.wake();
}

Native_drain_counts Direct_native_drain::resource_counts() const
{
    std::lock_guard lock(m_impl->mutex);
    // loss_counts takes no lock, so calling it here adds no lock order between the drain and the
    // backend.
    auto const [overflows, detail_drops] = m_impl->backend.loss_counts();
    return Native_drain_counts { m_impl->retained_bytes, m_impl->peak_retained_bytes,
        m_impl->retained_changes, overflows, detail_drops, m_impl->handoff_overflows };
}

} // namespace kzr::filesystem_observation::detail
