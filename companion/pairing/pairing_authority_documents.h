#pragma once

#include "companion/pairing/pairing_authority_records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>

#include <optional>

// The JSON documents the pairing authority seals into its protected files. Each is written
// compact with its members in key order, integers in plain decimal and bytes as unpadded
// base64url, and each decoder accepts only the exact text its encoder writes for what it read.
namespace corvantic::companion {

inline constexpr qsizetype pairing_authority_device_limit = 64;
inline constexpr qsizetype paired_device_identity_document_bytes = 1'024;
inline constexpr qsizetype device_replacement_document_bytes = 8'192;

// The state document, version 3.
[[nodiscard]] QByteArray encode_pairing_authority_state(
    QString const& installation_id, Pairing_authority_state const& state);
[[nodiscard]] std::optional<Pairing_authority_state> decode_pairing_authority_state(
    QByteArrayView plaintext, QString const& installation_id);

// The replacement document, version 1: a state document holding the replacement's credential as
// its pending one, its predecessor and whether it was submitted.
[[nodiscard]] QByteArray encode_device_replacement(
    QString const& installation_id, Device_replacement const& replacement);
[[nodiscard]] std::optional<Device_replacement> decode_device_replacement(
    QByteArrayView plaintext, QString const& installation_id);

// {"carrier","public_key","version":1}.
[[nodiscard]] QByteArray encode_paired_device_identity(Paired_device_identity const& identity);
[[nodiscard]] std::optional<Paired_device_identity> decode_paired_device_identity(
    QByteArrayView plaintext);

// {"names": names, "version": 1}; the names object maps name keys to
// {"credential_ids": [...], "display_name": text}.
[[nodiscard]] QByteArray encode_paired_device_names(QJsonObject const& names);
// The names object of a names document. Its member keys are not checked.
[[nodiscard]] std::optional<QJsonObject> decode_paired_device_names(QByteArrayView plaintext);

// The joint local permission of a credential that uses the optional relay: binds the permission
// to the credential's verifier, its scope and the device's key.
[[nodiscard]] QByteArray joint_local_permission_document(QString const& installation_id,
    Stored_device_credential const& credential, Paired_device_identity const& identity);

// The associated data each document is sealed with: a fixed label of its own, then the
// installation id and, for per-credential files, the credential id.
[[nodiscard]] QByteArray pairing_authority_state_entropy(QString const& installation_id);
[[nodiscard]] QByteArray device_replacement_entropy(QString const& installation_id);
[[nodiscard]] QByteArray paired_device_identity_entropy(
    QString const& installation_id, QString const& credential_id);
[[nodiscard]] QByteArray joint_local_permission_entropy(
    QString const& installation_id, QString const& credential_id);
[[nodiscard]] QByteArray paired_device_names_entropy(QString const& installation_id);
[[nodiscard]] QByteArray credential_activation_entropy(
    QString const& installation_id, QString const& credential_id);

// "key:" and the device's public key when its identity is known, else "credential:" and the
// credential id: every credential of one phone shares one display name.
[[nodiscard]] QString paired_device_name_key(Paired_device_record const& record);

} // namespace corvantic::companion
