// The scripted desktop peer over real loopback sockets, with the phone's own websocket, decoder
// and snapshot accumulator on the other end.
#include "companion/base/secure_bytes.h"
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_images_assembler.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/protocol/installation_name.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/protocol/snapshot_accumulator.h"
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "companion/protocol/vocabularies.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/pairing/pairing_client_test_support.h"
#include "companion/tests/pairing/pairing_phone_side.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace corvantic::companion::test {
namespace {

using namespace Qt::StringLiterals;

// Usage is offered by phone_offers but is not part of this scope. The snapshot tests still expect
// accounts and launchers with it, as long as granted_capabilities is left unset, so the scope of
// the credential is not what narrows the peer's selection there.
QSet<QString> const phone_scope { u"sessions.read"_s, u"repositories.read"_s };

// The offer decides what the tests can tell apart. Ownership is offered at version 1 only, so a
// welcome with version 2 lies outside it, and repositories at 1, 2 and 3, where the tests expect
// the peer to select 3. The decoding calls further down pass version 3 for both repositories and
// usage, so a change here has to be carried into them.
Capability_version_offers phone_offers()
{
    return { { u"connection.ownership"_s, { 1 } }, { u"sessions.read"_s, { 1 } },
        { u"repositories.read"_s, { 1, 2, 3 } }, { u"usage.read"_s, { 3 } } };
}

// Identity and secret come from the credential, the offer is fixed, and the attempt is left to the
// caller, because ownership notices are later checked against the attempt that this hello named.
// The relay phone and the direct phone both build their hello here, so the peer sees the same
// client on either route.
Hello_message phone_hello(
    Stored_client_credential const& credential, Connection_attempt const& attempt)
{
    Hello_message hello;
    hello.installation_id = credential.installation_id;
    hello.client_id = testing::desktop_installation_id;
    hello.credential_id = credential.credential_id;
    hello.credential = credential.credential;
    hello.capability_versions = phone_offers();
    hello.connection_attempt = attempt;
    return hello;
}

// A phone at its end of the desktop's relay route, as a pairing leaves it.
class Relay_phone {
public:
    // Takes the environment, route, label and key from the peer's own relay settings, so both ends
    // of the route agree. The peer must therefore be serving its relay before a phone is built.
    // The lambdas below capture this object, which means it has to stay where it was constructed.
    Relay_phone(Desktop_peer& peer, testing::Relay_service_stand_in& relay,
        QSslCertificate const& relay_authority)
    {
        Pairing_test_relay_settings const& paired = peer.desktop().relay;
        Relay_application_channel_settings settings =
            testing::relay_test_settings(Relay_role::phone);
        settings.environment = static_cast<std::int32_t>(paired.binding.environment);
        settings.route_id = paired.binding.route;
        settings.binding_label = paired.binding.label;
        settings.peer_installation_id = peer.installation_id();
        auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
        channel = std::make_unique<Relay_application_channel>(
            socket, std::move(settings), paired.pre_shared_key);
        // Both signals are connected before the socket is opened and the channel started, so
        // neither the ready signal nor an early message can be missed. With the channel as context
        // object the connections end together with it.
        QObject::connect(channel.get(), &Relay_application_channel::application_ready,
            channel.get(), [this] { m_ready = true; });
        QObject::connect(channel.get(), &Relay_application_channel::application_message,
            channel.get(), [this](QByteArray const& message) { m_messages.append(message); });
        Relay_websocket_request request;
        request.url = relay.url();
        request.route_token = testing::Relay_service_stand_in::route_token();
        request.role = Relay_role::phone;
        request.additional_ca_certificates = { relay_authority };
        // The result is only stored, since a constructor cannot return it. The channel is started
        // either way, and wait_until_ready reports a failed opening at once, without running the
        // event loop until its time is up.
        m_opened = open_relay_websocket(*socket, request, nullptr);
        channel->start();
    }

    [[nodiscard]] bool wait_until_ready() const
    {
        return m_opened && testing::run_until([this] { return m_ready; });
    }
    [[nodiscard]] bool send(Companion_message const& message)
    {
        // Encoding is asked for no error details; empty bytes are taken as its failure, and then
        // nothing is handed to the channel.
        QByteArray const bytes = encode_message(message, nullptr);
        return !bytes.isEmpty() && channel->send_application_message(bytes);
    }
    // Waits until more messages have arrived than were read, then decodes the first unread one.
    // The read position moves on before the type is checked, so a message of another type is used
    // up and a second call looks at the one after it.
    template <typename Message> [[nodiscard]] std::optional<Message> next_of()
    {
        if (!testing::run_until([this] { return m_messages.size() > m_read; }))
            return std::nullopt;
        Decode_result const decoded =
            decode_message(m_messages.at(m_read++), Message_size_class::large);
        if (!decoded.message || !std::holds_alternative<Message>(*decoded.message))
            return std::nullopt;
        return std::get<Message>(*decoded.message);
    }
    // Parts until the last one of a snapshot; false when another message comes in between.
    [[nodiscard]] bool snapshot()
    {
        for (;;) {
            std::optional<Snapshot_part_message> const part = next_of<Snapshot_part_message>();
            if (!part)
                return false;
            // Part indexes count from zero, so the last of four parts has index 3 and 3 + 1 equals
            // the count. Only this end condition is checked here. Assembling and comparing the
            // contents is left to the tests that use the direct phone with its accumulator.
            if (part->part_index + 1 == part->part_count)
                return true;
        }
    }

    std::unique_ptr<Relay_application_channel> channel;

private:
    QList<QByteArray> m_messages;
    qsizetype m_read = 0;
    bool m_opened = false;
    bool m_ready = false;
};

// A phone holding a credential of the peer, on its own pinned websocket.
class Phone {
public:
    // This constructor takes a target that carries the certificate to pin. The other one takes a
    // bare URL, for a peer that serves plain websockets and so has no certificate. After
    // construction the two behave alike.
    Phone(Companion_websocket_target const& target, Stored_client_credential credential)
        : m_credential(std::move(credential))
        , socket(target, false)
    {
    }
    Phone(QUrl const& loopback, Stored_client_credential credential)
        : m_credential(std::move(credential))
        , socket(loopback)
    {
    }

    [[nodiscard]] Hello_message hello() const { return phone_hello(m_credential, attempt); }
    // Without an argument the hello is built from this phone's credential and its attempt, so
    // repeated calls name the same attempt. The result covers connecting as well as sending: it is
    // false when the certificate is not the pinned one, and then the desktop gets no hello at all.
    [[nodiscard]] bool say_hello(std::optional<Hello_message> const& message = std::nullopt)
    {
        Protocol_error error;
        return socket.connect_and_send(
            encode_message(Companion_message(message.value_or(hello())), &error));
    }
    // The next message the desktop sent, decoded as the phone does.
    [[nodiscard]] std::optional<Decode_result> next()
    {
        // The wait is for a total, not for one more message: after two were read it asks for
        // three, and it returns at once if the third is already there. An empty optional therefore
        // means that nothing came. A message that arrived but could not be decoded is returned as
        // a result without a message, which is what the garbage tests rely on.
        if (!socket.wait_for_messages(m_read + 1))
            return std::nullopt;
        return decode_message(socket.messages.at(m_read++), Message_size_class::large);
    }
    // Folds three outcomes into an empty optional: nothing came, it did not decode, or it has
    // another type. In the last two cases the message is used up all the same. Tests that need to
    // know which one happened call next() instead.
    template <typename Message> [[nodiscard]] std::optional<Message> next_of()
    {
        std::optional<Decode_result> const decoded = next();
        if (!decoded || !decoded->message || !std::holds_alternative<Message>(*decoded->message))
            return std::nullopt;
        return std::get<Message>(*decoded->message);
    }
    // Parts until one completes a snapshot; nothing when one is missing or refused.
    [[nodiscard]] std::optional<Logical_snapshot> snapshot(qsizetype* parts = nullptr)
    {
        // Each call starts a fresh accumulator, so a snapshot cannot be continued over two calls.
        // The count starts at 1 because it is read before the loop raises it: when the fourth part
        // completes the snapshot, the caller gets 4. A message that is not a part ends the attempt
        // and is used up.
        Snapshot_accumulator accumulator;
        for (qsizetype count = 1;; ++count) {
            std::optional<Decode_result> const decoded = next();
            if (!decoded || !decoded->snapshot_part)
                return std::nullopt;
            Snapshot_assembly_result result = accumulator.append(*decoded->snapshot_part);
            if (!result.error.ok())
                return std::nullopt;
            if (result.snapshot) {
                if (parts)
                    *parts = count;
                return std::move(result.snapshot);
            }
        }
    }
    // Gives the number at this moment and does not run the event loop, so a message still on its
    // way is not counted. A zero says most after the test has waited for something later on the
    // same connection, such as a disconnection or the answer to a later request.
    [[nodiscard]] qsizetype unread() const { return socket.messages.size() - m_read; }
    // Sends a request and gives its id.
    QString request(QString const& operation, QJsonObject const& arguments = {},
        std::optional<std::uint64_t> mutation_sequence = std::nullopt)
    {
        // Needs a socket that is already connected, since it writes straight to it; a handover
        // goes through connect_and_send instead. Leaving out the mutation sequence sends a plain
        // read, and with a sequence the desktop treats the request as an entry for its ledger. A
        // fresh id for each request lets a test tie the answer to it.
        Request_message request;
        request.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.operation = operation;
        request.arguments = arguments;
        request.mutation_sequence = mutation_sequence;
        QByteArray const bytes = encode_message(Companion_message(request), nullptr);
        EXPECT_EQ(socket.socket.send_text_message(QString::fromUtf8(bytes)), bytes.size());
        return request.request_id;
    }

    // A "connection.handover" request, sent once the socket is trusted (also before the hello).
    QString handover(QJsonObject const& arguments)
    {
        // Takes raw arguments, so a test can also send a control that the desktop cannot decode.
        // The overload below encodes a proper one. Going through connect_and_send lets this be the
        // first message on a new connection, as a prepare has to be, or a later one on an open
        // connection.
        Request_message request;
        request.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.operation = u"connection.handover"_s;
        request.arguments = arguments;
        EXPECT_TRUE(socket.connect_and_send(encode_message(Companion_message(request), nullptr)));
        return request.request_id;
    }
    QString handover(Handover_action action, std::optional<Handover_authority> authority = {})
    {
        return handover(encode_handover_control({ action, std::move(authority) }));
    }
    // The answer to the request `id`, the next message.
    [[nodiscard]] std::optional<Response_message> answer(QString const& id)
    {
        // A wrong id fails the test but does not end it, and the response is returned even then,
        // so callers check for its presence and go on. Since this takes exactly the next message,
        // an event or a snapshot part still waiting in front of the answer makes it fail. Callers
        // read those first.
        std::optional<Response_message> response = next_of<Response_message>();
        EXPECT_TRUE(response && response->request_id == id);
        return response;
    }
    // The authority of an ok answer to a status or promote.
    [[nodiscard]] std::optional<Handover_authority> authority(
        Handover_action action, std::optional<Handover_authority> const& named = {})
    {
        // Sends the request and reads its answer in one step. An empty result covers a missing
        // answer, a refusal and a result that is not an authority, so tests that expect a refusal
        // use handover() and answer() separately to see the error code.
        std::optional<Response_message> const response = answer(handover(action, named));
        if (!response || !response->ok)
            return std::nullopt;
        return decode_handover_authority(response->result);
    }

    // A phone makes one attempt with an id of its own, even when several phones share a
    // credential. The generation of 4 is what the notice test counts on: its notices name 4, or 5
    // with an offset of one.
    Connection_attempt attempt { QUuid::createUuid().toString(QUuid::WithoutBraces), 4,
        Connection_intent::connect, {} };

private:
    Stored_client_credential m_credential;
    qsizetype m_read = 0;

public:
    // Public because tests look below the messages: at the close reason, the raw bytes, the pongs
    // and the size limits.
    Phone_socket socket;
};

// Gives each test a peer of its own in a fresh directory, one issued credential and the default
// sample state. The helpers bring a phone to one of four points: not connected, welcomed with the
// snapshot unread, owner with the snapshot read, or candidate. They use non-fatal checks, so a
// test asserts that the connection pointer is set before it follows it.
class Desktop_peer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each step needs the one before: the peer stores its data in the directory, and only a
        // ready peer can issue a credential. A fatal failure here keeps the test body from
        // running, so the tests use the peer and the credential without checking them again.
        ASSERT_TRUE(m_root.isValid());
        peer = std::make_unique<Desktop_peer>(Desktop_peer_settings { m_root.path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        QString error;
        std::optional<Stored_client_credential> issued =
            peer->issue_credential(phone_scope, {}, &error);
        ASSERT_TRUE(issued) << error.toStdString();
        credential = *std::move(issued);
        peer->state = desktop_peer_sample_state();
    }
    // Runs when the phones of the test body are already gone but the fixture's peer still exists,
    // so that pending deletions are carried out while the peer is there.
    void TearDown() override { testing::delete_deferred_objects(); }

    // Each call gives an unconnected phone with a new attempt, all of them under the fixture's one
    // credential. The target is asked for anew each time, so a phone made after a restart or a
    // change of certificate gets what the peer serves then.
    [[nodiscard]] std::unique_ptr<Phone> phone() const
    {
        return std::make_unique<Phone>(peer->target(), credential);
    }
    // A phone past its hello and the welcome, the snapshot waiting unread.
    [[nodiscard]] std::unique_ptr<Phone> welcomed_phone(Desktop_peer_connection** connection)
    {
        // The number is taken before the hello, because connections are counted from 1 and earlier
        // ones keep their place after closing. With two on the list this waits for the third.
        // Taken after the hello, the count could already include the new connection and the wait
        // would be for one that never comes.
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> phone = this->phone();
        EXPECT_TRUE(phone->say_hello());
        *connection = peer->wait_for_connection(number);
        EXPECT_TRUE(phone->next_of<Welcome_message>());
        return phone;
    }

    // A phone welcomed as the owner of its stream, its snapshot read.
    [[nodiscard]] std::unique_ptr<Phone> owner_phone(Desktop_peer_connection** connection)
    {
        // Reading the snapshot here makes the answer to the next request the next message, which
        // answer() depends on. Being welcomed after a normal hello also makes this phone's stream
        // the owner, replacing an owner from an earlier round of the same test.
        std::unique_ptr<Phone> phone = welcomed_phone(connection);
        EXPECT_TRUE(phone->snapshot());
        return phone;
    }
    // A phone that prepared a handover before its hello and was welcomed as the candidate.
    [[nodiscard]] std::unique_ptr<Phone> candidate_phone(
        Desktop_peer_connection** connection, Welcome_message* welcome = nullptr)
    {
        // The prepare has to go out before the hello and on the same socket, since that is what
        // makes the connection a candidate. The handover opens the socket and the hello then
        // reuses it. No snapshot is read, because a candidate's welcome is not followed by one.
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> phone = this->phone();
        std::optional<Response_message> const prepared =
            phone->answer(phone->handover(Handover_action::prepare));
        EXPECT_TRUE(prepared && prepared->ok);
        EXPECT_TRUE(phone->say_hello());
        *connection = peer->wait_for_connection(number);
        std::optional<Welcome_message> const welcomed = phone->next_of<Welcome_message>();
        EXPECT_TRUE(welcomed);
        if (welcome && welcomed)
            *welcome = *welcomed;
        return phone;
    }
    // A mutation of the phone at the ledger's next sequence; gives its request id.
    QString mutate(Phone& phone, QString const& operation = u"workflows.dispatch"_s,
        QJsonObject const& arguments = {})
    {
        // The sequence is read from the peer at the moment of sending, so the request fits the
        // ledger whichever phone sends it. Tests that want a gap, a replay or an outdated number
        // call request() with a sequence of their own.
        return phone.request(operation, arguments, peer->next_mutation_sequence());
    }

    std::unique_ptr<Desktop_peer> peer;
    Stored_client_credential credential;

private:
    QTemporaryDir m_root;
};

// Follows one accepted hello from both ends: what the peer recorded of it, and what the phone
// decoded as the welcome. The last check compares the whole welcome with the one the connection
// keeps, so later tests can read connection->welcome() in place of the phone's copy.
TEST_F(Desktop_peer_test, authenticates_the_hello_and_welcomes_it_with_a_selection_from_the_offer)
{
    // Sequence and stream id are set to chosen values, so the checks below show that the script
    // reached the wire. The identity with number 5 and kind 7 ends in "070000000005".
    peer->welcome_script.next_mutation_sequence = 17;
    peer->welcome_script.stream_id = desktop_peer_identity(5, 7);
    // Usage is left out although the phone offers it, so the selection must be the overlap of
    // offer and grant.
    peer->granted_capabilities =
        QSet<QString> { u"connection.ownership"_s, u"sessions.read"_s, u"repositories.read"_s };
    std::unique_ptr<Phone> phone = this->phone();
    ASSERT_TRUE(phone->say_hello());
    Desktop_peer_connection* const connection = peer->wait_for_connection(1);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->authenticated());
    EXPECT_EQ(connection->hello()->hello.credential_id, credential.credential_id);
    EXPECT_TRUE(connection->hello()->hello.credential.isEmpty()) << "the recorded secret is wiped";
    EXPECT_EQ(connection->hello()->hello.connection_attempt, phone->attempt);
    EXPECT_EQ(peer->desktop().hellos().size(), 1);

    std::optional<Welcome_message> const welcome = phone->next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->installation_id, peer->installation_id());
    EXPECT_EQ(welcome->instance_epoch, peer->instance_epoch());
    EXPECT_EQ(welcome->stream_id, desktop_peer_identity(5, 7));
    EXPECT_EQ(welcome->next_mutation_sequence, 17u);
    // For repositories the phone offers 1, 2 and 3, and the highest is expected. The other two
    // have a single version each.
    Capability_version_selection const expected { { u"connection.ownership"_s, 1 },
        { u"sessions.read"_s, 1 }, { u"repositories.read"_s, 3 } };
    EXPECT_EQ(welcome->capability_versions, expected) << "what is not granted is not selected";
    EXPECT_TRUE(capability_selection_matches_offer(phone_offers(), welcome->capability_versions));
    EXPECT_EQ(*welcome, connection->welcome());
}

// Two credentials fail for different causes, and the phone is to learn which through the close
// reason. The credential of the fixture is issued but never says hello here, so the two hellos
// counted at the end are the refused ones.
TEST_F(Desktop_peer_test, refuses_hellos_the_authority_does_not_accept_with_the_desktops_reasons)
{
    QString error;
    std::optional<Stored_client_credential> const revoked =
        peer->issue_credential(phone_scope, {}, &error);
    ASSERT_TRUE(revoked) << error.toStdString();
    Pairing_error refusal;
    ASSERT_TRUE(peer->desktop().authority().revoke_device(revoked->credential_id, &refusal));
    Stored_client_credential wrong_secret = credential;
    // Only the secret is replaced: 32 bytes in the encoding the pairing uses. Installation and
    // credential id stay right, so the refusal can only come from comparing the secret.
    wrong_secret.credential = pairing_base64url(QByteArray(32, '\x11'));

    struct Case {
        char const* label;
        Stored_client_credential credential;
        QString reason;
    };
    Case const cases[] = {
        { "wrong secret", wrong_secret, u"authentication_failed"_s },
        { "revoked credential", *revoked, u"revoked"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // A refused connection stays on the list, so the second case waits for connection 2 and
        // cannot pick up the first one again.
        qsizetype const before = peer->connections().size();
        Phone phone(peer->target(), c.credential);
        ASSERT_TRUE(phone.say_hello());
        Desktop_peer_connection* const connection = peer->wait_for_connection(before + 1);
        ASSERT_TRUE(connection);
        EXPECT_FALSE(connection->authenticated());
        // Waiting for the disconnection comes before counting messages. Once the socket is closed
        // nothing more can arrive, so the zero below is final.
        ASSERT_TRUE(phone.socket.wait_for_disconnection());
        EXPECT_EQ(phone.socket.socket.close_reason(), c.reason);
        EXPECT_EQ(phone.unread(), 0) << "nothing is sent to a refused hello";
    }
    EXPECT_EQ(peer->desktop().hellos().size(), 2) << "refused hellos are recorded as well";
}

// The number of parts follows from the split, while the contents must come out the same however
// they were cut. Each case makes a new connection to the same peer, and the phone's accumulator
// puts the parts together.
TEST_F(Desktop_peer_test, sends_the_state_as_one_snapshot_in_parts_of_the_chosen_sizes)
{
    peer->state = desktop_peer_sample_state(5);
    struct Case {
        char const* label;
        std::array<qsizetype, 4> split;
        qsizetype parts;
    };
    // The split gives the records per part for sessions, repositories, accounts and launchers,
    // with 0 for a whole collection. There are five sessions and two of each other record. Whole
    // collections make 4 parts; sessions by two make 3 parts (2, 2 and 1) plus 3, so 6; one record
    // a part makes 5 + 2 + 2 + 2 = 11.
    Case const cases[] = {
        { "whole collections", { 0, 0, 0, 0 }, 4 },
        { "sessions by two", { 2, 0, 0, 0 }, 6 },
        { "one record a part", { 1, 1, 1, 1 }, 11 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        peer->welcome_script.snapshot_script.split = c.split;
        Desktop_peer_connection* connection = nullptr;
        std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
        ASSERT_TRUE(connection);
        qsizetype parts = 0;
        std::optional<Logical_snapshot> const snapshot = phone->snapshot(&parts);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(snapshot->instance_epoch, peer->instance_epoch());
        EXPECT_EQ(snapshot->stream_id, connection->welcome().stream_id);
        EXPECT_EQ(snapshot->sessions, peer->state.sessions);
        EXPECT_EQ(snapshot->repositories, peer->state.repositories);
        EXPECT_EQ(snapshot->accounts, peer->state.accounts);
        EXPECT_EQ(snapshot->launchers, peer->state.launchers);

        // What the phone makes of the collections: both publications decode.
        ASSERT_TRUE(snapshot->repositories_capability);
        // Equal JSON does not show that a phone could use it, so the records are also decoded
        // against their capability envelopes at version 3, the one selected from the offer.
        // Accounts and launchers are decoded as a pair, because one usage publication covers both.
        Repository_capability_decode_result const repositories =
            decode_repository_capability_value(*snapshot->repositories_capability,
                snapshot->repositories, 3, u"snapshot.repositories.capability"_s);
        EXPECT_TRUE(repositories.error.ok()) << repositories.error.message.toStdString();
        ASSERT_TRUE(snapshot->accounts_capability && snapshot->launchers_capability);
        Usage_capability_decode_result const usage = decode_usage_capability_pair(
            *snapshot->accounts_capability, snapshot->accounts, *snapshot->launchers_capability,
            snapshot->launchers, 3, k_usage_read_production_policy.limits, u"snapshot.usage"_s);
        EXPECT_TRUE(usage.error.ok()) << usage.error.message.toStdString();
        EXPECT_EQ(phone->unread(), 0);
    }
}

// Granting neither repositories nor usage should leave their records out together with the
// capability envelopes. An empty collection alone would not show that, since a desktop can publish
// an empty one with its envelope. The second round sends everything in spite of the selection,
// which gives other tests a desktop that breaks the rule.
TEST_F(Desktop_peer_test, leaves_out_what_the_welcome_did_not_select_unless_told_otherwise)
{
    peer->granted_capabilities = QSet<QString> { u"connection.ownership"_s, u"sessions.read"_s };
    for (bool const ignore_selection : { false, true }) {
        SCOPED_TRACE(ignore_selection ? "sent anyway" : "left out");
        peer->welcome_script.snapshot_script.ignore_selection = ignore_selection;
        Desktop_peer_connection* connection = nullptr;
        std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
        ASSERT_TRUE(connection);
        std::optional<Logical_snapshot> const snapshot = phone->snapshot();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->sessions, peer->state.sessions);
        // Comparing with the flag covers both rounds in one line: with the selection respected the
        // collection must be empty, with it ignored it must not be.
        EXPECT_EQ(snapshot->repositories.isEmpty(), !ignore_selection);
        EXPECT_EQ(snapshot->accounts.isEmpty(), !ignore_selection);
        EXPECT_EQ(snapshot->repositories_capability.has_value(), ignore_selection);
        EXPECT_EQ(snapshot->accounts_capability.has_value(), ignore_selection);
    }
}

// Covers two ways to disturb a snapshot: stopping part of the way through, and giving one part the
// epoch of another instance. The second half resets the script first, so the pause of the first
// half does not stay in force.
TEST_F(Desktop_peer_test, holds_snapshot_parts_back_or_sends_one_of_another_epoch)
{
    peer->welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
    // Three sessions sent one at a time plus the three other collections make 6 parts. Pausing at
    // part 2 lets parts 0 and 1 go out and holds 4 back.
    peer->welcome_script.snapshot_script.pause_at_part = 2;
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    // The total of 3 is the welcome, already read, and two parts. That is why two messages are
    // unread on the next line.
    ASSERT_TRUE(phone->socket.wait_for_messages(3));
    EXPECT_EQ(phone->unread(), 2);
    EXPECT_EQ(connection->held_parts(), 4);
    // The held parts join the two that are still unread, so the phone reads one complete snapshot
    // from its first part on. Had the test read those two before, the accumulator in snapshot()
    // would have started in the middle.
    ASSERT_TRUE(connection->send_held_parts());
    std::optional<Logical_snapshot> const snapshot = phone->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sessions, peer->state.sessions);

    peer->welcome_script.snapshot_script = {};
    peer->welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
    // The part is named by its index from zero, so 1 is the second part. The first one keeps the
    // right epoch and the stream id stays the same in both, which leaves the epoch as the only
    // difference between them that is checked.
    peer->welcome_script.snapshot_script.wrong_epoch_part = 1;
    phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    std::optional<Snapshot_part_message> const first = phone->next_of<Snapshot_part_message>();
    std::optional<Snapshot_part_message> const second = phone->next_of<Snapshot_part_message>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->instance_epoch, peer->instance_epoch());
    EXPECT_NE(second->instance_epoch, peer->instance_epoch());
    EXPECT_EQ(second->stream_id, first->stream_id);
}

// Each case has a script and a check of its own, and runs on a new connection of the same peer. A
// fatal check inside a lambda leaves only that lambda, so the loop goes on with the next case.
// Snapshots are off, so a message after the welcome can only come from the fault or from a
// request.
TEST_F(Desktop_peer_test, answers_a_hello_with_the_scripted_fault)
{
    peer->welcome_script.snapshot = false;
    struct Case {
        char const* label;
        Desktop_welcome_script script;
        std::function<void(Phone&, Desktop_peer_connection&)> check;
    };
    // The ownership version has three uses: unset keeps the normal selection, 0 removes the
    // capability from the welcome, and another number is written as it is. Version 2 is thus sent
    // although the phone offers only 1.
    auto const script = [](Desktop_welcome_fault fault, std::optional<int> ownership = {}) {
        Desktop_welcome_script s;
        s.fault = fault;
        s.ownership_version = ownership;
        return s;
    };
    Case const cases[] = {
        { "other installation", script(Desktop_welcome_fault::other_installation),
            [this](Phone& phone, Desktop_peer_connection&) {
                std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
                ASSERT_TRUE(welcome);
                EXPECT_NE(welcome->installation_id, peer->installation_id());
                EXPECT_EQ(phone.unread(), 0) << "no snapshot follows a faulty welcome";
            } },
        { "selection outside the offer", script(Desktop_welcome_fault::outside_offer),
            [](Phone& phone, Desktop_peer_connection&) {
                std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
                ASSERT_TRUE(welcome);
                EXPECT_FALSE(capability_selection_matches_offer(
                    phone_offers(), welcome->capability_versions));
                // Ownership is still at its proper version here, so the part that does not match
                // the offer is a different capability.
                EXPECT_EQ(welcome->capability_versions.value(u"connection.ownership"_s), 1);
            } },
        { "ownership version 2", script(Desktop_welcome_fault::none, 2),
            [](Phone& phone, Desktop_peer_connection&) {
                std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
                ASSERT_TRUE(welcome);
                EXPECT_EQ(welcome->capability_versions.value(u"connection.ownership"_s), 2);
            } },
        { "no ownership", script(Desktop_welcome_fault::none, 0),
            [](Phone& phone, Desktop_peer_connection&) {
                std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
                ASSERT_TRUE(welcome);
                EXPECT_FALSE(welcome->capability_versions.contains(u"connection.ownership"_s));
                // Another capability is still selected, so ownership is missing by itself and the
                // selection as a whole is not empty.
                EXPECT_TRUE(welcome->capability_versions.contains(u"sessions.read"_s));
            } },
        { "another kind", script(Desktop_welcome_fault::other_kind),
            [](Phone& phone, Desktop_peer_connection& connection) {
                std::optional<Event_message> const event = phone.next_of<Event_message>();
                ASSERT_TRUE(event);
                // The connection has a welcome with a stream id even though it was never sent. The
                // event in its place uses that stream, and welcomed() stays false because no
                // welcome went out.
                EXPECT_EQ(event->stream_id, connection.welcome().stream_id);
                EXPECT_FALSE(connection.welcomed());
            } },
        { "silence", script(Desktop_welcome_fault::silence),
            [](Phone& phone, Desktop_peer_connection& connection) {
                // A request after the hello is answered, so the silence is not a lost message.
                QString const id = phone.request(u"usage.activity.read"_s);
                ASSERT_TRUE(connection.wait_for_requests(1));
                std::optional<Response_message> const response = phone.next_of<Response_message>();
                ASSERT_TRUE(response);
                EXPECT_EQ(response->request_id, id);
                EXPECT_FALSE(connection.welcomed());
            } },
    };
    // Needed by the silence case: without a set answer the request would be recorded and left
    // unanswered, and the phone would wait in vain for the response that shows the connection is
    // alive.
    peer->set_answer(u"usage.activity.read"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Assigning the script of the case replaces the whole welcome script, so the snapshot has
        // to be turned off again after it and not before.
        peer->welcome_script = c.script;
        peer->welcome_script.snapshot = false;
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> phone = this->phone();
        ASSERT_TRUE(phone->say_hello());
        Desktop_peer_connection* const connection = peer->wait_for_connection(number);
        ASSERT_TRUE(connection);
        c.check(*phone, *connection);
    }
}

// The rows build on one another, because they run on one connection and share its event counter. A
// chosen sequence also moves the counter: after the 5 the next event is 6. A foreign stream or
// epoch changes only that member, and the event still takes the next number, 7 and then 8.
TEST_F(Desktop_peer_test, numbers_events_by_itself_unless_told_otherwise)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    QJsonObject const upserted { { "sessions"_L1, QJsonArray { desktop_session_record(7) } } };
    // The largest value of the type comes last in the table, as no higher number can follow it. It
    // is also far above 2^53, up to which a double holds each integer exactly, so the check shows
    // that the sequence survives encoding and decoding in full.
    std::uint64_t const last = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        char const* label;
        Desktop_event_overrides overrides;
        std::uint64_t sequence;
        bool own_stream;
        bool own_epoch;
    };
    Case const cases[] = {
        { "first", {}, 1, true, true },
        { "second", {}, 2, true, true },
        { "gap", { 5, {}, {} }, 5, true, true },
        { "after the gap", {}, 6, true, true },
        { "other stream", { {}, desktop_peer_identity(1, 98), {} }, 7, false, true },
        { "other epoch", { {}, {}, desktop_peer_identity(2, 98) }, 8, true, false },
        { "last sequence", { last, {}, {} }, last, true, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(connection->send_event(u"sessions.upserted"_s, upserted, {}, c.overrides));
        std::optional<Event_message> const event = phone->next_of<Event_message>();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->sequence, c.sequence);
        // Compares two truth values, so the row with a foreign stream fails if the event carries
        // the connection's own stream after all. The epoch check below works the same way.
        EXPECT_EQ(event->stream_id == connection->welcome().stream_id, c.own_stream);
        EXPECT_EQ(event->instance_epoch == peer->instance_epoch(), c.own_epoch);
        EXPECT_EQ(event->payload, upserted);
    }
}

// An event with an attachment travels as one binary record holding both the JSON and the bytes.
// The phone must get both back unchanged, and the raw message is looked at as well, to show that
// the binary form was really used.
TEST_F(Desktop_peer_test, sends_an_event_with_an_attachment_as_a_binary_record)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    QByteArray const attachment(300, '\x7f');
    QJsonObject const payload { { "session_id"_L1, desktop_peer_identity(1, 1) },
        { "frame"_L1, 3 } };
    ASSERT_TRUE(connection->send_event(u"session_log.terminal_canvas"_s, payload, attachment));
    std::optional<Event_message> const event = phone->next_of<Event_message>();
    ASSERT_TRUE(event);
    // Reads the raw bytes of the last message, which is the event just decoded. Without this check
    // an attachment that was packed into JSON text could pass the comparisons below.
    EXPECT_TRUE(phone->socket.messages.last().startsWith("CCBE"));
    EXPECT_EQ(event->binary_payload, attachment);
    EXPECT_EQ(event->payload, payload);
}

// Goes through three endings: a close with a chosen reason, a restart that picks its own epoch,
// and a restart with an epoch given by the test. After each one a new phone connects, since a
// closed phone is not reused.
TEST_F(Desktop_peer_test, closes_with_any_reason_and_restarts_under_a_new_epoch)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    connection->close(u"connection_displaced"_s);
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    EXPECT_EQ(phone->socket.socket.close_reason(), u"connection_displaced"_s);
    // The phone's end and the desktop's end notice the close separately, so both are waited for
    // before the next connection is made.
    ASSERT_TRUE(connection->wait_for_close());

    phone = welcomed_phone(&connection);

    ASSERT_TRUE(connection);
    // The epoch is copied before the restart, as the peer gives the new one afterwards.
    QString const first_epoch = peer->instance_epoch();
    peer->restart();
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    EXPECT_EQ(phone->socket.socket.close_reason(), u"server_shutdown"_s);
    EXPECT_NE(peer->instance_epoch(), first_epoch);

    phone = this->phone();
    ASSERT_TRUE(phone->say_hello());
    std::optional<Welcome_message> const welcome = phone->next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    // The phone is told the new epoch in its welcome, which is how it can see that it reached a
    // new instance of the desktop.
    EXPECT_EQ(welcome->instance_epoch, peer->instance_epoch());

    // An epoch given by the test is taken over as it is. Number 4 of kind 96 ends in
    // "960000000004".
    peer->restart(desktop_peer_identity(4, 96));
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    phone = this->phone();
    ASSERT_TRUE(phone->say_hello());
    std::optional<Welcome_message> const chosen = phone->next_of<Welcome_message>();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->instance_epoch, desktop_peer_identity(4, 96));
}

// The callback is set once and runs after each hello, so a test can script what a reconnecting
// phone meets without waiting for its connection first. It also runs for a refused hello, which is
// why it asks whether the connection was authenticated before it sends.
TEST_F(Desktop_peer_test, goes_on_by_itself_after_every_hello)
{
    QList<bool> authenticated;
    peer->after_hello = [&authenticated](Desktop_peer_connection& connection) {
        authenticated.append(connection.authenticated());
        if (connection.authenticated())
            connection.send_raw("not a message");
    };
    for (int reconnection = 0; reconnection < 2; ++reconnection) {
        SCOPED_TRACE(reconnection);
        Desktop_peer_connection* connection = nullptr;
        std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(phone->snapshot());
        // The order is welcome, snapshot, and then what the callback sent. The garbage arrives as
        // a message that does not decode, so next() has a result while the message inside it is
        // missing. With next_of() this would look the same as silence.
        std::optional<Decode_result> const garbage = phone->next();
        ASSERT_TRUE(garbage);
        EXPECT_FALSE(garbage->message);
    }
    Stored_client_credential wrong = credential;
    wrong.credential = pairing_base64url(QByteArray(32, '\x22'));
    Phone phone(peer->target(), wrong);
    ASSERT_TRUE(phone.say_hello());
    ASSERT_TRUE(phone.socket.wait_for_disconnection());
    EXPECT_EQ(phone.unread(), 0);
    // Two accepted hellos and a refused one, in the order they came.
    EXPECT_EQ(authenticated, QList<bool>({ true, true, false }));
}

// Sets an answer per operation and then checks that each request gets it, with the id of the
// request. The kinds differ in what they add: a result is sent as given, an error makes the
// response not ok, and a follow copies the session id from the arguments and counts a generation.
TEST_F(Desktop_peer_test, answers_each_operation_as_it_was_told)
{
    using Kind = Desktop_operation_answer::Kind;
    QJsonObject const usage { { "state"_L1, u"ready"_s } };
    Response_error const refusal { u"not_found"_s, u"The session is gone."_s };
    peer->set_answer(u"usage.activity.read"_s, { Kind::result, usage, {} });
    peer->set_answer(u"sessions.restart"_s, { Kind::error, {}, refusal });
    peer->set_answer(u"session.follow"_s, { Kind::follow, {}, {} });
    peer->set_answer(u"terminal.input"_s, { Kind::result, { { "accepted"_L1, true } }, {} });
    peer->welcome_script.next_mutation_sequence = 9;
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());

    QJsonObject const follow { { "session_id"_L1, desktop_peer_identity(2, 1) } };
    struct Case {
        char const* label;
        QString operation;
        QJsonObject arguments;
        std::optional<std::uint64_t> mutation_sequence;
        std::function<void(Response_message const&)> check;
    };
    // The order matters for the two follows: the first gets generation "1" and the second "2", as
    // strings, for the same session. The mutation names 9, the sequence that the welcome script
    // starts from, and the response must name 10 as the next one.
    Case const cases[] = {
        { "result", u"usage.activity.read"_s, {}, {},
            [&](Response_message const& response) {
                EXPECT_TRUE(response.ok);
                EXPECT_EQ(response.result, usage);
                EXPECT_FALSE(response.mutation_sequence);
            } },
        { "error", u"sessions.restart"_s, follow, {},
            [&](Response_message const& response) {
                EXPECT_FALSE(response.ok);
                EXPECT_EQ(response.error, refusal);
            } },
        { "first follow", u"session.follow"_s, follow, {},
            [&](Response_message const& response) {
                EXPECT_TRUE(response.ok);
                EXPECT_EQ(response.result.value("session_id"_L1), follow.value("session_id"_L1));
                EXPECT_EQ(response.result.value("generation"_L1), u"1"_s);
            } },
        { "second follow", u"session.follow"_s, follow, {},
            [&](Response_message const& response) {
                EXPECT_EQ(response.result.value("generation"_L1), u"2"_s);
            } },
        { "mutation", u"terminal.input"_s,
            { { "session_id"_L1, desktop_peer_identity(2, 1) }, { "items"_L1, QJsonArray {} } }, 9,
            [&](Response_message const& response) {
                EXPECT_TRUE(response.ok);
                EXPECT_EQ(response.mutation_sequence, 9u);
                EXPECT_EQ(response.next_mutation_sequence, 10u);
            } },
    };
    qsizetype received = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // An operation without an answer is recorded and left unanswered.
        phone->request(u"sessions.attention.read"_s);
        QString const id = phone->request(c.operation, c.arguments, c.mutation_sequence);
        // Each case sends two requests, one without a set answer and one with. The desktop records
        // both, so the third case waits for a total of 6.
        received += 2;
        ASSERT_TRUE(connection->wait_for_requests(received));
        // The request with an answer was sent second, so it is the last on the list. The response
        // id checked below must belong to it, which shows that the request before it was skipped
        // and not answered late.
        EXPECT_EQ(connection->requests().last().operation, c.operation);
        EXPECT_EQ(connection->requests().last().arguments, c.arguments);
        std::optional<Response_message> const response = phone->next_of<Response_message>();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->request_id, id);
        c.check(*response);
    }
    EXPECT_EQ(phone->unread(), 0);
}

// Ownership notices arrive as responses that carry a proof made with a key from the credential's
// secret. The phone decodes each one with the same derived key and must find its own attempt in
// it, unless an override asks for something else.
TEST_F(Desktop_peer_test, proves_ownership_notices_for_the_hellos_attempt)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    // Derived from the secret in the credential, so it is kept in a variable that can be wiped at
    // the end of the test.
    QByteArray key = connection_notice_key(credential.credential);
    Desktop_notice_overrides next_generation;
    next_generation.generation_offset = 1;
    Desktop_notice_overrides other_attempt;
    other_attempt.attempt_id = desktop_peer_identity(3, 98);
    Desktop_notice_overrides foreign;
    foreign.foreign_key = true;
    struct Case {
        char const* label;
        Connection_notice_kind kind;
        Desktop_notice_overrides overrides;
        bool proved;
        std::uint64_t generation;
        QString attempt_id;
    };
    QString const own = phone->attempt.attempt_id;
    // The phone's attempt has generation 4, so an offset of one gives 5, still with a valid proof.
    // Another attempt id is proved as well, since the key belongs to the credential and not to the
    // attempt. Only the foreign key fails the proof, and the 0 and the empty id in that row are
    // not compared.
    Case const cases[] = {
        { "displaced", Connection_notice_kind::displaced, {}, true, 4, own },
        { "superseded", Connection_notice_kind::superseded, {}, true, 4, own },
        { "probed", Connection_notice_kind::probed, {}, true, 4, own },
        { "next generation", Connection_notice_kind::displaced, next_generation, true, 5, own },
        { "other attempt", Connection_notice_kind::displaced, other_attempt, true, 4,
            desktop_peer_identity(3, 98) },
        { "another credential's key", Connection_notice_kind::displaced, foreign, false, 0, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(connection->send_notice(c.kind, c.overrides));
        std::optional<Response_message> const response = phone->next_of<Response_message>();
        ASSERT_TRUE(response);
        std::optional<Connection_notice> const notice = decode_connection_notice(*response, key);
        // The message itself has already decoded as a response by now. A foreign key therefore
        // shows up here, as a notice that is not accepted, and such a row ends before its contents
        // are looked at.
        ASSERT_EQ(notice.has_value(), c.proved);
        if (!notice)
            continue;
        EXPECT_EQ(notice->kind, c.kind);
        EXPECT_EQ(notice->installation_id, peer->installation_id());
        EXPECT_EQ(notice->credential_id, credential.credential_id);
        EXPECT_EQ(notice->instance_epoch, peer->instance_epoch());
        EXPECT_EQ(notice->attempt.generation, c.generation);
        EXPECT_EQ(notice->attempt.attempt_id, c.attempt_id);
    }
    secure_wipe(key);
}

// Two messages that the phone must refuse for different reasons: valid JSON of an unknown kind,
// and a message just over the size limit. In both cases next() still returns a result, because the
// bytes did arrive.
TEST_F(Desktop_peer_test, sends_garbage_and_messages_past_the_phones_bound)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    ASSERT_TRUE(connection->send_raw(R"({"kind":"nonsense"})"));
    std::optional<Decode_result> const garbage = phone->next();
    ASSERT_TRUE(garbage);
    EXPECT_FALSE(garbage->message);

    // The phone's own bound would close the socket; here it reads what came.
    phone->socket.socket.set_maximum_incoming_message_bytes(quint64(96) << 20);
    // Raised to 96 MiB like the message limit above it. Both are needed, since a large message
    // sent as a single frame would otherwise be stopped by the frame limit.
    phone->socket.socket.set_maximum_incoming_frame_bytes(quint64(96) << 20);
    ASSERT_TRUE(connection->send_oversized());
    std::optional<Decode_result> const refused = phone->next();
    ASSERT_TRUE(refused);
    // One byte over the limit is the smallest size that has to be refused, so this tests the
    // boundary itself.
    EXPECT_EQ(
        phone->socket.messages.last().size(), maximum_message_bytes(Message_size_class::large) + 1);
    EXPECT_EQ(refused->error.code, Protocol_error_code::message_too_large);
}

// Puts a forwarder between phone and peer, so the link can be disturbed while both ends stay up.
// One direction is stalled, then released, then the link is cut, and in the end a second phone
// connects through the same forwarder.
TEST_F(Desktop_peer_test, a_forwarder_in_between_stalls_cuts_and_takes_the_next_connection)
{
    // The phone's target names the port of the forwarder, but the certificate is still the peer's,
    // because the encrypted bytes are passed through.
    testing::Tcp_link_pipe pipe(peer->desktop().port());
    ASSERT_TRUE(pipe.listening());
    std::unique_ptr<Phone> phone =
        std::make_unique<Phone>(peer->target(peer->endpoint(pipe.port())), credential);
    ASSERT_TRUE(phone->say_hello());
    Desktop_peer_connection* const first = peer->wait_for_connection(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(phone->next_of<Welcome_message>());
    ASSERT_TRUE(phone->snapshot());

    // Stalled towards the phone: the connection stays, a barrier goes unanswered, requests still
    // reach the desktop.
    pipe.stall(testing::Tcp_link_pipe::Direction::to_end);
    // The ping goes up to the desktop, but its pong has to come back through the stalled
    // direction. A missing pong is how a phone can notice a dead link while its socket still looks
    // connected.
    phone->socket.socket.ping("barrier-1");
    ASSERT_TRUE(first->send_event(u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray {} } }));
    phone->request(u"sessions.attention.read"_s);
    // The request sent after the ping and the event has arrived, which shows that the direction
    // towards the desktop still works. Only then are the missing pong and the missing event
    // checked.
    ASSERT_TRUE(first->wait_for_requests(1));
    EXPECT_TRUE(phone->socket.pongs.isEmpty());
    EXPECT_EQ(phone->unread(), 0);
    EXPECT_FALSE(first->closed());
    EXPECT_FALSE(phone->socket.disconnected);

    pipe.resume();
    // What was held back during the stall is delivered and not lost: the pong comes with the
    // content of its ping, and the event is read after it.
    ASSERT_TRUE(testing::run_until([&] { return !phone->socket.pongs.isEmpty(); }));
    EXPECT_EQ(phone->socket.pongs, QList<QByteArray> { "barrier-1" });
    ASSERT_TRUE(phone->next_of<Event_message>());

    // Cutting the link ends both halves, so the phone and the desktop must each notice it.
    pipe.cut();
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    ASSERT_TRUE(first->wait_for_close());

    // The phone comes back through the same forwarder.
    phone = std::make_unique<Phone>(peer->target(peer->endpoint(pipe.port())), credential);
    ASSERT_TRUE(phone->say_hello());
    Desktop_peer_connection* const second = peer->wait_for_connection(2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->authenticated());
    ASSERT_TRUE(phone->next_of<Welcome_message>());
    // The forwarder has carried both phones, the one that was cut off and the one that came after
    // it.
    EXPECT_EQ(pipe.connections(), 2);
}

// Changing the certificate affects new connections only. A phone that pinned the old one must turn
// the peer away, while a phone that takes its target after the change connects as usual.
TEST_F(Desktop_peer_test, serves_another_certificate_that_the_pinned_phone_rejects)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const connected = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    // Copied before the change, because target() gives the new fingerprint afterwards. This copy
    // stands for what a phone remembers from its pairing.
    Companion_websocket_target const paired = peer->target();
    testing::Tls_test_material const other = testing::make_tls_test_material();
    ASSERT_TRUE(peer->serve_certificate(other));
    // The connection accepted before goes on.
    ASSERT_TRUE(connected->snapshot());
    ASSERT_TRUE(
        connection->send_event(u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray {} } }));
    EXPECT_TRUE(connected->next_of<Event_message>());

    Phone pinned(paired, credential);
    EXPECT_FALSE(pinned.say_hello());
    // The phone stops before it sends its hello. The peer still counts one hello, that of the
    // phone connected before, so the secret was not sent to a server with an unexpected
    // certificate.
    EXPECT_TRUE(pinned.socket.trust_rejected);
    EXPECT_EQ(peer->desktop().hellos().size(), 1);

    EXPECT_EQ(peer->target().certificate_sha256, other.certificate_sha256());
    Phone phone(peer->target(), credential);
    ASSERT_TRUE(phone.say_hello());
    EXPECT_TRUE(phone.next_of<Welcome_message>());
}

// Does not use the fixture, as that one always builds its peer with TLS. The last setting is what
// turns it off, and the phone is built from the bare URL, since there is no certificate to pin.
TEST(Desktop_peer_plain, serves_loopback_websockets_without_tls)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    Desktop_peer peer({ root.path(), {}, true });
    ASSERT_TRUE(peer.ready()) << peer.error().toStdString();
    EXPECT_EQ(peer.endpoint().scheme(), u"ws"_s);
    std::optional<Stored_client_credential> const credential = peer.issue_credential(phone_scope);
    ASSERT_TRUE(credential);
    Phone phone(peer.endpoint(), *credential);
    ASSERT_TRUE(phone.say_hello());
    ASSERT_TRUE(phone.next_of<Welcome_message>());
    EXPECT_TRUE(phone.snapshot());
    // The fixture does this in its TearDown, which this test does not have.
    testing::delete_deferred_objects();
}

// Checks two events by decoding them as the phone does: a replacement of the repository list and
// the name of the installation.
TEST_F(Desktop_peer_test, replaces_repositories_and_names_the_installation_as_a_desktop_does)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());

    // Repositories 3 and 4 differ from 1 and 2 in the snapshot, so the decoded list can only come
    // from the event.
    QJsonArray const records { desktop_repository_record(3), desktop_repository_record(4) };
    ASSERT_TRUE(connection->send_repositories(records, { true, u"Scanning"_s }));
    std::optional<Event_message> const replaced = phone->next_of<Event_message>();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name, u"repositories.replaced"_s);
    Repository_capability_decode_result const repositories =
        decode_repository_replacement_payload(replaced->payload, 3, u"payload"_s);
    ASSERT_TRUE(repositories.value) << repositories.error.message.toStdString();
    EXPECT_EQ(repositories.value->records, records);
    EXPECT_TRUE(repositories.value->loading);
    EXPECT_EQ(repositories.value->error, u"Scanning"_s);

    struct Case {
        QString name;
        QString profile_name;
    };
    for (Case const& c : { Case { u"Studio"_s, {} }, Case { u"Studio"_s, u"work"_s } }) {
        SCOPED_TRACE(c.profile_name.toStdString());
        ASSERT_TRUE(connection->send_installation_name(c.name, c.profile_name));
        std::optional<Event_message> const named = phone->next_of<Event_message>();
        ASSERT_TRUE(named);
        // Starts with a text that neither case uses. The first case has no profile name, so the
        // decoder must empty the variable, and a decoder that left it alone would be noticed.
        QString profile_name = u"unset"_s;
        EXPECT_EQ(decode_installation_name_payload(named->payload, &profile_name), c.name);
        EXPECT_EQ(profile_name, c.profile_name);
    }
}

// A canvas arrives in two steps, first the frame with its binary attachment and then the images as
// a run of chunks. Each step is decoded with the phone's code and compared with the sample it
// started from.
TEST_F(Desktop_peer_test, sends_canvas_frames_and_their_images_in_chunks)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());

    Terminal_canvas_event_payload const canvas =
        canvas_samples::sample_payload(canvas_samples::full_sample_frame());
    ASSERT_TRUE(connection->send_canvas_frame(canvas));
    std::optional<Event_message> const frame = phone->next_of<Event_message>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->name, u"session_log.terminal_canvas"_s);
    std::optional<Terminal_canvas_binary_payload> const attachment =
        decode_terminal_canvas_binary_payload(frame->binary_payload);
    ASSERT_TRUE(attachment);
    EXPECT_TRUE(attachment->row_coverage.isEmpty());
    Protocol_error error;
    // Needs both halves of the event: the JSON payload and the frame taken from the attachment.
    // Neither is compared alone, only the canvas that they give together.
    std::optional<Terminal_canvas_event_payload> const decoded =
        canvas_samples::decode_payload(frame->payload, attachment->frame, {}, &error);
    ASSERT_TRUE(decoded) << error.message.toStdString();
    EXPECT_EQ(*decoded, canvas);

    // Several chunks' worth of pixels, taken by the phone's assembler in order.
    Terminal_images const images = canvas_samples::rows_of_images(20, 2'000);
    // The token ties the chunks to this sending. An empty one means that nothing was sent, and the
    // assembler below could not be told what to wait for.
    QString const token = connection->send_images(images, canvas.frame.rows, canvas);
    ASSERT_FALSE(token.isEmpty());
    Terminal_images_assembler assembler;
    // The assembler is told session, generations, surface and token before the first chunk, since
    // it matches the chunks against them.
    assembler.expect(canvas.session_id, canvas.generation, canvas.runtime_generation,
        canvas.surface_id, token, {}, std::nullopt);
    int chunks = 0;
    // The assembler decides when the run is over, so the test does not need to know the number of
    // chunks. A chunk that is missing ends the test at the assertion instead of looping on.
    for (bool ended = false; !ended;) {
        std::optional<Event_message> const chunk = phone->next_of<Event_message>();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->name, u"session_log.terminal_canvas.images"_s);
        ended = assembler.accept(chunk->payload, chunk->binary_payload);
        ++chunks;
    }
    // With a single chunk the comparison below would not show that chunks are put together in
    // order.
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(assembler.images(canvas.frame.rows), images);
    EXPECT_EQ(phone->unread(), 0);
}

// Runs the pending deletions before the base class clears up its storage, so objects that still
// use the storage are gone by then.
class Desktop_peer_pairing : public corvantic::testing::Storage_test {
protected:
    void TearDown() override
    {
        testing::delete_deferred_objects();
        Storage_test::TearDown();
    }
};

// Here the credential is not issued directly but comes out of a complete pairing between the
// phone's pairing client and the peer. It is stored as pending, and the peer must accept it both
// from the pairing client and from an ordinary phone afterwards.
TEST_F(Desktop_peer_pairing, a_real_pairing_leaves_the_phone_a_pending_credential_it_welcomes)
{
    // The peer gets a directory of its own under the test's storage, separate from root(), where
    // the phone side keeps its credentials.
    Desktop_peer peer({ temporary_path(u"desktop"_s), {}, false });
    ASSERT_TRUE(peer.ready()) << peer.error().toStdString();
    Pairing_error error;
    std::optional<Pairing_bundle> const bundle =
        peer.desktop().open_pairing_window({ u"pairing.device_identity"_s, u"sessions.read"_s },
            std::nullopt, Pending_pairing_policy::keep_pending, &error);
    ASSERT_TRUE(bundle) << error.message.toStdString();

    Companion_pairing_client client;
    // Attached to the client before it starts, so that a result reported early is recorded too.
    testing::Pairing_client_record const record(client);
    ASSERT_TRUE(client.start(
        encode_pairing_bundle(*bundle), u"Pixel of Ada"_s, testing::phone_client_id, root(), {}));
    ASSERT_TRUE(record.wait_for_end());
    ASSERT_EQ(record.successes, 1)
        << (record.failures.isEmpty() ? std::string()
                                      : record.failures.first().detail.toStdString());

    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(testing::phone_client_id, root());
    // Pending without an active credential is the state in which a pairing leaves the phone. The
    // reference below points into this stored value, which therefore has to live until the end of
    // the test.
    ASSERT_TRUE(stored && stored->pending);
    EXPECT_FALSE(stored->active) << "the phone confirms the credential at its own first welcome";
    Stored_client_credential const& pending = stored->pending->credential;
    EXPECT_EQ(pending.endpoint, peer.endpoint());

    // The pairing client's confirmation came through the peer, which committed and welcomed it.
    Desktop_peer_connection* const confirmation = peer.wait_for_connection(1);
    // The first connection of the peer was made by the pairing client itself, not by a phone of
    // this test. Its hello carries the credential that was just stored, and authenticating it also
    // committed the pairing.
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(confirmation->authenticated());
    EXPECT_TRUE(confirmation->hello()->authentication.committed);
    EXPECT_TRUE(confirmation->welcomed());
    EXPECT_EQ(confirmation->hello()->hello.credential_id, pending.credential_id);

    // Makes the second connection, with a credential the desktop has already committed but the
    // phone still holds as pending.
    Phone phone(peer.target(), pending);
    ASSERT_TRUE(phone.say_hello());
    std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->installation_id, bundle->installation_id);
}

// The ledger accepts a mutation only at its next sequence and remembers what it applied. A replay
// gets its old answer without being applied again, and anything else is refused without moving the
// ledger. The rows run in order on one connection, and each depends on where the last one left the
// sequence.
TEST_F(Desktop_peer_test, numbers_mutations_in_a_ledger_per_instance)
{
    QJsonObject const accepted { { "state"_L1, u"accepted"_s } };
    peer->set_answer(
        u"workflows.dispatch"_s, { Desktop_operation_answer::Kind::result, accepted, {} });
    peer->welcome_script.next_mutation_sequence = 3;
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    EXPECT_EQ(connection->welcome().next_mutation_sequence, 3u);

    Desktop_mutation_script pending_limit;
    pending_limit.kind = Desktop_mutation_script::Kind::answer;
    pending_limit.error = { u"pending_limit"_s, u"Busy."_s };
    struct Case {
        char const* label;
        std::uint64_t sequence;
        std::optional<Desktop_mutation_script> script;
        QString code; // empty: ok with the answer
        std::uint64_t next;
    };
    // Starts at 3: the first row is applied and moves the ledger to 4, and sending 3 again repeats
    // the answer and leaves 4. Both 5 and 2 are mismatches, the latter because the ledger began at
    // 3 and never applied a 2. The scripted error uses the right number 4 but does not consume it,
    // so the last row can apply 4 and end at 5.
    Case const cases[] {
        { "at the next sequence", 3, {}, {}, 4 },
        { "a replay of it", 3, {}, {}, 4 },
        { "ahead of the ledger", 5, {}, u"mutation_sequence_mismatch"_s, 4 },
        { "behind, never applied", 2, {}, u"mutation_sequence_mismatch"_s, 4 },
        { "scripted, not applied", 4, pending_limit, u"pending_limit"_s, 4 },
        { "the next one", 4, {}, {}, 5 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.script) {
            // The script holds for one mutation: the next row sends the same operation and gets
            // the normal answer again.
            peer->script_mutation(u"workflows.dispatch"_s, *c.script);
        }
        QString const id = phone->request(u"workflows.dispatch"_s, {}, c.sequence);
        std::optional<Response_message> const response = phone->next_of<Response_message>();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->request_id, id);
        EXPECT_EQ(response->mutation_sequence, c.sequence);
        EXPECT_EQ(response->next_mutation_sequence, c.next);
        EXPECT_EQ(response->ok, c.code.isEmpty());
        if (c.code.isEmpty()) {
            EXPECT_EQ(response->result, accepted);
        } else {
            EXPECT_EQ(response->error ? response->error->code : QString(), c.code);
        }
        EXPECT_EQ(peer->next_mutation_sequence(), c.next);
    }
    // Four rows leave the count alone: the replay, the two mismatches and the scripted error.
    EXPECT_EQ(peer->applied_mutations(u"workflows.dispatch"_s), 2);

    // A new instance keeps a ledger of its own.
    peer->restart();
    // Begins at 1 again, although the welcome script still holds the 3 from above.
    EXPECT_EQ(peer->next_mutation_sequence(), 1u);
}

// A candidate is a second connection that said it wants to take over before it said hello. It must
// get a welcome with a stream of its own and the true state of the ledger, while the owner keeps
// its stream and nothing else is sent to the candidate.
TEST_F(Desktop_peer_test, welcomes_a_prepared_candidate_into_the_owners_stream_without_a_snapshot)
{
    QJsonObject const accepted { { "state"_L1, u"accepted"_s } };
    peer->set_answer(
        u"workflows.dispatch"_s, { Desktop_operation_answer::Kind::result, accepted, {} });
    peer->welcome_script.next_mutation_sequence = 3;
    // Counts the runs of the callback. The owner's hello is the only one expected to run it.
    int hellos_seen = 0;
    peer->after_hello = [&hellos_seen](Desktop_peer_connection&) { ++hellos_seen; };
    Desktop_peer_connection* owner = nullptr;
    std::unique_ptr<Phone> const owning = owner_phone(&owner);
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->candidate());
    EXPECT_EQ(peer->owner_stream_id(), owner->welcome().stream_id);
    // Moves the ledger from 3 to 4, so the candidate's welcome can be told apart from one that
    // merely repeats the scripted 3.
    QString const mutation = mutate(*owning);
    ASSERT_TRUE(owning->answer(mutation));

    std::unique_ptr<Phone> const phone = this->phone();
    QString const id = phone->handover(Handover_action::prepare);
    std::optional<Response_message> const prepared = phone->answer(id);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->ok);
    // An accepted prepare is answered with the same control, which tells the phone that the
    // desktop understood it.
    EXPECT_EQ(decode_handover_control(prepared->result),
        (Handover_control { Handover_action::prepare, std::nullopt }));
    ASSERT_TRUE(phone->say_hello());
    Desktop_peer_connection* const candidate = peer->wait_for_connection(2);
    ASSERT_TRUE(candidate);
    EXPECT_TRUE(candidate->candidate());
    EXPECT_FALSE(candidate->relay());
    EXPECT_TRUE(candidate->authenticated());
    std::optional<Welcome_message> const welcome = phone->next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->next_mutation_sequence, 4u) << "the ledger's true next sequence";
    EXPECT_EQ(welcome->instance_epoch, peer->instance_epoch());
    EXPECT_NE(welcome->stream_id, owner->welcome().stream_id);
    EXPECT_EQ(welcome->capability_versions.value(u"connection.ownership"_s), 1);
    EXPECT_EQ(*welcome, candidate->welcome());
    EXPECT_EQ(hellos_seen, 1) << "the candidate's hello does not run the script of reconnections";
    EXPECT_EQ(peer->owner_stream_id(), owner->welcome().stream_id);

    // The status comes next: no snapshot went out before it.
    std::optional<Handover_authority> const status = phone->authority(Handover_action::status);
    ASSERT_TRUE(status);
    // In order: the credential, the epoch, the owner's stream, the next sequence, whether the
    // owner is settled, and whether the handover is committed. The stream is the owner's and not
    // that of the connection which asked.
    Handover_authority const expected { credential.credential_id, peer->instance_epoch(),
        owner->welcome().stream_id, 4, true, false };
    EXPECT_EQ(*status, expected);
    EXPECT_EQ(peer->handover_requests(u"prepare"_s), 1);
    EXPECT_EQ(peer->handover_requests(u"status"_s), 1);
    EXPECT_EQ(peer->handover_requests(u"promote"_s), 0);
    // Lists the prepare and the status, so the prepare is kept although it came before the hello.
    // The hello itself is not listed as a request.
    ASSERT_EQ(candidate->requests().size(), 2) << "handover requests are listed as any other";
    EXPECT_EQ(candidate->requests().first().operation, u"connection.handover"_s);
}

// Settled means that the desktop owes the owner no answer. Each case sends one mutation with a
// different treatment, asks for the status through the candidate while it may still wait, then
// completes the answer and asks again.
TEST_F(Desktop_peer_test, reports_the_owners_stream_settled_only_while_no_mutation_waits)
{
    using Kind = Desktop_mutation_script::Kind;
    peer->set_answer(u"workflows.dispatch"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    struct Case {
        char const* label;
        Kind kind;
        bool always_settled;
        bool settled_while_waiting;
    };
    // An answer that was sent counts as settled even if the phone has not read it yet, as in the
    // first row. A held answer and one never given both leave the stream unsettled. The last row
    // scripts a desktop that reports settled in spite of a held answer.
    Case const cases[] = {
        { "answered at once", Kind::apply, false, true },
        { "answer held", Kind::hold, false, false },
        { "left unanswered", Kind::none, false, false },
        { "held, always settled", Kind::hold, true, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        peer->handover_script.always_settled = c.always_settled;
        Desktop_peer_connection* owner = nullptr;
        std::unique_ptr<Phone> const owning = owner_phone(&owner);
        Desktop_peer_connection* candidate = nullptr;
        std::unique_ptr<Phone> const phone = candidate_phone(&candidate);
        ASSERT_TRUE(owner && candidate);
        // Taken when both phones are connected but before the mutation, as the base for the
        // sequences checked at the end.
        std::uint64_t const before = peer->next_mutation_sequence();

        Desktop_mutation_script script;
        script.kind = c.kind;
        peer->script_mutation(u"workflows.dispatch"_s, script);
        QString const id = mutate(*owning);
        // The mutation and the status travel over different sockets, so their order of arrival is
        // not fixed. Without this wait the status could be answered before the mutation is there,
        // and report a settled stream.
        ASSERT_TRUE(owner->wait_for_requests(1));
        std::optional<Handover_authority> const waiting = phone->authority(Handover_action::status);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->settled, c.settled_while_waiting);
        EXPECT_EQ(peer->owner_settled(), c.settled_while_waiting);
        EXPECT_EQ(waiting->next_mutation_sequence, peer->next_mutation_sequence());

        // Once the phone has its answer the stream is settled.
        if (c.kind == Kind::hold) {
            ASSERT_TRUE(owner->release_held_answers());
        } else if (c.kind == Kind::none) {
            // For a mutation left unanswered the test writes the response itself. It names the
            // same sequence as the next one, because nothing was applied, and sending it is what
            // settles the stream.
            Response_message response;
            response.request_id = id;
            response.ok = true;
            response.mutation_sequence = before;
            response.next_mutation_sequence = before;
            ASSERT_TRUE(owner->send_response(response));
        }
        ASSERT_TRUE(owning->answer(id));
        std::optional<Handover_authority> const answered =
            phone->authority(Handover_action::status);
        ASSERT_TRUE(answered);
        EXPECT_TRUE(answered->settled);
        // A mutation that was applied or held moves the ledger by one in the end. One that the
        // desktop left to the test was never applied, so the number stays where it was.
        EXPECT_EQ(answered->next_mutation_sequence, before + (c.kind == Kind::none ? 0u : 1u));
        EXPECT_FALSE(answered->committed);
    }
}

// A promote commits only if it names the current owner and the ledger's next sequence while no
// mutation waits. A wrong owner is an error. A wrong sequence or an unsettled stream is answered
// ok but not committed, so the phone can look at the returned authority and try again.
TEST_F(Desktop_peer_test, promotes_the_candidate_only_for_the_current_owner_at_the_ledgers_next)
{
    using Kind = Desktop_mutation_script::Kind;
    peer->set_answer(u"workflows.dispatch"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    struct Case {
        char const* label;
        bool other_owner;
        std::int64_t sequence_offset; // in what status reports and the phone names
        bool held_mutation;
        bool snapshot_after_promote;
        QString error; // empty: ok
        bool committed;
    };
    // The offset shifts what the status reports, and the phone names that number back. With no
    // mutation applied yet the ledger stands at 1, so an offset of -1 makes the status say 0, and
    // the promote then names a sequence that does not match. Only the two rows without any
    // deviation commit.
    Case const cases[] = {
        { "committed", false, 0, false, true, {}, true },
        { "committed, no snapshot", false, 0, false, false, {}, true },
        { "another owner", true, 0, false, true, u"handover_stale_owner"_s, false },
        { "sequence one below", false, -1, false, true, {}, false },
        { "sequence one above", false, 1, false, true, {}, false },
        { "not settled", false, 0, true, true, {}, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        peer->handover_script.sequence_offset = c.sequence_offset;
        peer->handover_script.snapshot_after_promote = c.snapshot_after_promote;
        Desktop_peer_connection* owner = nullptr;
        std::unique_ptr<Phone> const owning = owner_phone(&owner);
        Desktop_peer_connection* candidate = nullptr;
        std::unique_ptr<Phone> const phone = candidate_phone(&candidate);
        ASSERT_TRUE(owner && candidate);
        QString const owner_stream = owner->welcome().stream_id;
        if (c.held_mutation) {
            Desktop_mutation_script hold;
            hold.kind = Kind::hold;
            peer->script_mutation(u"workflows.dispatch"_s, hold);
            // The answer is held, so the request is not waited for by its id. Waiting for its
            // arrival is enough, and it must have arrived before the status is asked for.
            mutate(*owning);
            ASSERT_TRUE(owner->wait_for_requests(1));
        }
        std::optional<Handover_authority> status = phone->authority(Handover_action::status);
        ASSERT_TRUE(status);
        if (c.other_owner)
            status->owner_stream_id = desktop_peer_identity(6, 97);

        std::optional<Response_message> const promoted =
            phone->answer(phone->handover(Handover_action::promote, status));
        ASSERT_TRUE(promoted);
        ASSERT_EQ(promoted->ok, c.error.isEmpty());
        // Only a commit moves the ownership. In the refused and uncommitted rows the old owner's
        // stream has to stay in place.
        EXPECT_EQ(
            peer->owner_stream_id(), c.committed ? candidate->welcome().stream_id : owner_stream);
        EXPECT_FALSE(owner->closed()) << "the old owner's connection is the phone's to close";
        if (!c.error.isEmpty()) {
            EXPECT_EQ(promoted->error ? promoted->error->code : QString(), c.error);
            // A refusal has no authority in its result, so there is nothing more to compare in
            // that row.
            continue;
        }
        std::optional<Handover_authority> const answered =
            decode_handover_authority(promoted->result);
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->committed, c.committed);
        EXPECT_EQ(
            answered->owner_stream_id, c.committed ? candidate->welcome().stream_id : owner_stream);
        EXPECT_EQ(answered->settled, !c.held_mutation);
        // The conversion turns -1 into the largest 64-bit value, and unsigned addition wraps
        // around: 1 plus that value gives 0. The sum is therefore right for a negative offset too.
        EXPECT_EQ(answered->next_mutation_sequence,
            peer->next_mutation_sequence() + std::uint64_t(c.sequence_offset));
        // A snapshot follows only a committed promote, and only if the script asks for it. It has
        // to be read here, as the status request below expects its answer to be the next message.
        if (c.committed && c.snapshot_after_promote) {
            std::optional<Logical_snapshot> const snapshot = phone->snapshot();
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(snapshot->stream_id, candidate->welcome().stream_id);
            EXPECT_EQ(snapshot->sessions, peer->state.sessions);
        }
        // Nothing else went out: the next message answers the next request.
        std::optional<Handover_authority> const after = phone->authority(Handover_action::status);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->committed, c.committed);
        if (c.held_mutation) {
            ASSERT_TRUE(owner->release_held_answers());
        }
    }
}

// Owner and candidate write into one ledger, and the peer's log shows which stream each entry came
// through. Sequences must run on without a gap or a repeat across the promote, and a phone that
// connects normally afterwards becomes the owner in turn.
TEST_F(Desktop_peer_test, after_a_promote_the_candidates_mutations_go_on_in_the_one_ledger)
{
    peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    // Without a snapshot after the promote, the next message is the answer to the next request,
    // also for the repeated promote.
    peer->handover_script.snapshot_after_promote = false;
    Desktop_peer_connection* owner = nullptr;
    std::unique_ptr<Phone> const owning = owner_phone(&owner);
    ASSERT_TRUE(owner);
    QJsonObject const first { { "kind"_L1, u"text"_s }, { "text"_L1, u"1"_s } };
    QJsonObject const second { { "kind"_L1, u"text"_s }, { "text"_L1, u"2"_s } };
    // Wraps one item into the arguments of a terminal input. The two items differ in their text,
    // so the applied input can be traced back to the phone that sent it.
    auto const input = [](QJsonObject const& item) {
        return QJsonObject { { "session_id"_L1, desktop_peer_identity(1, 1) },
            { "actions"_L1, QJsonArray { item } } };
    };
    ASSERT_TRUE(owning->answer(mutate(*owning, u"terminal.input"_s, input(first))));

    Desktop_peer_connection* candidate = nullptr;
    Welcome_message welcome;
    std::unique_ptr<Phone> const phone = candidate_phone(&candidate, &welcome);
    ASSERT_TRUE(candidate);
    // The owner's input took sequence 1, so the candidate is welcomed with 2.
    EXPECT_EQ(welcome.next_mutation_sequence, 2u);
    std::optional<Handover_authority> const status = phone->authority(Handover_action::status);
    ASSERT_TRUE(status && status->settled);
    std::optional<Handover_authority> const committed =
        phone->authority(Handover_action::promote, status);
    ASSERT_TRUE(committed && committed->committed);
    // Promoting the owner again repeats the answer; nothing else follows it.
    std::optional<Handover_authority> const again =
        phone->authority(Handover_action::promote, committed);
    ASSERT_TRUE(again);
    // A promote that names the candidate itself as owner finds the work already done. It must
    // return the same authority, so a phone that lost the first answer can ask again.
    EXPECT_EQ(*again, *committed);
    std::optional<Response_message> const applied =
        phone->answer(mutate(*phone, u"terminal.input"_s, input(second)));
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->ok);
    EXPECT_EQ(applied->mutation_sequence, 2u);
    EXPECT_EQ(applied->next_mutation_sequence, 3u);

    // Both phones are connected directly in this test, also the one whose stream has this name, so
    // the entry from the promoted phone must not be marked as relayed.
    QString const relay_stream = owner->welcome().stream_id;
    QString const local_stream = candidate->welcome().stream_id;
    QList<Desktop_applied_mutation> const log = peer->applied_mutation_log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].sequence, 1u);
    EXPECT_EQ(log[0].operation, u"terminal.input"_s);
    EXPECT_EQ(log[0].stream_id, relay_stream);
    EXPECT_EQ(log[1].sequence, 2u);
    EXPECT_EQ(log[1].stream_id, local_stream);
    EXPECT_FALSE(log[1].relay);
    // The mutation log has one entry per request, while this list has one per item inside the
    // "actions" array. Each item keeps the sequence and the stream of its request.
    QList<Desktop_applied_input> const items = peer->applied_input();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].item, first);
    EXPECT_EQ(items[0].stream_id, relay_stream);
    EXPECT_EQ(items[1].item, second);
    EXPECT_EQ(items[1].sequence, 2u);
    EXPECT_EQ(items[1].stream_id, local_stream);
    EXPECT_FALSE(items[1].relay);

    // A later normal welcome takes the ownership back, with the true sequence.
    Desktop_peer_connection* reconnection = nullptr;
    // No prepare goes before this hello, so the phone is welcomed as owner and not as candidate.
    // Two mutations were applied by now, which makes 3 the next sequence.
    std::unique_ptr<Phone> const reconnected = welcomed_phone(&reconnection);
    ASSERT_TRUE(reconnection);
    EXPECT_EQ(reconnection->welcome().next_mutation_sequence, 3u);
    EXPECT_EQ(peer->owner_stream_id(), reconnection->welcome().stream_id);
}

// Handover requests are tied to the state of their connection: prepare comes before the hello,
// status and promote come only after the hello of a prepared candidate. Anything else is refused
// as an invalid message, and a refusal neither closes the connection nor moves the ownership.
TEST_F(Desktop_peer_test, refuses_handover_requests_that_do_not_fit_the_connection)
{
    // Has an action that exists, but it is not accepted as a complete control. The row that uses
    // it shows that such a request does not make the connection a candidate.
    QJsonObject const undecodable { { "action"_L1, u"prepare"_s } };
    QJsonObject const status = encode_handover_control({ Handover_action::status, std::nullopt });
    Desktop_peer_connection* owner = nullptr;
    std::unique_ptr<Phone> const owning = owner_phone(&owner);
    ASSERT_TRUE(owner);
    // Carries the real owner, epoch and sequence as they stand here, so that the promotes before
    // any later hello are refused for the state of their connection and not for what they name.
    Handover_authority const named { credential.credential_id, peer->instance_epoch(),
        owner->welcome().stream_id, peer->next_mutation_sequence(), true, false };
    QJsonObject const promote = encode_handover_control({ Handover_action::promote, named });
    QJsonObject const prepare = encode_handover_control({ Handover_action::prepare, std::nullopt });
    struct Case {
        char const* label;
        bool prepared_first; // a prepare went before
        bool after_hello; // the request follows a normal hello
        QJsonObject arguments;
        bool candidate;
    };
    // The first five rows send no hello at all, and two of them are candidates because a prepare
    // went through before. The last three follow a normal hello, which makes the connection an
    // owner that can no longer become a candidate.
    Case const cases[] = {
        { "not a handover control", false, false, undecodable, false },
        { "status before any prepare", false, false, status, false },
        { "promote before any prepare", false, false, promote, false },
        { "status before the candidate's hello", true, false, status, true },
        { "promote before the candidate's hello", true, false, promote, true },
        { "status on an owner", false, true, status, false },
        { "promote on an owner", false, true, promote, false },
        { "prepare after the hello", false, true, prepare, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> const phone = this->phone();
        if (c.after_hello) {
            ASSERT_TRUE(phone->say_hello());
            ASSERT_TRUE(phone->next_of<Welcome_message>());
            // The snapshot is read so that the refusal is the next message.
            ASSERT_TRUE(phone->snapshot());
        }
        if (c.prepared_first) {
            ASSERT_TRUE(phone->answer(phone->handover(Handover_action::prepare)));
        }
        // Taken after the hello, because a normal welcome has already made this phone's stream the
        // owner. The comparison below then covers the refused request alone.
        QString const owner_stream = peer->owner_stream_id();
        std::optional<Response_message> const refused = phone->answer(phone->handover(c.arguments));
        ASSERT_TRUE(refused);
        EXPECT_EQ(peer->owner_stream_id(), owner_stream);
        EXPECT_FALSE(refused->ok);
        EXPECT_EQ(refused->error ? refused->error->code : QString(), u"invalid_message"_s);
        ASSERT_TRUE(testing::run_until([&] { return peer->connections().size() >= number; }));
        EXPECT_EQ(peer->connections().at(number - 1)->candidate(), c.candidate);
        EXPECT_FALSE(peer->connections().at(number - 1)->closed());
    }
}

// Replaces the desktop's rule for one handover action by a set answer, or by none, in which case
// the test has to respond. The steps before that action still follow the normal rule, so each case
// resets the script and fills in a single slot.
TEST_F(Desktop_peer_test, answers_handover_actions_as_scripted_or_leaves_them_to_the_test)
{
    using Kind = Desktop_operation_answer::Kind;
    using Slot = std::optional<Desktop_operation_answer> Desktop_handover_script::*;
    QJsonObject const odd { { "odd"_L1, true } };
    Response_error const busy { u"busy"_s, u"Not now."_s };
    struct Case {
        char const* label;
        Handover_action action;
        Slot slot;
        Desktop_operation_answer answer;
    };
    // The slot is a pointer to one member of the handover script. It lets a row say which action
    // it replaces, and the loop assigns the answer through it without a switch.
    Case const cases[] = {
        { "prepare refused", Handover_action::prepare, &Desktop_handover_script::prepare,
            { Kind::error, {}, busy } },
        { "status with another result", Handover_action::status, &Desktop_handover_script::status,
            { Kind::result, odd, {} } },
        { "status left unanswered", Handover_action::status, &Desktop_handover_script::status,
            { Kind::none, {}, {} } },
        { "promote refused", Handover_action::promote, &Desktop_handover_script::promote,
            { Kind::error, {}, busy } },
        { "promote left unanswered", Handover_action::promote, &Desktop_handover_script::promote,
            { Kind::none, {}, {} } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        peer->handover_script = {};
        peer->handover_script.*c.slot = c.answer;
        Desktop_peer_connection* owner = nullptr;
        std::unique_ptr<Phone> const owning = owner_phone(&owner);
        ASSERT_TRUE(owner);
        QString const owner_stream = owner->welcome().stream_id;
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> const phone = this->phone();
        QString id = phone->handover(Handover_action::prepare);
        // For a refused prepare the request just sent is the one under test, so its answer must
        // not be read here. For the other actions the prepare and the hello are completed first,
        // and the id is replaced by that of the action.
        if (c.action != Handover_action::prepare) {
            ASSERT_TRUE(phone->answer(id));
            ASSERT_TRUE(phone->say_hello());
            ASSERT_TRUE(phone->next_of<Welcome_message>());
            Handover_authority const named { credential.credential_id, peer->instance_epoch(),
                owner_stream, peer->next_mutation_sequence(), true, false };
            // Only a promote names an authority; a status asks for it and sends none.
            id = phone->handover(c.action,
                c.action == Handover_action::promote ? std::optional(named) : std::nullopt);
        }
        Desktop_peer_connection* const candidate = peer->connections().value(number - 1);
        ASSERT_TRUE(candidate);
        // A prepare case has one request. The others have the prepare and the action itself.
        qsizetype const handovers = c.action == Handover_action::prepare ? 1 : 2;
        ASSERT_TRUE(candidate->wait_for_requests(handovers));
        // A connection counts as a candidate from its prepare on, even when the script refuses
        // that prepare.
        EXPECT_TRUE(candidate->candidate());
        if (c.answer.kind == Kind::none) {
            // A later request is answered by the desktop's own rule, and first.
            std::optional<Response_message> const later =
                phone->answer(phone->handover(Handover_action::prepare));
            ASSERT_TRUE(later);
            EXPECT_FALSE(later->ok);
            EXPECT_EQ(phone->unread(), 0);
            Response_message response;
            response.request_id = id;
            response.ok = true;
            response.result = odd;
            // Sends exactly what the test wrote. For a promote this does not carry out the
            // handover, as the check of the owner at the end of the loop shows.
            ASSERT_TRUE(candidate->send_response(response));
            std::optional<Response_message> const late = phone->answer(id);
            ASSERT_TRUE(late);
            EXPECT_EQ(late->result, odd);
        } else {
            std::optional<Response_message> const answered = phone->answer(id);
            ASSERT_TRUE(answered);
            EXPECT_EQ(answered->ok, c.answer.kind == Kind::result);
            if (c.answer.kind == Kind::result)
                EXPECT_EQ(answered->result, c.answer.result);
            else
                EXPECT_EQ(answered->error, c.answer.error);
        }
        if (c.action == Handover_action::promote) {
            EXPECT_EQ(peer->owner_stream_id(), owner_stream) << "a scripted promote moves nothing";
        }
    }
}

// The case a phone meets in use: connected through the relay first, then found by a direct
// connection that takes over. Both routes lead to the same peer, so the sequence, the epoch and
// the logs must continue across the change.
TEST_F(Desktop_peer_test, hands_a_relay_connection_over_to_a_local_candidate_in_one_ledger)
{
    testing::Tls_test_chain const chain = testing::make_tls_test_chain();
    testing::Relay_service_stand_in relay(chain);
    ASSERT_TRUE(relay.listening());
    // Has to come before the relay phone is built, since that one reads the relay settings of the
    // peer in its constructor.
    ASSERT_TRUE(peer->serve_relay(relay, relay.url(), chain.authority));
    peer->set_answer(u"terminal.input"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    auto const input = [](int n) {
        return QJsonObject { { "session_id"_L1, desktop_peer_identity(1, 1) },
            { "actions"_L1,
                QJsonArray { QJsonObject {
                    { "kind"_L1, u"text"_s }, { "text"_L1, QString::number(n) } } } } };
    };

    // This phone uses the fixture's credential, as the direct phone does later. The peer can
    // therefore treat the two as one client that changes its route.
    Relay_phone relayed(*peer, relay, chain.authority);
    ASSERT_TRUE(relayed.wait_until_ready());
    Connection_attempt const attempt { desktop_peer_identity(2, 95), 1, Connection_intent::connect,
        {} };
    ASSERT_TRUE(relayed.send(Companion_message(phone_hello(credential, attempt))));
    Desktop_peer_connection* const owner = peer->wait_for_connection(1);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->relay());
    EXPECT_FALSE(owner->candidate());
    std::optional<Welcome_message> const welcome = relayed.next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    ASSERT_TRUE(relayed.snapshot());
    EXPECT_EQ(peer->owner_stream_id(), welcome->stream_id);
    // Built by hand, because the relay phone can only send complete messages. The sequence is the
    // one its welcome named, so the input is applied at once.
    Request_message typed;
    typed.request_id = desktop_peer_identity(1, 95);
    typed.operation = u"terminal.input"_s;
    typed.arguments = input(1);
    typed.mutation_sequence = welcome->next_mutation_sequence;
    ASSERT_TRUE(relayed.send(Companion_message(typed)));
    std::optional<Response_message> const over_relay = relayed.next_of<Response_message>();
    ASSERT_TRUE(over_relay && over_relay->ok);

    Desktop_peer_connection* candidate = nullptr;
    Welcome_message local;
    std::unique_ptr<Phone> const phone = candidate_phone(&candidate, &local);
    ASSERT_TRUE(candidate);
    EXPECT_FALSE(candidate->relay());
    // The input sent over the relay has used one sequence, and the direct phone must be told so in
    // its welcome.
    EXPECT_EQ(local.next_mutation_sequence, welcome->next_mutation_sequence + 1);
    EXPECT_EQ(local.instance_epoch, welcome->instance_epoch);
    std::optional<Handover_authority> const status = phone->authority(Handover_action::status);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->owner_stream_id, welcome->stream_id);
    EXPECT_TRUE(status->settled);
    std::optional<Handover_authority> const committed =
        phone->authority(Handover_action::promote, status);
    ASSERT_TRUE(committed && committed->committed);
    EXPECT_EQ(committed->owner_stream_id, local.stream_id);
    // The handover script is left at its defaults here, and with them a committed promote is
    // followed by a snapshot. It is read before the input, whose answer would otherwise not be the
    // next message.
    ASSERT_TRUE(phone->snapshot());
    ASSERT_TRUE(phone->answer(mutate(*phone, u"terminal.input"_s, input(2))));
    // The peer leaves the relay connection open after the promote.
    EXPECT_FALSE(owner->closed());

    QList<Desktop_applied_mutation> const log = peer->applied_mutation_log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_EQ(log[0].sequence, welcome->next_mutation_sequence);
    EXPECT_EQ(log[0].stream_id, welcome->stream_id);
    // The flag is stored with each entry, so the log still shows the route after the ownership has
    // moved on.
    EXPECT_TRUE(log[0].relay);
    EXPECT_EQ(log[1].sequence, welcome->next_mutation_sequence + 1);
    EXPECT_EQ(log[1].stream_id, local.stream_id);
    EXPECT_FALSE(log[1].relay);
    QList<Desktop_applied_input> const items = peer->applied_input();
    ASSERT_EQ(items.size(), 2);
    EXPECT_TRUE(items[0].relay);
    EXPECT_EQ(items[0].item.value("text"_L1), u"1"_s);
    EXPECT_FALSE(items[1].relay);
    EXPECT_EQ(items[1].item.value("text"_L1), u"2"_s);
    peer->stop_relay();
}

// Leaves the promote open for a while, as a slow desktop would, and then has it answered by the
// desktop's own rule. This differs from sending a hand-written response, which moves nothing: here
// the handover is really carried out.
TEST_F(Desktop_peer_test, a_promote_left_to_the_test_commits_once_answered_as_the_desktop_does)
{
    peer->handover_script.promote =
        Desktop_operation_answer { Desktop_operation_answer::Kind::none, {}, {} };
    Desktop_peer_connection* owner = nullptr;
    std::unique_ptr<Phone> const owning = owner_phone(&owner);
    Desktop_peer_connection* candidate = nullptr;
    std::unique_ptr<Phone> const phone = candidate_phone(&candidate);
    ASSERT_TRUE(owner && candidate);
    std::optional<Handover_authority> const status = phone->authority(Handover_action::status);
    ASSERT_TRUE(status);
    QString const id = phone->handover(Handover_action::promote, status);
    ASSERT_TRUE(candidate->wait_for_requests(2));
    // Meanwhile the owner's stream goes on.
    ASSERT_TRUE(owner->send_event(u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray {} } }));
    ASSERT_TRUE(owning->next_of<Event_message>());
    // As long as the promote is unanswered the old owner stays in charge and still receives
    // events, and the candidate gets nothing.
    EXPECT_EQ(peer->owner_stream_id(), owner->welcome().stream_id);
    EXPECT_EQ(phone->unread(), 0);

    ASSERT_TRUE(candidate->answer_handover(candidate->requests().last()));
    std::optional<Response_message> const answered = phone->answer(id);
    ASSERT_TRUE(answered && answered->ok);
    std::optional<Handover_authority> const committed = decode_handover_authority(answered->result);
    ASSERT_TRUE(committed);
    EXPECT_TRUE(committed->committed);
    // The answer and the change of owner belong together, and the snapshot read next comes after
    // both, just as with a promote answered at once.
    EXPECT_EQ(peer->owner_stream_id(), candidate->welcome().stream_id);
    EXPECT_TRUE(phone->snapshot());
}

} // namespace
} // namespace corvantic::companion::test
