// The transport over a real pinned websocket to the scripted desktop peer: handshake, snapshot,
// failures, reconnection, ownership notices and closes, in real event loops on loopback.
#include "companion/channels/connection_attempt_file.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/storage/profile_identifier.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/pairing/pairing_client_test_support.h"
#include "mobile/src/corvantic_mobile_repository_model.h"
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/corvantic_mobile_session_search.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/tests/repository_presentation_checks.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Connection_intent;
using corvantic::companion::Connection_notice_kind;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::Desktop_welcome_fault;
using Access = Transport_test_access;

// Default scope for pair(). It names both read capabilities, so the repository and account lists
// arrive filled; a test that wants those two reported as unsupported passes a scope without them.
QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"sessions.launch"_s,
    u"terminal.input"_s };

// A "sessions.upserted" payload of one running session.
QJsonObject upserted()
{
    // Sent below with an overridden sequence or stream id, so the event's header, not its payload,
    // is what the transport has to object to.
    return { { u"sessions"_s,
        QJsonArray { corvantic::companion::test::desktop_session_record(1) } } };
}

// What the mirror saw of the desktop's data.
struct Desktop_data_log {
    // Attach it before start(), since it keeps what is emitted from then on and cannot ask for
    // earlier lists. The lambdas capture this, so the log has to stay where it was built; its
    // QObject member already rules out copying.
    explicit Desktop_data_log(Corvantic_mobile_transport_source& transport)
    {
        using T = Corvantic_mobile_transport_source;
        QObject::connect(&transport, &T::sessions_changed, &context,
            [this](QList<Mirrored_session> const& value) {
                // Each emission replaces the list as a whole, so a test reads the latest state. An
                // empty list means that nothing was published yet or that the last list was empty.
                sessions = value;
                ++session_lists;
            });
        QObject::connect(&transport, &T::repositories_changed, &context,
            [this](QList<Mirrored_repository> const& value, bool, QString const& error) {
                // The error is kept beside the list because an unselected capability shows up as a
                // text here and not as a failed connection.
                repositories = value;
                repository_error = error;
            });
        QObject::connect(&transport, &T::accounts_launchers_changed, &context,
            [this](Mirrored_accounts_launchers const& value) { accounts = value; });
    }

    QList<Mirrored_session> sessions;
    int session_lists = 0;
    QList<Mirrored_repository> repositories;
    QString repository_error;
    Mirrored_accounts_launchers accounts;
    // Receiver of the three connections. Being the last member it is destroyed first, which
    // disconnects the lambdas before the lists they write to are gone.
    QObject context;
};

// Fixture with a running desktop of three sample sessions. A test first adjusts the peer's state
// and welcome script, then calls pair(), makes the transport, attaches its logs and calls start().
// Transports are locals of the tests, so they are destroyed before the peer.
class Transport_connection : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_peer();
    }

    // A new desktop beside a new phone, for the next case of a table.
    void fresh_pair_of_devices()
    {
        // Call it when no transport of the last case is alive; the tables below keep theirs inside
        // the loop body for this. The peer is replaced as a whole, so a welcome fault or snapshot
        // script set by one case does not reach the next.
        fresh_phone();
        peer.reset();
        start_peer();
    }

    void start_peer()
    {
        // A fatal failure inside a helper returns from that helper alone. The macro makes
        // start_peer() return too, before the next line dereferences a peer that may not exist.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        // Later counts rest on this 3: the snapshot tests expect three sessions, and the list test
        // expects 3 live ones beside the 120 ended ones it adds.
        peer->state = corvantic::companion::test::desktop_peer_sample_state(3);
    }

    // Short timers, so that failures and recoveries happen within a test.
    [[nodiscard]] Corvantic_mobile_transport_settings fast_settings() const
    {
        // Starts from the fixture's own settings and replaces timing values and one round limit.
        // Tests that need a limit to run out lower it further in their copy.
        Corvantic_mobile_transport_settings value = settings();
        // This limit and the next are long enough that an ordinary handshake or snapshot does not
        // meet them. The tests about silence and stopped parts set 200 and 300 instead.
        value.handshake_timeout_ms = 3'000;
        value.snapshot_progress_timeout_ms = 3'000;
        value.heartbeat_interval_ms = 100;
        // Three heartbeat intervals, so a stalled link is reported soon while one late answer does
        // not end a connection.
        value.heartbeat_timeout_ms = 300;
        // With doubling and the maximum below, the base delays run 100, 200, 300, as 400 is cut to
        // 300.
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        value.locator_episode_maximum_rounds = 0;
        return value;
    }

    // The phone holds a credential the peer issued, reachable at `endpoint` (the peer's own when
    // empty).
    Seeded_desktop pair(
        QSet<QString> const& scope = phone_scope, QUrl const& endpoint = {}, bool pending = false)
    {
        // Call it before make_transport() and start(), and after the peer was started, because the
        // credential comes from that peer. With a pipe in between, the endpoint must be the
        // pipe's, or the phone dials the desktop directly.
        QString error;
        std::optional<Stored_client_credential> credential =
            peer->issue_credential(scope, endpoint, &error);
        // ASSERT_TRUE cannot stand in a function that returns a value. A failed issue is therefore
        // recorded here, and the empty credential goes on into seed().
        EXPECT_TRUE(credential) << error.toStdString();
        // A pairing attaches the desktop's discovery port to a credential it stages.
        if (credential && pending)
            credential->locator = corvantic::companion::Locator_capability { 1, 47'002 };
        Seeded_desktop_options options;
        // Has to be the peer's own id: a welcome that names another installation is rejected as
        // untrusted.
        options.installation_id = peer->installation_id();
        options.capability_scope = scope;
        options.credential = credential;
        // A pending credential is stored as staged and not yet active; the first welcome is what
        // promotes it.
        options.pending = pending;
        return seed(options);
    }

    [[nodiscard]] static bool wait_for_phase(
        Corvantic_mobile_transport_source const& transport, Transport_phase phase)
    {
        // Runs the event loop until the phase is equal to the one asked for. A phase that is
        // passed through between two checks can be missed, so wait for one in which the connection
        // rests.
        return run_until([&] { return Access::phase(transport) == phase; });
    }

    // Held by pointer because the table tests exchange it between cases. Raw connection pointers
    // taken from it are invalid after that exchange.
    std::unique_ptr<Desktop_peer> peer;
};

// Follows one ordinary connection from the hello to the published lists. The checks on the hello
// come first, then the attempt saved on disk, the states seen by the mirror and last the data.
TEST_F(Transport_connection, a_welcome_and_a_snapshot_in_parts_bring_the_desktop_online)
{
    Seeded_desktop const desktop = pair();
    // Makes the peer send the snapshot in several parts. The lists checked at the end must still
    // be whole, with three sessions and two repositories.
    peer->welcome_script.snapshot_script.split = { 1, 1, 0, 0 };
    auto const transport = make_transport(fast_settings());
    Transport_log log(*transport);
    Desktop_data_log data(*transport);
    transport->start();

    Desktop_peer_connection* const connection = peer->wait_for_connection(1);
    ASSERT_NE(connection, nullptr);
    // The lists are published by the time this phase is reached, so the checks on them below need
    // no further waiting.
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));

    // The hello names the desktop the channel authenticated and the phone's own credential.
    corvantic::companion::Hello_message const& hello = connection->hello()->hello;
    EXPECT_EQ(hello.protocol_major, 1);
    EXPECT_EQ(hello.protocol_minor, 0);
    EXPECT_EQ(hello.installation_id, peer->installation_id());
    EXPECT_EQ(hello.client_id, desktop.client_id);
    EXPECT_EQ(hello.credential_id, desktop.credential.credential_id);
    EXPECT_EQ(hello.capability_versions, transport->connection_capability_offers());
    EXPECT_TRUE(connection->authenticated());
    ASSERT_TRUE(hello.connection_attempt);
    EXPECT_EQ(hello.connection_attempt->intent, Connection_intent::connect);
    // A first connection has nothing to recover. After a lost link the same field carries the
    // attempt's own id, as the test with the stalled pipe shows.
    EXPECT_TRUE(hello.connection_attempt->recovery_authority_id.isEmpty());
    // Reads back the attempt that the transport stored under this client and credential. The hello
    // must carry the stored id, since a later hello can recover an attempt only if both sides know
    // it by the same id.
    std::optional<corvantic::companion::Connection_attempt> const saved =
        corvantic::companion::read_companion_connection_attempt(
            desktop.client_id, desktop.credential.credential_id, desktop.storage_root);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->attempt_id, hello.connection_attempt->attempt_id);

    QStringList const states = log.matching(u"connection"_s);
    // Guards the index size() - 2 below. Just the last two states are compared, so earlier lines
    // do not matter.
    ASSERT_GE(states.size(), 2) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(states.at(states.size() - 2), u"connection connecting"_s);
    EXPECT_EQ(states.last(), u"connection online"_s);
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::local);
    EXPECT_EQ(log.last_link.address, u"127.0.0.1"_s);
    EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(u'\n').toStdString();

    ASSERT_EQ(data.sessions.size(), 3);
    // Strictly ascending ids show the published order and also that no session came twice from the
    // separate parts.
    for (qsizetype i = 1; i < data.sessions.size(); ++i)
        EXPECT_LT(data.sessions[i - 1].session_id, data.sessions[i].session_id);
    ASSERT_EQ(data.repositories.size(), 2);
    EXPECT_EQ(data.repositories.first().name, u"repository-1"_s);
    // The case without the usage capability reads 0 here and has an error text.
    EXPECT_EQ(data.accounts.state, 2) << data.accounts.error_display.toStdString();
    EXPECT_EQ(data.accounts.accounts.size(), 2);
}

// Three messages that break the order of the stream close the connection with one shared notice,
// while an unknown response is ignored. Each case has its own pair of devices, because a close
// would otherwise leave its reconnection running into the next case.
TEST_F(Transport_connection, an_established_connection_takes_only_events_in_order_and_responses)
{
    using corvantic::companion::test::Desktop_event_overrides;
    struct Case {
        char const* name;
        std::function<bool(Desktop_peer_connection&)> send;
        bool closes;
    };
    // Even the second welcome is reported with this text, so a test cannot tell the three closing
    // cases apart by their notice.
    QString const sequence_changed = u"Desktop event sequence changed."_s;
    std::vector<Case> const cases {
        { "a second welcome",
            [](Desktop_peer_connection& connection) {
                // Sent after the connection is established, when the one welcome of the handshake
                // has already been used.
                return connection.send_welcome(
                    corvantic::companion::test::Desktop_welcome_script {});
            },
            true },
        { "an event ahead of its sequence",
            [](Desktop_peer_connection& connection) {
                Desktop_event_overrides overrides;
                // No event has gone out on this connection yet, so 2 is past the one the transport
                // waits for. Stream and payload are left as they should be.
                overrides.sequence = 2;
                return connection.send_event(u"sessions.upserted"_s, upserted(), {}, overrides);
            },
            true },
        { "an event of another stream",
            [](Desktop_peer_connection& connection) {
                Desktop_event_overrides overrides;
                // An id different from that of the connection's own stream. The sequence is not
                // overridden, so the stream is the single thing wrong.
                overrides.stream_id = corvantic::companion::test::desktop_peer_identity(3, 98);
                return connection.send_event(u"sessions.upserted"_s, upserted(), {}, overrides);
            },
            true },
        { "a response nobody asked for",
            [](Desktop_peer_connection& connection) {
                corvantic::companion::Response_message response;
                // An id that belongs to no request of the phone. With ok set, the response is a
                // success that simply matches nothing.
                response.request_id = corvantic::companion::test::desktop_peer_identity(4, 98);
                response.ok = true;
                return connection.send_response(response);
            },
            false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair();
        // Made inside the loop, so that it is destroyed before the next pass replaces the peer it
        // is connected to.
        auto const transport = make_transport(fast_settings());
        Transport_log log(*transport);
        transport->start();
        Desktop_peer_connection* const connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
        ASSERT_TRUE(c.send(*connection));
        if (c.closes) {
            ASSERT_TRUE(run_until([&] { return log.notices.contains(sequence_changed); }))
                << log.notices.join(u'\n').toStdString();
            // Checks just that the connection was left. The exact phase is open, because the
            // transport may already be on its way to reconnecting.
            EXPECT_NE(Access::phase(*transport), Transport_phase::established);
            continue;
        }
        // There is no event to wait for when nothing should happen. Thirty rounds of at most about
        // 10 ms each give a wrong close the chance to show before the phase is read.
        for (int i = 0; i < 30; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
        EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(u'\n').toStdString();
    }
}

// Merges a list the phone held before with the desktop's fresh one. The fresh list has sessions 1
// to 4, with 4 closed; the held list has an entry unknown to the desktop and session 1.
TEST_F(Transport_connection, a_held_session_action_list_is_published_brought_up_to_date)
{
    using corvantic::companion::test::desktop_peer_identity;
    QJsonObject closed = corvantic::companion::test::desktop_session_record(4);
    closed[u"lifecycle"_s] = u"closed"_s;
    closed[u"phase"_s] = u"closed"_s;
    closed[u"outcome"_s] = u"succeeded"_s;
    closed[u"outcome_evidence"_s] = u"confirmed"_s;
    // Closed sessions in these tests carry a generation, written as a string like the other values
    // of the record.
    closed[u"generation"_s] = u"4"_s;
    peer->state.sessions.append(closed);
    pair();
    auto const transport = make_transport(fast_settings());
    Desktop_data_log data(*transport);
    transport->start();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
    // Shows that the closed session is in the list before the held one is merged. Its absence
    // afterwards is therefore the work of the merge.
    ASSERT_EQ(data.sessions.size(), 4);

    // Describes session 1 as held, with its title left empty so that the merge has something to
    // fill in, and with an action target whose survival is checked below.
    Mirrored_session held;
    held.session_id = desktop_peer_identity(1, 1);
    held.action_target_key = u"terminal:1"_s;
    held.target_kind = u"terminal"_s;
    held.session_group = u"live"_s;
    held.phase_age_ms = 1'000;
    held.lifecycle = Session_lifecycle::running;
    Mirrored_session remembered;
    // No session of the desktop has this id, so the merge finds no fresh record to update the
    // entry from.
    remembered.session_id = desktop_peer_identity(9, 1);
    remembered.target_kind = u"remembered"_s;
    remembered.session_group = u"resumable"_s;
    remembered.lifecycle = Session_lifecycle::closed;
    // The last argument is the time since the list was taken. The held age of 1000 ms plus 5000
    // gives the 6000 checked below. Passing the remembered entry first, against the order of ids,
    // makes a re-sorting merge fail.
    ASSERT_TRUE(Access::rebuild_with_held_list(*transport, { remembered, held }, 5'000));

    // The held entries keep their order and come first; of the others only the running ones
    // follow, in the fresh order.
    QStringList ids;
    for (Mirrored_session const& session : std::as_const(data.sessions))
        ids.append(session.session_id);
    // Held order first, 9 then 1. From the fresh list 2 and 3 are added as running, 1 is not
    // repeated and 4 is left out as closed.
    EXPECT_EQ(ids,
        (QStringList { desktop_peer_identity(9, 1), desktop_peer_identity(1, 1),
            desktop_peer_identity(2, 1), desktop_peer_identity(3, 1) }));
    // A reference into the log's list, valid because no event is processed between here and the
    // end of the test.
    Mirrored_session const& updated = data.sessions.at(1);
    EXPECT_EQ(updated.title, u"Session 1"_s) << "an untitled held entry takes the desktop's title";
    // The target came from the held entry, so updating the title must not replace the whole entry
    // by the fresh record.
    EXPECT_EQ(updated.action_target_key, u"terminal:1"_s);
    EXPECT_GE(updated.phase_age_ms, 6'000) << "held ages advance by the time since it was taken";
    EXPECT_EQ(data.sessions.at(0).title, QString()) << "a remembered entry is left as held";
}

// A capability that was not selected is reported list by list and the connection goes on, while a
// snapshot that contradicts the welcome or stops coming is refused as a whole. An empty notice in
// the table marks the case that comes online.
TEST_F(Transport_connection, a_snapshot_is_applied_by_what_the_welcome_selected_or_refused)
{
    // Leaves out both read capabilities. The sessions still arrive under this scope, as the count
    // of three below shows.
    QSet<QString> const bare_scope { u"sessions.launch"_s, u"terminal.input"_s };
    struct Case {
        char const* name;
        QSet<QString> scope;
        std::function<void(Desktop_peer&)> arrange;
        QString notice; // empty: the desktop comes online
    };
    std::vector<Case> const cases {
        { "neither repositories nor usage selected", bare_scope, [](Desktop_peer&) {}, {} },
        { "usage data that was not selected", bare_scope,
            [](Desktop_peer& desktop) {
                // The peer sends data the welcome did not select. The scope is the same as in the
                // case before, which succeeds, so this flag makes the difference.
                desktop.welcome_script.snapshot_script.ignore_selection = true;
            },
            u"Desktop session values were unsupported."_s },
        { "a part of another instance", phone_scope,
            [](Desktop_peer& desktop) {
                desktop.welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
                // The first part is sent as another instance's. The split above gives the snapshot
                // several parts, so that one of them can disagree with the rest.
                desktop.welcome_script.snapshot_script.wrong_epoch_part = 1;
            },
            u"Desktop snapshot stream changed."_s },
        { "parts that stop coming", phone_scope,
            [](Desktop_peer& desktop) {
                desktop.welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
                // The peer stops before the snapshot is complete but leaves the link open. Nothing
                // but the progress timeout can end this wait.
                desktop.welcome_script.snapshot_script.pause_at_part = 2;
            },
            u"Desktop snapshot delivery stopped making progress."_s },
        { "an event in place of the welcome", phone_scope,
            [](Desktop_peer& desktop) {
                // Fails earlier than the other cases, in the handshake, so no snapshot part is
                // looked at.
                desktop.welcome_script.fault = Desktop_welcome_fault::other_kind;
            },
            u"Desktop identity changed during handshake."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair(c.scope);
        // Has to run before start(), because the peer follows its script as soon as the phone
        // connects.
        c.arrange(*peer);
        Corvantic_mobile_transport_settings fast = fast_settings();
        // Replaces the 3000 of fast_settings() so that the paused case ends quickly. The other
        // cases have the same limit and deliver well within it.
        fast.snapshot_progress_timeout_ms = 300;
        auto const transport = make_transport(fast);
        Transport_log log(*transport);
        Desktop_data_log data(*transport);
        transport->start();
        // Missing capabilities do not keep the desktop offline. The repositories and accounts
        // carry their own error texts, and the session list is complete.
        if (c.notice.isEmpty()) {
            ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
            EXPECT_EQ(data.repository_error, u"Desktop repository capability is unsupported."_s);
            EXPECT_EQ(data.accounts.state, 0);
            EXPECT_EQ(data.accounts.error_display,
                u"Desktop account and launcher capability is unsupported."_s);
            EXPECT_EQ(data.sessions.size(), 3);
            continue;
        }
        ASSERT_TRUE(run_until([&] { return log.notices.contains(c.notice); }))
            << log.notices.join(u'\n').toStdString();
        // Looks through the whole log and not at the last state, so a short moment online before
        // the refusal would be found too.
        EXPECT_TRUE(log.matching(u"connection online"_s).isEmpty());
        EXPECT_TRUE(data.sessions.isEmpty()) << "no part of a refused snapshot is published";
    }
}

// Runs the actual pairing client against the peer in place of pair(), then lets an ordinary
// start() find the staged credential. The same credential must move from pending to active,
// without a second one being issued.
TEST_F(Transport_connection, a_real_pairing_is_promoted_by_the_first_welcome)
{
    using namespace corvantic::companion;
    std::optional<Pairing_bundle> const bundle = peer->desktop().open_pairing_window(
        { u"pairing.device_identity"_s, u"repositories.read"_s }, Locator_capability { 1, 47'002 });
    ASSERT_TRUE(bundle);
    // Gives the pairing its storage root. The transport made later is not told of the new
    // credential; it finds it through what was stored under this root.
    Mobile_desktop_store store(profile_root(), Pairing_carrier::local);
    QString error;
    std::optional<QString> const root = store.pairing_data_root(peer->installation_id(), &error);
    ASSERT_TRUE(root) << error.toStdString();
    // The id names the stored credentials as well as the phone, so the same value is used for the
    // pairing and for both reads below.
    std::optional<QString> const client = load_or_create_companion_client_id(*root, &error);
    ASSERT_TRUE(client) << error.toStdString();
    {
        // The block destroys the pairing client before the credentials are read, so the rest of
        // the test depends on what it left on disk.
        Companion_pairing_client pairing;
        corvantic::companion::testing::Pairing_client_record const record(pairing);
        ASSERT_TRUE(
            pairing.start(encode_pairing_bundle(*bundle), u"Pixel of Ada"_s, *client, *root, {}));
        // The wait ends with the pairing, whatever its outcome, which is why the success is
        // checked apart from it.
        ASSERT_TRUE(record.wait_for_end());
        ASSERT_EQ(record.successes, 1);
    }
    std::optional<Stored_client_credentials> const staged =
        read_stored_client_credentials(*client, *root);
    // Pairing alone activates nothing. Without this check the promotion below could not be
    // credited to the welcome.
    ASSERT_TRUE(staged && staged->pending && !staged->active);
    QString const credential_id = staged->pending->credential.credential_id;

    auto const transport = make_transport(fast_settings());
    Transport_log log(*transport);
    transport->start();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
    Desktop_peer_connection* const connection = peer->connections().last();
    EXPECT_EQ(connection->hello()->hello.credential_id, credential_id);

    // Read again from disk, as the copy in staged does not follow the change made by the
    // transport.
    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(*client, *root);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->active);
    EXPECT_EQ(stored->active->credential_id, credential_id);
    EXPECT_FALSE(stored->pending);
}

// Asks twice for the same pending credential before the first request is finished. One connection
// and one answer must serve both.
TEST_F(Transport_connection, a_reconciled_pending_credential_is_confirmed_once)
{
    using Result = Pending_credential_reconciliation_result;
    Seeded_desktop const desktop = pair(phone_scope, {}, true);
    Pending_credential_reconciliation_request request;
    // The id comes back with the answer, which is how the asker knows which request it belongs to.
    request.request_id = 7;
    request.without_credential_id = false;
    request.credential_id = desktop.credential.credential_id;
    request.installation_id = desktop.installation_id;
    request.pairing_data_root = desktop.storage_root;
    auto const transport = make_transport(fast_settings());
    Transport_log log(*transport);
    QList<std::pair<quint64, Result>> answers;
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
        [&](quint64 id, Result result) { answers.append({ id, result }); });
    // There is no start() in this test: the reconciliation opens the connection itself. The
    // repeated call follows with no event processed in between, so it meets the first one still
    // running.
    transport->reconcile_pending_credential(request);
    transport->reconcile_pending_credential(request);
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
    ASSERT_TRUE(run_until([&] { return !answers.isEmpty(); }));
    // A second answer may be queued behind the first. One more round of events lets it arrive, so
    // that the exact comparison below can catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, (QList<std::pair<quint64, Result>> { { 7, Result::confirmed } }));
    EXPECT_EQ(peer->connections().size(), 1);
    EXPECT_EQ(
        peer->connections().last()->hello()->hello.credential_id, desktop.credential.credential_id);
}

// Requests that do not fit the stored pending pairing are answered before the call returns and
// open no connection. One transport can serve the whole table because a rejected request leaves it
// idle.
TEST_F(Transport_connection, reconciliations_that_name_no_usable_pending_pairing_are_invalidated)
{
    using Result = Pending_credential_reconciliation_result;
    Seeded_desktop const desktop = pair(phone_scope, {}, true);
    // Describes the stored pairing correctly. Each case copies it and spoils one thing, so the
    // rejection has a single cause.
    Pending_credential_reconciliation_request good;
    good.request_id = 3;
    good.without_credential_id = false;
    good.credential_id = desktop.credential.credential_id;
    good.installation_id = desktop.installation_id;
    good.pairing_data_root = desktop.storage_root;
    struct Case {
        char const* name;
        std::function<void(Pending_credential_reconciliation_request&)> change;
        bool prepared_channel = false;
        // The answer repeats the id of the request, even when it is 0, the one case that sets
        // another value here.
        quint64 answered_id = 3;
    };
    Case const cases[] {
        { "request 0", [](auto& r) { r.request_id = 0; }, false, 0 },
        { "a credential id that is not canonical", [](auto& r) { r.credential_id = u"7"_s; } },
        { "no credential named, yet an id", [](auto& r) { r.without_credential_id = true; } },
        { "another pending credential",
            [](auto& r) { r.credential_id = u"00000000-0000-4000-8000-000000000999"_s; } },
        { "an unknown desktop",
            [](auto& r) { r.installation_id = u"00000000-0000-4000-8000-000000000998"_s; } },
        { "another storage root", [](auto& r) { r.pairing_data_root += u"-elsewhere"_s; } },
        { "a relay request of no pending relay pairing",
            [](auto& r) { r.carrier = Pairing_carrier::relay; } },
        { "a channel handed over for the local network", [](auto&) {}, true },
    };
    auto const transport = make_transport(fast_settings());
    QList<std::pair<quint64, Result>> answers;
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
        [&](quint64 id, Result result) { answers.append({ id, result }); });
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        Pending_credential_reconciliation_request request = good;
        c.change(request);
        // Stays null except in the case that hands over a channel. Moving it into the call passes
        // ownership to the transport, which has to deal with it although the request is rejected.
        std::unique_ptr<corvantic::companion::Companion_application_channel> channel;
        if (c.prepared_channel)
            channel =
                std::make_unique<corvantic::companion::Local_client_application_channel>(nullptr);
        transport->reconcile_pending_credential(request, std::move(channel));
        // Compared without running the event loop, so the answer must have been emitted during the
        // call.
        EXPECT_EQ(
            answers, (QList<std::pair<quint64, Result>> { { c.answered_id, Result::rejected } }));
        EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    }
    // Checked once after the loop, for the whole table together.
    EXPECT_TRUE(peer->connections().isEmpty());
}

// Closes four connections in a row and reads the delay chosen after each, then shows that a
// lasting connection returns to the first delay. The peer's silence keeps a connection in
// hello_sent until the test closes it.
TEST_F(Transport_connection, reconnect_delays_double_to_the_maximum_and_restart_after_a_long_link)
{
    pair();
    Corvantic_mobile_transport_settings fast = fast_settings();
    fast.reconnect_initial_delay_ms = 100;
    // Raised from 300 so that two doublings fit: 100, 200, 400, and the next stays at 400.
    fast.reconnect_maximum_delay_ms = 400;
    peer->welcome_script.fault = Desktop_welcome_fault::silence;
    auto const transport = make_transport(fast);
    transport->start();
    // Returns -1 when there is no connection, a value below each expected base, so the range check
    // fails as well. Connection numbers start at 1 and must be passed in order.
    auto const close_and_read_delay = [&](int number) {
        Desktop_peer_connection* const connection = peer->wait_for_connection(number);
        EXPECT_NE(connection, nullptr);
        if (!connection)
            return -1;
        // Comes well before the 3000 ms handshake timeout, so the test and not the timeout ends
        // the connection.
        connection->close(u"slow_peer"_s);
        // The delay reads below 0 while no reconnect is scheduled, so it has to be waited for. No
        // events run between this wait and the return, which therefore reads the same value.
        EXPECT_TRUE(run_until([&] { return Access::reconnect_delay(*transport) >= 0; }));
        return Access::reconnect_delay(*transport);
    };
    // Jitter adds up to a quarter of the delay.
    auto const expect_delay = [](int delay, int base) {
        EXPECT_GE(delay, base);
        // For base 100 the range is 100 to 124, for 400 it is 400 to 499, so jitter may go past
        // the configured maximum. The max() keeps the range from being empty for a base under 4.
        EXPECT_LT(delay, base + std::max(1, base / 4));
    };
    int number = 1;
    for (int const base : { 100, 200, 400, 400 }) {
        SCOPED_TRACE(base);
        // Without this wait the close could come before the hello was sent, and the test would
        // measure a different kind of failure.
        ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::hello_sent));
        expect_delay(close_and_read_delay(number++), base);
    }

    // A connection that stayed up as long as the longest delay starts the sequence again.
    peer->welcome_script.fault = Desktop_welcome_fault::none;
    // The fault was lifted while the phone was still waiting out its last delay, so the fifth
    // connection is the first to be welcomed.
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
    QElapsedTimer established;
    established.start();
    // Measured from when the test saw the connection established, so the link has been up for
    // longer than the 400 ms needed.
    ASSERT_TRUE(run_until([&] { return established.elapsed() > fast.reconnect_maximum_delay_ms; }));
    // Without the restart this would be 400 again.
    expect_delay(close_and_read_delay(number), 100);
}

// The link hangs without closing, which only the heartbeat can notice. The second hello must then
// continue the first attempt and not begin a new one.
TEST_F(Transport_connection, a_stalled_desktop_times_out_and_the_next_hello_recovers_the_attempt)
{
    // Declared before the transport so that it outlives it. The phone is paired with the pipe's
    // port, which puts the pipe on the path of both connections.
    corvantic::companion::testing::Tcp_link_pipe pipe(peer->desktop().port());
    ASSERT_TRUE(pipe.listening());
    pair(phone_scope, peer->endpoint(pipe.port()));
    Corvantic_mobile_transport_settings fast = fast_settings();
    // Longer than the 100 of fast_settings(), to leave a clear gap between the timeout and the
    // next connection.
    fast.reconnect_initial_delay_ms = 300;
    auto const transport = make_transport(fast);
    Transport_log log(*transport);
    transport->start();
    Desktop_peer_connection* const first = peer->wait_for_connection(1);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));

    // The connection stays up, but the phone's barrier never reaches the desktop.
    pipe.stall();
    QString const timed_out = u"Desktop heartbeat timed out."_s;
    ASSERT_TRUE(run_until([&] { return log.notices.contains(timed_out); }))
        << log.notices.join(u'\n').toStdString();
    QElapsedTimer since_timeout;
    since_timeout.start();
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline"_s);
    // The reconnection uses the same pipe, so the stall must end before its delay runs out, or the
    // second hello would be held up as well.
    pipe.resume();

    Desktop_peer_connection* const second = peer->wait_for_connection(2);
    ASSERT_NE(second, nullptr);
    EXPECT_GE(since_timeout.elapsed(), fast.reconnect_initial_delay_ms)
        << "no reconnect before the initial delay";
    // The peer still has the first connection's hello after that connection ended, which is what
    // allows the two to be compared.
    std::optional<corvantic::companion::Connection_attempt> const& before =
        first->hello()->hello.connection_attempt;
    std::optional<corvantic::companion::Connection_attempt> const& after =
        second->hello()->hello.connection_attempt;
    ASSERT_TRUE(before);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->attempt_id, before->attempt_id);
    // Id and generation stay the same. What changes is the intent, from connect to recover, and
    // the authority, which is now the attempt's own id.
    EXPECT_EQ(after->generation, before->generation);
    EXPECT_EQ(after->intent, Connection_intent::recover);
    EXPECT_EQ(after->recovery_authority_id, before->attempt_id);
    EXPECT_TRUE(wait_for_phase(*transport, Transport_phase::established));
}

// Unreadable messages are counted across connections. Reaching established in between does not
// clear the count, since the third failure stops the transport although each connection had been
// established.
TEST_F(Transport_connection, the_third_protocol_failure_stops_reconnection_until_reconnect)
{
    pair();
    auto const transport = make_transport(fast_settings());
    Transport_log log(*transport);
    transport->start();

    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Desktop_peer_connection* const connection = peer->wait_for_connection(attempt);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
        // A JSON object cut off after its key, which no parser can complete.
        ASSERT_TRUE(connection->send_raw(QByteArrayLiteral("{\"kind\":")));
        // Without this wait the next pass, or the checks after the loop, could still see the phase
        // of the connection that is about to fail.
        ASSERT_TRUE(
            run_until([&] { return Access::phase(*transport) != Transport_phase::established; }));
    }
    QString const stopped = u"Desktop sent an invalid message. Automatic reconnect stopped after 3 "
                            u"protocol failures. Use Reconnect after correcting the problem."_s;
    ASSERT_TRUE(run_until([&] { return log.notices.contains(stopped); }))
        << log.notices.join(u'\n').toStdString();
    // The third notice begins with the same sentence, but count() compares whole strings, so it is
    // not included: two plain notices and one that announces the stop.
    EXPECT_EQ(log.notices.count(u"Desktop sent an invalid message."_s), 2);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    EXPECT_FALSE(transport->connection_monitoring_requested());

    // Becoming active again leaves it stopped; only the person's reconnect starts it again.
    transport->apply_application_state(Qt::ApplicationInactive);
    transport->apply_application_state(Qt::ApplicationActive);
    QCoreApplication::processEvents();
    EXPECT_EQ(peer->connections().size(), 3);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    EXPECT_TRUE(transport->reconnect());
    ASSERT_NE(peer->wait_for_connection(4), nullptr);
    EXPECT_TRUE(wait_for_phase(*transport, Transport_phase::established));
}

// A pending pairing whose hellos stay unanswered is given up after three tries. Four rounds on one
// transport show that each way of beginning gets three new tries, and that the application
// becoming active is not such a beginning.
TEST_F(Transport_connection, ignored_hellos_of_a_pending_pairing_stop_it_at_the_third)
{
    using Result = Pending_credential_reconciliation_result;
    Seeded_desktop const desktop = pair(phone_scope, {}, true);
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::silence;
    Corvantic_mobile_transport_settings fast = fast_settings();
    // The silent peer makes each try last until this limit, so it sets the pace of the twelve
    // tries in this test.
    fast.handshake_timeout_ms = 200;
    auto const transport = make_transport(fast);
    Transport_log log(*transport);
    QStringList outcomes;
    QObject::connect(transport.get(), &Corvantic_mobile_transport_source::recovery_diagnostic,
        transport.get(), [&](QString const& event, QVariantMap const& fields) {
            // Other diagnostics pass through the same signal and are not part of the count.
            if (event != "pending_credential_handshake_failure"_L1)
                return;
            EXPECT_EQ(fields.value(u"cause"_s).toString(), u"handshake_timeout"_s);
            EXPECT_EQ(fields.value(u"limit"_s).toInt(), 3);
            // Gives entries such as "1 retrying", so number and outcome are compared together and
            // in order.
            outcomes.append(u"%1 %2"_s.arg(fields.value(u"attempt"_s).toInt())
                    .arg(fields.value(u"outcome"_s).toString()));
        });
    QList<std::pair<quint64, Result>> answers;
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
        [&](quint64 id, Result result) { answers.append({ id, result }); });
    Pending_credential_reconciliation_request request;
    request.request_id = 9;
    request.without_credential_id = false;
    request.credential_id = desktop.credential.credential_id;
    request.installation_id = desktop.installation_id;
    request.pairing_data_root = desktop.storage_root;
    enum class Begin : std::uint8_t { start, reconnect, start_after_stop, reconciliation };
    struct Round {
        char const* name;
        Begin begin;
    };
    Round const rounds[] {
        { "started", Begin::start },
        { "reconnected", Begin::reconnect },
        { "started again after a stop", Begin::start_after_stop },
        { "a reconciliation", Begin::reconciliation },
    };
    QString const stopped = u"Desktop connection stopped after repeated failures."_s;
    for (Round const& round : rounds) {
        SCOPED_TRACE(round.name);
        outcomes.clear();
        // The wait below looks for a notice that the previous round also left. If it stayed in the
        // list, the wait would end at once, before the round had run.
        log.notices.clear();
        answers.clear();
        // Each new beginning counts again from the first failure.
        switch (round.begin) {
        case Begin::start:
            transport->start();
            break;
        case Begin::reconnect:
            EXPECT_TRUE(transport->reconnect());
            break;
        case Begin::start_after_stop:
            // The transport is idle already after the third failure of the round before; this
            // round shows that an explicit stop does not keep the old count either.
            transport->stop();
            transport->start();
            break;
        case Begin::reconciliation:
            transport->stop();
            // Begins the connection without start(). The request is the same in content as an
            // ordinary reconciliation, but the peer's silence keeps it from being confirmed.
            transport->reconcile_pending_credential(request);
            break;
        }
        ASSERT_TRUE(run_until([&] { return log.notices.contains(stopped); }))
            << log.notices.join(u'\n').toStdString();
        // The third try is reported as retry_required and not as another retry, so no fourth one
        // follows.
        EXPECT_EQ(
            outcomes, (QStringList { u"1 retrying"_s, u"2 retrying"_s, u"3 retry_required"_s }));
        EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
        // A reconciliation that was running ends with the third failure, answered as not reached.
        if (round.begin == Begin::reconciliation) {
            // The answer need not have arrived together with the notice, so it is waited for
            // separately.
            ASSERT_TRUE(run_until([&] { return !answers.isEmpty(); }));
            EXPECT_EQ(answers.last(), (std::pair<quint64, Result> { 9, Result::retry_required }));
            // Counts this answer in the whole list, because comparing just the last entry would
            // not reveal a repeated one.
            EXPECT_EQ(std::count(answers.cbegin(), answers.cend(),
                          std::pair<quint64, Result> { 9, Result::retry_required }),
                1);
        } else {
            // The other rounds have no request open, so a stop must not produce an answer.
            EXPECT_TRUE(answers.isEmpty());
        }
        // Taken before the application changes state, since the number grows from round to round
        // and only its staying the same matters.
        qsizetype const connections = peer->connections().size();
        transport->apply_application_state(Qt::ApplicationInactive);
        transport->apply_application_state(Qt::ApplicationActive);
        QCoreApplication::processEvents();
        EXPECT_EQ(peer->connections().size(), connections);
    }
}

// A wrong certificate or installation id ends in trust_rejected, with monitoring off, where an
// ordinary failure would lead to another try. The test also counts emissions, so that none is
// repeated.
TEST_F(Transport_connection, an_untrusted_desktop_rejects_the_connection_once)
{
    struct Case {
        char const* name;
        std::function<void(Desktop_peer&)> arrange;
    };
    std::vector<Case> const cases {
        { "another certificate",
            [](Desktop_peer& desktop) {
                // The phone pinned the certificate that the peer served when the credential was
                // issued; the new material does not match it. The assertion leaves the lambda
                // alone, not the test.
                ASSERT_TRUE(desktop.serve_certificate(
                    corvantic::companion::testing::make_tls_test_material()));
            } },
        { "a welcome of another installation",
            [](Desktop_peer& desktop) {
                desktop.welcome_script.fault = Desktop_welcome_fault::other_installation;
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair();
        // Runs after pair(), so the credential still describes the desktop as it was. Exchanging
        // the certificate first would give the phone the new one to expect.
        c.arrange(*peer);
        auto const transport = make_transport(fast_settings());
        Transport_log log(*transport);
        transport->start();
        ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::trust_rejected));
        // The phase can change before the posted notice arrives, so each is waited for.
        ASSERT_TRUE(run_until([&] { return !log.notices.isEmpty(); }));
        // Whatever else runs meanwhile, each posted emission comes exactly once.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(log.notices.size(), 1) << log.notices.join(u'\n').toStdString();
        // Compares the complete list of states, so a second attempt or a doubled offline would
        // make it fail.
        EXPECT_EQ(log.matching(u"connection"_s),
            (QStringList { u"connection connecting"_s, u"connection offline"_s }))
            << log.lines.join(u'\n').toStdString();
        // Two such lines belong to the whole run; a doubled emission would show as a third.
        EXPECT_EQ(log.matching(u"accounts 1"_s).size(), 2) << log.lines.join(u'\n').toStdString();
        EXPECT_EQ(Access::phase(*transport), Transport_phase::trust_rejected);
        EXPECT_FALSE(transport->connection_monitoring_requested());
    }
}

// Two welcomes the phone cannot accept differ in what follows: an answer outside its offer leaves
// it searching for another try, while a newer ownership version parks it, with a notice that asks
// for an update.
TEST_F(Transport_connection, a_welcome_outside_the_offer_closes_and_a_newer_ownership_parks)
{
    struct Case {
        char const* name;
        Desktop_welcome_fault fault;
        // Empty leaves the ownership version out of the script's changes; the second case sets 2.
        std::optional<int> ownership;
        Transport_phase phase;
        QString notice;
    };
    std::vector<Case> const cases {
        { "outside the offer", Desktop_welcome_fault::outside_offer, std::nullopt,
            Transport_phase::searching, u"Desktop identity changed during handshake."_s },
        { "ownership 2", Desktop_welcome_fault::none, 2, Transport_phase::parked,
            u"Update Corvantic and Companion to connect."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair();
        peer->welcome_script.fault = c.fault;
        peer->welcome_script.ownership_version = c.ownership;
        auto const transport = make_transport(fast_settings());
        Transport_log log(*transport);
        transport->start();
        ASSERT_TRUE(run_until([&] { return log.notices.contains(c.notice); }))
            << log.notices.join(u'\n').toStdString();
        // Read as soon as the notice is seen. A new try has to wait at least the 100 ms initial
        // delay, so searching is still the phase at this point.
        EXPECT_EQ(Access::phase(*transport), c.phase);
        EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline"_s);
    }
}

// A notice parks the transport when it is of a kind that takes the connection away and names the
// connection's own generation. Otherwise it counts as an invalid response, and the phone connects
// again.
TEST_F(Transport_connection, ownership_notices_park_or_close)
{
    struct Case {
        char const* name;
        Connection_notice_kind kind;
        // 0 names the generation of this connection and 1 the following one, which turns an
        // otherwise valid displacement into an invalid notice.
        std::int64_t generation_offset;
        bool parks;
        QString notice;
        bool during_snapshot;
    };
    QString const invalid = u"Desktop sent an invalid connection response."_s;
    std::vector<Case> const cases {
        { "displaced", Connection_notice_kind::displaced, 0, true,
            u"Disconnected because another device connected."_s, false },
        { "superseded", Connection_notice_kind::superseded, 0, true,
            u"This companion connection was replaced by a newer process."_s, false },
        { "displaced while the snapshot is on its way", Connection_notice_kind::displaced, 0, true,
            u"Disconnected because another device connected."_s, true },
        { "probed", Connection_notice_kind::probed, 0, false, invalid, false },
        { "displaced for the next generation", Connection_notice_kind::displaced, 1, false, invalid,
            false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair();
        // Pausing at the first part keeps the transport in synchronizing, so the notice arrives
        // while the snapshot is incomplete. The 3000 ms progress limit leaves time for it.
        if (c.during_snapshot)
            peer->welcome_script.snapshot_script.pause_at_part = 1;
        auto const transport = make_transport(fast_settings());
        Transport_log log(*transport);
        transport->start();
        Desktop_peer_connection* const connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(wait_for_phase(*transport,
            c.during_snapshot ? Transport_phase::synchronizing : Transport_phase::established));
        corvantic::companion::test::Desktop_notice_overrides overrides;
        overrides.generation_offset = c.generation_offset;
        ASSERT_TRUE(connection->send_notice(c.kind, overrides));
        ASSERT_TRUE(run_until([&] { return log.notices.contains(c.notice); }))
            << log.notices.join(u'\n').toStdString();
        if (c.parks) {
            EXPECT_EQ(Access::phase(*transport), Transport_phase::parked);
            // Parking also gives up the link, which the desktop sees as a close.
            EXPECT_TRUE(connection->wait_for_close());
            // Nothing reconnects by itself while parked.
            for (int i = 0; i < 30; ++i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            EXPECT_EQ(peer->connections().size(), 1);
        } else {
            // The next hello continues the same attempt.
            Desktop_peer_connection* const next = peer->wait_for_connection(2);
            // Arriving at all shows that the invalid notice did not park the transport.
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->hello()->hello.connection_attempt->attempt_id,
                connection->hello()->hello.connection_attempt->attempt_id);
        }
    }
}

// The same word from the desktop means different things before and after the welcome: superseded
// ends an established companion but is an ordinary close during the handshake. Revoked
// additionally removes the stored credentials.
TEST_F(Transport_connection, desktop_closes_revoke_end_or_reconnect)
{
    struct Case {
        char const* name;
        QString reason;
        bool after_welcome;
        Transport_phase phase;
        // Each case fills this in, and the check below dereferences it without testing, so a new
        // case has to name a state too.
        std::optional<Connection_state> published;
        QString notice;
    };
    std::vector<Case> const cases {
        { "revoked", u"revoked"_s, true, Transport_phase::idle, Connection_state::revoked,
            u"This device was revoked. Pair it again before reconnecting."_s },
        { "superseded after the welcome", u"superseded"_s, true, Transport_phase::ended,
            Connection_state::superseded,
            u"This companion connection was replaced by a newer process."_s },
        { "superseded before a welcome", u"superseded"_s, false, Transport_phase::searching,
            Connection_state::offline, QString() },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        Seeded_desktop const desktop = pair();
        // Without an answer to its hello the transport stays in hello_sent, which is where this
        // case needs the close to come.
        if (!c.after_welcome)
            peer->welcome_script.fault = Desktop_welcome_fault::silence;
        auto const transport = make_transport(fast_settings());
        Transport_log log(*transport);
        transport->start();
        Desktop_peer_connection* const connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(wait_for_phase(*transport,
            c.after_welcome ? Transport_phase::established : Transport_phase::hello_sent));
        // Drops the lines about connecting, so the first state logged from here on is the one
        // caused by the close. No events run between the two calls.
        log.clear();
        connection->close(c.reason);
        ASSERT_TRUE(run_until([&] { return !log.matching(u"connection"_s).isEmpty(); }));
        EXPECT_EQ(Access::phase(*transport), c.phase);
        // Takes the first state because a reconnection may add later ones, and compares the
        // beginning because the line may go on after the name.
        EXPECT_TRUE(log.matching(u"connection"_s)
                .first()
                .startsWith(u"connection "_s + Transport_log::state_name(*c.published)))
            << log.lines.join(u'\n').toStdString();
        // Compares the whole list, so a case without a notice also proves that none was shown.
        EXPECT_EQ(log.notices, c.notice.isEmpty() ? QStringList() : QStringList { c.notice });
        if (c.reason == u"revoked"_s) {
            std::optional<corvantic::companion::Stored_client_credentials> const stored =
                corvantic::companion::read_stored_client_credentials(
                    desktop.client_id, desktop.storage_root);
            // Both outcomes count as removed: nothing stored at all, or a record with neither an
            // active nor a pending credential.
            EXPECT_TRUE(!stored || (!stored->active && !stored->pending));
        }
        if (c.phase == Transport_phase::searching) {
            EXPECT_NE(peer->wait_for_connection(2), nullptr) << "an ordinary close reconnects";
        }
    }
}

// The lists the pages show, fed by the transport over the desktop peer.
TEST_F(Transport_connection, the_session_list_shows_the_desktops_live_and_ended_sessions)
{
    for (int n = 1; n <= 120; ++n) {
        // Numbers 101 to 220, which keeps the ended sessions apart from the three of the sample
        // state.
        QJsonObject record = corvantic::companion::test::desktop_session_record(100 + n);
        record[u"lifecycle"_s] = u"closed"_s;
        record[u"phase"_s] = u"closed"_s;
        record[u"outcome"_s] = u"succeeded"_s;
        record[u"outcome_evidence"_s] = u"confirmed"_s;
        record[u"generation"_s] = QString::number(n); // an ended session stays listed by it
        peer->state.sessions.append(record);
    }
    // Spreads the 123 sessions over several parts; the models below must still receive them as one
    // list.
    peer->welcome_script.snapshot_script.split = { 40, 0, 0, 0 };
    pair();
    Corvantic_mobile_session_model model;
    Corvantic_mobile_session_search search;
    search.setSourceModel(&model);
    // Fatal mode aborts the test at the first inconsistent row signal. Both testers are attached
    // while the models are empty, so the first fill is checked as well.
    QAbstractItemModelTester const model_tester(
        &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester const search_tester(
        &search, QAbstractItemModelTester::FailureReportingMode::Fatal);
    auto const transport = make_transport(fast_settings());
    QObject::connect(transport.get(), &Corvantic_mobile_transport_source::sessions_changed, &model,
        [&](QList<Mirrored_session> const& sessions) {
            // The model gets its rows before the search is refreshed, because the search reads
            // from the model. In the other order it would work on the previous list.
            model.set_sessions(sessions);
            search.refresh();
        });
    transport->start();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));

    // 3 live sessions of the sample state and 120 ended ones.
    EXPECT_EQ(model.rowCount(), 123);
    QVariantMap const groups = search.group_counts();
    EXPECT_EQ(groups.value(u"live"_s).toInt(), 3);
    EXPECT_EQ(groups.value(u"ended"_s).toInt(), 120);
    EXPECT_EQ(search.page(), 0);
    // The live sessions come first.
    for (int row = 0; row < 3; ++row) {
        // Asks the search and not the model, since the order shown on the page is the search's.
        QModelIndex const index = search.index(row, 0);
        EXPECT_EQ(
            index.data(Corvantic_mobile_session_model::Roles::session_group).toString(), u"live"_s);
    }
}

// Sends the repository list twice over two connections, with one field changed. The model must
// find the difference itself and report it as a change of one row, so that a view keeps its other
// rows.
TEST_F(Transport_connection, a_changed_branch_reaches_the_repository_list_as_one_row_change)
{
    pair();
    Corvantic_mobile_repository_model model;
    // Attached to the empty model, so it can follow the rows from the first insert on. An empty
    // mismatch() means that the rows rebuilt from the signals equal the model's.
    Row_shadow shadow(model);
    QSignalSpy records(&model, &Corvantic_repository_presentation_model::record_changed);
    auto const transport = make_transport(fast_settings());
    QObject::connect(transport.get(), &Corvantic_mobile_transport_source::repositories_changed,
        &model, [&](QList<Mirrored_repository> const& list, bool loading, QString const& error) {
            model.set_repositories(list, loading, error);
        });
    transport->start();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(shadow.inserts, 1) << "the first list arrives as one insert";

    // The desktop comes back with one branch changed; the phone reconnects by itself.
    QJsonObject changed = peer->state.repositories.at(0).toObject();
    changed[u"current_branch"_s] = u"feature"_s;
    // at() gave a copy, so the changed object has to be written back before the restart for the
    // next snapshot to carry it.
    peer->state.repositories[0] = changed;
    // Forgets the first list's insert, so the counts below belong to the second connection.
    shadow.clear_counts();
    records.clear();
    peer->restart();
    ASSERT_NE(peer->wait_for_connection(2), nullptr);
    // The changed record is the sign that the second snapshot has reached the model; the new
    // connection alone does not show that yet.
    ASSERT_TRUE(run_until([&] { return records.size() > 0; }));
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));
    EXPECT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(shadow.changes, 1);
    // Zero also shows that the list was not emptied when the link dropped and filled again
    // afterwards.
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves, 0);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().first().toString(),
        u"repository:"_s + changed.value(u"repository_id"_s).toString());
}

// Slots of the mirror may stop the transport, switch desktops or delete it while it emits.
TEST_F(Transport_connection, slots_may_stop_switch_or_delete_the_transport_while_it_emits)
{
    using T = Corvantic_mobile_transport_source;
    enum class Signal { online, sessions };
    enum class Action { stop, switch_desktop, delete_transport };
    struct Case {
        char const* name;
        Signal signal;
        Action action;
    };
    std::vector<Case> const cases {
        { "stop when online", Signal::online, Action::stop },
        { "switch when online", Signal::online, Action::switch_desktop },
        { "delete when online", Signal::online, Action::delete_transport },
        { "stop on the session list", Signal::sessions, Action::stop },
        { "switch on the session list", Signal::sessions, Action::switch_desktop },
        { "delete on the session list", Signal::sessions, Action::delete_transport },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair_of_devices();
        pair();
        // Stores a second desktop for the switch to go to. With two stored, the test selects the
        // peer's explicitly before it starts.
        seed(2);
        std::unique_ptr<T> transport = make_transport(fast_settings());
        ASSERT_TRUE(transport->select_paired_desktop(peer->installation_id()));
        bool acted = false;
        QObject context;
        auto const act = [&] {
            if (acted)
                return;
            // Set before the action, because stopping or switching may emit the same signal again
            // and come back in here while the first call is still running.
            acted = true;
            switch (c.action) {
            case Action::stop:
                transport->stop();
                return;
            case Action::switch_desktop:
                EXPECT_TRUE(transport->select_paired_desktop(desktop_id(2)));
                return;
            case Action::delete_transport:
                // Destroys the sender inside its own emission. The slot touches nothing of the
                // transport afterwards, and the transport must not use its members once the slot
                // returns.
                transport.reset();
                return;
            }
        };
        if (c.signal == Signal::online)
            QObject::connect(
                transport.get(), &T::connection_changed, &context, [&](Connection_state state) {
                    // Connecting is announced through this signal as well, and acting on it would
                    // test an earlier moment.
                    if (state == Connection_state::online)
                        act();
                });
        else
            QObject::connect(transport.get(), &T::sessions_changed, &context,
                [&](QList<Mirrored_session> const& sessions) {
                    // An empty list is passed over, so the action happens while the snapshot's
                    // sessions are being published.
                    if (!sessions.isEmpty())
                        act();
                });
        transport->start();
        ASSERT_TRUE(run_until([&] { return acted; }));
        // Whatever the desktop sends afterwards finds no connection left to apply it to.
        Desktop_peer_connection* const connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        (void)connection->send_event(u"sessions.upserted"_s, QJsonObject {});
        // Gives the late event time to arrive, so that a transport which still applied it, or a
        // deleted one that was still called, would be noticed here.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (c.action == Action::delete_transport) {
            EXPECT_EQ(transport, nullptr);
            continue;
        }
        ASSERT_NE(transport, nullptr);
        // After a switch the transport may be looking for the second desktop, which no peer
        // serves, so the check just excludes established. A stop has to end in idle.
        EXPECT_NE(Access::phase(*transport), Transport_phase::established);
        if (c.action == Action::switch_desktop)
            EXPECT_EQ(transport->selected_desktop_id(), desktop_id(2));
        else
            EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    }
}

} // namespace
} // namespace corvantic_mobile::testing
