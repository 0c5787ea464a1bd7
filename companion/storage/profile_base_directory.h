#pragma once

#include <QStandardPaths>
#include <QString>

namespace corvantic {

// The folder that profile files are placed under: `root` cleaned, or the writable path of
// `location` when `root` is empty. Empty when there is none or it is a relative path.
[[nodiscard]] QString profile_base_directory(
    QStandardPaths::StandardLocation location, QString const& root);

// The companion's folder below the base: "companion" for the application's own data location,
// "Sembranova/Corvantic/companion" for every shared one.
[[nodiscard]] QString companion_data_directory_name(QStandardPaths::StandardLocation location);

} // namespace corvantic
