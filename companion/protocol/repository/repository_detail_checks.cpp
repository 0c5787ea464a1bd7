/*
 * Holds the checks that several repository payloads share: the common head, the repository
 * identity with its generation, the read state, the detail capability and Git object IDs. Those
 * whose outcome the caller needs return a small value or an error; the others return just an
 * error. The callers use these values for rules that span members, such as whether a list has to
 * be empty.
 */
#include "companion/protocol/repository/repository_detail_checks.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/repository/repository_fields.h"

#include <QLatin1StringView>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::detail_reader;

constexpr std::int64_t generation_bound = 256;
constexpr std::int64_t read_error_bound = 4'096;
constexpr std::int64_t git_object_id_bound = 64;

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

} // namespace

// Checks the time, then the capability, then the identity, so a payload of an unsupported version
// is refused before its repository is looked at. The member set is the caller's job and should be
// checked beforehand.
Result<Repository_interest, Protocol_error> validate_repository_payload_head(
    QJsonObject const& payload, int version, QString const& path)
{
    if (Protocol_error error = detail_reader.integer(payload, "server_time_ms", path, 0,
            repository_fields::maximum_json_safe_integer, nullptr);
        !error.ok())
        return error;
    if (Protocol_error error = validate_repository_detail_capability(
            payload.value("capability"_L1), version, member_path(path, "capability"));
        !error.ok())
        return error;
    return validate_repository_interest(payload, path);
}

// Tells the caller only whether the repository is null. The generation is checked but not handed
// back, and it is required even beside a null repository_id.
Result<Repository_interest, Protocol_error> validate_repository_interest(
    QJsonObject const& object, QString const& path)
{
    QJsonValue const repository_id = object.value("repository_id"_L1);
    // A missing member reads as undefined, which is neither string nor null, so it fails here;
    // only an explicit null means no repository.
    if (!repository_id.isString() && !repository_id.isNull())
        return failure(Protocol_error_code::invalid_field_type, member_path(path, "repository_id"),
            QStringLiteral("repository_id must be a string or null"));
    if (repository_id.isString() && !is_canonical_identity(repository_id.toString()))
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "repository_id"),
            QStringLiteral("repository_id must be a canonical identity"));
    QString generation;
    if (Protocol_error error = detail_reader.string(
            object, "generation", path, false, generation_bound, generation_bound, &generation);
        !error.ok())
        return error;
    // The text itself must be canonical: a number parser alone would take " 7", "+7" or "07".
    auto const value = parse_canonical_decimal(generation);
    // Zero parses as canonical but is refused, so generations start at "1".
    if (!value || *value == 0)
        return failure(Protocol_error_code::invalid_decimal_sequence,
            member_path(path, "generation"),
            QStringLiteral("generation must be canonical decimal"));
    return Repository_interest { repository_id.isNull() };
}

// Ready means neither loading nor failed. A state with an error text is still valid: it gives a
// result that is not ready rather than an error.
Result<Repository_read_state, Protocol_error> validate_repository_read_state(
    QJsonValue const& value, QString const& path)
{
    QJsonObject const state = value.toObject();
    // A value that is not an object converts to an empty one, so its type is tested as well as its
    // members.
    if (!value.isObject() || !has_exactly_members(state, std::array { "loading", "error" }))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository read state has an invalid schema"));
    bool loading = false;
    if (Protocol_error error = detail_reader.boolean(state, "loading", path, &loading); !error.ok())
        return error;
    QString error_text;
    if (Protocol_error error = detail_reader.string(
            state, "error", path, true, read_error_bound, read_error_bound, &error_text);
        !error.ok())
        return error;
    // Loading with an empty error passes, as does an error text without loading; only both
    // together fail.
    if (loading && !error_text.isEmpty())
        return failure(Protocol_error_code::invalid_message, member_path(path, "error"),
            QStringLiteral("loading and error states are mutually exclusive"));
    // For example, loading false with an empty error is ready, while loading false with "disk
    // full" is not.
    return Repository_read_state { !loading && error_text.isEmpty() };
}

// Both the version passed in and the one in the object must be supported. Checking only the object
// would let a payload through when the caller's version is unsupported.
Protocol_error validate_repository_detail_capability(
    QJsonValue const& value, int version, QString const& path)
{
    auto const header = decode_capability_envelope_header(value, path);
    if (!header.header)
        return header.error;
    // The size test refuses any member besides name and version.
    if (value.toObject().size() != 2 || header.header->name != u"repository_detail.read"
        || !repository_detail_version_supported(version)
        || !repository_detail_version_supported(header.header->version))
        return failure(Protocol_error_code::unknown_capability, path,
            QStringLiteral("repository-detail capability is unsupported"));
    return {};
}

// The key is a parameter so that the error path names the member that was read.
Protocol_error validate_git_object_id(
    QJsonObject const& object, char const* key, QString const& path)
{
    QString object_id;
    if (Protocol_error error = detail_reader.string(
            object, key, path, false, git_object_id_bound, git_object_id_bound, &object_id);
        !error.ok())
        return error;
    // The reader only sets an upper limit, so the exact lengths are tested here: 40 digits for
    // SHA-1 and 64 for SHA-256. An abbreviated ID of 12 digits fails, as does one of 50.
    if ((object_id.size() != 40 && object_id.size() != 64) || !is_lowercase_hex(object_id))
        return failure(Protocol_error_code::field_out_of_range, member_path(path, key),
            QStringLiteral("Git object ID must be lowercase hexadecimal"));
    return {};
}

} // namespace corvantic::companion
