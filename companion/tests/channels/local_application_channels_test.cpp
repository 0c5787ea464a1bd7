/*
 * Connects phone-side and desktop-side application channels over real local sockets in one process
 * and observes them through signal spies. The usual path is open on the phone, accept on the
 * desktop, ready on the phone, start, and then messages, progress barriers or a close. Nothing
 * crosses the socket until the event loop runs, so results from the other end are awaited with
 * run_until, while effects checked straight after a call must happen inside it. Some tests put a
 * bare websocket, a plain Qt server or a stallable pipe at one end or in between. The last two
 * suites delete a channel from a slot connected to one of its own signals.
 */
#include "channel_test_support.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/local_client_application_channel.h"
#include "companion/channels/local_server_application_channel.h"
#include "companion/channels/loopback_endpoint_descriptor.h"

#include <QPointer>
#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::binary_record;
using testing::desktop_installation_id;
using testing::run_until;

QByteArray const json_message = R"({"type":"request","request_id":"1"})";
// The payload starts with a zero byte, so its length is given explicitly; built as a plain C
// string it would come out empty.
QByteArray const record =
    binary_record(R"({"type":"event","name":"terminal.frame"})", QByteArray("\x00\xff\x10\x20", 4));

// A pinned desktop on 127.0.0.1 and a phone channel connected to it.
class Local_channels : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a desktop that does not
    // listen.
    void SetUp() override { ASSERT_TRUE(desktop.listening()); }
    // Runs after the test body's local channels are gone but while the desktop member still
    // exists, so deletions they posted are carried out before the listener goes.
    void TearDown() override { testing::delete_deferred_objects(); }

    // Pins the very certificate the desktop presents, so an unchanged target is trusted. Tests
    // that want a refusal alter a copy.
    [[nodiscard]] Companion_websocket_target target(
        QString const& path = QStringLiteral("/companion")) const
    {
        return testing::pinned_target(desktop.endpoint(path), material.certificate_sha256());
    }

    // Opens `client` and waits until both ends are ready; `client` is not started.
    std::unique_ptr<Local_server_application_channel> connect_client(
        Local_client_application_channel& client,
        std::optional<Companion_websocket_target> const& through = std::nullopt)
    {
        // The spy is in place before open() so that no ready signal can slip past it.
        QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
        QString error;
        EXPECT_TRUE(client.open(through.value_or(target()), &error)) << qPrintable(error);
        // Called without an argument, accept() yields a channel that can already send;
        // accept(false) leaves start() to the test. The result may be null after a failure,
        // because the checks here do not stop the test.
        auto server = desktop.accept();
        EXPECT_NE(server, nullptr);
        EXPECT_TRUE(run_until([&] { return ready.size() == 1; }));
        return server;
    }

    // Must stay above desktop: members are initialised in declaration order, and the desktop's TLS
    // settings are built from this material.
    testing::Tls_test_material const material = testing::make_tls_test_material();
    testing::Test_desktop desktop { testing::listener_tls(material) };
};

TEST_F(Local_channels, json_and_binary_records_flow_both_ways)
{
    Local_client_application_channel client;
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    // The identity reported as ready is the installation the target was pinned to.
    EXPECT_EQ(ready[0][0].toString(), desktop_installation_id);
    client.start();

    QSignalSpy at_desktop(server.get(), &Local_server_application_channel::application_message);
    QSignalSpy at_phone(&client, &Local_client_application_channel::application_message);
    EXPECT_TRUE(client.send_application_message(json_message));
    EXPECT_TRUE(client.send_application_message(record));
    EXPECT_TRUE(server->send_application_message(record));
    EXPECT_TRUE(server->send_application_message(json_message));
    // Order holds within each direction: the desktop sees JSON then the record, the phone the
    // record then JSON. Nothing is claimed about the order between the two directions.
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 2 && at_phone.size() == 2; }));
    EXPECT_EQ(at_desktop[0][0].toByteArray(), json_message);
    EXPECT_EQ(at_desktop[1][0].toByteArray(), record);
    EXPECT_EQ(at_phone[0][0].toByteArray(), record);
    EXPECT_EQ(at_phone[1][0].toByteArray(), json_message);
}

TEST_F(Local_channels, phone_sends_only_after_start_and_ready)
{
    // Sending needs both a ready connection and a call to start(), and neither is enough alone.
    // Until both hold, a send returns false.
    Local_client_application_channel client;
    EXPECT_FALSE(client.can_send());
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    // Ready came before start: still nothing may be sent.
    EXPECT_FALSE(client.can_send());
    EXPECT_FALSE(client.send_application_message(json_message));
    client.start();
    EXPECT_TRUE(client.can_send());
    EXPECT_EQ(client.carrier_state(), QAbstractSocket::ConnectedState);
}

TEST_F(Local_channels, desktop_can_send_before_start_but_sends_only_once_started)
{
    Local_client_application_channel client;
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    ASSERT_TRUE(client.open(target(), nullptr));
    auto server = desktop.accept(false);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return ready.size() == 1; }));
    // On the desktop can_send() already answers true before start(), yet a send is still refused.
    // The return value of the send is what tells whether a message was taken.
    EXPECT_TRUE(server->can_send());
    EXPECT_FALSE(server->send_application_message(json_message));
    QSignalSpy server_ready(server.get(), &Local_server_application_channel::application_ready);
    server->start();
    // No events run in between, so start() emits application_ready before it returns. A slot that
    // needs the signal has to be connected first, as the spy is.
    ASSERT_EQ(server_ready.size(), 1);
    EXPECT_EQ(server_ready[0][0].toString(), desktop_installation_id);
    EXPECT_TRUE(server->send_application_message(json_message));
}

TEST_F(Local_channels, text_that_is_not_utf8_is_refused_on_both_sides)
{
    Local_client_application_channel client;
    auto server = connect_client(client);
    client.start();
    // These bytes are an overlong three-byte form of U+0000, which UTF-8 forbids. A websocket text
    // message has to be valid UTF-8, so both ends return false.
    QByteArray const overlong("\xe0\x80\x80", 3);
    EXPECT_FALSE(client.send_application_message(overlong));
    EXPECT_FALSE(server->send_application_message(overlong));
}

TEST_F(Local_channels, wrong_pin_closes_the_phone_without_a_closed_signal)
{
    Local_client_application_channel client;
    QSignalSpy rejected(&client, &Local_client_application_channel::trust_rejected);
    QSignalSpy closed(&client, &Local_client_application_channel::closed);
    Companion_websocket_target wrong = target();
    // It has the 32 bytes of a SHA-256 digest, so open() accepts the target and the mismatch shows
    // only once the desktop's certificate arrives.
    wrong.certificate_sha256 = QByteArray(32, '\x07');
    ASSERT_TRUE(client.open(wrong, nullptr));
    // The desktop still gets a channel for this connection, and it has to see that channel end as
    // well.
    auto refused = desktop.accept();
    ASSERT_NE(refused, nullptr);
    QSignalSpy refused_closed(refused.get(), &Local_server_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return rejected.size() == 1; }));
    EXPECT_EQ(rejected[0][0].toString(),
        QStringLiteral("the companion certificate does not match the trusted pin"));
    // The phone has already reported its end as trust_rejected, so this close must add no closed
    // signal. Waiting for the desktop's end first gives a stray one time to arrive.
    client.close(QStringLiteral("after_rejection"));
    ASSERT_TRUE(run_until([&] { return refused_closed.size() == 1; }));
    EXPECT_EQ(closed.size(), 0);
    EXPECT_FALSE(client.can_send());
}

TEST_F(Local_channels, refused_target_reports_the_rejection_before_open_returns)
{
    Local_client_application_channel client;
    QSignalSpy rejected(&client, &Local_client_application_channel::trust_rejected);
    Companion_websocket_target bad = target();
    bad.installation_id = QStringLiteral("not-an-identity");
    QString error;
    EXPECT_FALSE(client.open(bad, &error));
    EXPECT_EQ(error, QStringLiteral("the trusted installation identity is invalid"));
    // No events have run since the call, so the signal came from inside open() and carried the
    // text that the error argument received. Callers have to expect their slot to run before they
    // see the result.
    ASSERT_EQ(rejected.size(), 1);
    EXPECT_EQ(rejected[0][0].toString(), error);
}

TEST_F(Local_channels, progress_barriers_complete_both_ways)
{
    Local_client_application_channel client;
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    client.start();
    QSignalSpy phone_sent(&client, &Local_client_application_channel::progress_barrier_sent);
    QSignalSpy phone_ack(&client, &Local_client_application_channel::progress_barrier_ack);
    QSignalSpy desktop_sent(server.get(), &Local_server_application_channel::progress_barrier_sent);
    QSignalSpy desktop_ack(server.get(), &Local_server_application_channel::progress_barrier_ack);
    QByteArray const phone_nonce = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QByteArray const desktop_nonce = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    client.request_progress_barrier(phone_nonce);
    server->request_progress_barrier(desktop_nonce);
    // The sent signals are emitted during the request itself, while the acknowledgements need a
    // round trip through the event loop.
    ASSERT_EQ(phone_sent.size(), 1);
    ASSERT_EQ(desktop_sent.size(), 1);
    EXPECT_EQ(phone_sent[0][0].toByteArray(), phone_nonce);
    EXPECT_EQ(desktop_sent[0][0].toByteArray(), desktop_nonce);
    // Both barriers are under way at once with different nonces, so each end must get its own back
    // and not the other's.
    ASSERT_TRUE(run_until([&] { return phone_ack.size() == 1 && desktop_ack.size() == 1; }));
    EXPECT_EQ(phone_ack[0][0].toByteArray(), phone_nonce);
    EXPECT_EQ(desktop_ack[0][0].toByteArray(), desktop_nonce);
}

TEST_F(Local_channels, a_barrier_needs_a_usable_channel_and_a_nonce_a_ping_can_carry)
{
    Local_client_application_channel client;
    QSignalSpy phone_sent(&client, &Local_client_application_channel::progress_barrier_sent);
    // Without a connection, or before start(), a request is dropped without a signal, so a caller
    // cannot count on an answer to every request.
    client.request_progress_barrier("early");
    auto server = connect_client(client);
    QSignalSpy desktop_sent(server.get(), &Local_server_application_channel::progress_barrier_sent);
    client.request_progress_barrier("before start");
    EXPECT_EQ(phone_sent.size(), 0);
    client.start();
    // A websocket control frame carries at most 125 bytes of payload, so a nonce of 126 is dropped
    // on both sides and one of 125 goes out.
    client.request_progress_barrier(QByteArray(126, 'n'));
    server->request_progress_barrier(QByteArray(126, 'n'));
    EXPECT_EQ(phone_sent.size(), 0);
    EXPECT_EQ(desktop_sent.size(), 0);
    client.request_progress_barrier(QByteArray(125, 'n'));
    EXPECT_EQ(phone_sent.size(), 1);
}

// During pairing the phone fails on any message; the desktop's delivery barrier rides on ping
// and pong, which the phone's websocket answers by itself.
TEST_F(Local_channels, a_desktop_barrier_is_invisible_to_a_pairing_phone)
{
    // A bare websocket stands in for the phone's channel here, so any text or binary message that
    // reaches the phone can be counted.
    Companion_websocket phone;
    QSignalSpy trusted(&phone, &Companion_websocket::trusted_connected);
    QSignalSpy texts(&phone, &Companion_websocket::text_message_received);
    QSignalSpy binaries(&phone, &Companion_websocket::binary_message_received);
    ASSERT_TRUE(phone.open_pairing(target(QStringLiteral("/pair")), nullptr));
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    QSignalSpy ack(server.get(), &Local_server_application_channel::progress_barrier_ack);
    server->request_progress_barrier("delivery");
    ASSERT_TRUE(run_until([&] { return ack.size() == 1; }));
    // The acknowledgement means the ping reached the phone and was answered, so the zero counts
    // below are not just a matter of looking too early.
    EXPECT_EQ(ack[0][0].toByteArray(), QByteArray("delivery"));
    EXPECT_EQ(texts.size(), 0);
    EXPECT_EQ(binaries.size(), 0);
}

TEST_F(Local_channels, phone_close_reason_reaches_the_desktop)
{
    Local_client_application_channel client;
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    QSignalSpy phone_closed(&client, &Local_client_application_channel::closed);
    QSignalSpy desktop_closed(server.get(), &Local_server_application_channel::closed);
    client.close(QStringLiteral("handshake_timeout"));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1 && desktop_closed.size() == 1; }));
    // The reason passed to close() is reported at both ends. The phone was never started, so
    // closing does not depend on start().
    EXPECT_EQ(phone_closed[0][0].toString(), QStringLiteral("handshake_timeout"));
    EXPECT_EQ(desktop_closed[0][0].toString(), QStringLiteral("handshake_timeout"));
    // Once the channel has ended, a further close or abort emits nothing, so the owner hears of
    // the end once and with the first reason.
    client.close(QStringLiteral("again"));
    client.abort();
    EXPECT_EQ(phone_closed.size(), 1);
}

TEST_F(Local_channels, desktop_close_codes_and_reasons_reach_the_phone)
{
    struct Case {
        QString reason;
        QWebSocketProtocol::CloseCode code;
    };
    // The reason text selects the close code: a shutdown is sent as going away (1001) and a
    // revocation as a policy violation (1008).
    Case const cases[] = {
        { QStringLiteral("server_shutdown"), QWebSocketProtocol::CloseCodeGoingAway },
        { QStringLiteral("revoked"), QWebSocketProtocol::CloseCodePolicyViolated },
    };
    for (Case const& c : cases) {
        Companion_websocket phone;
        QSignalSpy trusted(&phone, &Companion_websocket::trusted_connected);
        QSignalSpy disconnected(&phone, &Companion_websocket::disconnected);
        ASSERT_TRUE(phone.open(target(), nullptr));
        auto server = desktop.accept();
        ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
        QSignalSpy desktop_closed(server.get(), &Local_server_application_channel::closed);
        server->close(c.reason);
        ASSERT_TRUE(run_until([&] { return disconnected.size() == 1; }));
        EXPECT_EQ(phone.close_code(), c.code) << qPrintable(c.reason);
        EXPECT_EQ(phone.close_reason(), c.reason);
        // The desktop's own closed signal has arrived by the time the phone sees the disconnect,
        // so no separate wait is needed.
        ASSERT_EQ(desktop_closed.size(), 1);
        EXPECT_EQ(desktop_closed[0][0].toString(), c.reason);
    }

    // The same shutdown seen through a phone channel: its closed signal and its close_reason()
    // both give the desktop's text.
    Local_client_application_channel client;
    auto server = connect_client(client);
    QSignalSpy phone_closed(&client, &Local_client_application_channel::closed);
    server->close(QStringLiteral("server_shutdown"));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(phone_closed[0][0].toString(), QStringLiteral("server_shutdown"));
    EXPECT_EQ(client.close_reason(), QStringLiteral("server_shutdown"));
}

TEST_F(Local_channels, desktop_refuses_binary_messages_it_does_not_take)
{
    // One refused message: the path the phone connects on, the bytes it sends, and the close code
    // and reason it must get back.
    struct Case {
        char const* label;
        QString path;
        QByteArray bytes;
        QWebSocketProtocol::CloseCode code;
        QString reason;
    };
    // The first case is refused for its bytes, on a path where records are allowed. The second
    // sends a well-formed record, so the pairing path alone is the cause. The explicit length 8
    // keeps the zero bytes in the first message.
    Case const cases[] = {
        { "not a record", QStringLiteral("/companion"), QByteArray("CCBE\x00\x00\x00\x01", 8),
            QWebSocketProtocol::CloseCodeWrongDatatype,
            QStringLiteral("invalid_protocol_message") },
        { "binary on the pairing path", QStringLiteral("/pair"), record,
            QWebSocketProtocol::CloseCodeDatatypeNotSupported,
            QStringLiteral("binary_message_not_allowed") },
    };
    for (Case const& c : cases) {
        Companion_websocket phone;
        QSignalSpy trusted(&phone, &Companion_websocket::trusted_connected);
        QSignalSpy disconnected(&phone, &Companion_websocket::disconnected);
        // The path is passed twice, within the target's endpoint and as an argument, so the bare
        // websocket can use the pairing path as well as the application path.
        ASSERT_TRUE(phone.open_pinned(target(c.path), c.path, nullptr));
        auto server = desktop.accept();
        ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
        QSignalSpy messages(server.get(), &Local_server_application_channel::application_message);
        QSignalSpy desktop_closed(server.get(), &Local_server_application_channel::closed);
        EXPECT_EQ(phone.send_binary_message(c.bytes), c.bytes.size());
        ASSERT_TRUE(run_until([&] { return disconnected.size() == 1; })) << c.label;
        EXPECT_EQ(phone.close_code(), c.code) << c.label;
        EXPECT_EQ(phone.close_reason(), c.reason) << c.label;
        // The bytes must not surface as an application message before the close.
        EXPECT_EQ(messages.size(), 0) << c.label;
        ASSERT_EQ(desktop_closed.size(), 1) << c.label;
        EXPECT_EQ(desktop_closed[0][0].toString(), c.reason) << c.label;
        // A desktop that does not take binary records does not send them either.
        EXPECT_FALSE(server->send_application_message(record));
    }
}

TEST_F(Local_channels, phone_reports_a_binary_message_that_is_not_a_record_and_stays_open)
{
    // A plain Qt server takes the desktop's place, so the test can put any bytes it likes on the
    // wire.
    QWebSocketServer raw(QStringLiteral("raw"), QWebSocketServer::SecureMode);
    raw.setSslConfiguration(testing::listener_tls(material));
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QUrl endpoint;
    endpoint.setScheme(QStringLiteral("wss"));
    endpoint.setHost(QStringLiteral("127.0.0.1"));
    endpoint.setPort(raw.serverPort());
    endpoint.setPath(QStringLiteral("/companion"));

    Local_client_application_channel client;
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    QSignalSpy errors(&client, &Local_client_application_channel::application_protocol_error);
    QSignalSpy messages(&client, &Local_client_application_channel::application_message);
    ASSERT_TRUE(
        client.open(testing::pinned_target(endpoint, material.certificate_sha256()), nullptr));
    ASSERT_TRUE(run_until([&] { return raw.hasPendingConnections(); }));
    std::unique_ptr<QWebSocket> socket(raw.nextPendingConnection());
    ASSERT_TRUE(run_until([&] { return ready.size() == 1; }));
    client.start();
    // The bad message goes first. Messages on one connection arrive in order, so once the good
    // record is in, the error must have been counted, and the channel is known to have gone on
    // delivering after it.
    socket->sendBinaryMessage(QByteArray("CCBE\x00\x00\x00\x02", 8));
    socket->sendBinaryMessage(record);
    ASSERT_TRUE(run_until([&] { return messages.size() == 1; }));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0][0].toString(), QStringLiteral("invalid_protocol_message"));
    EXPECT_EQ(messages[0][0].toByteArray(), record);
    // The phone only reports such a message, whereas the desktop closes the connection over one.
    EXPECT_TRUE(client.can_send());
}

TEST_F(Local_channels, desktop_publications_wait_for_the_socket_to_drain)
{
    Local_client_application_channel client;
    // Both limits are raised before opening so that a publication of 1,000,000 bytes sent as a
    // single message fits.
    client.set_maximum_incoming_message_bytes(4'000'000);
    client.set_maximum_incoming_frame_bytes(4'000'000);
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    QSignalSpy writable(server.get(), &Local_server_application_channel::publication_writable);
    QSignalSpy at_phone(&client, &Local_client_application_channel::application_message);

    // An idle channel has room for 300,000 bytes, and it must have room for the same amount again
    // at the end.
    EXPECT_TRUE(server->can_send_publication(300'000));
    ASSERT_TRUE(server->send_publication_message(QByteArray(1'000'000, 'p')));
    // A megabyte waits in the socket: no room for more, and the channel now waits for a drain.
    EXPECT_FALSE(server->can_send_publication(10));
    ASSERT_TRUE(run_until([&] { return writable.size() >= 1; }));
    // One refused question leads to one signal. The count is checked again after delivery because
    // more drain events may follow, and those must stay silent.
    EXPECT_EQ(writable.size(), 1);
    // The phone receives the publication although it was never started: start() holds back sending
    // and not receiving.
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1; }));
    EXPECT_EQ(writable.size(), 1);
    EXPECT_TRUE(server->can_send_publication(300'000));
}

// Qt encrypts between events, so the websocket's own backlog empties at once; what waits for a
// stalled link is the TLS socket's.
TEST_F(Local_channels, desktop_publications_wait_while_the_link_to_the_phone_is_stalled)
{
    // The pipe stands between the phone and the desktop's port. TLS runs through it from end to
    // end, so the desktop's own certificate still matches the pin and only the port in the
    // endpoint changes.
    testing::Tcp_link_pipe pipe(desktop.endpoint().port());
    ASSERT_TRUE(pipe.listening());
    QUrl through = desktop.endpoint();
    through.setPort(pipe.port());
    Local_client_application_channel client;
    client.set_maximum_incoming_message_bytes(4'000'000);
    client.set_maximum_incoming_frame_bytes(4'000'000);
    auto server =
        connect_client(client, testing::pinned_target(through, material.certificate_sha256()));
    ASSERT_NE(server, nullptr);
    client.start();
    QSignalSpy writable(server.get(), &Local_server_application_channel::publication_writable);
    QSignalSpy at_phone(&client, &Local_client_application_channel::application_message);

    pipe.stall(testing::Tcp_link_pipe::Direction::to_end);
    int sent = 0;
    // The limit of 200 rounds ends the loop even if the channel never refuses: 200 times 200,000
    // bytes is 40 MB, and reaching it fails the check below.
    while (server->can_send_publication(200'000) && sent < 200) {
        ASSERT_TRUE(server->send_publication_message(QByteArray(200'000, 'p')));
        ++sent;
        // Let Qt encrypt what it took, as it does between events.
        QCoreApplication::processEvents();
    }
    // The encrypted backlog counts: the desktop stops long before it has queued 40 MB.
    EXPECT_LT(sent, 200);
    // Events run for 300 ms with the link still stalled. Room must not be announced in that time,
    // since nothing could have drained.
    QTest::qWait(300);
    EXPECT_FALSE(server->can_send_publication(200'000));
    EXPECT_TRUE(writable.isEmpty());

    pipe.resume();
    // After the link resumes, every publication that was taken arrives, so refusing further ones
    // has not cost any already queued.
    ASSERT_TRUE(run_until([&] { return writable.size() >= 1 && at_phone.size() == sent; }));
    EXPECT_TRUE(server->can_send_publication(200'000));
}

// The listener accepts TLS itself: the TLS socket goes with its websocket's channel, and one that
// never becomes a websocket is let go, so nothing piles up under the listener.
TEST_F(Local_channels, tls_sockets_go_with_their_websocket_or_are_let_go)
{
    // Looks for sockets still owned by the TLS server, that is, those not yet handed to a
    // websocket or dropped.
    auto const tls_sockets = [&] {
        return desktop.listener.findChild<QSslServer*>()->findChildren<QSslSocket*>();
    };
    Local_client_application_channel client;
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    // By now the socket is a child of the server channel, so it shares that channel's lifetime.
    // The QPointer turns null when the socket is destroyed, which lets the test watch for it
    // without owning it.
    QPointer<QSslSocket> const under_channel = server->findChild<QSslSocket*>();
    ASSERT_FALSE(under_channel.isNull());
    EXPECT_TRUE(tls_sockets().isEmpty());
    server.reset();
    // Awaited, because the socket need not be destroyed at the moment its channel is.
    ASSERT_TRUE(run_until([&] { return under_channel.isNull(); }));

    auto const encrypted_peer = [&](QSslSocket& peer) {
        peer.setPeerVerifyMode(QSslSocket::VerifyNone);
        peer.connectToHostEncrypted(QStringLiteral("127.0.0.1"), desktop.listener.server_port());
        // Waits until the listener holds the socket too. Otherwise the later check for an empty
        // list could pass before the connection had even arrived there.
        return run_until([&] { return peer.isEncrypted() && !tls_sockets().isEmpty(); });
    };
    QSslSocket not_a_websocket;
    ASSERT_TRUE(encrypted_peer(not_a_websocket));
    // A complete HTTP request without the upgrade headers, so it can never become a websocket, and
    // the listener has to let the socket go although the peer stays connected.
    not_a_websocket.write("GET /companion HTTP/1.1\r\nHost: desktop\r\n\r\n");
    EXPECT_TRUE(run_until([&] { return tls_sockets().isEmpty(); }));

    // This peer finishes TLS, sends no request at all and then drops the connection.
    QSslSocket silent;
    ASSERT_TRUE(encrypted_peer(silent));
    silent.abort();
    EXPECT_TRUE(run_until([&] { return tls_sockets().isEmpty(); }));
}

TEST_F(Local_channels, opening_again_ignores_the_earlier_websocket)
{
    Local_client_application_channel client;
    QSignalSpy closed(&client, &Local_client_application_channel::closed);
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    auto first = connect_client(client);
    ASSERT_NE(first, nullptr);
    QSignalSpy first_closed(first.get(), &Local_server_application_channel::closed);
    QSignalSpy messages(&client, &Local_client_application_channel::application_message);
    // No events run between this send and the second open(), so the message is still on its way
    // when the first websocket is replaced. It must not turn up as a message of the new
    // connection.
    EXPECT_TRUE(first->send_application_message(json_message));

    // Opening a connected channel drops the old websocket and is at once connecting again; no
    // close() is needed in between.
    ASSERT_TRUE(client.open(target(), nullptr));
    EXPECT_EQ(client.carrier_state(), QAbstractSocket::ConnectingState);
    auto second = desktop.accept();
    ASSERT_NE(second, nullptr);
    // The ready spy dates from before the first connection, so a count of 2 means one for each.
    // The first desktop channel sees its end, but the phone emits no closed signal, since being
    // replaced does not end its channel.
    ASSERT_TRUE(run_until([&] { return ready.size() == 2 && first_closed.size() == 1; }));
    EXPECT_EQ(closed.size(), 0);
    EXPECT_EQ(messages.size(), 0);
    client.start();
    EXPECT_TRUE(client.can_send());
}

TEST_F(Local_channels, close_without_a_connection_ends_the_channel_at_once)
{
    Local_client_application_channel client;
    QSignalSpy closed(&client, &Local_client_application_channel::closed);
    // A channel that was never opened has nothing to end, so close() stays silent.
    client.close(QStringLiteral("never_opened"));
    EXPECT_EQ(closed.size(), 0);

    // From here the channel counts as opening although no socket exists yet. A close must now be
    // reported, and with no connection to wait for, the signal comes before close() returns.
    client.prepare_open(desktop_installation_id);
    EXPECT_EQ(client.carrier_state(), QAbstractSocket::UnconnectedState);
    client.close(QStringLiteral("stopped"));
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0][0].toString(), QStringLiteral("stopped"));
}

TEST_F(Local_channels, close_or_abort_while_connecting_ends_the_channel)
{
    // Both ways of giving up are tried before the connection is made, and each must lead to
    // exactly one closed signal.
    for (bool const use_abort : { false, true }) {
        Local_client_application_channel client;
        QSignalSpy closed(&client, &Local_client_application_channel::closed);
        ASSERT_TRUE(client.open(target(), nullptr));
        EXPECT_NE(client.carrier_state(), QAbstractSocket::UnconnectedState);
        if (use_abort)
            client.abort();
        else
            client.close(QStringLiteral("stopped"));
        ASSERT_TRUE(run_until([&] { return closed.size() == 1; })) << use_abort;
        // The reason is checked only for close(), because abort() takes none.
        if (!use_abort) {
            EXPECT_EQ(closed[0][0].toString(), QStringLiteral("stopped"));
        }
    }
}

TEST_F(Local_channels, abort_ends_both_sides)
{
    Local_client_application_channel client;
    auto server = connect_client(client);
    ASSERT_NE(server, nullptr);
    QSignalSpy phone_closed(&client, &Local_client_application_channel::closed);
    QSignalSpy desktop_closed(server.get(), &Local_server_application_channel::closed);
    client.abort();
    // The phone's closed signal comes from inside abort(), while the desktop learns of the loss
    // only when events run.
    ASSERT_EQ(phone_closed.size(), 1);
    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1; }));
    EXPECT_FALSE(server->can_send());
}

TEST(Local_channels_loopback, a_loopback_channel_carries_messages_without_tls)
{
    // Passing no TLS settings makes this desktop listen without TLS, so no certificate is
    // involved.
    testing::Test_desktop desktop(std::nullopt);
    ASSERT_TRUE(desktop.listening());
    Local_client_application_channel client;
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    QSignalSpy at_phone(&client, &Local_client_application_channel::application_message);
    // With no pinned certificate to go by, the caller supplies the installation identity, and that
    // is the one application_ready reports.
    client.open_loopback(desktop.endpoint(), desktop_installation_id);
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return ready.size() == 1; }));
    EXPECT_EQ(ready[0][0].toString(), desktop_installation_id);
    client.start();
    QSignalSpy at_desktop(server.get(), &Local_server_application_channel::application_message);
    EXPECT_TRUE(client.send_application_message(json_message));
    EXPECT_TRUE(server->send_application_message(record));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1 && at_desktop.size() == 1; }));
    EXPECT_EQ(at_desktop[0][0].toByteArray(), json_message);
    EXPECT_EQ(at_phone[0][0].toByteArray(), record);
    // There is no fixture here to do this in a TearDown, so the test carries out pending deletions
    // itself.
    testing::delete_deferred_objects();
}

TEST(Local_channels_loopback, a_phone_connects_where_the_desktops_endpoint_descriptor_says)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    testing::Test_desktop desktop(std::nullopt);
    ASSERT_TRUE(desktop.listening());
    // Every field written is compared after reading, so the values only have to be ones that both
    // the writer and the reader accept.
    Loopback_endpoint_descriptor written;
    written.endpoint = desktop.endpoint();
    written.installation_id = desktop_installation_id;
    written.installation_name = QStringLiteral("Workstation");
    written.instance_epoch = QStringLiteral("5b1c4e8a-2f3d-4c6b-9a7e-0d1f2e3c4b5a");
    written.credential_id = QStringLiteral("7c2d5f9b-3e4a-4d7c-8b6f-1e2a3d4c5b6a");
    written.credential = QString(43, u'A');
    QString error;
    ASSERT_TRUE(write_loopback_endpoint_descriptor(written, root.path(), &error))
        << error.toStdString();

    std::optional<Loopback_endpoint_descriptor> const read =
        read_loopback_endpoint_descriptor(root.path(), &error);
    ASSERT_TRUE(read.has_value()) << error.toStdString();
    ASSERT_EQ(*read, written);

    Local_client_application_channel client;
    QSignalSpy ready(&client, &Local_client_application_channel::application_ready);
    // Only values read back from the file are used, so the connection depends on the endpoint
    // having survived the round trip.
    client.open_loopback(read->endpoint, read->installation_id);
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return ready.size() == 1; }));
    EXPECT_EQ(ready[0][0].toString(), desktop_installation_id);
    client.start();
    QSignalSpy at_desktop(server.get(), &Local_server_application_channel::application_message);
    EXPECT_TRUE(client.send_application_message(json_message));
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 1; }));
    EXPECT_EQ(at_desktop[0][0].toByteArray(), json_message);
    testing::delete_deferred_objects();
}

// Slots may delete a channel from inside any of its signals; under AddressSanitizer a use after
// that deletion fails the test.
enum class Phone_signal {
    // Refused while open() checks the target, before any connection exists.
    rejected_at_open,
    // Refused only once the desktop's certificate has been seen, when a websocket is already in
    // place.
    rejected_at_connection,
    ready,
    message,
    barrier_sent,
    barrier_ack,
    closed,
    carrier_error,
};

// Adds the signal under test as a parameter to the connected-desktop fixture, so each signal runs
// as a test of its own.
class Phone_channel_deletion : public Local_channels,
                               public ::testing::WithParamInterface<Phone_signal> { };

TEST_P(Phone_channel_deletion, deleting_from_a_slot_is_safe)
{
    // Held by a raw pointer because the slot is what deletes it; a smart pointer would delete it a
    // second time.
    auto* client = new Local_client_application_channel;
    QPointer<Local_client_application_channel> const alive(client);
    auto const delete_it = [client] { delete client; };
    Companion_websocket_target aim = target();
    using C = Local_client_application_channel;
    switch (GetParam()) {
    case Phone_signal::rejected_at_open:
        QObject::connect(client, &C::trust_rejected, delete_it);
        // Leaves a 31-byte pin, which cannot be a SHA-256 digest, so open() refuses the target
        // itself.
        aim.certificate_sha256.chop(1);
        break;
    case Phone_signal::rejected_at_connection:
        QObject::connect(client, &C::trust_rejected, delete_it);
        // The length is right and the value wrong, so the refusal waits for the handshake.
        aim.certificate_sha256 = QByteArray(32, '\x01');
        break;
    case Phone_signal::ready:
        QObject::connect(client, &C::application_ready, delete_it);
        break;
    case Phone_signal::message:
        QObject::connect(client, &C::application_message, delete_it);
        break;
    case Phone_signal::barrier_sent:
        QObject::connect(client, &C::progress_barrier_sent, delete_it);
        break;
    case Phone_signal::barrier_ack:
        QObject::connect(client, &C::progress_barrier_ack, delete_it);
        break;
    case Phone_signal::closed:
        QObject::connect(client, &C::closed, delete_it);
        break;
    case Phone_signal::carrier_error:
        QObject::connect(client, &C::carrier_error, delete_it);
        // The test relies on this local address to bring about carrier_error; the desktop still
        // gets a channel for the attempt.
        aim.local_address = QHostAddress(QStringLiteral("127.0.0.2"));
        break;
    }
    // In the rejected_at_open case the channel is already deleted when this returns, so open() has
    // to reach its result without using the object after the signal.
    bool const opened = client->open(aim, nullptr);
    if (GetParam() == Phone_signal::rejected_at_open) {
        EXPECT_FALSE(opened);
        EXPECT_TRUE(alive.isNull());
        return;
    }
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    // Asks through the QPointer, because the slot may have deleted the channel while events ran.
    auto const phone_ready = [&] {
        return alive && alive->carrier_state() == QAbstractSocket::ConnectedState;
    };
    switch (GetParam()) {
    case Phone_signal::message:
        ASSERT_TRUE(run_until(phone_ready));
        EXPECT_TRUE(server->send_application_message(json_message));
        break;
    case Phone_signal::barrier_sent:
    case Phone_signal::barrier_ack:
        ASSERT_TRUE(run_until(phone_ready));
        client->start();
        // With barrier_sent the deletion happens during this very call, so the channel must not
        // use itself after emitting the signal. With barrier_ack it happens later, when the pong
        // arrives.
        client->request_progress_barrier("nonce");
        break;
    case Phone_signal::closed:
        ASSERT_TRUE(run_until(phone_ready));
        server->close(QStringLiteral("server_shutdown"));
        break;
    // For the remaining signals, connecting is enough to set them off.
    default:
        break;
    }
    ASSERT_TRUE(run_until([&] { return alive.isNull(); }));
    // Deleting the phone's channel must also end the connection, which the desktop notices as no
    // longer being able to send.
    ASSERT_TRUE(run_until([&] { return !server->can_send(); }));
}

// Lists every value of the enum. A new one needs an entry here and a connection in the first
// switch, or it is never tested.
INSTANTIATE_TEST_SUITE_P(Signals, Phone_channel_deletion,
    ::testing::Values(Phone_signal::rejected_at_open, Phone_signal::rejected_at_connection,
        Phone_signal::ready, Phone_signal::message, Phone_signal::barrier_sent,
        Phone_signal::barrier_ack, Phone_signal::closed, Phone_signal::carrier_error));

enum class Desktop_signal {
    ready,
    message,
    barrier_sent,
    barrier_ack,
    // The closed signal is tested twice because it is reached in two ways: from a close arriving
    // from the phone, and from the desktop's own close().
    closed_by_phone,
    closed_by_desktop
};

// Reuses the same fixture for the desktop's signals; here the phone is an ordinary local object
// and the server channel is the one deleted.
class Desktop_channel_deletion : public Local_channels,
                                 public ::testing::WithParamInterface<Desktop_signal> { };

TEST_P(Desktop_channel_deletion, deleting_from_a_slot_is_safe)
{
    Local_client_application_channel client;
    ASSERT_TRUE(client.open(target(), nullptr));
    // Released from its owner because the slot deletes it. It is accepted without being started,
    // since start() emits application_ready and the slot has to be connected before that.
    Local_server_application_channel* server = desktop.accept(false).release();
    ASSERT_NE(server, nullptr);
    QPointer<Local_server_application_channel> const alive(server);
    auto const delete_it = [server] { delete server; };
    using S = Local_server_application_channel;
    switch (GetParam()) {
    case Desktop_signal::ready:
        QObject::connect(server, &S::application_ready, delete_it);
        break;
    case Desktop_signal::message:
        QObject::connect(server, &S::application_message, delete_it);
        break;
    case Desktop_signal::barrier_sent:
        QObject::connect(server, &S::progress_barrier_sent, delete_it);
        break;
    case Desktop_signal::barrier_ack:
        QObject::connect(server, &S::progress_barrier_ack, delete_it);
        break;
    case Desktop_signal::closed_by_phone:
    case Desktop_signal::closed_by_desktop:
        QObject::connect(server, &S::closed, delete_it);
        break;
    }
    // The phone must have seen the upgrade before a slot may tear the desktop side down.
    QSignalSpy phone_ready(&client, &Local_client_application_channel::application_ready);
    ASSERT_TRUE(run_until([&] { return phone_ready.size() == 1; }));
    // In the ready case the server is deleted inside this call, so nothing may use the pointer
    // afterwards; the switch below does nothing for that case.
    server->start();
    client.start();
    switch (GetParam()) {
    case Desktop_signal::ready:
        break;
    case Desktop_signal::message:
        EXPECT_TRUE(client.send_application_message(record));
        break;
    case Desktop_signal::barrier_sent:
    case Desktop_signal::barrier_ack:
        // As on the phone, barrier_sent deletes the channel during the request, and barrier_ack
        // deletes it once the phone has answered.
        server->request_progress_barrier("nonce");
        break;
    case Desktop_signal::closed_by_phone:
        client.close(QStringLiteral("bye"));
        break;
    case Desktop_signal::closed_by_desktop:
        server->close(QStringLiteral("server_shutdown"));
        break;
    }
    ASSERT_TRUE(run_until([&] { return alive.isNull(); }));
    QSignalSpy phone_closed(&client, &Local_client_application_channel::closed);
    // This spy is attached late, so a closed signal that came earlier is missed. The wait is
    // therefore made only while the phone still believes it can send, when the signal is yet to
    // come.
    if (client.can_send()) {
        ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    }
}

// All six values are listed; as with the phone's list, a new one runs only once it is added here.
INSTANTIATE_TEST_SUITE_P(Signals, Desktop_channel_deletion,
    ::testing::Values(Desktop_signal::ready, Desktop_signal::message, Desktop_signal::barrier_sent,
        Desktop_signal::barrier_ack, Desktop_signal::closed_by_phone,
        Desktop_signal::closed_by_desktop));

} // namespace
} // namespace corvantic::companion
