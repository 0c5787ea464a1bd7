#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic {

// The four fixed records of a profile.
enum class Profile_record : std::int32_t {
    account_identity_key = 0,
    session_provenance = 1,
    session_provider_binding = 2,
    session_resume_record = 3,
};

// The record's description; nothing for a value outside the enumeration.
[[nodiscard]] std::optional<Protected_profile_record_spec> profile_record_spec(
    Profile_record record);

// The protected-record operations by fixed record. A value outside the enumeration gives an empty
// path, no bytes or false, without a message.
[[nodiscard]] QString profile_record_path(Profile_record record, QString const& root);
[[nodiscard]] std::optional<QByteArray> read_profile_record(
    Profile_record record, QString const& root, QString* error = nullptr);
[[nodiscard]] bool write_profile_record_atomically(
    Profile_record record, QByteArrayView bytes, QString const& root, QString* error = nullptr);
[[nodiscard]] bool ensure_profile_record_directory(
    Profile_record record, QString const& root, QString* error = nullptr);
[[nodiscard]] std::optional<QByteArray> read_profile_protected_secret(
    Profile_record record, QByteArrayView context, QString const& root, QString* error = nullptr);
[[nodiscard]] bool write_profile_protected_secret_atomically(Profile_record record,
    QByteArrayView secret, QByteArrayView context, QString const& root, QString* error = nullptr);

} // namespace corvantic
