#pragma once

#include <QStandardPaths>
#include <QString>

#include <optional>

// Identifiers created once per profile and read back ever after: the companion app's client
// identifier and the profile's installation identifier. Creation is serialised between threads
// and processes by a lock file beside the identifier, waited for up to 5 s.
namespace corvantic {

// The identifier in `file_name` below `relative_directory` of the base directory, created as a
// fresh lowercase UUID when the file is missing. A damaged file is left alone and keeps failing.
[[nodiscard]] std::optional<QString> load_or_create_profile_identifier(
    QStandardPaths::StandardLocation location, QString const& relative_directory,
    QString const& file_name, QString const& root, QString* error = nullptr);

// The installation identifier; on failure the message names the identifier file.
[[nodiscard]] std::optional<QString> load_or_create_installation_id(
    QString const& root, QString* error = nullptr);

} // namespace corvantic

namespace corvantic::companion {

[[nodiscard]] std::optional<QString> load_or_create_companion_client_id(
    QString const& root, QString* error = nullptr);

[[nodiscard]] std::optional<QString> load_or_create_companion_installation_id(
    QString const& root, QString* error = nullptr);

} // namespace corvantic::companion
