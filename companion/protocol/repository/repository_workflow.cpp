/*
 * Checks workflow records and workflow runs member by member and returns the first failure. A
 * record goes through its member set, its identity, its plain fields, its reference list and then
 * its history, which may hold a run. The run check is shared: a record reaches it through the
 * history without a version, while a run that stands alone first has its version tested. The
 * member set of an object is tested before its members are read, so later lookups can count on
 * their presence.
 */
#include "companion/protocol/repository/repository_workflow.h"

#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/repository/repository_detail_checks.h"
#include "companion/protocol/repository/repository_fields.h"

#include <QJsonArray>
#include <QLatin1StringView>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::detail_reader;
using repository_fields::maximum_json_safe_integer;

constexpr std::int64_t short_text_bound = 256;
constexpr std::int64_t long_text_bound = 1'024;

constexpr std::array<char const*, 6> workflow_members {
    "workflow_id",
    "name",
    "manual_dispatch_supported",
    "advertised_references",
    "history_state",
    "latest_run",
};

constexpr std::array<char const*, 7> run_members {
    "title",
    "branch",
    "commit_sha",
    "event",
    "status_text",
    "status_kind",
    "updated_at_ms",
};

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

Protocol_error validate_workflow_identity(QJsonObject const& record, QString const& path)
{
    QString workflow_id;
    if (Protocol_error error = detail_reader.string(
            record, "workflow_id", path, false, short_text_bound, short_text_bound, &workflow_id);
        !error.ok())
        return error;
    // validate_workflows finds repeated IDs by comparing their texts, which works only while a
    // number has one accepted spelling; 7 and 07 would count as different IDs.
    if (!is_canonical_decimal(workflow_id))
        return failure(Protocol_error_code::invalid_decimal_sequence,
            member_path(path, "workflow_id"),
            QStringLiteral("workflow_id must be canonical decimal"));
    return {};
}

// Applies the tests of the member reader to an array item, which has no key to look up. The codes
// differ: empty or malformed text gives string_limit_exceeded here, where Reader::string gives
// field_out_of_range.
Protocol_error validate_reference_text(QJsonValue const& item, QString const& path)
{
    if (!item.isString())
        return failure(Protocol_error_code::invalid_field_type, path,
            QStringLiteral("collection item must be a string"));
    QString const text = item.toString();
    if (text.isEmpty() || !QStringView(text).isValidUtf16() || text.size() > short_text_bound
        || detail::utf8_length(text) > short_text_bound)
        return failure(Protocol_error_code::string_limit_exceeded, path,
            QStringLiteral("collection item exceeds its string bound"));
    return {};
}

// A workflow is dispatched on the one reference it advertises.
Protocol_error validate_advertised_references(QJsonObject const& record, QString const& path)
{
    QString const references_path = member_path(path, "advertised_references");
    QJsonValue const member = record.value("advertised_references"_L1);
    if (!member.isArray())
        return failure(Protocol_error_code::invalid_field_type, references_path,
            QStringLiteral("field must be an array"));
    QJsonArray const references = member.toArray();
    // Refused before any item is read, so two references fail as collection_limit_exceeded even if
    // one of them is malformed.
    if (references.size() > 1)
        return failure(Protocol_error_code::collection_limit_exceeded, references_path,
            QStringLiteral("collection exceeds its item bound"));
    for (qsizetype i = 0; i < references.size(); ++i) {
        QString const reference_path = item_path(references_path, i);
        if (Protocol_error error = validate_reference_text(references.at(i), reference_path);
            !error.ok())
            return error;
        for (qsizetype earlier = 0; earlier < i; ++earlier) {
            if (references.at(earlier) == references.at(i))
                return failure(Protocol_error_code::invalid_message, reference_path,
                    QStringLiteral("collection item must not be repeated"));
        }
    }
    // Only an empty array can still fail here, as longer ones were refused above; it gets
    // invalid_message instead of the limit code.
    if (references.size() != 1)
        return failure(Protocol_error_code::invalid_message, references_path,
            QStringLiteral("workflow must advertise exactly one reference"));
    return {};
}

// The history state and the run it may hold: no run is kept before the history is observed.
Protocol_error validate_run_history(QJsonObject const& record, QString const& path)
{
    QString const history_path = member_path(path, "history_state");
    QJsonValue const member = record.value("history_state"_L1);
    QJsonObject const history = member.toObject();
    // toObject() gives an empty object for another type, so history can be formed before this
    // test. A wrong type and a wrong schema share one code and path.
    if (!member.isObject()
        || !has_exactly_members(history, std::array { "observed_at_ms", "error" }))
        return failure(Protocol_error_code::invalid_message, history_path,
            QStringLiteral("workflow history state has an invalid schema"));
    if (Protocol_error error = detail_reader.string(
            history, "error", history_path, true, short_text_bound, short_text_bound);
        !error.ok())
        return error;
    QJsonValue const latest_run = record.value("latest_run"_L1);
    QString const run_path = member_path(path, "latest_run");
    // A null time goes only with a null run. Once a time is present, the run may be null or an
    // object: observed at 1000 with latest_run null passes, while a null time with a run object
    // fails at latest_run.
    if (!history.value("observed_at_ms"_L1).isNull()) {
        if (Protocol_error error = detail_reader.integer(
                history, "observed_at_ms", history_path, 0, maximum_json_safe_integer, nullptr);
            !error.ok())
            return error;
    } else if (!latest_run.isNull()) {
        return failure(Protocol_error_code::invalid_message, run_path,
            QStringLiteral("unobserved workflow history must not retain a run"));
    }
    if (latest_run.isNull())
        return {};
    if (!latest_run.isObject())
        return failure(Protocol_error_code::invalid_field_type, run_path,
            QStringLiteral("latest_run must be object or null"));
    return validate_workflow_run_fields(latest_run.toObject(), run_path);
}

} // namespace

Protocol_error validate_repository_workflow_record(QJsonObject const& record, QString const& path)
{
    if (!has_exactly_members(record, workflow_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("workflow record has an invalid schema"));
    if (Protocol_error error = validate_workflow_identity(record, path); !error.ok())
        return error;
    // A UTF-16 unit takes at most three bytes of UTF-8, so 256 units need at most 768 bytes and
    // the unit bound decides here. Where both bounds are 256, 100 three-byte characters already
    // fail with 300 bytes.
    if (Protocol_error error =
            detail_reader.string(record, "name", path, false, short_text_bound, long_text_bound);
        !error.ok())
        return error;
    if (Protocol_error error =
            detail_reader.boolean(record, "manual_dispatch_supported", path, nullptr);
        !error.ok())
        return error;
    if (Protocol_error error = validate_advertised_references(record, path); !error.ok())
        return error;
    return validate_run_history(record, path);
}

Protocol_error validate_repository_workflow_run(
    QJsonObject const& run, int version, QString const& path)
{
    // The version comes first: under an unsupported one nothing of the run is read, and the
    // failure names the run itself, not a member.
    if (!repository_detail_version_supported(version))
        return failure(Protocol_error_code::unknown_capability, path,
            QStringLiteral("repository-detail capability is unsupported"));
    return validate_workflow_run_fields(run, path);
}

Protocol_error validate_workflow_run_fields(QJsonObject const& run, QString const& path)
{
    if (!has_exactly_members(run, run_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("workflow run has an invalid schema"));
    if (Protocol_error error =
            detail_reader.string(run, "title", path, true, long_text_bound, long_text_bound);
        !error.ok())
        return error;
    // Empty text passes the reader for all four, but status_kind is then held to its vocabulary
    // below, so an empty status_kind fails as field_out_of_range.
    for (char const* key : { "branch", "event", "status_text", "status_kind" }) {
        if (Protocol_error error =
                detail_reader.string(run, key, path, true, short_text_bound, short_text_bound);
            !error.ok())
            return error;
    }
    // Relies on the loop above: toString() turns a number into empty text, which would otherwise
    // be reported as out of range rather than as a wrong type.
    QString const status_kind = run.value("status_kind"_L1).toString();
    if (status_kind != "ok"_L1 && status_kind != "info"_L1 && status_kind != "warn"_L1
        && status_kind != "muted"_L1)
        return failure(Protocol_error_code::field_out_of_range, member_path(path, "status_kind"),
            QStringLiteral("status_kind is outside its vocabulary"));
    if (Protocol_error error = detail_reader.integer(
            run, "updated_at_ms", path, 0, maximum_json_safe_integer, nullptr);
        !error.ok())
        return error;
    // Unlike branch or event, commit_sha may not be empty, and an abbreviated ID fails too, since
    // 40 or 64 digits are required.
    return validate_git_object_id(run, "commit_sha", path);
}

} // namespace corvantic::companion
