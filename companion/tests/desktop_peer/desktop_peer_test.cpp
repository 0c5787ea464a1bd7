// The scripted desktop peer over real loopback sockets, with the phone's own websocket, decoder
// and snapshot accumulator on the other end.
#include "companion/base/secure_bytes.h"
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_images_assembler.h"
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
    Phone(QUrl const& loopback, Stored_client_credential credential)
        : m_credential(std::move(credential))
        , socket(loopback)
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
    // Sends a request and gives its id.
    QString request(QString const& operation, QJsonObject const& arguments = {},
        std::optional<std::uint64_t> mutation_sequence = std::nullopt)
    {
        Request_message request;
        request.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        request.operation = operation;
        request.arguments = arguments;
        request.mutation_sequence = mutation_sequence;
        QByteArray const bytes = encode_message(Companion_message(request), nullptr);
        EXPECT_EQ(socket.socket.send_text_message(QString::fromUtf8(bytes)), bytes.size());
        return request.request_id;
    }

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
                QString const id = phone.request(u"usage.activity.read"_s);
                ASSERT_TRUE(connection.wait_for_requests(1));
                std::optional<Response_message> const response = phone.next_of<Response_message>();
                ASSERT_TRUE(response);
                EXPECT_EQ(response->request_id, id);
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

    peer->restart(desktop_peer_identity(4, 96));
    ASSERT_TRUE(phone->socket.wait_for_disconnection());
    phone = this->phone();
    ASSERT_TRUE(phone->say_hello());
    std::optional<Welcome_message> const chosen = phone->next_of<Welcome_message>();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->instance_epoch, desktop_peer_identity(4, 96));
}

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
    EXPECT_EQ(authenticated, QList<bool>({ true, true, false }));
}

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
        received += 2;
        ASSERT_TRUE(connection->wait_for_requests(received));
        EXPECT_EQ(connection->requests().last().operation, c.operation);
        EXPECT_EQ(connection->requests().last().arguments, c.arguments);
        std::optional<Response_message> const response = phone->next_of<Response_message>();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->request_id, id);
        c.check(*response);
    }
    EXPECT_EQ(phone->unread(), 0);
}

TEST_F(Desktop_peer_test, proves_ownership_notices_for_the_hellos_attempt)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());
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
    phone->socket.socket.set_maximum_incoming_frame_bytes(quint64(96) << 20);
    ASSERT_TRUE(connection->send_oversized());
    std::optional<Decode_result> const refused = phone->next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(
        phone->socket.messages.last().size(), maximum_message_bytes(Message_size_class::large) + 1);
    EXPECT_EQ(refused->error.code, Protocol_error_code::message_too_large);
}

TEST_F(Desktop_peer_test, a_forwarder_in_between_stalls_cuts_and_takes_the_next_connection)
{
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
    phone->socket.socket.ping("barrier-1");
    ASSERT_TRUE(first->send_event(u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray {} } }));
    phone->request(u"sessions.attention.read"_s);
    ASSERT_TRUE(first->wait_for_requests(1));
    EXPECT_TRUE(phone->socket.pongs.isEmpty());
    EXPECT_EQ(phone->unread(), 0);
    EXPECT_FALSE(first->closed());
    EXPECT_FALSE(phone->socket.disconnected);

    pipe.resume();
    ASSERT_TRUE(testing::run_until([&] { return !phone->socket.pongs.isEmpty(); }));
    EXPECT_EQ(phone->socket.pongs, QList<QByteArray> { "barrier-1" });
    ASSERT_TRUE(phone->next_of<Event_message>());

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
    EXPECT_EQ(pipe.connections(), 2);
}

TEST_F(Desktop_peer_test, serves_another_certificate_that_the_pinned_phone_rejects)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const connected = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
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
    EXPECT_TRUE(pinned.socket.trust_rejected);
    EXPECT_EQ(peer->desktop().hellos().size(), 1);

    EXPECT_EQ(peer->target().certificate_sha256, other.certificate_sha256());
    Phone phone(peer->target(), credential);
    ASSERT_TRUE(phone.say_hello());
    EXPECT_TRUE(phone.next_of<Welcome_message>());
}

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
    testing::delete_deferred_objects();
}

TEST_F(Desktop_peer_test, replaces_repositories_and_names_the_installation_as_a_desktop_does)
{
    Desktop_peer_connection* connection = nullptr;
    std::unique_ptr<Phone> const phone = welcomed_phone(&connection);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(phone->snapshot());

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
        QString profile_name = u"unset"_s;
        EXPECT_EQ(decode_installation_name_payload(named->payload, &profile_name), c.name);
        EXPECT_EQ(profile_name, c.profile_name);
    }
}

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
    std::optional<Terminal_canvas_event_payload> const decoded =
        canvas_samples::decode_payload(frame->payload, attachment->frame, {}, &error);
    ASSERT_TRUE(decoded) << error.message.toStdString();
    EXPECT_EQ(*decoded, canvas);

    // Several chunks' worth of pixels, taken by the phone's assembler in order.
    Terminal_images const images = canvas_samples::rows_of_images(20, 2'000);
    QString const token = connection->send_images(images, canvas.frame.rows, canvas);
    ASSERT_FALSE(token.isEmpty());
    Terminal_images_assembler assembler;
    assembler.expect(canvas.session_id, canvas.generation, canvas.runtime_generation,
        canvas.surface_id, token, {}, std::nullopt);
    int chunks = 0;
    for (bool ended = false; !ended;) {
        std::optional<Event_message> const chunk = phone->next_of<Event_message>();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->name, u"session_log.terminal_canvas.images"_s);
        ended = assembler.accept(chunk->payload, chunk->binary_payload);
        ++chunks;
    }
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(assembler.images(canvas.frame.rows), images);
    EXPECT_EQ(phone->unread(), 0);
}

class Desktop_peer_pairing : public corvantic::testing::Storage_test {
protected:
    void TearDown() override
    {
        testing::delete_deferred_objects();
        Storage_test::TearDown();
    }
};

TEST_F(Desktop_peer_pairing, a_real_pairing_leaves_the_phone_a_pending_credential_it_welcomes)
{
    Desktop_peer peer({ temporary_path(u"desktop"_s), {}, false });
    ASSERT_TRUE(peer.ready()) << peer.error().toStdString();
    Pairing_error error;
    std::optional<Pairing_bundle> const bundle =
        peer.desktop().open_pairing_window({ u"pairing.device_identity"_s, u"sessions.read"_s },
            std::nullopt, Pending_pairing_policy::keep_pending, &error);
    ASSERT_TRUE(bundle) << error.message.toStdString();

    Companion_pairing_client client;
    testing::Pairing_client_record const record(client);
    ASSERT_TRUE(client.start(
        encode_pairing_bundle(*bundle), u"Pixel of Ada"_s, testing::phone_client_id, root(), {}));
    ASSERT_TRUE(record.wait_for_end());
    ASSERT_EQ(record.successes, 1)
        << (record.failures.isEmpty() ? std::string()
                                      : record.failures.first().detail.toStdString());

    std::optional<Stored_client_credentials> const stored =
        read_stored_client_credentials(testing::phone_client_id, root());
    ASSERT_TRUE(stored && stored->pending);
    EXPECT_FALSE(stored->active) << "the phone confirms the credential at its own first welcome";
    Stored_client_credential const& pending = stored->pending->credential;
    EXPECT_EQ(pending.endpoint, peer.endpoint());

    // The pairing client's confirmation came through the peer, which committed and welcomed it.
    Desktop_peer_connection* const confirmation = peer.wait_for_connection(1);
    ASSERT_TRUE(confirmation);
    EXPECT_TRUE(confirmation->authenticated());
    EXPECT_TRUE(confirmation->hello()->authentication.committed);
    EXPECT_TRUE(confirmation->welcomed());
    EXPECT_EQ(confirmation->hello()->hello.credential_id, pending.credential_id);

    Phone phone(peer.target(), pending);
    ASSERT_TRUE(phone.say_hello());
    std::optional<Welcome_message> const welcome = phone.next_of<Welcome_message>();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->installation_id, bundle->installation_id);
}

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
    EXPECT_EQ(peer->applied_mutations(u"workflows.dispatch"_s), 2);

    // A new instance keeps a ledger of its own.
    peer->restart();
    EXPECT_EQ(peer->next_mutation_sequence(), 1u);
}

} // namespace
} // namespace corvantic::companion::test
