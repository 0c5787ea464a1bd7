/*
 * Maps each fixed record to a spec and forwards its operations to the protected-record functions,
 * which do the file and secret work. Every forwarding function looks the spec up first and goes no
 * further without one. Only the account identity key has a `magic`, so the secret functions refuse
 * the three session records, which are read and written as plain bytes.
 */
#include "companion/storage/profile_record.h"

#include "companion/storage/protected_profile_record.h"

namespace corvantic {

namespace {

// 64 MiB, as 64 * 1,024 * 1,024. A write of exactly this size passes the limit check; one byte
// more is refused.
constexpr std::int64_t session_record_bytes = 67'108'864;

Protected_profile_record_spec session_record(char const* file_name)
{
    // `subdirectory` stays empty, so the session files lie side by side in the companion data
    // directory.
    Protected_profile_record_spec spec;
    spec.file_name = file_name;
    spec.maximum_file_bytes = session_record_bytes;
    spec.location = QStandardPaths::GenericDataLocation;
    return spec;
}

} // namespace

std::optional<Protected_profile_record_spec> profile_record_spec(Profile_record record)
{
    switch (record) {
    case Profile_record::account_identity_key: {
        // `keystore_key` stays -1, so this secret is sealed and opened by the installed keyless
        // protection. The secret may have 1,024 bytes; the larger file limit applies to its whole
        // envelope.
        Protected_profile_record_spec spec;
        spec.file_name = "account_identity_key.dpapi";
        spec.maximum_file_bytes = 16'384;
        spec.location = QStandardPaths::GenericDataLocation;
        spec.magic = "CVAIK1";
        spec.maximum_secret_bytes = 1'024;
        spec.description = L"Corvantic companion account identity key";
        spec.account_key_flag = true;
        return spec;
    }
    case Profile_record::session_provenance:
        return session_record("session_provenance.json");
    case Profile_record::session_provider_binding:
        return session_record("session_provider_binding-v1.json");
    case Profile_record::session_resume_record:
        return session_record("session_resume_record-v1.json");
    }
    // Reached only by a value cast from outside the enumeration. Without a default case, compilers
    // can warn when a new enumerator is not handled above.
    return std::nullopt;
}

QString profile_record_path(Profile_record record, QString const& root)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    return spec ? protected_profile_record_path(*spec, root) : QString();
}

std::optional<QByteArray> read_profile_record(
    Profile_record record, QString const& root, QString* error)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    if (!spec)
        return std::nullopt;
    return read_protected_profile_record(*spec, root, error);
}

bool write_profile_record_atomically(
    Profile_record record, QByteArrayView bytes, QString const& root, QString* error)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    // The && stops before `*spec` is evaluated, so an empty optional is never dereferenced.
    return spec && write_protected_profile_record_atomically(*spec, bytes, root, error);
}

bool ensure_profile_record_directory(Profile_record record, QString const& root, QString* error)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    return spec && ensure_protected_profile_record_directory(*spec, root, error);
}

std::optional<QByteArray> read_profile_protected_secret(
    Profile_record record, QByteArrayView context, QString const& root, QString* error)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    if (!spec)
        return std::nullopt;
    return read_protected_profile_secret(*spec, context, root, error);
}

bool write_profile_protected_secret_atomically(Profile_record record, QByteArrayView secret,
    QByteArrayView context, QString const& root, QString* error)
{
    std::optional<Protected_profile_record_spec> const spec = profile_record_spec(record);
    return spec && write_protected_profile_secret_atomically(*spec, secret, context, root, error);
}

} // namespace corvantic
