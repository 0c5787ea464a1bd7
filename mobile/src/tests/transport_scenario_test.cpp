// A live session that loses its local network, goes on over the relay and is handed back to the
// local network when it returns, with typed input and launches queued all the while: nothing the
// person typed is lost or applied twice. The script runs over two layouts:
// - two network namespaces, the phone's and the desktop's, joined by a local network and a
//   wide-area link (phone_desktop_namespaces.h); the phone's local link goes down and up for
//   real, and the phone searches the system's interfaces;
// - one namespace on loopback, searching an injected 127.0.0.1/8 interface; the desktop's
//   listener closes and its channels are dropped, then it listens again and the phone's next
//   local search finds it.
// Both need root; without it the tests skip.
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/network_namespace_scope.h"
#include "companion/tests/channels/phone_desktop_namespaces.h"
#include "companion/tests/channels/relay_authority_stand_in.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;
using corvantic::companion::Locator_capability;
using corvantic::companion::Locator_interface;
using corvantic::companion::Request_message;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::testing::Phone_desktop_namespaces;
using corvantic::companion::testing::Relay_authority_stand_in;
using corvantic::companion::testing::Relay_service_stand_in;
using Access = Transport_test_access;
namespace canvas = corvantic::companion::canvas_samples;

QSet<QString> const scenario_scope { u"pairing.device_identity"_s, u"pairing.optional_relay"_s,
    u"repositories.read"_s, u"sessions.launch"_s, u"terminal.input"_s };
QString const followed_session = corvantic::companion::test::desktop_peer_identity(1, 1);
QString const repository = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
int const launched_number = 7;
QString const launched_session =
    corvantic::companion::test::desktop_peer_identity(launched_number, 1);
Locator_interface const loopback_interface { u"lo"_s, QHostAddress(QHostAddress::LocalHost), 8,
    QHostAddress(QHostAddress::LocalHost), true, true };

// Generous: the handshakes are short on purpose, and every step may need several tries on a
// loaded machine.
constexpr std::chrono::milliseconds step_limit { 120'000 };

enum class Layout : std::uint8_t { namespaces, loopback };

std::string layout_name(::testing::TestParamInfo<Layout> const& info)
{
    return info.param == Layout::namespaces ? "across_two_namespaces" : "on_loopback";
}

// Queues typed input, numbered "1;", "2;" ..., and now and then a launch, whenever the phone
// takes them; resumes input the phone held back, as the person would; and plays the desktop's side
// of the followed session on whichever connection the phone is on: a canvas after each follow.
class Steady_input {
public:
    Steady_input(Corvantic_mobile_transport_source& transport, Desktop_peer& peer)
        : m_transport(transport)
        , m_peer(peer)
    {
        using T = Corvantic_mobile_transport_source;
        QObject::connect(&transport, &T::operation_capabilities_changed, &m_context,
            [this](Mirrored_operation_capabilities const& value) { m_capabilities = value; });
        QObject::connect(&transport, &T::terminal_input_pending_changed, &m_context,
            [this](Mirrored_terminal_input_pending const& value) { m_pending = value; });
        m_timer.setInterval(50);
        QObject::connect(&m_timer, &QTimer::timeout, &m_context, [this] { tick(); });
    }

    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }

    // The connection the phone talks on, as the desktop sees it: the one that owns its stream.
    // A candidate of a handover gets nothing before the promote moved the stream to it.
    [[nodiscard]] Desktop_peer_connection* live_connection() const
    {
        QList<Desktop_peer_connection*> const all = m_peer.connections();
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            if ((*it)->welcomed() && !(*it)->closed() && !(*it)->probe()
                && (*it)->welcome().stream_id == m_peer.owner_stream_id())
                return *it;
        }
        return nullptr;
    }

    // The texts the phone took, in order.
    [[nodiscard]] QStringList const& typed() const { return m_typed; }
    [[nodiscard]] int launches() const { return m_launches; }
    // The texts the desktop applied, in order.
    [[nodiscard]] QStringList applied() const
    {
        QStringList texts;
        for (auto const& each : m_peer.applied_input())
            texts.append(each.item.value("text"_L1).toString());
        return texts;
    }
    // What stands in the way, for a failure's message.
    [[nodiscard]] std::string state() const
    {
        QStringList operations;
        if (Desktop_peer_connection const* const connection = live_connection()) {
            for (Request_message const& request : connection->requests())
                operations.append(request.operation);
        }
        operations = operations.mid(std::max<qsizetype>(0, operations.size() - 12));
        return QStringLiteral("typed %1, applied %2, input %3 (%4), launch %5, pending %6/%7, "
                              "requests on the live connection: %8")
            .arg(m_typed.size())
            .arg(applied().size())
            .arg(m_capabilities.terminal_input.available)
            .arg(m_capabilities.terminal_input.reason)
            .arg(m_capabilities.session_launch.available)
            .arg(m_pending.items.size())
            .arg(m_pending.preserved)
            .arg(operations.join(u' '))
            .toStdString();
    }

private:
    void tick()
    {
        serve_desktop_side();
        if (m_pending.preserved && m_pending.resumable)
            (void)m_transport.resume_terminal_input();
        if (Access::phase(m_transport) != Transport_phase::established)
            return;
        if (m_capabilities.terminal_input.available) {
            QString const text = QString::number(m_typed.size() + 1) + u';';
            Terminal_input_item item;
            item.text = text;
            if (m_transport.submit_terminal_input({ { item } }))
                m_typed.append(text);
        }
        // One launch for every 15 inputs taken.
        if (m_capabilities.session_launch.available && m_launches < m_typed.size() / 15
            && m_transport.submit_launch_request(u"claude"_s, repository))
            ++m_launches;
    }

    void serve_desktop_side()
    {
        Desktop_peer_connection* const connection = live_connection();
        if (!connection)
            return;
        qsizetype follows = 0;
        for (Request_message const& request : connection->requests())
            follows += request.operation == u"session.follow"_s ? 1 : 0;
        qsizetype& canvases = m_canvases[connection];
        if (follows > canvases) {
            canvases = follows;
            corvantic::companion::Terminal_canvas_event_payload payload =
                canvas::sample_payload(canvas::full_sample_frame(24, 80));
            payload.session_id = followed_session;
            payload.generation = m_peer.follow_generation();
            payload.runtime_generation = 3;
            payload.surface_id = 5;
            payload.revision = ++m_revision;
            (void)connection->send_canvas_frame(payload);
        }
    }

    Corvantic_mobile_transport_source& m_transport;
    Desktop_peer& m_peer;
    QObject m_context;
    QTimer m_timer;
    Mirrored_operation_capabilities m_capabilities;
    Mirrored_terminal_input_pending m_pending;
    QHash<Desktop_peer_connection*, qsizetype> m_canvases;
    QStringList m_typed;
    int m_launches = 0;
    quint64 m_revision = 10;
};

class Transport_scenario : public Transport_test, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the scenario needs root for network namespaces; skipped";
        if (GetParam() == Layout::namespaces) {
            m_namespaces = std::make_unique<Phone_desktop_namespaces>();
            if (!m_namespaces->skip_reason().empty())
                GTEST_SKIP() << "the scenario " << m_namespaces->skip_reason() << "; skipped";
            ASSERT_TRUE(m_namespaces->ready()) << m_namespaces->failure();
            Phone_desktop_namespaces::Desktop_scope const desktop(*m_namespaces);
            ASSERT_TRUE(desktop.entered());
            ASSERT_NO_FATAL_FAILURE(start_desktop(
                QHostAddress(QString::fromLatin1(Phone_desktop_namespaces::desktop_lan_address)),
                QHostAddress(QString::fromLatin1(Phone_desktop_namespaces::relay_address)),
                QHostAddress(
                    QString::fromLatin1(Phone_desktop_namespaces::relay_authority_address)),
                QHostAddress(QHostAddress::AnyIPv4)));
            peer->in_desktop_network = [this](std::function<void()> const& join) {
                Phone_desktop_namespaces::Desktop_scope const scope(*m_namespaces);
                join();
            };
        } else {
            m_loopback = std::make_unique<corvantic::companion::testing::Network_namespace_scope>();
            if (!m_loopback->ready())
                GTEST_SKIP() << "a network namespace cannot be made here; skipped: "
                             << m_loopback->failure();
            QHostAddress const local(QHostAddress::LocalHost);
            ASSERT_NO_FATAL_FAILURE(
                start_desktop(local, local, QHostAddress(u"127.0.0.2"_s), local));
        }
        // Made in the phone's namespace: the manager's own thread opens the phone's sockets.
        m_manager =
            std::make_unique<corvantic::companion::testing::Relay_test_network_access_manager>(
                QList<QSslCertificate> { m_chain->authority });
    }

    void TearDown() override
    {
        peer.reset();
        m_manager.reset();
        authority.reset();
        relay.reset();
        corvantic::companion::testing::delete_deferred_objects();
        if (m_loopback) {
            EXPECT_TRUE(m_loopback->leave()) << "could not return to the test's namespace";
        }
        m_loopback.reset();
        m_namespaces.reset();
        Transport_test::TearDown();
    }

    // The desktop's side, where the thread is now: its listener, locator responder, relay and
    // relay authority.
    void start_desktop(QHostAddress const& listener, QHostAddress const& relay_address,
        QHostAddress const& authority_address, QHostAddress const& locator)
    {
        QByteArray const names = "IP:" + relay_address.toString().toLatin1()
            + ",IP:" + authority_address.toString().toLatin1();
        m_chain = std::make_unique<corvantic::companion::testing::Tls_test_chain>(
            corvantic::companion::testing::make_tls_test_chain(names.constData()));
        relay = std::make_unique<Relay_service_stand_in>(*m_chain, relay_address, quint16(443));
        ASSERT_TRUE(relay->listening());
        relay->set_serves_again(true);
        authority =
            std::make_unique<Relay_authority_stand_in>(*m_chain, authority_address, quint16(443));
        ASSERT_TRUE(authority->listening());
        ASSERT_TRUE(m_peer_root.isValid());
        corvantic::companion::test::Desktop_peer_settings settings { m_peer_root.path(), {},
            false };
        settings.listen_address = listener;
        peer = std::make_unique<Desktop_peer>(settings);
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        ASSERT_TRUE(peer->answer_locator_queries(locator));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        // The session a launch starts is listed from the start, so that no launch waits for it.
        peer->state.sessions.append(
            corvantic::companion::test::desktop_session_record(launched_number));
        for (qsizetype index = 0; index < peer->state.sessions.size(); ++index) {
            QJsonObject record = peer->state.sessions.at(index).toObject();
            record.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
            peer->state.sessions[index] = record;
        }
        peer->session_actions.enabled = true;
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        peer->set_answer(u"terminal.canvas.presentation"_s, {});
        peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::command, {}, {} });
        peer->set_answer(u"session.launch"_s,
            { Desktop_operation_answer::Kind::result, { { "session_id"_L1, launched_session } },
                {} });
        ASSERT_TRUE(peer->serve_relay(*relay, relay->url(), m_chain->authority));
        // The relay is out of reach until open_relay(), so that the phone starts on the local
        // network: its refreshes wait unanswered.
        authority->default_answer.silent = true;
    }

    // Every later refresh of the rendezvous is granted.
    void open_relay()
    {
        authority->default_answer =
            Relay_authority_stand_in::grant(peer->desktop().relay.binding.route, relay->url(),
                QDateTime::currentSecsSinceEpoch() + 3'600);
    }

    // The phone holds a credential for the desktop's local address that asks for the relay, with
    // the desktop's locator.
    void pair()
    {
        QString error;
        std::optional<Stored_client_credential> credential =
            peer->issue_relay_credential(scenario_scope, relay->url(), authority->url(), &error);
        ASSERT_TRUE(credential) << error.toStdString();
        credential->locator = Locator_capability { 1, peer->locator_port() };
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = scenario_scope;
        options.credential = credential;
        options.carrier = corvantic::companion::Pairing_carrier::local;
        seed(options);
    }

    [[nodiscard]] Corvantic_mobile_transport_settings scenario_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        value.carrier = Connection_carrier::local;
        value.handshake_timeout_ms = 300;
        value.sparse_retry_after_failures = 3;
        value.sparse_retry_interval_ms = 2'000;
        value.reconnect_initial_delay_ms = 250;
        value.reconnect_maximum_delay_ms = 1'000;
        value.relay_authority_urls.clear();
        value.relay_authority_urls.insert(
            peer->desktop().relay.binding.environment, authority->url());
        value.relay_network_access_manager = m_manager.get();
        value.relay_additional_ca_certificates = { m_chain->authority };
        if (GetParam() == Layout::loopback)
            value.locator_interfaces_provider = [] {
                return QList<Locator_interface> { loopback_interface };
            };
        return value;
    }

    // The desktop's local network goes away under the live connection.
    void cut()
    {
        if (m_namespaces) {
            ASSERT_TRUE(m_namespaces->set_phone_lan(false)) << m_namespaces->failure();
        } else {
            // Before the cut the phone never came over the relay: the welcomed connections are
            // the local ones.
            peer->stop_listening();
            for (Desktop_peer_connection* connection : peer->connections()) {
                if (connection->welcomed() && !connection->closed())
                    connection->abort();
            }
        }
        // As the platform's observer reports the change.
        network->trigger();
    }

    // The local network is back.
    void restore()
    {
        if (m_namespaces) {
            ASSERT_TRUE(m_namespaces->set_phone_lan(true)) << m_namespaces->failure();
        } else {
            ASSERT_TRUE(peer->serve_certificate(peer->desktop().tls()));
        }
        network->trigger();
    }

    std::unique_ptr<Relay_service_stand_in> relay;
    std::unique_ptr<Relay_authority_stand_in> authority;
    std::unique_ptr<Desktop_peer> peer;

private:
    std::unique_ptr<Phone_desktop_namespaces> m_namespaces;
    std::unique_ptr<corvantic::companion::testing::Network_namespace_scope> m_loopback;
    std::unique_ptr<corvantic::companion::testing::Tls_test_chain> m_chain;
    std::unique_ptr<corvantic::companion::testing::Relay_test_network_access_manager> m_manager;
    QTemporaryDir m_peer_root;
};

TEST_P(Transport_scenario, the_session_moves_to_the_relay_and_back_without_losing_input)
{
    ASSERT_NO_FATAL_FAILURE(pair());
    auto const transport = make_transport(scenario_settings());
    Transport_log log(*transport);
    Steady_input input(*transport, *peer);
    int relay_closes = 0;
    QObject::connect(relay.get(), &Relay_service_stand_in::peer_left, relay.get(),
        [&](corvantic::companion::Relay_role role) {
            relay_closes += role == corvantic::companion::Relay_role::phone ? 1 : 0;
        });
    transport->select_session(followed_session);
    transport->start();
    input.start();
    QString const desktop_host = peer->endpoint().host();
    auto const online_over = [&](Connection_carrier carrier) {
        return Access::phase(*transport) == Transport_phase::established
            && log.matching(u"connection"_s).last() == u"connection online"_s
            && log.last_link.carrier == carrier;
    };
    auto const failure = [&] { return log.lines.join(u'\n').toStdString() + '\n' + input.state(); };

    // 1. Online on the local network, typing.
    ASSERT_TRUE(run_until(
        [&] { return online_over(Connection_carrier::local) && input.applied().size() >= 5; },
        step_limit))
        << failure();
    EXPECT_EQ(log.last_link.address, desktop_host);
    Desktop_peer_connection* const first = input.live_connection();
    ASSERT_NE(first, nullptr);
    open_relay();

    // 2. The local network goes away: both carriers are tried and the relay carries on.
    qsizetype const typed_locally = input.typed().size();
    ASSERT_NO_FATAL_FAILURE(cut());
    ASSERT_TRUE(run_until([&] { return online_over(Connection_carrier::relay); }, step_limit))
        << failure();
    EXPECT_TRUE(log.last_link.address.isEmpty());
    ASSERT_TRUE(run_until(
        [&] { return input.applied().size() >= typed_locally + 5 && input.launches() >= 1; },
        step_limit))
        << failure();
    Desktop_peer_connection* const over_relay = input.live_connection();
    ASSERT_NE(over_relay, nullptr);
    EXPECT_TRUE(over_relay->relay());
    EXPECT_EQ(relay_closes, 0);

    // 3. The local network comes back: the live connection is handed over to it.
    ASSERT_NO_FATAL_FAILURE(restore());
    ASSERT_TRUE(run_until([&] { return online_over(Connection_carrier::local); }, step_limit))
        << failure();
    EXPECT_EQ(log.last_link.address, desktop_host);
    Desktop_peer_connection* const candidate = input.live_connection();
    ASSERT_NE(candidate, nullptr);
    EXPECT_TRUE(candidate->candidate());
    EXPECT_FALSE(candidate->relay());
    EXPECT_EQ(peer->owner_stream_id(), candidate->welcome().stream_id);
    // prepare, greet (the hello, welcomed), settle (status until settled), promote: committed.
    QStringList actions;
    for (Request_message const& request : candidate->requests()) {
        if (request.operation != u"connection.handover"_s)
            continue;
        std::optional<corvantic::companion::Handover_control> const control =
            corvantic::companion::decode_handover_control(request.arguments);
        ASSERT_TRUE(control);
        actions.append(control->action == corvantic::companion::Handover_action::prepare
                ? u"prepare"_s
                : control->action == corvantic::companion::Handover_action::status ? u"status"_s
                                                                                   : u"promote"_s);
    }
    ASSERT_GE(actions.size(), 3) << actions.join(u' ').toStdString();
    EXPECT_EQ(actions.first(), u"prepare"_s) << actions.join(u' ').toStdString();
    EXPECT_EQ(actions.last(), u"promote"_s) << actions.join(u' ').toStdString();
    EXPECT_EQ(actions.mid(1, actions.size() - 2), QStringList(actions.size() - 2, u"status"_s))
        << actions.join(u' ').toStdString();
    EXPECT_TRUE(candidate->welcomed());
    // The phone let go of the relay.
    ASSERT_TRUE(run_until([&] { return relay_closes == 1; }, step_limit)) << failure();
    // Typing goes on over the handed-over channel.
    auto const applied_on = [&](QString const& stream_id) {
        return std::count_if(peer->applied_input().cbegin(), peer->applied_input().cend(),
            [&](auto const& each) { return each.stream_id == stream_id; });
    };
    ASSERT_TRUE(
        run_until([&] { return applied_on(candidate->welcome().stream_id) >= 5; }, step_limit))
        << failure();

    // 4. Everything taken reached the desktop once, in the order typed, one sequence after the
    // other, each on one channel: the first local one, the relay, then the handed-over one.
    input.stop();
    ASSERT_TRUE(
        run_until([&] { return input.applied().size() >= input.typed().size(); }, step_limit))
        << failure();
    EXPECT_EQ(input.applied(), input.typed());
    EXPECT_EQ(peer->applied_mutations(u"session.launch"_s), input.launches());
    QList<corvantic::companion::test::Desktop_applied_mutation> const& log_of_mutations =
        peer->applied_mutation_log();
    ASSERT_FALSE(log_of_mutations.isEmpty());
    QStringList streams;
    for (qsizetype index = 0; index < log_of_mutations.size(); ++index) {
        auto const& each = log_of_mutations.at(index);
        EXPECT_EQ(each.sequence, log_of_mutations.first().sequence + std::uint64_t(index));
        if (streams.isEmpty() || streams.last() != each.stream_id) {
            EXPECT_FALSE(streams.contains(each.stream_id))
                << "sequence " << each.sequence << " went back to an earlier channel";
            streams.append(each.stream_id);
        }
    }
    EXPECT_EQ(streams,
        (QStringList { first->welcome().stream_id, over_relay->welcome().stream_id,
            candidate->welcome().stream_id }));
    for (auto const& each : peer->applied_input()) {
        EXPECT_EQ(each.relay, each.stream_id == over_relay->welcome().stream_id);
    }
    EXPECT_EQ(relay_closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Transport_scenario,
    ::testing::Values(Layout::namespaces, Layout::loopback), layout_name);

} // namespace
} // namespace corvantic_mobile::testing
