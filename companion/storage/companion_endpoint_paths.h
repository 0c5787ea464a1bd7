#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QString>

// Where a desktop on the same device leaves its loopback endpoint descriptor, and the
// per-installation credential-activation roots beside it.
namespace corvantic::companion {

// The plain record "endpoint.json" in the shared companion data directory.
[[nodiscard]] Protected_profile_record_spec companion_endpoint_record_spec();

// The directory that holds the descriptor, or empty without a base directory.
[[nodiscard]] QString companion_endpoint_directory_path(QString const& root);

// The descriptor's path, or empty.
[[nodiscard]] QString companion_endpoint_descriptor_path(QString const& root);

[[nodiscard]] bool ensure_companion_endpoint_directory(
    QString const& root, QString* error = nullptr);

// The nested profile root of one installation's credential activation; empty when `id` is not
// canonical or there is no endpoint directory.
[[nodiscard]] QString companion_credential_activation_root(QString const& id, QString const& root);

} // namespace corvantic::companion
