/*
 * Checks two kinds of payload: a list of commits and the full message of a single commit. Each
 * check returns the first error it meets, with the path of the offending member, or an empty error
 * when all passes. For a list, the member set is checked first, then the payload head, the read
 * state, the counts and each commit, and last whether these agree with one another. Later steps
 * lean on earlier ones, for example by reading "oid" again without a type check, so the order
 * matters.
 */
#include "companion/protocol/repository/repository_commits.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/repository/repository_detail_checks.h"
#include "companion/protocol/repository/repository_fields.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QSet>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::detail_reader;
using repository_fields::maximum_json_safe_integer;

// Bounds both the searched count and the array length, and is the exact value both must have in a
// truncated list.
constexpr qsizetype maximum_commits = 500;
constexpr std::int64_t git_object_id_bound = 64;
// Shorter prefixes are refused even when they match: "3fa" fails, "3fa9" can pass.
constexpr qsizetype minimum_short_oid = 4;
constexpr std::int64_t author_units = 256;
constexpr std::int64_t author_bytes = 1'024;
constexpr std::int64_t commit_text_bound = 4'096;
constexpr std::int64_t full_message_bound = 261'120; // 255 KiB
// Compared with both the version passed in and the one inside the capability object, so raising it
// changes what is accepted on both sides.
constexpr int commit_message_version = 1;

constexpr std::array<char const*, 8> commits_payload_members {
    "server_time_ms",
    "capability",
    "repository_id",
    "generation",
    "commits_state",
    "searched_commit_count",
    "truncated",
    "commits",
};

constexpr std::array<char const*, 6> commit_members {
    "oid",
    "short_oid",
    "author",
    "committed_at_ms",
    "subject",
    "refs",
};

constexpr std::array<char const*, 5> commit_message_members {
    "capability",
    "repository_id",
    "generation",
    "oid",
    "full_message",
};

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// Expects "oid" to have passed validate_git_object_id already, since it is read here without a
// check of its own. With an oid that begins "3fa9c1", the short form "3fa9" passes and "3fa8"
// fails. The full oid also counts as its own prefix.
Protocol_error validate_short_oid(QJsonObject const& commit, QString const& path)
{
    QString short_oid;
    if (Protocol_error error = detail_reader.string(
            commit, "short_oid", path, false, git_object_id_bound, git_object_id_bound, &short_oid);
        !error.ok())
        return error;
    if (short_oid.size() < minimum_short_oid || !is_lowercase_hex(short_oid)
        || !commit.value("oid"_L1).toString().startsWith(short_oid, Qt::CaseSensitive))
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "short_oid"),
            QStringLiteral("short_oid must be a lowercase prefix of oid"));
    return {};
}

// Checks one record on its own; repeats across records are left to validate_commits. The exact
// member set comes first, so a record with an extra or missing member fails as a whole before its
// fields are read.
Protocol_error validate_commit(QJsonValue const& item, QString const& path)
{
    if (!item.isObject())
        return failure(Protocol_error_code::invalid_field_type, path,
            QStringLiteral("commit record must be an object"));
    QJsonObject const commit = item.toObject();
    if (!has_exactly_members(commit, commit_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("commit record has an invalid schema"));
    if (Protocol_error error = validate_git_object_id(commit, "oid", path); !error.ok())
        return error;
    // Must follow the oid check, because the prefix comparison uses that value.
    if (Protocol_error error = validate_short_oid(commit, path); !error.ok())
        return error;
    if (Protocol_error error =
            detail_reader.string(commit, "author", path, true, author_units, author_bytes);
        !error.ok())
        return error;
    // The lower bound of 0 refuses negative times. The value is only checked, so no output is
    // asked for.
    if (Protocol_error error = detail_reader.integer(
            commit, "committed_at_ms", path, 0, maximum_json_safe_integer, nullptr);
        !error.ok())
        return error;
    for (char const* key : { "subject", "refs" }) {
        if (Protocol_error error =
                detail_reader.string(commit, key, path, true, commit_text_bound, commit_text_bound);
            !error.ok())
            return error;
    }
    return {};
}

// Walks the records in the order received and stops at the first bad one. The order itself is not
// checked. The caller has already limited the array to 500 records, which also bounds the memory
// reserved for the set.
Protocol_error validate_commits(QJsonArray const& commits, QString const& path)
{
    QSet<QString> object_ids;
    object_ids.reserve(commits.size());
    for (qsizetype i = 0; i < commits.size(); ++i) {
        QString const commit_path = item_path(path, i);
        if (Protocol_error error = validate_commit(commits.at(i), commit_path); !error.ok())
            return error;
        // Safe to read without checks, as validate_commit has just shown that the item is an
        // object with a valid oid.
        QString const oid = commits.at(i).toObject().value("oid"_L1).toString();
        // The path names the later of two equal records: if records 2 and 5 share an oid, the
        // error points at record 5.
        if (object_ids.contains(oid))
            return failure(Protocol_error_code::invalid_message, member_path(commit_path, "oid"),
                QStringLiteral("commit object ID must not be repeated"));
        object_ids.insert(oid);
    }
    return {};
}

// What a list says of itself and what it holds.
struct Commit_list_summary {
    // False while the read is loading or has failed; such a list must be empty.
    bool ready = false;
    std::int64_t searched = 0;
    bool truncated = false;
    qsizetype count = 0;

    [[nodiscard]] bool is_empty_surface() const
    {
        // All three parts count: no records but a searched count of 3 is not empty.
        return count == 0 && searched == 0 && !truncated;
    }

    // A cut-short search found its whole limit; a complete one found what it lists.
    [[nodiscard]] bool counts_agree() const
    {
        // So 500 searched and 500 listed passes, while 500 searched and 499 listed fails.
        if (truncated)
            return searched == maximum_commits && count == maximum_commits;
        // Without truncation, 12 searched needs 12 listed. A full 500 of each passes here too, for
        // a history that ends exactly at the limit.
        return searched == count;
    }
};

} // namespace

Protocol_error validate_repository_commits_payload(
    QJsonObject const& payload, int version, QString const& path)
{
    if (!has_exactly_members(payload, commits_payload_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository commits payload has an invalid schema"));
    auto const interest = validate_repository_payload_head(payload, version, path);
    if (!interest)
        return interest.error();
    auto const state = validate_repository_read_state(
        payload.value("commits_state"_L1), member_path(path, "commits_state"));
    if (!state)
        return state.error();
    // The last three values are placeholders, filled in from the payload below before any rule
    // uses them.
    Commit_list_summary list { state->ready, 0, false, 0 };
    if (Protocol_error error = detail_reader.integer(
            payload, "searched_commit_count", path, 0, maximum_commits, &list.searched);
        !error.ok())
        return error;
    if (Protocol_error error = detail_reader.boolean(payload, "truncated", path, &list.truncated);
        !error.ok())
        return error;
    QString const commits_path = member_path(path, "commits");
    QJsonValue const commits = payload.value("commits"_L1);
    if (!commits.isArray())
        return failure(Protocol_error_code::invalid_field_type, commits_path,
            QStringLiteral("commits must be an array"));
    QJsonArray const commit_array = commits.toArray();
    list.count = commit_array.size();
    // Checked before the records are walked, so an oversized array costs no per-record work.
    if (list.count > maximum_commits)
        return failure(Protocol_error_code::collection_limit_exceeded, commits_path,
            QStringLiteral("commit collection exceeds its record bound"));
    // A list that is loading or failed may not carry old records, a searched count or a truncated
    // flag.
    if (!list.ready && !list.is_empty_surface())
        return failure(Protocol_error_code::invalid_message, commits_path,
            QStringLiteral("unavailable commit surface must be empty"));
    if (Protocol_error error = validate_commits(commit_array, commits_path); !error.ok())
        return error;
    // With a null repository_id the payload can only clear the list: the state must be ready and
    // the surface empty. A null repository that is still loading therefore fails, although its
    // empty list passed the test above.
    bool const clear_agrees = !interest->is_null || (list.ready && list.is_empty_surface());
    if (!list.counts_agree() || !clear_agrees)
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("commit state, count, and data are inconsistent"));
    return {};
}

// Takes no read state or server time: the result is either a complete message for a named
// repository and oid, or an error.
Protocol_error validate_repository_commit_message_result(
    QJsonObject const& result, int version, QString const& path)
{
    if (!has_exactly_members(result, commit_message_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository commit message result has an invalid schema"));
    QString const capability_path = member_path(path, "capability");
    QJsonValue const capability = result.value("capability"_L1);
    auto const header = decode_capability_envelope_header(capability, capability_path);
    if (!header.header)
        return header.error;
    // The object may hold nothing beyond name and version. An unnegotiated version arrives as 0
    // and fails here, even if the object itself says 1.
    if (capability.toObject().size() != 2
        || header.header->name != u"repository_commit_message.read"
        || version != commit_message_version || header.header->version != commit_message_version)
        return failure(Protocol_error_code::unknown_capability, capability_path,
            QStringLiteral("repository commit-message capability is unsupported"));
    auto const interest = validate_repository_interest(result, path);
    if (!interest)
        return interest.error();
    // A null repository_id passes the shared interest check, so it has to be refused separately
    // here.
    if (interest->is_null)
        return failure(Protocol_error_code::invalid_message, member_path(path, "repository_id"),
            QStringLiteral("commit message result requires a repository identity"));
    if (Protocol_error error = validate_git_object_id(result, "oid", path); !error.ok())
        return error;
    // The message may be empty, but the member must be present and a string.
    return detail_reader.string(
        result, "full_message", path, true, full_message_bound, full_message_bound);
}

} // namespace corvantic::companion
