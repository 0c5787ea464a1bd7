// A connection the relay carries moves to the local network: the scripted desktop serves both its
// local listener and the relay route (the relay and relay-authority stand-ins on 127.0.0.1:443
// and 127.0.0.2:443), inside a private network namespace of each test. The desktop's listener is
// closed at first, so that the joint recovery's relay side wins; the test then opens it and tells
// the phone that the network changed, and the local search finds the remembered endpoint on an
// injected loopback interface.
#include "companion/protocol/channel_control.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/desktop_peer/desktop_peer_records.h"
#include "mobile/src/tests/transport_relay_fixture.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTcpServer>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Companion_websocket_target;
using corvantic::companion::Handover_action;
using corvantic::companion::Handover_authority;
using corvantic::companion::Request_message;
using corvantic::companion::Response_error;
using corvantic::companion::Response_message;
using corvantic::companion::test::Desktop_applied_mutation;
using corvantic::companion::test::Desktop_handover_script;
using corvantic::companion::test::Desktop_mutation_script;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer_connection;
using Access = Transport_test_access;
using Stage = Transport_test_access::Handover_stage;

QSet<QString> const handover_scope { u"pairing.device_identity"_s, u"pairing.optional_relay"_s,
    u"repositories.read"_s, u"sessions.launch"_s, u"workflows.dispatch"_s };

QString const repository = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;

corvantic::companion::Locator_interface loopback_interface()
{
    corvantic::companion::Locator_interface interface;
    interface.name = u"lo"_s;
    interface.local_address = QHostAddress(u"127.0.0.1"_s);
    interface.prefix_length = 8;
    // The loopback does not broadcast; queries go to the desktop's own address.
    interface.destination_address = QHostAddress(u"127.0.0.1"_s);
    interface.is_up = true;
    interface.is_running = true;
    return interface;
}

Desktop_operation_answer held()
{
    return Desktop_operation_answer { Desktop_operation_answer::Kind::none, {}, {} };
}

class Transport_handover : public Transport_relay {
protected:
    void SetUp() override
    {
        Transport_relay::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(serve());
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        peer->session_actions.enabled = true;
        peer->set_answer(u"workflows.dispatch"_s,
            { Desktop_operation_answer::Kind::result, { { "state"_L1, u"accepted"_s } }, {} });
        local_endpoint = peer->endpoint();
        // The local network is out of reach until the test offers it.
        peer->desktop().stop_listening();
    }

    void TearDown() override
    {
        transport.reset();
        log.reset();
        Transport_relay::TearDown();
    }

    // A relay credential that also names the desktop's local endpoint, and its locator once the
    // desktop answers locator queries (until then nothing does).
    void pair_both(corvantic::companion::Pairing_carrier carrier, QUrl const& endpoint = {})
    {
        QString error;
        std::optional<corvantic::companion::Stored_client_credential> credential =
            peer->issue_relay_credential(handover_scope, relay->url(), authority->url(), &error);
        ASSERT_TRUE(credential) << error.toStdString();
        credential->endpoint = endpoint.isEmpty() ? local_endpoint : endpoint;
        if (peer->locator_port() != 0)
            credential->locator =
                corvantic::companion::Locator_capability { 1, peer->locator_port() };
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = handover_scope;
        options.credential = credential;
        options.carrier = carrier;
        stored = seed(options);
    }

    [[nodiscard]] Corvantic_mobile_transport_settings handover_settings(
        Connection_carrier carrier = Connection_carrier::local) const
    {
        Corvantic_mobile_transport_settings value = relay_settings();
        value.carrier = carrier;
        value.handshake_timeout_ms = 10'000;
        value.reconnect_initial_delay_ms = 250;
        // One failed candidate waits for the next network change: no retry runs into a check.
        value.sparse_retry_after_failures = 1;
        value.sparse_retry_interval_ms = 600'000;
        value.locator_episode_maximum_rounds = 0;
        value.locator_round_limits = { 2, 8, 100, 200, 500 };
        value.locator_interfaces_provider = [list = interfaces] { return *list; };
        return value;
    }

    // Online over the relay: on the local carrier after the local endpoint refused the first
    // attempt, on the relay carrier at once.
    void start_on_relay(Corvantic_mobile_transport_settings value)
    {
        ASSERT_NO_FATAL_FAILURE(pair_both(value.carrier == Connection_carrier::relay
                ? corvantic::companion::Pairing_carrier::relay
                : corvantic::companion::Pairing_carrier::local));
        authority->queue_answer(grant());
        transport = make_transport(std::move(value));
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        QObject::connect(transport.get(), &T::operation_capabilities_changed, &context,
            [this](Mirrored_operation_capabilities const& published) {
                capabilities = published;
                dispatch_offers.append(published.workflow_dispatch.available);
            });
        QObject::connect(transport.get(), &T::sessions_changed, &context,
            [this](QList<Mirrored_session> const& sessions) {
                for (Mirrored_session const& session : sessions)
                    published_sessions.insert(session.session_id);
            });
        transport->start();
        ASSERT_TRUE(run_until([&] {
            return Access::phase(*transport) == Transport_phase::established
                && log->last_link.carrier == Connection_carrier::relay && capabilities
                && capabilities->workflow_dispatch.available;
        })) << log->lines.join(u'\n').toStdString();
        for (Desktop_peer_connection* connection : peer->connections()) {
            if (connection->relay() && connection->welcomed() && !connection->closed())
                relay_connection = connection;
        }
        ASSERT_NE(relay_connection, nullptr);
    }

    void start_on_relay() { ASSERT_NO_FATAL_FAILURE(start_on_relay(handover_settings())); }

    // The desktop listens again and the phone learns that its network changed.
    void offer_local()
    {
        ASSERT_TRUE(peer->desktop().listen_again(peer->desktop().tls()))
            << peer->desktop().error().toStdString();
        *interfaces = { loopback_interface() };
        network->trigger();
    }

    // The candidate connection, once its "prepare" arrived.
    [[nodiscard]] Desktop_peer_connection* candidate(qsizetype number = 1) const
    {
        Desktop_peer_connection* found = nullptr;
        (void)run_until([&] {
            qsizetype seen = 0;
            for (Desktop_peer_connection* connection : peer->connections()) {
                if (connection->candidate() && ++seen == number)
                    found = connection;
            }
            return found != nullptr;
        });
        return found;
    }

    // Offered, and the promote sent on the candidate; no later candidate can connect.
    [[nodiscard]] Desktop_peer_connection* promoting()
    {
        offer_local();
        Desktop_peer_connection* const local = candidate();
        if (!local || !stage_reached(Stage::promoting) || !run_until([&] {
                return !handover_requests(*local, Handover_action::promote).isEmpty();
            }))
            return nullptr;
        peer->desktop().stop_listening();
        return local;
    }

    [[nodiscard]] bool stage_reached(Stage stage) const
    {
        return run_until([&] { return Access::handover_stage(*transport) == stage; });
    }

    [[nodiscard]] bool committed() const
    {
        return run_until([&] {
            return Access::phase(*transport) == Transport_phase::established
                && log->last_link.carrier == Connection_carrier::local;
        });
    }

    // The requests of `action` on `connection`, in order.
    [[nodiscard]] static QList<Request_message> handover_requests(
        Desktop_peer_connection const& connection, Handover_action action)
    {
        QList<Request_message> found;
        for (Request_message const& request : connection.requests()) {
            if (request.operation != u"connection.handover"_s)
                continue;
            std::optional<corvantic::companion::Handover_control> const control =
                corvantic::companion::decode_handover_control(request.arguments);
            if (control && control->action == action)
                found.append(request);
        }
        return found;
    }

    // The authority the desktop gives for the relay's stream while it is not settled.
    [[nodiscard]] Handover_authority unsettled_relay_authority() const
    {
        Handover_authority value;
        value.credential_id = stored.credential.credential_id;
        value.instance_epoch = peer->instance_epoch();
        value.owner_stream_id = relay_connection->welcome().stream_id;
        value.next_mutation_sequence = peer->next_mutation_sequence();
        return value;
    }

    // Turns the event loop for a while, for checks that something does not happen.
    static void linger(int ms = 600)
    {
        QElapsedTimer waited;
        waited.start();
        (void)run_until([&] { return waited.elapsed() >= ms; });
    }

    bool dispatch() { return transport->submit_workflow_dispatch(repository, u"7"_s, u"main"_s); }

    std::shared_ptr<QList<corvantic::companion::Locator_interface>> interfaces =
        std::make_shared<QList<corvantic::companion::Locator_interface>>();
    QUrl local_endpoint;
    Seeded_desktop stored;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    QObject context;
    std::optional<Mirrored_operation_capabilities> capabilities;
    QList<bool> dispatch_offers;
    QSet<QString> published_sessions;
    Desktop_peer_connection* relay_connection = nullptr;
};

TEST_F(Transport_handover, a_settled_stream_moves_to_the_local_candidate_with_its_queued_mutation)
{
    peer->set_next_mutation_sequence(41);
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    // The first dispatch waits for its answer on the relay; the second queues behind it.
    Desktop_mutation_script hold;
    hold.kind = Desktop_mutation_script::Kind::hold;
    peer->script_mutation(u"workflows.dispatch"_s, hold);
    ASSERT_TRUE(dispatch());
    ASSERT_TRUE(run_until([&] { return relay_connection->held_answers() == 1; }));
    ASSERT_TRUE(dispatch());

    ASSERT_NO_FATAL_FAILURE(offer_local());
    Desktop_peer_connection* const local = candidate();
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(stage_reached(Stage::settling)) << log->lines.join(u'\n').toStdString();
    EXPECT_EQ(local->hello()->hello.credential_id, stored.credential.credential_id);
    EXPECT_TRUE(local->welcomed());
    // Paused, and nothing asked while the first dispatch is unanswered.
    linger();
    EXPECT_TRUE(handover_requests(*local, Handover_action::status).isEmpty());
    EXPECT_TRUE(handover_requests(*local, Handover_action::promote).isEmpty());
    EXPECT_EQ(dispatch_offers.last(), false);

    ASSERT_TRUE(relay_connection->release_held_answers());
    ASSERT_TRUE(committed()) << log->lines.join(u'\n').toStdString();
    EXPECT_EQ(log->last_link.address, u"127.0.0.1"_s);
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    ASSERT_TRUE(relay_connection->wait_for_close());

    // prepare, the hello, settled statuses, then one promote at the sequence after the first
    // dispatch's answer.
    QList<Request_message> const promotes = handover_requests(*local, Handover_action::promote);
    ASSERT_EQ(promotes.size(), 1);
    std::optional<corvantic::companion::Handover_control> const promote =
        corvantic::companion::decode_handover_control(promotes.first().arguments);
    ASSERT_TRUE(promote && promote->authority);
    EXPECT_EQ(promote->authority->next_mutation_sequence, 42u);
    EXPECT_EQ(promote->authority->owner_stream_id, relay_connection->welcome().stream_id);
    EXPECT_EQ(handover_requests(*local, Handover_action::prepare).size(), 1);
    EXPECT_GE(handover_requests(*local, Handover_action::status).size(), 1);
    EXPECT_EQ(peer->owner_stream_id(), local->welcome().stream_id);

    // The queued dispatch goes out once, on the local channel, at the synthetic welcome's
    // sequence.
    ASSERT_TRUE(run_until([&] { return peer->applied_mutation_log().size() == 2; }));
    QList<Desktop_applied_mutation> const applied = peer->applied_mutation_log();
    EXPECT_EQ(applied.at(0).sequence, 41u);
    EXPECT_TRUE(applied.at(0).relay);
    EXPECT_EQ(applied.at(1).sequence, 42u);
    EXPECT_FALSE(applied.at(1).relay);
    EXPECT_EQ(applied.at(1).stream_id, local->welcome().stream_id);
    linger();
    EXPECT_EQ(peer->applied_mutation_log().size(), 2);
    EXPECT_EQ(peer->requests_of(u"workflows.dispatch"_s), 2);

    // The stored credential now names the endpoint the candidate was found at.
    std::optional<corvantic::companion::Stored_client_credentials> const after =
        corvantic::companion::read_stored_client_credentials(stored.client_id, stored.storage_root);
    ASSERT_TRUE(after && after->active);
    EXPECT_EQ(after->active->endpoint, local_endpoint);
}

// The desktop moved to another port: the remembered endpoint refuses, the locator finds it, and
// the connection moves there with the stored credential.
TEST_F(Transport_handover, a_candidate_the_locator_finds_takes_over_and_is_remembered)
{
    // The responder answers with the listener's port, so it starts while the listener is open.
    ASSERT_TRUE(peer->desktop().listen_again(peer->desktop().tls()));
    ASSERT_TRUE(peer->answer_locator_queries(QHostAddress(QHostAddress::LocalHost)));
    peer->desktop().stop_listening();
    QUrl const moved = local_endpoint;
    QTcpServer unused;
    ASSERT_TRUE(unused.listen(QHostAddress::LocalHost, 0));
    local_endpoint.setPort(unused.serverPort());
    unused.close();
    Corvantic_mobile_transport_settings value = handover_settings();
    value.locator_round_limits = { 3, 8, 100, 300, 5'000 };
    ASSERT_NO_FATAL_FAILURE(start_on_relay(std::move(value)));
    std::optional<corvantic::companion::Stored_client_credentials> const before =
        corvantic::companion::read_stored_client_credentials(stored.client_id, stored.storage_root);
    ASSERT_TRUE(before && before->active && before->active->locator);
    EXPECT_EQ(before->active->locator->udp_port, peer->locator_port());
    QStringList rejected;
    QObject::connect(transport.get(), &Corvantic_mobile_transport_source::recovery_diagnostic,
        &context, [&rejected](QString const& event, QVariantMap const& fields) {
            if (event == u"locator_endpoint_cas"_s)
                rejected.append(fields.value(u"outcome"_s).toString());
        });

    ASSERT_NO_FATAL_FAILURE(offer_local());
    ASSERT_TRUE(committed()) << log->lines.join(u'\n').toStdString();
    EXPECT_FALSE(peer->locator_queries().isEmpty());
    EXPECT_TRUE(relay_connection->wait_for_close());
    EXPECT_TRUE(rejected.isEmpty()) << rejected.join(u',').toStdString();
    std::optional<corvantic::companion::Stored_client_credentials> const after =
        corvantic::companion::read_stored_client_credentials(stored.client_id, stored.storage_root);
    ASSERT_TRUE(after && after->active);
    EXPECT_EQ(after->active->endpoint, moved);
}

// How the desktop's answers during a handover decide which channel goes on.
TEST_F(Transport_handover, a_stale_owner_in_promoting_supersedes_the_connection)
{
    Response_error const stale { u"handover_stale_owner"_s, u"Another stream owns it."_s };
    peer->handover_script.promote =
        Desktop_operation_answer { Desktop_operation_answer::Kind::error, {}, stale };
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    ASSERT_NO_FATAL_FAILURE(offer_local());
    ASSERT_TRUE(run_until([&] { return Access::phase(*transport) == Transport_phase::ended; }))
        << log->lines.join(u'\n').toStdString();
    EXPECT_EQ(log->matching(u"connection"_s).last(), u"connection superseded"_s);
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    ASSERT_TRUE(relay_connection->wait_for_close());
    Desktop_peer_connection* const local = candidate();
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->wait_for_close());
    EXPECT_EQ(handover_requests(*local, Handover_action::promote).size(), 1);
}

TEST_F(Transport_handover, a_status_one_sequence_below_drops_the_candidate_and_resumes_the_relay)
{
    peer->handover_script.sequence_offset = -1;
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    ASSERT_NO_FATAL_FAILURE(offer_local());
    Desktop_peer_connection* const local = candidate();
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(local->wait_for_close()) << log->lines.join(u'\n').toStdString();
    EXPECT_TRUE(handover_requests(*local, Handover_action::promote).isEmpty());
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    // Paused while settling, offered again once the candidate is gone; the relay carries on.
    ASSERT_TRUE(run_until([&] { return capabilities->workflow_dispatch.available; }));
    EXPECT_TRUE(dispatch_offers.contains(false));
    EXPECT_EQ(log->last_link.carrier, Connection_carrier::relay);
    ASSERT_TRUE(dispatch());
    ASSERT_TRUE(run_until([&] { return peer->applied_mutation_log().size() == 1; }));
    EXPECT_TRUE(peer->applied_mutation_log().first().relay);
    EXPECT_FALSE(relay_connection->closed());
}

// Relay events that arrive while the promote is unanswered: applied in order when it did not
// take, gone when it did.
struct Held_relay_case {
    char const* name;
    bool commit = false;
};

class Transport_handover_held : public Transport_handover,
                                public ::testing::WithParamInterface<Held_relay_case> { };

TEST_P(Transport_handover_held, relay_events_wait_for_the_promote_outcome)
{
    using corvantic::companion::test::desktop_peer_identity;
    using corvantic::companion::test::desktop_session_record;
    peer->handover_script.promote = held();
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    Desktop_peer_connection* const local = promoting();
    ASSERT_NE(local, nullptr) << log->lines.join(u'\n').toStdString();

    int const first = 11;
    int const second = 12;
    for (int n : { first, second })
        ASSERT_TRUE(relay_connection->send_event(u"sessions.upserted"_s,
            { { "sessions"_L1, QJsonArray { desktop_session_record(n) } } }));
    ASSERT_TRUE(run_until([&] {
        return Access::handover_buffered_relay_messages(*transport) == 2;
    })) << log->lines.join(u'\n').toStdString();
    EXPECT_FALSE(published_sessions.contains(desktop_peer_identity(first, 1)));

    Request_message const promote = handover_requests(*local, Handover_action::promote).first();
    if (GetParam().commit) {
        // The desktop takes the promote now, and its snapshot follows on the candidate.
        ASSERT_TRUE(local->answer_handover(promote));
        ASSERT_TRUE(committed()) << log->lines.join(u'\n').toStdString();
        EXPECT_EQ(peer->owner_stream_id(), local->welcome().stream_id);
        linger();
        for (int n : { first, second })
            EXPECT_FALSE(published_sessions.contains(desktop_peer_identity(n, 1))) << n;
        EXPECT_TRUE(relay_connection->wait_for_close());
        return;
    }
    // Refused: the phone asks what became of it, and the desktop still owns the relay stream.
    Response_message answer;
    answer.request_id = promote.request_id;
    answer.error = Response_error { u"handover_failed"_s, u"Not now."_s };
    ASSERT_TRUE(local->send_response(answer));
    ASSERT_TRUE(run_until([&] {
        return published_sessions.contains(desktop_peer_identity(second, 1));
    })) << log->lines.join(u'\n').toStdString();
    EXPECT_TRUE(published_sessions.contains(desktop_peer_identity(first, 1)));
    EXPECT_GE(handover_requests(*local, Handover_action::status).size(), 1);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
    EXPECT_EQ(log->last_link.carrier, Connection_carrier::relay);
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    EXPECT_TRUE(local->wait_for_close());
    EXPECT_FALSE(relay_connection->closed());
    // The relay's sends resume.
    ASSERT_TRUE(run_until([&] { return capabilities->workflow_dispatch.available; }));
    ASSERT_TRUE(dispatch());
    ASSERT_TRUE(run_until([&] { return peer->applied_mutation_log().size() == 1; }));
    EXPECT_TRUE(peer->applied_mutation_log().first().relay);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Transport_handover_held,
    ::testing::Values(Held_relay_case { "no_commit", false }, Held_relay_case { "commit", true }),
    [](::testing::TestParamInfo<Held_relay_case> const& each) { return each.param.name; });

// What ends the relay's side while the promote is unanswered: a displacement is applied at once,
// a close waits for the outcome. (The relay carries no "connection_displaced" close reason; the
// desktop's displacement comes as its ownership notice.)
struct Relay_end_case {
    char const* name;
    bool displaced = false;
};

class Transport_handover_relay_end : public Transport_handover,
                                     public ::testing::WithParamInterface<Relay_end_case> { };

TEST_P(Transport_handover_relay_end, only_a_displacement_is_applied_before_the_outcome)
{
    peer->handover_script.promote = held();
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    Desktop_peer_connection* const local = promoting();
    ASSERT_NE(local, nullptr) << log->lines.join(u'\n').toStdString();

    if (GetParam().displaced) {
        ASSERT_TRUE(
            relay_connection->send_notice(corvantic::companion::Connection_notice_kind::displaced));
        ASSERT_TRUE(run_until([&] { return Access::phase(*transport) == Transport_phase::parked; }))
            << log->lines.join(u'\n').toStdString();
        EXPECT_TRUE(log->notices.contains(u"Disconnected because another device connected."_s));
        EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
        EXPECT_TRUE(local->wait_for_close());
        return;
    }
    relay_connection->close(u"server_shutdown"_s);
    ASSERT_TRUE(run_until([&] { return Access::relay_close_reason_held(*transport); }))
        << log->lines.join(u'\n').toStdString();
    linger();
    EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
    EXPECT_EQ(Access::handover_stage(*transport), Stage::promoting);
    // The promote did not take: the held close is applied now.
    Response_message answer;
    answer.request_id = handover_requests(*local, Handover_action::promote).first().request_id;
    answer.error = Response_error { u"handover_failed"_s, u"Not now."_s };
    ASSERT_TRUE(local->send_response(answer));
    ASSERT_TRUE(run_until([&] {
        return Access::phase(*transport) != Transport_phase::established;
    })) << log->lines.join(u'\n').toStdString();
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    EXPECT_GE(handover_requests(*local, Handover_action::status).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, Transport_handover_relay_end,
    ::testing::Values(Relay_end_case { "displaced", true }, Relay_end_case { "closed", false }),
    [](::testing::TestParamInfo<Relay_end_case> const& each) { return each.param.name; });

// More than one message budget held while the promote is unanswered: which channel the desktop
// kept is unknown, so both carriers are recovered, or the run stops where the relay was chosen
// alone.
struct Budget_case {
    char const* name;
    Connection_carrier carrier;
    bool stops = false;
};

class Transport_handover_budget : public Transport_handover,
                                  public ::testing::WithParamInterface<Budget_case> { };

TEST_P(Transport_handover_budget, past_one_budget_the_phone_recovers_both_carriers_or_stops)
{
    peer->handover_script.promote = held();
    ASSERT_NO_FATAL_FAILURE(start_on_relay(handover_settings(GetParam().carrier)));
    Desktop_peer_connection* const local = promoting();
    ASSERT_NE(local, nullptr) << log->lines.join(u'\n').toStdString();
    // Three messages, each within one budget, together past it.
    qsizetype const third =
        corvantic::companion::maximum_message_bytes(corvantic::companion::Message_size_class::large)
            / 3
        + 1024;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(relay_connection->send_oversized(third));
    if (GetParam().stops) {
        ASSERT_TRUE(run_until([&] { return Access::stopped(*transport); }))
            << log->lines.join(u'\n').toStdString();
        EXPECT_FALSE(Access::joint_recovery_active(*transport));
    } else {
        ASSERT_TRUE(run_until([&] { return Access::joint_recovery_active(*transport); }))
            << log->lines.join(u'\n').toStdString();
    }
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    EXPECT_TRUE(local->wait_for_close());
    EXPECT_TRUE(relay_connection->wait_for_close());
}

INSTANTIATE_TEST_SUITE_P(Carriers, Transport_handover_budget,
    ::testing::Values(Budget_case { "joint", Connection_carrier::local, false },
        Budget_case { "relay_chosen", Connection_carrier::relay, true }),
    [](::testing::TestParamInfo<Budget_case> const& each) { return each.param.name; });

// A candidate the phone cannot take before its settling: dropped, and the relay goes on.
struct Refused_candidate_case {
    char const* name;
    std::function<void(corvantic::companion::test::Desktop_peer&)> script;
};

class Transport_handover_refused : public Transport_handover,
                                   public ::testing::WithParamInterface<Refused_candidate_case> { };

TEST_P(Transport_handover_refused, the_candidate_is_dropped_and_the_relay_goes_on)
{
    ASSERT_NO_FATAL_FAILURE(start_on_relay());
    // Only the candidate's answers change; the relay connection was welcomed already.
    GetParam().script(*peer);
    ASSERT_NO_FATAL_FAILURE(offer_local());
    Desktop_peer_connection* const local = candidate();
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(local->wait_for_close()) << log->lines.join(u'\n').toStdString();
    EXPECT_TRUE(handover_requests(*local, Handover_action::status).isEmpty());
    EXPECT_TRUE(handover_requests(*local, Handover_action::promote).isEmpty());
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
    EXPECT_EQ(log->last_link.carrier, Connection_carrier::relay);
    EXPECT_FALSE(relay_connection->closed());
}

INSTANTIATE_TEST_SUITE_P(Candidates, Transport_handover_refused,
    ::testing::Values(Refused_candidate_case { "prepare_refused",
                          [](corvantic::companion::test::Desktop_peer& desktop) {
                              desktop.handover_script.prepare =
                                  Desktop_operation_answer { Desktop_operation_answer::Kind::error,
                                      {},
                                      Response_error { u"handover_unavailable"_s, u"Not now."_s } };
                          } },
        Refused_candidate_case { "another_installation",
            [](corvantic::companion::test::Desktop_peer& desktop) {
                desktop.welcome_script.fault =
                    corvantic::companion::test::Desktop_welcome_fault::other_installation;
            } },
        Refused_candidate_case { "outside_the_offer",
            [](corvantic::companion::test::Desktop_peer& desktop) {
                desktop.welcome_script.fault =
                    corvantic::companion::test::Desktop_welcome_fault::outside_offer;
            } },
        Refused_candidate_case { "without_ownership",
            [](corvantic::companion::test::Desktop_peer& desktop) {
                desktop.welcome_script.ownership_version = 0;
            } },
        Refused_candidate_case { "another_instance",
            [](corvantic::companion::test::Desktop_peer& desktop) {
                desktop.set_instance_epoch(u"b1a5e2c0-3f0e-4d3a-9a4e-000000000001"_s);
            } }),
    [](::testing::TestParamInfo<Refused_candidate_case> const& each) { return each.param.name; });

TEST_F(Transport_handover, a_candidate_that_does_not_settle_in_time_is_dropped)
{
    peer->handover_script.status = held();
    Corvantic_mobile_transport_settings value = handover_settings();
    value.handshake_timeout_ms = 4'000;
    ASSERT_NO_FATAL_FAILURE(start_on_relay(std::move(value)));
    ASSERT_NO_FATAL_FAILURE(offer_local());
    Desktop_peer_connection* const local = candidate();
    ASSERT_NE(local, nullptr);
    // Every status is answered at once, never settled.
    qsizetype answered = 0;
    ASSERT_TRUE(run_until([&] {
        QList<Request_message> const statuses = handover_requests(*local, Handover_action::status);
        for (; answered < statuses.size(); ++answered) {
            Response_message answer;
            answer.request_id = statuses.at(answered).request_id;
            answer.ok = true;
            answer.result =
                corvantic::companion::encode_handover_authority(unsettled_relay_authority());
            if (!local->send_response(answer))
                return true;
        }
        return local->closed();
    })) << log->lines.join(u'\n').toStdString();
    EXPECT_TRUE(local->closed());
    EXPECT_GE(answered, 2);
    EXPECT_TRUE(handover_requests(*local, Handover_action::promote).isEmpty());
    EXPECT_EQ(Access::handover_stage(*transport), std::nullopt);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
    EXPECT_EQ(log->last_link.carrier, Connection_carrier::relay);
    ASSERT_TRUE(run_until([&] { return capabilities->workflow_dispatch.available; }));
}

// A joint recovery whose local side waits on a candidate that stalls in its handshake (a pipe in
// front of the desktop's listener), while the relay side waits for the authority.
class Transport_handover_joint : public Transport_handover {
protected:
    void start_stalled()
    {
        ASSERT_TRUE(peer->desktop().listen_again(peer->desktop().tls()));
        pipe =
            std::make_unique<corvantic::companion::testing::Tcp_link_pipe>(peer->desktop().port());
        ASSERT_TRUE(pipe->listening());
        pipe->stall();
        ASSERT_NO_FATAL_FAILURE(
            pair_both(corvantic::companion::Pairing_carrier::local, peer->endpoint(pipe->port())));
        // The relay side's request stays unanswered.
        *interfaces = { loopback_interface() };
        Corvantic_mobile_transport_settings value = handover_settings();
        value.handshake_timeout_ms = 3'000;
        transport = make_transport(std::move(value));
        log = std::make_unique<Transport_log>(*transport);
        transport->start();
        // The recovery's local side waits on the pipe, its relay side on the authority.
        ASSERT_TRUE(run_until([&] {
            return Access::joint_local_attempt_timed(*transport) && pipe->connections() >= 1
                && Access::relay_request_in_flight(*transport) && authority->requests().size() == 1;
        })) << log->lines.join(u'\n').toStdString()
            << "\nlocal attempt " << Access::joint_local_attempt_timed(*transport) << ", pipe "
            << pipe->connections() << ", relay request "
            << Access::relay_request_in_flight(*transport) << ", authority requests "
            << authority->requests().size();
    }

    std::unique_ptr<corvantic::companion::testing::Tcp_link_pipe> pipe;
};

TEST_F(Transport_handover_joint, a_tie_is_claimed_by_the_local_side)
{
    ASSERT_NO_FATAL_FAILURE(start_stalled());
    Access::note_joint_relay_ready(*transport);
    pipe->resume();
    ASSERT_TRUE(run_until([&] {
        return Access::phase(*transport) == Transport_phase::established;
    })) << log->lines.join(u'\n').toStdString();
    EXPECT_EQ(log->last_link.carrier, Connection_carrier::local);
    EXPECT_FALSE(Access::joint_recovery_active(*transport));
    EXPECT_FALSE(Access::relay_request_in_flight(*transport));
    QList<Desktop_peer_connection*> const connections = peer->connections();
    EXPECT_TRUE(std::any_of(
        connections.cbegin(), connections.cend(), [](Desktop_peer_connection const* connection) {
            return connection->welcomed() && !connection->relay() && !connection->closed();
        }));
}

TEST_F(Transport_handover_joint, a_tick_in_trust_rejected_cancels_both_sides)
{
    ASSERT_NO_FATAL_FAILURE(start_stalled());
    int const connections = pipe->connections();
    Access::set_phase(*transport, Transport_phase::trust_rejected);
    Access::joint_recovery_tick(*transport);
    EXPECT_FALSE(Access::joint_recovery_active(*transport));
    EXPECT_FALSE(Access::local_preference_active(*transport));
    EXPECT_FALSE(Access::relay_request_in_flight(*transport));
    EXPECT_EQ(Access::local_carrier_state(*transport), QAbstractSocket::UnconnectedState);
    // Nothing tries either side again.
    pipe->resume();
    linger();
    EXPECT_EQ(pipe->connections(), connections);
    EXPECT_EQ(authority->requests().size(), 1);
}

// The candidate list: each endpoint and local address once, at most the round's budget.
TEST(Transport_handover_candidates, are_listed_once_each_up_to_the_budget)
{
    auto const target = [](int port, char const* address) {
        return Companion_websocket_target { QUrl(u"wss://10.77.0.2:%1/companion"_s.arg(port)),
            desktop_id(1), QByteArray(32, 'p'), QHostAddress(QString::fromLatin1(address)) };
    };
    QList<Companion_websocket_target> listed;
    for (int port = 1; port <= 8; ++port)
        EXPECT_TRUE(transport_detail::admit_local_candidate(listed, target(port, "10.77.0.1"), 8));
    struct Case {
        char const* name;
        Companion_websocket_target candidate;
        bool admitted;
    };
    Case const cases[] {
        { "ninth distinct", target(9, "10.77.0.1"), false },
        { "equal to the first", target(1, "10.77.0.1"), false },
    };
    for (Case const& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(
            transport_detail::admit_local_candidate(listed, each.candidate, 8), each.admitted);
        EXPECT_EQ(listed.size(), 8);
    }
    // Below the budget an equal one is still listed once; another local address is another
    // candidate.
    QList<Companion_websocket_target> few { target(1, "10.77.0.1") };
    EXPECT_FALSE(transport_detail::admit_local_candidate(few, target(1, "10.77.0.1"), 8));
    EXPECT_TRUE(transport_detail::admit_local_candidate(few, target(1, "10.77.0.3"), 8));
    EXPECT_EQ(few.size(), 2);
}

} // namespace
} // namespace corvantic_mobile::testing
