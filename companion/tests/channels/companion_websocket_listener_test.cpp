/*
 * Tests the desktop's websocket listener in two ways: a table of settings that listen() must
 * refuse, and real TLS connections from a phone-side websocket over 127.0.0.1. The fixture makes a
 * certificate, starts a desktop with it, and the phone pins that certificate's SHA-256. An
 * incoming connection waits in the listener until next_pending_channel() takes it, and a null
 * channel in the result means there was nothing to hand out. Both ends depend on the test's event
 * loop, so run_until() has to stand between an action and its effect on the other side.
 */
#include "channel_test_support.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/companion_websocket_listener.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::desktop_installation_id;
using testing::run_until;

// Each row departs from a working setup in the one respect its label names, so the message can be
// traced to it. The plain row needs two changes together, no TLS and a wider address, because the
// rule concerns their combination.
TEST(Companion_websocket_listener, refuses_settings_it_cannot_serve_safely)
{
    testing::Tls_test_material const material = testing::make_tls_test_material();
    QSslConfiguration const good_tls = testing::listener_tls(material);
    QSslConfiguration old_tls = good_tls;
    // AnyProtocol also admits versions older than 1.2, which is what makes this copy invalid.
    // good_tls keeps its own setting, as a QSslConfiguration copy detaches when it is changed.
    old_tls.setProtocol(QSsl::AnyProtocol);
    QSslConfiguration keyless_tls = good_tls;
    keyless_tls.setPrivateKey(QSslKey());
    auto routes = standard_companion_listener_routes();
    auto duplicate_routes = routes;
    // With the same path listed twice, a path would no longer select exactly one route.
    duplicate_routes.append(routes.front());
    auto unbounded_routes = routes;
    // Zero has to be refused as a limit and must not pass for "unlimited".
    unbounded_routes.front().channel_settings.maximum_incoming_bytes = 0;
    auto relative_routes = routes;
    // The path of a websocket request starts with a slash, so a route without one could not match.
    relative_routes.front().path = QStringLiteral("companion");

    struct Case {
        char const* label;
        QString installation_id;
        std::optional<QSslConfiguration> tls;
        QList<Companion_websocket_listener_route> routes;
        QHostAddress address;
        char const* message;
    };
    QHostAddress const loopback(QHostAddress::LocalHost);
    QHostAddress const any(QHostAddress::AnyIPv4);
    Case const cases[] = {
        { "identity", QStringLiteral("desktop"), good_tls, routes, loopback,
            "the listener installation identity is invalid" },
        { "no routes", desktop_installation_id, good_tls, {}, loopback,
            "the listener routes are invalid" },
        { "duplicate route", desktop_installation_id, good_tls, duplicate_routes, loopback,
            "the listener routes are invalid" },
        { "no size limit", desktop_installation_id, good_tls, unbounded_routes, loopback,
            "the listener routes are invalid" },
        { "relative path", desktop_installation_id, good_tls, relative_routes, loopback,
            "the listener routes are invalid" },
        { "plain beyond loopback", desktop_installation_id, std::nullopt, routes, any,
            "a plain listener must be bound to a loopback address" },
        { "TLS below 1.2 allowed", desktop_installation_id, old_tls, routes, loopback,
            "the listener TLS configuration is invalid" },
        { "no key", desktop_installation_id, keyless_tls, routes, loopback,
            "the listener TLS configuration is invalid" },
    };
    // A new listener for each row keeps one refusal from influencing the next. Port 0 lets the
    // system choose a free port, so a port already in use cannot be the cause of a failure.
    for (Case const& c : cases) {
        Companion_websocket_listener listener({ c.installation_id, c.tls, c.routes });
        QString error;
        EXPECT_FALSE(listener.listen(c.address, 0, &error)) << c.label;
        EXPECT_EQ(error, QString::fromLatin1(c.message)) << c.label;
        EXPECT_FALSE(listener.is_listening()) << c.label;
    }
    // The counter-check: the same wide address that the plain row may not use is accepted once TLS
    // is configured. It also shows that the error pointer may be null.
    Companion_websocket_listener secure({ desktop_installation_id, good_tls, routes });
    EXPECT_TRUE(secure.listen(any, 0, nullptr));
}

class Companion_websocket_listener_tls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop.listening()); }
    // Runs while the desktop member still exists, so objects left for deferred deletion go before
    // it does.
    void TearDown() override { testing::delete_deferred_objects(); }

    testing::Tls_test_material const material = testing::make_tls_test_material();
    // Has to stay below material, which its initializer reads; members are initialized in the
    // order of their declaration.
    testing::Test_desktop desktop { testing::listener_tls(material) };
};

TEST_F(Companion_websocket_listener_tls, accepted_channels_tell_their_path_and_peer)
{
    EXPECT_EQ(desktop.endpoint(QStringLiteral("/pair")).toString(),
        QStringLiteral("wss://127.0.0.1:%1/pair").arg(desktop.listener.server_port()));
    QSignalSpy pending(&desktop.listener, &Companion_websocket_listener::channel_pending);
    Companion_websocket phone;
    ASSERT_TRUE(phone.open_pairing(testing::pinned_target(desktop.endpoint(QStringLiteral("/pair")),
                                       material.certificate_sha256()),
        nullptr));
    ASSERT_TRUE(run_until([&] { return desktop.listener.has_pending_channels(); }));
    EXPECT_EQ(pending.size(), 1);
    Accepted_local_channel accepted = desktop.listener.next_pending_channel();
    ASSERT_NE(accepted.channel, nullptr);
    EXPECT_EQ(accepted.path, QStringLiteral("/pair"));
    EXPECT_EQ(accepted.peer_address, QHostAddress(QHostAddress::LocalHost));
    // Taking the channel removed it from the queue, so a second call finds nothing.
    EXPECT_EQ(desktop.listener.next_pending_channel().channel, nullptr);
}

TEST_F(Companion_websocket_listener_tls, a_path_without_a_route_is_closed)
{
    Companion_websocket phone;
    QSignalSpy trusted(&phone, &Companion_websocket::trusted_connected);
    QSignalSpy disconnected(&phone, &Companion_websocket::disconnected);
    QString const path = QStringLiteral("/elsewhere");
    // open_pinned() is given the path beside the target, which lets the phone ask for one that the
    // desktop has no route for.
    ASSERT_TRUE(phone.open_pinned(
        testing::pinned_target(desktop.endpoint(path), material.certificate_sha256()), path,
        nullptr));
    ASSERT_TRUE(run_until([&] { return desktop.listener.has_pending_channels(); }));
    // The connection first counts as pending, yet taking it gives no channel. The phone then
    // learns the cause from the close code and the reason.
    EXPECT_EQ(desktop.listener.next_pending_channel().channel, nullptr);
    ASSERT_TRUE(run_until([&] { return disconnected.size() == 1; }));
    EXPECT_EQ(phone.close_code(), QWebSocketProtocol::CloseCodePolicyViolated);
    EXPECT_EQ(phone.close_reason(), QStringLiteral("unknown_endpoint_path"));
}

TEST_F(Companion_websocket_listener_tls, a_phone_gone_before_the_channel_is_taken_ends_it_at_start)
{
    Companion_websocket phone;
    QSignalSpy trusted(&phone, &Companion_websocket::trusted_connected);
    ASSERT_TRUE(phone.open(
        testing::pinned_target(desktop.endpoint(), material.certificate_sha256()), nullptr));
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    phone.abort();
    // The desktop's socket learns of the end only through its event loop; the probe is a second
    // connection, which the listener accepts after the first one's end has been read.
    Companion_websocket probe;
    QSignalSpy probe_trusted(&probe, &Companion_websocket::trusted_connected);
    ASSERT_TRUE(probe.open(
        testing::pinned_target(desktop.endpoint(), material.certificate_sha256()), nullptr));
    ASSERT_TRUE(run_until([&] { return probe_trusted.size() == 1; }));
    // Both connections are waiting now. The one handed out first is the older, that of the aborted
    // phone.
    Accepted_local_channel accepted = desktop.listener.next_pending_channel();
    ASSERT_NE(accepted.channel, nullptr);
    // Both spies must be in place before start(), which reports the closed socket during the call
    // itself: the counts below are checked without running the event loop again.
    QSignalSpy closed(accepted.channel.get(), &Local_server_application_channel::closed);
    QSignalSpy ready(accepted.channel.get(), &Local_server_application_channel::application_ready);
    accepted.channel->start();
    EXPECT_EQ(ready.size(), 0);
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0][0].toString(), QStringLiteral("socket_closed_before_accept"));
}

} // namespace
} // namespace corvantic::companion
