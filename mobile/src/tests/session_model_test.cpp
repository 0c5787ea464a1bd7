/*
 * Checks how the session list model orders, keys, ages and exposes mirrored sessions. Tests build
 * sessions from the sample helpers, bend single fields with changed(), hand the list to
 * set_sessions() and read the result back through roles, lookups and signal spies. A
 * Session_model_watch owns the model and keeps a shadow that must still match once the signals
 * have been handled, so a wrong or absent notification can fail a test whose direct reads are
 * right. Timing tests use real clocks, so they assert ranges and wait with run_until() where a
 * timer has to fire.
 */
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/tests/session_model_watch.h"
#include "mobile/src/tests/session_samples.h"
#include "mobile/src/tests/support/run_until.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace session_samples;
using Model = Corvantic_mobile_session_model;
using Roles = Model::Roles;
using corvantic_mobile::testing::run_until;
using testing::Session_model_watch;

// 2^53 - 1 is 9,007,199,254,740,991. Up to here a double holds each whole number exactly; above it
// neighbouring integers start to collapse into one value.
constexpr qint64 k_largest_exact = (qint64 { 1 } << 53) - 1;

// Reads ids through index() and data(), the way a view would, so the result reflects the row order
// the model presents and not the order of the list passed in.
QList<QString> ids_of(Model const& model)
{
    QList<QString> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.append(model.index(row).data(Roles::session_id).toString());
    return ids;
}

// Every test watches the model and its proxy; the shadow must agree at the end.
class Session_model : public ::testing::Test {
protected:
    // Runs after each TEST_F body, even one cut short by a failed ASSERT. The parameterized
    // fixtures below don't inherit it and therefore check the shadow in their test bodies.
    void TearDown() override { EXPECT_TRUE(watch.shadow_matches()); }

    [[nodiscard]] QVariant role(int row, int role) const { return model.index(row).data(role); }

    // Must stay declared before the reference below: members are initialized in declaration order,
    // and the reference binds to a part of this object.
    Session_model_watch watch;
    Model& model = watch.model;
};

// One input list and the ids expected from it, top row first. An id absent from the expected order
// means the model must drop that session.
struct Order_case {
    char const* label;
    QList<Mirrored_session> sessions;
    QList<QString> order;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of the
// type. Failures then show the label and not a dump of the struct.
void PrintTo(Order_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_order : public ::testing::TestWithParam<Order_case> {
protected:
    Session_model_watch watch;
};

// The same order is expected twice, from the model's own rows and from the ids the watch shows, so
// neither may re-sort or filter differently from the other.
TEST_P(Session_order, puts_groups_first_then_attention_keeping_ties)
{
    watch.model.set_sessions(GetParam().sessions);
    EXPECT_EQ(ids_of(watch.model), GetParam().order);
    EXPECT_EQ(watch.shown_ids(), GetParam().order);
    EXPECT_TRUE(watch.shadow_matches());
}

// The inputs are shuffled on purpose. In the first case p1 comes in first but ends sixth, while p2
// stays ahead of p2-later because equal keys keep input order; an attended readiness row sinks
// below p1. In the second, resumable-p3 arrives last yet passes resumable, but not the live rows:
// the group is compared before attention. Pending and reserved count as live. In the last, the
// running lifecycle outweighs the session's own group text.
INSTANTIATE_TEST_SUITE_P(All, Session_order,
    ::testing::Values(
        Order_case { "attention keys 3, 2, 1, 0 within live",
            { live(u"p1"_s, 1), ready(u"attended"_s, true), live(u"p2"_s, 2), ready(u"ready"_s),
                awaiting_input(u"input"_s), live(u"p2-later"_s, 2), live(u"p3"_s, 3) },
            { u"ready"_s, u"input"_s, u"p3"_s, u"p2"_s, u"p2-later"_s, u"p1"_s, u"attended"_s } },
        Order_case { "live, resumable, non-resumable, then ended",
            { closed(u"ended"_s, u"live"_s), closed(u"resumable"_s, u"resumable"_s),
                live(u"running"_s), closed(u"non-resumable"_s, u"non_resumable"_s),
                changed(live(u"pending"_s),
                    [](Mirrored_session& s) { s.lifecycle = Session_lifecycle::pending; }),
                changed(live(u"reserved"_s),
                    [](Mirrored_session& s) { s.lifecycle = Session_lifecycle::reserved; }),
                closed(u"resumable-p3"_s, u"resumable"_s, 3) },
            { u"running"_s, u"pending"_s, u"reserved"_s, u"resumable-p3"_s, u"resumable"_s,
                u"non-resumable"_s, u"ended"_s } },
        Order_case { "a closed session without target or generation is dropped",
            { changed(closed(u"gone"_s, u"resumable"_s),
                  [](Mirrored_session& s) {
                      // Target and generation are both cleared here, so this case doesn't tell
                      // which of the two alone would be enough to drop the session.
                      s.action_target_key.clear();
                      s.has_generation = false;
                  }),
                changed(live(u"pending"_s),
                    [](Mirrored_session& s) {
                        // Same two fields cleared as on the closed session, yet this one is kept:
                        // the lifecycle makes the difference.
                        s.lifecycle = Session_lifecycle::pending;
                        s.action_target_key.clear();
                        s.has_generation = false;
                    }) },
            { u"pending"_s } },
        Order_case { "a running session whose target group is resumable is live",
            { closed(u"closed"_s, u"resumable"_s),
                changed(live(u"running"_s),
                    [](Mirrored_session& s) { s.session_group = u"resumable"_s; }) },
            { u"running"_s, u"closed"_s } }));

// Keys are compact JSON arrays. A conversation held by one session is named by its card key alone;
// when two sessions share it, the session id is appended so that the rows still have distinct
// keys.
TEST_F(Session_model, card_keys_name_the_conversation_and_tell_shared_ones_apart)
{
    // Without a card key there is no conversation to name, so the key falls back to the session id
    // plus the action target.
    Mirrored_session const empty_card = changed(live(u"d"_s), [](Mirrored_session& s) {
        s.card_key.clear();
        s.action_target_key = u"target-d"_s;
    });
    model.set_sessions({ changed(
                             live(u"a"_s), [](Mirrored_session& s) { s.card_key = u"shared"_s; }),
        changed(live(u"b"_s), [](Mirrored_session& s) { s.card_key = u"shared"_s; }),
        changed(live(u"c"_s), [](Mirrored_session& s) { s.card_key = u"solo"_s; }), empty_card });
    QList<QString> keys;
    for (int row = 0; row < model.rowCount(); ++row)
        keys.append(role(row, Roles::card_key).toString());
    EXPECT_EQ(keys,
        (QList<QString> { uR"(["conversation","shared","a"])"_s,
            uR"(["conversation","shared","b"])"_s, uR"(["conversation","solo"])"_s,
            uR"(["session","d","target-d"])"_s }));
}

TEST_F(Session_model, same_card_keys_update_rows_in_place_and_a_new_order_resets)
{
    QList<Mirrored_session> sessions { live(u"a"_s), live(u"b"_s), closed(u"c"_s, u"resumable"_s) };
    model.set_sessions(sessions);
    ASSERT_EQ(model.count(), 3);

    // The spies are attached after the first fill, so its signals aren't counted and the totals
    // below start from zero.
    QSignalSpy data_changed(&model, &Model::dataChanged);
    QSignalSpy reset(&model, &Model::modelReset);
    QSignalSpy count_changed(&model, &Model::count_changed);
    QSignalSpy summary_changed(&model, &Model::summary_changed);
    // Changing titles leaves card keys and row order alone, which is the condition for updating in
    // place.
    for (Mirrored_session& session : sessions)
        session.title += u" again"_s;
    model.set_sessions(sessions);
    // One signal per row, each covering a single index, and not one signal for the whole range.
    ASSERT_EQ(data_changed.size(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(data_changed.at(row).at(0).toModelIndex().row(), row);
        EXPECT_EQ(data_changed.at(row).at(1).toModelIndex().row(), row);
        // In Qt an empty role list means that all roles may have changed. The liveness tests rely
        // on this to tell a list update from a timer step.
        EXPECT_TRUE(data_changed.at(row).at(2).value<QList<int>>().isEmpty());
    }
    EXPECT_EQ(reset.size(), 0);
    EXPECT_EQ(count_changed.size(), 0);
    // The summary signal follows each set_sessions() call, whether or not rows or counts changed.
    EXPECT_EQ(summary_changed.size(), 1);
    EXPECT_EQ(role(1, Roles::session_title).toString(), u"Title b again"_s);
    EXPECT_TRUE(watch.shadow_matches());

    // Only this spy is cleared. The other three keep counting, so the numbers that follow are
    // running totals.
    data_changed.clear();
    // Swapping a and b keeps the same three keys but in another order, which forces a reset.
    // count_changed comes with the reset although the count is still 3.
    model.set_sessions({ sessions[1], sessions[0], sessions[2] });
    EXPECT_EQ(reset.size(), 1);
    EXPECT_EQ(count_changed.size(), 1);
    EXPECT_EQ(summary_changed.size(), 2);
    EXPECT_EQ(ids_of(model), (QList<QString> { u"b"_s, u"a"_s, u"c"_s }));
    EXPECT_TRUE(watch.shadow_matches());

    model.set_sessions({});
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(reset.size(), 2);
    EXPECT_EQ(count_changed.size(), 2);
    EXPECT_EQ(summary_changed.size(), 3);
    // -1 means that no timer is running; with no rows there is nothing to wait for.
    EXPECT_EQ(model.liveness_timer_remaining_ms(), -1);

    // Going from empty to empty skips the reset and count_changed, while summary_changed still
    // rises from 3 to 4.
    model.set_sessions({});
    EXPECT_EQ(reset.size(), 2) << "no rows before and after";
    EXPECT_EQ(count_changed.size(), 2);
    EXPECT_EQ(summary_changed.size(), 4);
}

// Compared as a list, so the order counts: the age role has to come before liveness, just as the
// model emits them.
QList<int> const liveness_roles { Roles::activity_age_ms, Roles::liveness };

// Counts dataChanged signals whose third argument, the role list, is exactly the pair above.
// Updates from set_sessions() carry an empty list and are left out.
qsizetype liveness_signals(QSignalSpy const& spy)
{
    return std::count_if(spy.cbegin(), spy.cend(), [](QList<QVariant> const& signal) {
        return signal.at(2).value<QList<int>>() == liveness_roles;
    });
}

// A live session last active the given number of milliseconds before the list is set; the model
// adds the time that passes from then on.
Mirrored_session working_for(QString const& id, qint64 activity_age_ms)
{
    return changed(
        live(id), [activity_age_ms](Mirrored_session& s) { s.activity_age_ms = activity_age_ms; });
}

// Liveness is 1 below 45 s of inactivity, 2 from 45 s and 3 from 180 s. Starting ages lie 10 ms
// short of a step, which keeps the waits brief.
TEST_F(Session_model, liveness_steps_on_one_timer_armed_for_the_nearest_change)
{
    QSignalSpy data_changed(&model, &Model::dataChanged);
    model.set_sessions({ working_for(u"fresh"_s, 44'990) });
    // The 10 ms may already be over on a slow machine; then the row is at 2 and the timer is armed
    // for the later step, so this bound applies only while liveness is still 1.
    if (role(0, Roles::liveness).toInt() == 1) {
        qint64 const remaining = model.liveness_timer_remaining_ms();
        EXPECT_GE(remaining, 0);
        EXPECT_LE(remaining, 10) << "armed for the 45 s step";
    }
    ASSERT_TRUE(run_until([&] { return role(0, Roles::liveness).toInt() == 2; }));
    EXPECT_EQ(liveness_signals(data_changed), 1);
    EXPECT_GE(role(0, Roles::activity_age_ms).toLongLong(), 45'000);
    // About 180,000 - 45,000 = 135,000 ms should remain. The loose lower bound leaves some 35 s
    // for delays.
    qint64 const next = model.liveness_timer_remaining_ms();
    EXPECT_GT(next, 100'000) << "armed for the 180 s step";
    EXPECT_LE(next, 180'000 - 45'000);

    data_changed.clear();
    // The same id updates the row in place, and its signal has an empty role list, so the count
    // below still sees just the timer step.
    model.set_sessions({ working_for(u"fresh"_s, 179'990) });
    EXPECT_GE(role(0, Roles::liveness).toInt(), 2);
    ASSERT_TRUE(run_until([&] { return role(0, Roles::liveness).toInt() == 3; }));
    EXPECT_EQ(liveness_signals(data_changed), 1);
    EXPECT_EQ(model.liveness_timer_remaining_ms(), -1) << "quiet for good";
}

// Input order is quiet, closed, fresh, but the closed row sorts last, so fresh is row 1 and the
// closed row, with liveness 0, is row 2.
TEST_F(Session_model, the_timer_serves_the_row_that_changes_first)
{
    model.set_sessions({ working_for(u"quiet"_s, 100'000), closed(u"closed"_s, u"resumable"_s),
        working_for(u"fresh"_s, 1'000) });
    EXPECT_EQ(role(0, Roles::liveness).toInt(), 2);
    EXPECT_EQ(role(1, Roles::liveness).toInt(), 1);
    EXPECT_EQ(role(2, Roles::liveness).toInt(), 0);
    qint64 const remaining = model.liveness_timer_remaining_ms();
    EXPECT_GT(remaining, 0);
    // Fresh needs 45,000 - 1,000 = 44,000 ms and quiet 180,000 - 100,000 = 80,000 ms; the smaller
    // wait must win.
    EXPECT_LE(remaining, 44'000) << "the fresh row's 45 s step comes before the other's 180 s";
}

// Ages reach QML as doubles; the sum with the time since the list was set must neither overflow
// (UBSan watches) nor pass 2^53 - 1.
TEST_F(Session_model, ages_saturate_and_unknown_ages_stay_unknown)
{
    struct Case {
        // Given to both the activity age and the phase age.
        qint64 stored;
        qint64 low; // the aged value lies within [low, high]
        qint64 high;
        int liveness;
    };
    qint64 const largest = std::numeric_limits<qint64>::max();
    // Negative input reads back as -1, unknown, with liveness 0. The 5,000 row allows a minute of
    // test delay. Starting 3 ms below the limit may reach it but not pass it, and anything above
    // is cut down to it, even the largest qint64, where adding elapsed time would overflow.
    Case const cases[] = {
        { -1, -1, -1, 0 },
        { std::numeric_limits<qint64>::min(), -1, -1, 0 },
        { 5'000, 5'000, 5'000 + 60'000, 1 },
        { k_largest_exact - 3, k_largest_exact - 3, k_largest_exact, 3 },
        { k_largest_exact + 1, k_largest_exact, k_largest_exact, 3 },
        { largest - 1, k_largest_exact, k_largest_exact, 3 },
        { largest, k_largest_exact, k_largest_exact, 3 },
    };
    for (Case const& c : cases) {
        model.set_sessions({ changed(working_for(u"s"_s, c.stored),
            [&c](Mirrored_session& s) { s.phase_age_ms = c.stored; }) });
        for (int age_role : { int { Roles::activity_age_ms }, int { Roles::phase_age_ms } }) {
            qint64 const aged = role(0, age_role).toLongLong();
            EXPECT_GE(aged, c.low) << c.stored;
            EXPECT_LE(aged, c.high) << c.stored;
        }
        EXPECT_EQ(role(0, Roles::liveness).toInt(), c.liveness) << c.stored;
        // Liveness 1 still has a step ahead. An unknown age has none, and 3 is the last step, so
        // neither may leave a timer running.
        if (c.liveness != 1) {
            EXPECT_EQ(model.liveness_timer_remaining_ms(), -1) << c.stored;
        }
    }
}

// One session, one role to read and the exact variant expected from it.
struct Role_case {
    char const* label;
    Mirrored_session session;
    int role;
    QVariant value;
};

void PrintTo(Role_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Session_roles : public ::testing::TestWithParam<Role_case> {
protected:
    Session_model_watch watch;
};

// The count is asserted first because a dropped session would leave row 0 without data and make
// the comparison misleading.
TEST_P(Session_roles, read_the_row_by_its_rules)
{
    watch.model.set_sessions({ GetParam().session });
    ASSERT_EQ(watch.model.count(), 1);
    EXPECT_EQ(watch.model.index(0).data(GetParam().role), GetParam().value);
    EXPECT_TRUE(watch.shadow_matches());
}

// Readiness counts only with version 1 and a result token; when either is wrong the label falls
// back to the phase, here working. Unsaid optionals must give a real false or 0, since an invalid
// variant doesn't equal those; task_count_known is what tells an unsaid count from a true zero.
INSTANTIATE_TEST_SUITE_P(Facts, Session_roles,
    ::testing::Values(Role_case { "a readiness row is ready whatever its phase", ready(u"r"_s),
                          Roles::agent_state_label, u"ready"_s },
        Role_case { "an attended readiness row is idle", ready(u"r"_s, true),
            Roles::agent_state_label, u"idle"_s },
        Role_case { "otherwise the phase label", awaiting_input(u"i"_s), Roles::agent_state_label,
            u"awaiting input"_s },
        Role_case { "readiness needs version 1",
            changed(ready(u"r"_s), [](Mirrored_session& s) { s.readiness[u"version"_s] = 2; }),
            Roles::agent_state_label, u"working"_s },
        Role_case { "readiness needs a result token",
            changed(
                ready(u"r"_s), [](Mirrored_session& s) { s.readiness.remove(u"result_token"_s); }),
            Roles::agent_state_label, u"working"_s },
        Role_case { "read_only said false",
            changed(live(u"s"_s), [](Mirrored_session& s) { s.read_only = false; }),
            Roles::read_only, false },
        Role_case { "read_only unsaid",
            changed(live(u"s"_s), [](Mirrored_session& s) { s.read_only.reset(); }),
            Roles::read_only, false },
        Role_case { "read_only said true",
            changed(live(u"s"_s), [](Mirrored_session& s) { s.read_only = true; }),
            Roles::read_only, true },
        Role_case { "no task count",
            changed(live(u"s"_s), [](Mirrored_session& s) { s.task_count.reset(); }),
            Roles::task_count, 0 },
        Role_case { "no task count known",
            changed(live(u"s"_s), [](Mirrored_session& s) { s.task_count.reset(); }),
            Roles::task_count_known, false },
        Role_case { "confirmed attention",
            changed(live(u"s"_s),
                [](Mirrored_session& s) {
                    // Attention needs both the flag and confirmed evidence; the next case changes
                    // just the evidence to inferred and expects false.
                    s.attention = true;
                    s.attention_evidence = Session_evidence::confirmed;
                }),
            Roles::needs_attention, true },
        Role_case { "inferred attention is no confirmed attention",
            changed(live(u"s"_s),
                [](Mirrored_session& s) {
                    s.attention = true;
                    s.attention_evidence = Session_evidence::inferred;
                }),
            Roles::needs_attention, false },
        Role_case { "a readiness row needs no attention",
            changed(ready(u"s"_s),
                [](Mirrored_session& s) {
                    // Even confirmed attention is suppressed on a readiness row.
                    s.attention = true;
                    s.attention_evidence = Session_evidence::confirmed;
                }),
            Roles::needs_attention, false },
        Role_case { "a closed session of group live is ended", closed(u"c"_s, u"live"_s),
            Roles::session_group, u"ended"_s },
        Role_case { "a running session targeting resumable needs its flag",
            changed(live(u"s"_s),
                [](Mirrored_session& s) {
                    // Such a session is listed as live, yet search still follows its own group
                    // text: with resumable the flag decides, with other groups it is ignored.
                    s.session_group = u"resumable"_s;
                    s.search_available = false;
                }),
            Roles::search_available, false },
        Role_case { "other groups are searchable without the flag",
            changed(closed(u"c"_s, u"non_resumable"_s),
                [](Mirrored_session& s) { s.search_available = false; }),
            Roles::search_available, true },
        Role_case { "the search text joins six texts, empty ones included",
            changed(live(u"s"_s),
                [](Mirrored_session& s) {
                    // Six texts are joined by five spaces. Two neighbouring texts are empty here,
                    // which leaves three spaces between the title and account-1.
                    s.repository_name.clear();
                    s.provider_package_id = u"com.example.agent"_s;
                }),
            Roles::search_text, u"search s Title s   account-1 com.example.agent"_s },
        Role_case { "the lifecycle label", closed(u"c"_s, u"resumable"_s),
            Roles::terminal_state_label, u"closed"_s },
        Role_case { "the outcome label", closed(u"c"_s, u"resumable"_s), Roles::outcome_label,
            u"succeeded"_s },
        Role_case { "the phase evidence as a number", live(u"s"_s), Roles::phase_evidence, 2 }));

TEST_F(Session_model, the_status_record_holds_fourteen_keys)
{
    // Phase and attention are set against the readiness on purpose: the record must still say
    // awaiting_input and none, so readiness overrides both.
    Mirrored_session const readiness_row = changed(ready(u"r"_s), [](Mirrored_session& s) {
        s.phase = Session_phase::working;
        s.attention = true;
    });
    model.set_sessions({ readiness_row, closed(u"c"_s, u"resumable"_s) });
    QVariantMap const record = role(0, Roles::session_status_snapshot).toMap();
    EXPECT_EQ(record.size(), 14);
    EXPECT_EQ(record.value(u"phase"_s), u"awaiting_input"_s);
    EXPECT_EQ(record.value(u"attention"_s), u"none"_s);
    EXPECT_EQ(record.value(u"lifecycle"_s), u"running"_s);
    EXPECT_EQ(record.value(u"phase_evidence"_s), u"confirmed"_s);
    EXPECT_EQ(record.value(u"outcome_evidence"_s), u"inferred"_s);
    EXPECT_EQ(record.value(u"last_turn_outcome"_s), u"none"_s);
    // A running session has no exit code, and that must stay distinct from the valid 0 of the
    // closed row below.
    EXPECT_FALSE(record.value(u"ordinary_exit_code"_s).isValid());
    EXPECT_EQ(record.value(u"readiness"_s), readiness(false));
    EXPECT_EQ(record.value(u"output_liveness"_s), u"unknown"_s);
    EXPECT_EQ(record.value(u"observation_degraded"_s), false);

    QVariantMap const closed_record = role(1, Roles::session_status_snapshot).toMap();
    EXPECT_EQ(closed_record.value(u"ordinary_exit_code"_s), 0);
    EXPECT_EQ(closed_record.value(u"phase"_s), u"closed"_s);
    EXPECT_EQ(closed_record.value(u"last_turn_outcome"_s), u"succeeded"_s);
    EXPECT_EQ(closed_record.value(u"attention"_s), u"none"_s);
}

TEST_F(Session_model, answers_lookups_by_session_id_and_repository)
{
    // Clearing the capability mode separates two answers of session_type_for(): unknown for a
    // session that exists without a mode, none for an id that matches no row.
    Mirrored_session const failed =
        changed(closed(u"failed"_s, u"resumable"_s), [](Mirrored_session& s) {
            s.lifecycle = Session_lifecycle::failed;
            s.capability_mode.clear();
            s.diagnostic_preview = u"exit 3"_s;
        });
    // Stored without a repository so that a lookup with an empty repository id has a row it could
    // wrongly match.
    Mirrored_session const unrepositoried =
        changed(closed(u"loose"_s, u"resumable"_s), [](Mirrored_session& s) {
            s.repository_id.clear();
            s.has_generation = false;
        });
    model.set_sessions({ live(u"live"_s), failed, unrepositoried });

    EXPECT_EQ(model.session_type_for(u"live"_s), u"terminal_only"_s);
    EXPECT_EQ(model.session_type_for(u"failed"_s), u"unknown"_s);
    EXPECT_EQ(model.session_type_for(u"nobody"_s), u"none"_s);
    EXPECT_EQ(model.session_title_for(u"live"_s), u"Title live"_s);
    EXPECT_TRUE(model.session_title_for(u"nobody"_s).isEmpty());
    EXPECT_EQ(model.session_repository_id_for(u"live"_s), u"repository-1"_s);
    EXPECT_EQ(model.session_lifecycle_for(u"failed"_s), u"failed"_s);
    // Lookups for an id not in the list answer with neutral values: null or empty text, false, or
    // a transparent colour.
    EXPECT_TRUE(model.session_lifecycle_for(u"nobody"_s).isNull());
    EXPECT_TRUE(model.session_failed_for(u"failed"_s));
    EXPECT_FALSE(model.session_failed_for(u"live"_s));
    EXPECT_FALSE(model.session_failed_for(u"nobody"_s));
    EXPECT_EQ(model.session_diagnostic_for(u"failed"_s), u"exit 3"_s);
    EXPECT_EQ(model.session_account_accent_for(u"nobody"_s), QColor(Qt::transparent));
    EXPECT_TRUE(model.session_launcher_icon_key_for(u"nobody"_s).isEmpty());

    EXPECT_TRUE(model.repository_sessions(QString()).isEmpty())
        << "an empty id matches no row, not the rows without a repository";
    QVariantList const rows = model.repository_sessions(u"repository-1"_s);
    // The unrepositoried session is left out; the other two keep their row order, live before
    // failed.
    ASSERT_EQ(rows.size(), 2);
    QVariantMap const first = rows.at(0).toMap();
    // One entry per role, matching the size of roleNames() below.
    EXPECT_EQ(first.size(), 31);
    EXPECT_EQ(first.value(u"session_id"_s), u"live"_s);
    EXPECT_EQ(first.value(u"card_key"_s), role(0, Roles::card_key));
    EXPECT_EQ(rows.at(1).toMap().value(u"session_id"_s), u"failed"_s);

    QHash<int, QByteArray> const names = model.roleNames();
    EXPECT_EQ(names.size(), 31);
    // Role numbers run from 257, one above Qt::UserRole, to 287, which makes 287 - 257 + 1 = 31.
    // The numbers just outside, 256 and 288, must give invalid data, so a new role means changing
    // these bounds and both counts.
    EXPECT_EQ(names.value(257), "session_id");
    EXPECT_EQ(names.value(287), "card_key");
    EXPECT_FALSE(role(0, 256).isValid());
    EXPECT_FALSE(role(0, 288).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), Roles::session_id).isValid());
}

} // namespace
} // namespace corvantic_mobile
