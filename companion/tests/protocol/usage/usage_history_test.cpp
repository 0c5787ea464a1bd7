/*
 * Checks the two validators of usage history: one for the arguments that select sources, one for
 * the history projection itself. Both give an empty string for good input and a fixed message
 * otherwise. The projection tests start from one valid document, ready_history, and each table
 * case carries a Change that breaks or varies a small part of it before validation. Changes are
 * built when the cases are listed and run later, inside the test, so they own copies of what they
 * use. The document is rebuilt for each case, so no change reaches another one.
 */
#include "companion/protocol/usage/usage_history.h"
#include "companion/protocol/usage/usage_history_selection.h"
#include "companion/tests/protocol/usage/usage_json.h"

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;

// Stands for a member to be taken out. A null would not do, since JSON null is a value that is
// present.
QJsonValue const removed = QJsonValue(QJsonValue::Undefined);

// Makes identifiers of 70 characters, six of prefix and 64 digits, that differ only in the last
// one. Their text order therefore follows that digit, which the ascending-order rows rely on:
// source_a sorts before source_b, and source_id('3') after both.
QString source_id(char digit)
{
    return u"codex:"_s + QString(63, u'c') + QChar::fromLatin1(digit);
}

QString const source_a = source_id('1');
QString const source_b = source_id('2');

TEST(Usage_history_selection, accepts_strictly_ascending_source_identifiers)
{
    struct Case {
        char const* label;
        QJsonObject arguments;
        char const* error;
    };
    auto const select = [](QJsonArray ids) {
        return QJsonObject { { "selected_account_ids"_L1, ids } };
    };
    // The inclusive end of the loop gives 32,769 entries, one past the limit. The numbers are
    // written as 64 zero-padded hex digits, so text order equals numeric order and the length is
    // the only thing wrong with the list.
    QJsonArray too_many;
    for (int i = 0; i <= 32'768; ++i)
        too_many.append(u"s:"_s + u"%1"_s.arg(i, 64, 16, QChar(u'0')));
    // Exactly at the limit, with the same ascending identifiers, and must be accepted.
    QJsonArray most;
    for (int i = 0; i < 32'768; ++i)
        most.append(u"s:"_s + u"%1"_s.arg(i, 64, 16, QChar(u'0')));
    // An empty list is a valid selection, but the member itself must be there and be alone. Strict
    // ascent also catches repeats, since an identifier is not greater than itself. left(69) drops
    // the final digit to make room for U+0665, which detail::is_usage_account_identifier accepts
    // as a digit and this request does not.
    Case const cases[] = {
        { "two sources", select({ source_a, source_b }), "" },
        { "no source", select({}), "" },
        { "32,768 sources", select(most), "" },
        { "32,769 sources", select(too_many), "Too many selected history sources." },
        { "not an array", QJsonObject { { "selected_account_ids"_L1, source_a } },
            "Invalid history source selection." },
        { "a second member", with(select({ source_a }), { { "estimated", true } }),
            "Invalid history source selection." },
        { "empty arguments", QJsonObject {}, "Invalid history source selection." },
        { "repeated", select({ source_a, source_a }), "Invalid selected history source identity." },
        { "descending", select({ source_b, source_a }),
            "Invalid selected history source identity." },
        { "uppercase hex", select({ source_a.toUpper() }),
            "Invalid selected history source identity." },
        { "non-ASCII digit", select({ source_a.left(69) + QChar(0x0665) }),
            "Invalid selected history source identity." },
        { "colon first", select({ u":"_s + QString(64, u'a') }),
            "Invalid selected history source identity." },
        { "a number", select({ 1 }), "Invalid selected history source identity." },
    };
    for (Case const& c : cases)
        EXPECT_EQ(usage_history_request_error(c.arguments), QString::fromUtf8(c.error)) << c.label;
}

// Tokens are decimal strings and not JSON numbers, so a case can also hand over text such as
// "+10", which must be refused.
QJsonObject point(char const* date, char const* tokens)
{
    return QJsonObject { { "date"_L1, QString::fromUtf8(date) },
        { "tokens"_L1, QString::fromUtf8(tokens) } };
}

// Two sources over the fourteen days ending 2025-01-14; the combined series is their sum.
QJsonObject ready_history()
{
    // The sums hold date by date: on 2025-01-05 the sources give 1 + 3999999999999999 =
    // 4000000000000000, and the other two dates come from source_a alone. A case that edits a
    // nonzero count on one side only upsets this balance. Eight members are present, the full set,
    // so the row that adds a note makes nine.
    QJsonObject const combined {
        { "status"_L1, u"ready"_s },
        { "selected_account_ids"_L1, QJsonArray { source_a, source_b } },
        { "projection_end_date"_L1, u"2025-01-14"_s },
        { "estimated"_L1, false },
        { "estimate_reason"_L1, QString() },
        { "points"_L1,
            QJsonArray { point("2025-01-01", "10"), point("2025-01-05", "4000000000000000"),
                point("2025-01-14", "3") } },
        { "source_points"_L1,
            QJsonObject {
                { source_a,
                    QJsonArray { point("2025-01-01", "10"), point("2025-01-05", "1"),
                        point("2025-01-14", "3") } },
                { source_b, QJsonArray { point("2025-01-05", "3999999999999999") } },
            } },
        { "date_attribution"_L1,
            json_object(
                R"({"version":1,"event_date":true,"accumulated_date":false,"unknown_date":false})") },
    };
    // The third source is listed but not selected, so cases can alter it without disturbing the
    // combined part, or use it as a known source that does not belong in source_points. Only the
    // first source has a saved lifetime; its total, 9007199254740991, is 2^53 - 1, the largest one
    // accepted.
    return QJsonObject {
        { "sources"_L1,
            QJsonArray {
                QJsonObject { { "account_id"_L1, source_a },
                    { "attribution"_L1, u"unattributed"_s },
                    { "saved_lifetime"_L1,
                        json_object(R"({"state":"ready","total_tokens":"9007199254740991",
                            "cache_stated_date":"2025-01-13"})") } },
                QJsonObject {
                    { "account_id"_L1, source_b }, { "attribution"_L1, u"unattributed"_s } },
                QJsonObject {
                    { "account_id"_L1, source_id('3') }, { "attribution"_L1, u"unattributed"_s } },
            } },
        { "combined_detailed"_L1, combined },
    };
}

using Change = std::function<void(QJsonObject&)>;

// One edit of the valid history and the message it must lead to. A row holds a function and not a
// whole document, so it states only its difference.
struct History_case {
    char const* label;
    Change change;
    char const* error; // empty: still valid
};

// Has to stay in this namespace for GoogleTest to find it. A std::function has no useful printed
// form, so the label names the case.
void PrintTo(History_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Usage_history : public testing::TestWithParam<History_case> { };

TEST_P(Usage_history, names_the_first_problem)
{
    // Valid until the change runs, so the message can be traced to that change alone.
    QJsonObject result = ready_history();
    GetParam().change(result);
    EXPECT_EQ(usage_history_validation_error(result, 2), QString::fromUtf8(GetParam().error));
}

TEST(Usage_history, other_versions_are_refused_whatever_they_hold)
{
    // The document is valid for version 2, so only the number can cause the refusal; 1 and 3 are
    // its neighbours on either side.
    for (int version : { 1, 3 })
        EXPECT_EQ(usage_history_validation_error(ready_history(), version),
            u"Unsupported history capability version."_s);
}

// Returns a change that sets the named members of combined_detailed, or takes one out when its
// value is removed. Members that are not named keep their values.
Change set_combined(std::initializer_list<std::pair<char const*, QJsonValue>> changes)
{
    // An initializer_list does not own its elements, and they are gone by the time the returned
    // function runs, so they are copied into a vector that the lambda keeps.
    std::vector<std::pair<char const*, QJsonValue>> const copied(changes);
    return [copied](QJsonObject& result) {
        QJsonObject combined = result.value("combined_detailed"_L1).toObject();
        for (auto const& [name, value] : copied)
            combined = with(combined, { { name, value } });
        // toObject gave a separate copy, so without this insert the edits would be lost.
        result.insert("combined_detailed"_L1, combined);
    };
}

// Returns a change that replaces the points of one source and leaves the combined points as they
// are, so the two sides agree afterwards only if the case arranges it.
Change set_source_points(QString const& source, QJsonValue points)
{
    return [source, points](QJsonObject& result) {
        QJsonObject combined = result.value("combined_detailed"_L1).toObject();
        QJsonObject source_points = combined.value("source_points"_L1).toObject();
        // An undefined value takes the whole entry of the source out. That differs from an empty
        // array, which keeps the entry and gives it no points.
        if (points.isUndefined())
            source_points.remove(source);
        else
            source_points.insert(source, points);
        // Both levels are copies and have to be written back, the inner one first; otherwise the
        // outer object would be stored with the old points.
        combined.insert("source_points"_L1, source_points);
        result.insert("combined_detailed"_L1, combined);
    };
}

// The index must name an existing entry, 0 to 2 in ready_history, since replace does not extend
// the array.
Change set_source(qsizetype index, QJsonValue source)
{
    return [index, source](QJsonObject& result) {
        QJsonArray sources = result.value("sources"_L1).toArray();
        sources.replace(index, source);
        result.insert("sources"_L1, sources);
    };
}

Change set_lifetime(char const* json)
{
    // Rebuilds source 0 whole but keeps its identifier and attribution, so the selection still
    // finds source_a and only the lifetime can be at fault.
    QJsonObject const source { { "account_id"_L1, source_a },
        { "attribution"_L1, u"unattributed"_s }, { "saved_lifetime"_L1, json_object(json) } };
    return set_source(0, source);
}

// Runs two changes on the same document, in order. It serves cases where one edit alone would trip
// a different rule, as when combined points and source points must move together to keep their
// sum.
Change both(Change first, Change second)
{
    return [first, second](QJsonObject& result) {
        first(result);
        second(result);
    };
}

// Rows go from the root through the source list to the saved lifetime. Repeating source_b at index
// 2 shows that identifiers must be unique. The state decides what may go with it: ready needs a
// total, stale can do without one, missing must not have one, and error text fits error but not
// ready. A total must be a string of at most 2^53 - 1, so 9007199254740992 is one too many. An
// unknown member is refused even when the rest is right.
INSTANTIATE_TEST_SUITE_P(Sources, Usage_history,
    testing::Values(History_case { "ready history", [](QJsonObject&) {}, "" },
        History_case { "a third root member", [](QJsonObject& r) { r.insert("extra"_L1, 1); },
            "Invalid history projection root." },
        History_case { "sources not an array",
            [](QJsonObject& r) { r.insert("sources"_L1, QJsonObject {}); },
            "Invalid history projection root." },
        History_case { "source not an object", set_source(2, 5), "Invalid history source." },
        History_case { "source id repeated",
            set_source(2,
                QJsonObject {
                    { "account_id"_L1, source_b }, { "attribution"_L1, u"unattributed"_s } }),
            "Invalid history source identity." },
        History_case { "source id uppercase",
            set_source(2,
                QJsonObject { { "account_id"_L1, source_id('3').toUpper() },
                    { "attribution"_L1, u"unattributed"_s } }),
            "Invalid history source identity." },
        History_case { "attributed",
            set_source(2,
                QJsonObject {
                    { "account_id"_L1, source_id('3') }, { "attribution"_L1, u"attributed"_s } }),
            "Invalid history source identity." },
        History_case { "a third member instead of the lifetime",
            set_source(2,
                QJsonObject { { "account_id"_L1, source_id('3') },
                    { "attribution"_L1, u"unattributed"_s }, { "note"_L1, 1 } }),
            "Invalid history source fields." },
        History_case { "lifetime not an object",
            set_source(0,
                QJsonObject { { "account_id"_L1, source_a },
                    { "attribution"_L1, u"unattributed"_s }, { "saved_lifetime"_L1, 1 } }),
            "Invalid saved lifetime summary." },
        History_case { "stale without a total", set_lifetime(R"({"state":"stale"})"), "" },
        History_case { "error with its text",
            set_lifetime(R"({"state":"error","error_display":"Disk full"})"), "" },
        History_case { "unknown lifetime state", set_lifetime(R"({"state":"fresh"})"),
            "Invalid saved lifetime state." },
        History_case { "missing with a total",
            set_lifetime(R"({"state":"missing","total_tokens":"1"})"),
            "Invalid saved lifetime total." },
        History_case { "total past 2^53",
            set_lifetime(R"({"state":"ready","total_tokens":"9007199254740992"})"),
            "Invalid saved lifetime total." },
        History_case { "total as a number", set_lifetime(R"({"state":"ready","total_tokens":1})"),
            "Invalid saved lifetime total." },
        History_case { "ready without a total", set_lifetime(R"({"state":"ready"})"),
            "Missing saved lifetime total." },
        History_case { "cache date with a time",
            set_lifetime(R"({"state":"missing","cache_stated_date":"2025-01-13T00:00"})"),
            "Invalid cache stated date." },
        History_case { "error text in ready",
            set_lifetime(R"({"state":"ready","total_tokens":"1","error_display":"x"})"),
            "Invalid saved lifetime error." },
        History_case { "unknown lifetime member",
            set_lifetime(R"({"state":"missing","since":"2025-01-13"})"),
            "Unexpected saved lifetime fields." }));

// Some rows change two things so that one rule is left to fail. 2024-12-31 lies 14 days before the
// end, but the window starts at 2025-01-01; the point moves in both series, so the sums still
// agree. Replacing the entry of source_b with one for source_id('3') keeps two entries, so the
// message is about a missing source and not an incomplete set. With 9007199254740989 on
// 2025-01-14, the 3 of source_a makes 2^53, one over the range. Zero points are ignored in the
// comparison, so 2025-01-02 and 2025-01-03 need no partner.
INSTANTIATE_TEST_SUITE_P(Combined, Usage_history,
    testing::Values(History_case { "combined not an object",
                        [](QJsonObject& r) { r.insert("combined_detailed"_L1, QJsonArray {}); },
                        "Invalid combined history." },
        History_case { "unknown status", set_combined({ { "status", u"done"_s } }),
            "Invalid combined history status." },
        History_case { "end date invalid",
            set_combined({ { "projection_end_date", u"2025-1-14"_s } }),
            "Invalid combined history identity." },
        History_case { "selection not an array", set_combined({ { "selected_account_ids", 1 } }),
            "Invalid combined history identity." },
        History_case { "selected source unknown",
            set_combined({ { "selected_account_ids", QJsonArray { source_a, source_id('9') } } }),
            "Invalid combined history source." },
        History_case { "selection descending",
            set_combined({ { "selected_account_ids", QJsonArray { source_b, source_a } } }),
            "Invalid combined history source." },
        History_case { "loading with the three members",
            [](QJsonObject& r) {
                // Replaces the whole object, because a loading history has just its status,
                // selection and end date. Changing only the status would leave the points and
                // other details behind, which the next row shows being refused for an error
                // status.
                r.insert("combined_detailed"_L1,
                    QJsonObject { { "status"_L1, u"loading"_s },
                        { "selected_account_ids"_L1, QJsonArray { source_a } },
                        { "projection_end_date"_L1, u"2025-01-14"_s } });
            },
            "" },
        History_case { "error with points", set_combined({ { "status", u"error"_s } }),
            "Unexpected pending history fields." },
        History_case { "estimated missing", set_combined({ { "estimated", removed } }),
            "Invalid combined history fields." },
        History_case { "reason of 1,025 bytes",
            set_combined({ { "estimate_reason", QString(1'025, u'r') } }),
            "Invalid combined history fields." },
        History_case {
            "without its attribution", set_combined({ { "date_attribution", removed } }), "" },
        History_case { "a ninth member", set_combined({ { "note", u"x"_s } }),
            "Invalid combined history fields." },
        History_case { "source points not an object", set_combined({ { "source_points", 1 } }),
            "Invalid combined history fields." },
        History_case { "point 14 days before the end",
            both(set_combined({ { "points",
                     QJsonArray { point("2024-12-31", "10"),
                         point("2025-01-05", "4000000000000000"), point("2025-01-14", "3") } } }),
                set_source_points(source_a,
                    QJsonArray { point("2024-12-31", "10"), point("2025-01-05", "1"),
                        point("2025-01-14", "3") })),
            "Invalid combined history points." },
        History_case { "points out of order",
            set_combined({ { "points",
                QJsonArray { point("2025-01-05", "4000000000000000"), point("2025-01-01", "10"),
                    point("2025-01-14", "3") } } }),
            "Invalid combined history points." },
        History_case { "point tokens with a sign",
            set_combined({ { "points", QJsonArray { point("2025-01-01", "+10") } } }),
            "Invalid combined history points." },
        History_case { "source points of an unselected source",
            set_source_points(source_id('3'), QJsonArray {}),
            "Incomplete combined source points." },
        History_case { "source points under another name",
            both(set_source_points(source_b, removed),
                set_source_points(source_id('3'), QJsonArray {})),
            "Missing combined source points." },
        History_case { "source points not an array", set_source_points(source_b, 1),
            "Invalid combined source points." },
        History_case { "sum past the exact range",
            set_source_points(source_b, QJsonArray { point("2025-01-14", "9007199254740989") }),
            "Combined history exceeds exact range." },
        History_case { "sources do not add up",
            set_source_points(source_b, QJsonArray { point("2025-01-05", "3999999999999998") }),
            "Combined history does not match its sources." },
        History_case { "a date only one side has",
            set_source_points(source_b,
                QJsonArray { point("2025-01-04", "1"), point("2025-01-05", "3999999999999999") }),
            "Combined history does not match its sources." },
        History_case { "zero points on either side count as none",
            both(set_source_points(source_b,
                     QJsonArray {
                         point("2025-01-02", "0"), point("2025-01-05", "3999999999999999") }),
                set_combined({ { "points",
                    QJsonArray { point("2025-01-01", "10"), point("2025-01-03", "0"),
                        point("2025-01-05", "4000000000000000"), point("2025-01-14", "3") } } })),
            "" }));

// 5,000,000,000,000,000 twice on one date passes 2^53 - 1.
TEST(Usage_history, two_large_sources_exceed_the_exact_range)
{
    QJsonObject result = ready_history();
    // The changes are called at once here instead of waiting in a table. Each value fits the range
    // by itself and only the sum does not. The combined series still shows 4000000000000000 for
    // that date, so the range message comes ahead of the one for a mismatch.
    set_source_points(source_a, QJsonArray { point("2025-01-05", "5000000000000000") })(result);
    set_source_points(source_b, QJsonArray { point("2025-01-05", "5000000000000000") })(result);
    EXPECT_EQ(
        usage_history_validation_error(result, 2), u"Combined history exceeds exact range."_s);
}

} // namespace
} // namespace corvantic::companion
