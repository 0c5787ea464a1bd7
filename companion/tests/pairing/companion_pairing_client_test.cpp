#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/pairing/pairing_client_test_support.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QTcpServer>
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

QString const other_installation_id = u"9d8c7b6a-5f4e-4d3c-8b2a-190817263544"_s;

class Pairing_client_test : public corvantic::testing::Storage_test {
protected:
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

TEST_F(Pairing_client_test, refuses_to_start_from_what_it_cannot_pair_with)
{
    struct Case {
        char const* what;
        std::function<QByteArray(Pairing_bundle&)> payload;
        QString client_identity;
        QString device_label;
        bool with_relay_stage;
        Code code;
        QString detail;
        QStringList milestones;
    };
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
                bundle.capability_scope = { u"sessions.read"_s };
                return encoded(bundle);
            },
            phone_client_id, label, false, Code::INVALID_INPUT,
            u"the pairing bundle is unsupported"_s, { u"final_status/invalid_input"_s } },
        { "optional relay without a stage function",
            [&](Pairing_bundle& bundle) {
                bundle.capability_scope = testing::phone_test_joint_scope();
                bundle.locator = Locator_capability { 1, 47'001 };
                return encoded(bundle);
            },
            phone_client_id, label, false, Code::INVALID_INPUT,
            u"the pairing bundle is unsupported"_s, { u"final_status/invalid_input"_s } },
        { "expired bundle",
            [&](Pairing_bundle& bundle) {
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
        EXPECT_EQ(client.terminal_disposition(), Pairing_terminal_disposition());

        // One ceremony per client: nothing runs or is reported a second time.
        EXPECT_FALSE(client.start(payload, c.device_label, c.client_identity, root(), stage));
        client.cancel();
        EXPECT_EQ(record.failures.size(), 1);
        EXPECT_EQ(record.milestones.size(), c.milestones.size());
    }
}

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
    void SetUp() override
    {
        Pairing_client_test::SetUp();
        open_route();
    }

    void TearDown() override
    {
        close_route();
        Pairing_client_test::TearDown();
    }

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
        QObject::connect(desktop, &Relay_application_channel::application_message, desktop,
            [this, desktop](QByteArray const& request) {
                requests << request;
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
        EXPECT_TRUE(open_relay_websocket(*socket, request));
        return channel;
    }

    [[nodiscard]] static Pairing_wire_request request_for(QString const& installation_id)
    {
        return Pairing_wire_request { installation_id, pairing_base64url(QByteArray(16, '\x21')),
            u"Pixel of Ada"_s, testing::phone_test_joint_scope(), 1 };
    }

    std::unique_ptr<testing::Relay_route> route;
    QByteArray answer = "the desktop's answer";
    QList<QByteArray> requests;
};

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
        EXPECT_EQ(requests, QList<QByteArray>({ request_bytes }));
        EXPECT_EQ(handled, QList<QByteArray>({ answer }));
        EXPECT_EQ(client.terminal_disposition(), c.response.disposition);
        EXPECT_FALSE(client.is_active());
        if (!c.code) {
            EXPECT_EQ(record.successes, 1);
            EXPECT_TRUE(record.failures.isEmpty());
            EXPECT_EQ(record.milestones, QStringList({ u"pairing_request/sent"_s }));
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
            EXPECT_TRUE(record.failures.first().target_address.isEmpty());
            EXPECT_EQ(record.failures.first().target_port, 0);
            EXPECT_EQ(client.take_prepared_channel(), nullptr);
        }
        open_route();
    }
}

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

TEST_F(Pairing_client_channel_test, a_channel_that_closes_before_the_answer_interrupts_the_pairing)
{
    answer.clear();
    Companion_pairing_client client;
    Pairing_client_record record(client);
    ASSERT_TRUE(client.start_channel(phone_channel(), request_for(testing::desktop_installation_id),
        testing::wall_clock_ms() + 60'000,
        [](QByteArray const&) { return Companion_pairing_client::Channel_response {}; }, {}));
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
    QByteArray const largest(4'096, 'r');
    ASSERT_TRUE(client.start_channel(
        phone_channel(), request_for(testing::desktop_installation_id),
        testing::wall_clock_ms() + 60'000,
        [](QByteArray const&) { return Companion_pairing_client::Channel_response {}; },
        [&](Pairing_wire_request const&) { return largest; }));
    ASSERT_TRUE(run_until([&] { return requests.size() == 1; }));
    EXPECT_EQ(requests.first(), largest);
}

} // namespace
} // namespace corvantic::companion
