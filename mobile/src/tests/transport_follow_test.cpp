// Follows, reads and events of the mirrored state over a real pinned websocket to the scripted
// desktop peer: session and repository follows, the live canvas with its images, accounts and
// launchers, usage and attention answers, and the faults among them that close the link.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_history.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/protocol/repository/repository_test_support.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_message;
using corvantic::companion::Terminal_images;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using Access = Transport_test_access;
namespace canvas = corvantic::companion::canvas_samples;

// One set serves the session, repository and usage tests alike, because start_pair() hands it to
// the seed options of whichever pairing it makes.
QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"sessions.launch"_s,
    u"terminal.input"_s, u"repository_detail.read"_s };

// The sessions of the peer's state: the first lists "session_log.read", the second does not.
QString const followed_session = desktop_peer_identity(1, 1);
// What sets the two sessions apart is start_pair(), which writes the capability into record 0 and
// leaves record 1 as the sample state made it.
QString const silent_session = desktop_peer_identity(2, 1);

// Fixture that holds both ends of the link in one process: the scripted peer, the phone's
// transport, and a log of what the transport published. SetUp() leaves a paired but unstarted
// phone, so a test can still script answers and replace the peer's state before
// connect_transport() brings the link up. After that it drives the peer's side through
// `connection`.
class Transport_follow : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // A desktop and a phone paired with it; again for the next case of a table.
    void fresh_pair()
    {
        // The transport goes before the log that was built on it, and before the peer it talks to.
        // `connection` is a plain pointer to something the peer owns, so it is cleared before the
        // peer is destroyed. The recorded canvases and log resets are not cleared here; a table
        // test that counts them has to do so itself.
        transport.reset();
        log.reset();
        connection = nullptr;
        peer.reset();
        fresh_phone();
        start_pair();
    }

    void start_pair()
    {
        // A failed assertion in a helper returns from that helper alone. The macro makes
        // start_pair() return too, before the next statement dereferences a peer that may not
        // exist.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // toObject() yields a copy, so the changed record has to be stored back into the array
        // below; inserting into `first` alone would leave the peer's state untouched.
        QJsonObject first = peer->state.sessions.at(0).toObject();
        first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
        peer->state.sessions[0] = first;
        // With the follow kind the peer forms the result itself and numbers the generations,
        // starting at 1. Tests that need a refusal, a malformed result or a chosen generation
        // replace this answer, after start_pair() has run and before connecting.
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        peer->set_answer(
            u"repository.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });

        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        // The options are empty on failure, so this has to stop the function before they are
        // dereferenced for seed().
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);
    }

    // Short delays keep the tests that wait for a timeout or a reconnect quick, while the limits
    // that merely guard against a stall are generous. The handshake limit is computed from
    // long_wait_seconds at the time of the call: 30 gives 30,000 ms and 120 gives 120,000 ms. A
    // test that needs more must therefore raise the field before connect_transport().
    [[nodiscard]] Corvantic_mobile_transport_settings fast_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        // A lone accounts half waits this long for its launchers half before the link is closed,
        // so accounts_and_launchers_pair_over_the_link pays about a fifth of a second for its last
        // step.
        value.accounts_launchers_timeout_ms = 200;
        // Parts of thousands of sessions take long under a sanitizer.
        value.snapshot_progress_timeout_ms = 120'000;
        // The peer answers on this thread: on a loaded machine its encoding of a welcome and a
        // snapshot of thousands of sessions counts against the phone's handshake.
        value.handshake_timeout_ms = long_wait_seconds * 1'000;
        value.locator_episode_maximum_rounds = 0;
        return value;
    }

    // A started transport, online with the peer's first connection.
    void connect_transport(
        std::function<void(Corvantic_mobile_transport_source&)> const& before = {})
    {
        transport = make_transport(fast_settings());
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        // The slots are attached before start(), so what the first snapshot and the first answers
        // publish is recorded as well. Tests that care about later events clear the lists first.
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const& value) { canvases.append(value); });
        QObject::connect(transport.get(), &T::terminal_canvas_reset, &context,
            [this](QString const&) { ++canvas_resets; });
        QObject::connect(transport.get(), &T::session_log_reset, &context,
            [this](QString const& id, QList<Mirrored_session_log_entry> const& entries) {
                log_resets.append({ id, entries });
            });
        // The hook runs between construction and start(). A selection made here exists before
        // there is a link, and a slot connected here sees the first publication, which tests
        // counting signals depend on.
        if (before)
            before(*transport);
        transport->start();
        // The pointer stays with this first connection. If the phone reconnects later, requests()
        // and closed() still speak of the link under test, which is what lets closed_with()
        // recognise a close after the transport has moved on.
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        // Seen online: what the desktop answers next may close the link at once.
        ASSERT_TRUE(wait_long([&] { return !log->matching(u"connection online"_s).isEmpty(); }))
            << log->lines.join(u'\n').toStdString();
        // Online over the connection the test drives, not a later one after a timeout. (The
        // answers to what `before` asked may have closed it since, on purpose.)
        ASSERT_EQ(peer->connections().size(), 1) << log->notices.join(u'\n').toStdString();
    }

    // The requests of `operation` that arrived, once there are `count`.
    QList<Request_message> requests_of(QString const& operation, qsizetype count = 1)
    {
        // The peer's request list is cumulative, so `count` includes earlier requests of the same
        // operation: a test that has seen one follow asks for 2 to wait for the next. It is a
        // minimum, and callers compare the exact size afterwards to catch a surplus request.
        QList<Request_message> found;
        // The list is rebuilt on each pass; without the clear, a request already seen would be
        // added again on the next poll and could satisfy `count` by itself.
        bool const arrived = run_until([&] {
            found.clear();
            for (Request_message const& request : connection->requests()) {
                if (request.operation == operation)
                    found.append(request);
            }
            return found.size() >= count;
        });
        // An ASSERT cannot be used in a function that returns a value, so a timeout is recorded
        // here and the short list is returned. Callers have to check the size before they index
        // it.
        EXPECT_TRUE(arrived) << operation.toStdString() << ": " << found.size() << " of " << count;
        return found;
    }

    // For what takes long under a sanitizer: a snapshot of the largest session list, say.
    template <typename Condition> [[nodiscard]] bool wait_long(Condition const& done) const
    {
        // Peer and phone share this thread, so waiting has to keep turning the event loop; a sleep
        // would stall both sides. The condition is tested before the deadline, which means that
        // something fulfilled during the last turn still counts as success.
        QDeadlineTimer const bound { std::chrono::seconds(long_wait_seconds) };
        while (!done()) {
            if (bound.hasExpired())
                return false;
            QCoreApplication::processEvents(
                QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

    // The notice and the peer's view of the close can arrive in different turns of the event loop,
    // so both are awaited together. The notice must match in full, since contains() on the list
    // compares whole strings.
    [[nodiscard]] bool closed_with(QString const& notice)
    {
        return run_until([&] { return log->notices.contains(notice) && connection->closed(); });
    }

    // Members are destroyed in reverse order of declaration. The peer comes first here so that it
    // outlives the transport and the log when a test ends, the same order of peer and transport
    // that fresh_pair() keeps by hand.
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    // Not owned: it belongs to `peer` and is null until connect_transport() has run.
    Desktop_peer_connection* connection = nullptr;
    // Receiver of the slots that write into this fixture. It is declared after the transport and
    // so destroyed before it, which disconnects those slots before the transport's own destruction
    // can emit anything.
    QObject context;
    QList<Mirrored_terminal_canvas> canvases;
    int canvas_resets = 0;
    // Bounds wait_long() and, through fast_settings(), the handshake. The two are tied so that the
    // phone does not give up on a slow peer while the test is still waiting for it.
    int long_wait_seconds = 30;
    QList<std::pair<QString, QList<Mirrored_session_log_entry>>> log_resets;
};

TEST_F(Transport_follow, the_selected_session_is_followed_once_established)
{
    connect_transport(
        [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
    QList<Request_message> const follows = requests_of(u"session.follow"_s);
    ASSERT_EQ(follows.size(), 1);
    EXPECT_EQ(follows[0].arguments, QJsonObject({ { "session_id"_L1, followed_session } }));

    // A record without "session_log.read" is selected but not followed.
    transport->select_session(silent_session);
    // Deselecting stops the follow, and the desktop's null echo is taken.
    transport->select_session({});
    // Two requests in total, the second with a null id, show that the silent session's id was not
    // sent. The check does not tell which of the two selections caused the stop.
    QList<Request_message> const stops = requests_of(u"session.follow"_s, 2);
    ASSERT_EQ(stops.size(), 2);
    EXPECT_EQ(stops[1].arguments, QJsonObject({ { "session_id"_L1, QJsonValue::Null } }));
    transport->select_session(followed_session);
    ASSERT_EQ(requests_of(u"session.follow"_s, 3).size(), 3);
    // The answers all arrive on an open link.
    ASSERT_TRUE(
        run_until([&] { return Access::phase(*transport) == Transport_phase::established; }));
    // One more turn of the event loop lets an answer that is still queued be handled, so a
    // complaint about it would show up before the two negative checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(connection->closed());
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
}

TEST_F(Transport_follow, follow_answers_that_close_or_deselect)
{
    // `notice` is the exact text expected in the log, and `closes` picks which half of the loop
    // body applies: the link ends, or it survives and the selection is dropped.
    struct Case {
        char const* name;
        Desktop_operation_answer answer;
        QString notice;
        bool closes;
    };
    corvantic::companion::Response_error const gone { u"not_found"_s, u"The session is gone."_s };
    // The first two cases fail at different checks, as their notices show. "07" has the right
    // type, a string, but is not accepted as a generation because of its form; the number 7
    // already fails as a result. In the third case the desktop's own error message becomes the
    // notice.
    Case const cases[] {
        { "generation 07",
            { Desktop_operation_answer::Kind::result,
                { { "session_id"_L1, followed_session }, { "generation"_L1, u"07"_s } }, {} },
            u"Desktop returned an invalid follow generation."_s, true },
        { "generation as a number",
            { Desktop_operation_answer::Kind::result,
                { { "session_id"_L1, followed_session }, { "generation"_L1, 7 } }, {} },
            u"Desktop returned an invalid follow result."_s, true },
        { "not found for the selected session", { Desktop_operation_answer::Kind::error, {}, gone },
            u"The session is gone."_s, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // This has to follow fresh_pair(), which creates a new peer and gives it the default
        // follow answer again.
        peer->set_answer(u"session.follow"_s, c.answer);
        connect_transport(
            [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
        if (c.closes) {
            EXPECT_TRUE(closed_with(c.notice)) << log->notices.join(u'\n').toStdString();
        } else {
            // The selection is dropped and a stop follows.
            QList<Request_message> const follows = requests_of(u"session.follow"_s, 2);
            // The count of 2 is the original follow plus the stop, whose null id shows that the
            // phone gave up the selection by itself; the test makes no second call to
            // select_session().
            ASSERT_EQ(follows.size(), 2);
            EXPECT_EQ(follows[1].arguments, QJsonObject({ { "session_id"_L1, QJsonValue::Null } }));
            EXPECT_TRUE(log->notices.contains(c.notice));
            EXPECT_FALSE(connection->closed());
        }
    }
}

TEST_F(Transport_follow, the_followed_canvas_and_its_images_arrive_as_frames)
{
    connect_transport(
        [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
    ASSERT_EQ(requests_of(u"session.follow"_s).size(), 1);

    corvantic::companion::Terminal_canvas_event_payload payload =
        canvas::sample_payload(canvas::full_sample_frame(24, 80));
    // Session and generation must both match the current follow for the event to be applied, so
    // the sample values are overwritten.
    payload.session_id = followed_session;
    payload.generation = 1; // the peer's first follow generation
    Terminal_images images;
    // One slice with its own image on each of 16 rows gives the transfer enough data to need two
    // chunks. The assertion on the chunk count below guards that, because a single chunk would not
    // exercise reassembly.
    for (int row = 0; row < 16; ++row)
        images.slices.append(
            canvas::sample_slice(row, 0, 8, 1, 1 + row, canvas::sample_image(row, 640, 1)));
    corvantic::companion::Terminal_images_transfer transfer =
        canvas::transfer_of(corvantic::companion::encode_terminal_images(images, 24));
    transfer.session_id = followed_session;
    std::vector<canvas::Images_chunk> const chunks = canvas::chunks_of(transfer);
    ASSERT_EQ(chunks.size(), 2u);

    canvas::Encoded_payload encoded = canvas::encode_payload(payload);
    ASSERT_TRUE(encoded.error.ok());
    // The token links the two kinds of event: the canvas announces it here, and the chunks sent
    // later belong to the transfer that carries the same one.
    encoded.object.insert(
        "images"_L1, QJsonObject { { "version"_L1, 2 }, { "token"_L1, transfer.token } });
    ASSERT_TRUE(connection->send_event(u"session_log.terminal_canvas"_s, encoded.object,
        corvantic::companion::encode_terminal_canvas_binary_payload({ encoded.frame, {} })));
    ASSERT_TRUE(run_until([&] { return canvases.size() == 1; }));
    ASSERT_TRUE(canvases[0].frame);
    // The images are announced but have not been sent yet, so the first published frame should
    // equal the payload in everything except its images.
    corvantic::companion::Terminal_canvas_frame expected = payload.frame;
    expected.images.reset();
    EXPECT_EQ(*canvases[0].frame, expected);
    EXPECT_EQ(canvases[0].frame->rows, 24);
    EXPECT_EQ(canvases[0].frame->columns, 80);

    for (canvas::Images_chunk const& chunk : chunks)
        ASSERT_TRUE(connection->send_event(
            u"session_log.terminal_canvas.images"_s, chunk.header, chunk.bytes));
    // The second canvas must already hold the complete images. Had the first chunk alone caused a
    // publication, that incomplete frame would sit at index 1 and the checks on it would fail.
    ASSERT_TRUE(run_until([&] { return canvases.size() == 2; }));
    ASSERT_TRUE(canvases[1].frame && canvases[1].frame->images);
    EXPECT_EQ(canvases[1].frame->images->slices.size(), 16);
    EXPECT_FALSE(canvases[0].frame->images.has_value()) << "a published frame is never changed";
    EXPECT_FALSE(connection->closed());
}

// Body shared by the two events that have to pair up. Both halves get the same server time and
// capability envelope from here and differ just in the key and the records under it.
QJsonObject usage_half(char const* records_key, QJsonArray const& records)
{
    return { { "server_time_ms"_L1, 5 },
        { "capability"_L1,
            corvantic::companion::usage_capability_envelope(
                corvantic::companion::Usage_capability_state::ready, 7, QString(), 3) },
        { QLatin1StringView(records_key), records } };
}

TEST_F(Transport_follow, accounts_and_launchers_pair_over_the_link)
{
    connect_transport();
    // Connecting has already logged lines from the snapshot; they are dropped so that the match
    // below can come from this pair of events alone.
    log->clear();
    ASSERT_TRUE(connection->send_event(u"accounts.replaced"_s,
        usage_half("accounts", { corvantic::companion::test::desktop_account_record(3) })));
    ASSERT_TRUE(connection->send_event(u"launchers.replaced"_s,
        usage_half("launchers", { corvantic::companion::test::desktop_launcher_record(3) })));
    ASSERT_TRUE(run_until([&] { return !log->matching(u"accounts 2"_s).isEmpty(); }))
        << log->lines.join(u'\n').toStdString();

    // A lone accounts half runs out of time.
    ASSERT_TRUE(connection->send_event(u"accounts.replaced"_s, usage_half("accounts", {})));
    EXPECT_TRUE(closed_with(u"Desktop account and launcher update was incomplete."_s));
}

TEST_F(Transport_follow, a_launchers_half_alone_fails_the_event)
{
    connect_transport();
    // No accounts half is waiting, so there is nothing to pair this with. The order matters:
    // accounts first starts a wait that may time out, while launchers first is rejected as an
    // event, with a different notice.
    ASSERT_TRUE(connection->send_event(u"launchers.replaced"_s, usage_half("launchers", {})));
    EXPECT_TRUE(closed_with(u"Desktop event could not be applied."_s));
}

TEST_F(Transport_follow, the_followed_repository_gets_its_detail_commits_and_messages)
{
    QString const repository = desktop_peer_identity(1, 2);
    QJsonObject const capability = corvantic::companion::repository_detail_capability_envelope(4);
    // A fixed result replaces the follow kind so that the generation is 5. That leaves a lower
    // number, 4, for an event of an older follow.
    peer->set_answer(u"repository.follow"_s,
        { Desktop_operation_answer::Kind::result,
            { { "capability"_L1, capability }, { "repository_id"_L1, repository },
                { "generation"_L1, u"5"_s } },
            {} });
    // Also the first commit of the truncated commits fixture, as checked below, so the message
    // read later is for a commit the phone has really been sent.
    QString const oid = u"686780cab026a3d61fc1ba4c33dd7a1ff49274e7"_s;
    peer->set_answer(u"repository.commit_message.read"_s,
        { Desktop_operation_answer::Kind::result,
            { { "capability"_L1,
                  corvantic::companion::repository_commit_message_capability_envelope() },
                { "repository_id"_L1, repository }, { "generation"_L1, u"5"_s }, { "oid"_L1, oid },
                { "full_message"_L1, u"Change 500\n\nIn full."_s } },
            {} });
    QList<Mirrored_repository_detail> details;
    QList<Mirrored_repository_commits> commit_lists;
    QList<Mirrored_repository_commit_message> messages;
    connect_transport([&](Corvantic_mobile_transport_source& t) {
        using T = Corvantic_mobile_transport_source;
        QObject::connect(&t, &T::repository_detail_changed, &context,
            [&](Mirrored_repository_detail const& value) { details.append(value); });
        QObject::connect(&t, &T::repository_commits_changed, &context,
            [&](Mirrored_repository_commits const& value) { commit_lists.append(value); });
        QObject::connect(&t, &T::repository_commit_message_changed, &context,
            [&](Mirrored_repository_commit_message const& value) { messages.append(value); });
        t.select_repository(repository);
    });
    ASSERT_EQ(requests_of(u"repository.follow"_s).size(), 1);

    // The fixtures carry their own repository and generation; both are rewritten so that the
    // generation is what decides between a stale and a current event.
    auto const of_generation = [&](QString const& name, char const* generation) {
        QJsonObject payload = corvantic::companion::repository_test::load_fixture(name);
        payload["repository_id"_L1] = repository;
        payload["generation"_L1] = QString::fromLatin1(generation);
        return payload;
    };
    details.clear();
    commit_lists.clear();
    // A stale generation first, then the followed one.
    ASSERT_TRUE(connection->send_event(
        u"repository_detail.replaced"_s, of_generation(u"repository_detail.json"_s, "4")));
    ASSERT_TRUE(connection->send_event(
        u"repository_detail.replaced"_s, of_generation(u"repository_detail.json"_s, "5")));
    ASSERT_TRUE(connection->send_event(u"repository_commits.replaced"_s,
        of_generation(u"repository_commits_truncated.json"_s, "5")));
    // Events on one link are handled in the order sent. Once the commits have arrived, both detail
    // events have been processed, so a single entry in `details` proves that generation 4 was
    // dropped and not merely late.
    ASSERT_TRUE(run_until([&] { return !commit_lists.isEmpty(); }));
    ASSERT_EQ(details.size(), 1);
    EXPECT_EQ(details[0].generation, 5u);
    EXPECT_EQ(details[0].repository_id, repository);
    EXPECT_TRUE(details[0].line_count_history_control.supported);
    EXPECT_EQ(commit_lists[0].commits.first().oid, oid);

    messages.clear();
    // An upper-case oid is refused on the phone. The call returns false and publishes before it
    // returns, as no event loop runs between it and the check; the published message has neither
    // text nor error and is not loading.
    EXPECT_FALSE(transport->request_repository_commit_message(repository, 5, oid.toUpper()));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].oid, oid.toUpper());
    EXPECT_FALSE(messages[0].loading);
    EXPECT_TRUE(messages[0].error.isEmpty());
    EXPECT_TRUE(messages[0].full_message.isEmpty());

    EXPECT_TRUE(transport->request_repository_commit_message(repository, 5, oid));
    // Index 1 has to be the answer itself: a separate loading message published in between would
    // take that place and fail the text check.
    ASSERT_TRUE(run_until([&] { return messages.size() == 2; }));
    EXPECT_EQ(messages[1].full_message, u"Change 500\n\nIn full."_s);
    EXPECT_TRUE(messages[1].error.isEmpty());
    // One request for two calls confirms that the refused oid was not sent to the desktop.
    ASSERT_EQ(requests_of(u"repository.commit_message.read"_s).size(), 1);
    EXPECT_FALSE(connection->closed());
}

TEST_F(Transport_follow, a_usage_activity_answer_for_an_older_selection_reads_again)
{
    // The peer leaves this operation unanswered, so the test can change the selection while the
    // read is out and then send the response by hand.
    peer->set_answer(u"usage.activity.read"_s, { Desktop_operation_answer::Kind::none, {}, {} });
    int published = 0;
    connect_transport([&](Corvantic_mobile_transport_source& t) {
        QObject::connect(&t, &Corvantic_mobile_transport_source::usage_activity_changed, &context,
            [&](QVariantMap const&) { ++published; });
    });
    QList<Request_message> const first = requests_of(u"usage.activity.read"_s);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].arguments, QJsonObject({ { "selected_account_ids"_L1, QJsonArray() } }));
    // Given out of order and with a duplicate on purpose: b, a, b has to appear in the next
    // request as a, b.
    transport->select_usage_history_sources({ u"b"_s, u"a"_s, u"b"_s });
    // Reset after the selection, which may publish by itself, so that the final check concerns the
    // stale answer. The second read stays unanswered and cannot add to the count.
    published = 0;

    Response_message stale;
    stale.request_id = first[0].request_id;
    stale.ok = true;
    stale.result = { { "selected_account_ids"_L1, QJsonArray() } };
    ASSERT_TRUE(connection->send_response(stale));
    QList<Request_message> const again = requests_of(u"usage.activity.read"_s, 2);
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again[1].arguments,
        QJsonObject({ { "selected_account_ids"_L1, QJsonArray { u"a"_s, u"b"_s } } }));
    EXPECT_EQ(published, 0);
}

// A slot of the history that selects other sources makes the answer's combined value stale.
TEST_F(Transport_follow, sources_reselected_at_the_history_drop_its_combined_value)
{
    // The two ids have 64 characters after the prefix, 63 equal ones and a final digit, so they
    // differ in the last character alone and a sorts before b.
    QString const a = u"codex:"_s + QString(63, u'c') + u'1';
    QString const b = u"codex:"_s + QString(63, u'c') + u'2';
    auto const point = [](QString const& date, QString const& tokens) {
        return QJsonObject { { "date"_L1, date }, { "tokens"_L1, tokens } };
    };
    // The numbers have to agree with one another: 3 tokens from a and 4 from b on the same date
    // make the combined point of 7.
    QJsonObject const history {
        { "sources"_L1,
            QJsonArray {
                QJsonObject { { "account_id"_L1, a }, { "attribution"_L1, u"unattributed"_s } },
                QJsonObject { { "account_id"_L1, b }, { "attribution"_L1, u"unattributed"_s } } } },
        { "combined_detailed"_L1,
            QJsonObject { { "status"_L1, u"ready"_s },
                { "selected_account_ids"_L1, QJsonArray { a, b } },
                { "projection_end_date"_L1, u"2025-01-14"_s }, { "estimated"_L1, false },
                { "estimate_reason"_L1, QString() },
                { "points"_L1, QJsonArray { point(u"2025-01-05"_s, u"7"_s) } },
                { "source_points"_L1,
                    QJsonObject { { a, QJsonArray { point(u"2025-01-05"_s, u"3"_s) } },
                        { b, QJsonArray { point(u"2025-01-05"_s, u"4"_s) } } } },
                { "date_attribution"_L1,
                    QJsonObject { { "version"_L1, 1 }, { "event_date"_L1, true },
                        { "accumulated_date"_L1, false }, { "unknown_date"_L1, false } } } } },
    };
    // Checks the sample itself first. An invalid history would be rejected for that reason, and
    // the case that expects no combined value would then pass without testing the reselection.
    ASSERT_EQ(corvantic::companion::usage_history_validation_error(history, 2), QString());

    struct Case {
        char const* name;
        bool reselect;
    };
    for (Case const& c : { Case { "kept", false }, Case { "reselected in the slot", true } }) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->set_answer(u"usage.history.read"_s, { Desktop_operation_answer::Kind::none, {}, {} });
        QList<Mirrored_combined_usage> combined;
        int histories = 0; // after the answer was sent
        QObject receiver; // goes before what its slots write to
        connect_transport([&](Corvantic_mobile_transport_source& t) {
            QObject::connect(&t, &Corvantic_mobile_transport_source::usage_combined_changed,
                &receiver, [&](Mirrored_combined_usage const& value) { combined.append(value); });
            QObject::connect(&t, &Corvantic_mobile_transport_source::usage_history_changed,
                &receiver, [&](QList<Mirrored_usage_history_source> const& sources) {
                    // Publications without sources do not come from the answer, which has two, and
                    // must not be counted as its arrival.
                    if (sources.isEmpty())
                        return;
                    // Selecting inside the slot may publish the history again. Acting on the first
                    // count alone keeps the slot from reselecting on that nested call.
                    if (++histories == 1 && c.reselect)
                        t.select_usage_history_sources({ a });
                });
        });
        QList<Request_message> const reads = requests_of(u"usage.history.read"_s);
        ASSERT_EQ(reads.size(), 1);
        // Chosen while the first read is out: its answer is for these sources.
        transport->select_usage_history_sources({ b, a });
        combined.clear();

        Response_message answer;
        answer.request_id = reads[0].request_id;
        answer.ok = true;
        answer.result = history;
        ASSERT_TRUE(connection->send_response(answer));
        ASSERT_TRUE(run_until([&] { return histories > 0; }));
        // Combined values without points may be published along the way, so the test looks for
        // points, which here can come from the answer's combined value and nowhere else.
        bool const stale_published = std::any_of(combined.cbegin(), combined.cend(),
            [](Mirrored_combined_usage const& value) { return !value.points.isEmpty(); });
        EXPECT_EQ(stale_published, !c.reselect);
        QJsonArray const latest = c.reselect ? QJsonArray { a } : QJsonArray { a, b };
        // Another read is due in both cases, since the first one went out before the sources were
        // chosen. The last request is compared because more than one may follow; the size test
        // also keeps last() off an empty list.
        EXPECT_TRUE(run_until([&] {
            QList<Request_message> const all = requests_of(u"usage.history.read"_s);
            return all.size() >= 2
                && all.last().arguments == QJsonObject({ { "selected_account_ids"_L1, latest } });
        }));
    }
}

TEST_F(Transport_follow, attention_answers_are_consecutive_runs_or_close)
{
    QString const epoch = desktop_peer_identity(9, 3);
    struct Case {
        char const* name;
        char const* first;
        char const* last;
        bool valid;
    };
    // A run holds last - first + 1 events. From 5 to 4 that is 0, the way to state an empty run,
    // and it agrees with the empty list. From 0 to 4 it would be 5 events, and the run would start
    // at 0.
    Case const cases[] {
        { "5 to 4 without events", "5", "4", true },
        { "first sequence 0", "0", "4", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        // No call in this test asks for the attention feed; the phone reads it by itself once
        // connected, so the answer has to be in place before that.
        peer->set_answer(u"sessions.attention.read"_s,
            { Desktop_operation_answer::Kind::result,
                { { "epoch"_L1, epoch }, { "first_sequence"_L1, QString::fromLatin1(c.first) },
                    { "last_sequence"_L1, QString::fromLatin1(c.last) },
                    { "events"_L1, QJsonArray() } },
                {} });
        int feeds = 0;
        connect_transport([&](Corvantic_mobile_transport_source& t) {
            QObject::connect(&t, &Corvantic_mobile_state_source::session_attention_changed,
                &context, [&](QVariantMap const& feed) {
                    EXPECT_EQ(feed.value(u"first_sequence"_s).toString(), u"5"_s);
                    ++feeds;
                });
        });
        if (c.valid) {
            EXPECT_TRUE(run_until([&] { return feeds == 1; }));
            EXPECT_FALSE(connection->closed());
        } else {
            EXPECT_TRUE(closed_with(u"Session attention contained an invalid record."_s));
            EXPECT_EQ(feeds, 0);
        }
    }
}

TEST_F(Transport_follow, upserts_past_the_snapshot_bound_close_the_link)
{
#if defined(__SANITIZE_ADDRESS__)
    // The largest session list takes minutes to pass the sanitized codecs; the bound itself is
    // checked on the transport's events in transport_mirrored_state_test under them too.
    GTEST_SKIP() << "a snapshot of 32,768 sessions is too slow under the sanitizers";
#endif
    constexpr int bound = corvantic::companion::Snapshot_accumulator::maximum_collection_records;
    // Replaces the two-session state from start_pair() so that the first snapshot fills the
    // phone's list exactly to the bound.
    peer->state = corvantic::companion::test::desktop_peer_sample_state(bound);
    peer->welcome_script.snapshot_script.split = { 2'048, 0, 0, 0 };
    // Has to be set before connecting, because the handshake limit is computed from it then.
    long_wait_seconds = 120;
    int lists = 0;
    connect_transport([&](Corvantic_mobile_transport_source& t) {
        QObject::connect(&t, &Corvantic_mobile_state_source::sessions_changed, &context,
            [&](QList<Mirrored_session> const& sessions) {
                // Checked at each publication: the snapshot is the first list and the replacing
                // upsert the second. A replacement that was appended instead would show up here as
                // bound + 1.
                EXPECT_EQ(sessions.size(), bound);
                ++lists;
            });
    });
    // A record the phone holds already is replaced; a new one has no room.
    ASSERT_TRUE(connection->send_event(u"sessions.upserted"_s,
        { { "sessions"_L1,
            QJsonArray { corvantic::companion::test::desktop_session_record(bound) } } }))
        << log->notices.join(u'\n').toStdString();
    ASSERT_TRUE(wait_long([&] { return lists == 2; }));
    ASSERT_TRUE(connection->send_event(u"sessions.upserted"_s,
        { { "sessions"_L1,
            QJsonArray { corvantic::companion::test::desktop_session_record(bound + 1) } } }));
    EXPECT_TRUE(closed_with(u"Desktop event could not be applied."_s))
        << log->notices.join(u'\n').toStdString();
    EXPECT_EQ(log->notices.count(u"Desktop event could not be applied."_s), 1);
}

TEST_F(Transport_follow, log_resets_of_the_follow_arrive_whole)
{
    connect_transport(
        [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
    ASSERT_EQ(requests_of(u"session.follow"_s).size(), 1);
    // Entries are given as JSON text. Text that does not parse would silently become an empty
    // array, so a typo in a literal shows up as a missing entry, not as a parse error.
    auto const reset = [](char const* generation, char const* entries) {
        return QJsonObject { { "session_id"_L1, followed_session },
            { "generation"_L1, QString::fromLatin1(generation) },
            { "entries"_L1, QJsonDocument::fromJson(entries).array() } };
    };
    log_resets.clear();
    // The peer's follow generation is 1: a reset of generation 2 is stale.
    ASSERT_TRUE(connection->send_event(
        u"session_log.reset"_s, reset("2", R"([{"kind": "turn", "phase": "stale"}])")));
    // The values look like placeholders on purpose. Filling "%1 - phase: %2" in two successive
    // steps would first put "%1" in place of itself and then replace it with "%2", giving "%2 -
    // phase: %2". The text expected below holds if both values are inserted in one step.
    ASSERT_TRUE(connection->send_event(
        u"session_log.reset"_s, reset("1", R"([{"kind": "%1", "phase": "%2"}])")));
    ASSERT_TRUE(run_until([&] { return !log_resets.isEmpty(); }));
    // The stale reset was sent first on the same link, so a single recorded reset means it was
    // discarded, and the entry's text confirms which of the two was kept.
    ASSERT_EQ(log_resets.size(), 1);
    EXPECT_EQ(log_resets[0].first, followed_session);
    ASSERT_EQ(log_resets[0].second.size(), 1);
    EXPECT_EQ(log_resets[0].second[0].text, u"%1 - phase: %2"_s);

    ASSERT_TRUE(connection->send_event(u"session_log.reset"_s,
        reset("1",
            R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": "ls",
                 "evidence": "observed", "timestamp_ms": 1}])")));
    EXPECT_TRUE(closed_with(u"Desktop event could not be applied."_s));
    // The rejected reset published nothing, not even an empty list, before the link was closed.
    EXPECT_EQ(log_resets.size(), 1);
}

} // namespace
} // namespace corvantic_mobile::testing
