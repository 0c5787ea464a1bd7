// Restarting the session on screen over a real pinned websocket to the scripted desktop peer: what
// refuses it, what follows the desktop's answer, and how a restart whose answer a cut lost is
// asked about (never sent again) on the next connection.
#include "companion/protocol/protocol_basics.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <optional>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_error;
using corvantic::companion::Response_message;
using corvantic::companion::Terminal_canvas_event_payload;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using corvantic::companion::test::desktop_session_record;
using Access = Transport_test_access;
using T = Corvantic_mobile_transport_source;
namespace canvas = corvantic::companion::canvas_samples;

// The scope that start_pair() hands to peer_seed_options() for the desktop the phone is paired
// with in each test on the fixture.
QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"terminal.input"_s };
// The session that on_screen() selects and follows. The replacement is the session a completed
// restart moves to; its identity and its record, from desktop_session_record(), must both be made
// from replacement_number, or the phone would be told of a session that its list does not hold.
QString const restarted = desktop_peer_identity(1, 1);
int const replacement_number = 5;
QString const replacement = desktop_peer_identity(replacement_number, 1);

// The notices are compared as whole strings: noticed() looks for an equal list entry, not for a
// part of one. A change of wording in the transport has to be repeated here.
QString const unavailable_text = u"Session restart is unavailable on this connection."_s;
QString const wait_text = u"Wait for the current session state, then try again."_s;
QString const not_offered_text = u"The desktop no longer offers Restart for this session."_s;
QString const not_completed_text = u"The session restart did not complete."_s;
QString const result_gone_text =
    u"The session restart result is no longer available. It was not sent again."_s;
QString const unconfirmed_text = u"Session restart could not be confirmed after the desktop "
                                 u"connection changed. It was not sent again."_s;
QString const invalid_status_text = u"Desktop returned an invalid session restart status."_s;

// Inserting replaces an existing "capabilities" member instead of adding to it, so the record ends
// up with the log capability alone. The record is taken by value and the caller's own copy stays
// as it was, which lets a test keep the unreadable and the readable form side by side.
QJsonObject readable(QJsonObject record)
{
    record.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
    return record;
}

// The one-member form, used both for the answer to a restart and for a status. Of the valid status
// forms, just "completed" carries a second member, which completed() adds.
QJsonObject state(QString const& value)
{
    return { { "state"_L1, value } };
}

QJsonObject completed(QString const& session_id)
{
    return { { "state"_L1, u"completed"_s }, { "session_id"_L1, session_id } };
}

class Transport_restart : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // For tests that loop over cases: SetUp() has already made one pair, and each case starts by
    // replacing it. Clearing the capabilities matters because on_screen() waits on them and would
    // otherwise pass on what the previous transport published. The canvas count may run on, since
    // it is compared with its value just before a frame is sent.
    void fresh_pair()
    {
        transport.reset();
        log.reset();
        peer.reset();
        capabilities.reset();
        resets.clear();
        fresh_phone();
        start_pair();
    }

    // Builds the peer, seeds the phone with it and makes the transport, but does not start it. A
    // test calls start() itself, so the signals connected here are in place before the first
    // connection is made.
    void start_pair()
    {
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // Gives the first session a readable log. The restart tests need its follow to go out; a
        // session without the capability is not followed, as the "readable later" case below shows
        // with the replacement.
        peer->state.sessions[0] = readable(peer->state.sessions.at(0).toObject());
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        peer->set_answer(u"sessions.restart"_s,
            { Desktop_operation_answer::Kind::result, state(u"accepted"_s), {} });
        peer->session_restarts.enabled = true;
        // What the peer reports for a restart status when a test has queued no statuses of its
        // own. The malformed answers in answers_to_the_request_itself rely on it: their second
        // connection asks, hears "failed" and gives the notice that the restart did not complete.
        peer->session_restarts.outcome = state(u"failed"_s);
        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);

        Corvantic_mobile_transport_settings value = settings();
        // Several tests cut the link and wait for a second or third connection, so the retry
        // delays are held between 50 and 100 ms.
        value.reconnect_initial_delay_ms = 50;
        value.reconnect_maximum_delay_ms = 100;
        value.locator_episode_maximum_rounds = 0;
        transport = make_transport(std::move(value));
        log = std::make_unique<Transport_log>(*transport);
        QObject::connect(transport.get(), &T::operation_capabilities_changed, &context,
            [this](Mirrored_operation_capabilities const& published) { capabilities = published; });
        QObject::connect(transport.get(), &T::session_log_reset, &context,
            [this](QString const& session_id, QList<Mirrored_session_log_entry> const&) {
                resets.append(session_id);
            });
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const&) { ++canvases; });
    }

    // Counts from 1, as the tests speak of connections. A number that has not been reached yields
    // null, which follows_of() checks for; present() and cut_in_flight() use the result directly
    // and so must come after a successful followed_on().
    [[nodiscard]] Desktop_peer_connection* connection(qsizetype number) const
    {
        return peer->connections().value(number - 1);
    }

    // The follow requests of `session_id` that arrived on the `number`-th connection.
    [[nodiscard]] qsizetype follows_of(qsizetype number, QString const& session_id) const
    {
        // A connection that does not exist yet counts as zero follows, so this can be polled from
        // run_until() before the phone has reconnected.
        qsizetype count = 0;
        if (Desktop_peer_connection const* const link = connection(number)) {
            for (Request_message const& request : link->requests()) {
                count += request.operation == u"session.follow"_s
                        && request.arguments.value("session_id"_L1).toString() == session_id
                    ? 1
                    : 0;
            }
        }
        return count;
    }

    // Online over the `number`-th connection with `session_id` followed and its follow answered.
    [[nodiscard]] bool followed_on(qsizetype number, QString const& session_id)
    {
        // A null link means the connection did not come in time, and the result is then false. The
        // phase belongs to the transport and not to one link, so the link's own closed state is
        // checked beside it.
        Desktop_peer_connection* const link = peer->wait_for_connection(number);
        return link && run_until([&] {
            return !link->closed() && Access::phase(*transport) == Transport_phase::established
                && follows_of(number, session_id) > 0;
        });
    }

    // A frame of `session_id` under the last follow; waits until the transport published it.
    [[nodiscard]] bool present(qsizetype number, QString const& session_id,
        bool restart_available = true, quint64 revision = 4)
    {
        // The runtime generation and the surface are left as the sample has them; the request test
        // below expects them back as "2" and "3". The follow generation has to be the peer's
        // current one, because the frame belongs to the last follow.
        Terminal_canvas_event_payload payload =
            canvas::sample_payload(canvas::full_sample_frame(4, 20));
        payload.session_id = session_id;
        payload.generation = peer->follow_generation();
        payload.revision = revision;
        payload.restart_available = restart_available;
        // Read before the frame is sent, so that its publication is counted even if it comes at
        // once.
        int const before = canvases;
        return connection(number)->send_canvas_frame(payload)
            && run_until([&] { return canvases > before; });
    }

    // Started, the restarted session followed and on screen with Restart offered.
    [[nodiscard]] bool on_screen()
    {
        // Uses connection 1 and so fits just once per pair. The last wait is needed because the
        // canvas and the capabilities are published by separate signals, and the canvas count
        // alone does not prove that Restart is offered yet.
        transport->select_session(restarted);
        transport->start();
        return followed_on(1, restarted) && present(1, restarted)
            && run_until([&] { return capabilities && capabilities->session_restart; });
    }

    [[nodiscard]] QList<Request_message> requests_of(QString const& operation) const
    {
        // Collects in order of connection and then of arrival, so first() is the earliest request
        // and last() the latest. Because closed connections are searched too, a size of 1 after a
        // reconnect proves that nothing was sent a second time.
        QList<Request_message> found;
        for (Desktop_peer_connection const* link : peer->connections()) {
            for (Request_message const& request : link->requests()) {
                if (request.operation == operation)
                    found.append(request);
            }
        }
        return found;
    }

    // A notice that came before the call counts as well. Where it must be a new one, the log has
    // to be cleared first.
    [[nodiscard]] bool noticed(QString const& text)
    {
        return run_until([&] { return log->notices.contains(text); });
    }

    // Lets what is queued arrive and be answered.
    static void settle()
    {
        // Used before checking that something did not happen, where there is no condition to wait
        // for. Each of the 20 passes ends when no events are left or after about 10 ms, so this is
        // a short drain and not a fixed pause. Expected events are awaited with run_until()
        // instead.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Submitted, its request arrived unanswered, and the link cut under it.
    [[nodiscard]] bool cut_in_flight()
    {
        // Kind::none leaves the request unanswered. The cut waits until the peer has taken the
        // request: only then is the outcome truly open for the phone, which has sent it and heard
        // nothing. The request id the peer kept in `taken` is what the status question must name
        // later.
        peer->set_answer(u"sessions.restart"_s, { Desktop_operation_answer::Kind::none, {}, {} });
        if (!transport->submit_session_restart())
            return false;
        if (!run_until([&] { return peer->session_restarts.taken.size() == 1; }))
            return false;
        connection(1)->close(u"server_shutdown"_s);
        return true;
    }

    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    // Receiver of the lambdas connected in start_pair(). Members are destroyed in reverse order,
    // so at the end of a test it goes before the transport and its connections go with it. Moved
    // above the transport, it would let signals from the transport's destructor reach members that
    // are already gone.
    QObject context;
    std::optional<Mirrored_operation_capabilities> capabilities;
    QStringList resets;
    int canvases = 0;
};

// Each case lacks one condition for a restart and expects the notice for that condition. The frame
// in the "not selected" case does offer Restart, so that only the missing operation can be the
// reason for the refusal.
TEST_F(Transport_restart, is_refused_with_its_reason_and_sends_nothing)
{
    enum class Setup : std::uint8_t {
        not_started,
        not_selected,
        followed_without_frame,
        frame_without_restart,
        runtime_generation_zero,
    };
    struct Case {
        char const* name;
        Setup setup;
        QString notice;
    };
    Case const cases[] {
        { "not connected", Setup::not_started, unavailable_text },
        { "not selected by the desktop", Setup::not_selected, unavailable_text },
        { "no frame yet", Setup::followed_without_frame, wait_text },
        { "a frame that does not offer it", Setup::frame_without_restart, not_offered_text },
        { "a canvas of runtime generation 0", Setup::runtime_generation_zero, not_offered_text },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // The connection in use: 1, or 2 once the desktop has come back without the operation.
        qsizetype link = 1;
        if (c.setup != Setup::not_started) {
            transport->select_session(restarted);
            transport->start();
            ASSERT_TRUE(followed_on(1, restarted));
        }
        if (c.setup == Setup::not_selected) {
            // The desktop comes back without the operation, all else as the phone offers it.
            corvantic::companion::Capability_version_offers offers =
                connection(1)->hello()->hello.capability_versions;
            offers.remove(u"sessions.restart"_s);
            // Offers count at the handshake, so the running connection keeps the operation.
            // Closing it brings a second handshake, in which the welcome can no longer select it.
            peer->capability_offers = offers;
            connection(1)->close(u"server_shutdown"_s);
            link = 2;
            ASSERT_TRUE(followed_on(link, restarted));
            ASSERT_FALSE(
                connection(link)->welcome().capability_versions.contains(u"sessions.restart"_s));
            ASSERT_TRUE(present(link, restarted));
        }
        if (c.setup == Setup::frame_without_restart) {
            ASSERT_TRUE(present(1, restarted, false));
        }
        if (c.setup == Setup::runtime_generation_zero) {
            ASSERT_TRUE(present(1, restarted));
            // The frame itself offered Restart, and the refusal must come from the generation
            // alone. The value is set through the test access after the frame has been published.
            ASSERT_TRUE(Access::set_canvas_runtime_generation(*transport, 0));
        }
        // Drops the notices of connecting and reconnecting, so that the list can be compared as a
        // whole. No events are processed between the call and the comparison: the notice has to be
        // given inside submit_session_restart().
        log->clear();
        EXPECT_FALSE(transport->submit_session_restart());
        EXPECT_EQ(log->notices, QStringList { c.notice });
        settle();
        EXPECT_TRUE(requests_of(u"sessions.restart"_s).isEmpty());
    }
}

// Submits three times: the first goes out, the second comes before any answer and the third after
// "accepted". The last two must return false without a notice, unlike the refusals above, because
// a restart already under way is not an error to report.
TEST_F(Transport_restart, names_the_terminal_on_screen_and_goes_silent_while_in_progress)
{
    // The record checked at the end is a debug message, so the category's debug output has to be
    // on before the restart is submitted. The empty rules set further down take this back.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    corvantic::testing::Message_recorder const recorder;
    ASSERT_TRUE(on_screen());
    quint64 const follow_generation = peer->follow_generation();
    ASSERT_TRUE(transport->submit_session_restart());
    // Withdrawn during the call itself, before any answer: no events have been processed since the
    // submit.
    EXPECT_FALSE(capabilities->session_restart);
    log->clear();
    EXPECT_FALSE(transport->submit_session_restart());
    ASSERT_TRUE(run_until([&] { return requests_of(u"sessions.restart"_s).size() == 1; }));
    settle();
    // Accepted: still in progress until the successor's log arrives.
    EXPECT_FALSE(transport->submit_session_restart());
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
    QLoggingCategory::setFilterRules(QString());

    Request_message const request = requests_of(u"sessions.restart"_s).first();
    EXPECT_FALSE(request.mutation_sequence);
    EXPECT_EQ(request.request_id, request.request_id.toLower());
    // The whole object is compared, so an extra argument fails as well. The generations and the
    // surface travel as decimal strings, not as JSON numbers. The follow generation is the peer's,
    // while "2" and "3" come from the frame on screen.
    EXPECT_EQ(request.arguments,
        QJsonObject({ { "session_id"_L1, restarted },
            { "follow_generation"_L1, QString::number(follow_generation) },
            { "runtime_generation"_L1, u"2"_s }, { "surface_id"_L1, u"3"_s } }));
    QString const record = u"CORVANTIC_COMPANION_RESTART side=companion milestone=submitted "
                           u"session=%1 runtime_generation=2 surface=3 cause=user_action"_s.arg(
                               corvantic::companion::diagnostic_identity_tag(restarted));
    // Three submits were made but one record is expected, so a refused submit must not write one.
    // Other messages may be recorded too and are passed over by the prefix.
    qsizetype written = 0;
    for (corvantic::testing::Logged_message const& message : recorder.messages()) {
        if (message.text.startsWith("CORVANTIC_COMPANION_RESTART"_L1)) {
            EXPECT_EQ(message.text, record);
            EXPECT_EQ(message.type, QtDebugMsg);
            EXPECT_EQ(message.category, u"corvantic.mobile"_s);
            ++written;
        }
    }
    EXPECT_EQ(written, 1);
}

// Acceptance alone does not end the restart. The successor's log ends it silently, a new frame
// that still offers Restart ends it with a notice, and a log under an unexpected generation leaves
// it in progress.
TEST_F(Transport_restart, after_acceptance_the_successor_log_or_a_frame_still_offering_it_ends_it)
{
    enum class Next : std::uint8_t { rollover, rollover_of_another_generation, frame_offering };
    struct Case {
        char const* name;
        Next next;
    };
    Case const cases[] {
        { "the successor's log moves the follow to it", Next::rollover },
        { "a log of another generation changes nothing", Next::rollover_of_another_generation },
        { "a frame still offering Restart", Next::frame_offering },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        ASSERT_TRUE(on_screen());
        quint64 const follow_generation = peer->follow_generation();
        ASSERT_TRUE(transport->submit_session_restart());
        ASSERT_TRUE(run_until([&] { return requests_of(u"sessions.restart"_s).size() == 1; }));
        settle();
        // The first follow may already have left resets and notices. Cleared here, the lists hold
        // just what the event below causes.
        resets.clear();
        log->clear();
        switch (c.next) {
        case Next::rollover:
        case Next::rollover_of_another_generation: {
            // The successor's log must carry the generation right after the follow's. With a
            // follow at generation 1, a reset at 2 moves the follow to the replacement and one at
            // 3 is ignored.
            quint64 const generation = follow_generation + (c.next == Next::rollover ? 1 : 2);
            ASSERT_TRUE(connection(1)->send_event(u"session_log.reset"_s,
                { { "session_id"_L1, replacement },
                    { "generation"_L1, QString::number(generation) },
                    { "entries"_L1, QJsonArray {} } }));
            break;
        }
        case Next::frame_offering:
            // Revision 5 is above the 4 of the frame already on screen under the same follow.
            ASSERT_TRUE(present(1, restarted, true, 5));
            break;
        }
        settle();
        if (c.next == Next::rollover) {
            ASSERT_TRUE(run_until([&] { return resets.contains(replacement); }));
            EXPECT_TRUE(log->notices.isEmpty());
            // The successor's frame offers Restart again, for the successor.
            Terminal_canvas_event_payload payload =
                canvas::sample_payload(canvas::full_sample_frame(4, 20));
            // Filled in by hand because present() would take the generation from the last follow,
            // and the phone has moved on by one without a new follow. Runtime generation 7 differs
            // from the sample's 2, so the second request shows that its target is read from the
            // new canvas and not kept from the first restart.
            payload.session_id = replacement;
            payload.generation = follow_generation + 1;
            payload.runtime_generation = 7;
            int const before = canvases;
            ASSERT_TRUE(connection(1)->send_canvas_frame(payload));
            ASSERT_TRUE(run_until([&] { return canvases > before; }));
            ASSERT_TRUE(transport->submit_session_restart());
            ASSERT_TRUE(run_until([&] { return requests_of(u"sessions.restart"_s).size() == 2; }));
            QJsonObject const arguments = requests_of(u"sessions.restart"_s).last().arguments;
            EXPECT_EQ(arguments.value("session_id"_L1).toString(), replacement);
            EXPECT_EQ(arguments.value("follow_generation"_L1).toString(),
                QString::number(follow_generation + 1));
            EXPECT_EQ(arguments.value("runtime_generation"_L1).toString(), u"7"_s);
        } else if (c.next == Next::rollover_of_another_generation) {
            EXPECT_TRUE(resets.isEmpty());
            // False without a notice is the sign that the first restart is still in progress; a
            // refusal for another reason would have said why.
            EXPECT_FALSE(transport->submit_session_restart());
            EXPECT_TRUE(log->notices.isEmpty());
        } else {
            ASSERT_TRUE(noticed(not_completed_text));
            EXPECT_TRUE(run_until([&] { return capabilities->session_restart; }));
        }
    }
}

// An error answer is final: the desktop's own message is shown and the link stays open. An "ok"
// answer that is not exactly the accepted state leaves open whether the restart was taken, so the
// link is closed and the next connection asks for the status.
TEST_F(Transport_restart, answers_to_the_request_itself)
{
    struct Case {
        char const* name;
        Desktop_operation_answer answer;
        QString notice;
        bool closes;
    };
    Case const cases[] {
        { "rejected with a reason",
            { Desktop_operation_answer::Kind::error, {},
                Response_error { u"stale_target"_s, u"The terminal moved on."_s } },
            u"The terminal moved on."_s, false },
        { "accepted with a second member",
            { Desktop_operation_answer::Kind::result,
                { { "state"_L1, u"accepted"_s }, { "x"_L1, 1 } }, {} },
            u"Desktop returned an invalid session restart result."_s, true },
        { "another state", { Desktop_operation_answer::Kind::result, state(u"queued"_s), {} },
            u"Desktop returned an invalid session restart result."_s, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        ASSERT_TRUE(on_screen());
        // Replaces the "accepted" answer from start_pair(). It has to be set before the submit.
        peer->set_answer(u"sessions.restart"_s, c.answer);
        ASSERT_TRUE(transport->submit_session_restart());
        ASSERT_TRUE(noticed(c.notice)) << log->notices.join(u'\n').toStdString();
        if (c.closes) {
            // It may have been taken: the next connection asks what became of it.
            EXPECT_TRUE(connection(1)->wait_for_close());
            EXPECT_TRUE(noticed(not_completed_text));
        } else {
            // Ended: offered again for the same frame, and the session stays followed.
            EXPECT_TRUE(run_until([&] { return capabilities->session_restart; }));
            EXPECT_FALSE(connection(1)->closed());
        }
        settle();
        // Counted over both connections: the malformed answer leads to one status question but not
        // to a second restart.
        EXPECT_EQ(requests_of(u"sessions.restart"_s).size(), 1);
        EXPECT_EQ(requests_of(u"sessions.restart.status"_s).size(), c.closes ? 1 : 0);
    }
}

// A valid status settles the restart on the connection that asked. An invalid one costs that
// connection, and the question is put again on the next, so the number of connections is one more
// than the number of statuses: two statuses, the first invalid, make three.
TEST_F(Transport_restart, a_cut_in_flight_is_asked_about_once_and_never_sent_again)
{
    struct Case {
        char const* name;
        QList<QJsonObject> statuses; // answered in turn, one per connection
        bool replacement_readable; // the replacement's record lets its log be read
        QString notice; // empty: none
        qsizetype connections; // over which it settles
    };
    Case const cases[] {
        { "completed, the replacement readable", { completed(replacement) }, true, {}, 2 },
        { "completed, the replacement readable later", { completed(replacement) }, false, {}, 2 },
        { "failed", { state(u"failed"_s) }, true, not_completed_text, 2 },
        { "unknown", { state(u"unknown"_s) }, true, result_gone_text, 2 },
        { "a third member, then failed",
            { QJsonObject {
                  { "state"_L1, u"completed"_s }, { "session_id"_L1, replacement }, { "x"_L1, 1 } },
                state(u"failed"_s) },
            true, not_completed_text, 3 },
        { "failed with a session, then completed",
            { QJsonObject { { "state"_L1, u"failed"_s }, { "session_id"_L1, replacement } },
                completed(replacement) },
            true, {}, 3 },
        { "completed with no identity, then unknown", { completed(u"abc"_s), state(u"unknown"_s) },
            true, result_gone_text, 3 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        QJsonObject successor = desktop_session_record(replacement_number);
        // Added before the phone connects, so that the replacement is already in its session list
        // when the status names it. Readable or not then decides whether it can be followed at
        // once.
        peer->state.sessions.append(c.replacement_readable ? readable(successor) : successor);
        ASSERT_TRUE(on_screen());
        peer->session_restarts.statuses = c.statuses;
        ASSERT_TRUE(cut_in_flight());
        QString const restart_id = peer->session_restarts.taken.first();

        // The last status decides, since those before it are invalid and settle nothing.
        bool const completes = c.statuses.last().value("state"_L1) == "completed"_L1;
        if (completes && !c.replacement_readable) {
            // The outcome is known but the replacement's log may not be read yet, so no follow may
            // go out. The update that grants the capability must start it on the same connection,
            // with no new status question.
            ASSERT_TRUE(
                run_until([&] { return requests_of(u"sessions.restart.status"_s).size() == 1; }));
            settle();
            EXPECT_EQ(follows_of(2, replacement), 0);
            ASSERT_TRUE(connection(2)->send_event(
                u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray { readable(successor) } } }));
        }
        if (completes) {
            ASSERT_TRUE(run_until([&] { return follows_of(c.connections, replacement) > 0; }));
            EXPECT_TRUE(resets.contains(replacement));
        } else {
            ASSERT_TRUE(noticed(c.notice));
            // Followed again on the connection that learnt the outcome.
            EXPECT_TRUE(run_until([&] { return follows_of(c.connections, restarted) > 0; }));
        }
        // A third connection means that the first status was refused, which has its own notice
        // besides the one for the final outcome.
        if (c.connections == 3) {
            EXPECT_TRUE(log->notices.contains(invalid_status_text));
        }
        settle();
        EXPECT_EQ(requests_of(u"sessions.restart"_s).size(), 1);
        QList<Request_message> const statuses = requests_of(u"sessions.restart.status"_s);
        EXPECT_EQ(statuses.size(), c.connections - 1);
        // Connection 1 carried the restart, so the questions start at 2. Each later connection
        // must ask exactly once, with the id of the original request. A fresh id would ask about a
        // restart the desktop never took.
        for (qsizetype number = 2; number <= c.connections; ++number) {
            qsizetype asked = 0;
            for (Request_message const& request : connection(number)->requests()) {
                if (request.operation != u"sessions.restart.status"_s)
                    continue;
                ++asked;
                EXPECT_EQ(request.arguments, QJsonObject({ { "request_id"_L1, restart_id } }));
                EXPECT_FALSE(request.mutation_sequence);
            }
            EXPECT_EQ(asked, 1) << "on connection " << number;
        }
        // No further connection after the outcome: a valid status must leave the link open.
        EXPECT_EQ(peer->connections().size(), c.connections);
    }
}

// The status can only be asked of the desktop instance that took the request. When another
// instance answers, the phone gives up with one notice, follows the old session again and asks
// nothing.
TEST_F(Transport_restart, a_new_desktop_instance_ends_it_unasked)
{
    ASSERT_TRUE(on_screen());
    ASSERT_TRUE(cut_in_flight());
    // The desktop comes back as another instance before the phone reconnects.
    peer->restart();
    ASSERT_TRUE(noticed(unconfirmed_text));
    // The newest connection is looked up again at each poll, as the number of attempts before the
    // phone is back is not fixed here.
    ASSERT_TRUE(run_until([&] { return follows_of(peer->connections().size(), restarted) > 0; }));
    settle();
    EXPECT_TRUE(requests_of(u"sessions.restart.status"_s).isEmpty());
    EXPECT_EQ(requests_of(u"sessions.restart"_s).size(), 1);
    EXPECT_EQ(log->notices.count(unconfirmed_text), 1);
}

// The status answer emits from inside the transport; a slot may end it there.
TEST_F(Transport_restart, slots_that_stop_switch_desktop_or_delete_it_at_the_outcome_are_safe)
{
    enum class Reaction : std::uint8_t { stop, switch_desktop, destroy };
    struct Case {
        char const* name;
        Reaction reaction;
        bool at_sessions; // at the session list the outcome rebuilds, else at its notice
    };
    Case const cases[] {
        { "stops at the notice", Reaction::stop, false },
        { "switches desktop at the notice", Reaction::switch_desktop, false },
        { "deletes it at the notice", Reaction::destroy, false },
        { "stops at the rebuilt list", Reaction::stop, true },
        { "switches desktop at the rebuilt list", Reaction::switch_desktop, true },
        { "deletes it at the rebuilt list", Reaction::destroy, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // A second paired desktop, so that the switch has somewhere to go.
        Seeded_desktop_options other;
        other.installation_id = desktop_id(2);
        other.credential_number = 2;
        seed(other);
        ASSERT_TRUE(on_screen());
        // The peer keeps back its status answer. The test sends it by hand further down, after
        // arming the slots.
        peer->session_restarts.hold_status = true;
        ASSERT_TRUE(cut_in_flight());
        bool armed = false;
        bool reacted = false;
        // Declared after the flags it guards and so destroyed before them. In the cases that keep
        // the transport, it outlives this round of the loop, and its signals must not reach
        // lambdas that refer to locals already gone.
        QObject reactor;
        auto const react = [&] {
            if (!armed || reacted)
                return;
            // Set before the reaction, because stopping or switching can emit the same signals
            // again and would otherwise enter the reaction a second time.
            reacted = true;
            switch (c.reaction) {
            case Reaction::stop:
                transport->stop();
                break;
            case Reaction::switch_desktop:
                transport->select_paired_desktop(desktop_id(2));
                break;
            case Reaction::destroy:
                // Deletes the sender while its signal is still being delivered. The transport may
                // touch none of its members after such an emission without first checking that it
                // still exists.
                transport.reset();
                break;
            }
        };
        QObject::connect(
            transport.get(), &T::repository_notice, &reactor, [&](QString const& text) {
                if (!c.at_sessions && text == not_completed_text)
                    react();
            });
        QObject::connect(
            transport.get(), &T::sessions_changed, &reactor, [&](QList<Mirrored_session> const&) {
                if (c.at_sessions)
                    react();
            });
        // Armed once the status is asked, so that only the outcome's emissions react.
        ASSERT_TRUE(
            run_until([&] { return requests_of(u"sessions.restart.status"_s).size() == 1; }));
        armed = true;
        Response_message answer;
        // The answer has to carry the id of the held question, or the transport could not match it
        // to the pending status.
        answer.request_id = requests_of(u"sessions.restart.status"_s).first().request_id;
        answer.ok = true;
        answer.result = state(u"failed"_s);
        ASSERT_TRUE(connection(2)->send_response(answer));
        ASSERT_TRUE(run_until([&] { return reacted; }));
        settle();
        // The rebuilt list comes before both the notice and the follow, so a slot that ends the
        // transport's work there must prevent both. Zero follows also shows that connection 2 does
        // not follow the session while the status is pending. After the delete there is no
        // transport left to check.
        if (transport && c.at_sessions) {
            // Nothing of the outcome went on past the slot.
            EXPECT_EQ(follows_of(2, restarted), 0);
            EXPECT_FALSE(log->notices.contains(not_completed_text));
        }
        EXPECT_EQ(requests_of(u"sessions.restart"_s).size(), 1);
    }
}

// Reads responses directly, without a transport or a peer. "completed" needs a session with a
// lower-case identity, "failed" and "unknown" must come without one, and an answer that is not ok
// is rejected even if its body is valid.
TEST(Session_restart_status, one_of_three_forms_of_an_ok_answer)
{
    using State = transport_detail::Session_restart_status::State;
    // The upper-case case needs at least one letter in this identity; with digits alone, toUpper()
    // would return the same, valid string.
    QString const identity = desktop_peer_identity(3, 1);
    struct Case {
        char const* name;
        bool ok;
        QJsonObject result;
        std::optional<State> state;
    };
    Case const cases[] {
        { "completed", true, completed(identity), State::completed },
        { "failed", true, state(u"failed"_s), State::failed },
        { "unknown", true, state(u"unknown"_s), State::unknown },
        { "not ok", false, state(u"failed"_s), std::nullopt },
        { "completed without a session", true, state(u"completed"_s), std::nullopt },
        { "completed of an upper-case identity", true, completed(identity.toUpper()),
            std::nullopt },
        { "completed of a number", true, { { "state"_L1, u"completed"_s }, { "session_id"_L1, 5 } },
            std::nullopt },
        { "unknown with a session", true,
            { { "state"_L1, u"unknown"_s }, { "session_id"_L1, identity } }, std::nullopt },
        { "another state", true, state(u"accepted"_s), std::nullopt },
        { "no state", true, {}, std::nullopt },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Response_message response;
        response.request_id = u"r"_s;
        response.ok = c.ok;
        response.result = c.result;
        std::optional<transport_detail::Session_restart_status> const status =
            transport_detail::read_session_restart_status(response);
        // Fatal, so that the expected state is read below only when both sides have a value.
        ASSERT_EQ(status.has_value(), c.state.has_value());
        if (!status)
            continue;
        EXPECT_EQ(status->state, *c.state);
        // For "failed" and "unknown" the session id has to stay empty, so a caller may not take it
        // for a session to follow.
        EXPECT_EQ(status->session_id, *c.state == State::completed ? identity : QString());
    }
}

} // namespace
} // namespace corvantic_mobile::testing
