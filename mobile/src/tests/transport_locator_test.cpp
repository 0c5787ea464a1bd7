// Locator recovery of the transport, for real: the phone's stored address of the desktop goes
// stale, a round of the locator client (UDP queries on an injected loopback interface) finds the
// scripted desktop peer, proves it with a probe hello, and the transport saves the new address in
// the stored credential and connects there. Each test runs in a network namespace of its own, so
// that its ports and datagrams meet nothing else on the machine; without root the tests skip.
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/network_namespace_scope.h"
#include "companion/tests/channels/phone_desktop_namespaces.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Locator_capability;
using corvantic::companion::Locator_interface;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using Access = Transport_test_access;
using Cause = Locator_recovery_failure_class;

// Used twice in pair(): as the scope the peer issues the credential with and as the capability
// scope seeded on the phone, so both sides hold the same set.
QSet<QString> const phone_scope { u"repositories.read"_s, u"sessions.launch"_s,
    u"terminal.input"_s };
Locator_interface const loopback_interface { u"lo"_s, QHostAddress(QHostAddress::LocalHost), 8,
    QHostAddress(QHostAddress::LocalHost), true, true };

// Every recovery diagnostic, in order.
struct Recovery_log {
    explicit Recovery_log(Corvantic_mobile_transport_source& transport)
    {
        // The connection is bound to `context`, not only to the transport, so Qt drops it when
        // this log is destroyed and the captured `this` is not used afterwards. Tests declare the
        // log after the transport, so the log goes first.
        QObject::connect(&transport, &Corvantic_mobile_transport_source::recovery_diagnostic,
            &context, [this](QString const& event, QVariantMap const& fields) {
                entries.append({ event, fields });
            });
    }

    // "event outcome" a line, the outcome left out where there is none.
    [[nodiscard]] QStringList lines() const
    {
        QStringList found;
        for (auto const& [event, fields] : entries) {
            // A diagnostic without an outcome gives an invalid QVariant, whose string is empty;
            // such an entry is written as the bare event name.
            QString const outcome = fields.value(u"outcome"_s).toString();
            found.append(outcome.isEmpty() ? event : event + u' ' + outcome);
        }
        return found;
    }

    // The fields of the last diagnostic named `line` (as lines() writes it).
    [[nodiscard]] QVariantMap last(QString const& line) const
    {
        QStringList const all = lines();
        // lines() writes exactly one line per entry, so an index into the lines is also an index
        // into entries. The latest match wins, which matters when several rounds have written the
        // same line.
        qsizetype const at = all.lastIndexOf(line);
        // With no match the map is empty, and values read from it come back as an empty string, 0
        // or false.
        return at < 0 ? QVariantMap {} : entries.at(at).second;
    }

    QList<std::pair<QString, QVariantMap>> entries;
    // Declared after `entries`, so it is destroyed before them and the connection ends while the
    // list still exists.
    QObject context;
};

// Whether `wanted` appears in `seen` in this order, not necessarily side by side.
::testing::AssertionResult in_order(QStringList const& seen, QStringList const& wanted)
{
    qsizetype at = 0;
    for (QString const& line : wanted) {
        // Each search begins where the previous match ended. With seen {a, b, a} and wanted {a,
        // a}, the first match is 0, the search goes on from 1, and the second match is 2.
        at = seen.indexOf(line, at);
        if (at < 0)
            return ::testing::AssertionFailure()
                << "missing in order: " << line.toStdString() << "\nseen:\n"
                << seen.join(u'\n').toStdString();
        // Stepping past the match keeps one seen line from satisfying two wanted ones, which the
        // tests that list the same line several times depend on.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// A port of 127.0.0.1 on which nothing listens: the namespace is the test's own.
quint16 unused_tcp_port()
{
    QTcpServer server;
    // Port 0 lets the system choose. The number is read before the local server is destroyed, and
    // its destruction closes the port again, so a later connection there is refused. 0 is returned
    // if listening failed.
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// The UDP twin of unused_tcp_port(): it binds, reads the number and lets the socket close on
// return, so a query sent to that port gets no answer. 0 means the bind failed.
quint16 unused_udp_port()
{
    QUdpSocket socket;
    return socket.bind(QHostAddress::LocalHost, 0) ? socket.localPort() : 0;
}

// Fixture for a phone and a scripted desktop that share one network namespace and talk over
// 127.0.0.1. SetUp() enters the namespace and starts the peer, pair() or pair_at_stale_port()
// stores a credential for it, and the test then makes a transport with locator_settings(). A peer
// must exist before anything is paired, because the credential, installation id and locator port
// all come from it.
class Transport_locator : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "locator recovery tests need root for a network namespace; skipped";
        // The namespace is entered before the peer is started because a socket belongs to the
        // network namespace it was created in; a peer made earlier would listen outside it.
        m_namespace = std::make_unique<corvantic::companion::testing::Network_namespace_scope>();
        if (!m_namespace->ready())
            GTEST_SKIP() << "a network namespace cannot be made here; skipped: "
                         << m_namespace->failure();
        start_peer();
    }

    // Runs after a skip in SetUp() as well, so both the peer and the namespace may be null here.
    // The order is the reverse of the setup: the peer and objects waiting for deferred deletion go
    // while the namespace is still entered, and only then is it left.
    void TearDown() override
    {
        peer.reset();
        corvantic::companion::testing::delete_deferred_objects();
        // Null when the test was skipped for want of root, since SetUp() returned before making
        // it.
        if (m_namespace) {
            EXPECT_TRUE(m_namespace->leave()) << "could not return to the test's namespace";
        }
        m_namespace.reset();
        Transport_test::TearDown();
    }

    // A new desktop beside a new phone, for the next case of a table.
    void fresh_pair_of_devices()
    {
        fresh_phone();
        // The old peer is destroyed first, so the new one does not run beside it.
        peer.reset();
        start_peer();
    }

    void start_peer()
    {
        // A fatal failure inside a helper returns only from that helper. The wrapper makes this
        // function return too, before the peer is dereferenced on the next line.
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // Bound to the address that loopback_interface sends its queries to. The port it answers
        // on is read later through locator_port().
        ASSERT_TRUE(peer->answer_locator_queries(QHostAddress(QHostAddress::LocalHost)));
    }

    // Short rounds and reconnects, searching only the injected loopback interface.
    [[nodiscard]] Corvantic_mobile_transport_settings locator_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        // The handshake, snapshot and candidate limits are generous at ten seconds, so a slow
        // machine does not turn a good connection into a failure. Tests that want a quick timeout
        // lower them on the returned copy.
        value.handshake_timeout_ms = 10'000;
        value.snapshot_progress_timeout_ms = 10'000;
        value.reconnect_initial_delay_ms = 50;
        value.reconnect_maximum_delay_ms = 200;
        // silent_rounds_end_the_episode_in_waiting counts on this 3, and the first test reads it
        // back as episode_maximum_rounds; change them together.
        value.locator_episode_maximum_rounds = 3;
        value.locator_round_limits = { 3, 8, 100, 300, 1'500 };
        value.locator_candidate_timeout_ms = 10'000;
        // Takes the place of the system's interface list, so the search sees one interface however
        // the machine is set up. The selection diagnostic then reports its source as "injected".
        value.locator_interfaces_provider = [] {
            return QList<Locator_interface> { loopback_interface };
        };
        return value;
    }

    // The phone holds a credential the peer issued, stored with `endpoint` and, when given, the
    // desktop's locator at `locator_port`.
    Seeded_desktop pair(QUrl const& endpoint, std::optional<quint16> locator_port)
    {
        QString error;
        std::optional<Stored_client_credential> credential =
            peer->issue_credential(phone_scope, endpoint, &error);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // function that returns one. The later uses therefore check `credential` again.
        EXPECT_TRUE(credential) << error.toStdString();
        // Without a port the credential keeps whatever locator it was issued with; the gate test
        // passes nullopt to get the locator_capability_missing refusal.
        if (credential && locator_port)
            credential->locator = Locator_capability { 1, *locator_port };
        Seeded_desktop_options options;
        // The seeded desktop carries the peer's own installation id, so the stored record and the
        // scripted desktop name the same installation.
        options.installation_id = peer->installation_id();
        options.capability_scope = phone_scope;
        options.credential = credential;
        return seed(options);
    }

    // Paired at a port where the desktop no longer listens, its locator answering.
    Seeded_desktop pair_at_stale_port()
    {
        // The peer is already listening at this point, so the system cannot hand out its port
        // here; the checks below confirm that the credential really starts out wrong.
        quint16 const stale = unused_tcp_port();
        EXPECT_NE(stale, 0);
        EXPECT_NE(stale, peer->endpoint().port());
        // Only the TCP port is stale: the host is still the peer's and the locator port is the
        // live one, so the search can succeed.
        return pair(peer->endpoint(stale), peer->locator_port());
    }

    // Runs the event loop through run_until() until the phase matches, and returns false if that
    // gives up. Callers assert on the result and print the logs to show how far the transport
    // came.
    [[nodiscard]] static bool wait_for_phase(
        Corvantic_mobile_transport_source const& transport, Transport_phase phase)
    {
        return run_until([&] { return Access::phase(transport) == phase; });
    }

    std::unique_ptr<Desktop_peer> peer;

private:
    std::unique_ptr<corvantic::companion::testing::Network_namespace_scope> m_namespace;
};

// The whole recovery, followed from both ends: the attempt at the stale port is refused, a round
// finds the peer, a probe proves it, the credential is rewritten and a second attempt goes online.
// The stored record, the peer's list of queries and connections, and the phone's logs are each
// checked against that path.
TEST_F(Transport_locator, a_stale_port_leads_to_a_round_that_moves_the_credential_to_the_desktop)
{
    Seeded_desktop const desktop = pair_at_stale_port();
    auto const transport = make_transport(locator_settings());
    // Both logs are attached before start(), otherwise the first states and diagnostics would be
    // lost to the order checks below.
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString() << "\n"
        << recovery.lines().join(u'\n').toStdString();

    // The credential now names the port the desktop answered from, and keeps its locator.
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    // Asserted together because the checks below dereference both the record and its active
    // credential.
    ASSERT_TRUE(stored && stored->active);
    // The credential id stays the same: recovery changes the address inside the credential and
    // does not pair again.
    EXPECT_EQ(stored->active->credential_id, desktop.credential.credential_id);
    EXPECT_EQ(stored->active->endpoint, peer->endpoint());
    EXPECT_EQ(stored->active->locator, (Locator_capability { 1, peer->locator_port() }));
    EXPECT_FALSE(stored->pending);

    // The desktop was asked over UDP, proved by a probe hello, then connected to for real.
    ASSERT_FALSE(peer->locator_queries().isEmpty());
    EXPECT_EQ(
        peer->locator_queries().first().outcome, corvantic::companion::Locator_error_code::none);
    // The refused attempt at the stale port never reaches the peer, so the probe is its first
    // connection and the real one its second.
    Desktop_peer_connection* const probe = peer->wait_for_connection(1);
    ASSERT_NE(probe, nullptr);
    EXPECT_TRUE(probe->probe());
    // A probe ends short of a session: the peer has seen its hello but sent no welcome. Only the
    // second connection is welcomed.
    EXPECT_FALSE(probe->welcomed());
    EXPECT_EQ(probe->hello()->hello.credential_id, desktop.credential.credential_id);
    Desktop_peer_connection* const live = peer->wait_for_connection(2);
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->probe());
    EXPECT_TRUE(live->welcomed());

    QStringList const states = log.matching(u"connection"_s);
    // The first "connecting" is the try at the stale address and the second the try at the address
    // found; "searching" between them is the round.
    EXPECT_TRUE(in_order(states,
        { u"connection connecting"_s, u"connection searching"_s, u"connection connecting"_s,
            u"connection online"_s }));
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::local);
    EXPECT_EQ(log.last_link.address, u"127.0.0.1"_s);
    // The refused connection asks for the round by its close, or by its socket error when that
    // comes first; the one notice of the loss goes out as the round starts.
    QVariantMap const gate = recovery.last(u"locator_recovery_gate round_started"_s);
    QString const failure_class = gate.value(u"failure_class"_s).toString();
    ASSERT_EQ(log.notices.size(), 1) << log.notices.join(u'\n').toStdString();
    // Which of the two reports of the refused connection comes first is not fixed, so either cause
    // is accepted, but the notice must be the one that belongs to the cause. The ASSERT on the
    // size above protects first().
    if (failure_class == u"pre_established_disconnect"_s) {
        EXPECT_EQ(log.notices.first(),
            u"Stored desktop address is unavailable; searching the private network."_s);
    } else {
        EXPECT_EQ(failure_class, u"connection_failure"_s);
        EXPECT_TRUE(log.notices.first().startsWith(u"Desktop connection failed: "_s))
            << log.notices.first().toStdString();
    }

    QStringList const lines = recovery.lines();
    // The interfaces are chosen before the gate reports the round as started, and the endpoint is
    // saved only after it was authenticated. A change that saved first would fail here.
    EXPECT_TRUE(in_order(lines,
        { u"locator_interface_selected"_s, u"locator_interface_selection"_s,
            u"locator_recovery_gate round_started"_s, u"locator_candidate discovered"_s,
            u"locator_endpoint_authenticated"_s, u"locator_endpoint_cas persisted"_s,
            u"locator_capability_repair locator_persisted"_s }));
    EXPECT_FALSE(lines.contains(u"locator_candidate rejected"_s))
        << lines.join(u'\n').toStdString();

    QVariantMap const selected = recovery.last(u"locator_interface_selected"_s);
    EXPECT_EQ(selected.value(u"interface"_s).toString(), u"lo"_s);
    EXPECT_EQ(selected.value(u"local_address"_s).toString(), u"127.0.0.1"_s);
    EXPECT_EQ(selected.value(u"destination_address"_s).toString(), u"127.0.0.1"_s);
    EXPECT_EQ(selected.value(u"prefix_length"_s).toInt(), 8);
    QVariantMap const selection = recovery.last(u"locator_interface_selection"_s);
    EXPECT_EQ(selection.value(u"source"_s).toString(), u"injected"_s);
    EXPECT_EQ(selection.value(u"inspected_count"_s).toInt(), 1);
    EXPECT_EQ(selection.value(u"selected_count"_s).toInt(), 1);

    // The gate record has a fixed set of 14 fields. The refusal test checks the same number, so a
    // field added to the record has to be counted in both.
    EXPECT_EQ(gate.size(), 14) << QStringList(gate.keys()).join(u' ').toStdString();
    EXPECT_TRUE(gate.value(u"current_round"_s).toBool());
    EXPECT_EQ(gate.value(u"episode_rounds_started"_s).toInt(), 1);
    EXPECT_EQ(gate.value(u"episode_maximum_rounds"_s).toInt(), 3);
    EXPECT_TRUE(gate.value(u"locator_attached"_s).toBool());
    EXPECT_TRUE(gate.value(u"numeric_host"_s).toBool());
    EXPECT_FALSE(gate.value(u"untrusted_hint_present"_s).toBool());

    // Every record of the round names the round's generation.
    QVariantMap const authenticated = recovery.last(u"locator_endpoint_authenticated"_s);
    EXPECT_EQ(authenticated.value(u"endpoint_address"_s).toString(), u"127.0.0.1"_s);
    EXPECT_EQ(authenticated.value(u"endpoint_port"_s).toInt(), peer->endpoint().port());
    EXPECT_EQ(authenticated.value(u"generation"_s), gate.value(u"generation"_s));
    EXPECT_EQ(recovery.last(u"locator_endpoint_cas persisted"_s).value(u"generation"_s),
        gate.value(u"generation"_s));
    // The round is over by the time the transport is established, so it does not go on searching
    // beside a live connection.
    EXPECT_FALSE(Access::locator_round_active(*transport));
}

// Each refusal changes nothing but a diagnostic: no round, the same phase and generation.
TEST_F(Transport_locator, the_gate_refuses_by_the_first_failing_test)
{
    // The rows below fill these fields by position, so their order is part of the table. A row
    // describes the state to set up, then the outcome the gate must report.
    struct Case {
        char const* name;
        Cause cause = Cause::handshake_timeout;
        bool started = true;
        bool relay_carrier = false;
        bool host_name = false;
        bool locator = true;
        // 0 turns recovery off: the gate then reports episode_inactive, where a used-up episode
        // reports episode_exhausted the first time.
        int maximum_rounds = 3;
        bool round_running = false;
        QString outcome;
    };
    Case const cases[] = {
        { "the relay carrier", Cause::handshake_timeout, true, true, false, true, 3, false,
            u"not_paired_mode"_s },
        { "before the start", Cause::handshake_timeout, false, false, false, true, 3, false,
            u"not_started"_s },
        { "no locator capability", Cause::handshake_timeout, true, false, false, false, 3, false,
            u"locator_capability_missing"_s },
        { "an endpoint host that is a name", Cause::handshake_timeout, true, false, true, true, 3,
            false, u"endpoint_host_not_numeric"_s },
        { "locator recovery turned off", Cause::handshake_timeout, true, false, false, true, 0,
            false, u"episode_inactive"_s },
        { "a round already running", Cause::heartbeat_timeout, true, false, false, true, 3, true,
            u"round_active"_s },
        { "a search asked while connecting", Cause::user_search, true, false, false, true, 3, false,
            u"user_state_not_eligible"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new phone and peer for each row, so that a credential, round or episode of one case
        // cannot decide the next.
        fresh_pair_of_devices();
        // Names under .invalid are reserved never to resolve, so this host cannot lead to a real
        // machine; what counts here is that it is not a numeric address.
        QUrl const endpoint =
            c.host_name ? QUrl(u"wss://desktop.invalid:4443/companion"_s) : peer->endpoint();
        pair(endpoint, c.locator ? std::optional(peer->locator_port()) : std::nullopt);
        Corvantic_mobile_transport_settings value = locator_settings();
        value.locator_episode_maximum_rounds = c.maximum_rounds;
        auto const transport = make_transport(value);
        Recovery_log recovery(*transport);
        // The start only begins to connect: nothing is delivered before the gate is asked.
        if (c.started)
            transport->start();
        // Set directly through the test access, so no relay is needed to put the transport in this
        // state.
        if (c.relay_carrier)
            Access::set_carrier(*transport, Connection_carrier::relay);
        if (c.round_running) {
            // The return value tells the two results apart: 0 here, where a round starts, and 2
            // below, where the gate refuses.
            ASSERT_EQ(Access::begin_locator_recovery(*transport, Cause::handshake_timeout, {}), 0);
        }

        Transport_phase const phase = Access::phase(*transport);
        quint64 const generation = Access::generation(*transport);
        // Counted after the setup, whose own diagnostics (the running round writes some) must not
        // be taken for the refusal's. If the setup left 4 entries there must be 5 after the call.
        qsizetype const reported = recovery.entries.size();
        EXPECT_EQ(Access::begin_locator_recovery(*transport, c.cause, u"Searching."_s), 2);
        ASSERT_EQ(recovery.entries.size(), reported + 1)
            << recovery.lines().join(u'\n').toStdString();
        auto const& [event, fields] = recovery.entries.last();
        EXPECT_EQ(event, u"locator_recovery_gate"_s);
        EXPECT_EQ(fields.value(u"outcome"_s).toString(), c.outcome);
        // The field count is checked for the automatic causes only; a refused user search is held
        // just to its event and outcome.
        if (c.cause != Cause::user_search) {
            EXPECT_EQ(fields.size(), 14);
        }
        EXPECT_EQ(Access::phase(*transport), phase);
        EXPECT_EQ(Access::generation(*transport), generation);
        // A refusal neither starts a round nor stops one: in the round_active row the earlier
        // round must still be running, and in the others there must be none.
        EXPECT_EQ(Access::locator_round_active(*transport), c.round_running);
    }
}

// One round per episode: a handshake that times out after the round found the desktop finds the
// episode used up and waits; a change of network begins a new episode.
TEST_F(Transport_locator, a_used_up_episode_waits_until_the_network_changes)
{
    pair_at_stale_port();
    // The real connection gets no welcome, yet the probe still proves the desktop: the new address
    // has to be persisted before the episode is exhausted, as the order check below demands.
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::silence;
    Corvantic_mobile_transport_settings value = locator_settings();
    value.locator_episode_maximum_rounds = 1;
    // Only the handshake limit is cut, so the silent connection fails after 300 ms while the
    // candidate probe keeps its ten seconds.
    value.handshake_timeout_ms = 300;
    auto const transport = make_transport(value);
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    // The path here: the stale port is refused, round 1 of 1 finds and saves the address, the new
    // connection stays silent for 300 ms, and the handshake timeout asks for a second round that
    // the episode no longer has.
    ASSERT_TRUE(run_until([&] {
        return recovery.lines().contains(u"locator_recovery_gate episode_exhausted"_s);
    })) << recovery.lines().join(u'\n').toStdString();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::waiting));
    QVariantMap const exhausted = recovery.last(u"locator_recovery_gate episode_exhausted"_s);
    EXPECT_EQ(exhausted.value(u"failure_class"_s).toString(), u"handshake_timeout"_s);
    EXPECT_EQ(exhausted.value(u"episode_rounds_started"_s).toInt(), 1);
    EXPECT_TRUE(in_order(recovery.lines(),
        { u"locator_recovery_gate round_started"_s, u"locator_endpoint_cas persisted"_s,
            u"locator_recovery_gate episode_exhausted"_s }));
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline"_s);
    // With no timer left the transport does not try again by itself; a change of network, as
    // below, is one thing that wakes it.
    EXPECT_FALSE(Access::any_timer_active(*transport)) << "waiting runs no timer";

    // A handshake failure asks again in the used-up episode and is refused without a round.
    EXPECT_EQ(Access::begin_locator_recovery(*transport, Cause::handshake_timeout, {}), 2);
    // The first request beyond the limit reported episode_exhausted and ended the episode, so
    // later ones find it inactive.
    EXPECT_EQ(recovery.lines().last(), u"locator_recovery_gate episode_inactive"_s);

    // The count marks where the old diagnostics end, so `after` holds only those of the network
    // change. They are read without running the event loop, so the round must start within the
    // call itself.
    qsizetype const before = recovery.entries.size();
    Access::network_path_changed(*transport, true);
    QStringList const after = recovery.lines().mid(before);
    ASSERT_TRUE(after.contains(u"locator_recovery_gate round_started"_s))
        << after.join(u'\n').toStdString();
    QVariantMap const renewed = recovery.last(u"locator_recovery_gate round_started"_s);
    EXPECT_EQ(renewed.value(u"failure_class"_s).toString(), u"network_changed"_s);
    // The count is 1 again although the limit is 1 and one round was already spent, which shows
    // that this is a new episode and not a second round of the old one.
    EXPECT_EQ(renewed.value(u"episode_rounds_started"_s).toInt(), 1);
    EXPECT_TRUE(Access::locator_round_active(*transport));
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
}

// Rounds that hear nothing are retried in the episode until it is used up.
TEST_F(Transport_locator, silent_rounds_end_the_episode_in_waiting)
{
    // Neither port has a listener: the connection is refused and the queries go unanswered. TCP
    // and UDP ports are numbered separately, so it would not matter if both were the same number.
    pair(peer->endpoint(unused_tcp_port()), unused_udp_port());
    auto const transport = make_transport(locator_settings());
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::waiting))
        << recovery.lines().join(u'\n').toStdString();
    QStringList const lines = recovery.lines();
    // One start and one failure for each of the 3 rounds that locator_settings() allows.
    EXPECT_EQ(lines.count(u"locator_recovery_gate round_started"_s), 3);
    EXPECT_EQ(lines.count(u"locator_round failed"_s), 3);
    // Together with the two counts of 3 this proves strict alternation: a round has failed before
    // the next one starts.
    EXPECT_TRUE(in_order(lines,
        { u"locator_recovery_gate round_started"_s, u"locator_round failed"_s,
            u"locator_recovery_gate round_started"_s, u"locator_round failed"_s,
            u"locator_recovery_gate round_started"_s, u"locator_round failed"_s }));
    EXPECT_EQ(recovery.last(u"locator_recovery_gate round_started"_s)
                  .value(u"episode_rounds_started"_s)
                  .toInt(),
        3);
    EXPECT_FALSE(Access::locator_round_active(*transport));
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline"_s);
    // The search notice goes out once however many rounds start.
    EXPECT_EQ(log.notices.size(), 1) << log.notices.join(u'\n').toStdString();

    // Waiting, the person may search again: a round of its own, without a second notice.
    EXPECT_TRUE(log.lines.contains(u"search again available 1"_s))
        << log.lines.join(u'\n').toStdString();
    // The same user_search cause that the gate refuses while connecting is accepted in the waiting
    // phase, and the round is already active when the call returns.
    ASSERT_TRUE(transport->search_again());
    EXPECT_TRUE(Access::locator_round_active(*transport));
    QVariantMap const asked = recovery.last(u"locator_recovery_gate round_started"_s);
    EXPECT_EQ(asked.value(u"failure_class"_s).toString(), u"user_search"_s);
    // 1 and not 4: the person's search opens a new episode, so the three spent rounds do not count
    // against it.
    EXPECT_EQ(asked.value(u"episode_rounds_started"_s).toInt(), 1);
    EXPECT_EQ(log.notices.size(), 1) << log.notices.join(u'\n').toStdString();
}

// A network change while the round runs is honoured when the desktop is found: the search starts
// again from the new network before anything is saved or connected.
TEST_F(Transport_locator, a_desktop_found_after_a_network_change_is_searched_for_again)
{
    Seeded_desktop const desktop = pair_at_stale_port();
    auto const transport = make_transport(locator_settings());
    bool changed = false;
    // The peer calls this when a hello has arrived, which for a probe means the round is still
    // running on the phone. `changed` lets it act once; otherwise the second probe would report a
    // change as well and that find would be dropped too.
    peer->after_hello = [&](Desktop_peer_connection& connection) {
        if (!connection.probe() || changed)
            return;
        changed = true;
        EXPECT_TRUE(Access::locator_round_active(*transport));
        Access::network_path_changed(*transport, true);
    };
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << recovery.lines().join(u'\n').toStdString();
    ASSERT_TRUE(changed);
    QStringList const lines = recovery.lines();
    // Both rounds start before the only authentication, so the first find was given up before it
    // was recorded as authenticated or saved.
    EXPECT_TRUE(in_order(lines,
        { u"locator_recovery_gate round_started"_s, u"locator_recovery_gate round_started"_s,
            u"locator_endpoint_authenticated"_s, u"locator_endpoint_cas persisted"_s }));
    EXPECT_EQ(lines.count(u"locator_endpoint_authenticated"_s), 1)
        << "the first find is dropped unsaved";
    // The second round carries the change of network as its cause, not the refused connection that
    // began the first.
    EXPECT_EQ(recovery.last(u"locator_recovery_gate round_started"_s)
                  .value(u"failure_class"_s)
                  .toString(),
        u"network_changed"_s);
    // Two probes, then the connection.
    ASSERT_EQ(peer->connections().size(), 3);
    EXPECT_TRUE(peer->connections().at(0)->probe());
    EXPECT_TRUE(peer->connections().at(1)->probe());
    EXPECT_FALSE(peer->connections().at(2)->probe());
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored && stored->active);
    EXPECT_EQ(stored->active->endpoint, peer->endpoint());
}

// The stored credential is replaced while the round proves the desktop: the new address is not
// written over it, and the phone goes on with the credential now stored.
TEST_F(Transport_locator, a_credential_changed_during_the_round_is_used_instead)
{
    Seeded_desktop const desktop = pair_at_stale_port();
    // Issued and stored once the probe was answered, before the phone reads the answer.
    std::optional<Stored_client_credential> replacement;
    // `replacement` also serves as the flag that keeps this to the first probe: once it holds a
    // credential, later hellos leave the store alone.
    peer->after_hello = [&](Desktop_peer_connection& connection) {
        if (!connection.probe() || replacement)
            return;
        QString failure;
        replacement = peer->issue_credential(phone_scope, {}, &failure);
        ASSERT_TRUE(replacement) << failure.toStdString();
        // Written under the client id and storage root the phone was seeded with, so it takes the
        // place of the credential the running round began with.
        EXPECT_TRUE(corvantic::companion::write_stored_client_credential(
            *replacement, desktop.client_id, desktop.storage_root, &failure))
            << failure.toStdString();
    };
    auto const transport = make_transport(locator_settings());
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString() << "\n"
        << recovery.lines().join(u'\n').toStdString();
    ASSERT_TRUE(replacement);
    EXPECT_TRUE(log.notices.contains(u"The paired credential changed while the desktop address was "
                                     u"being saved; using the current pairing instead."_s))
        << log.notices.join(u'\n').toStdString();
    // The desktop was proved, but the save was refused because the stored credential was no longer
    // the one the round started from.
    EXPECT_TRUE(in_order(recovery.lines(),
        { u"locator_endpoint_authenticated"_s, u"locator_endpoint_cas rejected"_s }));
    EXPECT_TRUE(
        recovery.last(u"locator_endpoint_cas rejected"_s).value(u"error_present"_s).toBool());
    EXPECT_FALSE(recovery.lines().contains(u"locator_endpoint_cas persisted"_s));

    // The replacement is what the phone connected with, stored as it was written.
    Desktop_peer_connection* const live = peer->connections().last();
    // Checked first because the credential id below is read through the hello. The last connection
    // is looked at, whatever number of connections came before it.
    ASSERT_TRUE(live->hello());
    EXPECT_FALSE(live->probe());
    EXPECT_EQ(live->hello()->hello.credential_id, replacement->credential_id);
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored && stored->active);
    EXPECT_EQ(stored->active->credential_id, replacement->credential_id);
    // The endpoint is still the one the replacement was issued with, so the round did not write
    // its own result into the newer credential.
    EXPECT_EQ(stored->active->endpoint, replacement->endpoint);
}

// The credential is removed while the round proves the desktop: nothing is written, and the phone
// stops connecting until it is paired again.
TEST_F(Transport_locator, a_credential_removed_during_the_round_stops_connecting)
{
    Seeded_desktop const desktop = pair_at_stale_port();
    bool removed = false;
    peer->after_hello = [&](Desktop_peer_connection& connection) {
        if (!connection.probe() || removed)
            return;
        removed = true;
        QString failure;
        // Removed between the probe's hello and the phone's save, so the save finds no credential
        // to update.
        EXPECT_TRUE(corvantic::companion::remove_stored_client_credential(
            desktop.client_id, desktop.storage_root, &failure, true))
            << failure.toStdString();
    };
    auto const transport = make_transport(locator_settings());
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    // Waits for the notice and not for a phase, since the notice is what marks the end of this
    // path; the phase is checked afterwards.
    ASSERT_TRUE(run_until([&] {
        return log.notices.contains(u"Pairing is required for this desktop."_s);
    })) << log.lines.join(u'\n').toStdString()
        << "\n"
        << recovery.lines().join(u'\n').toStdString();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(in_order(recovery.lines(),
        { u"locator_endpoint_authenticated"_s, u"locator_endpoint_cas rejected"_s }));
    EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection unpaired"_s);
    EXPECT_FALSE(Access::locator_round_active(*transport));
    EXPECT_FALSE(Access::any_timer_active(*transport)) << "nothing is tried again by itself";
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    // The record can still be read; only its active credential is gone, which is why the two are
    // checked apart.
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->active) << "the new address did not bring the credential back";
    EXPECT_EQ(peer->connections().size(), 1) << "only the probe reached the desktop";
}

// The same search between two network namespaces, the phone's and the desktop's, over the
// system's own interfaces: the query goes out as a broadcast of the phone's local network, and the
// wide-area link beside it, not a private network, is never searched.
class Transport_locator_across_links : public Transport_test {
protected:
    using Namespaces = corvantic::companion::testing::Phone_desktop_namespaces;

    // Namespaces that cannot be had on this machine skip the test, while a setup that was possible
    // but failed is a failure. The peer is made inside the desktop's namespace, and its sockets
    // stay there after this function returns, when the test goes on in the phone's.
    void SetUp() override
    {
        Transport_test::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "locator recovery tests need root for network namespaces; skipped";
        m_namespaces = std::make_unique<Namespaces>();
        if (!m_namespaces->skip_reason().empty())
            GTEST_SKIP() << "locator recovery across links " << m_namespaces->skip_reason()
                         << "; skipped";
        ASSERT_TRUE(m_namespaces->ready()) << m_namespaces->failure();
        // Holds the desktop's namespace until the end of SetUp(); the peer and the port probe
        // below must both be created while it is in force.
        Namespaces::Desktop_scope const desktop(*m_namespaces);
        ASSERT_TRUE(desktop.entered());
        ASSERT_TRUE(m_peer_root.isValid());
        corvantic::companion::test::Desktop_peer_settings settings { m_peer_root.path(), {},
            false };
        // The desktop's address on the local network, since its loopback could not be reached from
        // the phone's namespace.
        settings.listen_address = desktop_address;
        peer = std::make_unique<Desktop_peer>(settings);
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // Broadcasts reach only a socket bound to every address.
        ASSERT_TRUE(peer->answer_locator_queries(QHostAddress(QHostAddress::AnyIPv4)));
        // Opened while the peer is listening on the same address, so the port it gets cannot be
        // the peer's. It closes when SetUp() returns, which leaves a stale port behind.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(desktop_address, 0));
        stale_port = probe.serverPort();
    }

    // The peer is destroyed before the namespaces its sockets live in. After a skip these pointers
    // may be null, and resetting them then does nothing.
    void TearDown() override
    {
        peer.reset();
        corvantic::companion::testing::delete_deferred_objects();
        m_namespaces.reset();
        Transport_test::TearDown();
    }

    QHostAddress const desktop_address { QString::fromLatin1(Namespaces::desktop_lan_address) };
    std::unique_ptr<Desktop_peer> peer;
    quint16 stale_port = 0; // nothing listens there

private:
    std::unique_ptr<Namespaces> m_namespaces;
    // The peer's storage directory, deleted with the fixture; TearDown() has destroyed the peer by
    // then.
    QTemporaryDir m_peer_root;
};

// The first test's path again, now with a real link between the two sides. The checks that differ
// are those on the network: where the query came from, which interface was chosen and what address
// it was sent to.
TEST_F(Transport_locator_across_links, a_stale_port_leads_to_a_round_on_the_local_network)
{
    QString error;
    std::optional<Stored_client_credential> credential =
        peer->issue_credential(phone_scope, peer->endpoint(stale_port), &error);
    ASSERT_TRUE(credential) << error.toStdString();
    // The locator names the port the peer really answers on, while the endpoint above names the
    // stale one.
    credential->locator = Locator_capability { 1, peer->locator_port() };
    Seeded_desktop_options options;
    options.installation_id = peer->installation_id();
    options.capability_scope = phone_scope;
    options.credential = credential;
    Seeded_desktop const desktop = seed(options);

    // Unlike locator_settings(), no interface provider is set here, so the transport reads the
    // system's own interfaces; the "system" source checked at the end confirms it. The number of
    // rounds stays at what settings() gives.
    Corvantic_mobile_transport_settings value = settings();
    value.handshake_timeout_ms = 10'000;
    value.snapshot_progress_timeout_ms = 10'000;
    value.reconnect_initial_delay_ms = 50;
    value.reconnect_maximum_delay_ms = 200;
    value.locator_round_limits = { 3, 8, 100, 300, 1'500 };
    value.locator_candidate_timeout_ms = 10'000;
    auto const transport = make_transport(value);
    Transport_log log(*transport);
    Recovery_log recovery(*transport);
    transport->start();

    ASSERT_TRUE(run_until([&] { return Access::phase(*transport) == Transport_phase::established; },
        std::chrono::seconds(60)))
        << log.lines.join(u'\n').toStdString() << "\n"
        << recovery.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::local);
    EXPECT_EQ(log.last_link.address, desktop_address.toString());

    // Read back: the credential names the port the desktop answered from.
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored && stored->active);
    EXPECT_EQ(stored->active->credential_id, desktop.credential.credential_id);
    EXPECT_EQ(stored->active->endpoint, peer->endpoint());
    EXPECT_NE(stored->active->endpoint.port(), stale_port);
    EXPECT_EQ(stored->active->locator, (Locator_capability { 1, peer->locator_port() }));

    ASSERT_FALSE(peer->locator_queries().isEmpty());
    // The source address shows that the query left from the phone's side of the local network and
    // was not sent within the desktop's namespace.
    EXPECT_EQ(peer->locator_queries().first().source.toString(),
        QString::fromLatin1(Namespaces::phone_lan_address));
    Desktop_peer_connection* const probe = peer->wait_for_connection(1);
    ASSERT_NE(probe, nullptr);
    EXPECT_TRUE(probe->probe());
    Desktop_peer_connection* const live = peer->wait_for_connection(2);
    ASSERT_NE(live, nullptr);
    EXPECT_FALSE(live->probe());
    EXPECT_TRUE(live->welcomed());

    QStringList const lines = recovery.lines();
    EXPECT_TRUE(in_order(lines,
        { u"locator_interface_selected"_s, u"locator_interface_selection"_s,
            u"locator_recovery_gate round_started"_s, u"locator_candidate discovered"_s,
            u"locator_endpoint_authenticated"_s, u"locator_endpoint_cas persisted"_s }));
    // Only the local network's link is searched, by its subnet's broadcast.
    EXPECT_EQ(lines.count(u"locator_interface_selected"_s), 1) << lines.join(u'\n').toStdString();
    QVariantMap const selected = recovery.last(u"locator_interface_selected"_s);
    EXPECT_EQ(
        selected.value(u"interface"_s).toString(), QString::fromLatin1(Namespaces::phone_lan_link));
    EXPECT_EQ(selected.value(u"local_address"_s).toString(),
        QString::fromLatin1(Namespaces::phone_lan_address));
    // The broadcast address of the /24 network: the first 24 bits, 10.77.0, stay and the last 8
    // are all set, giving 255. The loopback interface of the other tests names a single host
    // instead.
    EXPECT_EQ(selected.value(u"destination_address"_s).toString(), u"10.77.0.255"_s);
    EXPECT_EQ(selected.value(u"prefix_length"_s).toInt(), 24);
    EXPECT_EQ(
        recovery.last(u"locator_interface_selection"_s).value(u"source"_s).toString(), u"system"_s);
    QVariantMap const authenticated = recovery.last(u"locator_endpoint_authenticated"_s);
    EXPECT_EQ(authenticated.value(u"endpoint_address"_s).toString(), desktop_address.toString());
    EXPECT_EQ(authenticated.value(u"endpoint_port"_s).toInt(), peer->endpoint().port());
    EXPECT_FALSE(Access::locator_round_active(*transport));
}

} // namespace
} // namespace corvantic_mobile::testing
