/*
 * Checks two operations on quota JSON: validate_usage_quota, which accepts a quota or reports why
 * not, and project_usage_quota_windows, which rewrites quotas for a peer's version. Both run as
 * parameterised tests, with tables of cases feeding one test body each. The validation cases start
 * from a well-formed quota made by the builders and change a few members through with(), so a
 * refusal can be traced to that change. The projection cases hold their input and expected output
 * as JSON text, and the expected text is also put through the validator.
 */
#include "companion/protocol/usage/usage_quota.h"
#include "companion/protocol/usage/usage_quota_projection.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/usage/usage_json.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using namespace Qt::StringLiterals;

// Handed to the validator and also built into the expected refusal, so a case fails if the error
// names any other place.
QString const record_path = u"snapshot.usage.accounts[1]"_s;
// Tells with() to delete a member. A default-constructed QJsonValue would not do, since it is null
// and would be inserted as a null member.
QJsonValue const removed = QJsonValue(QJsonValue::Undefined);

// A window as a versioned quota holds it, without a slot. Minutes are a decimal string, and the
// byte counts match their texts: "5h" is 2 and "in 2h" is 5.
QJsonObject window(double used_percent)
{
    return QJsonObject {
        { "used_percent"_L1, used_percent },
        { "window_minutes"_L1, u"300"_s },
        { "window_label_display"_L1, u"5h"_s },
        { "window_label_complete"_L1, true },
        { "window_label_utf8_bytes"_L1, 2 },
        { "reset_text_display"_L1, u"in 2h"_s },
        { "reset_text_complete"_L1, true },
        { "reset_text_utf8_bytes"_L1, 5 },
    };
}

// The form for unversioned quotas, whose windows must name a slot. A versioned quota refuses the
// same member.
QJsonObject slotted(double used_percent, QString const& slot)
{
    return with(window(used_percent), { { "slot", slot } });
}

// The base for unversioned cases: no name or version, and two windows in different slots, which is
// the largest number this form may carry.
QJsonObject unversioned_ready()
{
    return QJsonObject {
        { "state"_L1, u"ready"_s },
        { "source_launcher_id"_L1, u"launcher-a"_s },
        { "windows"_L1, QJsonArray { slotted(40, u"primary"_s), slotted(90, u"secondary"_s) } },
    };
}

QJsonObject cost()
{
    return QJsonObject { { "amount"_L1, 12.5 }, { "currency"_L1, u"USD"_s },
        { "estimated"_L1, true }, { "label"_L1, u"This month"_s } };
}

// Accepts any version and any windows, so it also serves cases that are meant to fail. Passing {}
// gives an empty windows array, which is still a present member and not a missing one.
QJsonObject versioned_ready(int version, QJsonArray windows)
{
    return QJsonObject {
        { "name"_L1, u"quota.windows"_s },
        { "version"_L1, version },
        { "state"_L1, u"ready"_s },
        { "source_launcher_id"_L1, u"launcher-a"_s },
        { "windows"_L1, windows },
    };
}

// Adds the three members that a failed or stale state needs. The count of 15 is the length of
// "Refresh failed.", so the summary is truthful until a case overrides it.
QJsonObject error_summary(QJsonObject quota)
{
    return with(std::move(quota),
        { { "error_display", u"Refresh failed."_s }, { "error_complete", true },
            { "error_utf8_bytes", 15 } });
}

// The windows array is present but empty, so the cost is the only figure left. Removing the cost
// from this quota must turn it from accepted into refused.
QJsonObject stale_v2_with_cost_only()
{
    return with(
        error_summary(versioned_ready(2, {})), { { "state", u"stale"_s }, { "cost", cost() } });
}

struct Quota_case {
    char const* label;
    QJsonObject quota;
    // Left at none, the case expects acceptance and the message is not used.
    Code code = Code::none;
    char const* message = "";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Quota_case. Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(Quota_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Quota_check : public testing::TestWithParam<Quota_case> { };

// Compares the whole error, so code, path and message must all match. Rewording a message in the
// validator therefore breaks the cases that quote it.
TEST_P(Quota_check, reports_the_first_breach_at_the_record)
{
    Quota_case const& c = GetParam();
    // An accepted quota is expected to give a default-constructed error, the same value that
    // stands for no refusal.
    Protocol_error const expected = c.code == Code::none
        ? Protocol_error {}
        : refusal(c.code, record_path, QString::fromUtf8(c.message));
    EXPECT_EQ(validate_usage_quota(c.quota, record_path), expected);
}

// These windows have no slot, which an unversioned quota would also refuse. The case that puts
// them there expects the limit error, so the count has to be checked before the windows
// themselves.
QJsonArray three_windows()
{
    return { window(10), window(20), window(30) };
}

// Shows what is settled before the states matter. Version 3 passes with an unknown member and even
// a numeric state, yet its source is still checked. A version without a name is a missing field,
// while 1.5 is out of range because a version must be whole. A state of the wrong type breaks the
// shape, whereas an unknown word is reported as an invalid state.
INSTANTIATE_TEST_SUITE_P(Shapes, Quota_check,
    testing::Values(Quota_case { "unversioned ready", unversioned_ready() },
        Quota_case { "version 2 with headline and cost",
            with(versioned_ready(2, { with(window(40), { { "headline", true } }) }),
                { { "cost", with(cost(), { { "available", 100 } }) } }) },
        Quota_case { "version 3 passes whatever it holds",
            with(versioned_ready(3, {}), { { "anything", u"else"_s }, { "state", 7 } }) },
        Quota_case { "version 3 still needs its source",
            with(versioned_ready(3, {}), { { "source_launcher_id", QString() } }),
            Code::invalid_message, "quota source is invalid" },
        Quota_case { "source missing",
            with(unversioned_ready(), { { "source_launcher_id", removed } }), Code::invalid_message,
            "quota source is invalid" },
        Quota_case { "version without name", with(versioned_ready(2, {}), { { "name", removed } }),
            Code::missing_field, "capability envelope requires name and version" },
        Quota_case { "version 1.5", with(versioned_ready(2, {}), { { "version", 1.5 } }),
            Code::field_out_of_range, "capability envelope name/version is invalid" },
        Quota_case { "unknown member", with(unversioned_ready(), { { "extra", 1 } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "state not a string", with(unversioned_ready(), { { "state", 1 } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "unknown state", with(unversioned_ready(), { { "state", u"full"_s } }),
            Code::invalid_message, "quota state is invalid" }));

// Each state fixes which members may come with it. Absent and loading carry no data, unavailable
// and error need a summary, ready needs an array of windows, and stale needs both figures and a
// summary. Figures may be windows or a cost, but an empty windows array does not count. A summary
// that claims 99 bytes for a complete 15-byte text is refused as out of range, not as an invalid
// message.
INSTANTIATE_TEST_SUITE_P(States, Quota_check,
    testing::Values(
        Quota_case { "absent",
            with(unversioned_ready(), { { "state", u"absent"_s }, { "windows", removed } }) },
        Quota_case { "loading with windows",
            with(unversioned_ready(), { { "state", u"loading"_s } }), Code::invalid_message,
            "empty quota state carries data" },
        Quota_case { "absent with a cost",
            with(versioned_ready(2, {}),
                { { "state", u"absent"_s }, { "windows", removed }, { "cost", cost() } }),
            Code::invalid_message, "empty quota state carries data" },
        Quota_case { "unavailable with its summary",
            error_summary(with(
                unversioned_ready(), { { "state", u"unavailable"_s }, { "windows", removed } })) },
        Quota_case { "error without its summary",
            with(unversioned_ready(), { { "state", u"error"_s }, { "windows", removed } }),
            Code::invalid_message, "quota failure lacks its summary" },
        Quota_case { "error summary untrue",
            with(error_summary(with(
                     unversioned_ready(), { { "state", u"error"_s }, { "windows", removed } })),
                { { "error_utf8_bytes", 99 } }),
            Code::field_out_of_range, "summary does not preserve its bounded truth" },
        Quota_case { "stale with figures and summary",
            error_summary(with(unversioned_ready(), { { "state", u"stale"_s } })) },
        Quota_case { "version 2 stale whose figures are its cost", stale_v2_with_cost_only() },
        Quota_case { "stale without figures",
            with(stale_v2_with_cost_only(), { { "cost", removed } }), Code::invalid_message,
            "stale quota lacks its figures or its summary" },
        Quota_case { "stale without summary",
            with(unversioned_ready(), { { "state", u"stale"_s } }), Code::invalid_message,
            "stale quota lacks its figures or its summary" },
        Quota_case { "ready with a summary instead of windows",
            with(unversioned_ready(), { { "windows", removed }, { "error_display", u"x"_s } }),
            Code::invalid_message, "quota state is invalid" },
        Quota_case { "ready windows not an array", with(unversioned_ready(), { { "windows", 1 } }),
            Code::invalid_message, "quota state is invalid" }));

// The two forms have different limits. Unversioned quotas hold at most two windows, refuse 150
// percent and take minutes from 0 to 2^63 - 1. Versioned ones accept three windows and 150
// percent, but refuse 0 minutes and stop at 2^53 - 1, the largest integer below which doubles have
// no gaps. The boundary pairs pin both upper ends. A false byte count inside a window, 4 for the 5
// bytes of "in 2h", gives the general window error and not the summary error.
INSTANTIATE_TEST_SUITE_P(Windows, Quota_check,
    testing::Values(Quota_case { "unversioned with three windows",
                        with(unversioned_ready(), { { "windows", three_windows() } }),
                        Code::collection_limit_exceeded, "quota has more than two windows" },
        Quota_case { "versioned with three windows", versioned_ready(1, three_windows()) },
        Quota_case { "versioned at 150 percent", versioned_ready(2, { window(150) }) },
        Quota_case { "unversioned at 150 percent",
            with(unversioned_ready(), { { "windows", QJsonArray { slotted(150, u"primary"_s) } } }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "window not an object",
            with(unversioned_ready(), { { "windows", QJsonArray { 1 } } }), Code::invalid_message,
            "quota window is not an object" },
        Quota_case { "slot twice",
            with(unversioned_ready(),
                { { "windows",
                    QJsonArray { slotted(1, u"primary"_s), slotted(2, u"primary"_s) } } }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "unversioned window without slot",
            with(unversioned_ready(), { { "windows", QJsonArray { window(1) } } }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "versioned window with slot", versioned_ready(2, { slotted(1, u"primary"_s) }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "headline not a boolean",
            versioned_ready(2, { with(window(1), { { "headline", 1 } }) }), Code::invalid_message,
            "quota window is invalid" },
        Quota_case { "unversioned window of 0 minutes",
            with(unversioned_ready(),
                { { "windows",
                    QJsonArray {
                        with(slotted(1, u"primary"_s), { { "window_minutes", u"0"_s } }) } } }) },
        Quota_case { "unversioned window of 2^63 - 1 minutes",
            with(unversioned_ready(),
                { { "windows",
                    QJsonArray { with(slotted(1, u"primary"_s),
                        { { "window_minutes", u"9223372036854775807"_s } }) } } }) },
        Quota_case { "unversioned window of 2^63 minutes",
            with(unversioned_ready(),
                { { "windows",
                    QJsonArray { with(slotted(1, u"primary"_s),
                        { { "window_minutes", u"9223372036854775808"_s } }) } } }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "versioned window of 0 minutes",
            versioned_ready(2, { with(window(1), { { "window_minutes", u"0"_s } }) }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "versioned window of 2^53 - 1 minutes",
            versioned_ready(
                2, { with(window(1), { { "window_minutes", u"9007199254740991"_s } }) }) },
        Quota_case { "versioned window of 2^53 minutes",
            versioned_ready(
                2, { with(window(1), { { "window_minutes", u"9007199254740992"_s } }) }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "minutes as a number",
            versioned_ready(2, { with(window(1), { { "window_minutes", 300 } }) }),
            Code::invalid_message, "quota window is invalid" },
        Quota_case { "reset text untrue",
            versioned_ready(2, { with(window(1), { { "reset_text_utf8_bytes", 4 } }) }),
            Code::invalid_message, "quota window is invalid" }));

// A cost belongs to version 2: the first two cases add a well-formed one to a version 1 and an
// unversioned quota and are refused for that alone. The others spoil one member of the cost in a
// version 2 quota. All of them report the shape of the quota, so the message does not tell which
// member was wrong.
INSTANTIATE_TEST_SUITE_P(Costs, Quota_check,
    testing::Values(
        Quota_case { "version 1 with a cost", with(versioned_ready(1, {}), { { "cost", cost() } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "unversioned with a cost", with(unversioned_ready(), { { "cost", cost() } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "lowercase currency",
            with(
                versioned_ready(2, {}), { { "cost", with(cost(), { { "currency", u"usd"_s } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "empty label",
            with(versioned_ready(2, {}), { { "cost", with(cost(), { { "label", QString() } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "label with a tab",
            with(versioned_ready(2, {}), { { "cost", with(cost(), { { "label", u"a\tb"_s } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "label of 129 bytes",
            with(versioned_ready(2, {}),
                { { "cost", with(cost(), { { "label", QString(129, u'x') } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "negative amount",
            with(versioned_ready(2, {}), { { "cost", with(cost(), { { "amount", -1 } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "estimated missing",
            with(
                versioned_ready(2, {}), { { "cost", with(cost(), { { "estimated", removed } }) } }),
            Code::invalid_message, "quota shape is invalid" },
        Quota_case { "negative available",
            with(versioned_ready(2, {}), { { "cost", with(cost(), { { "available", -0.5 } }) } }),
            Code::invalid_message, "quota shape is invalid" }));

// Hand-written quotas and what each peer version receives.
struct Projection_case {
    char const* label;
    // 0 stands for a peer that takes unversioned quotas; 1 and 2 are the highest version of the
    // versioned form it receives.
    int peer_version;
    char const* quota;
    char const* expected;
};

void PrintTo(Projection_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Quota_projection : public testing::TestWithParam<Projection_case> { };

// Puts the same quota into an account and a launcher and expects the same rewriting in both, since
// the projection changes the two arrays in place.
TEST_P(Quota_projection, rewrites_accounts_and_launchers)
{
    Projection_case const& c = GetParam();
    QJsonObject const quota = json_object(c.quota);
    QJsonArray accounts { QJsonObject { { "account_id"_L1, u"a"_s }, { "quota"_L1, quota } } };
    // The first launcher has no quota. It must come out exactly as it went in, without gaining an
    // unavailable quota.
    QJsonArray launchers { QJsonObject { { "launcher_id"_L1, u"l"_s } },
        QJsonObject { { "launcher_id"_L1, u"m"_s }, { "quota"_L1, quota } } };
    project_usage_quota_windows(accounts, launchers, c.peer_version);

    QJsonObject const expected = json_object(c.expected);
    // QJsonObject keeps its keys sorted, so the order of members in the JSON literals does not
    // matter, while the order of windows does. If the projection dropped the quota, the undefined
    // value would become null inside compact() and the comparison would fail.
    EXPECT_EQ(compact(accounts.at(0).toObject().value("quota"_L1)), compact(expected));
    EXPECT_EQ(compact(launchers.at(1).toObject().value("quota"_L1)), compact(expected));
    EXPECT_EQ(launchers.at(0).toObject(), (QJsonObject { { "launcher_id"_L1, u"l"_s } }));
    // What a peer of a known version receives is a quota it accepts.
    if (c.peer_version <= 2) {
        // Validates the expected text, not the projected one, which the comparisons above tie to
        // it. This keeps a case from demanding output that the validator would refuse.
        EXPECT_TRUE(validate_usage_quota(expected, u"x"_s).ok());
    }
}

// Holds what older peers cannot take: a cost for version 1, and also the envelope and headline for
// version 0. The first window has no minutes, and the expected outputs leave them out too instead
// of filling in a value.
constexpr char const* two_windows_v2 = R"({"name":"quota.windows","version":2,"state":"ready",
    "source_launcher_id":"launcher-a","cost":{"amount":3,"currency":"EUR","estimated":false,
    "label":"Today"},"windows":[
    {"headline":true,"used_percent":40,"window_label_display":"5h","window_label_complete":true,
     "window_label_utf8_bytes":2,"reset_text_display":"soon","reset_text_complete":true,
     "reset_text_utf8_bytes":4},
    {"used_percent":90,"window_minutes":"10080","window_label_display":"week",
     "window_label_complete":true,"window_label_utf8_bytes":4,"reset_text_display":"Mon",
     "reset_text_complete":true,"reset_text_utf8_bytes":3}]})";

// The replacement for a quota that cannot be expressed for the peer. Only the source survives, the
// 26 bytes of the summary are new, and the form is unversioned even when the peer knows version 1.
constexpr char const* unavailable = R"({"source_launcher_id":"launcher-a","state":"unavailable",
    "error_display":"Quota data is unavailable.","error_complete":true,"error_utf8_bytes":26})";

// For a version 1 peer the cost has to go, which leaves a stale quota without figures, a state the
// validator refuses. It is therefore replaced as a whole, and its own summary "Old" is lost as
// well.
constexpr char const* stale_cost_only_v2 = R"({"name":"quota.windows","version":2,
    "state":"stale","source_launcher_id":"launcher-a","windows":[],
    "cost":{"amount":3,"currency":"EUR","estimated":false,"label":"Today"},
    "error_display":"Old","error_complete":true,"error_utf8_bytes":3})";

// Going down to version 0, windows take slots by position, so the first with 40 percent becomes
// primary and the second with 90 becomes secondary. What does not fit is not trimmed: 101 percent
// is not lowered to 100 and a third window is not cut off, but the whole quota becomes
// unavailable. An absent quota needs no such replacement and just loses its name and version.
// Going up, a version 1 quota for a version 2 peer only has its version number changed.
INSTANTIATE_TEST_SUITE_P(Peer_versions, Quota_projection,
    testing::Values(Projection_case { "version 0: two windows take slots", 0, two_windows_v2,
                        R"({"state":"ready","source_launcher_id":"launcher-a","windows":[
            {"slot":"primary","used_percent":40,"window_label_display":"5h",
             "window_label_complete":true,"window_label_utf8_bytes":2,
             "reset_text_display":"soon","reset_text_complete":true,"reset_text_utf8_bytes":4},
            {"slot":"secondary","used_percent":90,"window_minutes":"10080",
             "window_label_display":"week","window_label_complete":true,
             "window_label_utf8_bytes":4,"reset_text_display":"Mon","reset_text_complete":true,
             "reset_text_utf8_bytes":3}]})" },
        Projection_case { "version 0: 101 percent cannot be unversioned", 0,
            R"({"name":"quota.windows","version":1,"state":"ready","source_launcher_id":"s",
            "windows":[{"used_percent":101,"window_label_display":"","window_label_complete":true,
            "window_label_utf8_bytes":0,"reset_text_display":"","reset_text_complete":true,
            "reset_text_utf8_bytes":0}]})",
            R"({"source_launcher_id":"s","state":"unavailable",
            "error_display":"Quota data is unavailable.","error_complete":true,
            "error_utf8_bytes":26})" },
        Projection_case { "version 0: three windows do not fit", 0,
            R"({"name":"quota.windows","version":1,"state":"ready",
            "source_launcher_id":"launcher-a","windows":[{},{},{}]})",
            unavailable },
        Projection_case { "version 0: an absent quota loses its envelope", 0,
            R"({"name":"quota.windows","version":2,"state":"absent","source_launcher_id":"k"})",
            R"({"state":"absent","source_launcher_id":"k"})" },
        Projection_case { "version 0: an unknown version is unavailable", 0,
            R"({"name":"quota.windows","version":3,"state":"ready",
            "source_launcher_id":"launcher-a","windows":[]})",
            unavailable },
        Projection_case { "version 0: unversioned stays as it is", 0,
            R"({"state":"loading","source_launcher_id":"z"})",
            R"({"state":"loading","source_launcher_id":"z"})" },
        Projection_case { "version 1: keeps its windows, loses its cost", 1, two_windows_v2,
            R"({"name":"quota.windows","version":1,"state":"ready",
            "source_launcher_id":"launcher-a","windows":[
            {"headline":true,"used_percent":40,"window_label_display":"5h",
             "window_label_complete":true,"window_label_utf8_bytes":2,
             "reset_text_display":"soon","reset_text_complete":true,"reset_text_utf8_bytes":4},
            {"used_percent":90,"window_minutes":"10080","window_label_display":"week",
             "window_label_complete":true,"window_label_utf8_bytes":4,
             "reset_text_display":"Mon","reset_text_complete":true,
             "reset_text_utf8_bytes":3}]})" },
        Projection_case {
            "version 1: stale whose figures were its cost", 1, stale_cost_only_v2, unavailable },
        Projection_case {
            "version 2: stale with its cost stays", 2, stale_cost_only_v2, stale_cost_only_v2 },
        Projection_case { "version 2: a version 1 quota is relabelled", 2,
            R"({"name":"quota.windows","version":1,"state":"absent","source_launcher_id":"k"})",
            R"({"name":"quota.windows","version":2,"state":"absent",
            "source_launcher_id":"k"})" }));

} // namespace
} // namespace corvantic::companion
