#include "companion/storage/detail/profile_files.h"

#include "companion/storage/detail/error_slot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace corvantic::detail {

namespace {

constexpr QFile::Permissions owner_only_directory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions owner_only_file = QFile::ReadOwner | QFile::WriteOwner;
constexpr std::int64_t read_chunk_bytes = 65'536;
constexpr qsizetype temporary_suffix_letters = 6;
// A writer that creates its temporary under a name (where the file system has no unnamed
// files) locks it right after; a file this fresh may still be on its way to being locked.
constexpr std::time_t writer_quiet_seconds = 10;

// The existing ancestor of `path` and the names below it, outermost first.
QStringList missing_directories(QString const& path)
{
    QStringList missing;
    QString current = QDir::cleanPath(path);
    while (!QFileInfo(current).exists()) {
        missing.prepend(current);
        QString const parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

bool is_ascii_letter(QChar c) noexcept
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// QSaveFile's temporary for a target: its name, a dot and six random letters. On Linux the file
// is unnamed while it is written and gets this name only just before the final rename; on file
// systems without unnamed files it has the name from the start.
bool is_temporary_name_of(QString const& name, QString const& target_name)
{
    qsizetype const suffix = target_name.size() + 1;
    return name.size() == suffix + temporary_suffix_letters && name.startsWith(target_name)
        && name[target_name.size()] == u'.'
        && std::all_of(name.cbegin() + suffix, name.cend(), is_ascii_letter);
}

bool was_modified_lately(struct stat const& status)
{
    std::time_t const age = std::time(nullptr) - status.st_mtime;
    // A time in the future is as unreliable as a fresh one unless it is far off.
    return age < writer_quiet_seconds && age > -writer_quiet_seconds;
}

// Removes a temporary that a killed writer left: a plain file of ours with no other name, which
// no writer holds locked and nobody touched lately.
void remove_if_abandoned(QString const& path)
{
    QByteArray const native = QFile::encodeName(path);
    File_descriptor const file(
        ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (!file.is_open() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)
        || status.st_uid != ::geteuid() || status.st_nlink != 1)
        return;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    // Under the lock the name must still be this file: a writer may have renamed it meanwhile.
    struct stat named {};
    if (::fstat(file.get(), &status) != 0 || was_modified_lately(status)
        || ::lstat(native.constData(), &named) != 0 || named.st_dev != status.st_dev
        || named.st_ino != status.st_ino)
        return;
    (void)::unlink(native.constData());
}

// A killed writer's temporary is a full copy of the record (up to 64 MiB) that nothing else
// would ever remove.
void remove_abandoned_temporaries(QString const& path)
{
    QFileInfo const target(path);
    QDir const directory = target.dir();
    QString const target_name = target.fileName();
    QStringList const names =
        directory.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (QString const& name : names) {
        if (is_temporary_name_of(name, target_name))
            remove_if_abandoned(directory.filePath(name));
    }
}

// Waits for the lock: a remover that found a named temporary holds it only to look at it.
void lock_exclusively(int descriptor)
{
    if (descriptor < 0)
        return;
    while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) { }
}

} // namespace

File_descriptor::~File_descriptor()
{
    reset();
}

int File_descriptor::release() noexcept
{
    return std::exchange(m_descriptor, -1);
}

void File_descriptor::reset(int descriptor) noexcept
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = descriptor;
}

bool create_owner_only_directories(QString const& path)
{
    for (QString const& directory : missing_directories(path)) {
        // Another process may create the same directory meanwhile; that one counts too.
        if (!QDir().mkdir(directory, owner_only_directory) && !QFileInfo(directory).isDir())
            return false;
    }
    return QFileInfo(path).isDir();
}

std::optional<QByteArray> read_file_at_most(QString const& path, std::int64_t limit, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        report_error(error, file.errorString());
        return std::nullopt;
    }
    return read_file_at_most(file, limit, error);
}

std::optional<QByteArray> read_file_at_most(QFile& file, std::int64_t limit, QString* error)
{
    // Read in chunks: one read of `limit` bytes would allocate all of them for any file.
    QByteArray bytes;
    while (bytes.size() <= limit) {
        std::int64_t const wanted =
            std::min<std::int64_t>(read_chunk_bytes, limit + 1 - bytes.size());
        QByteArray const chunk = file.read(wanted);
        if (chunk.isEmpty()) {
            if (file.error() != QFileDevice::NoError) {
                report_error(error, file.errorString());
                return std::nullopt;
            }
            break;
        }
        bytes.append(chunk);
    }
    return bytes;
}

bool write_owner_only_file_atomically(QString const& path, QByteArrayView bytes, QString* error)
{
    remove_abandoned_temporaries(path);
    QSaveFile file(path);
    // The target is never written in place, so it is never seen half-written.
    file.setDirectWriteFallback(false);
    bool const opened = file.open(QIODevice::WriteOnly);
    // Qt closes its own descriptor of the temporary before the final rename; a duplicate keeps
    // the lock until the rename is done, so the named temporary is never taken for a leftover.
    File_descriptor const lock(opened ? ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0) : -1);
    lock_exclusively(lock.get());
    bool const written = opened && file.setPermissions(owner_only_file)
        && file.write(bytes.data(), bytes.size()) == bytes.size();
    if (!written) {
        QString const message = file.errorString();
        file.cancelWriting();
        report_error(error, message);
        return false;
    }
    if (!file.commit()) {
        report_error(error, file.errorString());
        return false;
    }
    return true;
}

} // namespace corvantic::detail
