/*
 * Validates a daily activity result: its size, its identity fields and, once its status is ready,
 * the token figures inside it. Sizes are charged first, so the later steps parse only a result
 * already within the limits. The identity check then establishes the time zone and end date, which
 * form the frame against which every partition is read. Last, the partitions of the selected
 * accounts are added up and must equal the combined one. Errors are returned as text, an empty
 * string meaning a valid result.
 */
#include "companion/protocol/usage/usage_activity.h"

#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"
#include "companion/protocol/usage/usage_history_selection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QTimeZone>

#include <array>
#include <cstdint>
#include <optional>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr int maximum_walk_depth = 16;
constexpr qsizetype activity_days = 14;
constexpr qsizetype maximum_calendars = 16;
constexpr qsizetype name_utf8_bytes = 256;
constexpr qsizetype estimate_reason_utf8_bytes = 1'024;

// The seven counters of a partition, in this order.
constexpr std::array<QLatin1StringView, 7> counter_names { "accounting_tokens"_L1,
    "instant_tokens"_L1, "source_calendar_tokens"_L1, "unavailable_tokens"_L1, "record_count"_L1,
    "available_records"_L1, "conflicted_records"_L1 };
// These values index the counters array, which is filled by position in the name list above.
// Reordering one without the other would make the balance test compare the wrong counters.
enum Counter : std::size_t {
    accounting_tokens,
    instant_tokens,
    source_calendar_tokens,
    unavailable_tokens,
    record_count,
    available_records,
    conflicted_records,
};

using Token_series = QMap<QDate, std::uint64_t>;

// Equality covers counters, days and calendars alike, which is what lets the final comparison of
// sums with the combined partition be a single test.
struct Partition {
    std::array<std::uint64_t, 7> counters {};
    Token_series days;
    QMap<QString, Token_series> calendars;

    friend bool operator==(Partition const&, Partition const&) = default;
};

// What every partition of one result shares.
struct Activity_frame {
    QString display_timezone;
    QDate end;
};

// `total += value`, false instead of wrapping.
bool add(std::uint64_t& total, std::uint64_t value)
{
    // Subtracting from the maximum cannot wrap, whereas testing the sum afterwards would come too
    // late. With a total 2 below the maximum, adding 2 succeeds and adding 3 is refused with the
    // total unchanged.
    if (value > UINT64_MAX - total)
        return false;
    total += value;
    return true;
}

bool is_number_one(QJsonValue const& value)
{
    return value.isDouble() && value.toDouble() == 1.0;
}

bool is_known_time_zone(QJsonValue const& value)
{
    QString const text = value.toString();
    // The answer depends on the time zones known to the system this runs on, so a well-formed name
    // can still be refused.
    return value.isString() && !text.isEmpty() && detail::utf8_length(text) <= name_utf8_bytes
        && QTimeZone::isTimeZoneIdAvailable(text.toUtf8());
}

std::optional<std::uint64_t> positive_count(QJsonValue const& value)
{
    std::optional<std::uint64_t> const count = detail::canonical_decimal_value(value);
    // Zero is refused like malformed text: a day without tokens or records has to be left out of
    // the list instead of being sent as 0.
    if (!count || *count < 1)
        return std::nullopt;
    return count;
}

struct Day_list {
    Token_series tokens;
    std::uint64_t total = 0;
};

// At most fourteen days with strictly increasing dates in the window, each with at least one
// token and one record.
std::optional<Day_list> day_list(QJsonValue const& value, QDate end)
{
    QJsonArray const days = value.toArray();
    // toArray() gives an empty array for other JSON types, so without the isArray() test a missing
    // list would pass as an empty one.
    if (!value.isArray() || days.size() > activity_days)
        return std::nullopt;
    Day_list list;
    std::optional<QDate> previous;
    for (QJsonValue const item : days) {
        QJsonObject const day = item.toObject();
        std::optional<QDate> const date = detail::calendar_date(day.value("date"_L1));
        std::optional<std::uint64_t> const tokens = positive_count(day.value("tokens"_L1));
        bool const shape_ok = item.isObject() && day.size() == 3 && day.contains("records"_L1)
            && positive_count(day.value("records"_L1));
        // The window includes both ends: for an end of 2024-03-14 the first day allowed is
        // 2024-03-01, 13 days earlier. Strictly increasing dates also rule out duplicates, so the
        // insert below never overwrites a day that is already in the total.
        bool const in_window = date && *date >= end.addDays(1 - activity_days) && *date <= end
            && (!previous || *previous < *date);
        if (!shape_ok || !in_window || !tokens || !add(list.total, *tokens))
            return std::nullopt;
        list.tokens.insert(*date, *tokens);
        previous = date;
    }
    return list;
}

bool is_calendar_name(QString const& name)
{
    return !name.isEmpty() && !name.contains(QChar(u'\0'))
        && detail::utf8_length(name) <= name_utf8_bytes;
}

// The calendars of a partition and the sum of all their tokens.
std::optional<std::uint64_t> read_calendars(
    QJsonObject const& calendars, QDate end, Partition& partition)
{
    // A failure further down may leave some calendars already stored in the partition; the caller
    // drops the whole partition in that case.
    if (calendars.size() > maximum_calendars)
        return std::nullopt;
    std::uint64_t total = 0;
    for (auto it = calendars.constBegin(); it != calendars.constEnd(); ++it) {
        std::optional<Day_list> const list = day_list(it.value(), end);
        if (!is_calendar_name(it.key()) || !list || !add(total, list->total))
            return std::nullopt;
        partition.calendars.insert(it.key(), list->tokens);
    }
    return total;
}

bool has_partition_counters(QJsonObject const& object, Partition& partition)
{
    for (std::size_t i = 0; i < counter_names.size(); ++i) {
        std::optional<std::uint64_t> const value =
            detail::canonical_decimal_value(object.value(counter_names[i]));
        if (!value)
            return false;
        partition.counters[i] = *value;
    }
    return true;
}

// instant + source calendar + unavailable = accounting, and the record counts nest.
bool counters_balance(std::array<std::uint64_t, 7> const& c)
{
    // The split is summed with overflow checks, so figures that wrap round to the right total are
    // refused. Accounting of 10 matches a split of 5, 3 and 2.
    std::uint64_t split = c[instant_tokens];
    // The available count is tested first, so the subtraction that follows cannot go below zero.
    // With 10 records of which 7 are available, at most 3 may be conflicted.
    return add(split, c[source_calendar_tokens]) && add(split, c[unavailable_tokens])
        && split == c[accounting_tokens] && c[available_records] <= c[record_count]
        && c[conflicted_records] <= c[record_count] - c[available_records];
}

std::optional<Partition> partition(QJsonValue const& value, Activity_frame const& frame)
{
    QJsonObject const object = value.toObject();
    // Seven counters, the four members tested here and the days make 12, so any additional member
    // is refused. The time zone must repeat that of the whole result.
    bool const head_ok = value.isObject() && object.size() == 12
        && is_number_one(object.value("version"_L1))
        && object.value("metric"_L1) == "total_tokens"_L1
        && object.value("display_timezone"_L1) == frame.display_timezone
        && object.value("source_calendars"_L1).isObject();
    Partition read;
    if (!head_ok || !has_partition_counters(object, read) || !counters_balance(read.counters))
        return std::nullopt;
    std::optional<Day_list> const days = day_list(object.value("days"_L1), frame.end);
    // The listed days may hold fewer tokens than the instant counter, but never more; the
    // calendars below are held to their own counter in the same way.
    if (!days || days->total > read.counters[instant_tokens])
        return std::nullopt;
    read.days = days->tokens;
    std::optional<std::uint64_t> const calendar_tokens =
        read_calendars(object.value("source_calendars"_L1).toObject(), frame.end, read);
    if (!calendar_tokens || *calendar_tokens > read.counters[source_calendar_tokens])
        return std::nullopt;
    return read;
}

bool add_series(Token_series& total, Token_series const& series)
{
    for (auto it = series.constBegin(); it != series.constEnd(); ++it) {
        // Indexing creates a missing day at 0, so a day found in just one source is carried over
        // as it is.
        if (!add(total[it.key()], it.value()))
            return false;
    }
    return true;
}

bool add_partition(Partition& total, Partition const& source)
{
    for (std::size_t i = 0; i < total.counters.size(); ++i) {
        if (!add(total.counters[i], source.counters[i]))
            return false;
    }
    if (!add_series(total.days, source.days))
        return false;
    for (auto it = source.calendars.constBegin(); it != source.calendars.constEnd(); ++it) {
        // Indexing creates the calendar even when its day list is empty, so the combined partition
        // has to name that calendar too. On a refused addition the total is left half updated and
        // must be dropped.
        if (!add_series(total.calendars[it.key()], it.value()))
            return false;
    }
    return true;
}

QString identity_error(QJsonObject const& result)
{
    QString const status = result.value("status"_L1).toString();
    // The account selection is wrapped in an object of its own so that the check for history
    // requests can judge it.
    bool const identity_ok = is_number_one(result.value("version"_L1))
        && (status == "ready"_L1 || status == "loading"_L1 || status == "error"_L1)
        && is_known_time_zone(result.value("display_timezone"_L1))
        && detail::calendar_date(result.value("projection_end_date"_L1))
        && usage_history_request_error(
            QJsonObject { { "selected_account_ids"_L1, result.value("selected_account_ids"_L1) } })
               .isEmpty();
    if (!identity_ok)
        return QStringLiteral("Invalid daily activity identity.");
    return {};
}

bool has_ready_fields(QJsonObject const& result)
{
    QJsonValue const reason = result.value("estimate_reason"_L1);
    QString const reason_text = reason.toString();
    // The five identity members plus sources, combined, estimated and estimate_reason make 9.
    // Combined is left to the partition reader. A reason may be given only when the figures are
    // marked as estimated.
    return result.size() == 9 && result.value("sources"_L1).isObject()
        && result.value("estimated"_L1).isBool() && reason.isString()
        && detail::utf8_length(reason_text) <= estimate_reason_utf8_bytes
        && !reason_text.contains(QChar(u'\0'))
        && (reason_text.isEmpty() || result.value("estimated"_L1).toBool());
}

// The sources, taken in selection order, must add up exactly to the combined partition.
QString ready_activity_error(QJsonObject const& result, Activity_frame const& frame)
{
    if (!has_ready_fields(result))
        return QStringLiteral("Invalid daily activity fields.");
    std::optional<Partition> const combined = partition(result.value("combined"_L1), frame);
    if (!combined)
        return QStringLiteral("Invalid daily activity partition.");
    QJsonObject const sources = result.value("sources"_L1).toObject();
    QJsonArray const selected = result.value("selected_account_ids"_L1).toArray();
    if (sources.size() != selected.size())
        return QStringLiteral("Invalid daily activity sources.");
    Partition running;
    for (QJsonValue const identifier : selected) {
        // A selected account without an entry gives an undefined value, which is no object and so
        // fails as a partition.
        std::optional<Partition> const source =
            partition(sources.value(identifier.toString()), frame);
        if (!source || !add_partition(running, *source))
            return QStringLiteral("Invalid daily activity source partition.");
    }
    if (running != *combined)
        return QStringLiteral("Daily activity sources do not conserve the combined partition.");
    return {};
}

// Counts values and array items below `value`; false once a bound is passed.
bool charge_values(QJsonValue const& value, int depth, Usage_resource_accounting& accounting)
{
    Usage_resource_limits const& limits = k_usage_read_production_policy.limits;
    // The top value has depth 0, so values at depth 16 are still accepted and those at 17 refused.
    // This also bounds the recursion.
    if (depth > maximum_walk_depth || accounting.json_values >= limits.json_values)
        return false;
    ++accounting.json_values;
    if (value.isArray()) {
        QJsonArray const items = value.toArray();
        auto const count = static_cast<std::uint64_t>(items.size());
        // The first comparison keeps the unsigned subtraction in the second from wrapping when the
        // accounting starts above its limit.
        if (accounting.records > limits.records || count > limits.records - accounting.records)
            return false;
        accounting.records += count;
        for (QJsonValue const item : items) {
            if (!charge_values(item, depth + 1, accounting))
                return false;
        }
    } else if (value.isObject()) {
        QJsonObject const object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!charge_values(it.value(), depth + 1, accounting))
                return false;
        }
    }
    return true;
}

} // namespace

bool append_usage_activity_resource(
    QJsonObject const& result, Usage_resource_accounting& accounting)
{
    // All charges go to a copy that is stored back at the very end, so a refused result leaves the
    // caller's accounting untouched, even if the walk stopped halfway.
    Usage_resource_accounting charged = accounting;
    if (!charge_values(result, 0, charged))
        return false;
    // Serialised only once the walk has bounded what there is to write.
    auto const bytes =
        static_cast<std::uint64_t>(QJsonDocument(result).toJson(QJsonDocument::Compact).size());
    if (!add(charged.json_bytes, bytes))
        return false;
    // Both take the running JSON total, earlier results included, instead of adding this result's
    // bytes to their own old values.
    charged.wire_bytes = charged.json_bytes;
    charged.buffered_bytes = charged.json_bytes;
    if (!charged.within(k_usage_read_production_policy.limits))
        return false;
    accounting = charged;
    return true;
}

QString usage_activity_validation_error(QJsonObject const& result)
{
    // Starting from an empty accounting judges this result alone against the limits.
    Usage_resource_accounting accounting;
    if (!append_usage_activity_resource(result, accounting))
        return QStringLiteral("Daily activity exceeds its resource limit.");
    if (QString error = identity_error(result); !error.isEmpty())
        return error;
    if (result.value("status"_L1) != "ready"_L1) {
        // A loading or error result carries just the five identity members: version, status, time
        // zone, end date and selected accounts.
        if (result.size() != 5)
            return QStringLiteral("Unexpected pending daily activity fields.");
        return {};
    }
    // The date can be dereferenced unchecked because the identity check has already parsed the
    // same member; this must stay after it.
    Activity_frame const frame { result.value("display_timezone"_L1).toString(),
        *detail::calendar_date(result.value("projection_end_date"_L1)) };
    return ready_activity_error(result, frame);
}

} // namespace corvantic::companion
