/*
 * Validates the repository collection of the "repositories.read" capability and builds its
 * envelope. A replacement payload is checked from the outside in: its members and server time, the
 * capability envelope and its state, then the records in order. A record first passes its own
 * checks and then goes to Record_collection_check, which compares it with the records before it
 * and depends on its fields having the right types. The first failure ends decoding with an error
 * and no value; on success the records are passed on as the JSON array that came in.
 */
#include "companion/protocol/repository/repository_collection.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/repository/repository_fields.h"

#include <QHash>
#include <QLatin1StringView>
#include <QSet>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::collection_reader;
using repository_fields::maximum_json_safe_integer;

constexpr auto repositories_read_name = "repositories.read"_L1;
constexpr int repositories_read_version = 3;
constexpr qsizetype maximum_repository_records = 32'768;
constexpr std::int64_t maximum_active_sessions = 32'768;
constexpr std::int64_t identity_units = 36;
constexpr std::int64_t short_text_bound = 256;
constexpr std::int64_t collection_error_bound = 1'024;
constexpr std::int64_t path_display_units = 262'144;
constexpr std::int64_t path_display_bytes = 1'024;

// Records are held to exactly this set, so a name added here becomes one that senders must supply.
constexpr std::array<char const*, 14> record_members {
    "repository_id",
    "worktree_family_id",
    "canonical_worktree_name",
    "is_canonical_worktree",
    "name",
    "repository_path_display",
    "repository_path_complete",
    "repository_path_utf8_bytes",
    "vcs_status",
    "changed_count",
    "untracked_count",
    "current_branch",
    "default_branch",
    "active_session_count",
};

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// A display text and whether it is the whole path: the byte count is the whole path's, so it
// equals the display's when complete and exceeds it when cut short.
Protocol_error validate_repository_path_summary(QJsonObject const& record, QString const& path)
{
    QString display;
    if (Protocol_error error = collection_reader.string(record, "repository_path_display", path,
            true, path_display_units, path_display_bytes, &display);
        !error.ok())
        return error;
    bool complete = false;
    if (Protocol_error error =
            collection_reader.boolean(record, "repository_path_complete", path, &complete);
        !error.ok())
        return error;
    std::int64_t path_bytes = 0;
    if (Protocol_error error = collection_reader.integer(
            record, "repository_path_utf8_bytes", path, 0, maximum_json_safe_integer, &path_bytes);
        !error.ok())
        return error;
    // The count is in UTF-8 bytes, not QString units: "é" is one unit but two bytes.
    std::int64_t const display_bytes = detail::utf8_length(display);
    // For a display of 4 bytes, a complete path must report exactly 4 and a shortened one at least
    // 5.
    if (complete ? path_bytes != display_bytes : path_bytes <= display_bytes)
        return failure(Protocol_error_code::invalid_message,
            member_path(path, "repository_path_utf8_bytes"),
            QStringLiteral("summary completeness does not match its byte count"));
    return {};
}

// A count member: null while unknown, read as -1.
Protocol_error read_optional_count(
    QJsonObject const& record, char const* key, QString const& path, std::int64_t& count)
{
    // Set before the null test, so a null member leaves -1 behind. The reader accepts nothing
    // below 0, so -1 can't come from a number. A missing member is undefined rather than null and
    // goes on to the reader.
    count = -1;
    if (record.value(QLatin1StringView(key)).isNull())
        return {};
    return collection_reader.integer(record, key, path, 0, maximum_json_safe_integer, &count);
}

QLatin1StringView expected_vcs_status(std::int64_t changed, std::int64_t untracked)
{
    // One positive count is enough: 2 changed files with the untracked count unknown still means
    // changes.
    if (changed > 0 || untracked > 0)
        return "contains-changes"_L1;
    // Clean needs both counts known. A changed count of 0 with an untracked count of -1 falls
    // through to unknown.
    if (changed == 0 && untracked == 0)
        return "clean"_L1;
    return "unknown"_L1;
}

Protocol_error validate_vcs_status(QJsonObject const& record, QString const& path)
{
    QString status;
    if (Protocol_error error = collection_reader.string(
            record, "vcs_status", path, false, short_text_bound, short_text_bound, &status);
        !error.ok())
        return error;
    // Only the vocabulary is checked here; validate_change_counts compares the status with the
    // counts. A misspelled status is therefore reported as out of range and not as a mismatch.
    if (status != "unknown"_L1 && status != "clean"_L1 && status != "contains-changes"_L1)
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "vcs_status"),
            QStringLiteral("vcs_status is outside the repository vocabulary"));
    return {};
}

// The status must say what the counts it is shown with say.
Protocol_error validate_change_counts(QJsonObject const& record, QString const& path)
{
    std::int64_t changed = -1;
    std::int64_t untracked = -1;
    if (Protocol_error error = read_optional_count(record, "changed_count", path, changed);
        !error.ok())
        return error;
    if (Protocol_error error = read_optional_count(record, "untracked_count", path, untracked);
        !error.ok())
        return error;
    // The status is read without a type test because validate_vcs_status has already accepted it
    // for this record.
    if (record.value("vcs_status"_L1).toString() != expected_vcs_status(changed, untracked))
        return failure(Protocol_error_code::invalid_message, member_path(path, "vcs_status"),
            QStringLiteral("repository status does not match its known counts"));
    return {};
}

Protocol_error validate_record_identity(QJsonObject const& record, QString const& path)
{
    QString repository_id;
    if (Protocol_error error = collection_reader.string(
            record, "repository_id", path, false, identity_units, short_text_bound, &repository_id);
        !error.ok())
        return error;
    // The reader bounds the length only, so the UUID form needs its own test.
    if (!is_canonical_identity(repository_id))
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "repository_id"),
            QStringLiteral("field must be a canonical identity"));
    return {};
}

// The worktree family members; metadata without a family identity is refused.
Protocol_error validate_worktree_family(QJsonObject const& record, QString const& path)
{
    QString family_id;
    if (Protocol_error error = collection_reader.string(
            record, "worktree_family_id", path, true, identity_units, short_text_bound, &family_id);
        !error.ok())
        return error;
    if (!family_id.isEmpty() && !is_canonical_identity(family_id))
        return failure(Protocol_error_code::field_out_of_range,
            member_path(path, "worktree_family_id"),
            QStringLiteral("field must be empty or a canonical identity"));
    // With a family the name is read with the same flag as the record's own name; without one it
    // is read with the flag used for the branch names.
    QString canonical_name;
    if (Protocol_error error = collection_reader.string(record, "canonical_worktree_name", path,
            family_id.isEmpty(), short_text_bound, short_text_bound, &canonical_name);
        !error.ok())
        return error;
    bool is_canonical = false;
    if (Protocol_error error =
            collection_reader.boolean(record, "is_canonical_worktree", path, &is_canonical);
        !error.ok())
        return error;
    // Both members have to be read before this test. The error names the record and not a member,
    // since either the flag or the name can be the cause.
    if (family_id.isEmpty() && (is_canonical || !canonical_name.isEmpty()))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("worktree metadata requires a family identity"));
    return {};
}

// What the records of one worktree family must agree on.
struct Worktree_family {
    // Taken from the first record of the family; later records must repeat it.
    QString canonical_worktree_name;
    // Set by the first record marked canonical. A family in which no record is marked is accepted.
    bool has_canonical_checkout = false;
};

// Checks, across the array, what no single record can: unique identities and agreeing families.
class Record_collection_check {
public:
    explicit Record_collection_check(qsizetype record_count)
    {
        // validate_records bounds the record count before it creates this object, so the
        // reservation is bounded too.
        m_repository_ids.reserve(record_count);
    }

    // The record must have passed validate_repository_record: the reads here turn a member of the
    // wrong type into empty text or false without an error. Records are compared with earlier ones
    // only, so a conflict is reported at the later record.
    Protocol_error add(QJsonObject const& record, QString const& record_path)
    {
        QString const repository_id = record.value("repository_id"_L1).toString();
        if (m_repository_ids.contains(repository_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(record_path, "repository_id"),
                QStringLiteral("repository_id must not be repeated"));
        m_repository_ids.insert(repository_id);
        QString const family_id = record.value("worktree_family_id"_L1).toString();
        // Records without a family are not compared with each other, so there may be many of them.
        if (family_id.isEmpty())
            return {};
        return add_to_family(record, record_path, family_id);
    }

private:
    Protocol_error add_to_family(
        QJsonObject const& record, QString const& record_path, QString const& family_id)
    {
        QString const canonical_name = record.value("canonical_worktree_name"_L1).toString();
        auto family = m_families.find(family_id);
        if (family == m_families.end()) {
            // insert returns an iterator to the new entry, so the checkout test below treats the
            // first record of a family like later ones.
            family = m_families.insert(family_id, Worktree_family { canonical_name, false });
        } else if (family->canonical_worktree_name != canonical_name) {
            return failure(Protocol_error_code::invalid_message,
                member_path(record_path, "canonical_worktree_name"),
                QStringLiteral("worktree family canonical names must agree"));
        }
        // The name has been compared by this point, so records that aren't canonical must agree on
        // it too.
        if (!record.value("is_canonical_worktree"_L1).toBool())
            return {};
        // If the second and third records of a family are both marked, the second sets the flag
        // and the third is refused.
        if (family->has_canonical_checkout)
            return failure(Protocol_error_code::invalid_message,
                member_path(record_path, "is_canonical_worktree"),
                QStringLiteral("worktree family has multiple canonical checkouts"));
        // The iterator refers to the entry in the map, so the change is there for the next record
        // of the family.
        family->has_canonical_checkout = true;
        return {};
    }

    QSet<QString> m_repository_ids;
    QHash<QString, Worktree_family> m_families;
};

Protocol_error validate_records(QJsonArray const& records)
{
    QString const records_path = QStringLiteral("records");
    // Tested before memory is reserved or a record is read. Exactly 32,768 records are still
    // accepted.
    if (records.size() > maximum_repository_records)
        return failure(Protocol_error_code::collection_limit_exceeded, records_path,
            QStringLiteral("repository collection exceeds its record bound"));
    // Created anew for each call, so identities and families from one collection don't affect the
    // next.
    Record_collection_check collection(records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString const record_path = item_path(records_path, i);
        QJsonValue const item = records.at(i);
        // Without this test toObject would turn a number or text into an empty object, and the
        // error would blame the record's members instead of its type.
        if (!item.isObject())
            return failure(Protocol_error_code::invalid_field_type, record_path,
                QStringLiteral("repository record must be an object"));
        QJsonObject const record = item.toObject();
        // This must run before collection.add, which relies on the member types checked here.
        if (Protocol_error error =
                validate_repository_record(record, record_path, repositories_read_version);
            !error.ok())
            return error;
        if (Protocol_error error = collection.add(record, record_path); !error.ok())
            return error;
    }
    return {};
}

Repository_capability_decode_result decode_failure(Protocol_error error)
{
    // The time is zero here; decode_repository_replacement_payload replaces it once it has read a
    // valid one.
    return { std::nullopt, std::move(error), 0 };
}

} // namespace

bool is_repositories_read_version_supported(int version) noexcept
{
    // Only the exact version counts: 2 and 4 are both refused, with no fallback to an older form.
    return version == repositories_read_version;
}

QJsonObject repository_capability_envelope(Repository_collection_state const& state, int version)
{
    // The three members are the ones decode_repository_capability_value requires. The version is
    // written as given, so a version other than 3 produces an envelope that the decoder refuses.
    return QJsonObject {
        { u"name"_s, repositories_read_name },
        { u"version"_s, version },
        { u"state"_s,
            QJsonObject { { u"loading"_s, state.loading }, { u"error"_s, state.error } } },
    };
}

Protocol_error validate_repository_collection_state(QJsonObject const& state, QString const& path)
{
    if (!has_exactly_members(state, std::array { "loading", "error" }))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository collection state has an invalid schema"));
    // No target is passed because only the type matters here; the decoder reads the value again
    // after this check.
    if (Protocol_error error = collection_reader.boolean(state, "loading", path, nullptr);
        !error.ok())
        return error;
    return collection_reader.string(
        state, "error", path, true, collection_error_bound, collection_error_bound);
}

Protocol_error validate_repository_record(
    QJsonObject const& record, QString const& path, int version)
{
    // The version comes first because the member set below belongs to this version alone.
    if (version != repositories_read_version)
        return failure(Protocol_error_code::unknown_capability, path,
            QStringLiteral("repository capability version is unsupported"));
    // The exact member set is settled before the values, so a record with an extra member fails
    // even if all its values are valid.
    if (!has_exactly_members(record, record_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository record has an invalid schema"));
    if (Protocol_error error = validate_record_identity(record, path); !error.ok())
        return error;
    if (Protocol_error error = validate_worktree_family(record, path); !error.ok())
        return error;
    if (Protocol_error error = collection_reader.string(
            record, "name", path, false, short_text_bound, short_text_bound);
        !error.ok())
        return error;
    if (Protocol_error error = validate_repository_path_summary(record, path); !error.ok())
        return error;
    if (Protocol_error error = validate_vcs_status(record, path); !error.ok())
        return error;
    // The branch names are checked as text of bounded length and aren't compared with each other.
    for (char const* key : { "current_branch", "default_branch" }) {
        if (Protocol_error error = collection_reader.string(
                record, key, path, true, short_text_bound, short_text_bound);
            !error.ok())
            return error;
    }
    // This has to follow validate_vcs_status; otherwise a status that isn't text would be reported
    // as not matching the counts.
    if (Protocol_error error = validate_change_counts(record, path); !error.ok())
        return error;
    return collection_reader.integer(
        record, "active_session_count", path, 0, maximum_active_sessions, nullptr);
}

Repository_capability_decode_result decode_repository_capability_value(
    QJsonValue const& capability, QJsonArray const& records, int version, QString const& path)
{
    auto const header = decode_capability_envelope_header(capability, path);
    if (!header.header)
        return decode_failure(header.error);
    // The envelope and the caller must agree, and both must say 3. An envelope of 3 with a
    // caller's version of 2 is refused, and so are 2 and 2.
    if (header.header->name != repositories_read_name || header.header->version != version
        || version != repositories_read_version)
        return decode_failure(failure(Protocol_error_code::unknown_capability, path,
            QStringLiteral("repository capability name/version is unsupported")));
    QJsonObject const envelope = capability.toObject();
    // The header accounts for name and version, so a count of three that includes state leaves no
    // room for another member.
    if (envelope.size() != 3 || !envelope.contains("state"_L1))
        return decode_failure(failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository capability envelope has an invalid schema")));
    QJsonValue const state = envelope.value("state"_L1);
    if (!state.isObject())
        return decode_failure(failure(Protocol_error_code::invalid_field_type,
            member_path(path, "state"), QStringLiteral("repository state must be an object")));
    QJsonObject const state_object = state.toObject();
    // The state is checked before the records, so a bad one is reported without walking the whole
    // array.
    if (Protocol_error error =
            validate_repository_collection_state(state_object, member_path(path, "state"));
        !error.ok())
        return decode_failure(std::move(error));
    if (Protocol_error error = validate_records(records); !error.ok())
        return decode_failure(std::move(error));
    // toBool and toString can't hide a wrong type here, because the state check has already
    // accepted both members.
    Repository_capability_value value { state_object.value("loading"_L1).toBool(),
        state_object.value("error"_L1).toString(), records };
    // The capability envelope carries no time, so a caller that uses this function directly gets
    // 0.
    return { std::move(value), Protocol_error {}, 0 };
}

Repository_capability_decode_result decode_repository_replacement_payload(
    QJsonObject const& payload, int version, QString const& path)
{
    if (!has_exactly_members(
            payload, std::array { "server_time_ms", "capability", "repositories" }))
        return decode_failure(failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository replacement has an invalid schema")));
    std::int64_t server_time_ms = 0;
    if (Protocol_error error = collection_reader.integer(
            payload, "server_time_ms", path, 0, maximum_json_safe_integer, &server_time_ms);
        !error.ok())
        return decode_failure(std::move(error));
    QJsonValue const repositories = payload.value("repositories"_L1);
    // toArray would turn another type into an empty array, and the payload would then pass as a
    // collection with no repositories.
    if (!repositories.isArray())
        return decode_failure(failure(Protocol_error_code::invalid_field_type,
            member_path(path, "repositories"), QStringLiteral("repositories must be an array")));
    Repository_capability_decode_result result =
        decode_repository_capability_value(payload.value("capability"_L1), repositories.toArray(),
            version, member_path(path, "capability"));
    // The time is also set when the capability or records were refused, so a time above zero
    // doesn't mean that decoding succeeded.
    result.server_time_ms = server_time_ms;
    return result;
}

} // namespace corvantic::companion
