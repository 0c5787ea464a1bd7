/*
 * Reads an identifier from its file, or creates the file with a fresh UUID when there is none. The
 * order of steps matters: the directory comes first because the lock file lives in it, and the
 * file is looked for only under the lock, so that two processes starting together end up with one
 * identifier. The named functions at the end choose the location, folder and file name.
 */
#include "companion/storage/profile_identifier.h"

#include "companion/storage/detail/error_slot.h"
#include "companion/storage/detail/profile_files.h"
#include "companion/storage/profile_base_directory.h"
#include "companion/storage/profile_lock_file.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <chrono>

namespace corvantic {

namespace {

using detail::report_error;

// A UUID without braces: 32 hexadecimal digits and 4 hyphens.
constexpr qsizetype identifier_bytes = 36;
constexpr std::chrono::milliseconds lock_wait { 5'000 };

QString new_identifier()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

bool is_valid_stored_identifier(QByteArray const& bytes)
{
    if (bytes.size() != identifier_bytes)
        return false;
    QString const text = QString::fromUtf8(bytes);
    QUuid const uuid = QUuid::fromString(text);
    // Parsing and printing again must give the same text, so uppercase digits are refused although
    // QUuid reads them. A trailing newline already fails the size check with 37 bytes.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces).toLower() == text;
}

std::optional<QString> read_stored_identifier(QString const& path, QString* error)
{
    // With a limit of 36 at most 37 bytes are read, enough for the size check to refuse a longer
    // file.
    std::optional<QByteArray> const bytes =
        detail::read_file_at_most(path, identifier_bytes, error);
    if (!bytes)
        return std::nullopt;
    if (!is_valid_stored_identifier(*bytes)) {
        report_error(error, QStringLiteral("stored identity is invalid"));
        return std::nullopt;
    }
    return QString::fromUtf8(*bytes);
}

} // namespace

std::optional<QString> load_or_create_profile_identifier(QStandardPaths::StandardLocation location,
    QString const& relative_directory, QString const& file_name, QString const& root,
    QString* error)
{
    QString const base = profile_base_directory(location, root);
    if (base.isEmpty()) {
        report_error(error, QStringLiteral("the profile data location is unavailable"));
        return std::nullopt;
    }
    QString const directory = base + u'/' + relative_directory;
    if (!detail::create_owner_only_directories(directory)) {
        report_error(
            error, QStringLiteral("could not create profile data directory %1").arg(directory));
        return std::nullopt;
    }
    QString const path = directory + u'/' + file_name;

    Profile_lock_file lock(path + QStringLiteral(".lock"));
    if (!lock.lock_within(lock_wait)) {
        report_error(error, QStringLiteral("could not lock identity storage"));
        return std::nullopt;
    }
    // An existing file is only read, even when its content is invalid; replacing it would silently
    // change the identity.
    if (QFileInfo::exists(path))
        return read_stored_identifier(path, error);

    QString const identifier = new_identifier();
    // The identifier is returned only once it is on disk, so no caller uses one that the next
    // start would not find.
    if (!detail::write_owner_only_file_atomically(path, identifier.toUtf8(), error))
        return std::nullopt;
    return identifier;
}

std::optional<QString> load_or_create_installation_id(QString const& root, QString* error)
{
    QString const relative_directory =
        companion_data_directory_name(QStandardPaths::GenericDataLocation);
    // Collected apart from `error`, which may be null, so that the reason can be wrapped in a
    // longer message below.
    QString message;
    std::optional<QString> identifier =
        load_or_create_profile_identifier(QStandardPaths::GenericDataLocation, relative_directory,
            QStringLiteral("installation_id"), root, &message);
    if (identifier) {
        if (error)
            error->clear();
        return identifier;
    }
    // Uses `root` as given, since the resolved base is empty for a relative root and the message
    // should still name the file. Without any location the reason is reported unwrapped.
    QString const base = root.isEmpty()
        ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        : root;
    if (!base.isEmpty()) {
        QString const file = QDir::toNativeSeparators(
            base + u'/' + relative_directory + QStringLiteral("/installation_id"));
        // Both values go into one arg() call, so a "%2" inside the file path is not taken for the
        // second marker.
        message =
            QStringLiteral("Installation identity '%1' is unavailable: %2.").arg(file, message);
    }
    report_error(error, message);
    return std::nullopt;
}

} // namespace corvantic

namespace corvantic::companion {

// Lives in the application's own data location, while the installation identifier lives in the
// shared one; even under the same `root` the two have different folders.
std::optional<QString> load_or_create_companion_client_id(QString const& root, QString* error)
{
    return load_or_create_profile_identifier(QStandardPaths::AppLocalDataLocation,
        companion_data_directory_name(QStandardPaths::AppLocalDataLocation),
        QStringLiteral("client_id"), root, error);
}

std::optional<QString> load_or_create_companion_installation_id(QString const& root, QString* error)
{
    return load_or_create_installation_id(root, error);
}

} // namespace corvantic::companion
