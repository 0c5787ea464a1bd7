// The terminal canvas model fed by the real transport over a pinned websocket to the scripted
// desktop peer, wired as the mirror wires it: canvases reach the model, and after the link drops
// and comes back the new connection's first canvas is taken though its revision is lower.
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/tests/transport_canvas_fixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer_connection;
using Access = Transport_test_access;
using Model = Corvantic_mobile_terminal_canvas_model;
using T = Corvantic_mobile_transport_source;

class Transport_canvas_model : public Transport_canvas_test { };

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
