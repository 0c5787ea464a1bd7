/*
 * Validates a history result from the root down and stops at the first problem. The sources come
 * first, because checking them fills the set of identifiers that the combined part may select
 * from. The combined part then checks that selection and, when its status is ready, rebuilds the
 * daily totals from the per-source points and compares them with the stated ones. Member counts
 * are tested beside the named members, so a member with an unexpected name makes the count too
 * high and fails.
 */
#include "companion/protocol/usage/usage_history.h"

#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"
#include "companion/protocol/usage/usage_history_selection.h"

#include <QJsonArray>
#include <QMap>
#include <QSet>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr int supported_history_version = 2;
constexpr qsizetype history_days = 14;
constexpr std::uint64_t largest_exact_count = 9'007'199'254'740'991; // 2^53 - 1
constexpr qsizetype saved_error_utf8_bytes = 4'096;
constexpr qsizetype estimate_reason_utf8_bytes = 1'024;

// Tokens by date; points of 0 tokens are left out, since they count as no point.
using Token_series = QMap<QDate, std::uint64_t>;

// A decimal string that a double holds exactly.
std::optional<std::uint64_t> exact_count(QJsonValue const& value)
{
    std::optional<std::uint64_t> const count = detail::canonical_decimal_value(value);
    // The bound itself passes; one more, 9007199254740992, fails although it still fits the 64-bit
    // type.
    if (!count || *count > largest_exact_count)
        return std::nullopt;
    return count;
}

bool is_bounded_text(QJsonValue const& value, qsizetype utf8_bytes)
{
    return value.isString() && detail::utf8_length(value.toString()) <= utf8_bytes;
}

// At most fourteen points with strictly increasing dates in the window that ends at `end`.
std::optional<Token_series> history_points(QJsonValue const& value, QDate end)
{
    // toArray() turns a value of another type into an empty array, so the isArray() test below is
    // what keeps a missing or mistyped series from passing as an empty one.
    QJsonArray const points = value.toArray();
    if (!value.isArray() || points.size() > history_days)
        return std::nullopt;
    Token_series series;
    std::optional<QDate> previous;
    for (QJsonValue const item : points) {
        QJsonObject const point = item.toObject();
        std::optional<QDate> const date = detail::calendar_date(point.value("date"_L1));
        std::optional<std::uint64_t> const tokens = exact_count(point.value("tokens"_L1));
        // Both ends count as part of the window: with `end` on 14 March the earliest accepted date
        // is 14 - 13 = 1 March. The strict comparison with the previous date also rejects a
        // repeated date.
        bool const in_window = date && *date >= end.addDays(1 - history_days) && *date <= end
            && (!previous || *previous < *date);
        if (!item.isObject() || point.size() != 2 || !in_window || !tokens)
            return std::nullopt;
        // Dropping zeros makes a day stated as 0 equal to a day left out, which the later
        // comparison of whole maps relies on.
        if (*tokens > 0)
            series.insert(*date, *tokens);
        // Set for points of 0 tokens too, so they still take part in the ordering rule although
        // they never reach the series.
        previous = date;
    }
    return series;
}

// The state decides which optional members may appear: a total goes with "ready", which needs one,
// or with "stale", where it is optional; an error text goes with "error" or "stale" and may be
// absent in both. The cache date is allowed in each state.
QString saved_lifetime_error(QJsonObject const& lifetime)
{
    QString const state = lifetime.value("state"_L1).toString();
    bool const known_state =
        state == "missing"_L1 || state == "ready"_L1 || state == "stale"_L1 || state == "error"_L1;
    if (!lifetime.value("state"_L1).isString() || !known_state)
        return QStringLiteral("Invalid saved lifetime state.");
    bool const has_total = lifetime.contains("total_tokens"_L1);
    bool const has_date = lifetime.contains("cache_stated_date"_L1);
    bool const has_error = lifetime.contains("error_display"_L1);
    if (has_total
        && ((state != "ready"_L1 && state != "stale"_L1)
            || !exact_count(lifetime.value("total_tokens"_L1))))
        return QStringLiteral("Invalid saved lifetime total.");
    if (!has_total && state == "ready"_L1)
        return QStringLiteral("Missing saved lifetime total.");
    if (has_date && !detail::calendar_date(lifetime.value("cache_stated_date"_L1)))
        return QStringLiteral("Invalid cache stated date.");
    if (has_error
        && ((state != "error"_L1 && state != "stale"_L1)
            || !is_bounded_text(lifetime.value("error_display"_L1), saved_error_utf8_bytes)))
        return QStringLiteral("Invalid saved lifetime error.");
    // One for the state plus one for each optional member found, so a leftover member shows up as
    // a larger size. A ready state with a total and a date must have exactly 3 members.
    if (lifetime.size() != 1 + int(has_total) + int(has_date) + int(has_error))
        return QStringLiteral("Unexpected saved lifetime fields.");
    return {};
}

QString source_error(QJsonValue const& item, QSet<QString>& source_ids)
{
    if (!item.isObject())
        return QStringLiteral("Invalid history source.");
    QJsonObject const source = item.toObject();
    QJsonValue const account_id = source.value("account_id"_L1);
    QString const identifier = account_id.toString();
    bool const identity_ok = (source.size() == 2 || source.size() == 3) && account_id.isString()
        && detail::is_history_source_identifier(identifier) && !source_ids.contains(identifier)
        && source.value("attribution"_L1) == "unattributed"_L1;
    if (!identity_ok)
        return QStringLiteral("Invalid history source identity.");
    // The identifier is recorded as soon as the identity holds, which is how a second source with
    // the same identifier fails and how the combined part later knows it.
    source_ids.insert(identifier);
    if (!source.contains("saved_lifetime"_L1)) {
        // Two members are already accounted for, the identifier and the attribution, so a third
        // one that is not the saved lifetime has no place here.
        if (source.size() > 2)
            return QStringLiteral("Invalid history source fields.");
        return {};
    }
    if (source.size() != 3 || !source.value("saved_lifetime"_L1).isObject())
        return QStringLiteral("Invalid saved lifetime summary.");
    return saved_lifetime_error(source.value("saved_lifetime"_L1).toObject());
}

QString sources_error(QJsonArray const& sources, QSet<QString>& source_ids)
{
    for (QJsonValue const item : sources) {
        if (QString error = source_error(item, source_ids); !error.isEmpty())
            return error;
    }
    return {};
}

// Strictly ascending order rules out duplicates with a single comparison per item, and each item
// must also name a source listed in the same result. An empty selection is valid.
QString selected_sources_error(QJsonArray const& selected, QSet<QString> const& source_ids)
{
    if (selected.size() > detail::maximum_history_sources)
        return QStringLiteral("Too many combined history sources.");
    QString previous;
    for (qsizetype i = 0; i < selected.size(); ++i) {
        QString const identifier = selected.at(i).toString();
        if (!selected.at(i).isString() || !detail::is_history_source_identifier(identifier)
            || !source_ids.contains(identifier) || (i > 0 && !(previous < identifier)))
            return QStringLiteral("Invalid combined history source.");
        previous = identifier;
    }
    return {};
}

// The per-source series must add up, date for date, to the combined series.
QString ready_combined_error(QJsonObject const& combined, QJsonArray const& selected, QDate end)
{
    // Seven members are always present: the three that pending states also carry, plus the two
    // estimate members, the points and the source points. The date attribution is the optional
    // eighth.
    qsizetype const expected_members = combined.contains("date_attribution"_L1) ? 8 : 7;
    bool const fields_ok = combined.size() == expected_members
        && combined.value("estimated"_L1).isBool()
        && is_bounded_text(combined.value("estimate_reason"_L1), estimate_reason_utf8_bytes)
        && combined.value("source_points"_L1).isObject();
    if (!fields_ok)
        return QStringLiteral("Invalid combined history fields.");
    std::optional<Token_series> const points = history_points(combined.value("points"_L1), end);
    if (!points)
        return QStringLiteral("Invalid combined history points.");
    QJsonObject const source_points = combined.value("source_points"_L1).toObject();
    // Equal sizes here and a successful lookup for each selected identifier below together prove
    // that the keys are exactly the selection. This needs the selection to be free of duplicates,
    // which the caller has checked.
    if (source_points.size() != selected.size())
        return QStringLiteral("Incomplete combined source points.");
    Token_series running;
    for (QJsonValue const identifier : selected) {
        QJsonValue const member = source_points.value(identifier.toString());
        if (member.isUndefined())
            return QStringLiteral("Missing combined source points.");
        std::optional<Token_series> const series = history_points(member, end);
        if (!series)
            return QStringLiteral("Invalid combined source points.");
        for (auto it = series->constBegin(); it != series->constEnd(); ++it) {
            // operator[] starts a date that is not there yet at 0, so the first source with tokens
            // on that day simply sets the sum.
            std::uint64_t& sum = running[it.key()];
            // Comparing with the room that is left avoids adding first and checking too late. The
            // sum never exceeds the bound, so the subtraction cannot wrap: with 5 left, a value of
            // 5 passes and 6 fails.
            if (it.value() > largest_exact_count - sum)
                return QStringLiteral("Combined history exceeds exact range.");
            sum += it.value();
        }
    }
    // Sources with 100 and 50 tokens on one day need a combined point of 150 on that day. With
    // nothing selected the sum is empty, so the combined points may hold only zeros or nothing.
    if (running != *points)
        return QStringLiteral("Combined history does not match its sources.");
    return {};
}

QString combined_error(QJsonValue const& value, QSet<QString> const& source_ids)
{
    if (!value.isObject())
        return QStringLiteral("Invalid combined history.");
    QJsonObject const combined = value.toObject();
    QString const status = combined.value("status"_L1).toString();
    if (status != "ready"_L1 && status != "loading"_L1 && status != "error"_L1)
        return QStringLiteral("Invalid combined history status.");
    QJsonValue const selected = combined.value("selected_account_ids"_L1);
    std::optional<QDate> const end =
        detail::calendar_date(combined.value("projection_end_date"_L1));
    if (!selected.isArray() || !end)
        return QStringLiteral("Invalid combined history identity.");
    if (QString error = selected_sources_error(selected.toArray(), source_ids); !error.isEmpty())
        return error;
    if (status != "ready"_L1) {
        // The three are the status, the selection and the end date; a loading or failed history
        // carries no figures.
        if (combined.size() != 3)
            return QStringLiteral("Unexpected pending history fields.");
        return {};
    }
    return ready_combined_error(combined, selected.toArray(), *end);
}

} // namespace

QString usage_history_validation_error(QJsonObject const& result, int history_capability_version)
{
    if (history_capability_version != supported_history_version)
        return QStringLiteral("Unsupported history capability version.");
    QJsonValue const sources = result.value("sources"_L1);
    // A result without the combined member can pass this count if it has some other second member;
    // the lookup below then yields an undefined value, which is rejected as not an object.
    if (result.size() != 2 || !sources.isArray())
        return QStringLiteral("Invalid history projection root.");
    if (sources.toArray().size() > detail::maximum_history_sources)
        return QStringLiteral("History projection has too many sources.");
    QSet<QString> source_ids;
    if (QString error = sources_error(sources.toArray(), source_ids); !error.isEmpty())
        return error;
    return combined_error(result.value("combined_detailed"_L1), source_ids);
}

} // namespace corvantic::companion
