#pragma once

#include "companion/pairing/companion_pairing_authority.h"
#include "companion/storage/profile_lock_file.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The state of the pairing authority. The state, replacement and window operations live in
// companion_pairing_authority.cpp, identities and names in paired_device_identities.cpp,
// preparation and authentication in device_credential_authentication.cpp, relay activation,
// replacement and revocation in device_replacement_and_revocation.cpp.
namespace corvantic::companion {

struct Companion_pairing_authority::Private {
    QString installation_id;
    QString storage_root;
    std::function<std::int64_t()> clock;
    // The last state written or read, with the revocations of unsupported relay credentials made
    // at load, which reach the file with the next state write.
    Pairing_authority_state state;
    QSet<QString> unsupported_relay_credentials;
    std::unique_ptr<Profile_lock_file> lock; // held for the authority's lifetime
    std::function<void()> pairing_demand_changed;
    std::optional<Device_replacement> replacement;
    // False when the replacement document exists but could not be read: nothing may then write
    // or remove it.
    bool replacement_readable = true;
    QJsonObject device_names;
    bool device_names_readable = true;

    // Pairing_error slots: success resets, failure fills all three members.
    static void succeed(Pairing_error* error);
    static void fail(Pairing_error* error, Pairing_error_code code, QString const& message,
        Pairing_error_stage stage = Pairing_error_stage::none);
    // Code 17 at stage 12 with the storage text, or the general text when it is empty.
    static void fail_storage(Pairing_error* error, QString const& storage_text);

    void notify_pairing_demand_changed() const;
    // A file is there for the authority when it exists or is a link, dangling or not.
    [[nodiscard]] static bool file_present(QString const& path);

    // State, replacement and window (companion_pairing_authority.cpp).
    [[nodiscard]] QByteArray state_entropy() const;
    [[nodiscard]] QByteArray replacement_entropy() const;
    [[nodiscard]] QByteArray activation_entropy(QString const& credential_id) const;
    bool persist_state(Pairing_authority_state const& next, Pairing_error* error);
    bool persist_replacement(Device_replacement const& next);
    bool clear_replacement();
    [[nodiscard]] bool local_replacement_committed() const;
    void load_replacement();
    [[nodiscard]] bool relay_activation_marker_valid(Paired_device_record const& record) const;
    void mark_unsupported_relay_credentials();

    // Identities, names and activation (paired_device_identities.cpp).
    // The stored credential of the id: devices (revoked included), then the pending credential,
    // then the replacement's.
    [[nodiscard]] std::optional<Stored_device_credential> find_stored_credential(
        QString const& credential_id) const;
    [[nodiscard]] std::optional<Paired_device_record> find_credential(
        QString const& credential_id) const;
    [[nodiscard]] Stored_device_credential const* find_device(QString const& credential_id) const;
    [[nodiscard]] Stored_device_credential const* find_active_device(
        QString const& credential_id) const;
    [[nodiscard]] std::optional<Paired_device_identity> device_identity(
        QString const& credential_id, bool* ok = nullptr) const;
    [[nodiscard]] QByteArray identity_bytes(Paired_device_identity const& identity) const;
    [[nodiscard]] QByteArray identity_entropy(QString const& credential_id) const;
    bool persist_identity(QString const& credential_id, Paired_device_identity const& identity);
    [[nodiscard]] Paired_device_record presented_device(Paired_device_record record) const;
    [[nodiscard]] QString device_name_key(Paired_device_record const& record) const;
    [[nodiscard]] QString device_display_name(Paired_device_record const& record) const;
    void inherit_device_name(Paired_device_record const& record, QString const& predecessor);
    bool persist_device_names(QJsonObject const& names, Pairing_error* error);
    void load_device_names();
    [[nodiscard]] QByteArray device_names_entropy() const;
    [[nodiscard]] Credential_activation_state credential_activation_state(
        QString const& credential_id) const;
    [[nodiscard]] bool joint_local_permission_complete(QString const& credential_id) const;
    [[nodiscard]] QByteArray local_permission_entropy(QString const& credential_id) const;
    // The joint local permission document the credential should have; empty without an identity
    // or the optional relay.
    [[nodiscard]] QByteArray expected_local_permission(QString const& credential_id) const;

    // Preparation and authentication (device_credential_authentication.cpp).
    [[nodiscard]] std::optional<QString> confirmed_predecessor(
        Pairing_request const& request, Pairing_error* error) const;
    [[nodiscard]] Credential_authentication commit_replacement(
        QString const& credential_id, QString const& credential, Credential_authentication found);
    [[nodiscard]] Credential_authentication commit_pending(
        QString const& credential_id, QString const& credential);
    [[nodiscard]] Credential_authentication authenticate(
        QString const& credential_id, QString const& credential) const;
    [[nodiscard]] Credential_authentication authenticate_including_pending(
        QString const& credential_id, QString const& credential) const;
};

} // namespace corvantic::companion
