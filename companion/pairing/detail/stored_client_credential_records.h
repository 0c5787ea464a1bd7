#pragma once

#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The rules and record codecs that the locked read and the transactions share.
namespace corvantic::companion::detail {

[[nodiscard]] bool is_joint_scope(QSet<QString> const& scope);
[[nodiscard]] bool needs_device_identity_confirmation(QSet<QString> const& scope);

// "wss", a host, an explicit port, the path "/companion" and nothing more.
[[nodiscard]] bool is_valid_stored_client_endpoint(QUrl const& endpoint);
[[nodiscard]] bool is_well_formed_client_credential(Stored_client_credential const& credential);
[[nodiscard]] bool is_storable_client_credential(Stored_client_credential const& credential);
[[nodiscard]] bool is_storable_pending_client_credential(Pending_client_credential const& pending);
// Version 1 and 1 to 8192 bytes of material.
[[nodiscard]] bool is_writable_relay_capability(
    std::optional<Optional_relay_capability> const& capability);

// The unpadded base64url SHA-256 of what identifies and authenticates the credential.
[[nodiscard]] QString client_credential_binding(Stored_client_credential const& credential);

// Associated data of the sealed records: a fixed label, one NUL byte, the client identity.
[[nodiscard]] QByteArray client_credential_associated_data(QString const& client_identity);
[[nodiscard]] QByteArray client_confirmation_associated_data(QString const& client_identity);

[[nodiscard]] QJsonObject client_credential_object(Stored_client_credential const& credential);
[[nodiscard]] std::optional<Stored_client_credential> read_client_credential_object(
    QJsonValue const& value);

// The canonical plaintext of the credential record, and its reader, which takes only that.
[[nodiscard]] QByteArray encode_client_credential_record(Stored_client_credentials const& set);
[[nodiscard]] std::optional<Stored_client_credentials> decode_client_credential_record(
    QByteArray const& plaintext);

// The capability record as a document; valid by its shape, not by its spelling.
[[nodiscard]] std::optional<QJsonObject> decode_client_capability_record(
    QByteArray const& plaintext);
[[nodiscard]] QByteArray encode_client_capability_record(QJsonObject const& document);
// Every capability one this version knows, in its valid form.
[[nodiscard]] bool passes_strict_capability_check(QJsonObject const& document);
[[nodiscard]] QJsonObject empty_client_capability_record();
[[nodiscard]] std::optional<Optional_relay_capability> read_relay_capability_object(
    QJsonValue const& value);
[[nodiscard]] QJsonObject relay_capability_object(Optional_relay_capability const& capability);

struct Client_confirmation {
    bool attempted = false;
    QString credential_binding;

    friend bool operator==(Client_confirmation const&, Client_confirmation const&) = default;
};

[[nodiscard]] QByteArray encode_client_confirmation_record(Client_confirmation const& record);
[[nodiscard]] std::optional<Client_confirmation> decode_client_confirmation_record(
    QByteArray const& plaintext);

enum class Capability_record_state : unsigned char { valid, absent, unreadable, invalid };

struct Capability_record_read {
    Capability_record_state state = Capability_record_state::unreadable;
    QJsonObject document; // the empty document when absent
};

[[nodiscard]] Capability_record_read read_client_capability_record(
    QString const& client_identity, QString const& root);

// The read without the lock, for callers that hold it.
[[nodiscard]] std::optional<Stored_client_credentials> read_stored_client_credentials_unlocked(
    QString const& client_identity, QString const& root, QString* error,
    Client_capability_attachment_diagnostics* diagnostics,
    corvantic::Protected_profile_read_failure* failure);

// "paired_client_credential.lock" in the root's companion endpoint directory; empty without one.
[[nodiscard]] QString client_credential_lock_path(QString const& root);

} // namespace corvantic::companion::detail
