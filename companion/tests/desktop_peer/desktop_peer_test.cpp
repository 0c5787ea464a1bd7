// The scripted desktop peer over real loopback sockets, with the phone's own websocket, decoder
// and snapshot accumulator on the other end.
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/protocol/snapshot_accumulator.h"
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "companion/protocol/vocabularies.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/pairing/pairing_phone_side.h"

#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace corvantic::companion::test {
namespace {

using namespace Qt::StringLiterals;

QSet<QString> const phone_scope { u"sessions.read"_s, u"repositories.read"_s };

Capability_version_offers phone_offers()
{
    return { { u"connection.ownership"_s, { 1 } }, { u"sessions.read"_s, { 1 } },
        { u"repositories.read"_s, { 1, 2, 3 } }, { u"usage.read"_s, { 3 } } };
}

// A phone holding a credential of the peer, on its own pinned websocket.
class Phone {
public:
    Phone(Companion_websocket_target const& target, Stored_client_credential credential)
        : m_credential(std::move(credential))
        , socket(target, false)
    {
    }

    [[nodiscard]] Hello_message hello() const
    {
        Hello_message hello;
        hello.installation_id = m_credential.installation_id;
        hello.client_id = testing::desktop_installation_id;
        hello.credential_id = m_credential.credential_id;
        hello.credential = m_credential.credential;
        hello.capability_versions = phone_offers();
        hello.connection_attempt = attempt;
        return hello;
    }
    [[nodiscard]] bool say_hello(std::optional<Hello_message> const& message = std::nullopt)
    {
        Protocol_error error;
        return socket.connect_and_send(
            encode_message(Companion_message(message.value_or(hello())), &error));
    }
    // The next message the desktop sent, decoded as the phone does.
    [[nodiscard]] std::optional<Decode_result> next()
    {
        if (!socket.wait_for_messages(m_read + 1))
            return std::nullopt;
        return decode_message(socket.messages.at(m_read++), Message_size_class::large);
    }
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
    [[nodiscard]] qsizetype unread() const { return socket.messages.size() - m_read; }

    Connection_attempt attempt { QUuid::createUuid().toString(QUuid::WithoutBraces), 4,
        Connection_intent::connect, {} };

private:
    Stored_client_credential m_credential;
    qsizetype m_read = 0;

public:
    Phone_socket socket;
};

class Desktop_peer_test : public ::testing::Test {
protected:
    void SetUp() override
    {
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
    void TearDown() override { testing::delete_deferred_objects(); }

    [[nodiscard]] std::unique_ptr<Phone> phone() const
    {
        return std::make_unique<Phone>(peer->target(), credential);
    }
    // A phone past its hello and the welcome, the snapshot waiting unread.
    [[nodiscard]] std::unique_ptr<Phone> welcomed_phone(Desktop_peer_connection** connection)
    {
        qsizetype const number = peer->connections().size() + 1;
        std::unique_ptr<Phone> phone = this->phone();
        EXPECT_TRUE(phone->say_hello());
        *connection = peer->wait_for_connection(number);
        EXPECT_TRUE(phone->next_of<Welcome_message>());
        return phone;
    }

    std::unique_ptr<Desktop_peer> peer;
    Stored_client_credential credential;

private:
    QTemporaryDir m_root;
};

TEST_F(Desktop_peer_test, authenticates_the_hello_and_welcomes_it_with_a_selection_from_the_offer)
{
    peer->welcome_script.next_mutation_sequence = 17;
    peer->welcome_script.stream_id = desktop_peer_identity(5, 7);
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
    Capability_version_selection const expected { { u"connection.ownership"_s, 1 },
        { u"sessions.read"_s, 1 }, { u"repositories.read"_s, 3 } };
    EXPECT_EQ(welcome->capability_versions, expected) << "what is not granted is not selected";
    EXPECT_TRUE(capability_selection_matches_offer(phone_offers(), welcome->capability_versions));
    EXPECT_EQ(*welcome, connection->welcome());
}

TEST_F(Desktop_peer_test, refuses_hellos_the_authority_does_not_accept_with_the_desktops_reasons)
{
    QString error;
    std::optional<Stored_client_credential> const revoked =
        peer->issue_credential(phone_scope, {}, &error);
    ASSERT_TRUE(revoked) << error.toStdString();
    Pairing_error refusal;
    ASSERT_TRUE(peer->desktop().authority().revoke_device(revoked->credential_id, &refusal));
    Stored_client_credential wrong_secret = credential;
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
        qsizetype const before = peer->connections().size();
        Phone phone(peer->target(), c.credential);
        ASSERT_TRUE(phone.say_hello());
        Desktop_peer_connection* const connection = peer->wait_for_connection(before + 1);
        ASSERT_TRUE(connection);
        EXPECT_FALSE(connection->authenticated());
        ASSERT_TRUE(phone.socket.wait_for_disconnection());
        EXPECT_EQ(phone.socket.socket.close_reason(), c.reason);
        EXPECT_EQ(phone.unread(), 0) << "nothing is sent to a refused hello";
    }
    EXPECT_EQ(peer->desktop().hellos().size(), 2) << "refused hellos are recorded as well";
}

TEST_F(Desktop_peer_test, sends_the_state_as_one_snapshot_in_parts_of_the_chosen_sizes)
{
    peer->state = desktop_peer_sample_state(5);
    struct Case {
        char const* label;
        std::array<qsizetype, 4> split;
        qsizetype parts;
    };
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
        EXPECT_EQ(snapshot->repositories.isEmpty(), !ignore_selection);
        EXPECT_EQ(snapshot->accounts.isEmpty(), !ignore_selection);
        EXPECT_EQ(snapshot->repositories_capability.has_value(), ignore_selection);
        EXPECT_EQ(snapshot->accounts_capability.has_value(), ignore_selection);
    }
}

TEST_F(Desktop_peer_test, holds_snapshot_parts_back_or_sends_one_of_another_epoch)
{
    peer->welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
    peer->welcome_script.snapshot_script.pause_at_part = 2;
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->socket.wait_for_messages(3));
    EXPECT_EQ(phone->unread(), 2);
    EXPECT_EQ(connection->held_parts(), 4);
    ASSERT_TRUE(connection->send_held_parts());
    std::optional<Logical_snapshot> const snapshot = phone->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sessions, peer->state.sessions);

    peer->welcome_script.snapshot_script = {};
    peer->welcome_script.snapshot_script.split = { 1, 0, 0, 0 };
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

TEST_F(Desktop_peer_test, answers_a_hello_with_the_scripted_fault)
{
    peer->welcome_script.snapshot = false;
    struct Case {
        char const* label;
        Desktop_welcome_script script;
        std::function<void(Phone&, Desktop_peer_connection&)> check;
    };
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
                EXPECT_TRUE(welcome->capability_versions.contains(u"sessions.read"_s));
            } },
        { "another kind", script(Desktop_welcome_fault::other_kind),
            [](Phone& phone, Desktop_peer_connection& connection) {
                std::optional<Event_message> const event = phone.next_of<Event_message>();
                ASSERT_TRUE(event);
                EXPECT_EQ(event->stream_id, connection.welcome().stream_id);
                EXPECT_FALSE(connection.welcomed());
            } },
        { "silence", script(Desktop_welcome_fault::silence),
            [](Phone& phone, Desktop_peer_connection& connection) {
                // A request after the hello is answered, so the silence is not a lost message.
                Request_message request;
                request.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                request.operation = u"usage.activity.read"_s;
                ASSERT_TRUE(phone.socket.socket.send_text_message(
                    QString::fromUtf8(encode_message(Companion_message(request), nullptr))));
                ASSERT_TRUE(connection.wait_for_requests(1));
                std::optional<Response_message> const response = phone.next_of<Response_message>();
                ASSERT_TRUE(response);
                EXPECT_EQ(response->request_id, request.request_id);
                EXPECT_FALSE(connection.welcomed());
            } },
    };
    peer->set_answer(u"usage.activity.read"_s, { Desktop_operation_answer::Kind::result, {}, {} });
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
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

TEST_F(Desktop_peer_test, numbers_events_by_itself_unless_told_otherwise)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
    QJsonObject const upserted { { "sessions"_L1, QJsonArray { desktop_session_record(7) } } };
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
        EXPECT_EQ(event->stream_id == connection->welcome().stream_id, c.own_stream);
        EXPECT_EQ(event->instance_epoch == peer->instance_epoch(), c.own_epoch);
        EXPECT_EQ(event->payload, upserted);
    }
}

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
    EXPECT_TRUE(phone->socket.messages.last().startsWith("CCBE"));
    EXPECT_EQ(event->binary_payload, attachment);
    EXPECT_EQ(event->payload, payload);
}

TEST_F(Desktop_peer_test, closes_with_any_reason_and_restarts_under_a_new_epoch)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    connection->close(u"connection_displaced"_s);
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    EXPECT_EQ(phone->socket.socket.close_reason(), u"connection_displaced"_s);
    ASSERT_TRUE(connection->wait_for_close());

    phone = welcomed_phone(&connection);

    ASSERT_TRUE(connection);
    QString const first_epoch = peer->instance_epoch();
    peer->restart();
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    EXPECT_EQ(phone->socket.socket.close_reason(), u"server_shutdown"_s);
    EXPECT_NE(peer->instance_epoch(), first_epoch);

    phone = this->phone();
    ASSERT_TRUE(phone->say_hello());
    std::optional<Welcome_message> const welcome = phone->next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->instance_epoch, peer->instance_epoch());
}

} // namespace
} // namespace corvantic::companion::test
