/*
 * Holds the process-wide log file prefix and persistent subdirectory, and turns settings and
 * user-supplied paths into usable values. Both strings sit behind one mutex and are reached
 * through the setters and getters, which copy them in and out. get_persistent_directory_path takes
 * such a copy and hands it to kzr::persistent_directory_path_for_subdir, which does the directory
 * work and reports failure as text. The path normalisers use no shared state; the comparing one
 * builds on the user one.
 */
#include "kzr_logger/log_file_paths.h"

#include "kzr_logger/log_stream.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace {

QMutex& runtime_identity_mutex()
{
    static QMutex mutex;
    return mutex;
}

// Returns a reference to shared state, so callers hold runtime_identity_mutex for as long as they
// use it.
QString& runtime_prefix()
{
    static QString prefix = QStringLiteral("kzr");
    return prefix;
}

QString& runtime_subdir()
{
    static QString subdir = QString::fromLatin1(kzr::k_default_persistent_subdir);
    return subdir;
}

} // namespace

void set_runtime_log_file_prefix(QString const& prefix)
{
    QMutexLocker const lock(&runtime_identity_mutex());
    runtime_prefix() = prefix.isEmpty() ? QStringLiteral("kzr") : prefix;
}

QString get_runtime_log_file_prefix()
{
    QMutexLocker const lock(&runtime_identity_mutex());
    return runtime_prefix();
}

void set_runtime_persistent_subdir(QString const& subdir)
{
    QMutexLocker const lock(&runtime_identity_mutex());
    runtime_subdir() =
        subdir.isEmpty() ? QString::fromLatin1(kzr::k_default_persistent_subdir) : subdir;
}

QString get_runtime_persistent_subdir()
{
    QMutexLocker const lock(&runtime_identity_mutex());
    return runtime_subdir();
}

// The subdirectory is copied out first, so the mutex is already free while the directory is
// created or an error is logged.
QString get_persistent_directory_path()
{
    QString error;
    QString const path = kzr::persistent_directory_path_for_subdir(
        get_runtime_persistent_subdir(), kzr::Persistent_directory_mode::create, &error);
    if (path.isEmpty())
        ls_error() << error;
    return path;
}

std::string get_timestamp_for_filename()
{
    return QDateTime::currentDateTime()
        .toString(QStringLiteral("yyyyMMdd_hhmmss_zzz"))
        .toStdString();
}

// A plain number converts directly; otherwise the first run of digits counts, so "32 MB" gives 32
// and 32 << 20 = 33554432 bytes. Zero, text without digits and a digit run too long for 64 bits
// give the fallback.
std::int64_t parse_mb_to_bytes(QVariant const& value)
{
    constexpr std::int64_t fallback = std::int64_t { 16 } << 20;
    bool converted = false;
    qulonglong count = value.toULongLong(&converted);
    if (!converted) {
        static QRegularExpression const digits(QStringLiteral("(\\d+)"));
        QRegularExpressionMatch const match = digits.match(value.toString());
        count = match.hasMatch() ? match.captured(1).toULongLong(&converted) : 0;
    }
    if (!converted || count == 0)
        return fallback;
    return static_cast<std::int64_t>(count << 20);
}

namespace kzr {

QString persistent_directory_path_for_subdir(
    QString subdir, Persistent_directory_mode mode, QString* error)
{
    if (error)
        error->clear();
    if (subdir.isEmpty())
        subdir = QString::fromLatin1(k_default_persistent_subdir);
    QString const base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) {
        if (error)
            *error = QStringLiteral(
                "Persistent storage location is unavailable (GenericConfigLocation is empty).");
        return {};
    }
    QDir const directory(QDir(base).filePath(subdir));
    // In `existing` mode the path is returned without a check that the directory is there.
    if (mode == Persistent_directory_mode::create && !directory.exists()
        && !QDir().mkpath(directory.absolutePath())) {
        if (error)
            *error = QStringLiteral("Failed to create persistent storage directory at %1")
                         .arg(directory.absolutePath());
        return {};
    }
    QString result = directory.absolutePath();
    if (!result.endsWith(QLatin1Char('/')))
        result.append(QLatin1Char('/'));
    return result;
}

QString normalize_user_path(QString path)
{
    if (path.isEmpty())
        return path;
    if (path.startsWith(QStringLiteral("file://"), Qt::CaseInsensitive)) {
        QString const local = QUrl(path, QUrl::TolerantMode).toLocalFile();
        if (!local.isEmpty())
            path = local;
    }
    path = QDir::cleanPath(path);
    if (QDir::isRelativePath(path))
        path = QDir(QDir::currentPath()).filePath(path);
    // The second cleaning resolves what joining brought in: "../a.log" under /home/u becomes
    // /home/u/../a.log, then /home/a.log.
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

QString normalize_path_for_compare(QString path)
{
    path = normalize_user_path(std::move(path));
    if (path.isEmpty())
        return path;
    QFileInfo const info(path);
    QString resolved = info.canonicalFilePath();
    // The canonical path resolves symbolic links but is empty for a file that does not exist, so
    // the absolute path stands in. The result for one path can therefore change once its file is
    // created.
    if (resolved.isEmpty())
        resolved = info.absoluteFilePath();
    return QDir::toNativeSeparators(QDir::cleanPath(resolved));
}

} // namespace kzr
