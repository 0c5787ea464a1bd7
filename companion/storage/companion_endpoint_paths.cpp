/*
 * Derives the paths of the loopback endpoint record and of the credential-activation roots beside
 * it. One record description fixes file name, size limit and location for the descriptor path and
 * directory helpers, and without a base directory the directory and activation paths come back
 * empty.
 */
#include "companion/storage/companion_endpoint_paths.h"

#include "companion/storage/companion_identifier.h"
#include "companion/storage/profile_base_directory.h"

namespace corvantic::companion {

Protected_profile_record_spec companion_endpoint_record_spec()
{
    Protected_profile_record_spec spec;
    spec.file_name = "endpoint.json";
    spec.maximum_file_bytes = 4'097;
    spec.location = QStandardPaths::GenericDataLocation;
    return spec;
}

QString companion_endpoint_directory_path(QString const& root)
{
    QString const base = profile_base_directory(QStandardPaths::GenericDataLocation, root);
    if (base.isEmpty())
        return {};
    return base + u'/' + companion_data_directory_name(QStandardPaths::GenericDataLocation);
}

QString companion_endpoint_descriptor_path(QString const& root)
{
    return protected_profile_record_path(companion_endpoint_record_spec(), root);
}

bool ensure_companion_endpoint_directory(QString const& root, QString* error)
{
    return ensure_protected_profile_record_directory(companion_endpoint_record_spec(), root, error);
}

// The identifier becomes a path component, so it has to be canonical before it is joined; that
// form has no separators or dots that could lead elsewhere.
QString companion_credential_activation_root(QString const& id, QString const& root)
{
    QString const directory = companion_endpoint_directory_path(root);
    if (!is_canonical_companion_identifier(id) || directory.isEmpty())
        return {};
    return directory + QStringLiteral("/credential_activation/") + id;
}

} // namespace corvantic::companion
