#include "companion/channels/relay/relay_websocket.h"
#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/relay_pairing_flow.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/pairing/pairing_client_test_support.h"
#include "companion/tests/pairing/pairing_test_desktop.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;
using Outcome = Pairing_terminal_outcome;
using testing::Pairing_client_record;
using testing::Pairing_failure;
using testing::phone_client_id;
using testing::run_until;

// Differs from testing::desktop_installation_id, the one the other channel tests expect, so a
// request built with it asks for a desktop that the route does not lead to.
QString const other_installation_id = u"9d8c7b6a-5f4e-4d3c-8b2a-190817263544"_s;

class Pairing_client_test : public corvantic::testing::Storage_test {
protected:
    // Objects queued with deleteLater are destroyed here, before the base class ends the storage
    // part of the test. A subclass has to release its own objects first and call this last, so
    // that whatever they queue is still flushed.
    void TearDown() override
    {
        testing::delete_deferred_objects();
        Storage_test::TearDown();
    }

    [[nodiscard]] static QUrl endpoint_on(quint16 port)
    {
        return QUrl(u"wss://127.0.0.1:%1/companion"_s.arg(port));
    }
};

// Each row is refused inside start() itself, so the checks follow the call directly and no event
// loop runs. The rows differ in how far validation gets: a malformed or unsupported bundle fails
// before qr_decoded/valid, while an expired bundle or a bad identity or label fails after it.
TEST_F(Pairing_client_test, refuses_to_start_from_what_it_cannot_pair_with)
{
    struct Case {
        char const* what;
        // Receives a fresh, valid bundle, may change it, and returns the bytes handed to start().
        // The first row ignores the bundle and returns its own JSON.
        std::function<QByteArray(Pairing_bundle&)> payload;
        QString client_identity;
        QString device_label;
        bool with_relay_stage;
        Code code;
        QString detail;
        // The full expected list in order. Its first entry also tells the loop whether the bundle
        // was decoded, which decides the address and port expected in the failure.
        QStringList milestones;
    };
    // A SHA-256 pin is 32 bytes long. No connection is made in this test, so it need not match a
    // certificate.
    QByteArray const pin(32, '\x11');
    auto const encoded = [](Pairing_bundle& bundle) { return encode_pairing_bundle(bundle); };
    QString const label = u"Pixel of Ada"_s;
    QStringList const decoded_then_failed = { u"qr_decoded/valid"_s,
        u"final_status/invalid_input"_s };
    Case const cases[] = {
        { "not a bundle", [](Pairing_bundle&) { return QByteArray("{\"version\":2}"); },
            phone_client_id, label, false, Code::INVALID_INPUT, u"the pairing bundle is invalid"_s,
            { u"final_status/invalid_input"_s } },
        { "scope without the device identity",
            [&](Pairing_bundle& bundle) {
                // Replaces the whole scope and so drops pairing.device_identity. The bundle still
                // encodes, but the client calls it unsupported rather than invalid.
                bundle.capability_scope = { u"sessions.read"_s };
                return encoded(bundle);
            },
            phone_client_id, label, false, Code::INVALID_INPUT,
            u"the pairing bundle is unsupported"_s, { u"final_status/invalid_input"_s } },
        { "optional relay without a stage function",
            [&](Pairing_bundle& bundle) {
                // A scope that includes the relay needs a function to stage the relay credential.
                // start() gets an empty one here, so the client refuses at once instead of failing
                // after the desktop has accepted.
                bundle.capability_scope = testing::phone_test_joint_scope();
                bundle.locator = Locator_capability { 1, 47'001 };
                return encoded(bundle);
            },
            phone_client_id, label, false, Code::INVALID_INPUT,
            u"the pairing bundle is unsupported"_s, { u"final_status/invalid_input"_s } },
        { "expired bundle",
            [&](Pairing_bundle& bundle) {
                // One millisecond in the past is enough. The payload is built just before start(),
                // and the clock can only add to the distance.
                bundle.expires_at_ms = testing::wall_clock_ms() - 1;
                return encoded(bundle);
            },
            phone_client_id, label, false, Code::EXPIRED_BUNDLE,
            u"the pairing bundle has expired"_s,
            { u"qr_decoded/valid"_s, u"final_status/expired_bundle"_s } },
        { "client identity not canonical", encoded, phone_client_id.toUpper(), label, false,
            Code::INVALID_INPUT, u"the pairing request is invalid"_s, decoded_then_failed },
        { "empty device label", encoded, phone_client_id, QString(), false, Code::INVALID_INPUT,
            u"the pairing request is invalid"_s, decoded_then_failed },
    };
    // Every row gets its own client and recorder, since a client that has ended refuses another
    // start.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Pairing_bundle bundle = testing::phone_test_bundle(endpoint_on(47'000), pin);
        QByteArray const payload = c.payload(bundle);
        Companion_pairing_client client;
        Pairing_client_record record(client);
        Companion_pairing_client::Relay_stage stage;
        if (c.with_relay_stage)
            stage = [](Pairing_wire_response const&, QByteArrayView) {
                return std::optional<Stored_client_credential>();
            };
        EXPECT_FALSE(client.start(payload, c.device_label, c.client_identity, root(), stage));
        EXPECT_FALSE(client.is_active());
        EXPECT_EQ(record.milestones, c.milestones);
        ASSERT_EQ(record.failures.size(), 1);
        Pairing_failure const& failure = record.failures.first();
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.stage, Stage::VALIDATION);
        EXPECT_EQ(failure.detail, c.detail);
        bool const decoded = c.milestones.first() == u"qr_decoded/valid";
        EXPECT_EQ(failure.target_address, decoded ? u"127.0.0.1"_s : QString());
        EXPECT_EQ(failure.target_port, decoded ? 47'000 : 0);
        // A refused start leaves the disposition at its default value, so a caller reading it
        // finds no outcome of a ceremony.
        EXPECT_EQ(client.terminal_disposition(), Pairing_terminal_disposition());

        // One ceremony per client: nothing runs or is reported a second time.
        EXPECT_FALSE(client.start(payload, c.device_label, c.client_identity, root(), stage));
        client.cancel();
        EXPECT_EQ(record.failures.size(), 1);
        EXPECT_EQ(record.milestones.size(), c.milestones.size());
    }
}

// Covers the two ways a running client can be called at the wrong time: a second start() is
// refused without disturbing the first, and a second cancel() adds no further failure.
TEST_F(Pairing_client_test, cancel_ends_a_running_ceremony_once)
{
    // A listener that accepts and never answers the TLS handshake keeps the client waiting.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    Companion_pairing_client client;
    Pairing_client_record record(client);
    Pairing_bundle const bundle =
        testing::phone_test_bundle(endpoint_on(silent.serverPort()), QByteArray(32, '\x11'));
    ASSERT_TRUE(
        client.start(encode_pairing_bundle(bundle), u"Pixel"_s, phone_client_id, root(), {}));
    // Waits for the TCP connection, so that cancel() meets a client in the middle of its handshake
    // and not one that has yet to connect.
    ASSERT_TRUE(run_until([&] { return silent.hasPendingConnections(); }));
    EXPECT_TRUE(client.is_active());
    EXPECT_FALSE(
        client.start(encode_pairing_bundle(bundle), u"Pixel"_s, phone_client_id, root(), {}));

    client.cancel();
    client.cancel();
    ASSERT_EQ(record.failures.size(), 1);
    EXPECT_EQ(record.failures.first().code, Code::CANCELLED);
    EXPECT_EQ(record.failures.first().stage, Stage::CANCELLED);
    EXPECT_EQ(record.failures.first().detail, u"the pairing request was cancelled");
    // The list stops at connect_start/pairing because the handshake was never answered; the
    // cancellation then adds the one final status. It also shows that the refused second start()
    // left no milestone of its own.
    EXPECT_EQ(record.milestones,
        QStringList({ u"qr_decoded/valid"_s, u"deadline/started"_s, u"connect_start/pairing"_s,
            u"final_status/cancelled"_s }));
    EXPECT_FALSE(client.is_active());
    EXPECT_EQ(record.successes, 0);
}

// The channel path over a real relay route: the stand-in between a phone channel the test opens
// and a desktop channel that answers the request as the test says. A stand-in serves one route
// session, so every run opens a route of its own.
class Pairing_client_channel_test : public Pairing_client_test {
protected:
    // The route is opened after the base set-up. An ASSERT failing in open_route() returns from
    // that helper alone, though the test is still marked as failed.
    void SetUp() override
    {
        Pairing_client_test::SetUp();
        open_route();
    }

    // The route goes first: its channels and sockets must be gone before the base class flushes
    // deferred deletions and ends the storage part.
    void TearDown() override
    {
        close_route();
        Pairing_client_test::TearDown();
    }

    // Replaces the current route by a new one and returns once the relay sees the desktop as a
    // peer, so a phone channel opened afterwards finds its counterpart. It can be called
    // repeatedly, as it closes the old route itself and forgets the requests received there.
    void open_route()
    {
        close_route();
        route = std::make_unique<testing::Relay_route>();
        ASSERT_TRUE(route->relay.listening());
        requests.clear();
        route->desktop = route->open(Relay_role::desktop);
        Relay_application_channel* const desktop = route->desktop.get();
        QObject::connect(desktop, &Relay_application_channel::promotion_requested, &route->relay,
            &testing::Relay_service_stand_in::promote);
        // The channel is also the context object, so the connection ends with it and the captured
        // raw pointer cannot outlive its target.
        QObject::connect(desktop, &Relay_application_channel::application_message, desktop,
            [this, desktop](QByteArray const& request) {
                requests << request;
                // The answer is read when a request arrives, not when the route opens. A test can
                // therefore clear it after SetUp to get a desktop that records the request and
                // stays silent.
                if (!answer.isEmpty())
                    desktop->send_application_message(answer);
            });
        ASSERT_TRUE(run_until([&] { return route->relay.has_peer(Relay_role::desktop); }));
    }

    void close_route()
    {
        if (route)
            route->desktop.reset();
        route.reset();
        testing::delete_deferred_objects();
    }

    // A phone channel whose websocket opens towards the route, not started.
    [[nodiscard]] std::unique_ptr<Relay_application_channel> phone_channel()
    {
        auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
        auto channel = std::make_unique<Relay_application_channel>(socket,
            testing::relay_test_settings(Relay_role::phone), testing::relay_test_pre_shared_key());
        Relay_websocket_request request;
        request.url = route->relay.url();
        request.route_token = testing::Relay_service_stand_in::route_token();
        request.additional_ca_certificates = { route->chain.authority };
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that returns one.
        EXPECT_TRUE(open_relay_websocket(*socket, request));
        return channel;
    }

    // Builds the request for a chosen desktop, the rest being fixed. Two calls with the same id
    // give equal requests, which lets a test encode one again and compare it with the bytes the
    // desktop received.
    [[nodiscard]] static Pairing_wire_request request_for(QString const& installation_id)
    {
        return Pairing_wire_request { installation_id, pairing_base64url(QByteArray(16, '\x21')),
            u"Pixel of Ada"_s, testing::phone_test_joint_scope(), 1 };
    }

    // Holds the relay, its certificate chain and the desktop channel of the current run; replaced
    // by open_route().
    std::unique_ptr<testing::Relay_route> route;
    QByteArray answer = "the desktop's answer";
    // Application messages the desktop received on the current route, in order of arrival.
    QList<QByteArray> requests;
};

// The handler returns a disposition and an optional code, and the client turns the pair into
// success or failure. Success takes a staged outcome without a code. The disposition is passed on
// unchanged in either case.
TEST_F(Pairing_client_channel_test, the_response_handler_decides_the_end)
{
    using Response = Companion_pairing_client::Channel_response;
    Pairing_terminal_disposition const staged { Outcome::staged, u"credential-id"_s,
        Client_capability_store_disposition::joint_persisted, Pairing_carrier::relay };
    Pairing_terminal_disposition const refused { Outcome::not_accepted, QString(),
        Client_capability_store_disposition::joint_unavailable, Pairing_carrier::relay };
    Pairing_terminal_disposition const unstored { Outcome::staging_failed, QString(),
        Client_capability_store_disposition::joint_unavailable, Pairing_carrier::relay };
    struct Case {
        char const* what;
        Response response;
        std::optional<Code> code;
        Stage stage;
    };
    // Three rows show how the end is derived. A refusal without a code falls back to
    // STORAGE_UNAVAILABLE. The stage follows the outcome, not the code: the same
    // STORAGE_UNAVAILABLE gives RESPONSE_WAIT for not_accepted and CREDENTIAL_STORE for
    // staging_failed. An error code beats a staged outcome, so the last row fails with
    // PAIRING_REJECTED.
    Case const cases[] = {
        { "staged", { staged, std::nullopt }, std::nullopt, {} },
        { "refused with a code", { refused, Code::INVALID_RESPONSE }, Code::INVALID_RESPONSE,
            Stage::RESPONSE_WAIT },
        { "refused without a code", { refused, std::nullopt }, Code::STORAGE_UNAVAILABLE,
            Stage::RESPONSE_WAIT },
        { "staging failed", { unstored, Code::STORAGE_UNAVAILABLE }, Code::STORAGE_UNAVAILABLE,
            Stage::CREDENTIAL_STORE },
        { "staged but with an error", { staged, Code::PAIRING_REJECTED }, Code::PAIRING_REJECTED,
            Stage::RESPONSE_WAIT },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        requests.clear();
        Companion_pairing_client client;
        Pairing_client_record record(client);
        QList<QByteArray> handled;
        QByteArray const request_bytes = "the protected request";
        // The encoder and the handler capture locals of this iteration by reference. That holds
        // because the client is declared in the same iteration and the loop waits for its end
        // before moving on.
        ASSERT_TRUE(client.start_channel(
            phone_channel(), request_for(testing::desktop_installation_id),
            testing::wall_clock_ms() + 60'000,
            [&](QByteArray const& bytes) {
                handled << bytes;
                return c.response;
            },
            [&](Pairing_wire_request const&) { return request_bytes; }));
        EXPECT_TRUE(client.is_active());
        ASSERT_TRUE(record.wait_for_end());
        // The encoder's bytes reach the desktop unchanged, and its answer reaches the handler once
        // and unchanged. Neither has to be a real pairing message, so the client itself does not
        // parse them on this path.
        EXPECT_EQ(requests, QList<QByteArray>({ request_bytes }));
        EXPECT_EQ(handled, QList<QByteArray>({ answer }));
        EXPECT_EQ(client.terminal_disposition(), c.response.disposition);
        EXPECT_FALSE(client.is_active());
        if (!c.code) {
            EXPECT_EQ(record.successes, 1);
            EXPECT_TRUE(record.failures.isEmpty());
            EXPECT_EQ(record.milestones, QStringList({ u"pairing_request/sent"_s }));
            // Taking the channel hands its ownership to the caller, so a second call has nothing
            // left to give and returns null. After a failure the first call already returns null.
            std::unique_ptr<Companion_application_channel> prepared =
                client.take_prepared_channel();
            ASSERT_NE(prepared, nullptr);
            EXPECT_TRUE(prepared->can_send());
            EXPECT_EQ(client.take_prepared_channel(), nullptr);
            // The phone's channel stays usable by whoever took it.
            QSignalSpy next(route->desktop.get(), &Relay_application_channel::application_message);
            EXPECT_TRUE(prepared->send_application_message("after the pairing"));
            EXPECT_TRUE(run_until([&] { return next.size() == 1; }));
        } else {
            EXPECT_EQ(record.successes, 0);
            ASSERT_EQ(record.failures.size(), 1);
            EXPECT_EQ(record.failures.first().code, *c.code);
            EXPECT_EQ(record.failures.first().stage, c.stage);
            EXPECT_EQ(record.failures.first().detail,
                u"the protected pairing response could not be accepted");
            // On this path the caller supplies an open channel and no address, so the failure has
            // no target to name.
            EXPECT_TRUE(record.failures.first().target_address.isEmpty());
            EXPECT_EQ(record.failures.first().target_port, 0);
            EXPECT_EQ(client.take_prepared_channel(), nullptr);
        }
        // The next row needs an unused route. The channel taken above has already gone out of
        // scope here, and after the last row the spare route is closed by TearDown.
        open_route();
    }
}

// The installation id in the request must match the peer that the channel has authenticated. On a
// mismatch the client fails before sending, so the other desktop receives nothing, not even the
// request. The failure carries the stage TLS_HANDSHAKE, as for an identity problem on a direct
// connection.
TEST_F(Pairing_client_channel_test, a_channel_ready_for_another_desktop_gets_no_request)
{
    Companion_pairing_client client;
    Pairing_client_record record(client);
    bool handled = false;
    ASSERT_TRUE(client.start_channel(phone_channel(), request_for(other_installation_id),
        testing::wall_clock_ms() + 60'000,
        [&](QByteArray const&) {
            handled = true;
            return Companion_pairing_client::Channel_response {};
        },
        {}));
    ASSERT_TRUE(record.wait_for_end());
    ASSERT_EQ(record.failures.size(), 1);
    EXPECT_EQ(record.failures.first().code, Code::TRUST_REJECTED);
    EXPECT_EQ(record.failures.first().stage, Stage::TLS_HANDSHAKE);
    EXPECT_EQ(record.failures.first().detail, u"the protected peer identity is invalid");
    EXPECT_FALSE(handled);
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_EQ(client.take_prepared_channel(), nullptr);
}

// An interruption counts as TRANSPORT_FAILED in the stage that was waiting, here RESPONSE_WAIT.
// The empty encoder argument makes the client use its own encoding.
TEST_F(Pairing_client_channel_test, a_channel_that_closes_before_the_answer_interrupts_the_pairing)
{
    // Keeps the desktop from answering; otherwise the response could end the pairing before the
    // close does.
    answer.clear();
    Companion_pairing_client client;
    Pairing_client_record record(client);
    ASSERT_TRUE(client.start_channel(phone_channel(), request_for(testing::desktop_installation_id),
        testing::wall_clock_ms() + 60'000,
        [](QByteArray const&) { return Companion_pairing_client::Channel_response {}; }, {}));
    // Closing before the request has arrived would test an earlier stage, so the test first waits
    // until the desktop holds it.
    ASSERT_TRUE(run_until([&] { return requests.size() == 1; }));
    // The request the default encoder wrote.
    EXPECT_EQ(
        requests.first(), encode_pairing_request(request_for(testing::desktop_installation_id)));
    route->desktop->close(u"desktop_closing"_s);
    ASSERT_TRUE(record.wait_for_end());
    ASSERT_EQ(record.failures.size(), 1);
    EXPECT_EQ(record.failures.first().code, Code::TRANSPORT_FAILED);
    EXPECT_EQ(record.failures.first().stage, Stage::RESPONSE_WAIT);
    EXPECT_EQ(record.failures.first().detail, u"the protected pairing channel was interrupted");
}

// The encoder runs within start_channel(), which is how an empty or oversized result can still
// turn into a refused start. All five rows give the same code, stage and detail.
TEST_F(Pairing_client_channel_test, refuses_a_start_it_cannot_run)
{
    struct Case {
        char const* what;
        bool with_channel;
        bool with_handler;
        QByteArray request_bytes;
        qint64 deadline_from_now_ms;
    };
    Case const cases[] = {
        { "no channel", false, true, "request", 60'000 },
        { "no response handler", true, false, "request", 60'000 },
        { "empty request", true, true, QByteArray(), 60'000 },
        { "request of 4097 bytes", true, true, QByteArray(4'097, 'r'), 60'000 },
        { "deadline passed", true, true, "request", -1 },
    };
    // The refused starts leave the route from SetUp usable: no row opens a new one, and the
    // accepted run after the loop still pairs over it.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Companion_pairing_client client;
        Pairing_client_record record(client);
        Companion_pairing_client::Response_handler handler;
        if (c.with_handler)
            handler = [](QByteArray const&) {
                return Companion_pairing_client::Channel_response {};
            };
        EXPECT_FALSE(client.start_channel(c.with_channel ? phone_channel() : nullptr,
            request_for(testing::desktop_installation_id),
            testing::wall_clock_ms() + c.deadline_from_now_ms, handler,
            [&](Pairing_wire_request const&) { return c.request_bytes; }));
        ASSERT_EQ(record.failures.size(), 1);
        EXPECT_EQ(record.milestones, QStringList({ u"final_status/invalid_input"_s }));
        EXPECT_EQ(record.failures.first().code, Code::INVALID_INPUT);
        EXPECT_EQ(record.failures.first().stage, Stage::VALIDATION);
        EXPECT_EQ(record.failures.first().detail, u"the protected pairing request is invalid");
        EXPECT_FALSE(client.is_active());
        EXPECT_EQ(client.take_prepared_channel(), nullptr);
    }
    // A request of exactly 4096 bytes is sent.
    Companion_pairing_client client;
    Pairing_client_record record(client);
    // The upper limit is inclusive: 4096 bytes pass and 4097, the row above, are refused.
    QByteArray const largest(4'096, 'r');
    ASSERT_TRUE(client.start_channel(
        phone_channel(), request_for(testing::desktop_installation_id),
        testing::wall_clock_ms() + 60'000,
        [](QByteArray const&) { return Companion_pairing_client::Channel_response {}; },
        [&](Pairing_wire_request const&) { return largest; }));
    ASSERT_TRUE(run_until([&] { return requests.size() == 1; }));
    EXPECT_EQ(requests.first(), largest);
}

// Local pairing with the test desktop: its authority and ceremony behind a TLS listener.
QSet<QString> const local_scope = { u"pairing.device_identity"_s, u"sessions.read"_s };
QString const label = u"Pixel of Ada"_s;

// Filled by milestone_sink and shared by the whole process, so a test has to clear it before it
// installs the sink.
QStringList milestone_lines;

// Keeps the pairing lines written from the phone's side. The test desktop runs in the same process
// and may log through the same sink, which is why the side is checked as well as the prefix.
void milestone_sink(Companion_diagnostic_severity severity, QStringView text)
{
    if (severity == Companion_diagnostic_severity::debug_info
        && text.startsWith(u"CORVANTIC_PAIRING ") && text.contains(u"\"side\":\"mobile\""))
        milestone_lines << text.toString();
}

// Public: the cases of a table arrange the desktop through it.
class Local_pairing_test : public Pairing_client_test {
public:
    void SetUp() override
    {
        Pairing_client_test::SetUp();
        open_desktop(u"desktop"_s);
    }

    void TearDown() override
    {
        desktop.reset();
        Pairing_client_test::TearDown();
    }

    // Destroys the previous desktop before creating the next one. The name selects the storage
    // path, so giving each run its own name keeps devices and credentials of earlier runs out of
    // it.
    void open_desktop(QString const& name)
    {
        desktop.reset();
        desktop = std::make_unique<test::Pairing_test_desktop>(
            test::Pairing_test_desktop_settings { temporary_path(name), {}, {}, {} });
        ASSERT_TRUE(desktop->ready()) << desktop->error().toStdString();
    }

    // Opens a pairing window on the desktop and returns the bundle a phone would scan. The caller
    // owns this copy: changing it alters what the phone believes and not what the desktop expects.
    // If opening fails, the test is marked as failed and an empty bundle comes back.
    [[nodiscard]] Pairing_bundle window(QSet<QString> const& scope = local_scope)
    {
        Pairing_error error;
        std::optional<Pairing_bundle> bundle =
            desktop->open_pairing_window(scope, Locator_capability { 1, 47'001 }, {}, &error);
        EXPECT_TRUE(bundle.has_value()) << error.message.toStdString();
        return bundle.value_or(Pairing_bundle());
    }

    // The client paired the way the preparer and the hello answerer say; true once it ended.
    [[nodiscard]] bool pair(Companion_pairing_client& client, Pairing_bundle const& bundle,
        QString const& phone_root, Companion_pairing_client::Relay_stage stage = {})
    {
        // The vector holds pointers, so the recorder stays in place when later runs make the
        // vector grow. As a member it also outlives the client, which is a local of the test.
        Pairing_client_record const* const record =
            records.emplace_back(std::make_unique<Pairing_client_record>(client)).get();
        // A refused start has already reported its failure by the time it returns, so there is
        // nothing to wait for.
        if (!client.start(encode_pairing_bundle(bundle), label, phone_client_id, phone_root,
                std::move(stage)))
            return record->ended();
        return record->wait_for_end();
    }

    // The recorder of the latest pair() call; at least one call must have been made, since back()
    // on an empty vector is undefined.
    [[nodiscard]] Pairing_client_record const& record() const { return *records.back(); }

    // The acceptance goes out through the channel itself, past the ceremony, which therefore
    // neither waits for the phone nor ends the connection.
    void send_acceptance_myself(std::function<void(Companion_application_channel&)> then = {})
    {
        // The preparer's second argument is the function that would give the ceremony its
        // response. It is left unnamed and uncalled, so the ceremony has nothing to send and the
        // bytes below go out directly.
        desktop->set_response_preparer([this, then](Pairing_wire_response const& response,
                                           std::function<void(QByteArray)>) {
            QPointer<Companion_application_channel> const channel =
                desktop->pairing_channels().last();
            ASSERT_FALSE(channel.isNull());
            ASSERT_TRUE(channel->send_application_message(desktop->joint_response_bytes(response)));
            if (then)
                then(*channel);
        });
    }

    std::unique_ptr<test::Pairing_test_desktop> desktop;
    std::vector<std::unique_ptr<Pairing_client_record>> records;
};

// Follows one local pairing through both of its connections: the first obtains and stores the
// credential, the second presents it in a hello to confirm it. The checks then compare the
// client's report, the log, the phone's store and the desktop's device list, which must all name
// the same credential.
TEST_F(Local_pairing_test, pairs_stages_and_confirms_the_credential)
{
    set_companion_diagnostic_sink(milestone_sink);
    milestone_lines.clear();
    Pairing_bundle const bundle = window();
    Companion_pairing_client client;
    // The result is kept and checked after the sink is removed. An ASSERT here would leave the
    // test on failure with the sink still installed for the tests that follow.
    bool const ended = pair(client, bundle, root());
    set_companion_diagnostic_sink(nullptr);
    ASSERT_TRUE(ended);
    ASSERT_EQ(record().successes, 1)
        << (record().failures.isEmpty() ? std::string()
                                        : record().failures.first().detail.toStdString());
    EXPECT_TRUE(record().failures.isEmpty());
    EXPECT_FALSE(client.is_active());
    EXPECT_EQ(record().milestones,
        QStringList({ u"qr_decoded/valid"_s, u"deadline/started"_s, u"connect_start/pairing"_s,
            u"tls_handshake/verified"_s, u"websocket_upgrade/complete"_s, u"pairing_request/sent"_s,
            u"pairing_response/received"_s, u"credential_staging/started"_s,
            u"credential_store/pending_stored"_s, u"deadline/reset"_s,
            u"confirmation_connect/started"_s, u"confirmation_tls/verified"_s,
            u"confirmation_websocket_upgrade/complete"_s, u"confirmation_request/sent"_s,
            u"confirmation_response/received"_s, u"confirmation/complete"_s,
            u"final_status/succeeded"_s }));

    // Every milestone is logged for this ceremony from the phone's side.
    ASSERT_EQ(milestone_lines.size(), record().milestones.size());
    // Index 8 is the ninth milestone, credential_store/pending_stored, and index 9 below is
    // deadline/reset. The prefix "CORVANTIC_PAIRING " is 17 characters and a space, so mid(18)
    // leaves the JSON object.
    QJsonObject const staged_line =
        QJsonDocument::fromJson(milestone_lines[8].mid(18).toUtf8()).object();
    EXPECT_EQ(staged_line.value(u"stage"_s).toString(), u"credential_store");
    EXPECT_EQ(staged_line.value(u"side"_s).toString(), u"mobile");
    // The tag is computed from the encoded bundle, so encoding the same bundle again here must
    // give the value the client logged.
    EXPECT_EQ(staged_line.value(u"correlation"_s).toString(),
        pairing_correlation_tag(encode_pairing_bundle(bundle)));
    EXPECT_EQ(staged_line.value(u"target_address"_s).toString(), u"127.0.0.1");
    EXPECT_EQ(staged_line.value(u"target_port"_s).toInt(), desktop->port());
    QJsonObject const reset_line =
        QJsonDocument::fromJson(milestone_lines[9].mid(18).toUtf8()).object();
    EXPECT_EQ(reset_line.value(u"deadline_phase"_s).toString(), u"confirmation");
    EXPECT_EQ(reset_line.value(u"deadline_ms"_s).toInt(), 5'000);
    // A deadline line describes the phase and its length, not a connection, and so carries no
    // target, unlike the credential_store line above.
    EXPECT_FALSE(reset_line.contains(u"target_address"_s));

    Pairing_terminal_disposition const disposition = client.terminal_disposition();
    EXPECT_EQ(disposition.outcome, Outcome::staged);
    EXPECT_EQ(disposition.carrier, Pairing_carrier::local);
    EXPECT_EQ(disposition.capability_store_disposition,
        Client_capability_store_disposition::locator_persisted);
    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(phone_client_id, root());
    ASSERT_TRUE(stored && stored->pending);
    // Success does not make the credential active. It stays pending, marked as attempted, and
    // activating it is left to a later step outside this ceremony.
    EXPECT_FALSE(stored->active.has_value());
    Pending_client_credential const& pending = *stored->pending;
    EXPECT_EQ(pending.credential.credential_id, disposition.credential_id);
    EXPECT_TRUE(pending.confirmation_attempted);
    EXPECT_EQ(pending.credential.endpoint, bundle.companion_endpoint);
    EXPECT_EQ(pending.credential.installation_id, bundle.installation_id);
    EXPECT_EQ(pending.credential.leaf_certificate_sha256, bundle.leaf_certificate_sha256);
    EXPECT_EQ(pending.credential.locator, bundle.locator);
    EXPECT_EQ(pending.credential.capability_scope, local_scope);

    QList<Paired_device_record> const devices = desktop->authority().devices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.first().credential_id, disposition.credential_id);
    EXPECT_EQ(devices.first().device_label, label);
    EXPECT_FALSE(devices.first().revoked);
    // The pairing connection sends no hello, so the single one seen here is from the confirmation.
    ASSERT_EQ(desktop->hellos().size(), 1);
    Hello_message const& hello = desktop->hellos().first().hello;
    EXPECT_EQ(hello.client_id, phone_client_id);
    EXPECT_EQ(hello.credential_id, disposition.credential_id);
    // The phone offers version 1 of connection.ownership and nothing else. The failure table
    // relies on this when a welcome selects version 2.
    EXPECT_EQ(hello.capability_versions,
        Capability_version_offers({ { u"connection.ownership"_s, { 1 } } }));
    EXPECT_TRUE(hello.connection_attempt.has_value());
}

// Both ways of ending the first connection must lead on to the confirmation. If a clean close were
// taken for an interruption, the client would stop with a stored credential that it never tried.
TEST_F(Local_pairing_test, a_clean_close_of_the_pairing_connection_leads_to_confirmation_too)
{
    // The ceremony ends its connection by destroying the channel, which aborts the socket; here
    // the desktop closes it with a close handshake instead.
    send_acceptance_myself(
        [](Companion_application_channel& channel) { channel.close(u"pairing_complete"_s); });
    Companion_pairing_client client;
    ASSERT_TRUE(pair(client, window(), root()));
    EXPECT_EQ(record().successes, 1);
    EXPECT_TRUE(record().failures.isEmpty());
    EXPECT_TRUE(record().milestones.contains(u"confirmation/complete"_s));
    EXPECT_EQ(desktop->authority().devices().size(), 1);
}

// Each row spoils one step of an otherwise working pairing. The outcome tells on which side of the
// staging it failed: not_accepted means nothing was stored, while staged means that a pending
// credential remains although the client reports a failure.
TEST_F(Local_pairing_test, scripted_failures_end_with_their_code_stage_and_disposition)
{
    struct Case {
        char const* what;
        // Runs after the window is open and before the client starts. It may change the phone's
        // copy of the bundle, script the desktop, or fill the phone's store. A failing ASSERT
        // inside it ends the function alone, not the test.
        std::function<void(Local_pairing_test&, Pairing_bundle&, QString const& phone_root)>
            arrange;
        Code code;
        Stage stage;
        QString detail;
        Outcome outcome;
    };
    // Scripts the desktop's reply to the confirmation hello. The answer has two parts, the message
    // bytes and a close reason; the rows below fill one and leave the other empty.
    auto const answer_hellos = [](Local_pairing_test& test,
                                   test::Pairing_test_hello_answer answer) {
        test.desktop->set_hello_answerer(
            [answer](Hello_message const&, Welcome_message const&) { return answer; });
    };
    QString const retained_id = u"3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b0a"_s;
    Case const cases[] = {
        { "wrong pin",
            [](auto&, Pairing_bundle& bundle, auto&) {
                // Flips the lowest bit of the first byte, the smallest change that makes the pin
                // differ from the desktop's certificate.
                bundle.leaf_certificate_sha256[0] =
                    static_cast<char>(bundle.leaf_certificate_sha256[0] ^ 1);
            },
            Code::TRUST_REJECTED, Stage::TLS_HANDSHAKE, u"the pairing server trust check failed"_s,
            Outcome::not_accepted },
        { "rejection",
            [](auto&, Pairing_bundle& bundle, auto&) {
                // The desktop keeps the secret it issued with the window, so a different one in
                // the phone's copy passes TLS and is turned down as a request.
                bundle.pairing_secret = pairing_base64url(QByteArray(16, '\x42'));
            },
            Code::PAIRING_REJECTED, Stage::RESPONSE_WAIT, u"the pairing request was rejected"_s,
            Outcome::not_accepted },
        { "answer of 4097 bytes to a plain bundle",
            [](Local_pairing_test& test, auto&, auto&) {
                test.desktop->set_response_preparer(
                    [](Pairing_wire_response const&, std::function<void(QByteArray)> complete) {
                        complete(QByteArray(4'097, 'x'));
                    });
            },
            Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT,
            u"the pairing server response is invalid"_s, Outcome::not_accepted },
        { "no close within 5 s after the acceptance",
            [](Local_pairing_test& test, auto&, auto&) { test.send_acceptance_myself(); },
            Code::DEADLINE_EXPIRED, Stage::RESPONSE_WAIT, u"the pairing ceremony timed out"_s,
            Outcome::staged },
        { "binary message on the confirmation",
            [&](Local_pairing_test& test, auto&, auto&) {
                answer_hellos(test, { testing::binary_record("{}", "attachment"), {} });
            },
            Code::INVALID_RESPONSE, Stage::CONFIRMATION_WAIT,
            u"the pairing server response is invalid"_s, Outcome::staged },
        { "close code 1009 on the confirmation",
            [&](Local_pairing_test& test, auto&, auto&) {
                // 2097153 bytes are 2 MiB plus one. WebSocket code 1009 stands for a message too
                // big to process, and the client reports it as an invalid response, not as an
                // interrupted transport.
                answer_hellos(test, { QByteArray(2'097'153, 'w'), {} });
            },
            Code::INVALID_RESPONSE, Stage::CONFIRMATION_WAIT,
            u"the prepared credential confirmation is invalid"_s, Outcome::staged },
        { "close reason revoked on the confirmation",
            [&](Local_pairing_test& test, auto&, auto&) {
                // The close reason decides the code: revoked means that the desktop refuses this
                // credential, while server_shutdown in the next row counts as a transport failure
                // and says nothing about the credential.
                answer_hellos(test, { {}, u"revoked"_s });
            },
            Code::PAIRING_REJECTED, Stage::CONFIRMATION_WAIT,
            u"the prepared credential was rejected"_s, Outcome::staged },
        { "another close reason on the confirmation",
            [&](Local_pairing_test& test, auto&, auto&) {
                answer_hellos(test, { {}, u"server_shutdown"_s });
            },
            Code::TRANSPORT_FAILED, Stage::CONFIRMATION_WAIT,
            u"the prepared credential confirmation was interrupted"_s, Outcome::staged },
        { "welcome selecting connection.ownership 2",
            [](Local_pairing_test& test, auto&, auto&) {
                test.desktop->set_hello_answerer(
                    [](Hello_message const&, Welcome_message const& welcome) {
                        // Works on a copy because the genuine welcome arrives as const. Everything
                        // but the selected version stays valid, so the refusal can be put down to
                        // version 2, which the hello did not offer.
                        Welcome_message second = welcome;
                        second.capability_versions[u"connection.ownership"_s] = 2;
                        Protocol_error error;
                        return test::Pairing_test_hello_answer {
                            encode_message(Companion_message(second), &error), {}
                        };
                    });
            },
            Code::INVALID_RESPONSE, Stage::CONFIRMATION_WAIT,
            u"the prepared credential confirmation is invalid"_s, Outcome::staged },
        { "refused port",
            [](auto&, Pairing_bundle& bundle, auto&) {
                // Listening lets the system pick a free port. The server is destroyed when this
                // function returns, so the client that starts afterwards finds nobody on that
                // port.
                QTcpServer closed;
                ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
                bundle.companion_endpoint.setPort(closed.serverPort());
            },
            Code::TRANSPORT_FAILED, Stage::CONNECT_REFUSED,
            u"the pairing server could not be reached"_s, Outcome::not_accepted },
        { "pending credential already stored",
            [&](auto&, Pairing_bundle& bundle, QString const& phone_root) {
                Stored_client_credential retained;
                retained.credential_id = retained_id;
                retained.credential = pairing_base64url(QByteArray(32, '\x33'));
                retained.capability_scope = local_scope;
                retained.endpoint = bundle.companion_endpoint;
                retained.installation_id = bundle.installation_id;
                retained.leaf_certificate_sha256 = bundle.leaf_certificate_sha256;
                retained.locator = Locator_capability { 1, 47'001 };
                // Stored under the same client id and root that the client will use; under any
                // other the client would find no conflict and pair normally.
                ASSERT_TRUE(stage_pending_client_credential(
                    { retained, testing::wall_clock_ms() + 60'000, false }, phone_client_id,
                    phone_root));
            },
            Code::CREDENTIAL_CONFLICT, Stage::CREDENTIAL_STORE,
            u"a pending pairing credential is retained securely"_s, Outcome::staged },
    };
    int run = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        // Replaces the desktop from SetUp, or from the row before, so that a scripted answer or a
        // paired device does not carry over. The phone gets a root of its own for the same reason.
        open_desktop(u"desktop-%1"_s.arg(run));
        QString const phone_root = temporary_path(u"phone-%1"_s.arg(run));
        Pairing_bundle bundle = window();
        c.arrange(*this, bundle, phone_root);
        Companion_pairing_client client;
        ASSERT_TRUE(pair(client, bundle, phone_root));
        EXPECT_EQ(record().successes, 0);
        ASSERT_EQ(record().failures.size(), 1);
        Pairing_failure const& failure = record().failures.first();
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.stage, c.stage) << record().milestones.join(u' ').toStdString();
        EXPECT_EQ(failure.detail, c.detail);
        EXPECT_EQ(failure.target_address, u"127.0.0.1");
        // Taken from the bundle and not from the desktop, because the refused port row points the
        // phone elsewhere.
        EXPECT_EQ(failure.target_port, bundle.companion_endpoint.port());
        // The last milestone is the name of the code in lower case, so TRUST_REJECTED ends with
        // final_status/trust_rejected.
        EXPECT_EQ(record().milestones.last(),
            u"final_status/"_s
                + QString::fromLatin1(
                    QMetaEnum::fromType<Code>().valueToKey(static_cast<int>(c.code)))
                    .toLower());
        Pairing_terminal_disposition const disposition = client.terminal_disposition();
        EXPECT_EQ(disposition.outcome, c.outcome);
        EXPECT_EQ(disposition.credential_id.isEmpty(), c.outcome != Outcome::staged);
        std::optional<Stored_client_credentials> const stored =
            read_stored_client_credentials(phone_client_id, phone_root);
        // A store without a credential still reads as a value, one whose pending part is empty. A
        // missing value would mean that reading failed.
        ASSERT_TRUE(stored.has_value());
        // What the disposition reports is what the store holds.
        EXPECT_EQ(stored->pending.has_value(), c.outcome == Outcome::staged);
        if (stored->pending) {
            EXPECT_EQ(stored->pending->credential.credential_id, disposition.credential_id);
        }
        // The client reports the credential it found, not a new one, and finds it before
        // connecting: the desktop has seen no pairing channel.
        if (c.code == Code::CREDENTIAL_CONFLICT) {
            EXPECT_EQ(disposition.credential_id, retained_id);
            EXPECT_EQ(disposition.capability_store_disposition,
                Client_capability_store_disposition::locator_persisted);
            EXPECT_TRUE(desktop->pairing_channels().isEmpty());
        }
        // A plain answer too large for the phone is refused before it is read.
        if (c.code == Code::INVALID_RESPONSE && c.stage == Stage::RESPONSE_WAIT) {
            EXPECT_FALSE(record().milestones.contains(u"pairing_response/received"_s));
        }
    }
}

// The phone caps how long a credential may stay pending, whatever the desktop grants. The staging
// moment cannot be read directly, so the test brackets it between two clock readings and expects
// the expiry five minutes after a point within them.
TEST_F(Local_pairing_test, a_joint_pending_credential_expires_within_five_minutes_of_staging)
{
    open_desktop(u"joint-desktop"_s);
    Relay_endpoints const endpoints { { desktop->relay.binding.environment,
        desktop->relay.authority } };
    // The desktop grants ten minutes; the phone keeps the credential pending for five at most.
    qint64 granted_until = 0;
    desktop->set_response_preparer(
        [&](Pairing_wire_response const& response, std::function<void(QByteArray)> complete) {
            Pairing_wire_response longer = response;
            // 600000 ms are ten minutes, twice the cap of 300000 ms checked below.
            longer.expires_at_ms = testing::wall_clock_ms() + 600'000;
            granted_until = longer.expires_at_ms;
            complete(desktop->joint_response_bytes(longer));
        });
    Pairing_bundle const bundle = window(testing::phone_test_joint_scope());
    Companion_pairing_client client;
    qint64 staged_before = 0;
    // Reads the clock when the response milestone is reported, which comes before staging and so
    // gives the lower bound. The slot takes just the first of the signal's arguments, as Qt
    // allows.
    QObject::connect(
        &client, &Companion_pairing_client::milestone_reached, &client, [&](QString const& stage) {
            if (stage == u"pairing_response")
                staged_before = testing::wall_clock_ms();
        });
    // The joint scope requires this stage function; without one the client refuses the bundle at
    // the start. It turns the response and the key into the credential that gets stored.
    ASSERT_TRUE(pair(
        client, bundle, root(), [&](Pairing_wire_response const& response, QByteArrayView key) {
            return client_credential_for_optional_relay_response(response, key, endpoints);
        }));
    qint64 const staged_after = testing::wall_clock_ms();
    ASSERT_EQ(record().successes, 1)
        << (record().failures.isEmpty() ? std::string()
                                        : record().failures.first().detail.toStdString());
    EXPECT_EQ(client.terminal_disposition().capability_store_disposition,
        Client_capability_store_disposition::joint_persisted);
    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(phone_client_id, root());
    ASSERT_TRUE(stored && stored->pending);
    // Makes sure that the grant really lies beyond the cap. Otherwise an expiry copied from the
    // desktop could fall within the bounds and pass unnoticed.
    ASSERT_GT(granted_until, staged_after + 300'000);
    // If the response is reported at 1000 ms and the pairing ends at 1400 ms, the expiry must lie
    // between 301000 and 301400.
    EXPECT_GE(stored->pending->expires_at_ms, staged_before + 300'000);
    EXPECT_LE(stored->pending->expires_at_ms, staged_after + 300'000);
    // The relay capability came with the credential, its endpoint the bundle's.
    EXPECT_TRUE(optional_relay_ready_for_confirmation(stored->pending->credential, endpoints));
    EXPECT_EQ(stored->pending->credential.endpoint, bundle.companion_endpoint);
}

} // namespace
} // namespace corvantic::companion
