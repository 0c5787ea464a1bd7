// The mutation queue over a real pinned websocket to the scripted desktop peer and its mutation
// ledger: launches and dispatches stamped with the desktop's sequence, replays after cuts,
// desktop restarts and disagreements, and the desktop's error answers.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_error;
using corvantic::companion::test::Desktop_mutation_script;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using corvantic::companion::test::desktop_session_record;
using Script = Desktop_mutation_script::Kind;

// The grants the seeded phone holds. They include sessions.launch and workflows.dispatch, the two
// operations that launch() and dispatch() below submit.
QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"sessions.launch"_s,
    u"workflows.dispatch"_s, u"terminal.input"_s };

// One repository serves both launches and dispatches. The first test checks that it reaches the
// desktop unchanged as repository_id.
QString const repository = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
// The session a launch starts: not among the peer's two sessions.
int const launched_number = 7;
// Built from the same number that the tests pass to desktop_session_record, so the identity in the
// launch answer and the one in a later sessions.upserted event are expected to match. With
// different numbers a launch would never be seen to start.
QString const launched_session = desktop_peer_identity(launched_number, 1);

// This and the texts below are looked up in the logged notices, so a change of wording in the
// transport has to be made here as well. This one belongs to a mutation still unanswered when the
// desktop comes back as a new instance.
QString const restarted_text = u"Mutation outcome is indeterminate after the desktop restarted; "
                               u"state was resynchronized without retrying it."_s;
// Expected when the same desktop instance announces a next sequence below what the phone has
// already seen used, whether or not a mutation is pending.
QString const disagreement_text = u"The companion and desktop disagree about a previous action. "
                                  u"Automatic retries are paused. Restart the companion app to "
                                  u"enable actions again."_s;
// Expected when the connection is lost under a mutation that had already been sent a second time
// after an earlier loss.
QString const repeated_loss_text = u"Mutation outcome is indeterminate after repeated connection "
                                   u"loss; automatic mutation recovery stopped."_s;
// Expected for a first send whose answer does not fit its code and sequences. The phone then
// resynchronizes on a new connection instead of stopping.
QString const inconsistent_text = u"Mutation outcome is indeterminate because the desktop "
                                  u"returned an inconsistent mutation response."_s;
// Expected for a misfit answer to a mutation that was already retried. Unlike the inconsistent
// case, mutations stay unavailable afterwards.
QString const stopped_text =
    u"Mutation outcome is indeterminate; automatic mutation recovery stopped."_s;
// Expected when a replay is answered with idempotency_expired: the desktop used the sequence but
// no longer has the result to give back.
QString const expired_text = u"Mutation outcome is indeterminate because its retained result "
                             u"expired; state is being resynchronized."_s;
// Besides being waited for, this text is counted in the cut test, where two sends of one dispatch
// must produce a single notice.
QString const dispatch_accepted = u"Workflow dispatch was accepted."_s;

// A script with nothing but its kind set, enough for the kinds that cut or withhold the answer.
// Scripts of kind answer are filled in by the tests, since they also need a result or an error and
// sometimes sequences.
Desktop_mutation_script scripted(Script kind)
{
    Desktop_mutation_script script;
    script.kind = kind;
    return script;
}

// SetUp makes the desktop and the seeded phone but no transport. Each test first sets the welcome
// sequence and the scripts on the peer and then calls connect_transport(), because the first
// welcome already carries next_mutation_sequence. Sequences are therefore chosen before
// connecting, and later changes to the welcome show on the next connection.
class Transport_mutation : public Transport_test {
protected:
    void SetUp() override
    {
        // The base fixture comes first because start_pair() uses its helpers for starting the peer
        // and seeding the phone.
        Transport_test::SetUp();
        start_pair();
    }

    // A desktop and a phone paired with it; again for the next case of a table.
    void fresh_pair()
    {
        // The transport goes before the things that listen to it. The lambdas from
        // connect_transport() write to started and capabilities, so clearing those two after the
        // transport is gone means the previous case cannot fill them again.
        transport.reset();
        log.reset();
        peer.reset();
        started.clear();
        // online() takes a published launch capability as its sign of readiness. A value left from
        // the previous case would let it succeed before the new transport had published anything.
        capabilities.reset();
        fresh_phone();
        start_pair();
    }

    void start_pair()
    {
        // The lines below dereference peer, so a fatal failure while starting it has to end this
        // method here.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // Mutations wait until the desktop's session-action targets are read.
        peer->session_actions.enabled = true;
        // The standing answers for sends that have no script. A script serves one request, so in a
        // test that scripts one failure the following send falls back to these and succeeds.
        peer->set_answer(u"session.launch"_s,
            { Desktop_operation_answer::Kind::result, { { "session_id"_L1, launched_session } },
                {} });
        // The state has to be accepted: the classifier cases at the end of the file treat a
        // dispatch result with another state, such as queued, as inconsistent.
        peer->set_answer(u"workflows.dispatch"_s,
            { Desktop_operation_answer::Kind::result, { { "state"_L1, u"accepted"_s } }, {} });
        QString error;
        // The options are taken from the running peer, so the peer must be started first. An empty
        // result fails the assertion with the text left in error, before the options are
        // dereferenced.
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);
    }

    // A started transport, online with the peer's first connection.
    void connect_transport()
    {
        // Reconnect delays of 50 to 100 ms keep the tests quick, since most of them lose at least
        // one connection and wait for the transport to come back by itself.
        Corvantic_mobile_transport_settings value = settings();
        value.reconnect_initial_delay_ms = 50;
        value.reconnect_maximum_delay_ms = 100;
        value.locator_episode_maximum_rounds = 0;
        transport = make_transport(std::move(value));
        // The log and both lambdas are attached before start(), so no notice or capability
        // published during the first connection is missed.
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        // context is the receiver of both connections, which ties them to the fixture: once it is
        // destroyed Qt drops them and the lambdas can no longer run.
        QObject::connect(transport.get(), &T::session_started, &context,
            [this](QString const& id) { started.append(id); });
        QObject::connect(transport.get(), &T::operation_capabilities_changed, &context,
            [this](Mirrored_operation_capabilities const& published) { capabilities = published; });
        transport->start();
        ASSERT_TRUE(online(1));
    }

    // Online over the `number`-th connection of the peer.
    [[nodiscard]] bool online(qsizetype number)
    {
        // A connection alone is not enough, as mutations wait for the session-action targets. The
        // condition therefore includes the launch capability. After recovery has stopped that
        // capability stays withdrawn and this would time out, so those tests use
        // wait_for_connection() and check the phase or the capability themselves.
        Desktop_peer_connection* const connection = peer->wait_for_connection(number);
        return connection && run_until([&] {
            return connection->welcomed() && !connection->closed()
                && Transport_test_access::phase(*transport) == Transport_phase::established
                && capabilities && capabilities->session_launch.available;
        });
    }

    // Numbers start at 1, so connection 1 is index 0. A number beyond the list gives null, which
    // mutations() checks for; callers that dereference the result directly must have waited for
    // that connection first.
    [[nodiscard]] Desktop_peer_connection* connection(qsizetype number) const
    {
        return peer->connections().value(number - 1);
    }

    // The mutating requests that arrived on the `number`-th connection, once there are `count`.
    QList<Request_message> mutations(qsizetype number, qsizetype count)
    {
        // The list is rebuilt from the start on each pass, otherwise requests seen in an earlier
        // pass would be counted twice.
        QList<Request_message> found;
        bool const arrived = run_until([&] {
            found.clear();
            Desktop_peer_connection* const link = connection(number);
            if (!link)
                return false;
            for (Request_message const& request : link->requests()) {
                // Only mutations carry a sequence. Reads sent on the same connection have none and
                // are passed over, so tests can count mutations without knowing what else the
                // phone asks for.
                if (request.mutation_sequence)
                    found.append(request);
            }
            return found.size() >= count;
        });
        // Not fatal, because this method returns a value. On a timeout the caller gets what was
        // found, so each test asserts the size before indexing. The list may also hold more than
        // count, and that assertion catches an unexpected extra send.
        EXPECT_TRUE(arrived) << found.size() << " of " << count << " on " << number;
        return found;
    }

    // Nothing more arrives on the `number`-th connection while the phone turns its loop.
    [[nodiscard]] qsizetype settled_mutation_count(qsizetype number)
    {
        // An absence has no event to wait for. The loop is turned 20 times, for at most 10 ms
        // each, to give a wrongly released mutation the chance to go out before the count is
        // taken.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        qsizetype count = 0;
        // The connection must already exist, as it is dereferenced without a check. The count
        // covers everything since that connection opened, so a test that already saw one launch
        // there expects 1 and not 0.
        for (Request_message const& request : connection(number)->requests())
            count += request.mutation_sequence ? 1 : 0;
        return count;
    }

    // The log keeps its notices across connections, so this also succeeds for a notice that came
    // earlier. Where repetition matters the tests count the entries too.
    [[nodiscard]] bool noticed(QString const& text)
    {
        return run_until([&] { return log->notices.contains(text); });
    }

    // True means the transport took the request, not that it was sent: a dispatch behind an
    // unfinished launch returns true and waits. Once recovery has stopped, both helpers are
    // expected to return false.
    bool launch() { return transport->submit_launch_request(u"claude"_s, repository); }
    bool dispatch() { return transport->submit_workflow_dispatch(repository, u"7"_s, u"main"_s); }

    // Members are destroyed in reverse order. The context therefore goes before the transport,
    // which disconnects the lambdas, and the peer goes last, so the transport never outlives the
    // desktop it talks to.
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    QObject context;
    QStringList started;
    // The latest published value, empty until the first one arrives. Conditions that can run
    // before then test it before reading it.
    std::optional<Mirrored_operation_capabilities> capabilities;
};

// Follows the sequence through two mutations. The launch goes at 41 and moves the ledger to 42,
// the dispatch is held although the launch is already answered, and the event listing the session
// lets it go at 42.
TEST_F(Transport_mutation, a_launch_holds_later_mutations_until_its_session_shows)
{
    // Set before connecting, since the phone learns its first sequence from the welcome. An
    // unusual start such as 41 shows that the number comes from the desktop and not from a counter
    // of the phone's own.
    peer->welcome_script.next_mutation_sequence = 41;
    connect_transport();
    ASSERT_TRUE(launch());
    QList<Request_message> sent = mutations(1, 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].operation, u"session.launch"_s);
    EXPECT_EQ(sent[0].mutation_sequence, 41u);
    EXPECT_EQ(sent[0].arguments,
        QJsonObject({ { "launcher_id"_L1, u"claude"_s }, { "repository_id"_L1, repository } }));
    EXPECT_EQ(peer->next_mutation_sequence(), 42u);

    // Accepted, its session not listed yet: the dispatch behind it waits.
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(settled_mutation_count(1), 1);
    EXPECT_TRUE(started.isEmpty());

    // The event carries the record of the launched session, which both reports the session as
    // started and releases the held dispatch.
    ASSERT_TRUE(connection(1)->send_event(u"sessions.upserted"_s,
        { { "sessions"_L1, QJsonArray { desktop_session_record(launched_number) } } }));
    ASSERT_TRUE(run_until([&] { return !started.isEmpty(); }));
    EXPECT_EQ(started, QStringList({ launched_session }));
    sent = mutations(1, 2);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].operation, u"workflows.dispatch"_s);
    EXPECT_EQ(sent[1].mutation_sequence, 42u);
    EXPECT_TRUE(noticed(dispatch_accepted));
    // Both ledger counts are 1, so the wait and release did not cause either mutation to be
    // applied twice.
    EXPECT_EQ(peer->applied_mutations(u"session.launch"_s), 1);
    EXPECT_EQ(peer->applied_mutations(u"workflows.dispatch"_s), 1);
}

// The other way out of the wait above. A complete snapshot without the launched session settles
// the matter, so the dispatch goes out, but no start is reported. Without this release a session
// that ended unseen would block the queue for good.
TEST_F(Transport_mutation, a_launched_session_missing_from_a_whole_snapshot_frees_the_queue)
{
    connect_transport();
    ASSERT_TRUE(launch());
    ASSERT_EQ(mutations(1, 1).size(), 1);
    ASSERT_TRUE(dispatch());
    EXPECT_EQ(settled_mutation_count(1), 1);

    // The desktop goes away and back with the same instance; its snapshot lacks the session.
    connection(1)->close(u"server_shutdown"_s);
    ASSERT_TRUE(online(2));
    QList<Request_message> const sent = mutations(2, 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].operation, u"workflows.dispatch"_s);
    // The launch used sequence 1 on the first connection, and the same instance goes on from
    // there, so the released dispatch takes 2.
    EXPECT_EQ(sent[0].mutation_sequence, 2u);
    EXPECT_TRUE(noticed(dispatch_accepted));
    EXPECT_TRUE(started.isEmpty());
}

// The phone cannot tell the two cases apart when the connection drops; the ledger decides. If the
// dispatch was applied at 5, the ledger stands at 6 and the second send at 5 is a replay. If it
// was cut before, the ledger is still at 5 and the same send is fresh. Either way it is applied
// once and the next sequence is 6.
TEST_F(Transport_mutation, a_cut_before_the_answer_replays_or_sends_fresh_by_the_ledger)
{
    struct Case {
        char const* name;
        Script first;
        bool replay; // the second send repeats one the desktop applied
    };
    Case const cases[] {
        { "applied, then cut", Script::apply_then_cut, true },
        { "cut before it was applied", Script::cut_first, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->welcome_script.next_mutation_sequence = 5;
        // Only the first send is scripted. The second is answered in the normal way, so its
        // outcome comes from the ledger and not from the script.
        peer->script_mutation(u"workflows.dispatch"_s, scripted(c.first));
        connect_transport();
        ASSERT_TRUE(dispatch());
        QList<Request_message> const first = mutations(1, 1);
        ASSERT_EQ(first.size(), 1);
        ASSERT_TRUE(connection(1)->wait_for_close());
        ASSERT_TRUE(online(2));
        QList<Request_message> const again = mutations(2, 1);
        ASSERT_EQ(again.size(), 1);
        // Sequence and arguments must repeat exactly while the request id is new: the resend is a
        // new request for the same mutation. Taking 6 in the applied case would make it a second
        // dispatch.
        EXPECT_EQ(again[0].mutation_sequence, 5u);
        EXPECT_NE(again[0].request_id, first[0].request_id);
        EXPECT_EQ(again[0].arguments, first[0].arguments);
        EXPECT_TRUE(noticed(dispatch_accepted));
        EXPECT_EQ(peer->applied_mutations(u"workflows.dispatch"_s), 1);
        EXPECT_EQ(peer->next_mutation_sequence(), 6u);
        EXPECT_EQ(log->notices.count(dispatch_accepted), 1);

        // The next one goes with the sequence after.
        ASSERT_TRUE(dispatch());
        QList<Request_message> const next = mutations(2, 2);
        ASSERT_EQ(next.size(), 2);
        EXPECT_EQ(next[1].mutation_sequence, 6u);
        Q_UNUSED(c.replay);
    }
}

// A replay has to be answered with its own sequence and with the next sequence known when it was
// sent. Here R is the sequence the answer names and N the next one it gives. Any other pair leaves
// the outcome unknown, even if the result says accepted.
TEST_F(Transport_mutation, a_replay_is_accepted_only_with_the_next_sequence_it_was_sent_with)
{
    struct Case {
        char const* name;
        std::optional<quint64> r;
        std::optional<quint64> n;
        bool accepted;
    };
    // Applied at 5, so the replay goes with S = 5 and E = 6.
    Case const cases[] {
        { "R = S, N = E", {}, 6, true },
        { "N = R + 1 but not E", 5, 7, false },
        { "R = E", 6, 6, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->welcome_script.next_mutation_sequence = 5;
        // Two scripts for one operation are used in order: the first send is applied and cut, and
        // the replay on the second connection gets the answer built below.
        peer->script_mutation(u"workflows.dispatch"_s, scripted(Script::apply_then_cut));
        Desktop_mutation_script answer;
        answer.kind = Script::answer;
        answer.result = { { "state"_L1, u"accepted"_s } };
        // An empty r leaves this field unset, which the first case counts as the sequence sent.
        // The other cases set it explicitly.
        answer.mutation_sequence = c.r;
        answer.next_mutation_sequence = c.n;
        peer->script_mutation(u"workflows.dispatch"_s, answer);
        connect_transport();
        ASSERT_TRUE(dispatch());
        ASSERT_TRUE(connection(1)->wait_for_close());
        ASSERT_EQ(mutations(2, 1).size(), 1);
        if (c.accepted) {
            EXPECT_TRUE(noticed(dispatch_accepted));
            EXPECT_FALSE(connection(2)->closed());
        } else {
            // Already retried once: the outcome stays unknown and recovery stops.
            EXPECT_TRUE(noticed(stopped_text));
            EXPECT_FALSE(log->notices.contains(dispatch_accepted));
            // The launch is withdrawn although it was a dispatch that failed: stopping recovery
            // holds for the other mutations too, as their sequences can no longer be relied on.
            ASSERT_TRUE(run_until([&] { return !capabilities->session_launch.available; }));
        }
    }
}

// One loss is retried, a second one under the same mutation is not. The retry was applied just
// before its cut, so the desktop has a launch whose answer the phone never received; sending a
// third time is what this rule prevents.
TEST_F(Transport_mutation, a_second_loss_in_flight_stops_recovery)
{
    peer->script_mutation(u"session.launch"_s, scripted(Script::cut_first));
    peer->script_mutation(u"session.launch"_s, scripted(Script::apply_then_cut));
    connect_transport();
    ASSERT_TRUE(launch());
    ASSERT_EQ(mutations(1, 1).size(), 1);
    ASSERT_TRUE(connection(1)->wait_for_close());
    ASSERT_EQ(mutations(2, 1).size(), 1);
    ASSERT_TRUE(connection(2)->wait_for_close());
    // online() would not do here, because the launch capability is not offered again. The
    // established phase is waited for separately below.
    ASSERT_TRUE(peer->wait_for_connection(3));
    EXPECT_TRUE(noticed(repeated_loss_text));
    EXPECT_EQ(log->notices.count(repeated_loss_text), 1);
    ASSERT_TRUE(run_until(
        [&] { return Transport_test_access::phase(*transport) == Transport_phase::established; }));
    ASSERT_TRUE(run_until([&] { return capabilities && !capabilities->session_launch.available; }));
    EXPECT_EQ(capabilities->session_launch.reason,
        u"Session launch is unavailable in this companion phase."_s);
    // The third connection works but carries no mutation, and a new launch is refused at
    // submission instead of being queued. The single applied launch is the one from the second
    // connection.
    EXPECT_EQ(settled_mutation_count(3), 0);
    EXPECT_FALSE(launch());
    EXPECT_EQ(peer->applied_mutations(u"session.launch"_s), 1);
}

// Displaced while the retried launch waits: a park is not a second loss, so the retry stays.
TEST_F(Transport_mutation, a_park_while_the_retry_waits_keeps_it_for_the_next_connection)
{
    peer->script_mutation(u"session.launch"_s, scripted(Script::cut_first));
    // The retry gets no answer, so it is still in flight when the displaced notice arrives.
    peer->script_mutation(u"session.launch"_s, scripted(Script::none));
    connect_transport();
    ASSERT_TRUE(launch());
    ASSERT_EQ(mutations(1, 1).size(), 1);
    ASSERT_TRUE(connection(1)->wait_for_close());
    QList<Request_message> const retried = mutations(2, 1);
    ASSERT_EQ(retried.size(), 1);
    ASSERT_TRUE(
        connection(2)->send_notice(corvantic::companion::Connection_notice_kind::displaced));
    ASSERT_TRUE(noticed(u"Disconnected because another device connected."_s));
    ASSERT_TRUE(run_until(
        [&] { return Transport_test_access::phase(*transport) == Transport_phase::parked; }));

    // A displaced phone is parked and comes back here through an explicit reconnect(). The waiting
    // retry then goes out on the third connection with its sequence and arguments unchanged.
    ASSERT_TRUE(transport->reconnect());
    QList<Request_message> const again = mutations(3, 1);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again[0].mutation_sequence, retried[0].mutation_sequence);
    EXPECT_EQ(again[0].arguments, retried[0].arguments);
    ASSERT_TRUE(run_until([&] { return peer->applied_mutations(u"session.launch"_s) == 1; }));
    ASSERT_TRUE(connection(3)->send_event(u"sessions.upserted"_s,
        { { "sessions"_L1, QJsonArray { desktop_session_record(launched_number) } } }));
    ASSERT_TRUE(run_until([&] { return started.contains(launched_session); }));
    // Had the park been counted as a loss, this notice would have appeared and the launch
    // capability would have stayed withdrawn.
    EXPECT_FALSE(log->notices.contains(repeated_loss_text));
    ASSERT_TRUE(run_until([&] { return capabilities && capabilities->session_launch.available; }));
}

// A new instance has a new ledger, so resending could launch a second session and the old sequence
// means nothing to it. The phone reports the outcome as unknown, sends nothing again and keeps
// accepting new mutations.
TEST_F(Transport_mutation, a_restarted_desktop_abandons_the_pending_launch)
{
    peer->script_mutation(u"session.launch"_s, scripted(Script::none));
    connect_transport();
    ASSERT_TRUE(launch());
    ASSERT_EQ(mutations(1, 1).size(), 1);
    peer->restart();
    ASSERT_TRUE(online(2));
    EXPECT_TRUE(noticed(restarted_text));
    EXPECT_EQ(settled_mutation_count(2), 0);
    // Mutations go on under the new instance.
    ASSERT_TRUE(dispatch());
    QList<Request_message> const sent = mutations(2, 1);
    ASSERT_EQ(sent.size(), 1);
    // The number comes from the new instance's welcome, not from counting on past the abandoned
    // launch.
    EXPECT_EQ(sent[0].mutation_sequence, 1u);
    EXPECT_TRUE(noticed(dispatch_accepted));
}

// Within one instance the next sequence can only grow. The first dispatch goes at 9 and leaves 10
// as the next, so a welcome that says 3 contradicts what the phone has seen. Only a new instance
// may start lower, as in the restart test above.
TEST_F(Transport_mutation, a_lower_next_sequence_of_the_same_instance_stops_mutations)
{
    struct Case {
        char const* name;
        bool pending;
    };
    for (Case const c :
        { Case { "nothing pending", false }, Case { "a dispatch pending", true } }) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->welcome_script.next_mutation_sequence = 9;
        connect_transport();
        ASSERT_TRUE(dispatch());
        ASSERT_TRUE(noticed(dispatch_accepted));
        if (c.pending) {
            // The second dispatch is left unanswered, so the contradiction arrives while a
            // mutation is in flight. It must not be sent again on the second connection either.
            peer->script_mutation(u"workflows.dispatch"_s, scripted(Script::none));
            ASSERT_TRUE(dispatch());
            ASSERT_EQ(mutations(1, 2).size(), 2);
        }
        // Changed before the close, so the second welcome is the one that carries the lower
        // number.
        peer->welcome_script.next_mutation_sequence = 3;
        connection(1)->close(u"server_shutdown"_s);
        ASSERT_TRUE(peer->wait_for_connection(2));
        EXPECT_TRUE(noticed(disagreement_text));
        ASSERT_TRUE(
            run_until([&] { return capabilities && !capabilities->workflow_dispatch.available; }));
        // Refused at submission, so nothing is queued that could go out later under a wrong
        // sequence.
        EXPECT_FALSE(dispatch());
        EXPECT_EQ(settled_mutation_count(2), 0);
    }
}

// The desktop's error answers to a dispatch sent at S = 4 (E = 5, not a replay).
TEST_F(Transport_mutation, error_answers_by_code_and_sequences)
{
    enum class Outcome : std::uint8_t {
        rejected, // the error's message is the notice; the next goes with `next`
        inconsistent, // indeterminate, resynchronised on a new connection
        resent, // sent again on a new connection with `next`
    };
    struct Case {
        char const* name;
        QString code;
        std::optional<quint64> r;
        std::optional<quint64> n;
        Outcome outcome;
        quint64 next; // the sequence of the next send
    };
    // With R at the largest value, R + 1 wraps to 0, so N = 0 would look like a consumed sequence
    // if the sum were taken without a check.
    quint64 const top = std::numeric_limits<quint64>::max();
    Case const cases[] {
        { "consumed code, consumed", u"dispatch_rejected"_s, 4, 5, Outcome::rejected, 5 },
        { "consumed code, unconsumed", u"dispatch_rejected"_s, 4, 4, Outcome::inconsistent, 4 },
        { "unconsumed code, unconsumed", u"invalid_arguments"_s, 4, 4, Outcome::rejected, 4 },
        { "unconsumed code, consumed", u"stale_target"_s, 4, 5, Outcome::inconsistent, 5 },
        { "conflict, R < N", u"idempotency_conflict"_s, 4, 9, Outcome::rejected, 9 },
        { "conflict, R = N", u"idempotency_conflict"_s, 4, 4, Outcome::inconsistent, 4 },
        { "expired without a replay", u"idempotency_expired"_s, 4, 5, Outcome::inconsistent, 5 },
        { "mismatch, N < R", u"mutation_sequence_mismatch"_s, 4, 2, Outcome::resent, 4 },
        { "mismatch, N > R", u"mutation_sequence_mismatch"_s, 4, 6, Outcome::inconsistent, 6 },
        { "pending limit, N = R", u"pending_limit"_s, 4, 4, Outcome::resent, 4 },
        { "waiter limit, R < N", u"response_waiter_limit"_s, 4, 5, Outcome::resent, 4 },
        { "waiter limit, R = N", u"response_waiter_limit"_s, 4, 4, Outcome::inconsistent, 4 },
        { "unknown code", u"no_such_code"_s, 4, 5, Outcome::inconsistent, 5 },
        { "another R", u"dispatch_rejected"_s, 3, 4, Outcome::inconsistent, 4 },
        { "R at the top, N = 0", u"dispatch_rejected"_s, top, 0, Outcome::inconsistent, 4 },
    };
    QString const message = u"The desktop refused the workflow."_s;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->welcome_script.next_mutation_sequence = 4;
        Desktop_mutation_script answer;
        answer.kind = Script::answer;
        answer.error = { c.code, message };
        answer.mutation_sequence = c.r;
        answer.next_mutation_sequence = c.n;
        // A desktop that could not wait for its answer has applied it.
        answer.applied = c.code == u"response_waiter_limit"_s && c.outcome == Outcome::resent;
        peer->script_mutation(u"workflows.dispatch"_s, answer);
        connect_transport();
        ASSERT_TRUE(dispatch());
        ASSERT_EQ(mutations(1, 1).size(), 1);
        switch (c.outcome) {
        case Outcome::rejected: {
            EXPECT_TRUE(noticed(message));
            EXPECT_FALSE(connection(1)->closed());
            // The scripted answer only claims its N, so the peer's own ledger is brought to the
            // same number. For the conflict row the answer says 9, and the next dispatch must both
            // go out with 9 and be taken at 9.
            peer->set_next_mutation_sequence(c.next);
            ASSERT_TRUE(dispatch());
            QList<Request_message> const sent = mutations(1, 2);
            ASSERT_EQ(sent.size(), 2);
            EXPECT_EQ(sent[1].mutation_sequence, c.next);
            break;
        }
        case Outcome::inconsistent: {
            EXPECT_TRUE(noticed(inconsistent_text));
            EXPECT_TRUE(noticed(u"Desktop mutation state is being resynchronized."_s));
            ASSERT_TRUE(connection(1)->wait_for_close());
            ASSERT_TRUE(online(2));
            // The outcome is unknown, so a resend could dispatch twice. Resynchronizing restores
            // the sequence but gives up the mutation.
            EXPECT_EQ(settled_mutation_count(2), 0) << "never sent again";
            break;
        }
        case Outcome::resent: {
            ASSERT_TRUE(connection(1)->wait_for_close());
            ASSERT_TRUE(online(2));
            QList<Request_message> const sent = mutations(2, 1);
            ASSERT_EQ(sent.size(), 1);
            // The resend goes with 4 in each of these rows, whatever N the answer gave: 2 for the
            // mismatch, 4 for the pending limit, 5 for the waiter limit. In the last row the
            // dispatch was already applied, so the resend is a replay, and the applied count below
            // is still 1.
            EXPECT_EQ(sent[0].mutation_sequence, c.next);
            EXPECT_TRUE(noticed(dispatch_accepted));
            EXPECT_EQ(peer->applied_mutations(u"workflows.dispatch"_s), 1);
            break;
        }
        }
    }
}

// The dispatch is applied at 5 and its replay answered as expired. Recovery does not stop: the
// connection is renewed, the dispatch is not sent a third time, and a new one goes with 6 because
// 5 stays used.
TEST_F(Transport_mutation, an_expired_replay_is_indeterminate_and_resynchronised)
{
    peer->welcome_script.next_mutation_sequence = 5;
    peer->script_mutation(u"workflows.dispatch"_s, scripted(Script::apply_then_cut));
    Desktop_mutation_script expired;
    expired.kind = Script::answer;
    expired.error = { u"idempotency_expired"_s, u"Gone."_s };
    peer->script_mutation(u"workflows.dispatch"_s, expired);
    connect_transport();
    ASSERT_TRUE(dispatch());
    ASSERT_TRUE(connection(1)->wait_for_close());
    ASSERT_EQ(mutations(2, 1).size(), 1);
    EXPECT_TRUE(noticed(expired_text));
    ASSERT_TRUE(connection(2)->wait_for_close());
    ASSERT_TRUE(online(3));
    EXPECT_EQ(settled_mutation_count(3), 0);
    ASSERT_TRUE(dispatch());
    QList<Request_message> const sent = mutations(3, 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].mutation_sequence, 6u);
}

// Each answer carries a code that leaves the sequence unused but names 7 as the next one, which
// does not fit a dispatch sent at 1. A single such failure reconnects as usual; the third in a row
// ends the automatic reconnects.
TEST_F(Transport_mutation, a_third_protocol_failure_stops_reconnecting)
{
    // Every answer disagrees with the sequence sent; each one closes as a protocol failure.
    for (int i = 0; i < 3; ++i) {
        Desktop_mutation_script mismatch;
        mismatch.kind = Script::answer;
        mismatch.error = { u"invalid_arguments"_s, u"Refused."_s };
        mismatch.next_mutation_sequence = 7;
        peer->script_mutation(u"workflows.dispatch"_s, mismatch);
    }
    connect_transport();
    for (qsizetype number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        // The first connection was already confirmed by connect_transport().
        if (number > 1) {
            ASSERT_TRUE(online(number));
        }
        ASSERT_TRUE(dispatch());
        ASSERT_EQ(mutations(number, 1).size(), 1);
        ASSERT_TRUE(connection(number)->wait_for_close());
    }
    // A negative delay is taken here as the sign that no further reconnect is planned.
    EXPECT_TRUE(run_until([&] { return Transport_test_access::reconnect_delay(*transport) < 0; }));
    // The configured delays are at most 100 ms, so the loop is turned a while longer before
    // checking that no fourth connection was opened.
    for (int i = 0; i < 30; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(peer->connections().size(), 3);
}

// The answer rules alone, for what the desktop's encoder cannot put on the wire and for the
// command checks.
TEST(Mutation_answer, classified_by_sequences_code_and_result)
{
    using Kind = transport_detail::Mutation_answer_kind;
    using Pending = Corvantic_mobile_transport_source::Pending_mutation;
    using corvantic::companion::Response_message;
    QString const session = desktop_peer_identity(3, 1);
    QJsonObject const attend_arguments { { "session_id"_L1, session }, { "generation"_L1, u"4"_s },
        { "result_token"_L1, u"t"_s } };
    // A valid attend result repeats the three arguments and adds its own fields. The variant below
    // differs in the generation alone, so that row can only fail on that comparison.
    QJsonObject attend_result = attend_arguments;
    attend_result.insert("accepted"_L1, true);
    attend_result.insert("changed"_L1, false);
    attend_result.insert("reason"_L1, u""_s);
    QJsonObject other_generation = attend_result;
    other_generation.insert("generation"_L1, u"5"_s);
    // Every pending mutation has sequence 3. A replay expects 5 as the next sequence instead of 4,
    // as if another mutation had followed it. That separates the two rules: N = 4 is R + 1 but
    // wrong for a replay, and only N = 5 is accepted.
    auto const pending = [](QString const& command, QJsonObject const& arguments = {},
                             bool replay = false, bool retried = false) {
        Pending value;
        value.command = command;
        value.arguments = arguments;
        value.mutation_sequence = 3;
        value.expected_next_sequence = replay ? 5 : 3;
        value.replay = replay;
        value.retried = retried;
        return value;
    };
    auto const answer = [](std::optional<quint64> r, std::optional<quint64> n,
                            QJsonObject const& result, QString const& code = {}) {
        Response_message response;
        response.request_id = u"r"_s;
        response.mutation_sequence = r;
        response.next_mutation_sequence = n;
        // An empty code makes a successful response and any other code a failed one with an error,
        // so the two normally agree. The one row that needs them to differ changes ok afterwards.
        response.ok = code.isEmpty();
        response.result = result;
        if (!code.isEmpty())
            response.error = corvantic::companion::Response_error { code, u"m"_s };
        return response;
    };
    QJsonObject const accepted { { "state"_L1, u"accepted"_s } };
    // Terminal input must be accepted for the session it was sent to, so the result names a
    // session, and one row asks for a different one to provoke the mismatch.
    QJsonObject const input_accepted { { "state"_L1, u"accepted"_s },
        { "session_id"_L1, session } };
    quint64 const top = std::numeric_limits<quint64>::max();
    struct Case {
        char const* name;
        Pending pending;
        Response_message response;
        Kind kind;
        quint64 next;
    };
    // Rows where only the sequences differ show that a good result is not enough. The mismatch
    // rows show the effect of an earlier retry: the same answer, R = 3 and N = 1, leads to a
    // resynchronization the first time and to an inconsistent outcome once the mutation was
    // retried.
    Case const cases[] {
        { "launch", pending(u"session.launch"_s), answer(3, 4, { { "session_id"_L1, session } }),
            Kind::accepted, 4 },
        { "launch of no identity", pending(u"session.launch"_s),
            answer(3, 4, { { "session_id"_L1, u"abc"_s } }), Kind::inconsistent, 0 },
        { "N missing", pending(u"workflows.dispatch"_s), answer(3, {}, accepted),
            Kind::inconsistent, 0 },
        { "R missing", pending(u"workflows.dispatch"_s), answer({}, 4, accepted),
            Kind::inconsistent, 0 },
        { "dispatch not accepted", pending(u"workflows.dispatch"_s),
            answer(3, 4, { { "state"_L1, u"queued"_s } }), Kind::inconsistent, 0 },
        { "R = 2^64 - 1, N = 0",
            [&] {
                // R matches the mutation's own sequence here, unlike the top row of the wire test,
                // so the wrap of R + 1 to 0 is what has to be caught.
                Pending top_pending = pending(u"workflows.dispatch"_s);
                top_pending.mutation_sequence = top;
                top_pending.expected_next_sequence = top;
                return top_pending;
            }(),
            answer(top, 0, accepted), Kind::inconsistent, 0 },
        { "replay, R < E, N = E", pending(u"workflows.dispatch"_s, {}, true),
            answer(3, 5, accepted), Kind::accepted, 5 },
        { "replay, N = R + 1", pending(u"workflows.dispatch"_s, {}, true), answer(3, 4, accepted),
            Kind::inconsistent, 0 },
        { "replay, unconsumed code", pending(u"workflows.dispatch"_s, {}, true),
            answer(3, 3, {}, u"invalid_arguments"_s), Kind::inconsistent, 0 },
        { "replay expired", pending(u"workflows.dispatch"_s, {}, true),
            answer(3, 5, {}, u"idempotency_expired"_s), Kind::expired, 5 },
        { "mismatch", pending(u"workflows.dispatch"_s),
            answer(3, 1, {}, u"mutation_sequence_mismatch"_s), Kind::resynchronize, 1 },
        { "mismatch after a retry", pending(u"workflows.dispatch"_s, {}, false, true),
            answer(3, 1, {}, u"mutation_sequence_mismatch"_s), Kind::inconsistent, 0 },
        { "waiter limit", pending(u"session.launch"_s),
            answer(3, 4, {}, u"response_waiter_limit"_s), Kind::resend, 4 },
        { "unconsumed rejection", pending(u"session.launch"_s),
            answer(3, 3, {}, u"capability_unavailable"_s), Kind::rejected, 3 },
        { "not ok without an error", [&] { return pending(u"session.launch"_s); }(),
            [&] {
                // Sequences 3 and 4 would suit a success, but a response that is not ok and names
                // no error cannot be assigned to any rule.
                Response_message response = answer(3, 4, {});
                response.ok = false;
                return response;
            }(),
            Kind::inconsistent, 0 },
        { "attend", pending(u"sessions.readiness.attend"_s, attend_arguments),
            answer(3, 4, attend_result), Kind::accepted, 4 },
        { "attend of another generation", pending(u"sessions.readiness.attend"_s, attend_arguments),
            answer(3, 4, other_generation), Kind::inconsistent, 0 },
        { "input", pending(u"terminal.input"_s, { { "session_id"_L1, session } }),
            answer(3, 4, input_accepted), Kind::accepted, 4 },
        { "input of another session", pending(u"terminal.input"_s, { { "session_id"_L1, u"x"_s } }),
            answer(3, 4, input_accepted), Kind::inconsistent, 0 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        transport_detail::Mutation_answer const result =
            transport_detail::classify_mutation_response(c.pending, c.response);
        EXPECT_EQ(int(result.kind), int(c.kind));
        // An inconsistent answer gives no next sequence to go by, so the 0 in those rows is not
        // compared.
        if (c.kind != Kind::inconsistent) {
            EXPECT_EQ(result.next_sequence, c.next);
        }
    }
}

} // namespace
} // namespace corvantic_mobile::testing
