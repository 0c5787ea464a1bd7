#include "companion/storage/detail/profile_files.h"

#include "companion/storage/detail/error_slot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>

namespace corvantic::detail {

namespace {

constexpr QFile::Permissions owner_only_directory =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions owner_only_file = QFile::ReadOwner | QFile::WriteOwner;
constexpr std::int64_t read_chunk_bytes = 65'536;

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

} // namespace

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
    QSaveFile file(path);
    // The target is never written in place, so it is never seen half-written.
    file.setDirectWriteFallback(false);
    bool const written = file.open(QIODevice::WriteOnly) && file.setPermissions(owner_only_file)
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
