// Typed input, taps and touch selections over a real pinned websocket to the scripted desktop
// peer: the outbox sends each typed item once and in order or holds it back for the person, and
// every click and selection gets exactly one answer.
#include "companion/canvas/terminal_mouse.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "mobile/src/detail/terminal_operation_rules.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;
using corvantic::companion::Request_message;
using corvantic::companion::Response_error;
using corvantic::companion::test::Desktop_mutation_script;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using kzr_terminal::Terminal_mouse_click_result;
using kzr_terminal::Terminal_touch_selection_action;
using kzr_terminal::Terminal_touch_selection_request;
using kzr_terminal::Terminal_touch_selection_result;
using kzr_terminal::Terminal_touch_selection_status;
using Access = Transport_test_access;
namespace canvas = corvantic::companion::canvas_samples;

// The seeded pairing is granted this one scope, and typed input, clicks and selections in these
// tests run under it.
QSet<QString> const phone_scope { u"terminal.input"_s };
// This is entry 0 of the peer's sample state: the snapshot test removes index 0 and expects input
// owned by this id to be reported as orphaned.
QString const session_a = desktop_peer_identity(1, 1);
QString const session_b = desktop_peer_identity(2, 1);

// Fills one kind of content and leaves the rest unset, because an item that carries two kinds is
// refused as invalid.
Terminal_input_item text_item(QString const& text)
{
    Terminal_input_item item;
    item.text = text;
    return item;
}

// Each 'p' takes one byte in the JSON, so the byte tests can steer the size of an encoded request
// exactly: a paste of n letters is n bytes plus the fixed text around it.
Terminal_input_item paste_item(qsizetype size)
{
    Terminal_input_item item;
    item.paste = QString(size, u'p');
    return item;
}

// The name is not checked here; the transport does that on submit, where "backspace" passes and
// "hyper" is refused.
Terminal_input_item key_item(QString const& key)
{
    Terminal_input_item item;
    item.key = key;
    return item;
}

// One operation is the unit the transport takes, refuses or merges, so several calls make several
// queue entries, unlike items_of, which puts its items into a single one.
Terminal_input_operation typed(QString const& text)
{
    return { { text_item(text) } };
}

// One-letter items keep the encoded size small, so the 256-item limit is reached long before the
// 32,768-byte one and each limit can be tested alone.
Terminal_input_operation items_of(qsizetype count)
{
    Terminal_input_operation operation;
    for (qsizetype index = 0; index < count; ++index)
        operation.items.append(text_item(u"k"_s));
    return operation;
}

// A script governs a single request and then the standing set_answer takes over again. Two
// requests that must both misbehave therefore need two scripts.
Desktop_mutation_script scripted(Desktop_mutation_script::Kind kind)
{
    Desktop_mutation_script script;
    script.kind = kind;
    return script;
}

// Expectations are built with the same encoder that gives the wire form, so they can be compared
// directly with the JSON the peer received.
QJsonObject item_object(Terminal_input_item const& item)
{
    return corvantic::terminal_input_item_object(item);
}

// Shared by the overlay on the canvas and by the selection requests, so that a request refers to
// the selection shown. Its 24 and 80 match the frame size used in send_canvas.
kzr_terminal::terminal_selection_source_t const selection_source { 7, 0, 1, 24, 80 };

// The row and generation values here must agree with selection(): that helper names the row { 1,
// 1, 0 } and generation 1, which are the first row and the generation built here.
kzr_terminal::Terminal_canvas_selection selection_overlay()
{
    kzr_terminal::Terminal_canvas_selection overlay;
    overlay.source = selection_source;
    // Row 0 becomes { 1, 1, 0 } and row 23 becomes { 24, 1, 0 }, one entry for each line of the
    // 24-line frame.
    for (int row = 0; row < 24; ++row)
        overlay.rows.push_back({ std::uint64_t(row + 1), 1, 0 });
    overlay.selection_generation = 1;
    return overlay;
}

// Gives a test a running transport that follows session A on runtime generation 3 and surface 5,
// with typed input available. Tests steer the peer through scripts and answers, then read the
// outcome from two sides: what the peer received or applied, and what the transport published into
// the lists below.
class Transport_input : public Transport_test {
protected:
    // The order matters: the peer gets its state and answers before the pairing is seeded, the
    // transport is built from that seed, signals are connected and the peer configured, and only
    // then does the transport start. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        Transport_test::SetUp();
        ASSERT_TRUE(m_peer_root.isValid());
        peer = std::make_unique<Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root.path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        for (qsizetype index = 0; index < peer->state.sessions.size(); ++index) {
            // toObject gives a copy, so the changed record has to be written back into the array
            // below.
            QJsonObject record = peer->state.sessions.at(index).toObject();
            // Insert replaces the whole list, leaving the session record with this single
            // capability. Typed input still becomes available at the end of SetUp.
            record.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
            peer->state.sessions[index] = record;
        }
        // These standing answers serve requests that have no script of their own. A test can
        // replace one at run time, and the new answer then applies to requests that arrive later.
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        peer->set_answer(u"terminal.canvas.presentation"_s, {});
        peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });
        click_answer(0);
        // The generation is one above the 1 that the overlay and the requests carry, so a test
        // that reads back 2 knows the value came from the desktop's answer.
        Terminal_touch_selection_result selected;
        selected.request_id = 1;
        selected.selection_generation = 2;
        peer->set_answer(u"terminal.selection"_s,
            { Desktop_operation_answer::Kind::command,
                { { u"selection"_s,
                    kzr_terminal::touch_selection_codec::encode_result(selected) } },
                {} });
        QString error;
        // The options come from the live peer, so it must be ready by now; on failure the optional
        // is empty and the error text says why.
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);

        Corvantic_mobile_transport_settings value = settings();
        value.locator_episode_maximum_rounds = 0;
        // Short delays let the tests that wait for a second or third connection finish quickly.
        value.reconnect_initial_delay_ms = 20;
        value.reconnect_maximum_delay_ms = 40;
        // Time stands still at 0 until a test moves clock_ms, which makes the 2,000 ms reveal
        // delay and the 5,000 ms click age exact instead of dependent on the machine.
        value.monotonic_clock = [this] { return clock_ms; };
        transport = make_transport(value);
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        // Connected before start, so the lists miss nothing the running transport publishes. The
        // context object is the receiver, which ends the connections when it is destroyed.
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const& canvas) { canvases.append(canvas); });
        QObject::connect(transport.get(), &T::terminal_input_pending_changed, &context,
            [this](
                Mirrored_terminal_input_pending const& published) { pending.append(published); });
        // Keeps the latest state alone, since tests ask whether input is available now and not how
        // it got there.
        QObject::connect(transport.get(), &T::operation_capabilities_changed, &context,
            [this](Mirrored_operation_capabilities const& published) { capabilities = published; });
        // Runs after the transport exists and before it connects, because an override reads the
        // transport's capabilities and changes what the peer will offer on the first connection.
        configure_peer();
        transport->select_session(session_a);
        transport->start();
        // Connections are counted from 1 over the life of the peer, so a test that loses this one
        // waits for 2, and after two cuts for 3.
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        // The first frame must wait for this request: send_canvas stamps the frame with the number
        // of follows seen so far.
        ASSERT_TRUE(run_until([&] { return follows() == 1; }));
        // Tests that come back to session A send 3 and 5 again to show the same terminal, or
        // change one of them to show that it moved on.
        ASSERT_TRUE(send_canvas(3, 5));
        // Without this wait a test's first submit could run before input is available and be
        // refused.
        ASSERT_TRUE(run_until([&] { return capabilities.terminal_input.available; }));
    }

    virtual void configure_peer() { }

    // The peer answers with the click's own request id plus the offset: 0 gives a matching result,
    // and 1 gives a result that names a different click.
    void click_answer(std::uint64_t request_id_offset)
    {
        peer->set_answer(u"terminal.mouse_click"_s,
            { Desktop_operation_answer::Kind::command,
                { { u"click"_s,
                    QJsonObject { { u"version"_s, 1 }, { u"request_id"_s, u"1"_s },
                        { u"status"_s, 0 }, { u"reason"_s, u""_s } } } },
                {}, request_id_offset });
    }

    // Follow requests answered so far: the peer numbers follows across its connections.
    [[nodiscard]] qsizetype follows() const
    {
        qsizetype count = 0;
        for (Desktop_peer_connection const* each : peer->connections()) {
            for (Request_message const& request : each->requests())
                count += request.operation == u"session.follow"_s ? 1 : 0;
        }
        return count;
    }

    // A frame of the selected session's follow on runtime generation `runtime` and surface
    // `surface`, with a mouse mapping and a selection overlay; true once it was published.
    [[nodiscard]] bool send_canvas(
        quint64 runtime, quint64 surface, QString const& session = session_a)
    {
        // A 24 by 80 frame, the size that the mouse mapping and the selection source repeat.
        corvantic::companion::Terminal_canvas_event_payload payload =
            canvas::sample_payload(canvas::full_sample_frame(24, 80));
        payload.session_id = session;
        // A frame has to carry the number of the current follow. After a reconnect or a change of
        // session, wait for follows() to rise before calling this, or the frame still carries the
        // old number.
        payload.generation = quint64(follows());
        payload.runtime_generation = runtime;
        payload.surface_id = surface;
        // Counts on across sessions and connections, so a later frame has a higher revision than
        // the ones before it.
        payload.revision = ++m_revision;
        // Kept in the fixture so that click() refers to exactly the mapping published last.
        // Reading content_extent relies on the sample frame having one.
        mouse_source = { 9, 1, payload.frame.content_generation, 24, 80,
            payload.frame.content_extent->scrollback_rows, 0 };
        payload.frame.mouse_input = corvantic::companion::Terminal_mouse_input { 1, mouse_source };
        payload.frame.selection = selection_overlay();
        // Taken before sending, so that an earlier canvas cannot satisfy the wait. A frame the
        // transport does not publish makes the call return false.
        qsizetype const published = canvases.size();
        return connection->send_canvas_frame(payload)
            && run_until([&] { return canvases.size() > published; });
    }

    // Describes the canvas published last, so at least one must exist; SetUp sees to that. The
    // connection generation is read from the transport at the moment of the call, so after a
    // reconnect send a new canvas first, or the two halves describe different connections.
    [[nodiscard]] Terminal_viewport_scroll_target target() const
    {
        Mirrored_terminal_canvas const& last = canvases.back();
        Terminal_viewport_scroll_target value;
        value.session_id = last.session_id;
        value.connection_generation = Access::generation(*transport);
        value.follow_generation = last.follow_generation;
        value.runtime_generation = last.runtime_generation;
        value.surface_id = last.surface_id;
        value.ownership_epoch = last.sizing_epoch;
        value.logical_width = last.logical_width;
        value.logical_height = last.logical_height;
        return value;
    }

    // Increments before use, so the first request of a test has id 101. The counter is shared with
    // selection(), and tests that check ids depend on the order of both.
    [[nodiscard]] kzr_terminal::terminal_mouse_click_request_t click()
    {
        return { ++m_request_id, mouse_source, 1, 1, 0, 2, 3 };
    }

    // Source, row and generation repeat the values of the published overlay, so the request fits
    // the selection on the canvas and a refusal comes from what the test changed.
    [[nodiscard]] Terminal_touch_selection_request selection(Terminal_touch_selection_action action)
    {
        Terminal_touch_selection_request request;
        request.request_id = ++m_request_id;
        request.gesture_id = u"gesture"_s;
        request.action = action;
        request.source = selection_source;
        request.row = { 1, 1, 0 };
        request.selection_generation = 1;
        return request;
    }

    // Returns whether the transport took the click; the result arrives later in clicks. An id is
    // used up even when the click is refused. Pass a receiver of your own to test what happens
    // when it is deleted.
    bool submit_click(QObject* receiver = nullptr)
    {
        return transport->submit_terminal_mouse_click(target(), click(),
            receiver ? receiver : &context,
            [this](Terminal_mouse_click_result const& result) { clicks.append(result); });
    }

    // Takes no target, unlike a click; the request carries just its selection source. The outcome
    // lands in selections, and a refused submit returns false.
    bool submit_selection(Terminal_touch_selection_action action, QObject* receiver = nullptr)
    {
        return transport->submit_terminal_selection(selection(action),
            receiver ? receiver : &context,
            [this](Terminal_touch_selection_result const& result) { selections.append(result); });
    }

    // Looks without waiting, and counts requests whose answer is held back or never comes. With no
    // connection given it covers closed connections too, which is how the tests prove that
    // something was not sent again.
    [[nodiscard]] QList<Request_message> requests_now(
        QString const& operation, Desktop_peer_connection const* on = nullptr) const
    {
        QList<Request_message> found;
        for (Desktop_peer_connection const* each : peer->connections()) {
            if (on && each != on)
                continue;
            for (Request_message const& request : each->requests()) {
                if (request.operation == operation)
                    found.append(request);
            }
        }
        return found;
    }

    // Waits for at least this many, so it cannot show that no further request follows; tests that
    // care check the exact count afterwards. On a timeout the message gives both numbers.
    [[nodiscard]] bool requests_reach(QString const& operation, qsizetype count)
    {
        bool const reached = run_until([&] { return requests_now(operation).size() >= count; });
        EXPECT_TRUE(reached) << operation.toStdString() << ": " << requests_now(operation).size()
                             << " of " << count;
        return reached;
    }

    // The "actions" of each "terminal.input" request, in order.
    [[nodiscard]] QList<QJsonArray> sent_actions() const
    {
        // There is one array per request, so operations that were merged show up as a single
        // longer array.
        QList<QJsonArray> actions;
        for (Request_message const& request : requests_now(u"terminal.input"_s))
            actions.append(request.arguments.value("actions"_L1).toArray());
        return actions;
    }

    // What the desktop applied of the typed input, in order.
    [[nodiscard]] QList<QJsonObject> applied() const
    {
        // Differs from sent_actions when a request is repeated: an input sent twice after a cut
        // still appears here once.
        QList<QJsonObject> items;
        for (auto const& each : peer->applied_input())
            items.append(each.item);
        return items;
    }

    // Before the first publication this gives the same empty value as a cleared queue, so
    // comparing with a default object means that nothing is shown.
    [[nodiscard]] Mirrored_terminal_input_pending last_pending() const
    {
        return pending.isEmpty() ? Mirrored_terminal_input_pending {} : pending.back();
    }

    // The next "terminal.input" is applied, and its answer waits for release.
    void hold_next_input()
    {
        // The peer settles the held answer when the request arrives. Tests use this by changing
        // the standing answer before release, which then affects the next request and not the held
        // one.
        peer->script_mutation(u"terminal.input"_s, scripted(Desktop_mutation_script::Kind::hold));
    }

    // Waits until the peer really holds an answer, since releasing too early would release
    // nothing. It works on connection, which a test must point at the new connection after a
    // reconnect.
    bool release()
    {
        return run_until([&] { return connection->held_answers() > 0; })
            && connection->release_held_answers();
    }

    // Declared before the transport, whose clock callback reads it, so it is destroyed after the
    // transport. The same order keeps the peer alive longer than the transport connected to it.
    qint64 clock_ms = 0;
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    // Not owned; it comes from the peer. After a cut or a switch of desktop it has to be set again
    // before send_canvas or release is used.
    Desktop_peer_connection* connection = nullptr;
    // Default receiver for signals and results. It is destroyed before the transport, so nothing
    // the transport emits while being torn down reaches the lists.
    QObject context;
    QList<Mirrored_terminal_canvas> canvases;
    QList<Mirrored_terminal_input_pending> pending;
    Mirrored_operation_capabilities capabilities;
    QList<Terminal_mouse_click_result> clicks;
    QList<Terminal_touch_selection_result> selections;
    // Written by send_canvas and read by click(), so a click made after a new canvas uses the new
    // mapping.
    kzr_terminal::terminal_mouse_source_t mouse_source;

private:
    QTemporaryDir m_peer_root;
    quint64 m_revision = 10;
    std::uint64_t m_request_id = 100;
};

// Input

TEST_F(Transport_input, operations_are_taken_up_to_256_items_and_32768_bytes)
{
    // A null notice means that nothing may be shown to the person, which holds for the accepted
    // operations and also for some refusals.
    struct Case {
        char const* name;
        Terminal_input_operation operation;
        bool taken;
        char const* notice;
    };
    // [{"paste":"…"},{"paste":"…"}]: 27 bytes around the two pastes.
    Terminal_input_operation exact { { paste_item(24'576), paste_item(32'768 - 27 - 24'576) } };
    // One byte more than the operation above: 27 + 24,576 + 8,165 is 32,768, and a second paste of
    // 8,166 makes 32,769.
    Terminal_input_operation over { { paste_item(24'576), paste_item(32'769 - 27 - 24'576) } };
    // Checks the sums against the real encoder, so that a change in its output fails here and not
    // as a puzzling refusal further down.
    ASSERT_EQ(detail::terminal_input_actions_json(exact.items).size(), 32'768);
    ASSERT_EQ(detail::terminal_input_actions_json(over.items).size(), 32'769);
    // An empty operation and one of 257 items are refused silently, while an invalid item or an
    // oversized array brings a notice. The refused cases come first and must leave nothing in the
    // queue.
    Case const cases[] {
        { "no items", {}, false, nullptr },
        { "257 items", items_of(257), false, nullptr },
        { "an item of two kinds", { { [] {
             Terminal_input_item item = text_item(u"a"_s);
             item.key = u"enter"_s;
             return item;
         }() } },
            false, "This terminal input operation is too large or invalid." },
        { "an unknown key", { { key_item(u"hyper"_s) } }, false,
            "This terminal input operation is too large or invalid." },
        { "32,769 bytes", over, false,
            "This terminal input operation is too large to send whole." },
        { "32,768 bytes", exact, true, nullptr },
        { "256 items", items_of(256), true, nullptr },
    };
    qsizetype sent = 0;
    for (Case const& each : cases) {
        SCOPED_TRACE(each.name);
        // Drops the notices of the previous case, so the comparison sees this case alone.
        log->clear();
        EXPECT_EQ(transport->submit_terminal_input(each.operation), each.taken);
        EXPECT_EQ(log->notices,
            each.notice ? QStringList { QString::fromLatin1(each.notice) } : QStringList {});
        if (each.taken) {
            ++sent;
            ASSERT_TRUE(requests_reach(u"terminal.input"_s, sent));
            // The queue has to be empty before the next case: two pastes still waiting plus 256
            // items would be 258, over the limit on waiting items.
            ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
        }
    }
    // Two pastes and 256 letters arrived; no part of a refused operation did.
    EXPECT_EQ(applied().size(), 2 + 256);
}

TEST_F(Transport_input, with_250_items_waiting_7_more_are_refused_and_6_taken)
{
    // The desktop stays silent, so the 250 items remain unconfirmed. Items in flight count towards
    // the limit just like queued ones.
    peer->script_mutation(u"terminal.input"_s, scripted(Desktop_mutation_script::Kind::none));
    ASSERT_TRUE(transport->submit_terminal_input(items_of(250)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // 250 + 7 is 257, one over the limit, and the operation is refused whole instead of being cut
    // to the 6 that would fit.
    EXPECT_FALSE(transport->submit_terminal_input(items_of(7)));
    EXPECT_EQ(log->notices,
        QStringList { u"Too much typed input is waiting for the desktop to confirm it."_s });
    // 250 + 6 is exactly 256, which also shows that the refused 7 took up no room.
    EXPECT_TRUE(transport->submit_terminal_input(items_of(6)));
    EXPECT_EQ(last_pending().items.size(), 256);
    // With the queue full even a single item is turned away.
    EXPECT_FALSE(transport->submit_terminal_input(typed(u"x"_s)));
}

TEST_F(Transport_input, waiting_operations_merge_into_one_request_within_32768_bytes)
{
    // Holding the first answer keeps "a" in flight, so that the operations submitted next gather
    // behind it and can merge.
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // Behind the one in flight: b, c and the first paste merge; the second paste would make the
    // array 32,769 bytes long.
    Terminal_input_item const first_paste = paste_item(24'576);
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"c"_s)));
    ASSERT_TRUE(transport->submit_terminal_input({ { first_paste } }));
    qsizetype const merged =
        detail::terminal_input_actions_json({ text_item(u"b"_s), text_item(u"c"_s), first_paste })
            .size();
    // Chosen to overshoot by one byte. Alone, this paste encodes to its length plus 14; joining
    // two arrays trades a closing and an opening bracket for one comma, which saves a byte. So
    // merged + (32,756 - merged) + 14 - 1 is 32,769.
    Terminal_input_item const second_paste = paste_item(32'756 - merged);
    ASSERT_EQ(merged + detail::terminal_input_actions_json({ second_paste }).size() - 1, 32'769);
    ASSERT_TRUE(transport->submit_terminal_input({ { second_paste } }));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"d"_s)));
    // "a" in flight, then "b", "c", the first paste, the second paste and "d": merging affects the
    // requests and not the items shown.
    EXPECT_EQ(last_pending().items.size(), 6);
    ASSERT_TRUE(release());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 3));
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
    // The split falls between operations: the second paste moves whole into the third request,
    // where "d" still fits behind it.
    QList<QJsonArray> const expected {
        { item_object(text_item(u"a"_s)) },
        { item_object(text_item(u"b"_s)), item_object(text_item(u"c"_s)),
            item_object(first_paste) },
        { item_object(second_paste), item_object(text_item(u"d"_s)) },
    };
    EXPECT_EQ(sent_actions(), expected);
    QList<QJsonObject> all;
    for (QJsonArray const& request : expected) {
        for (QJsonValue const& item : request)
            all.append(item.toObject());
    }
    EXPECT_EQ(applied(), all);
    QList<std::uint64_t> sequences;
    for (auto const& each : peer->applied_input())
        sequences.append(each.sequence);
    // One sequence number covers a request: 1 for "a", 2 for the three merged items, 3 for the
    // last two.
    EXPECT_EQ(sequences, (QList<std::uint64_t> { 1, 2, 2, 2, 3, 3 }));
}

TEST_F(Transport_input, unconfirmed_input_shows_once_the_reveal_delay_has_passed)
{
    // No answer ever comes, so the input stays unconfirmed while the test moves the clock.
    peer->script_mutation(u"terminal.input"_s, scripted(Desktop_mutation_script::Kind::none));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_FALSE(pending.isEmpty());
    EXPECT_FALSE(last_pending().visible);
    // The wait counts from "a", submitted at 0, and no time has passed yet.
    EXPECT_EQ(Access::terminal_input_reveal_delay(*transport), 2'000);
    clock_ms = 1'999;
    // Typing again does not restart the wait: at 1,999 ms there is 1 ms left, measured from "a"
    // and not from "b".
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    EXPECT_FALSE(last_pending().visible);
    EXPECT_EQ(Access::terminal_input_reveal_delay(*transport), 1);
    clock_ms = 2'000;
    // The clock alone changes nothing; running the event loop gives the transport the chance to
    // reveal the input.
    ASSERT_TRUE(run_until([&] { return last_pending().visible; }));
    // Visible is not the same as preserved: this input is merely slow, and the transport has not
    // stopped it for the person to decide.
    EXPECT_FALSE(last_pending().preserved);
    EXPECT_EQ(last_pending().items,
        (QList<Terminal_input_item> { text_item(u"a"_s), text_item(u"b"_s) }));
    // A value of -1 means that no reveal is pending any more.
    EXPECT_EQ(Access::terminal_input_reveal_delay(*transport), -1);
}

TEST_F(Transport_input, input_of_another_session_is_retained_and_sent_only_after_resume)
{
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // Queued behind "a" and not yet sent, so it is the part that the change of session has to set
    // aside.
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    transport->select_session(session_b);
    // The answer for session A arrives while B is selected and still confirms "a", which is why
    // "b" alone is left over later.
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return applied().size() == 1; }));
    ASSERT_TRUE(run_until([&] { return follows() == 2; }));
    // Session B needs a canvas of its own before it takes typing; its runtime and surface differ
    // from those of A.
    ASSERT_TRUE(send_canvas(4, 1, session_b));
    // A's input is kept aside; B takes typing of its own meanwhile.
    EXPECT_EQ(last_pending(), Mirrored_terminal_input_pending {});
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"z"_s)));
    ASSERT_TRUE(run_until([&] { return applied().size() == 2; }));
    EXPECT_EQ(requests_now(u"terminal.input"_s).back().arguments.value("session_id"_L1), session_b);

    transport->select_session(session_a);
    ASSERT_TRUE(run_until([&] { return follows() == 3; }));
    // Returns to the very terminal "b" was typed for, runtime generation 3 and surface 5.
    ASSERT_TRUE(send_canvas(3, 5));
    Mirrored_terminal_input_pending const restored = last_pending();
    EXPECT_EQ(restored.owner_session_id, session_a);
    EXPECT_EQ(restored.items, QList<Terminal_input_item> { text_item(u"b"_s) });
    EXPECT_TRUE(restored.preserved);
    EXPECT_TRUE(restored.visible);
    EXPECT_TRUE(restored.resumable);
    EXPECT_TRUE(restored.owned_by_selected_session);
    // The two requests are "a" and "z". Coming back to session A makes "b" resumable but does not
    // send it.
    EXPECT_EQ(requests_now(u"terminal.input"_s).size(), 2);

    ASSERT_TRUE(transport->resume_terminal_input());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 3));
    ASSERT_TRUE(run_until([&] { return applied().size() == 3; }));
    // The desktop sees "b" last although it was typed before "z", because it waited for the
    // resume.
    EXPECT_EQ(applied(),
        (QList<QJsonObject> { item_object(text_item(u"a"_s)), item_object(text_item(u"z"_s)),
            item_object(text_item(u"b"_s)) }));
    EXPECT_EQ(requests_now(u"terminal.input"_s).back().arguments.value("session_id"_L1), session_a);
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
}

TEST_F(Transport_input, input_stays_with_its_desktop_across_a_change_of_desktop)
{
    // This refusal preserves the input instead of dropping it, and the peer applies nothing.
    peer->set_answer(u"terminal.input"_s,
        { Desktop_operation_answer::Kind::error, {},
            { u"terminal_generation_changed"_s, u"The terminal moved on."_s } });
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(run_until([&] { return last_pending().preserved; }));
    // Restored before the switch, so that the resume at the end succeeds.
    peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });

    seed(2);
    ASSERT_TRUE(transport->select_paired_desktop(desktop_id(2)));
    // The other desktop must not show input that belongs to the first one.
    EXPECT_EQ(last_pending(), Mirrored_terminal_input_pending {});
    ASSERT_TRUE(transport->select_paired_desktop(peer->installation_id()));
    // No session is selected yet: the desktop's retained input shows, to be discarded only.
    Mirrored_terminal_input_pending const shown = last_pending();
    EXPECT_EQ(shown.owner_session_id, session_a);
    EXPECT_EQ(shown.items, QList<Terminal_input_item> { text_item(u"a"_s) });
    EXPECT_TRUE(shown.visible);
    EXPECT_TRUE(shown.preserved);
    EXPECT_TRUE(shown.discardable);
    EXPECT_FALSE(shown.resumable);
    EXPECT_FALSE(shown.owned_by_selected_session);

    // Switching back opened a new connection to the same peer, so the fixture's pointer has to
    // follow it.
    connection = peer->wait_for_connection(2);
    ASSERT_NE(connection, nullptr);
    transport->select_session(session_a);
    ASSERT_TRUE(run_until([&] { return follows() == 2; }));
    // Resuming needs the owner session selected and its canvas shown; before that the input could
    // just be discarded.
    ASSERT_TRUE(send_canvas(3, 5));
    EXPECT_TRUE(last_pending().resumable);
    EXPECT_TRUE(last_pending().owned_by_selected_session);
    ASSERT_TRUE(transport->resume_terminal_input());
    ASSERT_TRUE(run_until([&] { return applied().size() == 1; }));
    EXPECT_EQ(applied(), QList<QJsonObject> { item_object(text_item(u"a"_s)) });
}

TEST_F(Transport_input, a_rejected_entry_is_dropped_and_the_next_one_goes)
{
    // Together with the hold below, this fixes a refusal for "a" that is delivered when the test
    // releases it.
    peer->set_answer(u"terminal.input"_s,
        { Desktop_operation_answer::Kind::error, {},
            { u"terminal_input_rejected"_s, u"The terminal refused it."_s } });
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // "a" has already been answered with the refusal, so this success applies to "b".
    peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    ASSERT_TRUE(release());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 2));
    ASSERT_TRUE(run_until([&] { return applied().size() == 1; }));
    // Unlike an indeterminate or outdated input, a rejected one is gone for good and does not stop
    // the entry behind it; the person gets a single notice.
    EXPECT_EQ(applied(), QList<QJsonObject> { item_object(text_item(u"b"_s)) });
    EXPECT_EQ(log->notices, QStringList { u"The desktop could not accept this terminal input."_s });
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
}

// An input the desktop cannot vouch for is held with everything behind it, visibly.
TEST_F(Transport_input, an_indeterminate_terminal_input_is_preserved_whole_until_resume)
{
    // The record checked below needs this category's debug output, so it is switched on while the
    // input is handled and reset afterwards.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    corvantic::testing::Message_recorder const recorder;
    peer->set_answer(u"terminal.input"_s,
        { Desktop_operation_answer::Kind::error, {},
            { u"terminal_input_indeterminate"_s, u"Unknown."_s } });
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return last_pending().preserved; }));
    QLoggingCategory::setFilterRules(QString());
    Mirrored_terminal_input_pending const held = last_pending();
    // "b" was never sent, but it is held as well: letting it overtake "a" would break the typing
    // order.
    EXPECT_EQ(held.items, (QList<Terminal_input_item> { text_item(u"a"_s), text_item(u"b"_s) }));
    EXPECT_TRUE(held.visible);
    EXPECT_TRUE(held.resumable);
    EXPECT_TRUE(held.discardable);
    // The one request is "a"; neither a repeat nor "b" went out without a resume.
    EXPECT_EQ(requests_now(u"terminal.input"_s).size(), 1);
    EXPECT_TRUE(log->notices.isEmpty());
    QStringList records;
    for (corvantic::testing::Logged_message const& message : recorder.messages()) {
        if (message.text.startsWith(u"CORVANTIC_COMPANION_TERMINAL_INPUT"_s))
            records.append(message.text);
    }
    // One record stands for the whole held queue, which is why it says two items and names the
    // cause once.
    EXPECT_EQ(records,
        QStringList { u"CORVANTIC_COMPANION_TERMINAL_INPUT side=companion milestone=preserved "
                      u"items=2 cause=terminal_input_indeterminate"_s });
    // Backspace cannot reach into the held entry alone, but edits the one behind it.
    ASSERT_TRUE(transport->submit_terminal_input_backspace());
    EXPECT_EQ(last_pending().items, QList<Terminal_input_item> { text_item(u"a"_s) });
    // What is left was already sent and may have reached the terminal, so it cannot be edited any
    // more.
    EXPECT_FALSE(transport->submit_terminal_input_backspace());

    ASSERT_TRUE(transport->resume_terminal_input());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 2));
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
    EXPECT_EQ(applied(), QList<QJsonObject> { item_object(text_item(u"a"_s)) });
}

TEST_F(Transport_input, backspace_edits_unsent_text_and_otherwise_sends_the_key)
{
    // A click in flight keeps typed input queued, so its last letter is still the phone's.
    peer->script_mutation(u"terminal.mouse_click"_s, scripted(Desktop_mutation_script::Kind::hold));
    // Typed input waits behind the click, so "q" below stays unsent and can still be edited.
    ASSERT_TRUE(submit_click());
    ASSERT_TRUE(requests_reach(u"terminal.mouse_click"_s, 1));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"q"_s)));
    EXPECT_EQ(last_pending().owner_session_id, session_a);
    ASSERT_TRUE(transport->submit_terminal_input_backspace());
    EXPECT_EQ(last_pending(), Mirrored_terminal_input_pending {}) << "the pin went with it";
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return clicks.size() == 1; }));

    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"x"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // The emoji is two UTF-16 units. One backspace must take both, leaving "a" and not half a
    // character.
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a\U0001F600"_s)));
    ASSERT_TRUE(transport->submit_terminal_input_backspace());
    EXPECT_EQ(last_pending().items,
        (QList<Terminal_input_item> { text_item(u"x"_s), text_item(u"a"_s) }));
    // Removing the last letter drops the whole entry. "x" is in flight and stays untouched.
    ASSERT_TRUE(transport->submit_terminal_input_backspace());
    EXPECT_EQ(last_pending().items, QList<Terminal_input_item> { text_item(u"x"_s) });

    // "b" and "c" travel merged; the backspace behind them is a key of its own.
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"c"_s)));
    // Scripted before the release, because answering "x" lets the merged request go out at once,
    // and that one has to be held too.
    hold_next_input();
    ASSERT_TRUE(release());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 2));
    // "b" and "c" are now in flight, so there is no unsent text to shorten and the backspace is
    // queued as a key press.
    ASSERT_TRUE(transport->submit_terminal_input_backspace());
    ASSERT_TRUE(release());
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 3));
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));
    EXPECT_EQ(applied(),
        (QList<QJsonObject> { item_object(text_item(u"x"_s)), item_object(text_item(u"b"_s)),
            item_object(text_item(u"c"_s)), item_object(key_item(u"backspace"_s)) }));
}

TEST_F(Transport_input, typing_is_refused_while_a_session_restart_is_under_way)
{
    // Stands in for a restart in progress, so the refusal can be tested without going through one.
    Access::hold_session_restart(*transport, true);
    EXPECT_FALSE(transport->submit_terminal_input(typed(u"a"_s)));
    Access::hold_session_restart(*transport, false);
    // Lifting the hold is enough: typing works again without a new connection or canvas.
    EXPECT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(run_until([&] { return applied().size() == 1; }));
}

TEST_F(Transport_input, a_restarted_desktop_leaves_the_input_preserved_without_a_notice)
{
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // The answer to "a" is still held, so the transport cannot know whether the desktop applied
    // it.
    peer->restart();
    Desktop_peer_connection* const second = peer->wait_for_connection(2);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(run_until([&] { return last_pending().preserved; }));
    EXPECT_EQ(last_pending().items, QList<Terminal_input_item> { text_item(u"a"_s) });
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
    // After a plain cut an input is retried once, but here the desktop itself restarted, so the
    // request is not repeated and waits for the person.
    EXPECT_EQ(requests_now(u"terminal.input"_s).size(), 1);
}

TEST_F(Transport_input, input_of_a_session_gone_from_the_snapshot_waits_to_be_discarded)
{
    hold_next_input();
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    ASSERT_TRUE(requests_reach(u"terminal.input"_s, 1));
    // Read before the session is removed, since the title must still be shown once the snapshot no
    // longer has it.
    QString const title = peer->state.sessions.at(0).toObject().value("title"_L1).toString();
    ASSERT_FALSE(title.isEmpty());
    // Removed before the connection closes, so the snapshot sent on the reconnect is the first one
    // without session A.
    peer->state.sessions.removeAt(0);
    connection->close(u"server_shutdown"_s);
    ASSERT_NE(peer->wait_for_connection(2), nullptr);
    ASSERT_TRUE(run_until([&] { return last_pending().owner_removed; }));
    Mirrored_terminal_input_pending const shown = last_pending();
    EXPECT_EQ(shown.owner_session_id, session_a);
    EXPECT_EQ(shown.owner_title, title);
    EXPECT_EQ(shown.items, QList<Terminal_input_item> { text_item(u"a"_s) });
    EXPECT_TRUE(shown.preserved);
    EXPECT_TRUE(shown.visible);
    EXPECT_TRUE(shown.discardable);
    // With its session gone there is nowhere to send the input, so discarding is the one way out.
    EXPECT_FALSE(shown.resumable);
    EXPECT_FALSE(transport->resume_terminal_input());
    EXPECT_EQ(requests_now(u"terminal.input"_s).size(), 1) << "never sent again by itself";
    transport->discard_terminal_input();
    EXPECT_EQ(last_pending(), Mirrored_terminal_input_pending {});
}

TEST_F(Transport_input, a_second_cut_ends_a_retried_input_quietly_and_the_queue_goes_on)
{
    // One script for the original request and one for its retry: in both cases the connection is
    // cut before the answer arrives.
    for (int cut = 0; cut < 2; ++cut)
        peer->script_mutation(
            u"terminal.input"_s, scripted(Desktop_mutation_script::Kind::apply_then_cut));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    // The first connection plus one after each of the two cuts makes three.
    ASSERT_NE(peer->wait_for_connection(3), nullptr);
    ASSERT_TRUE(run_until([&] { return last_pending().preserved; }));
    // The original and a single retry; after the second cut the transport stops and preserves the
    // input.
    EXPECT_EQ(requests_now(u"terminal.input"_s).size(), 2);
    // Sent twice but applied once: the peer does not apply the repeated request again.
    EXPECT_EQ(applied(), QList<QJsonObject> { item_object(text_item(u"a"_s)) });
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();

    connection = peer->wait_for_connection(3);
    ASSERT_TRUE(run_until([&] { return follows() == 3; }));
    ASSERT_TRUE(send_canvas(3, 5));
    // The preserved "a" stands at the head of the queue and is cleared, so that "b" can show the
    // queue still works.
    transport->discard_terminal_input();
    EXPECT_EQ(last_pending(), Mirrored_terminal_input_pending {});
    ASSERT_TRUE(run_until([&] { return capabilities.terminal_input.available; }));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"b"_s)));
    ASSERT_TRUE(run_until([&] { return applied().size() == 2; }));
    EXPECT_EQ(applied().back(), item_object(text_item(u"b"_s)));
}

// Clicks and selections

TEST_F(Transport_input, a_click_waits_for_no_one_but_typed_input_and_16_answers)
{
    peer->script_mutation(u"terminal.input"_s, scripted(Desktop_mutation_script::Kind::hold));
    ASSERT_TRUE(transport->submit_terminal_input(typed(u"a"_s)));
    // A click sent now could overtake the letter, so it is refused outright and not queued.
    EXPECT_FALSE(submit_click()) << "typed input goes first";
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return last_pending().items.isEmpty(); }));

    // One hold is enough: it stops the first click, and the others wait their turn behind it.
    peer->script_mutation(u"terminal.mouse_click"_s, scripted(Desktop_mutation_script::Kind::hold));
    for (int n = 0; n < 16; ++n)
        ASSERT_TRUE(submit_click()) << n;
    // One click is in flight and 15 are queued; the limit of 16 counts both, so the next one is
    // refused.
    EXPECT_EQ(Access::queued_mutations(*transport), 15);
    EXPECT_FALSE(submit_click()) << "16 clicks wait for their results";
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return clicks.size() == 16; }));
    for (Terminal_mouse_click_result const& result : clicks)
        EXPECT_EQ(result.status, 0);
    EXPECT_EQ(requests_now(u"terminal.mouse_click"_s).size(), 16);
}

TEST_F(Transport_input, a_click_whose_turn_comes_after_5000_ms_is_stale_and_never_sent)
{
    peer->script_mutation(u"terminal.mouse_click"_s, scripted(Desktop_mutation_script::Kind::hold));
    ASSERT_TRUE(submit_click());
    ASSERT_TRUE(requests_reach(u"terminal.mouse_click"_s, 1));
    // This is click 102. At 5,000 ms it will be exactly 5,000 ms old, which already counts as too
    // late.
    ASSERT_TRUE(submit_click()); // registered at 0
    clock_ms = 1;
    // This is click 103. At 5,000 ms it will be 4,999 ms old and may still go.
    ASSERT_TRUE(submit_click()); // registered at 1
    clock_ms = 5'000;
    // Age is judged when a click's turn comes, so the release is what ends 102 as stale and sends
    // 103.
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return clicks.size() == 3; }));
    EXPECT_EQ(clicks[0].status, 0);
    EXPECT_EQ(clicks[1], (Terminal_mouse_click_result { 102, 2, {} }));
    EXPECT_EQ(clicks[2], (Terminal_mouse_click_result { 103, 0, {} }));
    QList<Request_message> const sent = requests_now(u"terminal.mouse_click"_s);
    // The two requests are 101 and 103; the stale click was answered on the phone without asking
    // the desktop.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[1].arguments.value("command"_L1).toObject().value("request_id"_L1), u"103"_s);
}

TEST_F(Transport_input, a_result_for_another_click_is_delivered_as_indeterminate)
{
    // The answer to click 101 will name 102.
    click_answer(1);
    QObject receiver;
    ASSERT_TRUE(submit_click(&receiver));
    ASSERT_TRUE(run_until([&] { return clicks.size() == 1; }));
    // The result keeps the click's own id 101 but carries status 6: the answer cannot be tied to
    // this click, so its outcome is unknown, and the status 0 it contained is not passed on.
    EXPECT_EQ(clicks[0], (Terminal_mouse_click_result { 101, 6, {} }));
}

TEST_F(Transport_input, refusals_reach_clicks_and_selections_as_their_statuses)
{
    struct Case {
        char const* code;
        int click_status;
        Terminal_touch_selection_status selection_status;
    };
    // Clicks and selections use separate status types, so the table pins both translations of each
    // code. Two different codes lead to the same unavailable status.
    Case const cases[] {
        { "stale_target", 2, Terminal_touch_selection_status::stale_source },
        { "capability_unavailable", 3, Terminal_touch_selection_status::unavailable },
        { "target_unavailable", 3, Terminal_touch_selection_status::unavailable },
        { "invalid_arguments", 4, Terminal_touch_selection_status::invalid_request },
    };
    for (Case const& each : cases) {
        SCOPED_TRACE(each.code);
        // Refused before it was applied: the desktop's next sequence stays where it was.
        Desktop_mutation_script refusal = scripted(Desktop_mutation_script::Kind::answer);
        refusal.error = { QString::fromLatin1(each.code), u"Refused."_s };
        peer->script_mutation(u"terminal.mouse_click"_s, refusal);
        peer->script_mutation(u"terminal.selection"_s, refusal);
        clicks.clear();
        selections.clear();
        ASSERT_TRUE(submit_click());
        ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::copy));
        ASSERT_TRUE(run_until([&] { return clicks.size() == 1 && selections.size() == 1; }));
        EXPECT_EQ(clicks[0].status, each.click_status);
        EXPECT_EQ(clicks[0].reason, u"Refused."_s);
        EXPECT_EQ(selections[0].status, each.selection_status);
        EXPECT_EQ(selections[0].action, Terminal_touch_selection_action::copy);
        EXPECT_EQ(selections[0].reason, u"Refused."_s);
    }
    // Four rounds of refused clicks and selections used up no sequence number; a mistake here
    // would put later requests out of step with the desktop.
    EXPECT_EQ(peer->next_mutation_sequence(), 1u);
}

TEST_F(Transport_input, a_cut_ends_waiting_clicks_once_and_a_copy_in_flight_for_good)
{
    // The copy stays in flight without an answer, so the two clicks below queue behind it.
    peer->script_mutation(u"terminal.selection"_s, scripted(Desktop_mutation_script::Kind::none));
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::copy));
    ASSERT_TRUE(requests_reach(u"terminal.selection"_s, 1));
    ASSERT_TRUE(submit_click());
    ASSERT_TRUE(submit_click());
    connection->close(u"server_shutdown"_s);
    ASSERT_TRUE(run_until([&] { return clicks.size() == 2 && selections.size() == 1; }));
    // The clicks were never sent, so they can be reported as stale, status 2, with certainty.
    for (Terminal_mouse_click_result const& result : clicks)
        EXPECT_EQ(result.status, 2);
    // The copy had been sent, so whether the desktop carried it out is unknown; that is why its
    // status differs from that of the clicks.
    EXPECT_EQ(selections[0].status, Terminal_touch_selection_status::indeterminate);
    EXPECT_EQ(selections[0].action, Terminal_touch_selection_action::copy);
    EXPECT_EQ(selections[0].request_id, 101u);
    connection = peer->wait_for_connection(2);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(run_until([&] { return follows() == 2; }));
    ASSERT_TRUE(send_canvas(3, 5));
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::select_word));
    ASSERT_TRUE(run_until([&] { return selections.size() == 2; }));
    EXPECT_EQ(selections[1].status, Terminal_touch_selection_status::ok);
    // The two requests are the lost copy and the new word selection. Results already given are
    // final, so neither the copy nor the clicks return after the reconnect.
    EXPECT_EQ(requests_now(u"terminal.selection"_s).size(), 2) << "the copy was not sent again";
    EXPECT_EQ(requests_now(u"terminal.mouse_click"_s).size(), 0);
    EXPECT_EQ(clicks.size(), 2);
}

TEST_F(Transport_input, an_ok_selection_after_the_surface_changed_is_stale)
{
    peer->script_mutation(u"terminal.selection"_s, scripted(Desktop_mutation_script::Kind::hold));
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::select_word));
    ASSERT_TRUE(requests_reach(u"terminal.selection"_s, 1));
    // Same runtime generation, but surface 6 in place of 5, while the answer for surface 5 is
    // still held.
    ASSERT_TRUE(send_canvas(3, 6));
    ASSERT_TRUE(release());
    ASSERT_TRUE(run_until([&] { return selections.size() == 1; }));
    // The desktop answered ok, but for a surface that is no longer shown, so the transport turns
    // it into a stale result.
    EXPECT_EQ(selections[0].status, Terminal_touch_selection_status::stale_source);
    EXPECT_EQ(selections[0].request_id, 101u);

    // Submitted after the new canvas, so the same kind of request goes through; generation 2 is
    // the value set up in the peer's answer.
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::select_word));
    ASSERT_TRUE(run_until([&] { return selections.size() == 2; }));
    EXPECT_EQ(selections[1].status, Terminal_touch_selection_status::ok);
    EXPECT_EQ(selections[1].selection_generation, 2u);
}

TEST_F(Transport_input, a_stop_answers_each_waiting_request_once_and_skips_deleted_receivers)
{
    // The first click is left unanswered, so the other three requests are still waiting behind it
    // when the stop comes.
    peer->script_mutation(u"terminal.mouse_click"_s, scripted(Desktop_mutation_script::Kind::none));
    auto gone = std::make_unique<QObject>();
    ASSERT_TRUE(submit_click());
    ASSERT_TRUE(submit_click(gone.get()));
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::select_word));
    // Ids run 101 and 102 for the clicks, then 103 and 104 for the selections; 102 and 104 belong
    // to the receiver deleted next.
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::clear, gone.get()));
    gone.reset();
    transport->stop();
    ASSERT_TRUE(run_until([&] { return clicks.size() == 1 && selections.size() == 1; }));
    // One more turn of the event loop, so that a second answer or one for the deleted receiver
    // would show up before the counts are checked.
    QCoreApplication::processEvents();
    // A stop reports waiting requests as indeterminate, status 6. That includes selection 103,
    // which was still queued, whereas a cut connection reports queued clicks as stale.
    EXPECT_EQ(clicks, (QList<Terminal_mouse_click_result> { { 101, 6, {} } }));
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections[0].request_id, 103u);
    EXPECT_EQ(selections[0].status, Terminal_touch_selection_status::indeterminate);
    EXPECT_FALSE(submit_click());
}

// The same setup against a desktop that does not offer word queries, with the difference made in
// the hook that runs before the first connection.
class Transport_input_without_word_query : public Transport_input {
protected:
    void configure_peer() override
    {
        // Starts from what the transport itself supports and takes one entry away, so the missing
        // capability is the single reason for a refusal.
        QMap<QString, QList<int>> offers = Access::supported_capabilities(*transport);
        offers.remove(u"terminal.selection.word_query"_s);
        peer->capability_offers = offers;
    }
};

TEST_F(Transport_input_without_word_query, inspect_word_needs_the_word_query_capability)
{
    // Refused at submit, so no result follows; the single entry awaited below belongs to the word
    // selection, which does not depend on this capability.
    EXPECT_FALSE(submit_selection(Terminal_touch_selection_action::inspect_word));
    ASSERT_TRUE(submit_selection(Terminal_touch_selection_action::select_word));
    ASSERT_TRUE(run_until([&] { return selections.size() == 1; }));
    EXPECT_EQ(selections[0].status, Terminal_touch_selection_status::ok);
}

TEST_F(Transport_input, inspect_word_is_sent_with_the_word_query_capability)
{
    // Reaching the desktop is the point here, so the request can stay unanswered.
    peer->script_mutation(u"terminal.selection"_s, scripted(Desktop_mutation_script::Kind::none));
    EXPECT_TRUE(submit_selection(Terminal_touch_selection_action::inspect_word));
    ASSERT_TRUE(requests_reach(u"terminal.selection"_s, 1));
}

} // namespace
} // namespace corvantic_mobile::testing
