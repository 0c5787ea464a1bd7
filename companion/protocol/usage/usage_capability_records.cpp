/*
 * Validates single account and launcher records. Each validator first settles which members are
 * present and their forms, then checks the text summaries, and then hands on the nested quota and,
 * for accounts, the usage. The later steps rely on that first one, because Qt turns a member of
 * the wrong type into an empty object without complaint. References between records are not
 * checked here, and a problem inside a quota or usage is reported at the path of the record
 * holding it.
 */
#include "companion/protocol/usage/usage_capability_records.h"

#include "companion/protocol/json/detail/json_members.h"
#include "companion/protocol/usage/detail/usage_summary_triplet.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"
#include "companion/protocol/usage/usage_quota.h"

#include <QJsonArray>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype usage_days = 14;

Protocol_error invalid(QString const& path, QString message)
{
    return { Protocol_error_code::invalid_message, path, std::move(message) };
}

// The fourteen consecutive days of a ready usage and their tokens, summed without wrapping.
Protocol_error check_usage_points(
    QJsonArray const& points, std::uint64_t period_tokens, QString const& path)
{
    if (points.size() != usage_days)
        return { Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("ready usage requires fourteen dates") };
    std::uint64_t sum = 0;
    std::optional<QDate> previous;
    for (QJsonValue const item : points) {
        QJsonObject const point = item.toObject();
        if (!item.isObject() || point.size() != 2 || !point.value("date"_L1).isString())
            return invalid(path, QStringLiteral("usage point shape is invalid"));
        std::optional<QDate> const date = detail::calendar_date(point.value("date"_L1));
        std::optional<std::uint64_t> const tokens =
            detail::canonical_decimal_value(point.value("tokens"_L1));
        // The first date may be any valid one; each later date must be the day after its
        // predecessor, so 2024-02-28 is followed by 2024-02-29. Gaps, repeats and reversed order
        // all fail this one test.
        bool const follows = date && (!previous || previous->addDays(1) == *date);
        // Compares with the room left instead of adding first, since an unsigned sum would wrap
        // unnoticed. With a sum of UINT64_MAX - 5, a day of 5 tokens still fits and one of 6 is
        // refused.
        if (!follows || !tokens || *tokens > UINT64_MAX - sum)
            return invalid(path, QStringLiteral("usage calendar is invalid"));
        sum += *tokens;
        previous = date;
    }
    // The total must match exactly, even when the usage says its coverage is incomplete or that it
    // is reconciling.
    if (sum != period_tokens)
        return invalid(path, QStringLiteral("usage total does not equal its dates"));
    return {};
}

Protocol_error check_ready_usage(QJsonObject const& usage, QString const& path)
{
    // The five members are state, reconciling, coverage_complete, period_tokens and points, so a
    // ready usage that also carries an error summary is refused.
    if (usage.size() != 5 || !usage.value("coverage_complete"_L1).isBool()
        || !usage.value("points"_L1).isArray())
        return invalid(path, QStringLiteral("usage state is invalid"));
    std::optional<std::uint64_t> const period_tokens =
        detail::canonical_decimal_value(usage.value("period_tokens"_L1));
    if (!period_tokens)
        return { Protocol_error_code::field_out_of_range, path,
            QStringLiteral("usage total is invalid") };
    return check_usage_points(usage.value("points"_L1).toArray(), *period_tokens, path);
}

// Splits by state after a common check. The list of allowed names covers all three states
// together, so each branch also tests the member count to keep out members that belong to another
// state.
Protocol_error check_usage(QJsonObject const& usage, QString const& path)
{
    bool const shape_ok =
        detail::has_only_members(usage,
            { "state"_L1, "reconciling"_L1, "coverage_complete"_L1, "period_tokens"_L1, "points"_L1,
                "error_display"_L1, "error_complete"_L1, "error_utf8_bytes"_L1 })
        && usage.value("state"_L1).isString() && usage.value("reconciling"_L1).isBool();
    if (!shape_ok)
        return invalid(path, QStringLiteral("usage shape is invalid"));
    QString const state = usage.value("state"_L1).toString();
    if (state == "error"_L1) {
        // State and reconciling plus the three error members make five.
        if (usage.size() != 5)
            return invalid(path, QStringLiteral("usage error lacks its summary"));
        return detail::check_summary_triplet(usage, u"error", path);
    }
    if (state == "ready"_L1)
        return check_ready_usage(usage, path);
    if (state == "absent"_L1) {
        // Only state and reconciling may remain; even an empty list of points is refused.
        if (usage.size() != 2)
            return invalid(path, QStringLiteral("absent usage carries data"));
        return {};
    }
    return invalid(path, QStringLiteral("usage state is invalid"));
}

// Checks names and simple forms only. The name and provider_name summaries are merely allowed
// here, and validate_usage_account_record checks their contents afterwards.
bool has_account_members(QJsonObject const& record)
{
    return detail::has_only_members(record,
               { "account_id"_L1, "representative_launcher_id"_L1, "name_display"_L1,
                   "name_complete"_L1, "name_utf8_bytes"_L1, "provider_id"_L1,
                   "provider_name_display"_L1, "provider_name_complete"_L1,
                   "provider_name_utf8_bytes"_L1, "icon_key"_L1, "account_accent"_L1, "quota"_L1,
                   "usage"_L1 })
        && detail::is_usage_account_identifier(record.value("account_id"_L1))
        && detail::is_bounded_identifier(record.value("representative_launcher_id"_L1))
        && detail::is_bounded_identifier(record.value("provider_id"_L1))
        && detail::is_icon_key(record.value("icon_key"_L1))
        && detail::is_accent_colour(record.value("account_accent"_L1))
        && record.value("quota"_L1).isObject() && record.value("usage"_L1).isObject();
}

// Account, quota and visibility are optional for a launcher, so each is tested only when present;
// the identifier, icon and accent are required.
bool has_launcher_members(QJsonObject const& record, int capability_version)
{
    bool const members_ok = detail::has_only_members(record,
        { "launcher_id"_L1, "account_id"_L1, "name_display"_L1, "name_complete"_L1,
            "name_utf8_bytes"_L1, "icon_key"_L1, "account_accent"_L1, "quota"_L1, "visible"_L1 });
    // Visibility exists from version 3 on. A version 2 record that carries it is refused, whatever
    // its value.
    bool const visible_ok = !record.contains("visible"_L1)
        || (capability_version >= 3 && record.value("visible"_L1).isBool());
    // An account and a quota of its own exclude each other. A launcher with neither is still
    // valid.
    bool const account_ok = !record.contains("account_id"_L1)
        || (detail::is_usage_account_identifier(record.value("account_id"_L1))
            && !record.contains("quota"_L1));
    bool const quota_ok = !record.contains("quota"_L1) || record.value("quota"_L1).isObject();
    return members_ok && visible_ok && account_ok && quota_ok
        && detail::is_bounded_identifier(record.value("launcher_id"_L1))
        && detail::is_icon_key(record.value("icon_key"_L1))
        && detail::is_accent_colour(record.value("account_accent"_L1));
}

} // namespace

// Returns the first problem found. The shape check has to come first: it guarantees that quota and
// usage are objects before they are converted below.
Protocol_error validate_usage_account_record(QJsonObject const& record, QString const& field_path)
{
    if (!has_account_members(record))
        return invalid(field_path, QStringLiteral("account record is invalid"));
    if (Protocol_error error = detail::check_summary_triplet(record, u"name", field_path);
        !error.ok())
        return error;
    if (Protocol_error error = detail::check_summary_triplet(record, u"provider_name", field_path);
        !error.ok())
        return error;
    if (Protocol_error error =
            validate_usage_quota(record.value("quota"_L1).toObject(), field_path);
        !error.ok())
        return error;
    return check_usage(record.value("usage"_L1).toObject(), field_path);
}

Protocol_error validate_usage_launcher_record(
    QJsonObject const& record, int capability_version, QString const& field_path)
{
    if (!has_launcher_members(record, capability_version))
        return invalid(field_path, QStringLiteral("launcher record is invalid"));
    if (Protocol_error error = detail::check_summary_triplet(record, u"name", field_path);
        !error.ok())
        return error;
    // Tested with contains() because a missing quota would convert to an empty object and be
    // judged as if it had been sent.
    if (!record.contains("quota"_L1))
        return {};
    return validate_usage_quota(record.value("quota"_L1).toObject(), field_path);
}

} // namespace corvantic::companion
