// Session actions over a real pinned websocket to the scripted desktop peer: admission and its
// refusals, preparation, the desktop's outcomes and their quarantine, unconfirmed actions kept
// across a reconnection with their checks and acknowledgement, and the retention limit.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "mobile/src/transport_answer_checks.h"
#include "test_support/message_recorder.h"

#include <QFuture>
#include <QLoggingCategory>
#include <QPromise>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using corvantic::companion::test::desktop_session_action_target;
using Access = Transport_test_access;

// Each pairing in this fixture seeds the phone with this scope through start_pair().
QSet<QString> const phone_scope { u"repositories.read"_s, u"sessions.actions"_s };

// The transport adds this text to the notice it raises, not to the action's own message: the tests
// expect the notice to be the reason plus this suffix, and the "message" of the last result or
// observation to be the bare reason.
QString const quarantine_suffix =
    u" It was not retried. Check its status in Sessions. Acknowledgement does not confirm what "
    u"happened."_s;

// Target n of the peer's list: 1, 4 and 5 live, 2 resumable, 3 non-resumable.
QString target_key(int n)
{
    // The second argument keeps the kinds of identity apart. In these tests 1 makes session ids, 2
    // repository ids, 3 target keys, and 4 a request id or result token. The key must equal the
    // one desktop_session_action_target(n) carries, or the phone finds no listed target for it.
    return desktop_peer_identity(n, 3);
}

// One entry of an action's "outcomes". The message member is present even when empty, because the
// table test compares whole objects with what the transport reports, and a missing member would
// make them differ.
QJsonObject target_outcome(int n, QString const& status, QString const& message = {})
{
    return { { "target_key"_L1, target_key(n) }, { "status"_L1, status },
        { "message"_L1, message } };
}

// What the scripted desktop says of an action. An empty list leaves the "outcomes" member out
// altogether, so outcome("completed") is a completion that accounts for no target, which the phone
// treats as incomplete.
QJsonObject outcome(QString const& phase, QJsonArray const& outcomes = {})
{
    QJsonObject value { { "phase"_L1, phase } };
    if (!outcomes.isEmpty())
        value.insert("outcomes"_L1, outcomes);
    return value;
}

// One emission of session_action_result_changed. A request id has as many entries as it had
// reports, so the list holds the history of an action and not just its state.
struct Result {
    QString request_id;
    QVariantMap value;
};

// A test first scripts `peer`, then calls connect_transport(), then submits and waits on what the
// signals left in `results`, `ready` and `disabled_reason`. Scripts set later affect just the
// requests that come after them. The results tell what was reported and in which order;
// observation() tells what the transport still keeps, and the two can differ for the same action.
class Transport_session_actions : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // A desktop and a phone paired with it; again for the next case of a table.
    void fresh_pair()
    {
        // The phone's side goes before the desktop it talks to. Reports the transport may emit
        // while it is destroyed still land in `results`, which is why that list is cleared
        // afterwards and not first.
        transport.reset();
        log.reset();
        // This raw pointer came from the peer, so it is dropped before that peer is destroyed.
        connection = nullptr;
        peer.reset();
        results.clear();
        fresh_phone();
        start_pair();
    }

    void start_pair()
    {
        // A fatal assertion inside a called function returns from that function alone. The wrapper
        // stops here too, so that the lines below do not use a peer that failed to start.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        // The state, the action targets and the credential are all in place before a transport
        // exists, because its first read of the actions follows soon after it connects.
        peer->state = corvantic::companion::test::desktop_peer_sample_state(3);
        peer->session_actions.enabled = true;
        peer->session_actions.targets = { desktop_session_action_target(1),
            desktop_session_action_target(2, u"resumable"_s),
            desktop_session_action_target(3, u"non_resumable"_s), desktop_session_action_target(4),
            desktop_session_action_target(5) };
        // Filled when no options can be made for the peer, and shown by the assertion below.
        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);
    }

    [[nodiscard]] Corvantic_mobile_transport_settings fast_settings() const
    {
        // Short reconnection delays, 100 ms growing to at most 300 ms, keep the tests that close
        // the first connection and wait for a second one quick.
        Corvantic_mobile_transport_settings value = settings();
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        value.locator_episode_maximum_rounds = 0;
        // Read when the transport is made, so a test that needs another limit must set the member
        // before connect_transport(). The tests lower it to 500 or 1,000 ms where an unanswered
        // check or a preparation that never ends has to run out.
        value.snapshot_progress_timeout_ms = snapshot_timeout_ms;
        return value;
    }

    // A started transport whose session actions are ready on the peer's first connection.
    void connect_transport()
    {
        // The log and both signal connections are made between creating the transport and starting
        // it. After start() the first state changes could already have passed unrecorded.
        transport = make_transport(fast_settings());
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        QObject::connect(transport.get(), &T::session_action_result_changed, &context,
            [this](QString const& id, QVariantMap const& value) { results.append({ id, value }); });
        // Keeps just the latest state. The second flag is not used by these tests; the reason is
        // kept, since an unconfirmed action and a full retention list both show up as "not ready"
        // and differ by their text.
        QObject::connect(transport.get(), &T::session_actions_state_changed, &context,
            [this](bool is_ready, bool, QString const& reason) {
                ready = is_ready;
                disabled_reason = reason;
            });
        transport->start();
        // Connections are counted from 1. A test that closes this one waits for number 2.
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(wait_ready()) << disabled_reason.toStdString() << "\n"
                                  << log->lines.join(u'\n').toStdString();
    }

    // Ready with a reason still standing does not count. A submission made before this holds may
    // be refused, so tests wait here between actions that follow one another.
    [[nodiscard]] bool wait_ready()
    {
        return run_until([&] { return ready && disabled_reason.isEmpty(); });
    }

    // The phases reported for `request_id`, in order.
    [[nodiscard]] QStringList phases(QString const& request_id) const
    {
        QStringList found;
        for (Result const& result : results) {
            if (result.request_id == request_id)
                found.append(result.value.value(u"phase"_s).toString());
        }
        return found;
    }

    // Walks backwards from the newest report: with three entries it looks at 2, 1 and 0, and with
    // none the loop does not run. An id that was never reported gives an empty map, whose members
    // read as empty strings.
    [[nodiscard]] QVariantMap last_result(QString const& request_id) const
    {
        for (qsizetype i = results.size(); i-- > 0;) {
            if (results[i].request_id == request_id)
                return results[i].value;
        }
        return {};
    }

    // Searches the whole history, so a phase that was passed quickly is still found. It follows
    // that a true result does not say the action is in that phase now; tests that care also look
    // at last_result() or compare the full list.
    [[nodiscard]] bool phase_reached(QString const& request_id, QString const& phase)
    {
        return run_until([&] { return phases(request_id).contains(phase); });
    }

    // Counts over all that the connection has received since it opened. Since connecting already
    // causes some requests, tests on reads take the count beforehand and expect before + 1, while
    // submits can be compared with plain numbers.
    [[nodiscard]] qsizetype requests_of(
        Desktop_peer_connection const& on, QString const& operation) const
    {
        qsizetype count = 0;
        for (Request_message const& request : on.requests())
            count += request.operation == operation ? 1 : 0;
        return count;
    }

    // Looks the action up among those the transport retains. An empty map means it is not kept,
    // either because it settled cleanly or because it made room for another. The map is a copy, so
    // it must be fetched again after a change.
    [[nodiscard]] QVariantMap observation(QString const& request_id) const
    {
        for (QVariant const& entry : transport->session_action_observations()) {
            if (entry.toMap().value(u"request_id"_s).toString() == request_id)
                return entry.toMap();
        }
        return {};
    }

    int snapshot_timeout_ms = 30'000;
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    // The first connection, and it stays that one after a reconnection: tests that close it hold
    // the second in a variable of their own.
    Desktop_peer_connection* connection = nullptr;
    // Receiver of the signal connections made in connect_transport(). Being declared after the
    // transport it is destroyed before it, which ends those connections before the transport's own
    // destruction could report into members that are already gone.
    QObject context;
    QList<Result> results;
    bool ready = false;
    QString disabled_reason;
};

// Follows a removal through both of its gates: the preparation, which must succeed before anything
// is sent, and the desktop's answer, which here merely accepts it. The completion is then learned
// by reading the action's status.
TEST_F(Transport_session_actions, a_prepared_removal_is_submitted_accepted_and_completed)
{
    // The submit is answered without a final outcome. The entry inserted next, keyed by the
    // action's mutation sequence, 1 for the first action of a fresh pair, is what the phone finds
    // when it reads that sequence.
    peer->session_actions.submit_result = outcome(u"accepted"_s);
    peer->session_actions.operations.insert(
        1, outcome(u"completed"_s, { target_outcome(2, u"completed"_s) }));
    connect_transport();

    // Left unstarted for now, which keeps the transport waiting and makes "preparing" observable
    // as the sole phase.
    QPromise<bool> preparation;
    std::optional<Session_action_identity> identity;
    // The callback runs inside this call, which is why `identity` can be checked right after it.
    // It receives the request id, the desktop's epoch and the sequence before anything is sent, so
    // the caller can record the removal under the very identity the desktop will see.
    QString const id = transport->submit_session_action(
        u"remove"_s, { target_key(2) }, [&](Session_action_identity const& given) {
            identity = given;
            // The future tells whether the request was saved; the predicate tells whether it still
            // holds when it is about to go out. Here it holds throughout.
            return Session_action_preparation { preparation.future(), [] { return true; } };
        });
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->request_id, id);
    EXPECT_EQ(identity->desktop_epoch, peer->instance_epoch());
    EXPECT_EQ(identity->sequence, 1u);
    EXPECT_EQ(phases(id), QStringList { u"preparing"_s });
    // Nothing goes out while the removal request is being saved.
    QCoreApplication::processEvents();
    EXPECT_EQ(requests_of(*connection, u"sessions.actions.submit"_s), 0);

    // A result of true means saved and lets the submission go on. The test of failed preparations
    // below shows that false ends in "not_offered" instead.
    preparation.start();
    preparation.addResult(true);
    preparation.finish();
    ASSERT_TRUE(phase_reached(id, u"completed"_s)) << phases(id).join(u',').toStdString();
    // The full list is compared, so a phase that is skipped, repeated or out of order fails, not
    // merely a missing "completed".
    EXPECT_EQ(phases(id),
        (QStringList { u"preparing"_s, u"submitting"_s, u"accepted"_s, u"completed"_s }));
    // Exactly one submit is required first; without that, the loop below would pass by finding
    // nothing to check.
    ASSERT_EQ(requests_of(*connection, u"sessions.actions.submit"_s), 1);
    for (Request_message const& request : connection->requests()) {
        if (request.operation != "sessions.actions.submit"_L1)
            continue;
        EXPECT_EQ(request.mutation_sequence, 1u);
        // The whole argument object is compared, so an extra member sent to the desktop fails as
        // well as a missing one.
        EXPECT_EQ(request.arguments,
            QJsonObject({ { "action"_L1, u"remove"_s },
                { "target_keys"_L1, QJsonArray { target_key(2) } } }));
    }
    QVariantMap const completed = last_result(id);
    EXPECT_EQ(completed.value(u"action"_s).toString(), u"remove"_s);
    EXPECT_EQ(completed.value(u"outcomes"_s).toList().size(), 1);
    // A settled action is not kept, and the next one may go.
    EXPECT_TRUE(transport->session_action_observations().isEmpty());
    EXPECT_TRUE(wait_ready());
}

// The other way to finish: the answer to the submit already holds the final outcome, so there is
// no "accepted" and no status read to wait for. With an empty preparation callback the action also
// starts at "submitting" and skips "preparing".
TEST_F(Transport_session_actions, a_resume_completes_with_the_resumed_session)
{
    // A completed resume has to name the session it brought back. The outcome table further down
    // shows that the same outcome without this member is quarantined.
    QJsonObject resumed = target_outcome(2, u"completed"_s);
    resumed.insert("resumed_session_id"_L1, desktop_peer_identity(9, 1));
    peer->session_actions.submit_result = outcome(u"completed"_s, { resumed });
    connect_transport();
    QString const id = transport->submit_session_action(u"resume"_s, { target_key(2) }, {});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(phase_reached(id, u"completed"_s));
    EXPECT_EQ(phases(id), (QStringList { u"submitting"_s, u"completed"_s }));
    QVariantList const outcomes = last_result(id).value(u"outcomes"_s).toList();
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_EQ(
        outcomes[0].toMap().value(u"resumed_session_id"_s).toString(), desktop_peer_identity(9, 1));
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
}

// Covers the checks made on the phone before an action gets an identity. A refusal returns an
// empty id and raises one notice, and leaves neither a result nor an observation behind, so one
// connection can serve all the cases.
TEST_F(Transport_session_actions, refusals_name_their_reason_and_send_nothing)
{
    connect_transport();
    // The same valid key 129 times. It would also count as a repeated key, yet the case expects
    // the "refresh" notice and not the "no longer eligible" one, which fixes the order: the number
    // of keys is checked before the keys themselves.
    QStringList many;
    for (int i = 0; i < 129; ++i)
        many.append(target_key(1));
    QString const refresh = u"Refresh the connected desktop before choosing a session action."_s;
    QString const ineligible = u"A selected session is no longer eligible for this action."_s;
    struct Case {
        char const* name;
        QString action;
        QStringList keys;
        QString notice;
    };
    // The first three cases are malformed requests: too many keys, none, or an action that does
    // not exist. The others are well formed but do not fit the desktop's list. For example,
    // targets 2 and 3 are both closed, but one is resumable and the other is not, and one action
    // may not span two groups.
    Case const cases[] {
        { "129 keys", u"end"_s, many, refresh },
        { "no keys", u"end"_s, {}, refresh },
        { "an unknown action", u"close"_s, { target_key(1) }, refresh },
        { "two session groups", u"remove"_s, { target_key(2), target_key(3) }, ineligible },
        { "a repeated key", u"end"_s, { target_key(1), target_key(1) }, ineligible },
        { "a key the desktop did not list", u"end"_s, { desktop_peer_identity(8, 3) }, ineligible },
        { "remove of a live session", u"remove"_s, { target_key(1) }, ineligible },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        log->notices.clear();
        EXPECT_TRUE(transport->submit_session_action(c.action, c.keys, {}).isEmpty());
        EXPECT_EQ(log->notices, QStringList { c.notice });
    }
    // Gives a request that was queued by mistake the chance to go out before the count is taken.
    QCoreApplication::processEvents();
    EXPECT_EQ(requests_of(*connection, u"sessions.actions.submit"_s), 0);
    EXPECT_TRUE(results.isEmpty());
    EXPECT_TRUE(transport->session_action_observations().isEmpty());
}

// Each case runs on a fresh pair, so its action has sequence 1 and no earlier unconfirmed action
// can block it. An outcome the phone cannot reconcile with what it asked for must end as
// "indeterminate" and be kept, never be shown as a success.
TEST_F(Transport_session_actions, desktop_outcomes_are_applied_or_quarantined)
{
    QJsonObject resumed = target_outcome(2, u"completed"_s);
    resumed.insert("resumed_session_id"_L1, desktop_peer_identity(9, 1));
    QJsonObject const live_done = target_outcome(1, u"completed"_s);
    struct Case {
        char const* name;
        QString action;
        QStringList keys;
        std::optional<QJsonObject> submit_result; // else the desktop rejects
        std::optional<QJsonObject> read_back; // the status a check of sequence 1 reads
        QString phase; // the last reported
        QString notice; // a quarantine's, without its suffix
        QJsonArray outcomes; // what the last report carries, when given
    };
    // A rejection answers the action as a whole. The last case expects the phone to spread it over
    // the targets, giving each of the two keys a "rejected" outcome with this message.
    QString const rejected_text = u"The session is busy."_s;
    // In the first case two keys were sent and one outcome came back, so target 4 is unaccounted
    // for. In "a settled target changed" the submit's answer already has target 1 completed, and
    // the later read calls it rejected: a settled outcome may be repeated but not altered.
    Case const cases[] {
        { "a short completed", u"end"_s, { target_key(1), target_key(4) },
            outcome(u"completed"_s, { live_done }), {}, u"indeterminate"_s,
            u"The desktop session action outcome was incomplete."_s, {} },
        { "a resume without its session", u"resume"_s, { target_key(2) },
            outcome(u"completed"_s, { target_outcome(2, u"completed"_s) }), {}, u"indeterminate"_s,
            u"The desktop returned an invalid resumed session identity."_s, {} },
        { "a remove with a resumed session", u"remove"_s, { target_key(2) },
            outcome(u"completed"_s, { resumed }), {}, u"indeterminate"_s,
            u"The desktop returned an invalid resumed session identity."_s, {} },
        { "a settled target changed", u"end"_s, { target_key(1) },
            outcome(u"accepted"_s, { live_done }),
            outcome(u"completed"_s, { target_outcome(1, u"rejected"_s) }), u"indeterminate"_s,
            u"The desktop changed an already settled session action outcome."_s, {} },
        { "a settled target repeated", u"end"_s, { target_key(1) },
            outcome(u"accepted"_s, { live_done }), outcome(u"completed"_s, { live_done }),
            u"completed"_s, {}, { live_done } },
        // Only the targets the desktop had not settled become unknown.
        { "a quarantine after a settled target", u"end"_s,
            { target_key(1), target_key(4), target_key(5) }, outcome(u"accepted"_s, { live_done }),
            outcome(u"finished"_s), u"indeterminate"_s,
            u"The desktop returned an unsupported session action outcome."_s,
            { live_done,
                target_outcome(4, u"indeterminate"_s,
                    u"The desktop returned an unsupported session action outcome."_s),
                target_outcome(5, u"indeterminate"_s,
                    u"The desktop returned an unsupported session action outcome."_s) } },
        { "a target outside the action", u"end"_s, { target_key(1) },
            outcome(u"completed"_s, { target_outcome(3, u"completed"_s) }), {}, u"indeterminate"_s,
            u"The desktop session action outcome did not match the selected targets."_s, {} },
        { "an unknown phase", u"end"_s, { target_key(1) }, outcome(u"finished"_s), {},
            u"indeterminate"_s, u"The desktop returned an unsupported session action outcome."_s,
            {} },
        { "rejected", u"end"_s, { target_key(1), target_key(4) }, std::nullopt, {}, u"rejected"_s,
            {},
            { target_outcome(1, u"rejected"_s, rejected_text),
                target_outcome(4, u"rejected"_s, rejected_text) } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // The scripted desktop gets either a result or an error for the submit, so each case has
        // one source for its answer.
        if (c.submit_result)
            peer->session_actions.submit_result = *c.submit_result;
        else
            peer->session_actions.submit_error =
                corvantic::companion::Response_error { u"busy"_s, rejected_text };
        // Cases without a read-back still give sequence 1 a status, "accepted" with no outcomes.
        // That settles nothing, so the phase such a case expects has to come from the submit's own
        // answer.
        if (c.read_back)
            peer->session_actions.operations.insert(1, *c.read_back);
        else
            peer->session_actions.operations.insert(1, outcome(u"accepted"_s));
        connect_transport();
        QString const id = transport->submit_session_action(c.action, c.keys, {});
        ASSERT_FALSE(id.isEmpty());
        ASSERT_TRUE(phase_reached(id, c.phase)) << phases(id).join(u',').toStdString();
        // The expected phase must also be the last one reported. A quarantine that was followed by
        // another phase would get past the wait above but fail here.
        QVariantMap const last = last_result(id);
        EXPECT_EQ(last.value(u"phase"_s).toString(), c.phase);
        if (c.notice.isEmpty()) {
            EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
        } else {
            // Comparing the whole list also proves that a quarantine is announced once and not
            // again for each target.
            EXPECT_EQ(log->notices, QStringList { c.notice + quarantine_suffix });
            EXPECT_EQ(last.value(u"message"_s).toString(), c.notice);
            // Kept as unconfirmed, and blocking until it is checked or acknowledged.
            QVariantMap const kept = observation(id);
            EXPECT_EQ(kept.value(u"phase"_s).toString(), u"indeterminate"_s);
            EXPECT_TRUE(kept.value(u"acknowledge_enabled"_s).toBool());
            EXPECT_TRUE(run_until([&] {
                return !ready && disabled_reason.startsWith(u"An action is unconfirmed."_s);
            }));
        }
        // An empty list means the case makes no claim about the outcomes, not that there should be
        // none.
        if (!c.outcomes.isEmpty()) {
            EXPECT_EQ(QJsonArray::fromVariantList(last.value(u"outcomes"_s).toList()), c.outcomes);
        }
        // An outcome that makes no sense costs the action its certainty but not the connection.
        // Untrustworthy sequence numbers are treated more strictly, as a later test shows.
        EXPECT_FALSE(connection->closed());
    }
}

// Takes an action through uncertainty in steps: sent but unanswered, read back as unknown on the
// next connection, acknowledged by the person, and at last settled by a check. Neither a result
// nor an error is scripted for the submit, so the connection ends with the action open.
TEST_F(Transport_session_actions, an_unanswered_action_is_read_back_after_reconnecting)
{
    snapshot_timeout_ms = 500;
    connect_transport();
    QString const id = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(connection->wait_for_requests(2));
    // The submit must have reached the desktop before the connection is closed. Otherwise the
    // action would be one that was never sent, which is a different path.
    ASSERT_TRUE(
        run_until([&] { return requests_of(*connection, u"sessions.actions.submit"_s) == 1; }));
    // The desktop took it, could not tell how it went, and went away before answering.
    peer->welcome_script.next_mutation_sequence = 2;
    // The action had sequence 1, so a next sequence of 2 in the new welcome tells the phone that
    // the desktop did take it. Reading sequence 1 then gives this status, which leaves the result
    // open.
    peer->session_actions.operations.insert(1,
        { { "phase"_L1, u"indeterminate"_s },
            { "message"_L1, u"The terminal did not answer."_s } });
    connection->close(u"server_shutdown"_s);
    Desktop_peer_connection* second = peer->wait_for_connection(2);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(phase_reached(id, u"indeterminate"_s));
    QVariantMap kept = observation(id);
    // Uncertain and checkable are separate flags. The first says the result is unknown; the second
    // says a check may be asked for at this moment, and it is false while one is running or once
    // nothing is left to learn.
    EXPECT_TRUE(kept.value(u"uncertain"_s).toBool());
    EXPECT_TRUE(kept.value(u"check_enabled"_s).toBool());
    ASSERT_TRUE(run_until(
        [&] { return !ready && disabled_reason.startsWith(u"An action is unconfirmed."_s); }));
    // The earlier notices are cleared so that the exact comparison sees just the refusal. The
    // unconfirmed action blocks even an action on the same target.
    log->notices.clear();
    EXPECT_TRUE(transport->submit_session_action(u"end"_s, { target_key(1) }, {}).isEmpty());
    EXPECT_EQ(log->notices,
        QStringList { u"Refresh the connected desktop before choosing a session action."_s });

    // The desktop settled what it read back, on a current authority: acknowledging releases it.
    EXPECT_FALSE(transport->acknowledge_session_action(desktop_peer_identity(7, 4)));
    // An unknown request id was refused just above, and a second acknowledgement of the same
    // action is refused just below: true means that this call changed something.
    EXPECT_TRUE(transport->acknowledge_session_action(id));
    EXPECT_FALSE(transport->acknowledge_session_action(id));
    ASSERT_TRUE(wait_ready());
    // Acknowledging lets new actions through but does not drop the record. The action stays in the
    // observations with its result unknown, and can still be checked, as the next steps do.
    kept = observation(id);
    EXPECT_TRUE(kept.value(u"acknowledged"_s).toBool());
    EXPECT_TRUE(kept.value(u"admission_released"_s).toBool());

    // A check that the desktop answers with the settled outcome.
    peer->session_actions.operations.insert(
        1, outcome(u"completed"_s, { target_outcome(1, u"completed"_s) }));
    ASSERT_TRUE(transport->check_session_action_status(id));
    EXPECT_FALSE(transport->check_session_action_status(id)); // a read is in flight
    ASSERT_TRUE(phase_reached(id, u"completed"_s));
    // The check replaced the unknown result with a definite one. From here there is nothing to
    // check or acknowledge, so both calls below return false.
    kept = observation(id);
    EXPECT_FALSE(kept.value(u"uncertain"_s).toBool());
    EXPECT_FALSE(kept.value(u"check_enabled"_s).toBool());
    EXPECT_FALSE(transport->check_session_action_status(id)); // completed
    EXPECT_FALSE(transport->acknowledge_session_action(id));
}

// Two ways in which a check can fail to help: the desktop answers with something that cannot
// follow from what it said before, or it does not answer. Both raise a notice and leave the action
// unconfirmed.
TEST_F(Transport_session_actions, checks_that_contradict_or_go_unanswered_are_quarantined)
{
    snapshot_timeout_ms = 500;
    connect_transport();
    QString const id = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(
        run_until([&] { return requests_of(*connection, u"sessions.actions.submit"_s) == 1; }));
    // As in the test before, 2 as the next sequence marks sequence 1 as taken, and its status is
    // then read on the second connection.
    peer->welcome_script.next_mutation_sequence = 2;
    peer->session_actions.operations.insert(1,
        { { "phase"_L1, u"indeterminate"_s },
            { "message"_L1, u"The terminal did not answer."_s } });
    connection->close(u"server_shutdown"_s);
    ASSERT_NE(peer->wait_for_connection(2), nullptr);
    ASSERT_TRUE(phase_reached(id, u"indeterminate"_s));

    // The desktop read it back as settled, and now claims it is only accepted.
    peer->session_actions.operations.insert(1, outcome(u"accepted"_s));
    // Cleared before the check is started. Clearing afterwards could wipe the very notice being
    // waited for.
    log->notices.clear();
    // The call itself is polled: it returns false while a check is not possible, for instance
    // while another read is in flight, and the first true both starts the check and ends the loop.
    ASSERT_TRUE(run_until([&] { return transport->check_session_action_status(id); }));
    ASSERT_TRUE(run_until([&] { return !log->notices.isEmpty(); }));
    EXPECT_EQ(log->notices,
        QStringList {
            u"The desktop contradicted its previous action status."_s + quarantine_suffix });

    // A check nobody answers runs out.
    ASSERT_TRUE(run_until([&] { return observation(id).value(u"check_enabled"_s).toBool(); }));
    // Turns off the scripted handling of session actions and sets an answer of kind none, so that
    // the read is received but stays unanswered until the 500 ms limit ends it.
    peer->session_actions.enabled = false;
    peer->set_answer(u"sessions.actions.read"_s,
        { corvantic::companion::test::Desktop_operation_answer::Kind::none, {}, {} });
    log->notices.clear();
    ASSERT_TRUE(transport->check_session_action_status(id));
    EXPECT_TRUE(observation(id).value(u"checking"_s).toBool());
    QString const timed_out = u"Checking this action timed out. Its outcome is still unknown."_s;
    ASSERT_TRUE(run_until([&] { return !log->notices.isEmpty(); }));
    EXPECT_EQ(log->notices, QStringList { timed_out + quarantine_suffix });
    QVariantMap const kept = observation(id);
    EXPECT_EQ(kept.value(u"message"_s).toString(), timed_out);
    EXPECT_FALSE(kept.value(u"checking"_s).toBool());
    // The action is still kept with its target unknown. Asking the list for value(0) instead of
    // indexing it makes an empty list fail this comparison and not crash.
    EXPECT_EQ(kept.value(u"outcomes"_s).toList().value(0).toMap().value(u"status"_s).toString(),
        u"indeterminate"_s);
}

// Fills the retention list to its limit of 64 with one settled action and 63 unknown ones. The
// next action then pushes out the settled one, and the one after that finds nothing it may push
// out.
TEST_F(Transport_session_actions, sixty_four_retained_actions_make_room_or_refuse)
{
    // Each action ends "completed" with its target unknown: kept, but not blocking.
    QJsonArray const unknown { target_outcome(1, u"indeterminate"_s, u"Unknown."_s) };
    // A completion with no outcomes at all is incomplete, so the first action is quarantined. The
    // status stored for sequence 1 then lets a check settle it as rejected, which makes it the one
    // entry that may be given up later.
    peer->session_actions.submit_result = outcome(u"completed"_s);
    peer->session_actions.operations.insert(
        1, { { "phase"_L1, u"rejected"_s }, { "message"_L1, u"Not done."_s } });
    connect_transport();

    // The first is quarantined (incomplete) and then settled as rejected by a check.
    QString const first = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
    // The order matters: the action must be quarantined first, because that is what puts it on the
    // retained list, and it stays there after the check has settled it.
    ASSERT_TRUE(phase_reached(first, u"indeterminate"_s));
    ASSERT_TRUE(run_until([&] { return transport->check_session_action_status(first); }));
    ASSERT_TRUE(phase_reached(first, u"rejected"_s));
    ASSERT_TRUE(wait_ready());

    // From now on the answer covers its target but calls it unknown. That is a complete answer, so
    // it raises no quarantine and blocks nothing, but the action is retained.
    peer->session_actions.submit_result = outcome(u"completed"_s, unknown);
    // Runs for i from 1 to 63, which with the first action makes 64. Each turn waits until actions
    // are ready again, since the next submission would be refused before that.
    for (int i = 1; i < 64; ++i) {
        QString const id = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
        ASSERT_FALSE(id.isEmpty()) << i;
        ASSERT_TRUE(phase_reached(id, u"completed"_s)) << i;
        ASSERT_TRUE(wait_ready()) << i;
    }
    ASSERT_EQ(transport->session_action_observations().size(), 64);

    // The oldest settled one makes room.
    QString const more = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
    ASSERT_FALSE(more.isEmpty());
    // The settled action was dropped for the new one, so the count below is still 64, now with
    // unknown results throughout.
    EXPECT_TRUE(observation(first).isEmpty());
    ASSERT_TRUE(phase_reached(more, u"completed"_s));
    ASSERT_EQ(transport->session_action_observations().size(), 64);
    // The limit shows in the state itself, before the person tries anything, and the refused
    // submission below gives the same text as its notice.
    ASSERT_TRUE(run_until([&] { return !ready; }));
    EXPECT_EQ(disabled_reason,
        u"Too many unconfirmed session actions are retained. Check their outcomes before "
        u"choosing another action."_s);

    // None is settled now.
    log->notices.clear();
    EXPECT_TRUE(transport->submit_session_action(u"end"_s, { target_key(1) }, {}).isEmpty());
    EXPECT_EQ(log->notices, QStringList { disabled_reason });
}

// Listeners act from inside the signal that reports a phase, while the transport is still in the
// middle of its own step. Whatever they do there, at most one submit may reach the desktop.
TEST_F(Transport_session_actions, slots_that_submit_again_or_stop_are_safe)
{
    struct Case {
        char const* name;
        QString phase; // reacted to
        bool stop;
    };
    Case const cases[] {
        { "submits again while preparing", u"preparing"_s, false },
        { "submits again while submitting", u"submitting"_s, false },
        { "stops while preparing", u"preparing"_s, true },
        { "stops while submitting", u"submitting"_s, true },
        { "stops at the outcome", u"completed"_s, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->session_actions.submit_result =
            outcome(u"completed"_s, { target_outcome(2, u"completed"_s) });
        connect_transport();
        QStringList again;
        // A receiver for this case alone, so its connection ends with the loop's turn. The
        // fixture's recorder was connected earlier and therefore runs first: when the reaction
        // happens, phases() already holds the phase that set it off.
        QObject reactor;
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::session_action_result_changed, &reactor,
            [&](QString const&, QVariantMap const& value) {
                if (value.value(u"phase"_s).toString() != c.phase)
                    return;
                if (c.stop)
                    transport->stop();
                else
                    again.append(
                        transport->submit_session_action(u"remove"_s, { target_key(2) }, {}));
            });
        // "preparing" is reported before the submit call returns, so in "stops while preparing"
        // the transport is already stopped when this promise gets its result. The late success
        // must not send anything.
        QPromise<bool> preparation;
        QString const id = transport->submit_session_action(
            u"remove"_s, { target_key(2) }, [&](Session_action_identity const&) {
                return Session_action_preparation { preparation.future(), [] { return true; } };
            });
        ASSERT_FALSE(id.isEmpty());
        preparation.start();
        preparation.addResult(true);
        preparation.finish();
        // Three ends are accepted: the action completed, it was reported as not offered, or, in
        // the stopping cases, the phase that triggered the stop is the last one and the transport
        // is idle.
        ASSERT_TRUE(run_until([&] {
            QStringList const seen = phases(id);
            return seen.contains(u"completed"_s) || seen.contains(u"not_offered"_s)
                || (c.stop && !seen.isEmpty() && seen.last() == c.phase
                    && Access::phase(*transport) == Transport_phase::idle);
        })) << phases(id).join(u',').toStdString();
        // The action under way holds the place, so a submission made from within its own reports
        // is refused with an empty id. In the stopping cases the list is empty and the loop checks
        // nothing.
        for (QString const& repeated : again)
            EXPECT_TRUE(repeated.isEmpty());
        QCoreApplication::processEvents();
        // An upper bound and not an exact count: stopping during the preparation leaves none,
        // while an action that ran to its end has sent one.
        EXPECT_LE(requests_of(*connection, u"sessions.actions.submit"_s), 1);
    }
}

// A removal goes out only once its preparation says it was saved and its targets still hold; any
// other end reaches the listeners as "not_offered", never before the submit returned.
TEST_F(Transport_session_actions, a_removal_is_sent_only_after_a_successful_preparation)
{
    // How the preparation ends: its future cancelled inside the callback, a result of false, no
    // result at all, or a result of true whose predicate turns false once "submitting" is
    // reported.
    enum class End : std::uint8_t { cancelled_at_once, refused, never, invalidated_at_submitting };
    struct Case {
        char const* name;
        End end;
        QString message;
        QStringList phases;
    };
    Case const cases[] {
        { "cancelled while admitted", End::cancelled_at_once,
            u"The removal request was cancelled before sending."_s,
            { u"preparing"_s, u"not_offered"_s } },
        { "prepared as not saved", End::refused,
            u"This removal request was not sent. Its recorded session will be checked again "
            u"after reconnecting."_s,
            { u"preparing"_s, u"not_offered"_s } },
        { "never prepared", End::never, u"Saving the removal request timed out. It was not sent."_s,
            { u"preparing"_s, u"not_offered"_s } },
        { "invalidated at submitting", End::invalidated_at_submitting,
            u"The removal request changed before sending. It was not sent."_s,
            { u"preparing"_s, u"submitting"_s, u"not_offered"_s } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // The preparation deadline is the snapshot progress timeout.
        snapshot_timeout_ms = c.end == End::never ? 1'000 : 30'000;
        connect_transport();
        // `current` is what the predicate returns. `returned` and `early` together catch a
        // "not_offered" that is emitted before the caller has the request id and could tell which
        // action it is about.
        bool current = true;
        bool returned = false;
        bool early = false;
        QObject reactor;
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::session_action_result_changed, &reactor,
            [&](QString const&, QVariantMap const& value) {
                QString const phase = value.value(u"phase"_s).toString();
                // Invalidates the removal at the last moment, after its preparation succeeded. The
                // case passes only if the predicate is asked again after "submitting" has been
                // reported.
                if (phase == u"submitting"_s && c.end == End::invalidated_at_submitting)
                    current = false;
                if (phase == u"not_offered"_s && !returned)
                    early = true;
            });
        QPromise<bool> preparation;
        preparation.start();
        QString const id = transport->submit_session_action(
            u"remove"_s, { target_key(2) }, [&](Session_action_identity const&) {
                // Cancelled before the transport has even received the future. It must notice
                // that, and still hold back the report until the submit has returned.
                if (c.end == End::cancelled_at_once)
                    preparation.future().cancel();
                return Session_action_preparation { preparation.future(),
                    [&current] { return current; } };
            });
        returned = true;
        ASSERT_FALSE(id.isEmpty());
        // The result is false for `refused` and true for `invalidated_at_submitting`. The other
        // two get none: one is already cancelled, and the other has to stay open until the
        // deadline passes.
        if (c.end == End::refused || c.end == End::invalidated_at_submitting) {
            preparation.addResult(c.end != End::refused);
            preparation.finish();
        }
        ASSERT_TRUE(phase_reached(id, u"not_offered"_s)) << phases(id).join(u',').toStdString();
        EXPECT_EQ(last_result(id).value(u"message"_s).toString(), c.message);
        EXPECT_EQ(phases(id), c.phases);
        EXPECT_FALSE(early);
        QCoreApplication::processEvents();
        EXPECT_EQ(requests_of(*connection, u"sessions.actions.submit"_s), 0);
        // For the case that is never prepared, finishing any earlier would end the wait in another
        // way than by the deadline.
        preparation.finish();
    }
    snapshot_timeout_ms = 30'000;
}

// The submit's answer must carry the action's sequence and a next one the phone can trust.
TEST_F(Transport_session_actions, an_answer_with_untrustworthy_sequences_is_quarantined_and_closes)
{
    QString const invalid = u"The desktop session action sequence was invalid."_s;
    std::optional<QJsonObject> const completed =
        outcome(u"completed"_s, { target_outcome(1, u"completed"_s) });
    corvantic::companion::Response_error const refused { u"stale_target"_s, u"Not now."_s };
    using Sequences = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    // The pair is the sequence being answered, R, then the next one the desktop expects, N. The
    // action here is the first of a fresh pair, so its R is 1.
    struct Case {
        char const* name;
        bool ok;
        Sequences sequences; // nothing: neither is carried
        bool valid;
    };
    // A success uses up its sequence, so N must be R + 1: for R = 1 that is 2, and 1 is refused.
    // An error may leave the sequence unused, so N = 1 is valid there, but N = 0 would fall below
    // what the phone already knows.
    Case const cases[] {
        { "ok with N = R", true, Sequences { { 1, 1 } }, false },
        { "ok with another R", true, Sequences { { 2, 3 } }, false },
        { "an error without sequences", false, std::nullopt, false },
        { "an error with N below the known next", false, Sequences { { 1, 0 } }, false },
        { "an error with N = R", false, Sequences { { 1, 1 } }, true },
        { "ok with N = R + 1", true, Sequences { { 1, 2 } }, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // Sets one of the two and clears the other, so that the answer is either a plain success
        // or a plain refusal and the sequences are the one thing in doubt.
        peer->session_actions.submit_result = c.ok ? completed : std::nullopt;
        peer->session_actions.submit_error =
            c.ok ? std::nullopt : std::optional<corvantic::companion::Response_error>(refused);
        // Without the override the peer would not use the pair given next. An empty value makes
        // the answer carry neither number.
        peer->session_actions.override_submit_sequences = true;
        peer->session_actions.submit_sequences = c.sequences;
        connect_transport();
        log->notices.clear();
        QString const id = transport->submit_session_action(u"end"_s, { target_key(1) }, {});
        ASSERT_FALSE(id.isEmpty());
        if (c.valid) {
            ASSERT_TRUE(phase_reached(id, c.ok ? u"completed"_s : u"rejected"_s));
            // Other notices do not matter here; a valid answer must just not be taken for a bad
            // sequence, and the connection stays up.
            EXPECT_FALSE(log->notices.contains(invalid + quarantine_suffix));
            EXPECT_FALSE(connection->closed());
            continue;
        }
        ASSERT_TRUE(run_until([&] { return log->notices.contains(invalid + quarantine_suffix); }))
            << log->notices.join(u'\n').toStdString();
        // The numbers order all later mutations, so the phone gives up the connection. The outcome
        // in the same answer is dropped too: although the desktop said "completed" or refused,
        // neither phase may be reported.
        EXPECT_TRUE(connection->wait_for_close());
        EXPECT_FALSE(phases(id).contains(u"completed"_s));
        EXPECT_FALSE(phases(id).contains(u"rejected"_s));
        // Kept for the person to check or acknowledge.
        EXPECT_FALSE(observation(id).isEmpty());
    }
}

// A change announced while a read is out is read again once that read's answer is published.
TEST_F(Transport_session_actions, a_change_during_a_read_is_read_again_after_its_publication)
{
    connect_transport();
    // From here the test answers the reads.
    peer->session_actions.enabled = false;
    peer->set_answer(u"sessions.actions.read"_s,
        { corvantic::companion::test::Desktop_operation_answer::Kind::none, {}, {} });
    // Connecting already read the targets, so the test counts from here.
    qsizetype const before = requests_of(*connection, u"sessions.actions.read"_s);
    ASSERT_TRUE(connection->send_event(u"sessions.actions.changed"_s, {}));
    ASSERT_TRUE(connection->send_event(u"sessions.actions.changed"_s, {}));
    ASSERT_TRUE(run_until(
        [&] { return requests_of(*connection, u"sessions.actions.read"_s) == before + 1; }));
    // The second announcement waits for the read under way.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The pause above makes 20 passes of at most 10 ms each, giving a second read time to show up
    // if the phone did not hold it back.
    ASSERT_EQ(requests_of(*connection, u"sessions.actions.read"_s), before + 1);

    // The loop keeps overwriting the id, so it ends with that of the latest read, the one still
    // waiting for its answer.
    corvantic::companion::Response_message answer;
    for (Request_message const& request : connection->requests()) {
        if (request.operation == u"sessions.actions.read"_s)
            answer.request_id = request.request_id;
    }
    answer.ok = true;
    // The next sequence travels as a decimal string. The checks of a read refuse the same value
    // sent as a number, and such an answer would close the connection instead of leading to the
    // second read.
    answer.result = { { "next_mutation_sequence"_L1,
                          QString::number(peer->next_mutation_sequence()) },
        { "targets"_L1, peer->session_actions.targets } };
    ASSERT_TRUE(connection->send_response(answer));
    // Two announcements arrived during one read, and they lead to one more read, not two. Had the
    // phone merely dropped them, its targets could stay out of date.
    EXPECT_TRUE(run_until(
        [&] { return requests_of(*connection, u"sessions.actions.read"_s) == before + 2; }));
    EXPECT_FALSE(connection->closed());
}

// A read asked on a connection that has since been replaced publishes nothing when its answer
// turns up; only the current connection's read does.
TEST_F(Transport_session_actions, a_read_answer_of_an_earlier_connection_is_ignored)
{
    connect_transport();
    peer->session_actions.enabled = false;
    peer->set_answer(u"sessions.actions.read"_s,
        { corvantic::companion::test::Desktop_operation_answer::Kind::none, {}, {} });
    // The id of the newest read the given connection received, or an empty string if it had none.
    // The two ids taken with it must differ, or the answers below could not be told apart.
    auto const last_read = [&](Desktop_peer_connection const& on) {
        QString id;
        for (Request_message const& request : on.requests()) {
            if (request.operation == u"sessions.actions.read"_s)
                id = request.request_id;
        }
        return id;
    };
    qsizetype const before = requests_of(*connection, u"sessions.actions.read"_s);
    ASSERT_TRUE(connection->send_event(u"sessions.actions.changed"_s, {}));
    ASSERT_TRUE(run_until(
        [&] { return requests_of(*connection, u"sessions.actions.read"_s) == before + 1; }));
    QString const earlier = last_read(*connection);

    connection->close(u"server_shutdown"_s);
    Desktop_peer_connection* second = peer->wait_for_connection(2);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(run_until([&] { return requests_of(*second, u"sessions.actions.read"_s) >= 1; }));
    QString const current = last_read(*second);
    ASSERT_NE(current, earlier);

    // Connected when the second connection's read is out but not yet answered, so the publications
    // collected here come from the two answers sent below.
    QList<QVariantList> published;
    QObject receiver;
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::session_action_targets_changed, &receiver,
        [&](QVariantList const& targets) { published.append(targets); });
    // Both answers go out over the second connection; the request id alone marks the first of them
    // as belonging to the connection that is gone.
    auto const answer = [&](QString const& request_id, QJsonArray const& targets) {
        corvantic::companion::Response_message response;
        response.request_id = request_id;
        response.ok = true;
        response.result = { { "next_mutation_sequence"_L1,
                                QString::number(peer->next_mutation_sequence()) },
            { "targets"_L1, targets } };
        return second->send_response(response);
    };
    // The earlier read's answer comes first on the ordered channel.
    ASSERT_TRUE(answer(earlier, { desktop_session_action_target(4) }));
    ASSERT_TRUE(answer(current, peer->session_actions.targets));
    ASSERT_TRUE(run_until([&] { return !published.isEmpty(); }));
    // Since the earlier answer is sent first, it has been dealt with by the time the current one
    // is published. One publication therefore means that it was dropped. Its single target against
    // the five of the current answer shows which of the two came through.
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published.first().size(), peer->session_actions.targets.size());
    EXPECT_TRUE(wait_ready()) << disabled_reason.toStdString();
    EXPECT_FALSE(second->closed());
}

// An invalid list of targets must be refused as a whole: a record says where the fault is, the
// person gets a general notice, and the connection is closed.
TEST_F(Transport_session_actions, an_invalid_publication_is_recorded_by_its_fault_and_closes)
{
    // A closed session's target relabelled as live, with its flags changed to what a live target
    // may offer. That leaves the disagreement between group and lifecycle as its one fault, so the
    // record has to name exactly that.
    QJsonObject closed_live = desktop_session_action_target(1, u"resumable"_s);
    closed_live.insert("session_group"_L1, u"live"_s);
    closed_live.insert("end_enabled"_L1, true);
    closed_live.insert("remove_enabled"_L1, false);
    closed_live.insert("resume_enabled"_L1, false);
    // One more than the 1,024 targets that the check further down still takes.
    QJsonArray too_many;
    for (int n = 1; n <= 1'025; ++n)
        too_many.append(desktop_session_action_target(n));
    struct Case {
        char const* name;
        QJsonArray targets;
        QString record;
        QString notice;
    };
    // The index in a record counts from 0. In the first two cases the first target is valid and
    // the second is at fault, hence target_index=1 with targets=2. Too many targets is a fault of
    // the header and names no target.
    Case const cases[] {
        { "a live target whose session closed",
            { desktop_session_action_target(2, u"resumable"_s), closed_live },
            u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_ACTION_TARGET target_index=1 "
            u"targets=2 field=session_group/lifecycle lifecycle=closed group=live"_s,
            u"The desktop session action target was invalid."_s },
        { "a repeated target",
            { desktop_session_action_target(1), desktop_session_action_target(1) },
            u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_ACTION_TARGET target_index=1 "
            u"targets=2 field=target_key"_s,
            u"The desktop session action target was invalid."_s },
        { "1,025 targets", too_many,
            u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_ACTION_HEADER next_valid=1 "
            u"received_next=1 retained_next=1 targets_array=1 targets=1025"_s,
            u"The desktop session action publication was invalid."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->session_actions.targets = c.targets;
        // The records are read from the log, so debug output is turned on before the transport
        // exists.
        QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
        corvantic::testing::Message_recorder const recorder;
        // Built by hand, because connect_transport() waits for the actions to become ready and
        // with these targets they do not.
        transport = make_transport(fast_settings());
        log = std::make_unique<Transport_log>(*transport);
        transport->start();
        bool const noticed = run_until([&] { return log->notices.contains(c.notice); });
        QLoggingCategory::setFilterRules(QString());
        // Asserted after the filter rules were put back, so that a failure here does not leave
        // debug output on for the tests that follow.
        ASSERT_TRUE(noticed) << log->lines.join(u'\n').toStdString();
        QStringList records;
        for (corvantic::testing::Logged_message const& message : recorder.messages()) {
            if (message.text.contains("COMPANION_ACTION_"_L1))
                records.append(message.text);
        }
        ASSERT_FALSE(records.isEmpty());
        // The phone may connect again and meet the same fault, so more records can follow; the
        // first one is compared.
        EXPECT_EQ(records.first(), c.record);
        ASSERT_NE(peer->connections().value(0), nullptr);
        EXPECT_TRUE(peer->connections().first()->wait_for_close());
    }
}

// The checks of a read's answer without a connection: the header, then each target in order.
TEST(Session_action_read, takes_a_publication_whole_or_names_its_first_fault)
{
    // Returns a changed copy of the object, so the shared samples stay intact. An undefined value
    // stands for "without this member", while a JSON null is stored as a value.
    auto const with = [](QJsonObject object, QLatin1StringView name, QJsonValue const& value) {
        if (value.isUndefined())
            object.remove(name);
        else
            object.insert(name, value);
        return object;
    };
    QJsonObject const live = desktop_session_action_target(1);
    QJsonObject const resumable = desktop_session_action_target(2, u"resumable"_s);
    QJsonObject const gone = desktop_session_action_target(3, u"non_resumable"_s);
    // Only the target's own id changes here, and the session record nested in it keeps the old
    // one. The same is done below with the repository, to show that the two places are compared.
    QJsonObject mismatched_session = live;
    mismatched_session.insert("session_id"_L1, desktop_peer_identity(9, 1));
    QJsonObject other_repository = live;
    other_repository.insert("repository_id"_L1, desktop_peer_identity(9, 2));
    // The two action flags are cleared as well, since a live target that could be removed or
    // resumed would be refused for those flags and hide the lifecycle fault.
    QJsonObject closed_live = with(resumable, "session_group"_L1, u"live"_s);
    closed_live = with(with(closed_live, "remove_enabled"_L1, false), "resume_enabled"_L1, false);
    QJsonObject bad_record = live;
    bad_record.insert("session"_L1, with(live.value("session"_L1).toObject(), "lifecycle"_L1, 5));
    QJsonArray full;
    for (int n = 1; n <= 1'025; ++n)
        full.append(desktop_session_action_target(n));
    QJsonArray const limit = [&] {
        QJsonArray targets = full;
        targets.removeLast();
        return targets;
    }();

    // The defaults describe a publication that is accepted: a valid header, no faulty target (-1)
    // and no field. `floor` is the lowest next sequence the phone may accept, so with 7 the value
    // "7" passes and "6" does not.
    struct Case {
        char const* name;
        QJsonValue next;
        QJsonValue targets;
        quint64 floor = 7;
        bool header_valid = true;
        qsizetype target_index = -1;
        QString field = {};
    };
    // A header fault leaves the index at -1 and the field empty; a target fault gives the index of
    // the first bad target and the member at fault. A name with a slash means that two members
    // contradict each other, such as "end_enabled/session_group" for a closed session that claims
    // it can be ended.
    Case const cases[] {
        { "three targets", u"7"_s, QJsonArray { live, resumable, gone } },
        { "no targets", u"7"_s, QJsonArray {} },
        { "1,024 targets", u"7"_s, limit },
        { "1,025 targets", u"7"_s, full, 7, false },
        { "next padded", u"07"_s, QJsonArray {}, 7, false },
        { "next as a number", 7, QJsonArray {}, 7, false },
        { "next below the floor", u"6"_s, QJsonArray {}, 7, false },
        { "targets not an array", u"7"_s, QJsonObject {}, 7, false },
        { "a target key of no identity", u"7"_s, QJsonArray { with(live, "target_key"_L1, u"k"_s) },
            7, true, 0, u"target_key"_s },
        { "a repeated target key", u"7"_s, QJsonArray { live, live }, 7, true, 1, u"target_key"_s },
        { "a session id of no identity", u"7"_s,
            QJsonArray { resumable, with(live, "session_id"_L1, QJsonValue()) }, 7, true, 1,
            u"session_id"_s },
        { "priority 4", u"7"_s, QJsonArray { with(live, "attention_priority"_L1, 4) }, 7, true, 0,
            u"attention_priority"_s },
        { "priority 1.5", u"7"_s, QJsonArray { with(live, "attention_priority"_L1, 1.5) }, 7, true,
            0, u"attention_priority"_s },
        { "a repository of no identity", u"7"_s,
            QJsonArray { with(live, "repository_id"_L1, u"repo"_s) }, 7, true, 0,
            u"repository_id"_s },
        { "no title", u"7"_s, QJsonArray { with(live, "title"_L1, QJsonValue::Undefined) }, 7, true,
            0, u"title"_s },
        { "another group", u"7"_s, QJsonArray { with(live, "session_group"_L1, u"old"_s) }, 7, true,
            0, u"session_group"_s },
        { "another kind", u"7"_s, QJsonArray { with(live, "target_kind"_L1, u"window"_s) }, 7, true,
            0, u"target_kind"_s },
        { "a session of another id", u"7"_s, QJsonArray { mismatched_session }, 7, true, 0,
            u"session.session_id"_s },
        { "a session of another repository", u"7"_s, QJsonArray { other_repository }, 7, true, 0,
            u"session.repository_id"_s },
        { "live but closed", u"7"_s, QJsonArray { closed_live }, 7, true, 0,
            u"session_group/lifecycle"_s },
        { "no end flag", u"7"_s, QJsonArray { with(live, "end_enabled"_L1, QJsonValue::Undefined) },
            7, true, 0, u"end_enabled"_s },
        { "a resume reason of a number", u"7"_s, QJsonArray { with(live, "resume_reason"_L1, 3) },
            7, true, 0, u"resume_reason"_s },
        { "live and removable", u"7"_s, QJsonArray { with(live, "remove_enabled"_L1, true) }, 7,
            true, 0, u"remove_enabled/session_group"_s },
        { "live and resumable", u"7"_s, QJsonArray { with(live, "resume_enabled"_L1, true) }, 7,
            true, 0, u"resume_enabled/session_group"_s },
        { "closed and endable", u"7"_s, QJsonArray { with(resumable, "end_enabled"_L1, true) }, 7,
            true, 0, u"end_enabled/session_group"_s },
        { "gone and resumable", u"7"_s, QJsonArray { with(gone, "resume_enabled"_L1, true) }, 7,
            true, 0, u"resume_enabled/session_group"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject const result { { "next_mutation_sequence"_L1, c.next },
            { "targets"_L1, c.targets } };
        Session_action_read_check const read = check_session_action_read(result, c.floor, true);
        EXPECT_EQ(read.header_valid, c.header_valid);
        EXPECT_EQ(read.target_index, c.target_index);
        EXPECT_EQ(read.field, c.field);
        // All or nothing: in "a repeated target key" the first target is fine, yet no session and
        // no target may be taken from the answer.
        qsizetype const taken =
            c.header_valid && c.target_index < 0 ? c.targets.toArray().size() : 0;
        EXPECT_EQ(read.sessions.size(), taken);
        EXPECT_EQ(read.targets.size(), taken);
    }

    // A session record the protocol refuses names its own member.
    Session_action_read_check const refused = check_session_action_read(
        { { "next_mutation_sequence"_L1, u"7"_s }, { "targets"_L1, QJsonArray { bad_record } } }, 0,
        true);
    // The lifecycle was set to the number 5 inside the nested record. The exact path is left to
    // the decoder of the record, so the test just asks that the field mentions it.
    EXPECT_EQ(refused.target_index, 0);
    EXPECT_TRUE(refused.field.contains("lifecycle"_L1)) << refused.field.toStdString();
}

// Closing choices are an optional part of a target. If they are unusable, the target itself is
// still accepted and simply offers no choice.
TEST(Session_action_read, offers_closing_choices_for_live_sessions_with_a_complete_history)
{
    QJsonObject const live = desktop_session_action_target(1);
    QJsonObject const history = live.value("close_history"_L1).toObject();
    QString const unsupported =
        u"This desktop does not support choosing how to remember closed sessions."_s;
    auto const with_history = [](QJsonObject target, QJsonValue const& value) {
        target.insert("close_history"_L1, value);
        return target;
    };
    // Forgetting is refused with a reason of the desktop's own. That text must reach the phone
    // unchanged, and remembering must stay available.
    QJsonObject remember_only = history;
    remember_only.insert("forget_enabled"_L1, false);
    remember_only.insert("forget_reason"_L1, u"Nothing to forget."_s);
    QJsonObject version_2 = history;
    version_2.insert("version"_L1, 2);
    QJsonObject reason_missing = history;
    reason_missing.remove("remember_reason"_L1);
    struct Case {
        char const* name;
        QJsonObject target;
        bool remember;
        bool forget;
        QString forget_reason;
    };
    // A live session whose history has another version, lacks a reason or is missing altogether
    // gets both choices off and the general "does not support" text. A closed session has nothing
    // left to close, so its reason stays empty.
    Case const cases[] {
        { "complete", live, true, true, QString() },
        { "forget refused", with_history(live, remember_only), true, false,
            u"Nothing to forget."_s },
        { "another version", with_history(live, version_2), false, false, unsupported },
        { "a reason missing", with_history(live, reason_missing), false, false, unsupported },
        { "no history", with_history(live, QJsonValue::Undefined), false, false, unsupported },
        { "a closed session", desktop_session_action_target(2, u"resumable"_s), false, false,
            QString() },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject target = c.target;
        if (target.value("close_history"_L1).isUndefined())
            target.remove("close_history"_L1);
        Session_action_read_check const read = check_session_action_read(
            { { "next_mutation_sequence"_L1, u"1"_s }, { "targets"_L1, QJsonArray { target } } }, 0,
            true);
        // Checked before first() is used below, and it proves that a faulty history does not make
        // the whole target invalid.
        ASSERT_EQ(read.targets.size(), 1) << read.field.toStdString();
        QVariantMap const published = read.targets.first().toMap();
        // The nested record is taken out of the published map and returned through `sessions`. The
        // session keeps the target's key, which is how the two can be matched again.
        EXPECT_FALSE(published.contains(u"session"_s));
        EXPECT_EQ(published.value(u"close_remember_enabled"_s).toBool(), c.remember);
        EXPECT_EQ(published.value(u"close_forget_enabled"_s).toBool(), c.forget);
        EXPECT_EQ(published.value(u"close_forget_reason"_s).toString(), c.forget_reason);
        EXPECT_EQ(read.sessions.first().action_target_key, target.value("target_key"_L1));
    }
}

// A readiness map reaches the published session only while the connection selected readiness.
TEST(Session_action_read, keeps_a_sessions_readiness_only_when_the_connection_reads_readiness)
{
    // A JSON object is a value, so `record` is a copy; the changed copy has to be put back into
    // the target to have any effect.
    QJsonObject target = desktop_session_action_target(1);
    QJsonObject record = target.value("session"_L1).toObject();
    record.insert("readiness"_L1,
        QJsonObject { { "version"_L1, 1 }, { "eligible"_L1, true }, { "attended"_L1, false },
            { "result_token"_L1, desktop_peer_identity(7, 4) }, { "generation"_L1, u"4"_s },
            { "revision"_L1, u"2"_s } });
    target.insert("session"_L1, record);
    QJsonObject const result { { "next_mutation_sequence"_L1, u"1"_s },
        { "targets"_L1, QJsonArray { target } } };
    // The same answer is checked twice and just the flag differs. Without readiness the map is
    // left out quietly: the session is still accepted, so its presence is no fault.
    for (bool const readiness : { true, false }) {
        SCOPED_TRACE(readiness ? "read" : "not read");
        Session_action_read_check const read = check_session_action_read(result, 0, readiness);
        ASSERT_EQ(read.sessions.size(), 1) << read.field.toStdString();
        EXPECT_EQ(read.sessions.first().readiness.isEmpty(), !readiness);
        if (readiness) {
            EXPECT_EQ(read.sessions.first().readiness.value(u"result_token"_s).toString(),
                desktop_peer_identity(7, 4));
        }
    }
}

} // namespace
} // namespace corvantic_mobile::testing
