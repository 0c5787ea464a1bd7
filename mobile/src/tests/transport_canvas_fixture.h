#pragma once

// A phone paired with the scripted desktop peer through a pipe that can drop the link, whose
// first session may be followed, and the steps the canvas tests take on it: follow on a
// connection, send a canvas of the 24 × 80 screen and wait for the transport to publish it.
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace corvantic_mobile::testing {

inline QSet<QString> const phone_scope { QStringLiteral("repositories.read"),
    QStringLiteral("usage.read"), QStringLiteral("terminal.input") };
inline QString const followed_session = corvantic::companion::test::desktop_peer_identity(1, 1);

// The follow generation the peer gives on the second connection, far from the first's 1.
inline constexpr quint64 second_follow_generation = 9;

class Transport_canvas_test : public Transport_test {
protected:
    using Desktop_operation_answer = corvantic::companion::test::Desktop_operation_answer;
    using Desktop_peer = corvantic::companion::test::Desktop_peer;
    using Desktop_peer_connection = corvantic::companion::test::Desktop_peer_connection;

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
        first.insert(
            QLatin1String("capabilities"), QJsonArray { QStringLiteral("session_log.read") });
        peer->state.sessions[0] = first;
        peer->set_answer(
            QStringLiteral("session.follow"), { Desktop_operation_answer::Kind::follow, {}, {} });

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
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::terminal_canvas_changed, &context,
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
            if (Transport_test_access::phase(*transport) != Transport_phase::established)
                return false;
            for (corvantic::companion::Request_message const& request : connection->requests()) {
                if (request.operation == QStringLiteral("session.follow"))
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
        corvantic::companion::Terminal_canvas_frame frame =
            corvantic::companion::canvas_samples::full_sample_frame(24, 80);
        frame.viewport_geometry->reserved_right_width = reserved_right_width;
        corvantic::companion::Terminal_canvas_event_payload payload =
            corvantic::companion::canvas_samples::sample_payload(std::move(frame));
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

} // namespace corvantic_mobile::testing
