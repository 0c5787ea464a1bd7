/*
 * Turns inotify watches on directories into changes addressed by registration id. Arming records
 * the directory's device and inode, adds the watch, publishes the id in the watch table and then
 * checks the identity again. Waiting polls the inotify descriptor together with an eventfd, reads
 * under the lock and has the bytes routed through that same table. The mutex is released during
 * polling and path lookups, so both sides compare the instance again after relocking. When an
 * instance is dropped, the next arm creates a new one.
 */
#include "filesystem_observation/detail/native_backend.h"

#include "filesystem_observation/detail/native_read.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kzr::filesystem_observation::detail {
namespace {

// IN_ONLYDIR makes the kernel refuse a path that is no longer a directory when the watch is added.
// The two SELF bits report the fate of the watched directory itself, the others mostly that of its
// entries.
constexpr std::uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;
static_assert(watch_mask == 0x1002FCE);

// An inotify event takes 16 bytes plus a name field of at most 256, so at least 240 events fit
// (65536 / 272). A buffer too small for the next event would make the read fail.
constexpr std::size_t read_buffer_bytes = 65536;

// One inotify descriptor; a wait keeps it open while an invalidation drops it.
struct Inotify_instance {
    explicit Inotify_instance(int fd)
        : descriptor(fd)
    {
    }
    ~Inotify_instance()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    // A copy would close the same descriptor twice.
    Inotify_instance(Inotify_instance const&) = delete;
    Inotify_instance& operator=(Inotify_instance const&) = delete;

    int const descriptor;
};

QString system_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes device and inode only on success. stat follows symbolic links, as does the watch mask, so
// both speak of the link's target.
bool directory_identity(QString const& path, unsigned long long& device, unsigned long long& inode)
{
    struct stat status {};
    if (::stat(path.toLocal8Bit().constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;
    device = static_cast<unsigned long long>(status.st_dev);
    inode = static_cast<unsigned long long>(status.st_ino);
    return true;
}

void write_wake(int descriptor)
{
    if (descriptor < 0)
        return;
    // An eventfd takes writes of exactly eight bytes. Only EINTR is retried: a full counter also
    // fails, but it is already readable and wakes the poller anyway.
    std::uint64_t const one = 1;
    while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR) { }
}

// With a wake descriptor, max() becomes -1 (no limit), a negative timeout 0, and 5000 ms stays
// 5000. Without one, 5000 ms becomes 100, so the caller must be ready for an early, empty return.
int poll_timeout(std::chrono::milliseconds timeout, bool has_wake)
{
    auto const count = timeout.count();
    if (has_wake) {
        if (timeout == std::chrono::milliseconds::max())
            return -1;
        return static_cast<int>(std::clamp<long long>(count, 0, std::numeric_limits<int>::max()));
    }
    // Without a wake descriptor, wakes are noticed by polling.
    return static_cast<int>(std::clamp<long long>(count, 0, 100));
}

} // namespace

struct Direct_native_backend::Impl {
    mutable std::mutex mutex;
    // Null until the first arm and after an invalidation. Shared, so that a poll running without
    // the lock keeps the descriptor number from being closed and reused under it.
    std::shared_ptr<Inotify_instance> instance;
    // Set when a read took events between adding a watch and publishing its id, when they could
    // not yet be routed to that id.
    bool drained_while_arming = false;
    // Atomic because wake() loads it without the lock; -1 when no eventfd could be made.
    std::atomic<int> wake_descriptor { -1 };
    Native_watch_table table;
    std::atomic<unsigned long long> overflows { 0 };
    std::atomic<unsigned long long> detail_drops { 0 };
    std::vector<char> read_buffer = std::vector<char>(read_buffer_bytes);

    // Under the lock.
    void invalidate(QString const& reason)
    {
        // The table is told first, then the instance is let go. The descriptor closes when the
        // last holder, perhaps a running wait, releases it, and its kernel watches go with it.
        invalidate_native_watch_table(table, reason);
        instance.reset();
    }

    // Under the lock: takes `id` off its descriptor, removing the watch when nothing else
    // holds it.
    void detach(unsigned long long id, int descriptor)
    {
        // Within one instance the kernel returns the same descriptor for the same inode, so
        // several ids may share it and the watch must outlive all but the last.
        auto ids = table.ids_by_descriptor.find(descriptor);
        if (ids == table.ids_by_descriptor.end())
            return;
        ids->remove(id);
        if (!ids->isEmpty())
            return;
        table.ids_by_descriptor.erase(ids);
        // A successful removal still queues IN_IGNORED, so the number stays in `retiring` until
        // that is read. If the call fails, the kernel has no such watch and there is nothing to
        // wait for.
        if (instance && ::inotify_rm_watch(instance->descriptor, descriptor) == 0)
            table.retiring.insert(descriptor);
    }

    // Under the lock. Empties what it reports, so a pending change or a registration notice is
    // handed out once.
    Native_wait_result take_pending()
    {
        Native_wait_result result;
        result.changes = std::move(table.pending);
        table.pending.clear();
        result.registrations_changed = std::exchange(table.registrations_changed, false);
        return result;
    }
};

Direct_native_backend::Direct_native_backend()
    : m_impl(std::make_unique<Impl>())
{
    // A failure here is not fatal: the descriptor stays -1 and arm tries again. Non-blocking mode
    // keeps the read in wait from hanging on a zero counter.
    m_impl->wake_descriptor.store(
        ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
}

Direct_native_backend::~Direct_native_backend()
{
    // No wait may be running any more; the drain joins its thread before the backend is destroyed.
    int const wake = m_impl->wake_descriptor.exchange(-1, std::memory_order_acq_rel);
    if (wake >= 0)
        ::close(wake);
}

// On success the id is published and the path still names the directory that was examined first.
// Registering an id again replaces its earlier registration.
bool Direct_native_backend::arm(unsigned long long id, QString const& path, QString& error)
{
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!directory_identity(path, device, inode)) {
        error = QStringLiteral("Directory is absent or its identity is unavailable");
        return false;
    }

    std::shared_ptr<Inotify_instance> instance;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->wake_descriptor.load(std::memory_order_acquire) < 0) {
            int const wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake < 0) {
                error = QStringLiteral("Native wake descriptor unavailable: %1")
                            .arg(system_text(errno));
                return false;
            }
            m_impl->wake_descriptor.store(wake, std::memory_order_release);
        }
        if (!m_impl->instance) {
            int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (fd < 0) {
                error = QStringLiteral("inotify instance unavailable: %1").arg(system_text(errno));
                return false;
            }
            m_impl->instance = std::make_shared<Inotify_instance>(fd);
        }
        instance = m_impl->instance;
        // Opens the admission window: until the id is published, a concurrent wait can read events
        // for a descriptor the table does not know. The flags describe one window, so calls to arm
        // must not overlap.
        m_impl->table.arming = true;
        m_impl->drained_while_arming = false;
        m_impl->table.ignored_while_arming.clear();
    }

    // Runs without the lock, so a slow path lookup does not hold up wait or retire.
    int const descriptor =
        ::inotify_add_watch(instance->descriptor, path.toLocal8Bit().constData(), watch_mask);
    // Saved at once, since later calls may overwrite errno.
    int const add_error = errno;

    {
        std::lock_guard lock(m_impl->mutex);
        Native_watch_table& table = m_impl->table;
        table.arming = false;
        // The descriptor number belongs to the instance captured above and means nothing in
        // another one.
        if (m_impl->instance != instance) {
            error = QStringLiteral("inotify instance was lost while arming");
            return false;
        }
        if (descriptor < 0) {
            error = QStringLiteral("inotify registration failed: %1").arg(system_text(add_error));
            return false;
        }
        if (table.retiring.contains(descriptor)) {
            // The kernel reused a number whose removal is not confirmed: its IN_IGNORED could
            // no longer be told apart from one for the new watch.
            m_impl->invalidate(
                QStringLiteral("inotify descriptor reused before retirement completed"));
            // A running poll still holds the old instance; waking it lets wait return and pick up
            // the new state.
            write_wake(m_impl->wake_descriptor.load(std::memory_order_acquire));
            error = QStringLiteral("inotify descriptor identity requires reconciliation");
            return false;
        }
        // The kernel ended this watch before its id was published. If no other id uses the number,
        // any watch still behind it is removed, so that none remains without an owner.
        if (table.ignored_while_arming.contains(descriptor)) {
            if (!table.ids_by_descriptor.contains(descriptor)
                && ::inotify_rm_watch(instance->descriptor, descriptor) == 0)
                table.retiring.insert(descriptor);
            error = QStringLiteral("Directory registration was lost before publication");
            return false;
        }
        auto const earlier = table.registrations.constFind(id);
        if (earlier != table.registrations.cend() && earlier->descriptor != descriptor) {
            // Re-armed elsewhere: the old descriptor must no longer route events to this id.
            int const old_descriptor = earlier->descriptor;
            m_impl->detach(id, old_descriptor);
        }
        table.registrations.insert(id, Native_registration { path, device, inode, descriptor });
        table.ids_by_descriptor[descriptor].insert(id);
        // Events read during the window may have concerned this directory, and their detail cannot
        // be recovered. A pending rescan stands in for them.
        if (m_impl->drained_while_arming) {
            Direct_change change;
            change.id = id;
            change.batch.root = path;
            change.batch.scope = path;
            mark_native_rescan(change.batch,
                QStringLiteral("Native detail was drained during watch admission"),
                Native_reason::detail_lost);
            table.pending.append(std::move(change));
        }
    }
    // A wait already in poll may have started without an inotify descriptor; waking it makes the
    // next round include this instance.
    write_wake(m_impl->wake_descriptor.load(std::memory_order_acquire));

    // The path may have been replaced between the first stat and the watch. If inode 41 was seen
    // before and 57 after, the watch could be on either, so the registration is undone.
    unsigned long long device_after = 0;
    unsigned long long inode_after = 0;
    if (!directory_identity(path, device_after, inode_after) || device_after != device
        || inode_after != inode) {
        // Must be called without the lock, because retire takes the same non-recursive mutex.
        retire(id);
        error = QStringLiteral("Directory identity changed while arming");
        return false;
    }

    // Publication released the lock, so a concurrent wait may have invalidated the instance or
    // removed the id since then.
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->instance != instance || !m_impl->table.registrations.contains(id)) {
        error = QStringLiteral("Directory registration was lost while arming");
        return false;
    }
    return true;
}

// An unknown id is ignored, so failure paths may call this without checking what was registered.
void Direct_native_backend::retire(unsigned long long id)
{
    std::lock_guard lock(m_impl->mutex);
    Native_watch_table& table = m_impl->table;
    auto const registration = table.registrations.constFind(id);
    if (registration == table.registrations.cend())
        return;
    // Copied first, because erasing invalidates the iterator.
    int const descriptor = registration->descriptor;
    table.registrations.erase(registration);
    // Makes the next wait return at once, even with no change to report.
    table.registrations_changed = true;
    m_impl->detach(id, descriptor);
    write_wake(m_impl->wake_descriptor.load(std::memory_order_acquire));
}

bool Direct_native_backend::identity_matches(unsigned long long id) const
{
    // A copy, so that stat can run without the lock.
    Native_registration registration;
    {
        std::lock_guard lock(m_impl->mutex);
        auto const found = m_impl->table.registrations.constFind(id);
        if (found == m_impl->table.registrations.cend())
            return false;
        registration = *found;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (!directory_identity(registration.path, device, inode) || device != registration.device
        || inode != registration.inode)
        return false;
    // The id may have been retired or armed again during stat. The answer holds only if the
    // registration is still the one that was compared.
    std::lock_guard lock(m_impl->mutex);
    auto const found = m_impl->table.registrations.constFind(id);
    return found != m_impl->table.registrations.cend() && found->path == registration.path
        && found->device == registration.device && found->inode == registration.inode
        && found->descriptor == registration.descriptor;
}

// Returns pending work at once, otherwise polls once. An empty result is normal after a timeout, a
// signal or a bare wake.
Native_wait_result Direct_native_backend::wait(std::chrono::milliseconds timeout)
{
    std::shared_ptr<Inotify_instance> instance;
    int wake = -1;
    {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->table.pending.isEmpty() || m_impl->table.registrations_changed)
            return m_impl->take_pending();
        instance = m_impl->instance;
        wake = m_impl->wake_descriptor.load(std::memory_order_acquire);
    }

    // poll skips negative descriptors and leaves their revents at 0, so a missing eventfd or
    // instance needs no separate case.
    pollfd descriptors[2] = {
        { wake, POLLIN, 0 },
        { instance ? instance->descriptor : -1, POLLIN, 0 },
    };
    int const polled = ::poll(descriptors, 2, poll_timeout(timeout, wake >= 0));
    int const poll_error = errno;

    std::map<unsigned long long, Direct_change> changes;
    Native_wait_result result;
    {
        std::lock_guard lock(m_impl->mutex);
        // If the instance changed during the poll, the events describe the old one and are
        // ignored. The wake count then stays unread, so the next poll returns immediately.
        if (m_impl->instance == instance) {
            if (polled < 0) {
                if (poll_error != EINTR)
                    m_impl->invalidate(QStringLiteral("inotify polling failed"));
            } else {
                if (descriptors[0].revents & POLLIN) {
                    // Reading resets the counter to zero, so several wakes collapse into one
                    // return.
                    std::uint64_t count = 0;
                    [[maybe_unused]] ssize_t const ignored = ::read(wake, &count, sizeof count);
                }
                short const events = descriptors[1].revents;
                if (events & (POLLERR | POLLHUP | POLLNVAL)) {
                    m_impl->invalidate(QStringLiteral("inotify instance lost"));
                } else if (events & POLLIN) {
                    // Read and routed under one lock, so no id can be retired or published between
                    // taking the events and looking up their descriptors.
                    ssize_t const got = ::read(instance->descriptor, m_impl->read_buffer.data(),
                        m_impl->read_buffer.size());
                    if (got < 0) {
                        if (errno != EINTR && errno != EAGAIN)
                            m_impl->invalidate(QStringLiteral("inotify read failed"));
                    } else {
                        // Noted before routing; arm checks it when it publishes its id.
                        if (got > 0 && m_impl->table.arming)
                            m_impl->drained_while_arming = true;
                        Native_read_outcome outcome = process_native_read(m_impl->table,
                            QByteArrayView(
                                m_impl->read_buffer.data(), static_cast<qsizetype>(got)));
                        // process_native_read is given the table but not the instance, so the
                        // descriptor is dropped here.
                        if (outcome.invalidated)
                            m_impl->instance.reset();
                        if (outcome.overflows != 0)
                            m_impl->overflows.fetch_add(outcome.overflows);
                        // Counts reads, not events: one read that refuses five events adds 1.
                        if (outcome.detail_dropped)
                            m_impl->detail_drops.fetch_add(1);
                        changes = std::move(outcome.changes);
                    }
                }
            }
        }
        // Taken after the read, so changes queued by an invalidation above go out in this same
        // result, ahead of the routed ones.
        result = m_impl->take_pending();
    }
    for (auto& [id, change] : changes) {
        // Copied before the batch is moved into the call, which would otherwise be handed a
        // reference into a moved-from batch.
        QString const root = change.batch.root;
        change.batch = complete_native_batch(std::move(change.batch), root, 0);
        result.changes.append(std::move(change));
    }
    return result;
}

void Direct_native_backend::wake()
{
    write_wake(m_impl->wake_descriptor.load(std::memory_order_acquire));
}

std::size_t Direct_native_backend::allocated_registrations() const
{
    std::lock_guard lock(m_impl->mutex);
    return static_cast<std::size_t>(
        m_impl->table.registrations.size() + m_impl->table.retiring.size());
}

std::size_t Direct_native_backend::allocated_bytes() const
{
    std::lock_guard lock(m_impl->mutex);
    // Retiring descriptors are charged the fixed part alone, as their paths are no longer stored.
    std::size_t bytes = 4096 * static_cast<std::size_t>(m_impl->table.retiring.size());
    for (Native_registration const& registration : std::as_const(m_impl->table.registrations))
        bytes += registration_bytes(registration.path);
    return bytes;
}

// An estimate: a path of 100 units counts as 4096 + 400 = 4496 bytes.
std::size_t Direct_native_backend::registration_bytes(QString const& path)
{
    return 4096 + 4 * static_cast<std::size_t>(path.size());
}

// Takes no lock, so callers may hold their own; the two loads are separate and may straddle an
// update.
std::pair<unsigned long long, unsigned long long> Direct_native_backend::loss_counts() const
{
    return { m_impl->overflows.load(), m_impl->detail_drops.load() };
}

} // namespace kzr::filesystem_observation::detail
