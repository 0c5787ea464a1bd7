// The live terminal's requests over a real pinned websocket to the scripted desktop peer: scroll
// gestures pinned to the canvas they began on, and the canvas presentation with its retries.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_error;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using Access = Transport_test_access;
using corvantic::companion::Terminal_sizing_authority;
namespace canvas = corvantic::companion::canvas_samples;

// The scope seeded for the phone; the scroll, presentation and sizing requests below are sent with
// no other.
QSet<QString> const phone_scope { u"terminal.input"_s };
QString const followed_session = desktop_peer_identity(1, 1);

// SetUp leaves every test with an open connection and one published canvas: follow 1, runtime 3,
// surface 5, sizing epoch 5. These numbers return in the expected arguments below, so changing the
// first frame changes those too.
class Transport_terminal : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        ASSERT_TRUE(m_peer_root.isValid());
        peer = std::make_unique<Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root.path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(1);
        QJsonObject first = peer->state.sessions.at(0).toObject();
        first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
        // toObject() gave a copy, so the edited session has to be stored back to take effect.
        peer->state.sessions[0] = first;
        // The answers are in place before the transport starts, since it sends the follow request
        // by itself once connected.
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        // The default answer counts as success for a presentation; the retry test replaces it with
        // an error and later puts it back.
        peer->set_answer(u"terminal.canvas.presentation"_s, {});
        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);

        Corvantic_mobile_transport_settings value = settings();
        value.locator_episode_maximum_rounds = 0;
        value.return_to_tail_timeout_ms = return_to_tail_timeout_ms;
        value.viewport_sizing_timeout_ms = sizing_timeout_ms;
        transport = make_transport(value);
        // The log and both connections are made before start(), so the lists hold whatever the
        // transport publishes from the beginning.
        log = std::make_unique<Transport_log>(*transport);
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const& canvas) { canvases.append(canvas); });
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::terminal_viewport_return_to_tail_changed, &context,
            [this](Mirrored_terminal_viewport_return_to_tail const& published) {
                newest.append(published);
            });
        transport->select_session(followed_session);
        transport->start();
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        // The first frame names follow 1, so it waits until the peer has received that follow
        // request.
        ASSERT_TRUE(run_until([&] { return !requests_now(u"session.follow"_s).isEmpty(); }));
        ASSERT_TRUE(send_canvas(3, 5));
    }

    // A frame of follow `follow` (the peer's first by default) on runtime generation `runtime`
    // and surface `surface`, sized by `authority` in `epoch`; true once the transport published it.
    [[nodiscard]] bool send_canvas(quint64 runtime, quint64 surface, quint64 epoch = 5,
        Terminal_sizing_authority authority = Terminal_sizing_authority::this_companion,
        quint64 follow = 1)
    {
        corvantic::companion::Terminal_canvas_event_payload payload =
            canvas::sample_payload(canvas::full_sample_frame(24, 80));
        payload.session_id = followed_session;
        payload.generation = follow;
        payload.runtime_generation = runtime;
        payload.surface_id = surface;
        // Counts up from 10, so the first frame is revision 11 and each later one is higher, even
        // when runtime, surface and epoch stay the same. The return to newest output relies on
        // this to see a repeated canvas as a newer one.
        payload.revision = ++m_revision;
        payload.sizing_epoch = epoch;
        payload.sizing_authority = authority;
        // The count is taken before sending, because the list grows while run_until waits. If the
        // send fails there is no wait; if the transport does not publish the frame, the wait runs
        // out and the result is false.
        qsizetype const published = canvases.size();
        return connection->send_canvas_frame(payload)
            && run_until([&] { return canvases.size() > published; });
    }

    // What a scroll over the last published canvas refers to.
    [[nodiscard]] Terminal_viewport_scroll_target target() const
    {
        // Needs at least one published canvas, which SetUp guarantees. Tests that change the
        // surface call target() again to get the new one and keep an older value to refer to the
        // old one.
        Mirrored_terminal_canvas const& last = canvases.back();
        Terminal_viewport_scroll_target value;
        value.session_id = last.session_id;
        // The canvas does not carry the connection's generation, so it is read from the transport
        // through the test access.
        value.connection_generation = Access::generation(*transport);
        value.follow_generation = last.follow_generation;
        value.runtime_generation = last.runtime_generation;
        value.surface_id = last.surface_id;
        // The canvas's sizing epoch and the target's ownership epoch are the same number under two
        // names.
        value.ownership_epoch = last.sizing_epoch;
        value.logical_width = last.logical_width;
        value.logical_height = last.logical_height;
        return value;
    }

    [[nodiscard]] QList<Request_message> requests_now(QString const& operation) const
    {
        // A snapshot in the order of the peer's list, without waiting. Checks that nothing was
        // sent use this; checks that something was sent go through requests_of().
        QList<Request_message> found;
        for (Request_message const& request : connection->requests()) {
            if (request.operation == operation)
                found.append(request);
        }
        return found;
    }

    // The requests of `operation` once there are `count`.
    QList<Request_message> requests_of(QString const& operation, qsizetype count)
    {
        // A wait that runs out records a failure but still returns what is there, so the list can
        // be shorter than `count`: assert its size before indexing it.
        EXPECT_TRUE(run_until([&] { return requests_now(operation).size() >= count; }))
            << operation.toStdString() << ": " << requests_now(operation).size() << " of " << count;
        return requests_now(operation);
    }

    // The states of return to newest output published so far.
    [[nodiscard]] QList<Terminal_viewport_return_to_tail_state> newest_states() const
    {
        QList<Terminal_viewport_return_to_tail_state> states;
        for (Mirrored_terminal_viewport_return_to_tail const& value : newest)
            states.append(value.state);
        return states;
    }

    [[nodiscard]] bool newest_reaches(Terminal_viewport_return_to_tail_state state)
    {
        // Looks at the latest publication only and may miss a state that was passed quickly. The
        // exact sequence is checked with newest_states().
        bool const reached =
            run_until([&] { return !newest.isEmpty() && newest.back().state == state; });
        if (!reached) {
            // On failure the whole history is printed, as the last state alone would not show
            // where the sequence went wrong.
            for (Mirrored_terminal_viewport_return_to_tail const& value : newest)
                ADD_FAILURE() << "published " << int(value.state) << " "
                              << value.message.toStdString();
        }
        return reached;
    }

    // A minute keeps both deadlines out of the ordinary tests. SetUp copies the values into the
    // transport's settings, so a derived fixture has to change them before it calls the base
    // SetUp.
    int return_to_tail_timeout_ms = 60'000;
    int sizing_timeout_ms = 60'000;
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    Desktop_peer_connection* connection = nullptr;
    // Receiver of both connections. Declared after the transport, it is destroyed earlier, so a
    // signal sent while the transport goes down can no longer reach the lambdas and their lists.
    QObject context;
    QList<Mirrored_terminal_canvas> canvases;
    QList<Mirrored_terminal_viewport_return_to_tail> newest;

private:
    QTemporaryDir m_peer_root;
    quint64 m_revision = 10;
};

TEST_F(Transport_terminal, scroll_updates_within_64_steps_go_to_the_canvas_the_gesture_began_on)
{
    // The interruption line is a debug message, so its category must be on for the recorder to see
    // it. The rules hold for the whole process and are therefore reset further down.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    corvantic::testing::Message_recorder const recorder;
    Terminal_viewport_scroll_target const began = target();
    ASSERT_TRUE(transport->begin_terminal_viewport_scroll(began));
    EXPECT_FALSE(transport->begin_terminal_viewport_scroll(began)) << "one gesture at a time";
    // Both ends of the range are accepted; one step beyond either end, and zero, are refused. A
    // refused update sends nothing and does not end the gesture, as the update of 5 shows.
    EXPECT_TRUE(transport->submit_terminal_viewport_scroll(began, 64));
    EXPECT_TRUE(transport->submit_terminal_viewport_scroll(began, -64));
    for (int const steps : { 65, -65, 0 })
        EXPECT_FALSE(transport->submit_terminal_viewport_scroll(began, steps)) << steps;
    EXPECT_TRUE(transport->submit_terminal_viewport_scroll(began, 5));

    // The surface changes under the gesture: the next update ends it on the old surface.
    ASSERT_TRUE(send_canvas(3, 6));
    // target() now names surface 6 while the gesture belongs to 5. The step is not sent: the call
    // returns false and an end goes out in its place.
    EXPECT_FALSE(transport->submit_terminal_viewport_scroll(target(), 1));
    // Five requests: one begin, the three accepted updates and the end.
    QList<Request_message> const scrolls = requests_of(u"terminal.viewport.scroll"_s, 5);
    ASSERT_EQ(scrolls.size(), 5);
    struct Expected {
        char const* phase;
        int wheel_steps;
        double total_steps;
    };
    // total_steps is the running sum: 0, then 64, then 64 - 64 = 0, then 0 + 5 = 5. The end adds
    // no steps and repeats the 5.
    Expected const expected[] { { "begin", 0, 0 }, { "update", 64, 64 }, { "update", -64, 0 },
        { "update", 5, 5 }, { "end", 0, 5 } };
    QString const gesture_id = scrolls[0].arguments.value("gesture_id"_L1).toString();
    EXPECT_EQ(gesture_id.size(), 36);
    for (qsizetype index = 0; index < scrolls.size(); ++index) {
        SCOPED_TRACE(index);
        QJsonObject const& arguments = scrolls[index].arguments;
        EXPECT_EQ(arguments.value("phase"_L1).toString(), QLatin1StringView(expected[index].phase));
        EXPECT_EQ(arguments.value("wheel_steps"_L1).toInteger(), expected[index].wheel_steps);
        EXPECT_EQ(arguments.value("total_steps"_L1).toDouble(), expected[index].total_steps);
        EXPECT_EQ(arguments.value("gesture_id"_L1).toString(), gesture_id);
        EXPECT_EQ(arguments.value("session_id"_L1).toString(), followed_session);
        // Generations, surface and epoch travel as decimal strings, which keep every digit, while
        // a JSON number held as a double is exact only up to 2^53. Step counts and sizes are plain
        // numbers.
        EXPECT_EQ(arguments.value("follow_generation"_L1).toString(), u"1"_s);
        EXPECT_EQ(arguments.value("runtime_generation"_L1).toString(), u"3"_s);
        EXPECT_EQ(arguments.value("surface_id"_L1).toString(), u"5"_s) << "the gesture's surface";
        EXPECT_EQ(arguments.value("ownership_epoch"_L1).toString(),
            QString::number(began.ownership_epoch));
        EXPECT_EQ(arguments.value("logical_width"_L1).toInteger(), began.logical_width);
        // `began` left presentation_rows at its default, so the member is absent rather than sent
        // as zero.
        EXPECT_FALSE(arguments.contains("presentation"_L1));
    }
    qsizetype interruptions = 0;
    for (corvantic::testing::Logged_message const& message : recorder.messages()) {
        if (message.text.startsWith(u"CORVANTIC_COMPANION_TERMINAL_SCROLL"_s)) {
            ++interruptions;
            // The line carries the session's diagnostic tag, not its identity.
            EXPECT_EQ(message.text,
                u"CORVANTIC_COMPANION_TERMINAL_SCROLL side=mobile milestone=interrupted session=%1 cause=canvas_changed"_s
                    .arg(corvantic::companion::diagnostic_identity_tag(followed_session)));
        }
    }
    // One changed canvas gives one line, even though several updates came before it.
    EXPECT_EQ(interruptions, 1);
    QLoggingCategory::setFilterRules(QString());

    // A new gesture on the new surface carries its presentation rows; a plain end logs nothing.
    Terminal_viewport_scroll_target presented = target();
    presented.presentation_rows = 24;
    corvantic::testing::Message_recorder const quiet;
    ASSERT_TRUE(transport->begin_terminal_viewport_scroll(presented));
    transport->end_terminal_viewport_scroll();
    // The five earlier requests plus this gesture's begin and end. The peer's list is never
    // cleared, so the new ones are at index 5 and 6.
    QList<Request_message> const second = requests_of(u"terminal.viewport.scroll"_s, 7);
    ASSERT_EQ(second.size(), 7);
    EXPECT_EQ(second[6].arguments.value("phase"_L1).toString(), u"end"_s);
    EXPECT_EQ(second[6].arguments.value("surface_id"_L1).toString(), u"6"_s);
    EXPECT_EQ(second[6].arguments.value("presentation"_L1).toObject(),
        (QJsonObject { { "version"_L1, 1 }, { "rows"_L1, 24 } }));
    // Each gesture has its own id, so the desktop can tell this end from the first one.
    EXPECT_NE(second[6].arguments.value("gesture_id"_L1).toString(), gesture_id);
    EXPECT_FALSE(transport->submit_terminal_viewport_scroll(presented, 1)) << "the gesture ended";
    for (corvantic::testing::Logged_message const& message : quiet.messages())
        EXPECT_FALSE(message.text.startsWith(u"CORVANTIC_COMPANION_TERMINAL_SCROLL"_s));
}

// Each case spoils a single field of a target that would otherwise be accepted, so a refusal can
// be traced to that field.
TEST_F(Transport_terminal, a_gesture_needs_the_presented_canvas_and_connection)
{
    struct Case {
        char const* name;
        std::function<void(Terminal_viewport_scroll_target&)> change;
    };
    QList<Case> const cases {
        { "another session", [](auto& t) { t.session_id = desktop_peer_identity(2, 1); } },
        { "another connection", [](auto& t) { ++t.connection_generation; } },
        { "another follow", [](auto& t) { ++t.follow_generation; } },
        { "another runtime", [](auto& t) { ++t.runtime_generation; } },
        { "another surface", [](auto& t) { ++t.surface_id; } },
    };
    // target() is read afresh in each round, so one case's change does not carry over to the next.
    for (Case const& test : cases) {
        Terminal_viewport_scroll_target changed = target();
        test.change(changed);
        EXPECT_FALSE(transport->begin_terminal_viewport_scroll(changed)) << test.name;
    }
    // A refusal must also be silent: returning false while a begin still went out would leave a
    // gesture open on the desktop.
    EXPECT_TRUE(requests_now(u"terminal.viewport.scroll"_s).isEmpty());
}

// A request goes out when its arguments differ from the last ones sent and the rows fit the
// canvas. Of the seven calls here three pass, which gives 409, 0 and 7.
TEST_F(Transport_terminal, presentation_rows_fit_the_canvas_and_are_asked_once)
{
    auto const rows_sent = [&] {
        QList<qint64> rows;
        for (Request_message const& request : requests_now(u"terminal.canvas.presentation"_s))
            rows.append(request.arguments.value("rows"_L1).toInteger());
        return rows;
    };
    // Waiting for the answer keeps the cases apart: with a request still in flight, a call that
    // sends nothing could be held back for that reason instead of the one under test.
    auto const settled = [&] {
        return run_until([&] { return !Access::presentation_in_flight(*transport); });
    };
    transport->request_terminal_canvas_presentation(409);
    ASSERT_EQ(requests_of(u"terminal.canvas.presentation"_s, 1).size(), 1);
    ASSERT_TRUE(settled());
    transport->request_terminal_canvas_presentation(409); // the same arguments again
    // The sample frame has 80 columns: 409 * 80 = 32,720 is accepted and 410 * 80 = 32,800 is not.
    transport->request_terminal_canvas_presentation(410); // 80 columns hold 409 rows
    transport->request_terminal_canvas_presentation(-1); // ignored
    transport->request_terminal_canvas_presentation(0);
    // Only the zero adds a request to the first 409. Zero is a valid value, unlike -1.
    ASSERT_EQ(requests_of(u"terminal.canvas.presentation"_s, 2).size(), 2);
    ASSERT_TRUE(settled());
    // Zero was the last value sent, so this repeat is dropped and the 7 becomes the third request.
    transport->request_terminal_canvas_presentation(0);
    transport->request_terminal_canvas_presentation(7);
    ASSERT_EQ(requests_of(u"terminal.canvas.presentation"_s, 3).size(), 3);
    EXPECT_EQ(rows_sent(), (QList<qint64> { 409, 0, 7 }));

    Request_message const last = requests_now(u"terminal.canvas.presentation"_s).last();
    // Comparing the whole object also catches a member too many, which checks of single values
    // would miss.
    EXPECT_EQ(last.arguments,
        (QJsonObject { { "version"_L1, 1 }, { "session_id"_L1, followed_session },
            { "follow_generation"_L1, u"1"_s }, { "runtime_generation"_L1, u"3"_s },
            { "surface_id"_L1, u"5"_s }, { "rows"_L1, 7 } }));

    // A new canvas is presented the same rows; its arguments differ, so they go again.
    ASSERT_TRUE(settled());
    // The frame alone brings the fourth request, as no presentation call is made here.
    ASSERT_TRUE(send_canvas(3, 9));
    QList<Request_message> const again = requests_of(u"terminal.canvas.presentation"_s, 4);
    ASSERT_EQ(again.size(), 4);
    EXPECT_EQ(again[3].arguments.value("surface_id"_L1).toString(), u"9"_s);
}

TEST_F(Transport_terminal, refused_presentations_retry_after_growing_delays)
{
    peer->set_answer(u"terminal.canvas.presentation"_s,
        { Desktop_operation_answer::Kind::error, {},
            Response_error { u"target_unavailable"_s, u"Not now."_s } });
    transport->request_terminal_canvas_presentation(12);
    QList<int> delays;
    // The call above causes the first request; the second and third come from the retry timer
    // after 250 and 500 ms.
    for (qsizetype round = 1; round <= 3; ++round) {
        ASSERT_EQ(requests_of(u"terminal.canvas.presentation"_s, round).size(), round);
        // A positive delay means a retry is waiting; -1, checked at the end, means none is.
        ASSERT_TRUE(
            run_until([&] { return Access::terminal_presentation_retry_delay(*transport) > 0; }));
        delays.append(Access::terminal_presentation_retry_delay(*transport));
        // Nothing goes while the timer runs.
        transport->request_terminal_canvas_presentation(12);
        // Checked without running the event loop, so a request sent directly by the call is what
        // this would catch.
        EXPECT_EQ(requests_now(u"terminal.canvas.presentation"_s).size(), round);
    }
    // The delay doubles with each refusal in a row.
    EXPECT_EQ(delays, (QList<int> { 250, 500, 1'000 }));
    for (Request_message const& request : requests_now(u"terminal.canvas.presentation"_s))
        EXPECT_EQ(request.arguments.value("rows"_L1).toInteger(), 12);

    // Once taken, no retry waits.
    peer->set_answer(u"terminal.canvas.presentation"_s, {});
    // The answer was changed while the 1,000 ms wait was running, so the fourth request is the
    // first to be accepted.
    ASSERT_EQ(requests_of(u"terminal.canvas.presentation"_s, 4).size(), 4);
    ASSERT_TRUE(run_until([&] { return !Access::presentation_in_flight(*transport); }));
    EXPECT_EQ(Access::terminal_presentation_retry_delay(*transport), -1);
    EXPECT_FALSE(connection->closed());
}

using State = Terminal_viewport_return_to_tail_state;

// The answer a desktop gives to an accepted return to newest output on the fixture's canvas.
QJsonObject accepted_return(quint64 surface = 5)
{
    // Exactly these five members are valid, and the ids have to name the canvas the request was
    // made on: follow 1, runtime 3, surface 5 from SetUp.
    return { { "state"_L1, u"accepted"_s }, { "session_id"_L1, followed_session },
        { "follow_generation"_L1, u"1"_s }, { "runtime_generation"_L1, u"3"_s },
        { "surface_id"_L1, QString::number(surface) } };
}

// Confirmation takes two things, the desktop's answer and a newer frame, in either order. The
// first part sends the answer first, the second part the frame.
TEST_F(Transport_terminal, newest_output_is_confirmed_by_a_newer_tail_frame)
{
    peer->set_answer(u"terminal.viewport.return_to_tail"_s,
        { Desktop_operation_answer::Kind::result, accepted_return(), {} });
    ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
    // A second call while one is pending reports success but sends nothing; the count at the end
    // of this part is still 1.
    EXPECT_TRUE(transport->submit_terminal_viewport_return_to_tail()) << "the one pending";
    QList<Request_message> const sent = requests_of(u"terminal.viewport.return_to_tail"_s, 1);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].arguments,
        (QJsonObject { { "session_id"_L1, followed_session }, { "follow_generation"_L1, u"1"_s },
            { "runtime_generation"_L1, u"3"_s }, { "surface_id"_L1, u"5"_s } }));
    ASSERT_TRUE(newest_reaches(State::awaiting_frame));
    // Same runtime and surface as before; the higher revision makes this frame the confirming one.
    ASSERT_TRUE(send_canvas(3, 5));
    ASSERT_TRUE(newest_reaches(State::confirmed));
    EXPECT_EQ(newest_states(),
        (QList<State> { State::awaiting_response, State::awaiting_frame, State::confirmed }));
    EXPECT_EQ(requests_now(u"terminal.viewport.return_to_tail"_s).size(), 1);

    // A tail frame before the answer: the answer confirms at once.
    newest.clear();
    // The peer now leaves the request unanswered, so the test can put the frame ahead of the
    // answer and then write the answer by hand.
    peer->set_answer(
        u"terminal.viewport.return_to_tail"_s, { Desktop_operation_answer::Kind::none, {}, {} });
    ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
    Request_message const second = requests_of(u"terminal.viewport.return_to_tail"_s, 2).last();
    ASSERT_TRUE(send_canvas(3, 5));
    corvantic::companion::Response_message answer;
    // The answer finds its request by this id, so it is taken from what the peer received.
    answer.request_id = second.request_id;
    answer.ok = true;
    answer.result = accepted_return();
    ASSERT_TRUE(connection->send_response(answer));
    ASSERT_TRUE(newest_reaches(State::confirmed));
    // The frame is already there when the answer comes, so awaiting_frame is skipped.
    EXPECT_EQ(newest_states(), (QList<State> { State::awaiting_response, State::confirmed }));

    // A scroll update retires a pending one.
    newest.clear();
    // The peer still gives no answer, so this request stays pending until the scroll overtakes it.
    ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
    ASSERT_TRUE(transport->begin_terminal_viewport_scroll(target()));
    ASSERT_TRUE(transport->submit_terminal_viewport_scroll(target(), -3));
    // Checked without waiting: the retirement has to be published inside the calls above, not on a
    // later turn of the event loop.
    EXPECT_EQ(newest_states(), (QList<State> { State::awaiting_response, State::retired }));
    EXPECT_FALSE(connection->closed());
}

// The error code decides the state: return_to_tail_indeterminate leaves the outcome open,
// target_unavailable is a plain refusal. In both cases the desktop's message is passed on
// unchanged.
TEST_F(Transport_terminal, refused_returns_to_newest_output)
{
    struct Case {
        char const* name;
        Response_error error;
        State state;
        QString message;
    };
    QList<Case> const cases {
        { "indeterminate", { u"return_to_tail_indeterminate"_s, u"Unknown."_s },
            State::indeterminate, u"Unknown."_s },
        { "rejected", { u"target_unavailable"_s, u"No terminal."_s }, State::rejected,
            u"No terminal."_s },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        // Emptied so that newest_reaches() cannot be met by the previous case's last state.
        newest.clear();
        peer->set_answer(u"terminal.viewport.return_to_tail"_s,
            { Desktop_operation_answer::Kind::error, {}, test.error });
        // That the second case is accepted also shows that a refused request does not stay
        // pending.
        ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
        ASSERT_TRUE(newest_reaches(test.state));
        EXPECT_EQ(newest.back().message, test.message);
    }
    EXPECT_FALSE(connection->closed());
}

TEST_F(Transport_terminal, an_accepted_return_with_a_sixth_member_closes)
{
    // One member beyond the five makes the answer invalid. Unlike a refusal, this ends the
    // connection, and the published message is the transport's own.
    QJsonObject extra = accepted_return();
    extra.insert("revision"_L1, u"4"_s);
    peer->set_answer(u"terminal.viewport.return_to_tail"_s,
        { Desktop_operation_answer::Kind::result, extra, {} });
    ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
    ASSERT_TRUE(newest_reaches(State::indeterminate));
    EXPECT_EQ(newest.back().message, u"The desktop returned an invalid return-to-newest result."_s);
    EXPECT_TRUE(run_until([&] { return connection->closed(); }));
}

class Transport_terminal_deadline : public Transport_terminal {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which copies the value into the settings when it
        // makes the transport.
        return_to_tail_timeout_ms = 300;
        Transport_terminal::SetUp();
    }
};

TEST_F(Transport_terminal_deadline, newest_output_unconfirmed_in_time_is_indeterminate)
{
    peer->set_answer(u"terminal.viewport.return_to_tail"_s,
        { Desktop_operation_answer::Kind::result, accepted_return(), {} });
    // The desktop accepts, but the test sends no further canvas. The request therefore waits in
    // awaiting_frame until the 300 ms are over, and the connection survives.
    ASSERT_TRUE(transport->submit_terminal_viewport_return_to_tail());
    ASSERT_TRUE(newest_reaches(State::indeterminate));
    EXPECT_EQ(newest.back().message, u"Newest output could not be confirmed."_s);
    EXPECT_EQ(newest_states(),
        (QList<State> { State::awaiting_response, State::awaiting_frame, State::indeterminate }));
    EXPECT_FALSE(connection->closed());
}

// The notices are compared word for word, so a new wording in the transport has to be repeated
// here. This one also answers an unknown intent.
QString const out_of_range = u"The terminal viewport is outside the supported sizing range."_s;
QString const sizing_changed =
    u"Terminal sizing changed. The pending viewport request was cancelled."_s;

// The epoch has to fit the intent: a claim or release made in epoch 5 is answered with 6, a resize
// with the epoch it was made in.
Desktop_operation_answer epoch_answer(quint64 epoch)
{
    return { Desktop_operation_answer::Kind::result,
        QJsonObject { { "ownership_epoch"_L1, QString::number(epoch) } }, {} };
}

// Follows one ownership from start to end: the claim moves epoch 5 to 6, the resize stays in 6 and
// the release moves on to 7.
TEST_F(Transport_terminal, sizing_takes_viewports_in_range_and_claims_the_next_epoch)
{
    struct Size {
        int width;
        int height;
    };
    // Each size is one step outside one limit, so widths from 13 to 4,096 and heights from 1 to
    // 4,096 are accepted.
    for (Size const size :
        { Size { 12, 1 }, Size { 4'097, 1 }, Size { 13, 0 }, Size { 13, 4'097 } })
        EXPECT_FALSE(
            transport->submit_terminal_viewport_sizing(u"claim"_s, size.width, size.height))
            << size.width << "x" << size.height;
    // Four refusals, four notices: each refused call reports once.
    EXPECT_EQ(log->notices, QStringList(4, out_of_range));
    EXPECT_FALSE(transport->submit_terminal_viewport_sizing(u"grow"_s, 80, 24));
    EXPECT_EQ(log->notices.back(), out_of_range);

    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(6));
    // The smallest size allowed. The largest, 4,096 by 4,096, is used by the resize below.
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"claim"_s, 13, 1));
    EXPECT_FALSE(transport->submit_terminal_viewport_sizing(u"claim"_s, 20, 5))
        << "a claim waits for the last one";
    QList<Request_message> sent = requests_of(u"terminal.viewport.sizing"_s, 1);
    ASSERT_EQ(sent.size(), 1);
    // The request names the epoch the phone has seen, 5, not the one it hopes to get. The
    // desktop's answer then has to be 5 + 1 = 6.
    EXPECT_EQ(sent[0].arguments,
        (QJsonObject { { "intent"_L1, u"claim"_s }, { "session_id"_L1, followed_session },
            { "follow_generation"_L1, u"1"_s }, { "runtime_generation"_L1, u"3"_s },
            { "surface_id"_L1, u"5"_s }, { "expected_ownership_epoch"_L1, u"5"_s },
            { "logical_width"_L1, 13 }, { "logical_height"_L1, 1 } }));
    // The canvas of the new epoch confirms it; resizing to the claimed size sends nothing.
    ASSERT_TRUE(send_canvas(3, 5, 6));
    EXPECT_TRUE(transport->submit_terminal_viewport_sizing(u"resize"_s, 13, 1));
    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(6));
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"resize"_s, 4'096, 4'096));
    sent = requests_of(u"terminal.viewport.sizing"_s, 2);
    // The resize to 13 by 1 returned true without sending; had it sent, there would be three
    // requests here.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].arguments.value("intent"_L1).toString(), u"resize"_s);
    EXPECT_EQ(sent[1].arguments.value("expected_ownership_epoch"_L1).toString(), u"6"_s);
    EXPECT_EQ(sent[1].arguments.value("logical_width"_L1).toInteger(), 4'096);
    ASSERT_TRUE(send_canvas(3, 5, 6));

    // A release goes out for the next epoch and clears everything once answered.
    QStringList const before = log->notices;
    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(7));
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"release"_s, 80, 24));
    sent = requests_of(u"terminal.viewport.sizing"_s, 3);
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[2].arguments.value("intent"_L1).toString(), u"release"_s);
    ASSERT_TRUE(send_canvas(3, 5, 7, Terminal_sizing_authority::desktop));
    // Neither the desktop nor another companion taking over raises the notice about changed
    // sizing, because after the release there is nothing of this phone's left to cancel.
    ASSERT_TRUE(send_canvas(3, 5, 9, Terminal_sizing_authority::other_companion));
    EXPECT_EQ(log->notices, before) << "no sizing notices after a release";
    // The size is valid; the resize is refused because this phone no longer owns the sizing, which
    // is why the notice is a different one.
    EXPECT_FALSE(transport->submit_terminal_viewport_sizing(u"resize"_s, 80, 24));
    EXPECT_EQ(
        log->notices.back(), u"Terminal sizing ownership changed. Wait for refresh and retry."_s);
    EXPECT_FALSE(connection->closed());
}

TEST_F(Transport_terminal, a_claim_answered_with_another_epoch_closes)
{
    // The claim is made in epoch 5, so 6 is the one acceptable answer. A 7 breaks the protocol and
    // closes the connection instead of raising a notice.
    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(7));
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"claim"_s, 80, 24));
    EXPECT_TRUE(run_until([&] { return connection->closed(); }));
}

TEST_F(Transport_terminal, another_owner_cancels_what_this_companion_asked)
{
    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(6));
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"claim"_s, 80, 24));
    ASSERT_EQ(requests_of(u"terminal.viewport.sizing"_s, 1).size(), 1);
    ASSERT_TRUE(send_canvas(3, 5, 6));
    // The first frame shows the claimed epoch 6 under this companion; the next moves to 7 under
    // another owner. The notice comes even though the claim's own epoch had already been
    // published.
    ASSERT_TRUE(send_canvas(3, 5, 7, Terminal_sizing_authority::other_companion));
    ASSERT_TRUE(run_until([&] { return log->notices.contains(sizing_changed); }));
    // Nothing is left to reconcile: later canvases raise no notice.
    ASSERT_TRUE(send_canvas(3, 5, 8, Terminal_sizing_authority::desktop));
    // An exact list, so a second notice for epoch 8 would fail as well.
    EXPECT_EQ(log->notices, QStringList { sizing_changed });
}

class Transport_terminal_sizing_deadline : public Transport_terminal {
protected:
    void SetUp() override
    {
        // Set before the base SetUp for the same reason as in the other deadline fixture.
        sizing_timeout_ms = 300;
        Transport_terminal::SetUp();
    }
};

// The claim is answered in time, but no canvas of epoch 6 follows. The answer alone does not
// confirm it, so after 300 ms the transport gives up waiting and follows the session again.
TEST_F(Transport_terminal_sizing_deadline, an_unconfirmed_claim_refollows_and_ends_the_gesture)
{
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    corvantic::testing::Message_recorder const recorder;
    peer->set_answer(u"terminal.viewport.sizing"_s, epoch_answer(6));
    // Opened first so that the refresh finds a gesture it has to end.
    ASSERT_TRUE(transport->begin_terminal_viewport_scroll(target()));
    ASSERT_TRUE(transport->submit_terminal_viewport_sizing(u"claim"_s, 80, 24));
    ASSERT_EQ(requests_of(u"terminal.viewport.sizing"_s, 1).size(), 1);
    EXPECT_FALSE(transport->submit_terminal_viewport_sizing(u"claim"_s, 80, 24))
        << "no claim while the last one's deadline runs";
    ASSERT_TRUE(run_until([&] {
        return log->notices.contains(
            u"Terminal sizing could not be confirmed. Refreshing the terminal state."_s);
    }));
    ASSERT_EQ(requests_of(u"session.follow"_s, 2).size(), 2) << "the session is followed again";
    // The desktop's gesture is closed before the canvas goes.
    QList<Request_message> const scrolls = requests_of(u"terminal.viewport.scroll"_s, 2);
    // The begin from above and an end that the test did not ask for.
    ASSERT_EQ(scrolls.size(), 2);
    EXPECT_EQ(scrolls[1].arguments.value("phase"_L1).toString(), u"end"_s);
    // Other debug messages are recorded too, so one line with this cause is enough.
    bool logged = false;
    for (corvantic::testing::Logged_message const& message : recorder.messages())
        logged = logged || message.text.endsWith(u"cause=sizing_refresh"_s);
    EXPECT_TRUE(logged);
    QLoggingCategory::setFilterRules(QString());

    // The refollow's canvas in the claimed epoch ends the refresh.
    ASSERT_TRUE(send_canvas(3, 5, 6, Terminal_sizing_authority::this_companion, 2));
    // Returns true without a new request, as the count below shows: the 80 by 24 of the
    // unconfirmed claim still counts as the current size once epoch 6 has appeared.
    EXPECT_TRUE(transport->submit_terminal_viewport_sizing(u"resize"_s, 80, 24))
        << "the claimed size again";
    EXPECT_EQ(requests_now(u"terminal.viewport.sizing"_s).size(), 1);
    EXPECT_FALSE(log->notices.contains(sizing_changed));
    EXPECT_FALSE(connection->closed());
}

} // namespace
} // namespace corvantic_mobile::testing
