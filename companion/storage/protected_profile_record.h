#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStandardPaths>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic {

// One small file kept under a profile root: a plain record holds its bytes as they are, a
// protected secret record (non-null `magic`) holds a secret sealed in the keystore envelope.
struct Protected_profile_record_spec {
    char const* file_name = nullptr; // Latin-1; null makes every request invalid
    std::int64_t maximum_file_bytes = 0;
    QStandardPaths::StandardLocation location = QStandardPaths::AppLocalDataLocation;
    QString subdirectory; // extra levels below the companion data directory, "/"-separated
    char const* magic = nullptr; // names the kind of a secret record; not written to the file
    std::int64_t maximum_secret_bytes = 0;
    wchar_t const* description = nullptr;
    std::int32_t keystore_key = -1; // an Android_companion_key, or -1 for none
    bool shares_keystore_key = false; // the key also protects another record: never deleted here
    bool account_key_flag = false;
};

// Why a secret read failed, beyond its message.
enum class Protected_profile_read_failure : std::int32_t {
    none = 0,
    unavailable = 1, // the protected data cannot be read at present; try again later
};

// Every operation takes a profile root (empty for the platform default) and an optional error
// slot that a failure fills with one message.

// Empty when the request is invalid or no base directory exists.
[[nodiscard]] QString protected_profile_record_path(
    Protected_profile_record_spec const& spec, QString const& root);

// Creates the record's directory and its missing parents, new ones owner-only.
[[nodiscard]] bool ensure_protected_profile_record_directory(
    Protected_profile_record_spec const& spec, QString const& root, QString* error = nullptr);

// The file's bytes, at most `maximum_file_bytes` of them.
[[nodiscard]] std::optional<QByteArray> read_protected_profile_record(
    Protected_profile_record_spec const& spec, QString const& root, QString* error = nullptr);

// Replaces the file whole; the result is owner-only. A failure keeps the previous file.
[[nodiscard]] bool write_protected_profile_record_atomically(
    Protected_profile_record_spec const& spec, QByteArrayView bytes, QString const& root,
    QString* error = nullptr);

// Reads the file and opens its envelope with `context` as associated data.
[[nodiscard]] std::optional<QByteArray> read_protected_profile_secret(
    Protected_profile_record_spec const& spec, QByteArrayView context, QString const& root,
    QString* error = nullptr, Protected_profile_read_failure* failure = nullptr);

// Seals `secret` bound to `context` and writes the envelope atomically.
[[nodiscard]] bool write_protected_profile_secret_atomically(
    Protected_profile_record_spec const& spec, QByteArrayView secret, QByteArrayView context,
    QString const& root, QString* error = nullptr);

// What a removal does with the record's keystore key: a removed key makes every envelope sealed
// with it unreadable.
enum class Keystore_key_on_removal : bool { keep, remove };

// Deletes the file (a missing one counts as removed) and, when asked and the key is the
// record's own, its keystore key first.
[[nodiscard]] bool remove_protected_profile_record(Protected_profile_record_spec const& spec,
    QString const& root, QString* error, Keystore_key_on_removal keystore_key);

} // namespace corvantic
