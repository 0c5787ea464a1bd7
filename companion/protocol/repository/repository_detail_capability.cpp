/*
 * Builds the capability objects for repository detail, commit messages and line history, and
 * checks the follow result, the line history control object and the line history stop result. The
 * line history builder also serves as the pattern that received capabilities are compared with, so
 * sending and checking share one definition. Repository identity and the detail capability are
 * checked by functions shared with the other payloads.
 */
#include "companion/protocol/repository/repository_detail_capability.h"

#include "companion/protocol/repository/repository_detail_checks.h"
#include "companion/protocol/repository/repository_fields.h"

#include <QLatin1StringView>

#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using repository_fields::detail_reader;

constexpr int repository_detail_version = 4;
// The largest signed 32-bit value, used as the limit for both commit counts.
constexpr std::int64_t maximum_history_commits = 2'147'483'647;
// Shared by the follow and stop results; changing it alters what both accept.
constexpr std::array<char const*, 3> interest_result_members {
    "capability",
    "repository_id",
    "generation",
};

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// The line history capability is compared as a whole object, so an extra member fails too.
bool is_line_history_capability(QJsonObject const& object)
{
    // A missing or non-object capability turns into an empty object, which never equals the
    // envelope, so it fails without a separate type check.
    return object.value("capability"_L1).toObject()
        == repository_line_history_control_capability_envelope();
}

Protocol_error line_history_capability_failure(QString const& path)
{
    return failure(Protocol_error_code::unknown_capability, member_path(path, "capability"),
        QStringLiteral("line history control capability is unsupported"));
}

} // namespace

bool repository_detail_version_supported(int version) noexcept
{
    // An exact match, not a minimum: 3 and 5 are both refused.
    return version == repository_detail_version;
}

QJsonObject repository_detail_capability_envelope(int version)
{
    // The version is written as given; whether it is supported is not checked here.
    return QJsonObject { { u"name"_s, u"repository_detail.read"_s }, { u"version"_s, version } };
}

QJsonObject repository_commit_message_capability_envelope()
{
    // The version must stay equal to the one the commit message result check compares with, or
    // results carrying this object are refused.
    return QJsonObject { { u"name"_s, u"repository_commit_message.read"_s }, { u"version"_s, 1 } };
}

QJsonObject repository_line_history_control_capability_envelope()
{
    // Also the pattern for incoming line history objects, so any change here changes what is
    // accepted as well.
    return QJsonObject { { u"name"_s, u"repository_line_history.control"_s }, { u"version"_s, 1 } };
}

Protocol_error validate_repository_follow_result(
    QJsonObject const& result, int version, QString const& path)
{
    if (!has_exactly_members(result, interest_result_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("repository follow result has an invalid schema"));
    if (Protocol_error error = validate_repository_detail_capability(
            result.value("capability"_L1), version, member_path(path, "capability"));
        !error.ok())
        return error;
    // Whether the repository is null is not looked at, so following nothing passes. The generation
    // is still required in that case.
    return validate_repository_interest(result, path).error();
}

Protocol_error validate_repository_line_history_control(
    QJsonObject const& control, QString const& path)
{
    // Tested before the member set, so an object with a foreign capability is reported as
    // unknown_capability even when its other members differ too.
    if (!is_line_history_capability(control))
        return line_history_capability_failure(path);
    if (!has_exactly_members(
            control, std::array { "capability", "indexed_commits", "total_commits", "cancelled" }))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("line history control has an invalid schema"));
    std::int64_t indexed = 0;
    if (Protocol_error error = detail_reader.integer(
            control, "indexed_commits", path, 0, maximum_history_commits, &indexed);
        !error.ok())
        return error;
    std::int64_t total = 0;
    if (Protocol_error error = detail_reader.integer(
            control, "total_commits", path, 0, maximum_history_commits, &total);
        !error.ok())
        return error;
    // Equal counts pass, including 0 of 0; 120 indexed of 100 in total fails. Both values are
    // already within range here, so the error concerns only how they relate.
    if (indexed > total)
        return failure(Protocol_error_code::field_out_of_range,
            member_path(path, "indexed_commits"),
            QStringLiteral("indexed commits exceed the history total"));
    return detail_reader.boolean(control, "cancelled", path, nullptr);
}

Protocol_error validate_repository_line_history_stop_result(
    QJsonObject const& result, QString const& path)
{
    // Here the member set comes first, unlike in the control check, so a result without a
    // capability is reported as invalid_message.
    if (!has_exactly_members(result, interest_result_members))
        return failure(Protocol_error_code::invalid_message, path,
            QStringLiteral("line history stop result has an invalid schema"));
    if (!is_line_history_capability(result))
        return line_history_capability_failure(path);
    auto const interest = validate_repository_interest(result, path);
    if (!interest)
        return interest.error();
    // The shared interest check lets null through, but a stop has to name the repository it
    // applies to.
    if (interest->is_null)
        return failure(Protocol_error_code::invalid_message, member_path(path, "repository_id"),
            QStringLiteral("line history stop requires a selected repository"));
    return {};
}

} // namespace corvantic::companion
