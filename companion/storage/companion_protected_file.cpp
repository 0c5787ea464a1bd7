/*
 * Maps each long-lived companion file to a record description and forwards reads, writes and
 * removals to the protected-profile functions. A constant table indexed by the enum value supplies
 * names, limits, location and key. Each operation first builds its description with
 * companion_protected_file_spec, which also checks the identifier, so a bad request is refused
 * with a generic message before storage is touched; the path lookup returns an empty string
 * instead.
 */
#include "companion/storage/companion_protected_file.h"

#include "companion/storage/companion_identifier.h"
#include "companion/storage/detail/error_slot.h"
#include "companion/storage/keystore_secret_envelope.h"
#include "companion/storage/profile_base_directory.h"

#include <array>

namespace corvantic::companion {

namespace {

using corvantic::detail::report_error;
using detail::Android_companion_key;

// Short forms for the table's location column: A is the application's own local data directory, G
// the data directory shared between applications.
constexpr auto A = QStandardPaths::AppLocalDataLocation;
constexpr auto G = QStandardPaths::GenericDataLocation;

// `shared` marks a row whose keystore key belongs to another row: the paired client's capabilities
// and confirmation use the credential's key. Removing one of those two files must not take the key
// the credential still needs.
enum class Key_use : std::uint8_t { own, shared };

// The member order is the column order below, and trailing columns a row omits take the defaults.
// A null `magic` marks a plain record, which the secret functions refuse; -1 stays where a row
// names no keystore key.
struct Table_row {
    char const* file_name;
    std::int64_t maximum_file_bytes;
    QStandardPaths::StandardLocation location;
    char const* magic;
    std::int64_t maximum_secret_bytes;
    wchar_t const* description;
    std::int32_t keystore_key = -1;
    Key_use key_use = Key_use::own;
    char const* installation_directory = nullptr; // per-installation entries only
};

constexpr std::int32_t key(Android_companion_key value) noexcept
{
    return static_cast<std::int32_t>(value);
}

// Row order is the enum's numeric order: device_identity is 4 and takes the fifth row. A row
// inserted in the middle would give the later entries another file, so additions go at the end in
// both places. The file limit covers the stored form and the secret limit the bytes inside, so the
// first is larger in every row. The production rows repeat the magics of their counterparts and
// differ from them by file name alone.
constexpr std::array<Table_row, 25> table { {
    { "tls_identity.dpapi", 65'536, G, "CVTDP1", 49'152, L"Corvantic companion TLS identity" },
    { "account_identity_key.dpapi", 16'384, G, "CVAIK1", 1'024, nullptr },
    { "pairing_authority.dpapi", 131'072, G, "CVPAD1", 98'304,
        L"Corvantic companion pairing authority" },
    { "paired_device_replacement.dpapi", 16'384, G, "CVPDR1", 8'192,
        L"Corvantic paired device replacement" },
    { "device_identity.dpapi", 4'096, G, "CVPDI1", 1'024, L"Corvantic paired device identity", -1,
        Key_use::own, "device_identity" },
    { "local_permission-v1.dpapi", 8'192, G, "CVPLP1", 2'048,
        L"Corvantic paired device Local permission", -1, Key_use::own, "device_local_permission" },
    { "paired_device_names.dpapi", 65'536, G, "CVPDN1", 49'152, L"Corvantic paired device names" },
    { "paired_client_credential.dpapi", 16'384, A, "CVPCC1", 8'192,
        L"Corvantic paired companion credential",
        key(Android_companion_key::paired_client_credential) },
    { "paired_client_capabilities.dpapi", 32'768, A, "CVPCA1", 24'576,
        L"Corvantic paired companion capabilities",
        key(Android_companion_key::paired_client_credential), Key_use::shared },
    { "paired_client_confirmation.dpapi", 4'096, A, "CVPCF1", 1'024,
        L"Corvantic paired companion confirmation",
        key(Android_companion_key::paired_client_credential), Key_use::shared },
    { "relay_paired_device.dpapi", 32'768, A, "CVRPD1", 24'576, L"Corvantic Relay paired device",
        key(Android_companion_key::relay_paired_device) },
    { "relay_installation_identity.dpapi", 4'096, A, "CVRID1", 128,
        L"Corvantic Relay installation identity",
        key(Android_companion_key::relay_installation_identity) },
    { "desktop_account_session.dpapi", 24'576, A, "CVDAS1", 16'384,
        L"Corvantic desktop Account session" },
    { "desktop_relay_routes.dpapi", 65'536, G, "CVDRR1", 49'152,
        L"Corvantic desktop Relay routes" },
    { "desktop_relay_device_identities.dpapi", 65'536, G, "CVDRI1", 49'152,
        L"Corvantic desktop Relay device identities" },
    { "production_desktop_account_session.dpapi", 24'576, A, "CVDAS1", 16'384,
        L"Corvantic desktop Account session" },
    { "production_desktop_relay_routes.dpapi", 65'536, G, "CVDRR1", 49'152,
        L"Corvantic desktop Relay routes" },
    { "production_desktop_relay_device_identities.dpapi", 65'536, G, "CVDRI1", 49'152,
        L"Corvantic desktop Relay device identities" },
    { "credential_activation.dpapi", 8'192, G, "CVPAC1", 1'024,
        L"Corvantic paired credential activation", -1, Key_use::own, "credential_activation" },
    { "private_lan_locator_state.dpapi", 4'096, A, "CVPLS1", 2'048,
        L"Corvantic private LAN locator state" },
    { "private_lan_discovery_state-v1.dpapi", 8'192, A, "CVPDS1", 2'048,
        L"Corvantic private LAN discovery state" },
    { "private_lan_additional_interfaces-v1.dpapi", 65'536, A, "CVPLI1", 32'768,
        L"Corvantic additional private LAN interfaces" },
    { "session_provenance.json", 67'108'864, G, nullptr, 0, nullptr },
    { "session_provider_binding-v1.json", 67'108'864, G, nullptr, 0, nullptr },
    { "session_resume_record-v1.json", 67'108'864, G, nullptr, 0, nullptr },
} };

// A per-installation directory is a nested profile root with the standard layout inside:
// "<kind>/<id>/Sembranova/Corvantic/companion".
QString installation_subdirectory(char const* kind, QString const& id)
{
    // The inner layout is fixed to GenericDataLocation, which agrees with the table: each row that
    // names an installation directory also uses G.
    return QString::fromLatin1(kind) + u'/' + id + u'/'
        + companion_data_directory_name(QStandardPaths::GenericDataLocation);
}

void report_invalid_file_request(QString* error)
{
    report_error(error, QStringLiteral("companion file request is invalid"));
}

void report_invalid_secret_request(QString* error)
{
    report_error(error, QStringLiteral("protected secret request is invalid"));
}

} // namespace

std::optional<Protected_profile_record_spec> companion_protected_file_spec(
    Companion_protected_file file, QString const& id)
{
    auto const index = static_cast<std::int32_t>(file);
    // The enum type can hold any std::int32_t, so the range is tested here, with negative values
    // caught before the conversion to an unsigned index. 24 is the last value accepted.
    if (index < 0 || static_cast<std::size_t>(index) >= table.size())
        return std::nullopt;
    Table_row const& row = table[static_cast<std::size_t>(index)];
    bool const per_installation = row.installation_directory != nullptr;
    // An identifier must be present exactly when the entry is per installation. A superfluous one
    // is refused, since ignoring it would lead different identifiers to the same file:
    // tls_identity with a UUID gives nothing, and so does device_identity without one.
    if (per_installation ? !is_canonical_companion_identifier(id) : !id.isEmpty())
        return std::nullopt;

    Protected_profile_record_spec spec;
    spec.file_name = row.file_name;
    spec.maximum_file_bytes = row.maximum_file_bytes;
    spec.location = row.location;
    if (per_installation)
        spec.subdirectory = installation_subdirectory(row.installation_directory, id);
    spec.magic = row.magic;
    spec.maximum_secret_bytes = row.maximum_secret_bytes;
    spec.description = row.description;
    spec.keystore_key = row.keystore_key;
    spec.shares_keystore_key = row.key_use == Key_use::shared;
    return spec;
}

QString companion_protected_file_path(
    Companion_protected_file file, QString const& root, QString const& id)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    return spec ? protected_profile_record_path(*spec, root) : QString();
}

bool ensure_companion_protected_file_directory(
    Companion_protected_file file, QString const& root, QString* error, QString const& id)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    if (!spec) {
        report_invalid_file_request(error);
        return false;
    }
    return ensure_protected_profile_record_directory(*spec, root, error);
}

std::optional<QByteArray> read_companion_protected_file(
    Companion_protected_file file, QString const& root, QString* error, QString const& id)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    if (!spec) {
        report_invalid_file_request(error);
        return std::nullopt;
    }
    return read_protected_profile_record(*spec, root, error);
}

bool write_companion_protected_file_atomically(Companion_protected_file file, QByteArrayView bytes,
    QString const& root, QString* error, QString const& id)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    // The limit is inclusive and tested before anything is written: tls_identity takes 65'536
    // bytes and refuses 65'537.
    if (!spec || bytes.size() > spec->maximum_file_bytes) {
        report_invalid_file_request(error);
        return false;
    }
    return write_protected_profile_record_atomically(*spec, bytes, root, error);
}

std::optional<QByteArray> read_companion_protected_secret(Companion_protected_file file,
    QByteArrayView context, QString const& root, QString* error, QString const& id,
    Protected_profile_read_failure* failure)
{
    // Reset before the first return so that no stale value survives. A refused request therefore
    // yields nothing with `failure` at none, and the caller has to go by the returned optional.
    if (failure)
        *failure = Protected_profile_read_failure::none;
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    if (!spec || spec->magic == nullptr || context.isEmpty()) {
        report_invalid_secret_request(error);
        return std::nullopt;
    }
    return read_protected_profile_secret(*spec, context, root, error, failure);
}

bool write_companion_protected_secret_atomically(Companion_protected_file file,
    QByteArrayView secret, QByteArrayView context, QString const& root, QString* error,
    QString const& id)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    // This limit applies to the secret, not to the file: device_identity takes up to 1'024 secret
    // bytes, though its file may reach 4'096. `spec` is tested first because the other conditions
    // read through it.
    if (!spec || spec->magic == nullptr || context.isEmpty() || secret.isEmpty()
        || secret.size() > spec->maximum_secret_bytes) {
        report_invalid_secret_request(error);
        return false;
    }
    return write_protected_profile_secret_atomically(*spec, secret, context, root, error);
}

bool remove_companion_protected_file(Companion_protected_file file, QString const& root,
    QString* error, QString const& id, Keystore_key_on_removal keystore_key)
{
    std::optional<Protected_profile_record_spec> const spec =
        companion_protected_file_spec(file, id);
    if (!spec) {
        report_invalid_file_request(error);
        return false;
    }
    // The description carries the row's shares_keystore_key flag along with the caller's choice,
    // so the removal can tell a shared key from one the entry owns.
    return remove_protected_profile_record(*spec, root, error, keystore_key);
}

} // namespace corvantic::companion
