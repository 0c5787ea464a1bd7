/*
 * Restricts a profile path to its owner and reads the mode back to confirm it; callers can also
 * run that check alone.
 */
#include "companion/storage/profile_path_permissions.h"

#include "companion/storage/detail/error_slot.h"

#include <QFile>

namespace corvantic {

namespace {

constexpr QFile::Permissions outside_owner = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
    | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

bool profile_path_is_owner_only(QString const& path, QString* error)
{
    // Owner bits are ignored here: 0640 fails because of its group read bit, 0400 passes.
    if ((QFile::permissions(path) & outside_owner) != 0) {
        detail::report_error(error, QStringLiteral("path is accessible outside its owner"));
        return false;
    }
    return true;
}

bool secure_profile_path(QString const& path, bool is_directory, QString* error)
{
    QFile::Permissions const owner_only = is_directory
        ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        : QFile::ReadOwner | QFile::WriteOwner;
    if (!QFile::setPermissions(path, owner_only)) {
        detail::report_error(
            error, QStringLiteral("could not establish owner-only permissions for %1").arg(path));
        return false;
    }
    // A file system can accept the change without storing it, so success rests on the mode read
    // back.
    return profile_path_is_owner_only(path, error);
}

} // namespace corvantic
