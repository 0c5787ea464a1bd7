// The mirror over the real transport and a real pinned websocket to the scripted desktop peer:
// an action on an online desktop settles, and a removal asked offline is saved, goes to the
// desktop once the connection is back, and does not go again when the mirror and transport start
// over the same storage.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using corvantic::companion::test::desktop_session_action_target;
using corvantic::companion::test::Desktop_welcome_fault;

QSet<QString> const phone_scope { u"repositories.read"_s, u"sessions.actions"_s };

// Target n of the peer's list: 1 live, 2 resumable.
QString target_key(int n)
{
    return desktop_peer_identity(n, 3);
}

QJsonObject settled(QString const& phase, int target)
{
    return { { "phase"_L1, phase },
        { "outcomes"_L1,
            QJsonArray { QJsonObject { { "target_key"_L1, target_key(target) },
                { "status"_L1, u"completed"_s }, { "message"_L1, QString() } } } } };
}

class Mirror_transport_removal : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        start_pair();
    }

    // A desktop and a phone paired with it, and a fresh root for the phone's removals.
    void start_pair()
    {
        peer.reset();
        m_peer_root = std::make_unique<QTemporaryDir>();
        m_mirror_root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_peer_root->isValid());
        ASSERT_TRUE(m_mirror_root->isValid());
        peer = std::make_unique<Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root->path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(3);
        peer->session_actions.enabled = true;
        peer->session_actions.targets = { desktop_session_action_target(1),
            desktop_session_action_target(2, u"resumable"_s) };
        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error);
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);
    }

    void TearDown() override
    {
        stop();
        Transport_test::TearDown();
    }

    // A transport and a mirror over it, keeping removals under the same root each time.
    void start()
    {
        Corvantic_mobile_transport_settings value = settings();
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        value.locator_episode_maximum_rounds = 0;
        transport = make_transport(std::move(value));
        mirror =
            std::make_unique<Corvantic_mobile_mirror>(*transport, nullptr, m_mirror_root->path());
        transport->start();
    }

    void stop()
    {
        mirror.reset();
        transport.reset();
    }

    [[nodiscard]] bool actions_ready()
    {
        return run_until([&] {
            return mirror->online() && mirror->session_actions_ready()
                && mirror->removal_requests_available()
                && mirror->session_action_targets().size() == 2;
        });
    }

    [[nodiscard]] QString status(int target) const
    {
        return mirror->session_action_states()
            .value(target_key(target))
            .toMap()
            .value(u"status"_s)
            .toString();
    }

    // The removals the desktop was asked, over every connection it served.
    [[nodiscard]] QList<QJsonObject> removals_sent() const
    {
        QList<QJsonObject> found;
        for (Desktop_peer_connection const* connection : peer->connections()) {
            for (Request_message const& request : connection->requests()) {
                if (request.operation == "sessions.actions.submit"_L1
                    && request.arguments.value("action"_L1).toString() == u"remove"_s)
                    found.append(request.arguments);
            }
        }
        return found;
    }

    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Corvantic_mobile_mirror> mirror;

private:
    std::unique_ptr<QTemporaryDir> m_peer_root;
    std::unique_ptr<QTemporaryDir> m_mirror_root;
};

TEST_F(Mirror_transport_removal, an_end_on_an_online_desktop_settles)
{
    peer->session_actions.submit_result = settled(u"completed"_s, 1);
    start();
    ASSERT_TRUE(actions_ready()) << mirror->session_actions_disabled_reason().toStdString();

    QString const id = mirror->submit_session_action(u"end"_s, { target_key(1) });
    ASSERT_FALSE(id.isEmpty()) << mirror->last_notice().toStdString();
    ASSERT_TRUE(run_until([&] { return status(1) == u"completed"_s; })) << status(1).toStdString();
    EXPECT_EQ(mirror->session_action_results().value(id).toMap().value(u"phase"_s).toString(),
        u"completed"_s);
    qsizetype ends = 0;
    for (Request_message const& request : peer->wait_for_connection(1)->requests()) {
        if (request.operation == "sessions.actions.submit"_L1) {
            ++ends;
            EXPECT_EQ(request.arguments,
                QJsonObject({ { "action"_L1, u"end"_s },
                    { "target_keys"_L1, QJsonArray { target_key(1) } } }));
        }
    }
    EXPECT_EQ(ends, 1);
    // Settled, the next action may go.
    EXPECT_TRUE(run_until([&] { return mirror->session_actions_ready(); }));
    EXPECT_FALSE(mirror->session_actions_pending());
}

// The desktop either settles the removal or takes it and never answers; either way, once it was
// handed off, a restart over the same storage must not send it again.
TEST_F(Mirror_transport_removal, an_offline_removal_is_sent_once_and_not_after_a_restart)
{
    struct Case {
        char const* name;
        std::optional<QJsonObject> answer;
        QString settled_status; // the mirror's status once the desktop took it
        QString reloaded_status; // and once it read the saved request back
    };
    std::vector<Case> const cases {
        { "completed", settled(u"completed"_s, 2), u"completed"_s, u"completed"_s },
        { "unanswered", std::nullopt, u"pending"_s, u"indeterminate"_s },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& item = cases[i];
        SCOPED_TRACE(item.name);
        if (i > 0) {
            // A fresh phone, peer and removal root for the next case.
            stop();
            fresh_phone();
            start_pair();
            ASSERT_FALSE(HasFatalFailure());
        }
        peer->session_actions.submit_result = item.answer;
        start();
        ASSERT_TRUE(actions_ready()) << mirror->session_actions_disabled_reason().toStdString();
        Desktop_peer_connection* first = peer->wait_for_connection(1);
        ASSERT_NE(first, nullptr);

        // The desktop goes away, and its next connection gets no welcome until the removal is
        // recorded.
        peer->welcome_script.fault = Desktop_welcome_fault::silence;
        first->close(u"going_away"_s);
        Desktop_peer_connection* second = peer->wait_for_connection(2);
        ASSERT_NE(second, nullptr);
        ASSERT_FALSE(mirror->online());

        QString const intent = mirror->submit_session_action(u"remove"_s, { target_key(2) });
        ASSERT_FALSE(intent.isEmpty()) << mirror->last_notice().toStdString();
        ASSERT_TRUE(run_until([&] { return status(2) == u"queued"_s; })) << status(2).toStdString();
        QVariantList const pending = mirror->pending_removals();
        ASSERT_EQ(pending.size(), 1);
        EXPECT_EQ(pending.front().toMap().value(u"message"_s).toString(),
            u"Removal will be checked after reconnecting."_s);
        EXPECT_TRUE(removals_sent().isEmpty());

        // The desktop answers the waiting connection: the saved removal goes out once.
        peer->welcome_script.fault = Desktop_welcome_fault::none;
        ASSERT_TRUE(second->send_welcome(peer->welcome_script));
        ASSERT_TRUE(run_until([&] { return !removals_sent().isEmpty(); }));
        ASSERT_TRUE(run_until([&] { return status(2) == item.settled_status; }))
            << status(2).toStdString();
        EXPECT_EQ(removals_sent(),
            QList<QJsonObject>({ QJsonObject { { "action"_L1, u"remove"_s },
                { "target_keys"_L1, QJsonArray { target_key(2) } } } }));

        // The same phone starts again over the same storage, with the session still listed.
        stop();
        start();
        ASSERT_TRUE(run_until([&] {
            return mirror->online() && mirror->removal_requests_available()
                && mirror->session_action_targets().size() == 2
                && mirror->pending_removals().size() == 1;
        })) << "online "
            << mirror->online() << " removals " << mirror->removal_requests_available()
            << " targets " << mirror->session_action_targets().size() << " pending "
            << mirror->pending_removals().size() << " status " << status(2).toStdString()
            << " notice " << mirror->last_notice().toStdString();
        EXPECT_EQ(status(2), item.reloaded_status);
        EXPECT_FALSE(mirror->pending_removals().front().toMap().value(u"queued"_s).toBool());
        // Whatever the mirror does on reconnecting has run once an "end" of another session went
        // and settled after it; the removal still went only once.
        peer->session_actions.submit_result = settled(u"completed"_s, 1);
        ASSERT_TRUE(run_until([&] { return mirror->session_actions_ready(); }))
            << mirror->session_actions_disabled_reason().toStdString();
        EXPECT_EQ(removals_sent().size(), 1);
        ASSERT_FALSE(mirror->submit_session_action(u"end"_s, { target_key(1) }).isEmpty())
            << mirror->last_notice().toStdString();
        ASSERT_TRUE(run_until([&] { return status(1) == u"completed"_s; }));
        EXPECT_EQ(removals_sent().size(), 1);
    }
}

} // namespace
} // namespace corvantic_mobile::testing
