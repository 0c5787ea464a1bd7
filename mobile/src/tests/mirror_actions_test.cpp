// The mirror's desktop session actions: their gates and refusals, the states they leave on each
// target and how the desktop's results settle them.
#include "mobile/src/tests/mirror_action_samples.h"
#include "mobile/src/tests/mirror_fixture.h"

#include <QQmlExpression>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using namespace action_samples;

// Drives the mirror's session actions through QML against a scripted source and watches what the
// interface would see. A submission first passes the mirror's gates, then goes to the source,
// whose returned request id ties the targets' states to later results. Results, observations and
// new target lists arrive as signals emitted by the tests. The constructor scripts one accepted id
// and clears the recorded calls last, so each test starts with an empty call list.
class Mirror_actions : public Mirror_fixture {
public:
    // Online and ready, with live targets 1 and 2, resumable 3 and non-resumable 4.
    Mirror_actions()
    {
        go_online();
        Q_EMIT m_source.session_actions_state_changed(true, false, QString());
        Q_EMIT m_source.session_action_targets_changed({ target(1, u"live"_s), target(2, u"live"_s),
            target(3, u"resumable"_s), target(4, u"non_resumable"_s) });
        m_source.script_result(u"submit_session_action"_s, identity(700));
        m_source.clear_calls();
    }
    // Submits from QML, as the interface does, with the keys as a JS array.
    QString submit(QString const& action, QStringList const& keys)
    {
        // The loop leaves a trailing comma, which adds no element to a JavaScript array. Keys are
        // pasted in unescaped, so they must not contain quotes or backslashes.
        QString list;
        for (QString const& key : keys)
            list += u"\"%1\","_s.arg(key);
        QQmlExpression call(m_engine.rootContext(), nullptr,
            u"corvantic_mirror.submit_session_action(\"%1\", [%2])"_s.arg(action, list));
        QVariant const id = call.evaluate();
        // A script error would also yield an empty id, which the refusal tests expect; checking
        // for it separately keeps the two apart.
        EXPECT_FALSE(call.hasError()) << call.error().toString().toStdString();
        return id.toString();
    }
    QVariantMap state(int n) const
    {
        // A target without a state gives an empty map, so its fields read as false or as an empty
        // string.
        return m_mirror->session_action_states().value(key(n)).toMap();
    }
};

// The action takes the fixture as an argument because the rows are built when the suite is
// registered, before any fixture exists.
struct Refusal_case {
    char const* name;
    std::function<QString(Mirror_actions&)> act;
    char const* notice;
};

class Mirror_action_refusals : public Mirror_actions,
                               public ::testing::WithParamInterface<Refusal_case> { };

// Each refusal has three visible effects: an empty id, the notice, and no submission reaching the
// source.
TEST_P(Mirror_action_refusals, refuse_with_their_notice_and_send_nothing)
{
    Refusal_case const& row = GetParam();
    auto const probe = bind({ u"last_notice"_s });
    EXPECT_EQ(row.act(*this), QString());
    EXPECT_EQ(probe->property("last_notice").toString(), QString::fromUtf8(row.notice));
    EXPECT_TRUE(source().calls_of(u"submit_session_action"_s).isEmpty());
}

// Makes count keys in a row, starting with number first; those above 4 are not among the fixture's
// published targets.
QStringList keys(int count, int first = 1)
{
    QStringList list;
    for (int n = first; n < first + count; ++n)
        list.append(key(n));
    return list;
}

// Every row runs on a fixture of its own, so one may go offline or replace the targets without
// touching the others. GoogleTest appends the row's name to the test's name, which is why names
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Gates, Mirror_action_refusals,
    ::testing::Values(Refusal_case { "end_of_a_resumable_session",
                          [](Mirror_actions& f) { return f.submit(u"end"_s, { key(3) }); },
                          "No end for session 3." },
        Refusal_case { "mixed_groups",
            [](Mirror_actions& f) {
                // Built as live, so its end action is enabled, and then moved to another group and
                // key. The flag alone would let both targets through, so it is the group that gets
                // them refused. The reason text was made for number 3 and still says so, although
                // the key is that of 5.
                QVariantMap enabled = target(3, u"live"_s);
                enabled.insert(u"target_key"_s, key(5));
                enabled.insert(u"session_group"_s, u"resumable"_s);
                Q_EMIT f.source().session_action_targets_changed({ target(1, u"live"_s), enabled });
                return f.submit(u"end"_s, { key(1), key(5) });
            },
            "No end for session 3." },
        Refusal_case { "an_unknown_action",
            [](Mirror_actions& f) { return f.submit(u"pause"_s, { key(1) }); },
            "Invalid session action selection." },
        Refusal_case { "no_target", [](Mirror_actions& f) { return f.submit(u"end"_s, {}); },
            "Invalid session action selection." },
        Refusal_case { "129_targets",
            [](Mirror_actions& f) { return f.submit(u"end"_s, keys(129, 10)); },
            "Invalid session action selection." },
        // 128 pass the shape; the first is not published.
        Refusal_case { "128_targets",
            [](Mirror_actions& f) { return f.submit(u"end"_s, keys(128, 10)); },
            "A selected session is no longer available." },
        Refusal_case { "an_empty_key",
            [](Mirror_actions& f) { return f.submit(u"close_forget"_s, { key(1), QString() }); },
            "Invalid session action selection." },
        Refusal_case { "a_repeated_key",
            [](Mirror_actions& f) { return f.submit(u"close_remember"_s, { key(1), key(1) }); },
            "Invalid session action selection." },
        Refusal_case { "a_status_check_in_upper_case",
            [](Mirror_actions& f) {
                // Status checks take a recorded request id in place of target keys, and only in
                // its exact form. The unchanged id is accepted further down.
                return f.submit(u"check_action_status"_s, { identity(700).toUpper() });
            },
            "Choose one recorded session action." },
        Refusal_case { "a_status_check_in_braces",
            [](Mirror_actions& f) {
                return f.submit(u"acknowledge_action"_s, { u"{"_s + identity(700) + u"}"_s });
            },
            "Choose one recorded session action." },
        Refusal_case { "a_status_check_of_two",
            [](Mirror_actions& f) {
                return f.submit(u"check_action_status"_s, { identity(700), identity(701) });
            },
            "Choose one recorded session action." },
        Refusal_case { "offline_without_a_reason",
            [](Mirror_actions& f) {
                // The connection brings no reason here, so the mirror supplies its own sentence.
                Q_EMIT f.source().connection_changed(
                    Connection_state::offline, QString(), Connection_link {});
                return f.submit(u"end"_s, { key(1) });
            },
            "Reconnect before changing sessions." },
        Refusal_case { "not_ready_with_a_reason",
            [](Mirror_actions& f) {
                // The arguments are ready, another action pending, and the reason; a reason that
                // is given is shown word for word.
                Q_EMIT f.source().session_actions_state_changed(false, false, u"Paused."_s);
                return f.submit(u"end"_s, { key(1) });
            },
            "Paused." },
        Refusal_case { "another_action_pending",
            [](Mirror_actions& f) {
                Q_EMIT f.source().session_actions_state_changed(true, true, QString());
                return f.submit(u"end"_s, { key(1) });
            },
            "A session action is in progress." },
        Refusal_case { "a_blocked_target",
            [](Mirror_actions& f) {
                // The first submission is accepted and leaves target 1 blocked. Its call is then
                // cleared, since the shared check expects none from the refused one. The block
                // covers the whole target, as the second attempt is a different action.
                EXPECT_FALSE(f.submit(u"end"_s, { key(1) }).isEmpty());
                f.source().clear_calls();
                return f.submit(u"close_forget"_s, { key(1) });
            },
            "This session action has not settled yet." },
        Refusal_case { "a_target_without_a_reason",
            [](Mirror_actions& f) {
                // With the flag off and no reason to quote, the notice falls back to a general
                // sentence.
                QVariantMap bare = target(1, u"live"_s);
                bare.remove(u"end_reason"_s);
                bare.insert(u"end_enabled"_s, false);
                Q_EMIT f.source().session_action_targets_changed({ bare });
                return f.submit(u"end"_s, { key(1) });
            },
            "This action is unavailable for a selected session." },
        Refusal_case { "removals_without_storage",
            [](Mirror_actions& f) { return f.submit(u"remove"_s, { key(3) }); },
            "Removal request storage is unavailable." },
        Refusal_case { "revocations_without_storage",
            [](Mirror_actions& f) { return f.submit(u"revoke_removal"_s, { key(3) }); },
            "Removal request storage is unavailable." }),
    [](auto const& row) { return std::string(row.param.name); });

// Follows two targets of one request from submission to settling. What counts is the status of
// each outcome, not the phase of the whole result.
TEST_F(Mirror_actions, an_accepted_action_marks_its_targets_and_applies_a_result_it_met_on_the_way)
{
    auto const probe = bind({ u"session_action_states"_s, u"session_action_results"_s });
    // The link reports "submitting" from inside the call, before it returns the id.
    source().forget_script(u"submit_session_action"_s);
    // Replaces the fixed answer, so that a result arrives for an id the mirror has not been given
    // yet. It has to keep that result and apply it once the id is known.
    source().run_session_actions([](QString const&, QStringList const&, QString const&) { });
    QString const id = submit(u"end"_s, { key(1), key(2) });
    ASSERT_FALSE(id.isEmpty());
    QVariantMap const states = probe->property("session_action_states").toMap();
    ASSERT_EQ(states.size(), 2);
    QVariantMap const first = states.value(key(1)).toMap();
    EXPECT_EQ(first,
        QVariantMap({ { u"request_id"_s, id }, { u"action"_s, u"end"_s }, { u"pending"_s, true },
            { u"blocked"_s, true }, { u"status"_s, u"pending"_s }, { u"message"_s, QString() } }));
    EXPECT_EQ(probe->property("session_action_results").toMap().value(id).toMap().value(u"phase"_s),
        u"submitting"_s);

    // The phase says completed, but an accepted outcome and one without a status settle nothing,
    // so the target stays pending.
    Q_EMIT source().session_action_result_changed(
        id, result(u"completed"_s, { outcome(1, u"accepted"_s), outcome(2, QString()) }));
    EXPECT_EQ(state(1).value(u"status"_s), u"pending"_s);
    // A completed outcome lifts the block. An indeterminate one keeps it, because the action may
    // or may not have happened on the desktop.
    Q_EMIT source().session_action_result_changed(id,
        result(u"completed"_s,
            { outcome(1, u"completed"_s), outcome(2, u"indeterminate"_s, u"Lost."_s) }));
    EXPECT_EQ(state(1).value(u"status"_s), u"completed"_s);
    EXPECT_FALSE(state(1).value(u"blocked"_s).toBool());
    EXPECT_FALSE(state(1).value(u"pending"_s).toBool());
    EXPECT_EQ(state(2).value(u"status"_s), u"indeterminate"_s);
    EXPECT_TRUE(state(2).value(u"blocked"_s).toBool());
    EXPECT_EQ(state(2).value(u"message"_s), u"Lost."_s);
    // Settled stays settled; an open outcome can still settle.
    Q_EMIT source().session_action_result_changed(
        id, result(u"completed"_s, { outcome(1, u"rejected"_s), outcome(2, u"rejected"_s) }));
    EXPECT_EQ(state(1).value(u"status"_s), u"completed"_s);
    EXPECT_EQ(state(2).value(u"status"_s), u"rejected"_s);
    // An outcome for another request changes nothing.
    Q_EMIT source().session_action_result_changed(
        identity(799), result(u"completed"_s, { outcome(2, u"completed"_s) }));
    EXPECT_EQ(state(2).value(u"status"_s), u"rejected"_s);
}

// An empty id from the source means it refused, and then no target may be marked, or it would stay
// blocked for a request that does not exist.
TEST_F(Mirror_actions, a_refused_action_records_no_state_and_status_checks_forward)
{
    source().script_result(u"submit_session_action"_s, QString());
    EXPECT_EQ(submit(u"end"_s, { key(1) }), QString());
    EXPECT_TRUE(mirror().session_action_states().isEmpty());

    auto const probe = bind({ u"last_notice"_s });
    source().script_result(u"check_session_action_status"_s, true);
    // The source answers a status check with true or false; the mirror turns that into the request
    // id or an empty string, and a false raises no notice.
    EXPECT_EQ(submit(u"check_action_status"_s, { identity(700) }), identity(700));
    source().script_result(u"acknowledge_session_action"_s, false);
    EXPECT_EQ(submit(u"acknowledge_action"_s, { identity(701) }), QString());
    EXPECT_EQ(probe->property("last_notice").toString(), QString());
    EXPECT_EQ(source().calls_of(u"acknowledge_session_action"_s).at(0).arguments,
        QVariantList({ identity(701) }));
    // Status actions pass while offline.
    Q_EMIT source().connection_changed(Connection_state::offline, QString(), Connection_link {});
    // The scripted true still applies, so getting the id back shows that the connection gate is
    // skipped for this action.
    EXPECT_EQ(submit(u"check_action_status"_s, { identity(700) }), identity(700));
}

// One resume outcome, with the status and message from the desktop and the notice expected for
// them.
struct Resume_case {
    char const* status;
    char const* message;
    char const* notice;
};

class Mirror_resume : public Mirror_actions, public ::testing::WithParamInterface<Resume_case> { };

// A resume that fails or stays unknown is announced: the desktop's message if there is one,
// otherwise a sentence chosen by status. A completed resume leaves the notice empty.
TEST_P(Mirror_resume, an_unsuccessful_resume_becomes_the_notice)
{
    Resume_case const& row = GetParam();
    auto const probe = bind({ u"last_notice"_s });
    QString const id = submit(u"resume"_s, { key(3) });
    ASSERT_EQ(id, identity(700));
    QVariantMap answer =
        outcome(3, QString::fromLatin1(row.status), QString::fromUtf8(row.message));
    // Sent with every status, to show that the new session's id reaches the target's state
    // whatever the outcome.
    answer.insert(u"resumed_session_id"_s, identity(250));
    Q_EMIT source().session_action_result_changed(id, result(u"completed"_s, { answer }));
    EXPECT_EQ(probe->property("last_notice").toString(), QString::fromUtf8(row.notice));
    EXPECT_EQ(state(3).value(u"resumed_session_id"_s), identity(250));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Mirror_resume,
    ::testing::Values(Resume_case { "rejected", "", "The conversation could not be resumed." },
        Resume_case { "indeterminate", "",
            "The resume result is unknown. Check Sessions before trying again." },
        Resume_case { "rejected", "The desktop is busy.", "The desktop is busy." },
        Resume_case { "completed", "", "" }));

// The store of results is bounded, and the oldest request leaves first. A settled target state
// goes with its result, while a blocked one must stay, or the target could be submitted again
// before its first action has settled.
TEST_F(Mirror_actions, results_are_kept_for_the_64_newest_requests)
{
    QString const id = submit(u"end"_s, { key(1) });
    Q_EMIT source().session_action_result_changed(
        id, result(u"completed"_s, { outcome(1, u"completed"_s) }));
    ASSERT_FALSE(state(1).value(u"blocked"_s).toBool());
    source().script_result(u"submit_session_action"_s, identity(701));
    ASSERT_EQ(submit(u"end"_s, { key(2) }), identity(701));
    // Created after the first result, so it counts one signal for 701 and 62 for the loop, 63
    // together. The store holds 64 because the first request is still in it.
    QSignalSpy results(&mirror(), &Corvantic_mobile_mirror::session_action_results_changed);
    // The same id again moves to the newest end.
    Q_EMIT source().session_action_result_changed(identity(701), result(u"accepted"_s));
    for (int i = 0; i < 62; ++i)
        Q_EMIT source().session_action_result_changed(identity(1000 + i), result(u"accepted"_s));
    EXPECT_EQ(mirror().session_action_results().size(), 64);
    EXPECT_EQ(results.count(), 63);
    EXPECT_TRUE(mirror().session_action_results().contains(id));
    // The 65th request pushes out the first one, which was completed, so target 1 loses its state
    // as well.
    Q_EMIT source().session_action_result_changed(identity(1100), result(u"accepted"_s));
    EXPECT_FALSE(mirror().session_action_results().contains(id));
    EXPECT_TRUE(state(1).isEmpty());
    // A blocked state outlives its evicted result.
    for (int i = 0; i < 64; ++i)
        Q_EMIT source().session_action_result_changed(identity(1200 + i), result(u"accepted"_s));
    // These 64 newer requests replace the entire store. Target 2 never got an outcome of its own,
    // so it is still blocked and keeps its request id.
    EXPECT_FALSE(mirror().session_action_results().contains(identity(701)));
    EXPECT_EQ(state(2).value(u"request_id"_s), identity(701));
}

TEST_F(Mirror_actions, targets_observations_and_the_disabled_reason)
{
    auto const probe = bind({ u"session_action_states"_s, u"session_actions_disabled_reason"_s });
    EXPECT_EQ(probe->property("session_actions_disabled_reason").toString(), QString());
    ASSERT_FALSE(submit(u"end"_s, { key(1) }).isEmpty());
    // A second id is needed so that the observation below can release one request and leave the
    // other alone.
    source().script_result(u"submit_session_action"_s, identity(702));
    ASSERT_FALSE(submit(u"resume"_s, { key(3) }).isEmpty());

    // The signal carries no data and the mirror asks the source for the observations, so the
    // answer has to be scripted before the signal is emitted.
    source().script_result(u"session_action_observations"_s,
        QVariantList { QVariantMap {
            { u"request_id"_s, identity(700) }, { u"admission_released"_s, true } } });
    Q_EMIT source().session_action_observations_changed();
    // The release names request 700 only, so target 1 is freed while target 3, held by 702, is
    // not.
    EXPECT_FALSE(state(1).value(u"blocked"_s).toBool());
    EXPECT_TRUE(state(3).value(u"blocked"_s).toBool());

    // Gone targets take their states along, but an open resume stays.
    Q_EMIT source().session_action_targets_changed({ target(2, u"live"_s) });
    QVariantMap const states = probe->property("session_action_states").toMap();
    // Neither 1 nor 3 is published any more. The state of 3 stays because its resume is still open
    // and its outcome has yet to be shown.
    EXPECT_EQ(states.keys(), QStringList({ key(3) }));

    // Searching counts as not connected, just like offline, and the property gives the same
    // sentence as the refusal notice.
    Q_EMIT source().connection_changed(Connection_state::searching, QString(), Connection_link {});
    EXPECT_EQ(probe->property("session_actions_disabled_reason").toString(),
        u"Reconnect before changing sessions."_s);
}

} // namespace
} // namespace corvantic_mobile::testing
