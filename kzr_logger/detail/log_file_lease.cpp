#include "kzr_logger/detail/log_file_lease.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kzr_log_detail {

namespace {

// Rounds lost to a holder that removed the file while letting go.
constexpr int opening_rounds = 16;

bool is_linked_at(int descriptor, QByteArray const& path)
{
    struct stat opened {};
    struct stat linked {};
    return ::fstat(descriptor, &opened) == 0 && ::stat(path.constData(), &linked) == 0
        && opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

} // namespace

Log_file_lease::Log_file_lease(QString path)
    : m_path(std::move(path))
{
}

Log_file_lease::~Log_file_lease()
{
    unlock();
}

bool Log_file_lease::try_lock()
{
    if (is_locked())
        return true;
    QByteArray const path = QFile::encodeName(m_path);
    for (int round = 0; round < opening_rounds; ++round) {
        int const descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        int result = 0;
        do
            result = ::flock(descriptor, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            (void)::close(descriptor);
            return false;
        }
        if (is_linked_at(descriptor, path)) {
            // The holder's process id, for a person looking at the folder; the lock is the lease.
            std::string const pid = std::to_string(QCoreApplication::applicationPid()) + "\n";
            if (::ftruncate(descriptor, 0) == 0)
                (void)!::write(descriptor, pid.data(), pid.size());
            m_descriptor = descriptor;
            return true;
        }
        (void)::close(descriptor);
    }
    return false;
}

void Log_file_lease::unlock()
{
    if (!is_locked())
        return;
    // Removed while still held, so a later holder always locks a file the path still names.
    (void)::unlink(QFile::encodeName(m_path).constData());
    (void)::close(std::exchange(m_descriptor, -1));
}

} // namespace kzr_log_detail
