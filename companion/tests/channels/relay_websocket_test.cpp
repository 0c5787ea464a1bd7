#include "companion/channels/relay/relay_websocket.h"
#include "relay_channel_test_support.h"

#include <QSignalSpy>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::first_reason;
using testing::relay_test_pre_shared_key;
using testing::relay_test_settings;
using testing::run_until;

// A valid token that mixes upper and lower case, digits, underscore and hyphen, so a check that is
// too narrow fails on it.
QString const token = QStringLiteral("aB3_-.x.y9");

TEST(Relay_route_token, has_three_groups_of_token_characters)
{
    struct Case {
        QString token;
        bool valid;
    };
    // The two long rows fix the length limit: 4,082 characters plus the four of ".b.c" make 4,086,
    // which passes, and one more is refused. The other bad rows cover a wrong number of groups, an
    // empty group in each position, and characters outside the set, among them a line break that
    // would otherwise start a new header.
    Case const cases[] = {
        { token, true },
        { QString(4'082, u'a') + QStringLiteral(".b.c"), true },
        { QString(4'083, u'a') + QStringLiteral(".b.c"), false },
        { QStringLiteral("a.b"), false },
        { QStringLiteral("a.b.c.d"), false },
        { QStringLiteral(".b.c"), false },
        { QStringLiteral("a..c"), false },
        { QStringLiteral("a.b."), false },
        { QStringLiteral("a.b.c\r\nX-Injected: 1"), false },
        { QStringLiteral("a.b c.d"), false },
        { QStringLiteral("a.b.c="), false },
        { QStringLiteral("a.\u00e9.c"), false },
        { QString(), false },
    };
    // The printed token is cut to 40 characters so that a failing long row doesn't flood the
    // output.
    for (Case const& c : cases)
        EXPECT_EQ(is_valid_relay_route_token(c.token), c.valid) << c.token.left(40).toStdString();
}

TEST(Relay_websocket_open, refuses_endpoints_and_tokens_before_anything_is_sent)
{
    struct Case {
        char const* url;
        QString token;
        char const* message;
    };
    // Each URL row uses the valid token and the token row a valid URL, so the expected message can
    // have only one cause. The URLs fail on the scheme (twice), on user information and on a
    // missing host.
    Case const cases[] = {
        { "ws://relay.example:443/v1/route", token, "the relay endpoint is invalid" },
        { "https://relay.example/v1/route", token, "the relay endpoint is invalid" },
        { "wss://user@relay.example/v1/route", token, "the relay endpoint is invalid" },
        { "wss:///v1/route", token, "the relay endpoint is invalid" },
        { "wss://relay.example/v1/route", QStringLiteral("a.b"),
            "the relay route token is invalid" },
    };
    for (Case const& c : cases) {
        QWebSocket socket;
        Relay_websocket_request request;
        request.url = QUrl(QString::fromLatin1(c.url));
        request.route_token = c.token;
        QString error;
        EXPECT_FALSE(open_relay_websocket(socket, request, &error)) << c.url;
        EXPECT_EQ(error, QLatin1String(c.message)) << c.url;
        // An unconnected socket shows that the refusal came before any connection attempt, not
        // from a failed one.
        EXPECT_EQ(socket.state(), QAbstractSocket::UnconnectedState);
    }
}

TEST(Relay_websocket_open, a_service_whose_certificate_is_not_trusted_is_not_reached)
{
    testing::Relay_route route;
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
    Relay_application_channel channel(
        socket, relay_test_settings(Relay_role::phone), relay_test_pre_shared_key());
    // The spy is attached before the socket is opened, so no closed signal can be missed.
    QSignalSpy closed(&channel, &Relay_application_channel::closed);
    Relay_websocket_request request;
    request.url = route.relay.url();
    request.route_token = testing::Relay_service_stand_in::route_token();
    // No test authority: only the system's, which never signed the stand-in's certificate.
    ASSERT_TRUE(open_relay_websocket(*socket, request));
    // The certificate is judged during the TLS handshake, which needs the event loop, so the
    // failure can show only in run_until below and not in the result of the open call.
    channel.start();
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_error"));
    EXPECT_FALSE(route.relay.has_peer(Relay_role::phone));
    testing::delete_deferred_objects();
}

TEST(Relay_websocket_open, a_certificate_for_another_host_is_not_trusted)
{
    // Signed by a trusted authority, but for another name than the address dialled.
    testing::Tls_test_chain const chain = testing::make_tls_test_chain("DNS:relay.example");
    testing::Relay_service_stand_in relay(chain);
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
    Relay_application_channel channel(
        socket, relay_test_settings(Relay_role::phone), relay_test_pre_shared_key());
    QSignalSpy closed(&channel, &Relay_application_channel::closed);
    Relay_websocket_request request;
    request.url = relay.url();
    request.route_token = testing::Relay_service_stand_in::route_token();
    request.additional_ca_certificates = { chain.authority };
    ASSERT_TRUE(open_relay_websocket(*socket, request));
    channel.start();
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_error"));
    EXPECT_FALSE(relay.has_peer(Relay_role::phone));
    testing::delete_deferred_objects();
}

TEST(Relay_websocket_open, the_process_wide_authorities_are_trusted_by_every_relay_websocket)
{
    // The list is shared by the whole process, so this also checks that no earlier test left an
    // authority in it.
    EXPECT_TRUE(extra_trusted_relay_authorities().isEmpty());
    testing::Relay_route route;
    auto const open_without_own_authority = [&] {
        auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
        auto channel = std::make_unique<Relay_application_channel>(
            socket, relay_test_settings(Relay_role::phone), relay_test_pre_shared_key());
        Relay_websocket_request request;
        request.url = route.relay.url();
        request.route_token = testing::Relay_service_stand_in::route_token();
        EXPECT_TRUE(open_relay_websocket(*socket, request));
        channel->start();
        return channel;
    };

    set_extra_trusted_relay_authorities({ route.chain.authority });
    auto trusted = open_without_own_authority();
    EXPECT_TRUE(run_until([&] { return route.relay.has_peer(Relay_role::phone); }));
    // The first peer must be gone before the second half starts, or the last has_peer check would
    // see this channel instead of the second one.
    trusted.reset();
    ASSERT_TRUE(run_until([&] { return !route.relay.has_peer(Relay_role::phone); }));

    // Emptying the list has to affect sockets opened from now on, and it also restores the state
    // that later tests in the process start from.
    set_extra_trusted_relay_authorities({});
    auto untrusted = open_without_own_authority();
    // Attaching the spy after start() is early enough, because the TLS failure comes through the
    // event loop, which runs next in run_until.
    QSignalSpy closed(untrusted.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_error"));
    EXPECT_FALSE(route.relay.has_peer(Relay_role::phone));
    untrusted.reset();
    testing::delete_deferred_objects();
}

TEST(Relay_service_stand_in, serves_only_the_path_of_its_route)
{
    testing::Relay_route route;
    EXPECT_EQ(route.relay.route_path(),
        QStringLiteral("/relay/v1/routes/fn5-fn5-fn5-fn5-fn5-fn5-fn5-fn5-fn5-fn5-fn4"));
    EXPECT_EQ(route.relay.url().path(), route.relay.route_path());
    EXPECT_EQ(route.relay.url().port(), route.relay.port());

    QString const other_route =
        QStringLiteral("/relay/v1/routes/f39_f39_f39_f39_f39_f39_f39_f39_f39_f39_f38");
    // The paths are another route of the same form, a path without any route, and the right path
    // with one extra slash, so a match by prefix or by form alone would be caught.
    for (QString const& path :
        { other_route, QStringLiteral("/v1/route"), route.relay.route_path() + u'/' }) {
        auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::Version13);
        Relay_application_channel channel(
            socket, relay_test_settings(Relay_role::phone), relay_test_pre_shared_key());
        QSignalSpy closed(&channel, &Relay_application_channel::closed);
        Relay_websocket_request request;
        request.url = route.relay.url();
        request.url.setPath(path);
        request.route_token = testing::Relay_service_stand_in::route_token();
        request.additional_ca_certificates = { route.chain.authority };
        ASSERT_TRUE(open_relay_websocket(*socket, request));
        channel.start();
        ASSERT_TRUE(run_until([&] { return closed.size() == 1; })) << path.toStdString();
        EXPECT_FALSE(route.relay.has_peer(Relay_role::phone));
        EXPECT_TRUE(route.relay.violations().contains(QStringLiteral("path: ") + path))
            << route.relay.violations().join(u'\n').toStdString();
    }
    testing::delete_deferred_objects();
}

TEST(Relay_websocket_open, a_service_without_the_relay_subprotocol_is_left)
{
    testing::Relay_route route;
    // Must be set before the phone connects, since the subprotocol is settled in the WebSocket
    // handshake.
    route.relay.set_offers_subprotocol(false);
    auto phone = route.open(Relay_role::phone);
    QSignalSpy closed(phone.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    // The reason differs from the relay_socket_error of the certificate tests: here the service is
    // reached and the connection is then closed.
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_closed"));
    phone.reset();
    testing::delete_deferred_objects();
}

} // namespace
} // namespace corvantic::companion
