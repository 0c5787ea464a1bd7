/*
 * Tests the validation of a daily activity result, the accounting of its JSON cost, and the
 * projection of desktop data into wire form. Validation cases start from one consistent ready
 * result, apply a change to it and compare the first problem reported, so a change must leave the
 * earlier checks satisfied to reach the one it is meant for. The hand-summed source partitions and
 * their combined partition have to stay in step, since most conservation cases depend on them. The
 * resource tests call the accounting directly and then confirm that validation applies it before
 * the other checks. The projection test runs separately, from variant maps to compact JSON text.
 */
#include "companion/protocol/usage/usage_activity.h"
#include "companion/protocol/usage/usage_activity_projection.h"
#include "companion/tests/protocol/usage/usage_json.h"

#include <QVariantList>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;

// An undefined JSON value marks a member to take out rather than one to set; null would not do,
// since it is a value that a JSON object can hold.
QJsonValue const removed = QJsonValue(QJsonValue::Undefined);
QString const time_zone = u"Europe/Berlin"_s;

// Gives "kimi:" followed by 64 characters, 63 times 'd' and then the digit. Ids that differ only
// in their last character sort by it, so source_a comes before source_b, the ascending order that
// the selection has to keep.
QString source_id(char digit)
{
    return u"kimi:"_s + QString(63, u'd') + QChar::fromLatin1(digit);
}

QString const source_a = source_id('1');
QString const source_b = source_id('2');

struct Day {
    char const* date;
    std::uint64_t tokens;
    std::uint64_t records;
};

// Writes the counts as decimal texts. A JSON number read as a double is exact only up to 2^53,
// which is too small for 64-bit counters. The list keeps the order of its argument, so a case can
// pass repeated or misplaced days.
QJsonArray day_list(std::initializer_list<Day> days)
{
    QJsonArray list;
    for (Day const& day : days)
        list.append(QJsonObject { { "date"_L1, QString::fromUtf8(day.date) },
            { "tokens"_L1, QString::number(day.tokens) },
            { "records"_L1, QString::number(day.records) } });
    return list;
}

// The seven counters, in wire order.
struct Counters {
    std::uint64_t accounting_tokens;
    std::uint64_t instant_tokens;
    std::uint64_t source_calendar_tokens;
    std::uint64_t unavailable_tokens;
    std::uint64_t record_count;
    std::uint64_t available_records;
    std::uint64_t conflicted_records;
};

// Writes the twelve members of a partition without checking them, so a case can also build an
// inconsistent one. The version is a number, while the seven counters are decimal texts.
QJsonObject partition(Counters const& c, QJsonArray const& days, QJsonObject const& calendars)
{
    return QJsonObject {
        { "version"_L1, 1 },
        { "metric"_L1, u"total_tokens"_s },
        { "display_timezone"_L1, time_zone },
        { "accounting_tokens"_L1, QString::number(c.accounting_tokens) },
        { "instant_tokens"_L1, QString::number(c.instant_tokens) },
        { "source_calendar_tokens"_L1, QString::number(c.source_calendar_tokens) },
        { "unavailable_tokens"_L1, QString::number(c.unavailable_tokens) },
        { "record_count"_L1, QString::number(c.record_count) },
        { "available_records"_L1, QString::number(c.available_records) },
        { "conflicted_records"_L1, QString::number(c.conflicted_records) },
        { "days"_L1, days },
        { "source_calendars"_L1, calendars },
    };
}

// Two sources and their combined partition, summed by hand over the fourteen days ending
// 2025-01-14.
QJsonObject partition_a()
{
    // The tokens split exactly: 200 + 30 + 5 = 235. Of 10 records 7 are available and 2
    // conflicted, which leaves one that is neither. The days sum to 150, below the 200 instant
    // tokens, so a partition need not place all its tokens on days.
    return partition({ 235, 200, 30, 5, 10, 7, 2 },
        day_list({ { "2025-01-10", 100, 2 }, { "2025-01-14", 50, 1 } }),
        QJsonObject { { "claude"_L1, day_list({ { "2025-01-12", 30, 1 } }) } });
}

// Has no slack in its tokens: the single day uses the one instant token, and the calendars use 4 +
// 6 = 10 of 10. Raising any day here therefore breaks a bound. The codex day, 2025-01-01, is the
// first of the fourteen.
QJsonObject partition_b()
{
    return partition({ 11, 1, 10, 0, 3, 3, 0 }, day_list({ { "2025-01-10", 1, 1 } }),
        QJsonObject { { "claude"_L1, day_list({ { "2025-01-13", 4, 1 } }) },
            { "codex"_L1, day_list({ { "2025-01-01", 6, 2 } }) } });
}

// Adds the two sources counter by counter, for example 235 + 11 = 246 tokens and 10 + 3 = 13
// records. Days of the same date merge, so 2025-01-10 has 100 + 1 = 101 tokens, and calendars
// merge by name. Change a source and this sum has to change with it.
QJsonObject combined_partition()
{
    return partition({ 246, 201, 40, 5, 13, 10, 2 },
        day_list({ { "2025-01-10", 101, 3 }, { "2025-01-14", 50, 1 } }),
        QJsonObject {
            { "claude"_L1, day_list({ { "2025-01-12", 30, 1 }, { "2025-01-13", 4, 1 } }) },
            { "codex"_L1, day_list({ { "2025-01-01", 6, 2 } }) } });
}

// The valid starting point of the cases, with nine members. The selected ids are in ascending
// order and match the keys of the sources, and the estimate comes with a reason.
QJsonObject ready_activity()
{
    return QJsonObject {
        { "version"_L1, 1 },
        { "status"_L1, u"ready"_s },
        { "display_timezone"_L1, time_zone },
        { "projection_end_date"_L1, u"2025-01-14"_s },
        { "selected_account_ids"_L1, QJsonArray { source_a, source_b } },
        { "estimated"_L1, true },
        { "estimate_reason"_L1, u"Some sessions are still open."_s },
        { "combined"_L1, combined_partition() },
        { "sources"_L1, QJsonObject { { source_a, partition_a() }, { source_b, partition_b() } } },
    };
}

using Change = std::function<void(QJsonObject&)>;

// One row of the validation tables: a change to the ready result and the error text expected after
// it.
struct Activity_case {
    char const* label;
    Change change;
    char const* error; // empty: still valid
};

// GoogleTest finds this overload by argument type and prints the label for a failing parameter
// instead of the raw bytes of the struct.
void PrintTo(Activity_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Usage_activity : public testing::TestWithParam<Activity_case> { };

// The result is built anew for each case, so a change cannot leak into the next one.
TEST_P(Usage_activity, names_the_first_problem)
{
    QJsonObject result = ready_activity();
    GetParam().change(result);
    EXPECT_EQ(usage_activity_validation_error(result), QString::fromUtf8(GetParam().error));
}

// Returns a change to be run later. The value is copied into it, but the name is kept as a
// pointer, so it has to outlive the change; a string literal does.
Change set(char const* name, QJsonValue value)
{
    return [name, value](QJsonObject& result) { result = with(result, { { name, value } }); };
}

// Replaces or adds one source, or takes it out when the value is undefined. The sources are read
// out as a copy, so they must be inserted again for the change to reach the result.
Change set_source(QString const& source, QJsonValue value)
{
    return [source, value](QJsonObject& result) {
        QJsonObject sources = result.value("sources"_L1).toObject();
        if (value.isUndefined())
            sources.remove(source);
        else
            sources.insert(source, value);
        result.insert("sources"_L1, sources);
    };
}

Change set_combined(QJsonObject value)
{
    return set("combined", value);
}

// Replaces the calendars with the given number of empty ones under distinct names. They add no
// tokens, so a zero partition still adds up and just the number of calendars is under test.
QJsonObject with_calendars(QJsonObject base, int count)
{
    QJsonObject calendars;
    for (int i = 0; i < count; ++i)
        calendars.insert(u"calendar-%1"_s.arg(i), QJsonArray {});
    return with(std::move(base), { { "source_calendars", calendars } });
}

// Consistent on its own, as 0 = 0 + 0 + 0, with no days and no calendars.
QJsonObject all_zero_partition()
{
    return partition({ 0, 0, 0, 0, 0, 0, 0 }, {}, {});
}

// The changes belong together: with no account selected there are no sources, and their sum is the
// zero partition. The estimate is off and its reason empty, because a reason is refused without an
// estimate.
QJsonObject empty_ready_activity()
{
    return with(ready_activity(),
        { { "selected_account_ids", QJsonArray {} }, { "combined", all_zero_partition() },
            { "sources", QJsonObject {} }, { "estimated", false },
            { "estimate_reason", QString() } });
}

// Most rows keep each partition valid by itself, so that the comparison of the sums is what fails.
// The perturbed source still splits as 2 + 10 + 0 = 12, but the sources then total 247 against
// 246. Day tokens are compared with the sources, while day records are not: 9 records on
// 2025-01-10 pass although the sources give 2 + 1 = 3.
INSTANTIATE_TEST_SUITE_P(Conservation, Usage_activity,
    testing::Values(Activity_case { "sources that add up", [](QJsonObject&) { }, "" },
        Activity_case { "one day of one source perturbed",
            set_source(source_b,
                partition({ 12, 2, 10, 0, 3, 3, 0 }, day_list({ { "2025-01-10", 2, 1 } }),
                    QJsonObject { { "claude"_L1, day_list({ { "2025-01-13", 4, 1 } }) },
                        { "codex"_L1, day_list({ { "2025-01-01", 6, 2 } }) } })),
            "Daily activity sources do not conserve the combined partition." },
        Activity_case { "a combined counter perturbed",
            set_combined(with(combined_partition(),
                { { "record_count", u"14"_s } })),
            "Daily activity sources do not conserve the combined partition." },
        Activity_case { "a calendar day moved",
            set_combined(with(combined_partition(),
                { { "source_calendars",
                    QJsonObject { { "claude"_L1,
                                      day_list({ { "2025-01-12", 30, 1 }, { "2025-01-14", 4, 1 } }) },
                        { "codex"_L1, day_list({ { "2025-01-01", 6, 2 } }) } } } })),
            "Daily activity sources do not conserve the combined partition." },
        Activity_case { "a calendar renamed",
            set_combined(with(combined_partition(),
                { { "source_calendars",
                    QJsonObject { { "claude"_L1,
                                      day_list({ { "2025-01-12", 30, 1 }, { "2025-01-13", 4, 1 } }) },
                        { "opencode"_L1, day_list({ { "2025-01-01", 6, 2 } }) } } } })),
            "Daily activity sources do not conserve the combined partition." },
        Activity_case { "the records of a day are not summed",
            set_combined(with(combined_partition(),
                { { "days", day_list({ { "2025-01-10", 101, 9 }, { "2025-01-14", 50, 1 } }) } })),
            "" },
        Activity_case { "sources whose sum overflows",
            [](QJsonObject& result) {
                // Valid alone, since all its tokens are instant tokens. Adding the second one
                // passes 64 bits, and the error then names a source partition rather than the
                // conservation of the sum.
                QJsonObject const huge = partition({ UINT64_MAX, UINT64_MAX, 0, 0, 0, 0, 0 }, {}, {});
                set_source(source_a, huge)(result);
                set_source(source_b, huge)(result);
            },
            "Invalid daily activity source partition." },
        Activity_case { "empty selection and zero partition", [](QJsonObject& result) {
                           result = empty_ready_activity();
                       },
            "" }));

// The error text tells which partition failed, the combined one or that of a source. Some bounds
// in numbers: 200 + 30 + 6 is 236, not 235; 13 records less 10 available leave 3, so 4 conflicted
// are too many; 2024-12-31 lies one day before the window that ends on 2025-01-14. Sixteen
// calendars pass the partition check and fail later on conservation, while seventeen fail the
// partition check itself.
INSTANTIATE_TEST_SUITE_P(Partitions, Usage_activity,
    testing::Values(
        Activity_case { "split does not equal the accounting",
            set_source(source_a, with(partition_a(), { { "unavailable_tokens", u"6"_s } })),
            "Invalid daily activity source partition." },
        Activity_case { "more available records than records",
            set_combined(with(combined_partition(), { { "available_records", u"14"_s } })),
            "Invalid daily activity partition." },
        Activity_case { "more conflicted records than remain",
            set_combined(with(combined_partition(), { { "conflicted_records", u"4"_s } })),
            "Invalid daily activity partition." },
        Activity_case { "days above the instant tokens",
            set_source(source_b,
                with(partition_b(), { { "days", day_list({ { "2025-01-10", 2, 1 } }) } })),
            "Invalid daily activity source partition." },
        Activity_case { "calendars above their tokens",
            set_source(source_b,
                with(partition_b(),
                    { { "source_calendars",
                        QJsonObject {
                            { "claude"_L1, day_list({ { "2025-01-13", 11, 1 } }) } } } })),
            "Invalid daily activity source partition." },
        Activity_case { "a day of no records",
            set_source(source_b,
                with(partition_b(), { { "days", day_list({ { "2025-01-10", 1, 0 } }) } })),
            "Invalid daily activity source partition." },
        Activity_case { "a day of no tokens",
            set_combined(with(combined_partition(),
                { { "days", day_list({ { "2025-01-10", 0, 3 }, { "2025-01-14", 50, 1 } }) } })),
            "Invalid daily activity partition." },
        Activity_case { "a day 14 days before the end",
            set_combined(with(combined_partition(),
                { { "days", day_list({ { "2024-12-31", 101, 3 }, { "2025-01-14", 50, 1 } }) } })),
            "Invalid daily activity partition." },
        Activity_case { "days repeated",
            set_combined(with(combined_partition(),
                { { "days", day_list({ { "2025-01-10", 101, 3 }, { "2025-01-10", 50, 1 } }) } })),
            "Invalid daily activity partition." },
        Activity_case { "sixteen calendars", set_combined(with_calendars(all_zero_partition(), 16)),
            "Daily activity sources do not conserve the combined partition." },
        Activity_case { "seventeen calendars",
            set_combined(with_calendars(all_zero_partition(), 17)),
            "Invalid daily activity partition." },
        Activity_case { "another time zone",
            set_combined(with(combined_partition(), { { "display_timezone", u"UTC"_s } })),
            "Invalid daily activity partition." },
        Activity_case { "a thirteenth member",
            set_combined(with(combined_partition(), { { "note", 1 } })),
            "Invalid daily activity partition." },
        Activity_case { "metric other than total tokens",
            set_combined(with(combined_partition(), { { "metric", u"input_tokens"_s } })),
            "Invalid daily activity partition." },
        Activity_case { "counter with a leading zero",
            set_combined(with(combined_partition(), { { "record_count", u"013"_s } })),
            "Invalid daily activity partition." }));

// Rows follow the order of the checks: identity, then the set of fields, then the partitions. The
// row with U+0000 relies on the _s literal, which takes its length from the literal and so keeps
// all three characters.
INSTANTIATE_TEST_SUITE_P(Identity_and_fields, Usage_activity,
    testing::Values(
        Activity_case { "version 2", set("version", 2), "Invalid daily activity identity." },
        Activity_case {
            "version as text", set("version", u"1"_s), "Invalid daily activity identity." },
        Activity_case {
            "unknown status", set("status", u"partial"_s), "Invalid daily activity identity." },
        Activity_case { "unknown time zone", set("display_timezone", u"Mars/Olympus"_s),
            "Invalid daily activity identity." },
        Activity_case { "time zone as a path", set("display_timezone", u"../../etc/passwd"_s),
            "Invalid daily activity identity." },
        Activity_case { "end date invalid", set("projection_end_date", u"2025-02-30"_s),
            "Invalid daily activity identity." },
        Activity_case { "selection descending",
            set("selected_account_ids", QJsonArray { source_b, source_a }),
            "Invalid daily activity identity." },
        Activity_case { "loading with five members",
            [](QJsonObject& result) {
                // Taking four of the nine members out leaves the five that identify the request,
                // the form accepted while loading.
                result = with(ready_activity(),
                    { { "status", u"loading"_s }, { "estimated", removed },
                        { "estimate_reason", removed }, { "combined", removed },
                        { "sources", removed } });
            },
            "" },
        Activity_case { "error with a partition",
            [](QJsonObject& result) {
                // Keeps the combined partition, a sixth member that a result in the error state
                // may not carry.
                result = with(ready_activity(),
                    { { "status", u"error"_s }, { "estimated", removed },
                        { "estimate_reason", removed }, { "sources", removed } });
            },
            "Unexpected pending daily activity fields." },
        Activity_case { "a reason without an estimate",
            [](QJsonObject& result) {
                result = with(empty_ready_activity(), { { "estimate_reason", u"x"_s } });
            },
            "Invalid daily activity fields." },
        Activity_case { "the same reason with an estimate",
            [](QJsonObject& result) {
                result = with(empty_ready_activity(),
                    { { "estimate_reason", u"x"_s }, { "estimated", true } });
            },
            "" },
        Activity_case { "a reason with U+0000", set("estimate_reason", u"a\0b"_s),
            "Invalid daily activity fields." },
        Activity_case { "a tenth member", set("note", 1), "Invalid daily activity fields." },
        Activity_case { "sources not an object", set("sources", QJsonArray {}),
            "Invalid daily activity fields." },
        Activity_case { "combined missing",
            [](QJsonObject& result) {
                // The added note keeps the count at nine, so the check of the field count passes
                // and the absent partition is what gets reported.
                result = with(ready_activity(), { { "combined", removed }, { "note", 1 } });
            },
            "Invalid daily activity partition." },
        Activity_case {
            "a source left out", set_source(source_b, removed), "Invalid daily activity sources." },
        Activity_case { "a source under another name",
            [](QJsonObject& result) {
                // Taking one source out and adding another keeps two entries for two selected ids.
                // The count then agrees, and the failure comes from looking up source_b, although
                // the new entry holds a valid partition.
                set_source(source_b, removed)(result);
                set_source(source_id('3'), partition_b())(result);
            },
            "Invalid daily activity source partition." }));

// Wraps the number 0 in the given number of arrays: 0 gives the bare number, 2 gives [[0]].
QJsonValue nested_arrays(int depth)
{
    QJsonValue value = 0;
    for (int i = 0; i < depth; ++i)
        value = QJsonArray { value };
    return value;
}

// The compact text has 19 bytes, so 100 becomes 119. The object, the array, its two numbers and
// the string are five values, and the array adds two items. The last two fields start at 0 and end
// at 119, so they take the new byte total and do not grow by 19.
TEST(Usage_activity_resource, counts_values_items_and_bytes)
{
    QJsonObject const result = json_object(R"({"a":[1,2],"b":"s"})");
    Usage_resource_accounting accounting { 100, 10, 1, 0, 0 };
    ASSERT_TRUE(append_usage_activity_resource(result, accounting));
    EXPECT_EQ(accounting, (Usage_resource_accounting { 119, 15, 3, 119, 119 }));
}

// The result is depth 0, so sixteen nested arrays below a member reach depth 16 exactly.
TEST(Usage_activity_resource, refuses_past_its_bounds_and_keeps_the_accounting)
{
    struct Case {
        char const* label;
        QJsonObject result;
        Usage_resource_accounting start;
        bool charged;
    };
    // Fills the limit of 2,048 items exactly. The limit covers the whole result, so one more item
    // in a different array is refused as well.
    QJsonArray items;
    for (int i = 0; i < 2'048; ++i)
        items.append(i);
    // The bounds are inclusive. With 15 arrays the innermost number lies at depth 16 and is
    // accepted; a sixteenth array moves it to 17. An empty object costs one value and two bytes,
    // so 2,097,150 used bytes reach the limit of 2,097,152 and 2,097,151 pass it. Starting from
    // UINT64_MAX - 1, the same two bytes would wrap to 0 and look cheap, so the sum needs an
    // overflow check.
    Case const cases[] = {
        { "depth 16", QJsonObject { { "x"_L1, nested_arrays(15) } }, {}, true },
        { "depth 17", QJsonObject { { "x"_L1, nested_arrays(16) } }, {}, false },
        { "2,048 items", QJsonObject { { "x"_L1, items } }, {}, true },
        { "2,049 items", QJsonObject { { "x"_L1, items }, { "y"_L1, QJsonArray { 1 } } }, {},
            false },
        { "items already counted", QJsonObject { { "x"_L1, QJsonArray { 1 } } },
            { 0, 0, 2'048, 0, 0 }, false },
        { "values already counted", QJsonObject {}, { 0, 65'536, 0, 0, 0 }, false },
        { "bytes already counted", QJsonObject {}, { 2'097'151, 0, 0, 0, 0 }, false },
        { "bytes at the bound", QJsonObject {}, { 2'097'150, 0, 0, 0, 0 }, true },
        { "bytes that would wrap", QJsonObject {}, { UINT64_MAX - 1, 0, 0, 0, 0 }, false },
    };
    for (Case const& c : cases) {
        Usage_resource_accounting accounting = c.start;
        EXPECT_EQ(append_usage_activity_resource(c.result, accounting), c.charged) << c.label;
        // A refused result must leave the accounting as it was, so that a caller can go on using
        // its totals.
        if (!c.charged) {
            EXPECT_EQ(accounting, c.start) << c.label;
        }
    }
}

// Both results also carry an invalid version, which would be an identity error. Getting the
// resource error instead shows that the cost is checked before the content.
TEST(Usage_activity, a_result_beyond_its_resources_is_refused_first)
{
    QJsonObject deep = ready_activity();
    deep.insert("version"_L1, nested_arrays(17));
    EXPECT_EQ(
        usage_activity_validation_error(deep), u"Daily activity exceeds its resource limit."_s);

    QJsonArray items;
    for (int i = 0; i < 2'049; ++i)
        items.append(i);
    EXPECT_EQ(usage_activity_validation_error(with(ready_activity(), { { "version", items } })),
        u"Daily activity exceeds its resource limit."_s);
}

// Takes variants so that a case can give a date, a count or a total of the wrong type or range.
QVariantMap day_entry(QVariant date, QVariant total_tokens, QVariant session_count)
{
    return QVariantMap { { u"date"_s, date }, { u"total_tokens"_s, total_tokens },
        { u"session_count"_s, session_count } };
}

TEST(Usage_activity_projection, writes_the_window_of_days_as_decimal_texts)
{
    // With the window 2025-01-01 to 2025-01-14, the day before it, the day after it and the
    // unreadable date are dropped. The entry with the text "x" and the count -3 stays, with both
    // written as 0. The largest 64-bit total has to come through digit for digit, and 2.0 counts
    // as 2.
    QVariantMap const desktop {
        { u"version"_s, 1 },
        { u"metric"_s, u"total_tokens"_s },
        { u"instant_tokens"_s, u"12"_s },
        { u"days"_s,
            QVariantList { day_entry(u"2025-01-01"_s, 5, 2), day_entry(u"2024-12-31"_s, 7, 1),
                day_entry(u"someday"_s, 1, 1), day_entry(u"2025-01-15"_s, 1, 1),
                day_entry(u"2025-01-14"_s, u"x"_s, -3),
                day_entry(u"2025-01-13"_s, 18'446'744'073'709'551'615ULL, 2.0) } },
        { u"source_calendars"_s,
            QVariantMap { { u"claude"_s, QVariantList { day_entry(u"2025-01-02"_s, 3, 1) } },
                { u"empty"_s, QVariantList {} } } },
    };
    QJsonObject const wire = usage_activity_wire_projection(desktop, QDate(2025, 1, 14));
    // Entries keep their input order, so 2025-01-14 stands before 2025-01-13. The session count
    // goes out as records, other members pass through unchanged, and an empty calendar keeps its
    // name.
    EXPECT_EQ(compact(wire),
        uR"({"days":[{"date":"2025-01-01","records":"2","tokens":"5"},)"
        uR"({"date":"2025-01-14","records":"0","tokens":"0"},)"
        uR"({"date":"2025-01-13","records":"2","tokens":"18446744073709551615"}],)"
        uR"("instant_tokens":"12","metric":"total_tokens",)"
        uR"("source_calendars":{"claude":[{"date":"2025-01-02","records":"1","tokens":"3"}],)"
        uR"("empty":[]},"version":1})"_s);

    // Empty input still gives both containers, so a reader finds days and source_calendars without
    // testing for them.
    QJsonObject const bare = usage_activity_wire_projection({}, QDate(2025, 1, 14));
    EXPECT_EQ(compact(bare), uR"({"days":[],"source_calendars":{}})"_s);
}

} // namespace
} // namespace corvantic::companion
