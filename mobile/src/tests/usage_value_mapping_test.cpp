/*
 * Compares the output of map_companion_usage_value with trees of mirrored values written out by
 * hand. The first suite decodes the sample publication and maps it whole under three negotiated
 * quota versions. The second runs a table of small hand-built values, each with its own expected
 * result, and a last test covers members that the mapping drops. The helpers come in pairs, one
 * building the JSON side and one the mapped side, so fixed values such as the account id "a" or
 * revision 11 must change in both. A test passes when differences() returns nothing.
 */
#include "companion/tests/protocol/usage/usage_publication_sample.h"
#include "mobile/src/tests/support/mirrored_value_comparison.h"
#include "mobile/src/usage_value_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::json_object;
using corvantic::companion::Usage_capability_state;
using corvantic::companion::Usage_capability_value;
using testing::differences;
using ::testing::IsEmpty;
namespace sample = corvantic::companion::usage_sample;

// The mapping writes this text itself when it refuses an envelope; it does not come from the JSON.
// The same literal stands in map_companion_quota, so a change of wording there has to be made here
// too.
QString const unavailable_text = u"Quota data is unavailable."_s;

// What is left of a refused envelope: the launcher id is the only member taken from the JSON,
// while cost and windows keep their defaults even if the envelope carried them.
Mirrored_quota unavailable_quota(QString const& source_launcher_id)
{
    Mirrored_quota quota;
    quota.state = u"unavailable"_s;
    quota.source_launcher_id = source_launcher_id;
    quota.error_display = unavailable_text;
    return quota;
}

Mirrored_quota loading_quota(QString const& source_launcher_id)
{
    Mirrored_quota quota;
    quota.state = u"loading"_s;
    quota.source_launcher_id = source_launcher_id;
    return quota;
}

// The sample publication as the mapping must read it, written out by hand.
Mirrored_accounts_launchers expected_publication(int quota_windows_version)
{
    QString const work = sample::account_id('1');
    QString const home = sample::account_id('2');
    QColor const accent(0xd9, 0x77, 0x57);

    Mirrored_account first;
    first.usage_row_id = work;
    first.account_id = work;
    first.representative_launcher_id = u"claude-work"_s;
    first.name_display = u"Work"_s;
    first.provider_id = u"anthropic"_s;
    first.provider_name_display = u"Anthr"_s;
    first.icon_key = u"claude"_s;
    first.account_accent = accent;
    // Parameters 0 and 1 take the else branch, because the version in the envelope must equal the
    // negotiated one.
    if (quota_windows_version == 2) {
        first.quota.state = u"ready"_s;
        first.quota.source_launcher_id = u"claude-work"_s;
        first.quota.cost = QVariantMap { { u"amount"_s, 4.2 }, { u"currency"_s, u"USD"_s },
            { u"estimated"_s, true }, { u"label"_s, u"This week"_s } };
        // The members go by position: used percent, window minutes, window label, reset text,
        // headline.
        first.quota.windows = { Mirrored_quota_window {
            37.5, 300, u"5 hours"_s, u"Resets at 14:00"_s, true } };
    } else {
        first.quota = unavailable_quota(u"claude-work"_s);
    }
    first.usage.state = u"ready"_s;
    first.usage.coverage_complete = true;
    // The mapping reads this total from its own member and does not add up the points. It agrees
    // with the 14 points of 1,000 tokens below only because the sample says so.
    first.usage.period_tokens = 14'000;
    // The days run from 20 February to 5 March 2025, across the end of a 28-day February.
    for (int day = 0; day < 14; ++day)
        first.usage.points.append({ QDate(2025, 2, 20).addDays(day), 1'000 });

    // Copying takes over the names, provider, icon and accent, which both accounts share. Whatever
    // differs has to be overwritten below, or the first account's value stays in the expectation.
    Mirrored_account second = first;
    second.usage_row_id = home;
    second.account_id = home;
    second.representative_launcher_id = u"claude-home"_s;
    second.quota = loading_quota(u"claude-home"_s);
    // Starts again from the defaults so that the 14 points, the token total and the coverage flag
    // of the first account do not carry over.
    second.usage = Mirrored_usage {};
    second.usage.state = u"absent"_s;
    second.usage.reconciling = true;

    auto const launcher = [](QString const& id, QString const& account_id) {
        Mirrored_launcher made;
        made.launcher_id = id;
        made.account_id = account_id;
        made.name_display = id;
        made.icon_key = u"terminal"_s;
        made.account_accent = QColor(0, 0, 0);
        return made;
    };
    // The shell and codex launchers belong to no account, so their account id is empty.
    Mirrored_launcher shell = launcher(u"shell"_s, QString());
    shell.visible = false;
    Mirrored_launcher codex = launcher(u"codex"_s, QString());
    codex.quota = loading_quota(u"codex"_s);

    Mirrored_accounts_launchers expected;
    // The mapped state is a plain number: 2 for a ready value, 1 for an unavailable one.
    expected.state = 2;
    expected.projection_revision = 7;
    expected.accounts = { first, second };
    // The mapping appends launchers in the order of the JSON array and does not sort them, so this
    // list keeps the order of the publication.
    expected.launchers = { launcher(u"claude-home"_s, home), shell,
        launcher(u"claude-work"_s, work), codex };
    return expected;
}

// The parameter is the negotiated "quota.windows" version, handed both to the expectation and to
// the mapping.
class Usage_publication_mapping : public ::testing::TestWithParam<int> { };

// Only the negotiated "quota.windows" version opens the first account's enveloped quota; the
// unversioned quotas read the same under every version.
TEST_P(Usage_publication_mapping, reads_the_decoded_value_whole)
{
    auto const decoded = sample::ready_publication().decode();
    // ASSERT leaves the test here when decoding fails; the next statement dereferences the value
    // and could not run without one.
    ASSERT_TRUE(decoded.value) << decoded.error.message.toStdString();
    EXPECT_THAT(differences(expected_publication(GetParam()),
                    map_companion_usage_value(*decoded.value, GetParam())),
        IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Quota_windows_versions, Usage_publication_mapping, ::testing::Values(0, 1, 2));

// Hand-built values: the mapping trusts the protocol layer, so these need not pass it.
Usage_capability_value ready_value(QJsonArray accounts, QJsonArray launchers = {})
{
    // State and revision here are the counterpart of state 2 and revision 11 in ready_mapped.
    Usage_capability_value value;
    value.state = Usage_capability_state::ready;
    value.projection_revision = 11;
    value.accounts = std::move(accounts);
    value.launchers = std::move(launchers);
    return value;
}

// What {"account_id": id} reads as: no quota and no usage give empty states, not "absent".
Mirrored_account bare_account(QString const& id)
{
    // An account always gets its quota and usage mapped, from an empty object if the JSON has
    // none, and that overwrites the default states with empty strings.
    Mirrored_account account;
    account.usage_row_id = id;
    account.account_id = id;
    account.quota.state = QString();
    account.usage.state = QString();
    return account;
}

// Unlike an account, a launcher without a "quota" member keeps the default quota, so no state is
// cleared here.
Mirrored_launcher bare_launcher(QString const& id)
{
    Mirrored_launcher launcher;
    launcher.launcher_id = id;
    return launcher;
}

Mirrored_accounts_launchers ready_mapped(
    QList<Mirrored_account> accounts, QList<Mirrored_launcher> launchers = {})
{
    Mirrored_accounts_launchers mapped;
    mapped.state = 2;
    mapped.projection_revision = 11;
    mapped.accounts = std::move(accounts);
    mapped.launchers = std::move(launchers);
    return mapped;
}

QJsonObject account_with(char const* members)
{
    // The id is inserted after parsing, so it also replaces an "account_id" given in the members.
    QJsonObject account = json_object(members);
    account.insert("account_id"_L1, u"a"_s);
    return account;
}

Mirrored_accounts_launchers one_account(std::function<void(Mirrored_account&)> const& change)
{
    Mirrored_account account = bare_account(u"a"_s);
    change(account);
    return ready_mapped({ account });
}

// "window_minutes" is a string because counters are read from decimal strings only, while
// "used_percent" is read as a number. Name and version sit beside the quota's own members, so a
// case can spoil the envelope by changing a single key.
QJsonObject const v2_quota = json_object(R"({"name":"quota.windows","version":2,
    "source_launcher_id":"l","state":"ready","cost":{"amount":1.5},
    "windows":[{"used_percent":10,"window_minutes":"60"}]})");

// The cases fill this struct by position, so the order of its members matters. The label is a bare
// pointer and is given string literals, which outlive the table.
struct Mapping_case {
    char const* label;
    Usage_capability_value value;
    int quota_windows_version;
    Mirrored_accounts_launchers expected;
};

// GoogleTest finds this overload through the parameter's namespace and prints the label for a
// failing case instead of the raw bytes of the struct.
void PrintTo(Mapping_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Usage_value_mapping : public ::testing::TestWithParam<Mapping_case> { };

TEST_P(Usage_value_mapping, reads_each_member_by_its_rule)
{
    EXPECT_THAT(differences(GetParam().expected,
                    map_companion_usage_value(GetParam().value, GetParam().quota_windows_version)),
        IsEmpty());
}

std::vector<Mapping_case> mapping_cases()
{
    std::vector<Mapping_case> cases;
    {
        // The value carries an account and a launcher although it is unavailable. The expectation
        // lists neither, since the mapping returns before it reads the records.
        Usage_capability_value value =
            ready_value({ account_with("{}") }, { QJsonObject { { "launcher_id"_L1, u"l"_s } } });
        value.state = Usage_capability_state::unavailable;
        value.projection_revision = 9;
        value.error_display = u"The desktop is signed out."_s;
        Mirrored_accounts_launchers expected;
        expected.state = 1;
        expected.projection_revision = 9;
        expected.error_display = u"The desktop is signed out."_s;
        cases.push_back({ "unavailable value with records", value, 2, expected });
    }
    cases.push_back({ "ready with empty arrays", ready_value({}), 2, ready_mapped({}) });
    cases.push_back({ "account without quota or usage", ready_value({ account_with("{}") }), 2,
        ready_mapped({ bare_account(u"a"_s) }) });
    // A number turns into an empty object, so the element still yields an account, with an empty
    // id. Elements are not skipped, and the count stays that of the array.
    cases.push_back({ "element that is not an object", ready_value({ 7 }), 2,
        ready_mapped({ bare_account(QString()) }) });
    {
        Mirrored_launcher hidden = bare_launcher(u"h"_s);
        hidden.visible = false;
        Mirrored_launcher with_quota = bare_launcher(u"q"_s);
        with_quota.quota = loading_quota(u"q"_s);
        cases.push_back({ "launchers: no quota, hidden, own quota",
            ready_value({},
                { QJsonObject { { "launcher_id"_L1, u"l"_s } },
                    QJsonObject { { "launcher_id"_L1, u"h"_s }, { "visible"_L1, false } },
                    QJsonObject { { "launcher_id"_L1, u"q"_s },
                        { "quota"_L1,
                            QJsonObject { { "state"_L1, u"loading"_s },
                                { "source_launcher_id"_L1, u"q"_s } } } } }),
            2, ready_mapped({}, { bare_launcher(u"l"_s), hidden, with_quota }) });
    }
    {
        // The text "60" becomes 60 minutes. The window has no "headline" member, so that stays
        // unset, which is not the same as false.
        Mirrored_quota read;
        read.state = u"ready"_s;
        read.source_launcher_id = u"l"_s;
        read.cost = QVariantMap { { u"amount"_s, 1.5 } };
        read.windows = { Mirrored_quota_window { 10.0, 60, QString(), QString(), std::nullopt } };
        QJsonArray const accounts { account_with("{}") };
        auto const with_quota = [](QJsonObject const& quota) {
            QJsonObject account = account_with("{}");
            account.insert("quota"_L1, quota);
            return QJsonArray { account };
        };
        cases.push_back({ "v2 envelope under 2", ready_value(with_quota(v2_quota)), 2,
            one_account([&](Mirrored_account& a) { a.quota = read; }) });
        // Version 2 is one the mapping supports, yet it is refused here because another version
        // was negotiated.
        for (int version : { 1, 0 })
            cases.push_back({ version == 1 ? "v2 envelope under 1" : "v2 envelope under 0",
                ready_value(with_quota(v2_quota)), version,
                one_account([](Mirrored_account& a) { a.quota = unavailable_quota(u"l"_s); }) });
        // Either of "name" and "version" is enough to mark an envelope. A lone version therefore
        // leads to a refusal and not to a reading as an unversioned quota.
        QJsonObject without_name = v2_quota;
        without_name.remove("name"_L1);
        cases.push_back({ "\"version\" without \"name\"", ready_value(with_quota(without_name)), 2,
            one_account([](Mirrored_account& a) { a.quota = unavailable_quota(u"l"_s); }) });
        QJsonObject other_name = v2_quota;
        other_name.insert("name"_L1, u"quota.other"_s);
        cases.push_back({ "another capability's envelope", ready_value(with_quota(other_name)), 2,
            one_account([](Mirrored_account& a) { a.quota = unavailable_quota(u"l"_s); }) });
        // Envelope and negotiated version are both 3, so the equality holds and it is the check
        // for supported versions that must refuse.
        QJsonObject v3 = v2_quota;
        v3.insert("version"_L1, 3);
        cases.push_back(
            { "an unsupported version even when negotiated", ready_value(with_quota(v3)), 3,
                one_account([](Mirrored_account& a) { a.quota = unavailable_quota(u"l"_s); }) });
        // With neither name nor version the negotiated version plays no part, and the error text
        // is carried over even though the state is "ready".
        cases.push_back({ "unversioned quota under 0",
            ready_value(with_quota(json_object(R"({"state":"ready","source_launcher_id":"l",
                "error_display":"Stale.","cost":{"amount":1.5},
                "windows":[{"used_percent":10,"window_minutes":"60"}]})"))),
            0, one_account([&](Mirrored_account& a) {
                a.quota = read;
                a.quota.error_display = u"Stale."_s;
            }) });
    }
    // A JSON number has no string to parse, so the counter gives 0, and the expected account
    // leaves period_tokens as it was.
    cases.push_back({ "period tokens as a number",
        ready_value({ account_with(R"({"usage":{"state":"ready","period_tokens":42000}})") }), 2,
        one_account([](Mirrored_account& a) { a.usage.state = u"ready"_s; }) });
    cases.push_back({ "period tokens as a string",
        ready_value({ account_with(R"({"usage":{"state":"ready","period_tokens":"42000"}})") }), 2,
        one_account([](Mirrored_account& a) {
            a.usage.state = u"ready"_s;
            a.usage.period_tokens = 42'000;
        }) });
    // The text "-1" does not parse as an unsigned number and also counts as 0.
    cases.push_back({ "flags and texts of usage",
        ready_value({ account_with(R"({"usage":{"state":"error","reconciling":true,
            "coverage_complete":true,"error_display":"Usage failed.","period_tokens":"-1"}})") }),
        2, one_account([](Mirrored_account& a) {
            a.usage.state = u"error"_s;
            a.usage.reconciling = true;
            a.usage.coverage_complete = true;
            a.usage.error_display = u"Usage failed."_s;
        }) });
    // A member that is present but unreadable gives 0 or false, while a missing one leaves the
    // optional unset. So "soon" and the number 300 both give 0 minutes, the second window has no
    // minutes at all, and the headline "yes" reads as false. The string element becomes a default
    // window.
    cases.push_back({ "windows: unparsable, missing and mistyped members",
        ready_value({ account_with(R"({"quota":{"state":"ready","windows":[
            {"window_minutes":"soon","headline":false,"used_percent":"12"},
            {"window_label_display":"Week","reset_text_display":"Monday","headline":"yes"},
            {"window_minutes":300},
            "not a window"]}})") }),
        2, one_account([](Mirrored_account& a) {
            a.quota.state = u"ready"_s;
            a.quota.windows = {
                Mirrored_quota_window { 0.0, 0, QString(), QString(), false },
                Mirrored_quota_window { 0.0, std::nullopt, u"Week"_s, u"Monday"_s, false },
                Mirrored_quota_window { 0.0, 0, QString(), QString(), std::nullopt },
                Mirrored_quota_window {},
            };
        }) });
    // Points are neither dropped nor sorted. 30 February gives an invalid date but keeps its 7
    // tokens, the number 9 counts as 0, and the empty array still takes a place as a fifth point.
    cases.push_back({ "points: 30 February and unordered dates stay",
        ready_value({ account_with(R"({"usage":{"points":[
            {"date":"2025-03-02","tokens":"5"},
            {"date":"2025-02-30","tokens":"7"},
            {"date":"2025-03-01","tokens":9},
            {"date":"1 March","tokens":"x"},
            []]}})") }),
        2, one_account([](Mirrored_account& a) {
            a.usage.points = { { QDate(2025, 3, 2), 5 }, { QDate(), 7 }, { QDate(2025, 3, 1), 0 },
                { QDate(), 0 }, { QDate(), 0 } };
        }) });
    // A bad hex digit and a value that is no string both give an invalid colour, which is also
    // what the bare records hold.
    cases.push_back({ "unreadable colours",
        ready_value({ account_with(R"({"account_accent":"#GG0000"})") },
            { QJsonObject { { "launcher_id"_L1, u"l"_s }, { "account_accent"_L1, 255 } } }),
        2, ready_mapped({ bare_account(u"a"_s) }, { bare_launcher(u"l"_s) }) });
    // Colour names are accepted beside hex notation; "teal" is 0, 128, 128.
    cases.push_back(
        { "a colour name", ready_value({ account_with(R"({"account_accent":"teal"})") }), 2,
            one_account([](Mirrored_account& a) { a.account_accent = QColor(0, 128, 128); }) });
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Edges, Usage_value_mapping, ::testing::ValuesIn(mapping_cases()));

TEST(Usage_value_mapping, the_error_completeness_of_the_value_is_not_carried)
{
    Usage_capability_value value = ready_value({});
    // The error text is copied in the ready state too, not only for an unavailable value. The
    // completeness flag and the byte count have no counterpart in the expected value, so setting
    // them must make no difference.
    value.error_display = u"Partly loaded."_s;
    value.error_complete = false;
    value.error_utf8_bytes = 2'000;
    Mirrored_accounts_launchers expected = ready_mapped({});
    expected.error_display = u"Partly loaded."_s;
    EXPECT_THAT(differences(expected, map_companion_usage_value(value, 2)), IsEmpty());
}

} // namespace
} // namespace corvantic_mobile
