/*
 * Tests the phone-side websocket: what it refuses before connecting, how it judges the desktop's
 * certificate against a pin, and what its owner sees afterwards. Most tests follow one path: build
 * a target from endpoint, identity and pin, call open(), take the desktop's end with accept(),
 * then run the event loop until a trust, rejection, error or disconnection signal arrives. A
 * rejection swaps the underlying socket for a fresh one, so several tests check what survives that
 * swap and what must not leak from the old socket. The last group deletes the websocket from
 * inside its own signals.
 */
#include "channel_test_support.h"
#include "companion/channels/companion_websocket.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QSslCertificateExtension>
#include <QSslSocket>
#include <QWebSocket>

#include <gtest/gtest.h>
#include <string>

namespace corvantic::companion {
namespace {

using testing::desktop_installation_id;
using testing::pinned_target;
using testing::run_until;

// Has the 32 bytes of a SHA-256 digest, which is enough where no certificate gets compared.
QByteArray const some_pin(32, '\x5a');

// These texts are compared word for word with what open() reports, so rewording one in the
// websocket breaks the tests here.
QString const endpoint_invalid = QStringLiteral("the pinned companion endpoint is invalid");
QString const identity_invalid = QStringLiteral("the trusted installation identity is invalid");
QString const pin_invalid = QStringLiteral("the leaf certificate pin is invalid");
QString const pin_mismatch =
    QStringLiteral("the companion certificate does not match the trusted pin");
std::string const trusted_verdict = "trusted";

// The checks run in the order endpoint, identity, pin. Rows with two defects prove it: no port
// together with a 31-byte pin reports the endpoint, and an upper-case identity with a 31-byte pin
// reports the identity.
TEST(Companion_websocket_open, refusals_name_the_first_failing_check_before_open_returns)
{
    ASSERT_TRUE(select_companion_tls_backend());
    struct Case {
        char const* url;
        char const* installation_id;
        qsizetype pin_bytes;
        // A reference is enough, as the strings at namespace scope outlive the table.
        QString const& message;
    };
    char const* const good = "wss://127.0.0.1:4443/companion";
    char const* const id = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    // The endpoint rows vary one part of the good address at a time: no port, a trailing slash, a
    // query, a fragment, a user, the plain scheme, port 0, the pairing path. The identity must be
    // lower case, without braces and not all zeros, and the pin must be exactly 32 bytes.
    Case const cases[] = {
        { "wss://127.0.0.1/companion", id, 32, endpoint_invalid },
        { "wss://127.0.0.1:4443/companion/", id, 32, endpoint_invalid },
        { "wss://127.0.0.1:4443/companion?x=1", id, 32, endpoint_invalid },
        { "wss://127.0.0.1:4443/companion#part", id, 32, endpoint_invalid },
        { "wss://user@127.0.0.1:4443/companion", id, 32, endpoint_invalid },
        { "ws://127.0.0.1:4443/companion", id, 32, endpoint_invalid },
        { "wss://127.0.0.1:0/companion", id, 32, endpoint_invalid },
        { "wss://127.0.0.1:4443/pair", id, 32, endpoint_invalid },
        { "", id, 32, endpoint_invalid },
        { "wss://127.0.0.1/companion", id, 31, endpoint_invalid },
        { good, "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", 31, identity_invalid },
        { good, "00000000-0000-0000-0000-000000000000", 32, identity_invalid },
        { good, "{6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", 32, identity_invalid },
        { good, id, 31, pin_invalid },
        { good, id, 33, pin_invalid },
        { good, id, 0, pin_invalid },
    };
    for (Case const& c : cases) {
        Companion_websocket websocket;
        // No event loop runs in this test, so a reason found in this list was signalled during
        // open() itself. The comparison below also demands that it was signalled once.
        QStringList rejections;
        QObject::connect(&websocket, &Companion_websocket::trust_rejected,
            [&](QString const& reason) { rejections.append(reason); });
        Companion_websocket_target target;
        target.endpoint = QUrl(QString::fromLatin1(c.url));
        target.installation_id = QString::fromLatin1(c.installation_id);
        // Only the length of the pin matters here; its bytes are not compared with a certificate.
        target.certificate_sha256 = QByteArray(c.pin_bytes, '\x01');
        QString error;
        EXPECT_FALSE(websocket.open(target, &error)) << c.url;
        EXPECT_EQ(error, c.message) << c.url;
        EXPECT_EQ(rejections, QStringList { c.message }) << c.url;
        EXPECT_EQ(websocket.state(), QAbstractSocket::UnconnectedState) << c.url;
    }
}

TEST(Companion_websocket_open, pairing_opens_the_pair_path_only)
{
    Companion_websocket websocket;
    QString error;
    // The reverse of the table above, where open() refuses the /pair path.
    EXPECT_FALSE(websocket.open_pairing(
        pinned_target(QUrl(QStringLiteral("wss://127.0.0.1:4443/companion")), some_pin), &error));
    EXPECT_EQ(error, endpoint_invalid);
    // True says that the target passed the checks, not that a connection exists. Nothing needs to
    // listen on port 1, since abort() ends the attempt before the event loop could report its
    // outcome.
    EXPECT_TRUE(websocket.open_pairing(
        pinned_target(QUrl(QStringLiteral("wss://127.0.0.1:1/pair")), some_pin), &error));
    websocket.abort();
}

TEST(Companion_websocket_open, nothing_goes_out_before_trust)
{
    Companion_websocket websocket;
    // A send without trust is reported as -1, which a caller can tell from a byte count.
    EXPECT_EQ(websocket.send_text_message(QStringLiteral("{}")), -1);
    EXPECT_EQ(websocket.send_binary_message(testing::binary_record("{}", "x")), -1);
    websocket.ping("nonce");
    EXPECT_TRUE(websocket.trusted_installation_id().isEmpty());
}

// A pinned desktop on 127.0.0.1 with a certificate made for this run.
class Companion_websocket_tls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop.listening()); }
    void TearDown() override { testing::delete_deferred_objects(); }

    [[nodiscard]] Companion_websocket_target target(QByteArray pin) const
    {
        return pinned_target(desktop.endpoint(), std::move(pin));
    }

    testing::Tls_test_material const material = testing::make_tls_test_material();
    // Depends on material above it, both for the order of initialization and for the pin that the
    // tests derive from the same certificate.
    testing::Test_desktop desktop { testing::listener_tls(material) };
};

TEST_F(Companion_websocket_tls, right_pin_is_trusted_and_messages_flow_both_ways)
{
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy texts(&websocket, &Companion_websocket::text_message_received);
    QSignalSpy binaries(&websocket, &Companion_websocket::binary_message_received);
    QString error;
    ASSERT_TRUE(websocket.open(target(material.certificate_sha256()), &error)) << qPrintable(error);
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    // The desktop can hold its channel before the phone has announced trust, so this second wait
    // is needed before anything is sent.
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    EXPECT_EQ(websocket.trusted_installation_id(), desktop_installation_id);

    // Connected before the first message is sent. The event loop does not run between here and the
    // wait below, so no message can slip past the spy.
    QSignalSpy received(server.get(), &Local_server_application_channel::application_message);
    QByteArray const record =
        testing::binary_record(R"({"type":"event"})", QByteArray("\x00\x01\x02", 3));
    EXPECT_GT(websocket.send_text_message(QStringLiteral(R"({"type":"request"})")), 0);
    EXPECT_EQ(websocket.send_binary_message(record), record.size());
    QSignalSpy server_closed(server.get(), &Local_server_application_channel::closed);
    // An early close also ends the wait, so that the next assertion can print the reason instead
    // of leaving just a timeout.
    ASSERT_TRUE(run_until([&] { return received.size() == 2 || server_closed.size() > 0; }))
        << received.size();
    // The streamed text is evaluated only when the assertion fails, so indexing the spy is valid:
    // it then holds at least one entry.
    ASSERT_EQ(server_closed.size(), 0) << qPrintable(server_closed[0][0].toString());
    // The channel delivers text and binary messages through one signal as bytes. Their order is
    // fixed because both travelled over the same connection.
    EXPECT_EQ(received[0][0].toByteArray(), QByteArray(R"({"type":"request"})"));
    EXPECT_EQ(received[1][0].toByteArray(), record);

    // The same call sends both kinds, and the channel picks the frame type: the JSON text arrives
    // at the phone as a text message and the record as a binary one.
    EXPECT_TRUE(server->send_application_message(R"({"type":"response"})"));
    EXPECT_TRUE(server->send_application_message(record));
    ASSERT_TRUE(run_until([&] { return texts.size() == 1 && binaries.size() == 1; }));
    EXPECT_EQ(texts[0][0].toString(), QStringLiteral(R"({"type":"response"})"));
    EXPECT_EQ(binaries[0][0].toByteArray(), record);
}

TEST_F(Companion_websocket_tls, trusted_identity_lasts_until_the_disconnection)
{
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy disconnected(&websocket, &Companion_websocket::disconnected);
    ASSERT_TRUE(websocket.open(target(material.certificate_sha256()), nullptr));
    auto server = desktop.accept();
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    EXPECT_EQ(websocket.trusted_installation_id(), desktop_installation_id);
    server->close(QStringLiteral("server_shutdown"));
    ASSERT_TRUE(run_until([&] { return disconnected.size() == 1; }));
    // By the time the disconnection has been signalled the identity is gone, and sending fails
    // just as it did before trust.
    EXPECT_TRUE(websocket.trusted_installation_id().isEmpty());
    EXPECT_EQ(websocket.send_text_message(QStringLiteral("{}")), -1);
}

TEST_F(Companion_websocket_tls, wrong_pin_is_rejected_and_a_fresh_socket_keeps_the_limits)
{
    Companion_websocket websocket;
    // Set before the first open(), on a socket that the rejection will discard. The end of the
    // test depends on these values being carried over to its replacement.
    websocket.set_maximum_incoming_message_bytes(64);
    websocket.set_maximum_incoming_frame_bytes(64);
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy disconnected(&websocket, &Companion_websocket::disconnected);
    QStringList rejections;
    QList<QAbstractSocket::SocketState> states_at_rejection;
    // The state is recorded inside the slot because it must already be unconnected there. If the
    // signal came before the socket was replaced, the open() below would meet the old connection.
    QObject::connect(&websocket, &Companion_websocket::trust_rejected, [&](QString const& reason) {
        rejections.append(reason);
        states_at_rejection.append(websocket.state());
        // The slot finds a fresh socket and opens again at once, with the right pin.
        EXPECT_TRUE(websocket.open(target(material.certificate_sha256()), nullptr));
    });
    QByteArray wrong_pin = material.certificate_sha256();
    // One flipped bit in the last of the 32 bytes: a comparison that stopped early or looked at a
    // prefix would accept this pin.
    wrong_pin[31] = static_cast<char>(wrong_pin[31] ^ 1);
    ASSERT_TRUE(websocket.open(target(wrong_pin), nullptr));

    // The pin is judged by the phone, so the desktop still accepts this connection and sees it
    // close only afterwards.
    auto refused = desktop.accept();
    ASSERT_NE(refused, nullptr);
    QSignalSpy refused_closed(refused.get(), &Local_server_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return rejections.size() == 1; }));
    EXPECT_EQ(rejections, QStringList { pin_mismatch });
    EXPECT_EQ(states_at_rejection, QList { QAbstractSocket::UnconnectedState });

    // This is the second connection, opened by the slot with the right pin.
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1 && refused_closed.size() == 1; }));
    // The rejected socket's own end never reaches the websocket.
    EXPECT_EQ(disconnected.size(), 0);

    // The limit of 64 bytes survived the replacement: a larger message ends the connection.
    EXPECT_TRUE(server->send_application_message(QByteArray(200, 'a')));
    ASSERT_TRUE(run_until([&] { return disconnected.size() == 1; }));
    EXPECT_EQ(websocket.close_code(), QWebSocketProtocol::CloseCodeTooMuchData);
}

TEST_F(Companion_websocket_tls, replaced_socket_is_handed_over_detached)
{
    Companion_websocket websocket;
    websocket.set_maximum_incoming_message_bytes(100);
    websocket.set_maximum_incoming_frame_bytes(50);
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy disconnected(&websocket, &Companion_websocket::disconnected);
    ASSERT_TRUE(websocket.open(target(material.certificate_sha256()), nullptr));
    auto server = desktop.accept();
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));

    // The caller becomes the owner of the old socket, which is still connected and has kept its
    // limits. The websocket itself goes on with a new, unconnected one.
    std::unique_ptr<QWebSocket> old(websocket.replace_rejected_socket());
    EXPECT_EQ(old->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(old->maxAllowedIncomingMessageSize(), 100u);
    EXPECT_EQ(websocket.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(websocket.trusted_installation_id().isEmpty());
    // Aborting a connected socket makes it emit its own disconnected signal. The count below shows
    // that this no longer passes through the websocket.
    old->abort();
    EXPECT_EQ(disconnected.size(), 0);
}

TEST_F(Companion_websocket_tls, explicit_rejection_replaces_a_trusted_socket)
{
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy rejected(&websocket, &Companion_websocket::trust_rejected);
    ASSERT_TRUE(websocket.open(target(material.certificate_sha256()), nullptr));
    auto server = desktop.accept();
    QSignalSpy server_closed(server.get(), &Local_server_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    // The owner can withdraw trust after it was granted, with a reason of its own. The signal is
    // emitted during the call, and the desktop finds its end closed later, through the event loop.
    websocket.reject_trust(QStringLiteral("the desktop named another installation"));
    ASSERT_EQ(rejected.size(), 1);
    EXPECT_EQ(rejected[0][0].toString(), QStringLiteral("the desktop named another installation"));
    EXPECT_EQ(websocket.state(), QAbstractSocket::UnconnectedState);
    ASSERT_TRUE(run_until([&] { return server_closed.size() == 1; }));
}

class Companion_websocket_tls_version : public ::testing::TestWithParam<QSsl::SslProtocol> { };

TEST_P(Companion_websocket_tls_version, a_server_limited_to_one_version_is_trusted)
{
    testing::Tls_test_material const material = testing::make_tls_test_material();
    // Unlike the default of 1.2 or later, the parameter names a single version, so the phone has
    // to manage with just that one.
    testing::Test_desktop desktop(testing::listener_tls(material, GetParam()));
    ASSERT_TRUE(desktop.listening());
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy rejected(&websocket, &Companion_websocket::trust_rejected);
    ASSERT_TRUE(
        websocket.open(pinned_target(desktop.endpoint(), material.certificate_sha256()), nullptr));
    // The channel is kept in a variable so that the desktop's end stays open until the verdict is
    // in.
    auto server = desktop.accept();
    ASSERT_TRUE(run_until([&] { return trusted.size() + rejected.size() > 0; }));
    EXPECT_EQ(trusted.size(), 1);
    EXPECT_EQ(rejected.size(), 0);
    // This suite has no TearDown() of its own, so the clean-up happens here while the desktop
    // still exists.
    testing::delete_deferred_objects();
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Companion_websocket_tls_version, ::testing::Values(QSsl::TlsV1_2, QSsl::TlsV1_3));

TEST_F(Companion_websocket_tls, a_required_local_address_the_socket_cannot_have_fails)
{
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy rejected(&websocket, &Companion_websocket::trust_rejected);
    QSignalSpy disconnected(&websocket, &Companion_websocket::disconnected);
    QList<QAbstractSocket::SocketError> errors;
    QObject::connect(&websocket, &Companion_websocket::error_occurred,
        [&](QAbstractSocket::SocketError error) { errors.append(error); });
    Companion_websocket_target elsewhere = target(material.certificate_sha256());
    elsewhere.local_address = QHostAddress(QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(websocket.open(elsewhere, nullptr));
    auto refused = desktop.accept();
    QSignalSpy refused_closed(refused.get(), &Local_server_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return !errors.isEmpty() && refused_closed.size() == 1; }));
    EXPECT_EQ(errors, QList { QAbstractSocket::SocketAddressNotAvailableError });
    EXPECT_EQ(trusted.size(), 0);
    EXPECT_EQ(rejected.size(), 0);
    EXPECT_EQ(disconnected.size(), 0);
    EXPECT_EQ(websocket.state(), QAbstractSocket::UnconnectedState);

    // The same websocket is used again: after the failure it can be opened anew, and an address
    // that the socket does have is let through.
    Companion_websocket_target here = target(material.certificate_sha256());
    here.local_address = QHostAddress(QHostAddress::LocalHost);
    ASSERT_TRUE(websocket.open(here, nullptr));
    auto server = desktop.accept();
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
}

// What a pinned connection to a desktop that serves `tls` comes to: "trusted", or the rejection.
std::string verdict_of(QSslConfiguration const& tls, QByteArray const& pin)
{
    testing::Test_desktop desktop(tls);
    if (!desktop.listening())
        return "the desktop does not listen";
    Companion_websocket websocket;
    // Empty stands for undecided. Both slots store a text that is not empty, so the wait below
    // ends with whichever signal comes first.
    std::string verdict;
    QObject::connect(
        &websocket, &Companion_websocket::trusted_connected, [&] { verdict = trusted_verdict; });
    QObject::connect(&websocket, &Companion_websocket::trust_rejected,
        [&](QString const& reason) { verdict = reason.toStdString(); });
    // A target refused at once has already signalled its reason, so verdict is filled when open()
    // returns false.
    if (!websocket.open(pinned_target(desktop.endpoint(), pin), nullptr))
        return verdict;
    if (!run_until([&] { return !verdict.empty(); }))
        return "no verdict";
    // With the verdict settled, the connection is dropped and the deferred objects are deleted
    // before the desktop goes out of scope.
    websocket.abort();
    testing::delete_deferred_objects();
    return verdict;
}

// The certificates that a TLS client receives from the desktop at `endpoint`, leaf first.
QList<QSslCertificate> certificates_served_at(QUrl const& endpoint)
{
    QSslSocket socket;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The test certificates lead to no authority the system knows. With verification on, the
    // handshake would fail before the chain could be read.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(endpoint.host(), static_cast<quint16>(endpoint.port()));
    // The unconnected state ends the wait when the connection fails, and the chain read afterwards
    // is then empty.
    if (!run_until([&] {
            return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState;
        }))
        return {};
    QList<QSslCertificate> const chain = socket.peerCertificateChain();
    socket.abort();
    return chain;
}

// The chain argument holds the issuers only and the leaf is put in front, so { intermediate, root
// } is served as leaf, intermediate, root. An empty list serves the leaf alone. The list is taken
// by value, so the caller's copy stays as it was.
QSslConfiguration serving(testing::Tls_test_material const& leaf, QList<QSslCertificate> chain)
{
    QSslConfiguration tls = testing::listener_tls(leaf);
    chain.prepend(leaf.certificate);
    tls.setLocalCertificateChain(chain);
    return tls;
}

// Everything of a certificate that a person would compare, short of its bytes.
void expect_look_alike(QSslCertificate const& copy, QSslCertificate const& original)
{
    EXPECT_EQ(copy.subjectDisplayName().toStdString(), original.subjectDisplayName().toStdString());
    EXPECT_EQ(copy.issuerDisplayName().toStdString(), original.issuerDisplayName().toStdString());
    EXPECT_EQ(copy.effectiveDate(), original.effectiveDate());
    EXPECT_EQ(copy.expiryDate(), original.expiryDate());
    QList<QSslCertificateExtension> const ours = copy.extensions();
    QList<QSslCertificateExtension> const theirs = original.extensions();
    // The loop indexes both lists by one counter, so their sizes must agree first. A failure here
    // returns from this helper but does not stop the calling test.
    ASSERT_EQ(ours.size(), theirs.size());
    for (qsizetype i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].oid(), theirs[i].oid());
        EXPECT_EQ(ours[i].isCritical(), theirs[i].isCritical());
        EXPECT_EQ(ours[i].value(), theirs[i].value()) << ours[i].name().toStdString();
    }
    // The one required difference. With equal digests the copy would satisfy the pin, and a
    // refusal could not be expected.
    EXPECT_NE(copy.digest(QCryptographicHash::Sha256), original.digest(QCryptographicHash::Sha256));
}

// The pin names one certificate, not a subject, a key usage or a key: a server whose leaf is
// another certificate with all of these is refused, whether it is self-signed, as a desktop's
// is, or issued by the same intermediate as the pinned leaf.
TEST(Companion_websocket_pin, a_look_alike_of_the_pinned_leaf_is_refused)
{
    testing::Tls_test_material const self_signed = testing::make_tls_test_material();
    testing::Tls_test_intermediate_chain const chain = testing::make_tls_test_intermediate_chain();
    QList<QSslCertificate> const authorities { chain.intermediate.certificate,
        chain.root.certificate };
    struct Original {
        char const* name;
        testing::Tls_test_material const& leaf;
        // Null for the self-signed leaf, which has no separate issuer to sign its copies.
        testing::Tls_test_material const* issuer;
        QList<QSslCertificate> authorities;
    };
    Original const originals[] = {
        { "self-signed leaf", self_signed, nullptr, {} },
        { "leaf of an intermediate", chain.leaf, &chain.intermediate, authorities },
    };
    struct Look_alike {
        char const* name;
        testing::Tls_test_look_alike kind;
    };
    Look_alike const look_alikes[] = {
        { "fresh key", testing::Tls_test_look_alike::fresh_key },
        { "same key", testing::Tls_test_look_alike::same_key },
        { "same key and serial", testing::Tls_test_look_alike::same_key_and_serial },
    };
    for (Original const& original : originals) {
        SCOPED_TRACE(original.name);
        QByteArray const pin = original.leaf.certificate_sha256();
        // The counter-check for each original: served in the same way and with the same pin it is
        // trusted, so the refusals below are due to the changed leaf.
        EXPECT_EQ(verdict_of(serving(original.leaf, original.authorities), pin), trusted_verdict);
        for (Look_alike const& look_alike : look_alikes) {
            SCOPED_TRACE(look_alike.name);
            testing::Tls_test_material const impostor =
                testing::make_tls_test_look_alike(original.leaf, look_alike.kind, original.issuer);
            expect_look_alike(impostor.certificate, original.leaf.certificate);
            // Confirms that the copy is of the kind its label claims. The serials agree only for
            // the third kind, while the keys agree for the second and the third; for a fresh key
            // both sides of both comparisons are false.
            EXPECT_EQ(
                impostor.certificate.serialNumber() == original.leaf.certificate.serialNumber(),
                look_alike.kind == testing::Tls_test_look_alike::same_key_and_serial);
            EXPECT_EQ(impostor.certificate.publicKey() == original.leaf.certificate.publicKey(),
                look_alike.kind != testing::Tls_test_look_alike::fresh_key);
            // The pin stays that of the original. Even the copy that shares key and serial with it
            // must end in the mismatch message.
            EXPECT_EQ(verdict_of(serving(impostor, original.authorities), pin),
                pin_mismatch.toStdString());
        }
    }
}

// A served chain root -> intermediate -> leaf: only the leaf's digest is a pin that holds; the
// intermediate's or the root's, though they arrive in the same handshake, are refused.
TEST(Companion_websocket_pin, only_the_leaf_of_a_served_chain_is_compared)
{
    testing::Tls_test_intermediate_chain const chain = testing::make_tls_test_intermediate_chain();
    QSslConfiguration const tls =
        serving(chain.leaf, { chain.intermediate.certificate, chain.root.certificate });
    {
        // This desktop serves only to look at the chain and ends with the block; verdict_of()
        // starts another one for each pin.
        testing::Test_desktop desktop(tls);
        ASSERT_TRUE(desktop.listening());
        EXPECT_EQ(certificates_served_at(desktop.endpoint()), chain.served_chain())
            << "the desktop must send the whole chain for this test to mean anything";
    }
    struct Case {
        char const* pinned;
        QByteArray pin;
        std::string verdict;
    };
    // The same chain is served for each row and only the pin changes, so a difference in the
    // verdict comes from which certificate was pinned.
    Case const cases[] = {
        { "leaf", chain.leaf.certificate_sha256(), trusted_verdict },
        { "intermediate", chain.intermediate.certificate_sha256(), pin_mismatch.toStdString() },
        { "root", chain.root.certificate_sha256(), pin_mismatch.toStdString() },
    };
    for (Case const& c : cases)
        EXPECT_EQ(verdict_of(tls, c.pin), c.verdict) << "pinned: " << c.pinned;
}

TEST(Companion_websocket_loopback, trusted_on_connection_without_tls_or_identity)
{
    // Without a TLS configuration the desktop speaks plain websocket, which the listener permits
    // on a loopback address.
    testing::Test_desktop desktop(std::nullopt);
    ASSERT_TRUE(desktop.listening());
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy texts(&websocket, &Companion_websocket::text_message_received);
    websocket.open_loopback(desktop.endpoint());
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return trusted.size() == 1; }));
    // Trust is announced here although no identity was checked, so code that needs to know the
    // desktop cannot rely on the signal alone and finds the identity empty.
    EXPECT_TRUE(websocket.trusted_installation_id().isEmpty());
    EXPECT_TRUE(server->send_application_message(R"({"type":"welcome"})"));
    ASSERT_TRUE(run_until([&] { return texts.size() == 1; }));
    testing::delete_deferred_objects();
}

// Slots may delete the websocket from inside any of its signals; under AddressSanitizer a use
// after that deletion fails the test.
enum class Deleting_signal {
    rejected_at_open,
    rejected_at_connection,
    trusted,
    error,
    disconnected,
    text
};

// Joins the fixture with its running desktop to a parameter, which is what TEST_P needs when the
// fixture is not itself a TestWithParam.
class Companion_websocket_deletion : public Companion_websocket_tls,
                                     public ::testing::WithParamInterface<Deleting_signal> { };

TEST_P(Companion_websocket_deletion, deleting_from_a_slot_is_safe)
{
    auto* websocket = new Companion_websocket;
    // Turns null when the websocket is destroyed, so the test can follow its end without touching
    // the raw pointer.
    QPointer<Companion_websocket> const alive(websocket);
    // An immediate delete, not a deferred one: the websocket is gone while the function that
    // emitted the signal is still running.
    auto const delete_it = [websocket] { delete websocket; };
    Companion_websocket_target good = target(material.certificate_sha256());
    switch (GetParam()) {
    case Deleting_signal::rejected_at_open:
        QObject::connect(websocket, &Companion_websocket::trust_rejected, delete_it);
        // 31 bytes remain, which open() refuses before it connects.
        good.certificate_sha256.chop(1);
        break;
    case Deleting_signal::rejected_at_connection:
        QObject::connect(websocket, &Companion_websocket::trust_rejected, delete_it);
        // The length stays right and one bit is wrong, so the rejection has to wait for the
        // desktop's certificate.
        good.certificate_sha256[0] = static_cast<char>(good.certificate_sha256[0] ^ 1);
        break;
    case Deleting_signal::trusted:
        QObject::connect(websocket, &Companion_websocket::trusted_connected, delete_it);
        break;
    case Deleting_signal::error:
        QObject::connect(websocket, &Companion_websocket::error_occurred, delete_it);
        // An address the connection will not have leads to the error signal, as in the test of the
        // required local address.
        good.local_address = QHostAddress(QStringLiteral("127.0.0.2"));
        break;
    case Deleting_signal::disconnected:
        QObject::connect(websocket, &Companion_websocket::disconnected, delete_it);
        break;
    case Deleting_signal::text:
        QObject::connect(websocket, &Companion_websocket::text_message_received, delete_it);
        break;
    }
    bool const opened = websocket->open(good, nullptr);
    if (GetParam() == Deleting_signal::rejected_at_open) {
        // The result still has to come back from open() although the object was deleted during the
        // call. No connection was started, so the test ends here without waiting for the desktop.
        EXPECT_FALSE(opened);
        EXPECT_TRUE(alive.isNull());
        return;
    }
    auto server = desktop.accept();
    ASSERT_NE(server, nullptr);
    if (GetParam() == Deleting_signal::disconnected) {
        // Both ends must be up before the close, so that the deletion happens on the disconnection
        // of a trusted connection. Testing alive first keeps the wait from using a websocket that
        // is already gone.
        ASSERT_TRUE(run_until([&] { return server->can_send(); }));
        ASSERT_TRUE(
            run_until([&] { return alive && !alive->trusted_installation_id().isEmpty(); }));
        server->close(QStringLiteral("server_shutdown"));
    }
    if (GetParam() == Deleting_signal::text) {
        // The message is sent after trust is established, so the text signal is the one that
        // triggers the deletion.
        ASSERT_TRUE(
            run_until([&] { return alive && !alive->trusted_installation_id().isEmpty(); }));
        EXPECT_TRUE(server->send_application_message(R"({"type":"event"})"));
    }
    ASSERT_TRUE(run_until([&] { return alive.isNull(); }));
    // Deleting the websocket must also end its connection, which the desktop notices when its
    // channel can no longer send.
    ASSERT_TRUE(run_until([&] { return !server->can_send(); }));
}

// The values are listed by hand, so a new enumerator is not tested until it is added here as well
// as to the switch.
INSTANTIATE_TEST_SUITE_P(Signals, Companion_websocket_deletion,
    ::testing::Values(Deleting_signal::rejected_at_open, Deleting_signal::rejected_at_connection,
        Deleting_signal::trusted, Deleting_signal::error, Deleting_signal::disconnected,
        Deleting_signal::text));

} // namespace
} // namespace corvantic::companion
