// Follows, reads and events of the mirrored state over a real pinned websocket to the scripted
// desktop peer: session and repository follows, the live canvas with its images, accounts and
// launchers, usage and attention answers, and the faults among them that close the link.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "companion/tests/protocol/repository/repository_test_support.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Response_message;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using Access = Transport_test_access;
namespace canvas = corvantic::companion::canvas_samples;

QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"sessions.launch"_s,
    u"terminal.input"_s, u"repository_detail.read"_s };

// The sessions of the peer's state: the first lists "session_log.read", the second does not.
QString const followed_session = desktop_peer_identity(1, 1);
QString const silent_session = desktop_peer_identity(2, 1);

class Transport_follow : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // A desktop and a phone paired with it; again for the next case of a table.
    void fresh_pair()
    {
        transport.reset();
        log.reset();
        connection = nullptr;
        peer.reset();
        fresh_phone();
        start_pair();
    }

    void start_pair()
    {
        m_peer_roots.push_back(std::make_unique<QTemporaryDir>());
        ASSERT_TRUE(m_peer_roots.back()->isValid());
        peer = std::make_unique<Desktop_peer>(corvantic::companion::test::Desktop_peer_settings {
            m_peer_roots.back()->path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        QJsonObject first = peer->state.sessions.at(0).toObject();
        first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
        peer->state.sessions[0] = first;
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });
        peer->set_answer(
            u"repository.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });

        QString error;
        std::optional<corvantic::companion::Stored_client_credential> credential =
            peer->issue_credential(phone_scope, {}, &error);
        ASSERT_TRUE(credential) << error.toStdString();
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = phone_scope;
        options.credential = credential;
        seed(options);
    }

    [[nodiscard]] Corvantic_mobile_transport_settings fast_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        value.accounts_launchers_timeout_ms = 200;
        value.locator_episode_maximum_rounds = 0;
        return value;
    }

    // A started transport, online with the peer's first connection.
    void connect_transport(
        std::function<void(Corvantic_mobile_transport_source&)> const& before = {})
    {
        transport = make_transport(fast_settings());
        log = std::make_unique<Transport_log>(*transport);
        using T = Corvantic_mobile_transport_source;
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const& value) { canvases.append(value); });
        QObject::connect(transport.get(), &T::terminal_canvas_reset, &context,
            [this](QString const&) { ++canvas_resets; });
        QObject::connect(transport.get(), &T::session_log_reset, &context,
            [this](QString const& id, QList<Mirrored_session_log_entry> const& entries) {
                log_resets.append({ id, entries });
            });
        if (before)
            before(*transport);
        transport->start();
        connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        // Seen online: what the desktop answers next may close the link at once.
        ASSERT_TRUE(run_until([&] { return !log->matching(u"connection online"_s).isEmpty(); }));
    }

    // The requests of `operation` that arrived, once there are `count`.
    QList<Request_message> requests_of(QString const& operation, qsizetype count = 1)
    {
        QList<Request_message> found;
        bool const arrived = run_until([&] {
            found.clear();
            for (Request_message const& request : connection->requests()) {
                if (request.operation == operation)
                    found.append(request);
            }
            return found.size() >= count;
        });
        EXPECT_TRUE(arrived) << operation.toStdString() << ": " << found.size() << " of " << count;
        return found;
    }

    [[nodiscard]] bool closed_with(QString const& notice)
    {
        return run_until([&] { return log->notices.contains(notice) && connection->closed(); });
    }

    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    Desktop_peer_connection* connection = nullptr;
    QObject context;
    QList<Mirrored_terminal_canvas> canvases;
    int canvas_resets = 0;
    QList<std::pair<QString, QList<Mirrored_session_log_entry>>> log_resets;

private:
    std::vector<std::unique_ptr<QTemporaryDir>> m_peer_roots;
};

TEST_F(Transport_follow, the_selected_session_is_followed_once_established)
{
    connect_transport(
        [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
    QList<Request_message> const follows = requests_of(u"session.follow"_s);
    ASSERT_EQ(follows.size(), 1);
    EXPECT_EQ(follows[0].arguments, QJsonObject({ { "session_id"_L1, followed_session } }));

    // A record without "session_log.read" is selected but not followed.
    transport->select_session(silent_session);
    // Deselecting stops the follow, and the desktop's null echo is taken.
    transport->select_session({});
    QList<Request_message> const stops = requests_of(u"session.follow"_s, 2);
    ASSERT_EQ(stops.size(), 2);
    EXPECT_EQ(stops[1].arguments, QJsonObject({ { "session_id"_L1, QJsonValue::Null } }));
    transport->select_session(followed_session);
    ASSERT_EQ(requests_of(u"session.follow"_s, 3).size(), 3);
    // The answers all arrive on an open link.
    ASSERT_TRUE(
        run_until([&] { return Access::phase(*transport) == Transport_phase::established; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(connection->closed());
    EXPECT_TRUE(log->notices.isEmpty()) << log->notices.join(u'\n').toStdString();
}

TEST_F(Transport_follow, follow_answers_that_close_or_deselect)
{
    struct Case {
        char const* name;
        Desktop_operation_answer answer;
        QString notice;
        bool closes;
    };
    corvantic::companion::Response_error const gone { u"not_found"_s, u"The session is gone."_s };
    Case const cases[] {
        { "generation 07",
            { Desktop_operation_answer::Kind::result,
                { { "session_id"_L1, followed_session }, { "generation"_L1, u"07"_s } }, {} },
            u"Desktop returned an invalid follow generation."_s, true },
        { "generation as a number",
            { Desktop_operation_answer::Kind::result,
                { { "session_id"_L1, followed_session }, { "generation"_L1, 7 } }, {} },
            u"Desktop returned an invalid follow result."_s, true },
        { "not found for the selected session", { Desktop_operation_answer::Kind::error, {}, gone },
            u"The session is gone."_s, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        peer->set_answer(u"session.follow"_s, c.answer);
        connect_transport(
            [](Corvantic_mobile_transport_source& t) { t.select_session(followed_session); });
        if (c.closes) {
            EXPECT_TRUE(closed_with(c.notice)) << log->notices.join(u'\n').toStdString();
        } else {
            // The selection is dropped and a stop follows.
            QList<Request_message> const follows = requests_of(u"session.follow"_s, 2);
            ASSERT_EQ(follows.size(), 2);
            EXPECT_EQ(follows[1].arguments, QJsonObject({ { "session_id"_L1, QJsonValue::Null } }));
            EXPECT_TRUE(log->notices.contains(c.notice));
            EXPECT_FALSE(connection->closed());
        }
    }
}

} // namespace
} // namespace corvantic_mobile::testing
