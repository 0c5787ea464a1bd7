#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// The companion core's long-lived files. Entries 4, 5 and 18 belong to one desktop installation
// and take its canonical identifier; every other entry takes an empty one.
enum class Companion_protected_file : std::int32_t {
    tls_identity = 0,
    account_identity_key = 1,
    pairing_authority = 2,
    paired_device_replacement = 3,
    device_identity = 4,
    local_permission = 5,
    paired_device_names = 6,
    paired_client_credential = 7,
    paired_client_capabilities = 8,
    paired_client_confirmation = 9,
    relay_paired_device = 10,
    relay_installation_identity = 11,
    desktop_account_session = 12,
    desktop_relay_routes = 13,
    desktop_relay_device_identities = 14,
    production_desktop_account_session = 15,
    production_desktop_relay_routes = 16,
    production_desktop_relay_device_identities = 17,
    credential_activation = 18,
    private_lan_locator_state = 19,
    private_lan_discovery_state = 20,
    private_lan_additional_interfaces = 21,
    session_provenance = 22,
    session_provider_binding = 23,
    session_resume_record = 24,
};

// The record description of (`file`, `id`); nothing when the table has no such entry.
[[nodiscard]] std::optional<Protected_profile_record_spec> companion_protected_file_spec(
    Companion_protected_file file, QString const& id = {});

// `root` is the profile root (empty for the platform default), `id` the installation identifier
// of a per-installation entry.
[[nodiscard]] QString companion_protected_file_path(
    Companion_protected_file file, QString const& root, QString const& id = {});
[[nodiscard]] bool ensure_companion_protected_file_directory(Companion_protected_file file,
    QString const& root, QString* error = nullptr, QString const& id = {});
// The plain bytes; no magic is checked, so an envelope comes back raw.
[[nodiscard]] std::optional<QByteArray> read_companion_protected_file(Companion_protected_file file,
    QString const& root, QString* error = nullptr, QString const& id = {});
[[nodiscard]] bool write_companion_protected_file_atomically(Companion_protected_file file,
    QByteArrayView bytes, QString const& root, QString* error = nullptr, QString const& id = {});
[[nodiscard]] std::optional<QByteArray> read_companion_protected_secret(
    Companion_protected_file file, QByteArrayView context, QString const& root,
    QString* error = nullptr, QString const& id = {},
    Protected_profile_read_failure* failure = nullptr);
[[nodiscard]] bool write_companion_protected_secret_atomically(Companion_protected_file file,
    QByteArrayView secret, QByteArrayView context, QString const& root, QString* error = nullptr,
    QString const& id = {});
// Removes the file and, unless kept or shared with another entry, its keystore key.
[[nodiscard]] bool remove_companion_protected_file(Companion_protected_file file,
    QString const& root, QString* error, QString const& id, Keystore_key_on_removal keystore_key);

} // namespace corvantic::companion
