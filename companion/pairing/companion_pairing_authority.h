#pragma once

#include "companion/pairing/pairing_authority_records.h"

#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvantic::companion {

// The desktop's trust store of paired devices. It opens pairing windows the person approved,
// issues device credentials against a window's one-time secret (counting failed secrets per
// source and per window), authenticates the credentials devices present later, replaces and
// revokes devices, and keeps what must survive a restart in protected files under its storage
// root, holding their lock for its lifetime. It keeps no secret in clear, only salted
// verifiers, and writes every change before it holds it in memory.
//
// One thread; no locking inside. Times are the injected clock's milliseconds since the epoch.
class Companion_pairing_authority {
public:
    Companion_pairing_authority(Companion_pairing_authority&& other) noexcept;
    Companion_pairing_authority& operator=(Companion_pairing_authority&& other) noexcept;
    Companion_pairing_authority(Companion_pairing_authority const&) = delete;
    Companion_pairing_authority& operator=(Companion_pairing_authority const&) = delete;
    ~Companion_pairing_authority();

    // Takes the storage lock (waiting up to five seconds) and reads the stored state; nothing
    // when either fails. Writes nothing.
    [[nodiscard]] static std::optional<Companion_pairing_authority> load(
        QString const& installation_id, QString const& storage_root,
        std::function<std::int64_t()> clock, Pairing_error* error);

    [[nodiscard]] QString installation_id() const;
    // The clock's reading.
    [[nodiscard]] std::int64_t now_ms() const;

    // The pairing window.
    [[nodiscard]] std::optional<Pairing_window_grant> begin_pairing_window(
        QSet<QString> const& capability_scope, Pairing_error* error,
        Pending_pairing_policy policy = Pending_pairing_policy::keep_pending);
    bool cancel_pairing_window(Pairing_error* error);
    [[nodiscard]] bool pairing_window_is_active() const;
    [[nodiscard]] std::optional<std::int64_t> active_pairing_window_expires_at_ms() const;
    [[nodiscard]] std::optional<std::int64_t> active_pending_credential_expires_at_ms() const;
    // Called after each change of whether pairing is still awaited (not by beginning or
    // cancelling a window).
    void set_pairing_demand_changed_callback(std::function<void()> callback);

    // Identities, names and activation.
    [[nodiscard]] std::optional<Paired_device_identity> device_identity(
        QString const& credential_id, Pairing_error* error) const;
    bool remember_device_identity(
        QString const& credential_id, Paired_device_identity const& identity, Pairing_error* error);
    bool rename_device(QString const& credential_id, QString const& name, Pairing_error* error);
    // Every device in pairing order, revoked ones included, with identity and display name.
    [[nodiscard]] QList<Paired_device_record> devices() const;
    [[nodiscard]] Credential_activation_state credential_activation_state(
        QString const& credential_id) const;
    [[nodiscard]] bool confirmed_joint_local_permission(QString const& credential_id) const;
    [[nodiscard]] bool has_confirmed_joint_local_permission() const;

    // Credentials.
    [[nodiscard]] std::optional<Prepared_device_credential> prepare_device_credential(
        Pairing_request const& request, Pairing_error* error);
    [[nodiscard]] Credential_authentication authenticate(
        QString const& credential_id, QString const& credential) const;
    [[nodiscard]] Credential_authentication authenticate_including_pending(
        QString const& credential_id, QString const& credential) const;
    Credential_authentication authenticate_or_commit_pending(
        QString const& credential_id, QString const& credential);

    // Relay activation, replacement and revocation; false means nothing took place.
    [[nodiscard]] bool require_relay_credential_activation(QString const& credential_id) const;
    bool complete_relay_credential_activation(QString const& credential_id);
    [[nodiscard]] bool unsupported_relay_credential(QString const& credential_id) const;
    // Nothing when the replacement document could not be read and the id is otherwise unknown.
    [[nodiscard]] std::optional<bool> has_credential_record(QString const& credential_id) const;
    bool begin_relay_device_replacement(QString const& credential_id);
    [[nodiscard]] bool relay_device_replacement_submitted(QString const& credential_id) const;
    bool complete_relay_device_replacement(QString const& credential_id,
        QString const& predecessor_credential_id, bool predecessor_revoked);
    bool abort_relay_device_replacement(
        QString const& credential_id, QString const& predecessor_credential_id);
    bool release_relay_device_replacement(QString const& credential_id);
    bool cancel_pending_device_credential_if_matches(
        QString const& credential_id, Pairing_error* error);
    bool revoke_device(QString const& credential_id, Pairing_error* error);
    bool revoke_devices(QList<QString> const& credential_ids, Pairing_error* error,
        QList<QString>* cancelled = nullptr);

private:
    struct Private;

    explicit Companion_pairing_authority(std::unique_ptr<Private> d);

    std::unique_ptr<Private> d;
};

// The path of a credential's relay activation marker.
[[nodiscard]] QString paired_credential_activation_path(
    QString const& credential_id, QString const& storage_root);

} // namespace corvantic::companion
