/*
 * Checks a repository detail payload from the outside in and returns the first failure with its
 * code and path. The entry point settles the member set, then the head with version and interest,
 * then the read states against their data, and only then the contents of the sections. That order
 * matters: later steps convert members without testing their type again, because an earlier step
 * has done so. A null interest is compared with the whole payload at the end. No state outlives a
 * call.
 */
#include "companion/protocol/repository/repository_detail_payload.h"

#include "companion/protocol/repository/repository_detail_checks.h"
#include "companion/protocol/repository/repository_fields.h"
#include "companion/protocol/repository/repository_workflow.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QSet>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::detail_reader;
using repository_fields::maximum_json_safe_integer;

// Used both as the UTF-16 unit bound and as the UTF-8 byte bound. A text never has fewer bytes
// than units, so the byte bound decides: 129 two-byte letters are 258 bytes and fail.
constexpr std::int64_t short_text_bound = 256;
constexpr qsizetype maximum_branches = 4'096;
constexpr qsizetype maximum_line_count_points = 27'648;
constexpr qsizetype maximum_workflows = 256;

// has_exactly_members compares the object's size with this list, so a member added to the payload
// must be added here too, or payloads that carry it are refused. line_count_history_control is
// absent because the entry point removes it from its copy first.
constexpr std::array<char const*, 13> payload_members {
    "server_time_ms",
    "capability",
    "repository_id",
    "generation",
    "detail_state",
    "detail",
    "branches_state",
    "branches",
    "line_count_history_state",
    "line_count_history",
    "workflows_state",
    "workflow_runs_state",
    "workflows",
};

constexpr std::array<char const*, 9> detail_members {
    "detached",
    "branch",
    "default_branch",
    "dirty",
    "changed_count",
    "has_upstream",
    "ahead",
    "behind",
    "visibility",
};

// One section of the payload: its read state and the data that it governs.
struct Section {
    char const* state_member;
    char const* data_member;
    bool object_data; // an object or null; otherwise an array
};

// Exactly one entry has object_data set, and validate_sections relies on that when it fills
// detail_ready; a second object section would overwrite the flag. The names must also stand in
// payload_members, which guarantees their presence. workflow_runs_state governs no data member and
// is read apart from this table.
constexpr std::array<Section, 4> sections { {
    { "detail_state", "detail", true },
    { "branches_state", "branches", false },
    { "line_count_history_state", "line_count_history", false },
    { "workflows_state", "workflows", false },
} };

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// Data is of its kind, and in its empty form unless the section is ready.
bool section_data_fits(Section const& section, QJsonValue const& data, bool ready)
{
    // Null passes whether or not the section is ready; validate_detail, which knows the interest,
    // later judges a ready detail that is null.
    if (section.object_data)
        return data.isNull() || (data.isObject() && ready);
    // Any type but an array fails here, null included, so the later toArray() calls do not turn a
    // wrong type into an empty array.
    return data.isArray() && (ready || data.toArray().isEmpty());
}

struct Sections_state {
    bool detail_ready = false;
    bool all_ready = true; // every read state, the workflow runs' included
};

// Checks each section's read state against its data.
Result<Sections_state, Protocol_error> validate_sections(
    QJsonObject const& payload, QString const& path)
{
    Sections_state result;
    for (Section const& section : sections) {
        auto const state =
            validate_repository_read_state(payload.value(QLatin1StringView(section.state_member)),
                member_path(path, section.state_member));
        if (!state)
            return state.error();
        if (!section_data_fits(
                section, payload.value(QLatin1StringView(section.data_member)), state->ready))
            return failure(Protocol_error_code::invalid_message,
                member_path(path, section.data_member),
                QStringLiteral("surface state and data are inconsistent"));
        if (section.object_data)
            result.detail_ready = state->ready;
        result.all_ready = result.all_ready && state->ready;
    }
    // The runs state has no data to be compared with: workflows may hold records while their runs
    // are still loading, as long as workflows_state is ready. It counts only towards all_ready.
    auto const runs = validate_repository_read_state(
        payload.value("workflow_runs_state"_L1), member_path(path, "workflow_runs_state"));
    if (!runs)
        return runs.error();
    result.all_ready = result.all_ready && runs->ready;
    return result;
}

Protocol_error validate_detail(
    QJsonObject const& payload, QString const& path, bool detail_ready, bool interest_is_null)
{
    // validate_sections has already required null data for an unready detail, so nothing is left
    // to check.
    if (!detail_ready)
        return {};
    QJsonValue const detail = payload.value("detail"_L1);
    if (detail.isObject())
        return validate_repository_detail_object(detail.toObject(), member_path(path, "detail"));
    // A followed repository that was read successfully must have its detail. Null is accepted only
    // with a null interest, where is_canonical_clear requires it.
    if (!interest_is_null)
        return failure(Protocol_error_code::invalid_message, member_path(path, "detail"),
            QStringLiteral("successful repository read requires detail"));
    return {};
}

// A local branch is refs/heads/<name>, any other refs/remotes/<name>.
QString branch_reference(QJsonObject const& branch)
{
    // When both flags are set, local wins: main with local and remote true gives refs/heads/main.
    // The flags must already be known to be booleans, since toBool() turns another type into
    // false.
    QString const name = branch.value("name"_L1).toString();
    return branch.value("local"_L1).toBool() ? u"refs/heads/"_s + name : u"refs/remotes/"_s + name;
}

Protocol_error validate_branches(QJsonArray const& branches, QString const& path)
{
    // Tested before the reserve below, so room is set aside for at most 4096 references. A list of
    // 4096 passes and one of 4097 fails.
    if (branches.size() > maximum_branches)
        return failure(Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("branches exceed their item bound"));
    QSet<QString> references;
    references.reserve(branches.size());
    for (qsizetype k = 0; k < branches.size(); ++k) {
        QString const branch_path = item_path(path, k);
        QJsonObject const branch = branches.at(k).toObject();
        // toObject() gives an empty object for another type, so the type is tested on the item
        // itself. A wrong type and a wrong schema share one code here, unlike in the two lists
        // below.
        if (!branches.at(k).isObject()
            || !has_exactly_members(branch, std::array { "name", "local", "remote" }))
            return failure(Protocol_error_code::invalid_message, branch_path,
                QStringLiteral("branch has an invalid schema"));
        if (Protocol_error error = detail_reader.string(
                branch, "name", branch_path, false, short_text_bound, short_text_bound);
            !error.ok())
            return error;
        bool local = false;
        bool remote = false;
        if (Protocol_error error = detail_reader.boolean(branch, "local", branch_path, &local);
            !error.ok())
            return error;
        if (Protocol_error error = detail_reader.boolean(branch, "remote", branch_path, &remote);
            !error.ok())
            return error;
        QString const reference = branch_reference(branch);
        // Uniqueness is by full reference, not by name. A local main and a remote-only main become
        // refs/heads/main and refs/remotes/main and may stand together. A local main beside a main
        // that is both local and remote gives refs/heads/main twice, and the later item fails.
        if ((!local && !remote) || references.contains(reference))
            return failure(Protocol_error_code::invalid_message, branch_path,
                QStringLiteral("branch must have a location and a unique reference identity"));
        references.insert(reference);
    }
    return {};
}

// Checks one point by itself. Uniqueness needs the whole list and is left to
// validate_line_count_history, which reads commit_id only after this has passed.
Protocol_error validate_line_count_point(QJsonValue const& item, QString const& point_path)
{
    if (!item.isObject())
        return failure(Protocol_error_code::invalid_field_type, point_path,
            QStringLiteral("line history record must be an object"));
    QJsonObject const point = item.toObject();
    if (!has_exactly_members(
            point, std::array { "commit_id", "commit_timestamp_ms", "total_lines" }))
        return failure(Protocol_error_code::invalid_message, point_path,
            QStringLiteral("line history record has an invalid schema"));
    if (Protocol_error error = validate_git_object_id(point, "commit_id", point_path); !error.ok())
        return error;
    for (char const* key : { "commit_timestamp_ms", "total_lines" }) {
        if (Protocol_error error = detail_reader.integer(
                point, key, point_path, 0, maximum_json_safe_integer, nullptr);
            !error.ok())
            return error;
    }
    return {};
}

Protocol_error validate_line_count_history(QJsonArray const& points, QString const& path)
{
    if (points.size() > maximum_line_count_points)
        return failure(Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("line history exceeds its record bound"));
    QSet<QString> commit_ids;
    commit_ids.reserve(points.size());
    for (qsizetype k = 0; k < points.size(); ++k) {
        QString const point_path = item_path(path, k);
        if (Protocol_error error = validate_line_count_point(points.at(k), point_path); !error.ok())
            return error;
        QString const commit_id = points.at(k).toObject().value("commit_id"_L1).toString();
        // IDs can be compared as text because validate_git_object_id takes lowercase digits only.
        // Equal IDs at indexes 0 and 3 are reported at item 3.
        if (commit_ids.contains(commit_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(point_path, "commit_id"),
                QStringLiteral("history commit ID must not be repeated"));
        commit_ids.insert(commit_id);
    }
    return {};
}

Protocol_error validate_workflows(QJsonArray const& workflows, QString const& path)
{
    if (workflows.size() > maximum_workflows)
        return failure(Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("workflow collection exceeds its record bound"));
    QSet<QString> workflow_ids;
    workflow_ids.reserve(workflows.size());
    for (qsizetype k = 0; k < workflows.size(); ++k) {
        QString const workflow_path = item_path(path, k);
        if (!workflows.at(k).isObject())
            return failure(Protocol_error_code::invalid_field_type, workflow_path,
                QStringLiteral("workflow record must be an object"));
        QJsonObject const workflow = workflows.at(k).toObject();
        // Must run before the lookup in the set: it proves that workflow_id is a string in
        // canonical decimal, so repeats can be found by comparing texts.
        if (Protocol_error error = validate_repository_workflow_record(workflow, workflow_path);
            !error.ok())
            return error;
        QString const workflow_id = workflow.value("workflow_id"_L1).toString();
        if (workflow_ids.contains(workflow_id))
            return failure(Protocol_error_code::invalid_message,
                member_path(workflow_path, "workflow_id"),
                QStringLiteral("workflow_id must not be repeated"));
        workflow_ids.insert(workflow_id);
    }
    return {};
}

// Following nothing is published as every section ready and empty.
bool is_canonical_clear(QJsonObject const& payload, bool all_ready)
{
    // Meaningful only after validate_sections, since toArray() would make a wrongly typed member
    // look empty. Empty sections that are still loading are not a clear, hence all_ready.
    return all_ready && payload.value("detail"_L1).isNull()
        && payload.value("branches"_L1).toArray().isEmpty()
        && payload.value("line_count_history"_L1).toArray().isEmpty()
        && payload.value("workflows"_L1).toArray().isEmpty();
}

} // namespace

Protocol_error validate_repository_detail_payload(
    QJsonObject const& payload, int version, QString const& path)
{
    // The copy serves only the member check; the caller's payload keeps the optional member.
    // Removing an absent key does nothing, so payloads with and without line_count_history_control
    // both have to come down to the 13 listed members.
    QJsonObject members = payload;
    members.remove("line_count_history_control"_L1);
    if (!has_exactly_members(members, payload_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository detail payload has an invalid schema"));
    auto const interest = validate_repository_payload_head(payload, version, path);
    if (!interest)
        return interest.error();
    // Proves the type of each data member before the checks below convert it. Without this step, a
    // branches member holding a string would convert to an empty array and pass validate_branches.
    auto const sections_state = validate_sections(payload, path);
    if (!sections_state)
        return sections_state.error();
    if (Protocol_error error =
            validate_detail(payload, path, sections_state->detail_ready, interest->is_null);
        !error.ok())
        return error;
    if (Protocol_error error = validate_branches(
            payload.value("branches"_L1).toArray(), member_path(path, "branches"));
        !error.ok())
        return error;
    if (Protocol_error error =
            validate_line_count_history(payload.value("line_count_history"_L1).toArray(),
                member_path(path, "line_count_history"));
        !error.ok())
        return error;
    if (Protocol_error error = validate_workflows(
            payload.value("workflows"_L1).toArray(), member_path(path, "workflows"));
        !error.ok())
        return error;
    // Comes last because it looks across all sections. With a null interest, one branch or one
    // loading section is enough to fail, and the failure names the whole payload rather than a
    // member.
    if (interest->is_null && !is_canonical_clear(payload, sections_state->all_ready))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("null repository interest must be a canonical clear"));
    return {};
}

// Can be called on its own, as it looks at neither the interest nor the read state. The member set
// is tested first so that each later lookup finds its member.
Protocol_error validate_repository_detail_object(QJsonObject const& detail, QString const& path)
{
    if (!has_exactly_members(detail, detail_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository detail has an invalid schema"));
    if (Protocol_error error = detail_reader.boolean(detail, "detached", path, nullptr);
        !error.ok())
        return error;
    for (char const* key : { "branch", "default_branch" }) {
        if (Protocol_error error =
                detail_reader.string(detail, key, path, true, short_text_bound, short_text_bound);
            !error.ok())
            return error;
    }
    if (Protocol_error error = detail_reader.boolean(detail, "dirty", path, nullptr); !error.ok())
        return error;
    if (Protocol_error error = detail_reader.integer(
            detail, "changed_count", path, 0, maximum_json_safe_integer, nullptr);
        !error.ok())
        return error;
    if (Protocol_error error = detail_reader.boolean(detail, "has_upstream", path, nullptr);
        !error.ok())
        return error;
    for (char const* key : { "ahead", "behind" }) {
        if (Protocol_error error =
                detail_reader.integer(detail, key, path, 0, maximum_json_safe_integer, nullptr);
            !error.ok())
            return error;
    }
    // Null ends the check successfully. A text must match one of the three words exactly, so
    // Public with a capital fails as field_out_of_range, while a number fails as
    // invalid_field_type.
    QJsonValue const visibility = detail.value("visibility"_L1);
    if (visibility.isNull())
        return {};
    if (!visibility.isString())
        return failure(Protocol_error_code::invalid_field_type, member_path(path, "visibility"),
            QStringLiteral("visibility must be a string or null"));
    QString const text = visibility.toString();
    if (text != "public"_L1 && text != "private"_L1 && text != "internal"_L1)
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "visibility"),
            QStringLiteral("visibility is outside the repository vocabulary"));
    return {};
}

} // namespace corvantic::companion
