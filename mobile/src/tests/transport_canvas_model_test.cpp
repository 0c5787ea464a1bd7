// The terminal canvas model fed by the real transport over a pinned websocket to the scripted
// desktop peer, wired as the mirror wires it: canvases reach the model, and after the link drops
// and comes back the new connection's first canvas is taken though its revision is lower.
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Request_message;
using corvantic::companion::Terminal_canvas_event_payload;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::test::desktop_peer_identity;
using Access = Transport_test_access;
using Model = Corvantic_mobile_terminal_canvas_model;
using T = Corvantic_mobile_transport_source;
namespace canvas = corvantic::companion::canvas_samples;

QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s, u"terminal.input"_s };
QString const followed_session = desktop_peer_identity(1, 1);

// The follow generation the peer gives on the second connection, far from the first's 1.
constexpr quint64 second_follow_generation = 9;

class Transport_canvas_model : public Transport_test {
protected:
    // A desktop whose first session may be followed, and a phone paired with it through a pipe
    // that can drop the link.
    void fresh_pair()
    {
        transport.reset();
        log.reset();
        peer.reset();
        pipe.reset();
        fresh_phone();
        m_peer_roots.push_back(std::make_unique<QTemporaryDir>());
        ASSERT_TRUE(m_peer_roots.back()->isValid());
        peer = std::make_unique<Desktop_peer>(corvantic::companion::test::Desktop_peer_settings {
            m_peer_roots.back()->path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(1);
        QJsonObject first = peer->state.sessions.at(0).toObject();
        first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
        peer->state.sessions[0] = first;
        peer->set_answer(u"session.follow"_s, { Desktop_operation_answer::Kind::follow, {}, {} });

        pipe =
            std::make_unique<corvantic::companion::testing::Tcp_link_pipe>(peer->desktop().port());
        ASSERT_TRUE(pipe->listening());
        QString error;
        std::optional<Seeded_desktop_options> const options =
            peer_seed_options(*peer, phone_scope, &error, peer->endpoint(pipe->port()));
        ASSERT_TRUE(options) << error.toStdString();
        seed(*options);

        Corvantic_mobile_transport_settings fast = settings();
        fast.reconnect_initial_delay_ms = 100;
        fast.reconnect_maximum_delay_ms = 300;
        fast.locator_episode_maximum_rounds = 0;
        transport = make_transport(fast);
        log = std::make_unique<Transport_log>(*transport);
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &context,
            [this](Mirrored_terminal_canvas const& value) {
                last = value;
                ++published;
            });
        published = 0;
    }

    // The `number`-th connection, established, with the followed session's follow answered.
    Desktop_peer_connection* follow_on(qsizetype number)
    {
        Desktop_peer_connection* const connection = peer->wait_for_connection(number);
        EXPECT_NE(connection, nullptr);
        if (connection == nullptr)
            return nullptr;
        bool const followed = run_until([&] {
            if (Access::phase(*transport) != Transport_phase::established)
                return false;
            for (Request_message const& request : connection->requests()) {
                if (request.operation == u"session.follow"_s)
                    return true;
            }
            return false;
        });
        EXPECT_TRUE(followed) << log->lines.join(u'\n').toStdString();
        return followed ? connection : nullptr;
    }

    // Sends a canvas of the 24 × 80 screen and waits until the transport published it.
    [[nodiscard]] bool send_canvas(Desktop_peer_connection& connection, quint64 follow_generation,
        quint64 revision, double reserved_right_width)
    {
        corvantic::companion::Terminal_canvas_frame frame = canvas::full_sample_frame(24, 80);
        frame.viewport_geometry->reserved_right_width = reserved_right_width;
        Terminal_canvas_event_payload payload = canvas::sample_payload(std::move(frame));
        payload.session_id = followed_session;
        payload.generation = follow_generation;
        payload.revision = revision;
        int const before = published;
        if (!connection.send_canvas_frame(payload))
            return false;
        return run_until([&] { return published == before + 1; });
    }

    std::unique_ptr<corvantic::companion::testing::Tcp_link_pipe> pipe;
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    std::unique_ptr<Transport_log> log;
    QObject context;
    int published = 0;
    Mirrored_terminal_canvas last;

private:
    std::vector<std::unique_ptr<QTemporaryDir>> m_peer_roots;
};

TEST_F(Transport_canvas_model, a_reconnect_admits_the_new_connections_lower_revision)
{
    struct Case {
        char const* name;
        // As the mirror: the transport's canvas resets reach the model too. Without them the
        // model holds the old connection's frame across the drop, and only the new generation
        // lets the lower revision in.
        bool resets_wired;
    };
    Case const cases[] {
        { "with the transport's resets", true },
        { "the old frame held across the drop", false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_pair();
        Model model;
        QSignalSpy changes(&model, &Model::frame_changed);
        if (c.resets_wired)
            QObject::connect(transport.get(), &T::terminal_canvas_reset, &model, &Model::reset);
        QObject::connect(transport.get(), &T::terminal_canvas_changed, &model, &Model::set_canvas);
        QObject::connect(transport.get(), &T::operation_capabilities_changed, &model,
            [&model](Mirrored_operation_capabilities const& capabilities) {
                model.set_connection_generation(capabilities.connection_generation);
            });
        transport->select_session(followed_session);
        if (!c.resets_wired)
            model.reset(followed_session);
        ASSERT_EQ(model.session_id(), followed_session);
        transport->start();

        Desktop_peer_connection* const first = follow_on(1);
        ASSERT_NE(first, nullptr);
        quint64 const first_generation = Access::generation(*transport);
        ASSERT_TRUE(send_canvas(*first, 1, 5, 12.5));
        ASSERT_TRUE(model.available());
        EXPECT_EQ(model.revision(), 5u);
        EXPECT_EQ(model.rows(), 24);
        EXPECT_EQ(model.columns(), 80);
        EXPECT_TRUE(model.viewport_geometry_available());
        EXPECT_DOUBLE_EQ(model.reserved_right_width(), 12.5);
        EXPECT_EQ(model.frame_connection_generation(), first_generation);
        std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> const old_frame = model.frame();

        // The transport drops a lower revision on the same connection itself; offered to the
        // model directly, it is not taken either.
        Mirrored_terminal_canvas stale = last;
        stale.revision = 4;
        int const taken = static_cast<int>(changes.count());
        model.set_canvas(stale);
        EXPECT_EQ(changes.count(), taken);
        EXPECT_EQ(model.revision(), 5u);
        EXPECT_EQ(model.frame(), old_frame);

        peer->set_answer(u"session.follow"_s,
            { Desktop_operation_answer::Kind::result,
                { { "session_id"_L1, followed_session },
                    { "generation"_L1, QString::number(second_follow_generation) } },
                {} });
        pipe->cut();
        Desktop_peer_connection* const second = follow_on(2);
        ASSERT_NE(second, nullptr);
        quint64 const second_generation = Access::generation(*transport);
        ASSERT_NE(second_generation, first_generation);
        if (c.resets_wired) {
            EXPECT_FALSE(model.available());
        } else {
            // The held geometry belongs to the old connection.
            ASSERT_TRUE(model.available());
            EXPECT_EQ(model.revision(), 5u);
            EXPECT_FALSE(model.viewport_geometry_available());
            EXPECT_DOUBLE_EQ(model.reserved_right_width(), 0);
        }

        ASSERT_TRUE(send_canvas(*second, second_follow_generation, 2, 40));
        ASSERT_TRUE(model.available());
        EXPECT_EQ(model.revision(), 2u);
        EXPECT_EQ(model.follow_generation(), second_follow_generation);
        EXPECT_EQ(model.frame_connection_generation(), second_generation);
        EXPECT_NE(model.frame(), old_frame);
        EXPECT_TRUE(model.viewport_geometry_available());
        EXPECT_DOUBLE_EQ(model.reserved_right_width(), 40);
        EXPECT_FALSE(second->closed());
    }
}

} // namespace
} // namespace corvantic_mobile::testing
