/*
 * Settles the absolute folder that profile files go under and the companion's path below it.
 */
#include "companion/storage/profile_base_directory.h"

#include <QDir>

namespace corvantic {

QString profile_base_directory(QStandardPaths::StandardLocation location, QString const& root)
{
    QString const base =
        root.isEmpty() ? QStandardPaths::writableLocation(location) : QDir::cleanPath(root);
    // A relative path would depend on the process's working directory, so it is treated as no
    // location at all.
    if (base.isEmpty() || QDir::isRelativePath(base))
        return {};
    return QDir::cleanPath(base);
}

QString companion_data_directory_name(QStandardPaths::StandardLocation location)
{
    if (location == QStandardPaths::AppLocalDataLocation)
        return QStringLiteral("companion");
    return QStringLiteral("Sembranova/Corvantic/companion");
}

} // namespace corvantic
