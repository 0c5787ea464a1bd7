/*
 * Stores small size-limited files below a profile's data directory, either as plain bytes or as
 * sealed secrets. The secret functions are layered on the plain ones: a write seals the secret and
 * passes the envelope to the plain write, and a read fetches the envelope through the plain read
 * before opening it. Whether the spec names a keystore key selects the keystore envelope or the
 * installed keyless protection, so a record must be read with the same choice, and the same
 * context, it was written with.
 */
#include "companion/storage/protected_profile_record.h"

#include "companion/storage/detail/error_slot.h"
#include "companion/storage/detail/profile_files.h"
#include "companion/storage/keyless_record_protection.h"
#include "companion/storage/keystore_secret_envelope.h"
#include "companion/storage/profile_base_directory.h"

#include <QFile>

namespace corvantic {

namespace {

using companion::detail::Android_companion_key;
using detail::report_error;

// A default-constructed spec fails, having neither a name nor a positive limit. `magic` is not
// looked at, because plain records have none; the secret functions test it themselves.
bool is_valid_request(Protected_profile_record_spec const& spec) noexcept
{
    return spec.file_name != nullptr && spec.maximum_file_bytes > 0;
}

bool has_keystore_key(Protected_profile_record_spec const& spec) noexcept
{
    return spec.keystore_key != -1;
}

// The cast checks nothing, so callers test has_keystore_key() first to keep -1 away from the
// keystore.
Android_companion_key keystore_key_of(Protected_profile_record_spec const& spec) noexcept
{
    return static_cast<Android_companion_key>(spec.keystore_key);
}

// Empty without a base directory.
QString record_directory(Protected_profile_record_spec const& spec, QString const& root)
{
    QString const base = profile_base_directory(spec.location, root);
    if (base.isEmpty())
        return {};
    // With base /p, directory name d and subdirectory a/b, the result is /p/d/a/b.
    QString directory = base + u'/' + companion_data_directory_name(spec.location);
    if (!spec.subdirectory.isEmpty())
        directory += u'/' + spec.subdirectory;
    return directory;
}

void report_unavailable_keystore(QString* error)
{
    report_error(error, QStringLiteral("protected secret storage is unavailable on this platform"));
}

} // namespace

QString protected_profile_record_path(
    Protected_profile_record_spec const& spec, QString const& root)
{
    if (!is_valid_request(spec))
        return {};
    QString const directory = record_directory(spec, root);
    if (directory.isEmpty())
        return {};
    return directory + u'/' + QString::fromLatin1(spec.file_name);
}

bool ensure_protected_profile_record_directory(
    Protected_profile_record_spec const& spec, QString const& root, QString* error)
{
    // Neither the file name nor the size limit is needed for this, so the spec is not validated
    // here; the read, write and removal functions do that before they call.
    QString const directory = record_directory(spec, root);
    if (directory.isEmpty()) {
        report_error(error, QStringLiteral("the profile data location is unavailable"));
        return false;
    }
    if (!detail::create_owner_only_directories(directory)) {
        report_error(
            error, QStringLiteral("could not create profile data directory %1").arg(directory));
        return false;
    }
    return true;
}

std::optional<QByteArray> read_protected_profile_record(
    Protected_profile_record_spec const& spec, QString const& root, QString* error)
{
    if (!is_valid_request(spec)) {
        report_error(error, QStringLiteral("profile record request is invalid"));
        return std::nullopt;
    }
    // A read creates the directory as well, so even a read that finds no file can leave a new
    // directory behind.
    if (!ensure_protected_profile_record_directory(spec, root, error))
        return std::nullopt;
    std::optional<QByteArray> bytes = detail::read_file_at_most(
        protected_profile_record_path(spec, root), spec.maximum_file_bytes, error);
    // Holds the limit whatever length came back, so a caller never receives more than
    // `maximum_file_bytes`.
    if (bytes && bytes->size() > spec.maximum_file_bytes) {
        report_error(error, QStringLiteral("profile record is too large"));
        return std::nullopt;
    }
    return bytes;
}

bool write_protected_profile_record_atomically(Protected_profile_record_spec const& spec,
    QByteArrayView bytes, QString const& root, QString* error)
{
    // Checked before the directory is created, so an oversized write changes nothing on disk. With
    // a limit of 16,384, a write of 16,385 bytes stops here.
    if (!is_valid_request(spec) || bytes.size() > spec.maximum_file_bytes) {
        report_error(error, QStringLiteral("profile record request is invalid"));
        return false;
    }
    if (!ensure_protected_profile_record_directory(spec, root, error))
        return false;
    return detail::write_owner_only_file_atomically(
        protected_profile_record_path(spec, root), bytes, error);
}

std::optional<QByteArray> read_protected_profile_secret(Protected_profile_record_spec const& spec,
    QByteArrayView context, QString const& root, QString* error,
    Protected_profile_read_failure* failure)
{
    // Reset before the first early return, so a slot reused from an earlier read does not keep its
    // old reason.
    if (failure)
        *failure = Protected_profile_read_failure::none;
    if (spec.magic == nullptr || context.isEmpty()) {
        report_error(error, QStringLiteral("protected secret request is invalid"));
        return std::nullopt;
    }
    std::optional<QByteArray> const envelope = read_protected_profile_record(spec, root, error);
    if (!envelope)
        return std::nullopt;
    if (!has_keystore_key(spec)) {
        // The local shared pointer keeps the protection alive until open() returns, even if the
        // installed one is replaced meanwhile.
        std::shared_ptr<Keyless_record_protection> const protection =
            installed_keyless_record_protection();
        if (!protection) {
            report_unavailable_keystore(error);
            return std::nullopt;
        }
        // This route is not given `failure`, which therefore stays at none; an error shows only in
        // the message and the empty result.
        return protection->open(spec, *envelope, context, error);
    }
    return companion::detail::decrypt_android_companion_secret(
        keystore_key_of(spec), *envelope, context, spec.maximum_secret_bytes, error, failure);
}

bool write_protected_profile_secret_atomically(Protected_profile_record_spec const& spec,
    QByteArrayView secret, QByteArrayView context, QString const& root, QString* error)
{
    // `maximum_secret_bytes` defaults to 0, so a spec that leaves it unset cannot store any
    // secret.
    if (spec.magic == nullptr || context.isEmpty() || secret.isEmpty()
        || secret.size() > spec.maximum_secret_bytes) {
        report_error(error, QStringLiteral("protected secret request is invalid"));
        return false;
    }
    // Sealing comes before the record file is touched, so a failed seal leaves the previous record
    // in place.
    std::optional<QByteArray> envelope;
    if (has_keystore_key(spec)) {
        envelope = companion::detail::encrypt_android_companion_secret(
            keystore_key_of(spec), secret, context, spec.maximum_file_bytes, error);
    } else if (std::shared_ptr<Keyless_record_protection> const protection =
                   installed_keyless_record_protection()) {
        envelope = protection->seal(spec, secret, context, error);
    } else {
        report_unavailable_keystore(error);
        return false;
    }
    if (!envelope)
        return false;
    // The plain write measures the envelope, not the secret, against `maximum_file_bytes`,
    // whichever route sealed it.
    return write_protected_profile_record_atomically(spec, *envelope, root, error);
}

bool remove_protected_profile_record(Protected_profile_record_spec const& spec, QString const& root,
    QString* error, Keystore_key_on_removal keystore_key)
{
    if (!is_valid_request(spec)) {
        report_error(error, QStringLiteral("profile record request is invalid"));
        return false;
    }
    if (!spec.subdirectory.isEmpty()
        && !ensure_protected_profile_record_directory(spec, root, error))
        return false;
    QString const path = protected_profile_record_path(spec, root);
    // The spec has passed validation, so an empty path can only mean that there is no base
    // directory.
    if (path.isEmpty()) {
        report_error(error, QStringLiteral("the profile data location is unavailable"));
        return false;
    }
    // The key goes first, so that a failed key removal leaves both the key and the file.
    if (keystore_key == Keystore_key_on_removal::remove && !spec.shares_keystore_key
        && has_keystore_key(spec)
        && !companion::detail::remove_android_companion_key(keystore_key_of(spec), error))
        return false;
    // If the key was removed above, a file left behind by a failure here can no longer be opened.
    if (QFile::exists(path) && !QFile::remove(path)) {
        report_error(error, QStringLiteral("could not remove protected profile record"));
        return false;
    }
    return true;
}

} // namespace corvantic
