#include "companion/storage/profile_lock_file.h"

#include "companion/storage/detail/error_slot.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvantic {

namespace {

using detail::report_error;

using std::chrono::milliseconds;

constexpr milliseconds first_pause { 2 };
constexpr milliseconds longest_pause { 50 };
// Each round lost a race with a holder that removed the file while letting go; so many in a row
// mean the lock is in constant use.
constexpr int opening_rounds = 16;

void close_descriptor(int descriptor)
{
    // A close interrupted by a signal has still released the descriptor on Linux.
    (void)::close(descriptor);
}

// Whether the open file is still the one the path names.
bool is_linked_at(int descriptor, QByteArray const& path)
{
    struct stat opened {};
    struct stat linked {};
    return ::fstat(descriptor, &opened) == 0 && ::stat(path.constData(), &linked) == 0
        && opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

} // namespace

Profile_lock_file::Profile_lock_file(QString path)
    : m_path(std::move(path))
{
}

Profile_lock_file::~Profile_lock_file()
{
    unlock();
}

Profile_lock_file::Attempt Profile_lock_file::attempt(QString* error)
{
    QByteArray const path = QFile::encodeName(m_path);
    for (int round = 0; round < opening_rounds; ++round) {
        // The lock belongs to this open file description alone: another thread of this process
        // opens its own and is kept out as well, and a started program does not inherit it.
        int const descriptor = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            int const reason = errno;
            if (reason == EINTR)
                continue;
            report_error(error,
                QStringLiteral("could not open lock file %1: %2")
                    .arg(m_path, qt_error_string(reason)));
            return Attempt::failed;
        }
        int result = 0;
        do
            result = ::flock(descriptor, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            int const reason = errno;
            close_descriptor(descriptor);
            if (reason == EWOULDBLOCK) {
                report_error(error, QStringLiteral("lock file %1 is in use").arg(m_path));
                return Attempt::busy;
            }
            report_error(error,
                QStringLiteral("could not lock %1: %2").arg(m_path, qt_error_string(reason)));
            return Attempt::failed;
        }
        // A holder removes the file before it lets go, so a file locked after its removal is no
        // longer the lock: whoever opens the path now gets a new file. Try that one.
        if (is_linked_at(descriptor, path)) {
            m_descriptor = descriptor;
            return Attempt::taken;
        }
        close_descriptor(descriptor);
    }
    report_error(error, QStringLiteral("lock file %1 is in use").arg(m_path));
    return Attempt::busy;
}

bool Profile_lock_file::try_lock(QString* error)
{
    return is_locked() || attempt(error) == Attempt::taken;
}

bool Profile_lock_file::lock_within(milliseconds wait, QString* error)
{
    if (is_locked())
        return true;
    // Nothing wakes a waiter when the lock is let go, so it looks again after a short pause that
    // grows with the wait.
    auto const deadline = std::chrono::steady_clock::now() + wait;
    milliseconds pause = first_pause;
    for (;;) {
        Attempt const outcome = attempt(error);
        if (outcome != Attempt::busy)
            return outcome == Attempt::taken;
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, longest_pause);
    }
}

void Profile_lock_file::unlock()
{
    if (!is_locked())
        return;
    // Removed while still held, so a later holder always locks a file that the path still names.
    (void)::unlink(QFile::encodeName(m_path).constData());
    close_descriptor(std::exchange(m_descriptor, -1));
}

} // namespace corvantic
