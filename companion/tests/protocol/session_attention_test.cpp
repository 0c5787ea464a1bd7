/*
 * Feeds hand-built session records to session_attention_priority and compares the number it
 * returns with the one each case expects. The small builders take a JSON object by value and
 * return the changed copy, so they nest: a case starts from a body such as silent(), alters one
 * member, and session() puts the lifecycle on top. One parameterised test runs two tables, the
 * first with the three extra arguments at their neutral defaults, the second setting one argument
 * per case.
 */
#include "companion/protocol/session_attention.h"

#include <QJsonValue>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

// Cases fill this aggregate by position, so a new field belongs at the end, or the trailing flags
// of the Arguments table shift. The mode is only a view: it must point at text that outlives the
// case, as the u"quiet" literals do.
struct Attention_case {
    char const* label;
    QJsonObject record;
    int expected;
    bool raise_inactive = false;
    QStringView mode = {};
    bool lower_active = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Attention_case. Without it a failing case would be shown as raw bytes instead of its label.
void PrintTo(Attention_case const& c, std::ostream* out)
{
    *out << c.label;
}

QJsonObject session(char const* lifecycle, QJsonObject more = {})
{
    // A null lifecycle leaves the member out altogether, which differs from an empty text.
    // Otherwise the argument replaces a lifecycle already present in the given members.
    if (lifecycle)
        more.insert(QStringLiteral("lifecycle"), QLatin1StringView(lifecycle));
    return more;
}

// The flag is true whatever the evidence, so cases differ only in how far it is believed: on a
// running session "provider_event" yields 3, "inferred" yields 1.
QJsonObject needs_attention(char const* evidence)
{
    return QJsonObject { { QStringLiteral("attention"), true },
        { QStringLiteral("attention_evidence"), QLatin1StringView(evidence) } };
}

// An active session that tells nothing about itself.
QJsonObject silent()
{
    // There is no "attention" member and no lifecycle here; session() adds the latter. The quiet
    // cases each spoil one of these members to show that the whole set is needed.
    return QJsonObject { { QStringLiteral("phase"), QStringLiteral("unknown") },
        { QStringLiteral("phase_evidence"), QStringLiteral("none") },
        { QStringLiteral("attention_evidence"), QStringLiteral("none") },
        { QStringLiteral("outcome"), QStringLiteral("none") },
        { QStringLiteral("outcome_evidence"), QStringLiteral("none") } };
}

QJsonObject without(QJsonObject object, char const* name)
{
    object.remove(QLatin1StringView(name));
    return object;
}

QJsonObject with(QJsonObject object, char const* name, QJsonValue value)
{
    // Insert overwrites a member of the same name, so this both adds and replaces.
    object.insert(QLatin1StringView(name), value);
    return object;
}

class Session_attention : public testing::TestWithParam<Attention_case> { };

TEST_P(Session_attention, priority)
{
    Attention_case const& c = GetParam();
    EXPECT_EQ(
        session_attention_priority(c.record, c.raise_inactive, c.mode, c.lower_active), c.expected);
}

// With neutral arguments, attention counts only as a real boolean with strong evidence on an
// active session: the text "true" gives 1, and so does confirmed attention on a closed session or
// one without a lifecycle. A failed outcome beside awaiting_input brings the 2 down to 1.
INSTANTIATE_TEST_SUITE_P(Neutral, Session_attention,
    testing::Values(Attention_case { "confirmed attention",
                        session("running", needs_attention("provider_event")), 3 },
        Attention_case { "confirmed attention while pending",
            session("pending", needs_attention("confirmed")), 3 },
        Attention_case { "inferred attention", session("running", needs_attention("inferred")), 1 },
        Attention_case { "attention written as text",
            session(
                "running", with(needs_attention("confirmed"), "attention", QStringLiteral("true"))),
            1 },
        Attention_case { "awaiting input",
            session("running", { { QStringLiteral("phase"), QStringLiteral("awaiting_input") } }),
            2 },
        Attention_case { "awaiting input as lifecycle",
            session("awaiting_input",
                { { QStringLiteral("phase"), QStringLiteral("awaiting_input") } }),
            2 },
        Attention_case { "failed outcome outranks awaiting input",
            session("running",
                { { QStringLiteral("phase"), QStringLiteral("awaiting_input") },
                    { QStringLiteral("outcome"), QStringLiteral("failed") } }),
            1 },
        Attention_case { "plain running", session("reserved"), 1 },
        Attention_case { "silent without quiet mode", session("running", silent()), 1 },
        Attention_case { "failed", session("failed"), 2 },
        Attention_case { "cancelled", session("cancelled"), 2 },
        Attention_case { "interrupted", session("interrupted"), 2 },
        Attention_case { "closed", session("closed", needs_attention("confirmed")), 1 },
        Attention_case { "no lifecycle", session(nullptr, needs_attention("confirmed")), 1 },
        Attention_case { "unknown lifecycle", session("sleeping"), 1 },
        Attention_case {
            "lifecycle not a text", QJsonObject { { QStringLiteral("lifecycle"), 2 } }, 1 }));

// Each flag acts on one side only. Lowering takes a running session with confirmed attention from
// 3 to 1 but leaves a failed one at 2; raising lifts a closed session to 3 but leaves a running
// one at 1. The mode is compared with its case, and it lifts a silent session from 1 to 2 only
// while its evidence members are all present and "none".
INSTANTIATE_TEST_SUITE_P(Arguments, Session_attention,
    testing::Values(Attention_case { "lower active",
                        session("running", needs_attention("confirmed")), 1, false, {}, true },
        Attention_case { "lower active leaves ended ones", session("failed"), 2, false, {}, true },
        Attention_case { "raise closed", session("closed"), 3, true },
        Attention_case { "raise without lifecycle", session(nullptr), 3, true },
        Attention_case { "raise leaves active ones", session("running"), 1, true },
        Attention_case { "quiet and silent", session("running", silent()), 2, false, u"quiet" },
        Attention_case { "Quiet is not quiet", session("running", silent()), 1, false, u"Quiet" },
        Attention_case { "quiet with an absent member",
            session("running", without(silent(), "outcome_evidence")), 1, false, u"quiet" },
        Attention_case { "quiet but working",
            session("running", with(silent(), "phase", QStringLiteral("working"))), 1, false,
            u"quiet" },
        Attention_case { "quiet with confirmed evidence as the source",
            session("running", with(silent(), "phase_evidence", QStringLiteral("task_terminal"))),
            1, false, u"quiet" }));

} // namespace
} // namespace corvantic::companion
