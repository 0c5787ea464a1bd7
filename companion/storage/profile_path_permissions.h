#pragma once

#include <QString>

namespace corvantic {

// False, with a message, when group or others have any access to `path`. A path that does not
// exist has no permission bits and passes.
[[nodiscard]] bool profile_path_is_owner_only(QString const& path, QString* error = nullptr);

// Sets `path` to owner-only (0700 for a directory, 0600 for a file), then checks it.
[[nodiscard]] bool secure_profile_path(
    QString const& path, bool is_directory, QString* error = nullptr);

} // namespace corvantic
