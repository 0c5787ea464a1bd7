// The whole road of a terminal canvas: the scripted desktop peer sends canvas events over a
// pinned websocket, the real transport publishes them, the terminal canvas model maps them, the
// default colour scheme recolours them and the canvas item draws them in a QML view on the
// virtual display; the canvas reports each one drawn.
#include "kzr_terminal/kzr_terminal_canvas.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/tests/transport_canvas_fixture.h"
#include "support/terminal_canvas_test_view.h"

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using Model = Corvantic_mobile_terminal_canvas_model;
using T = Corvantic_mobile_transport_source;

const bool k_platform_chosen = kzr_terminal::test::choose_terminal_canvas_test_platform();

class Transport_canvas_item : public Transport_canvas_test { };

TEST_F(Transport_canvas_item, the_desktops_canvases_end_drawn_on_the_canvas)
{
    kzr_terminal::test::Terminal_canvas_test_view view;
    ASSERT_TRUE(view.ready()) << "no QRhi: this test needs a display with OpenGL";
    KZR_TerminalCanvas& canvas = view.canvas();

    fresh_pair();
    Model model;
    QObject::connect(transport.get(), &T::terminal_canvas_reset, &model, &Model::reset);
    QObject::connect(transport.get(), &T::terminal_canvas_changed, &model, &Model::set_canvas);
    QObject::connect(transport.get(), &T::operation_capabilities_changed, &model,
        [&model](Mirrored_operation_capabilities const& capabilities) {
            model.set_connection_generation(capabilities.connection_generation);
        });
    // As the application's item: every frame the model holds, recoloured, goes to the canvas.
    int refused = 0;
    QObject::connect(&model, &Model::frame_changed, &canvas, [&] {
        std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> const held = model.frame();
        if (!held)
            return;
        auto frame = std::make_shared<kzr_terminal::Terminal_canvas_frame>(*held);
        EXPECT_TRUE(kzr_terminal::apply_terminal_canvas_color_scheme(
            *frame, kzr_terminal::terminal_canvas_default_color_scheme_name()));
        refused += !canvas.set_canvas_frame(std::move(frame));
    });
    transport->select_session(followed_session);
    transport->start();

    Desktop_peer_connection* const connection = follow_on(1);
    ASSERT_NE(connection, nullptr);
    for (quint64 revision : { 5u, 6u }) {
        SCOPED_TRACE(revision);
        qulonglong const generation = canvas.frame_generation();
        ASSERT_TRUE(send_canvas(*connection, 1, revision, 12.5));
        ASSERT_TRUE(model.available());
        EXPECT_EQ(model.revision(), revision);
        ASSERT_EQ(refused, 0);
        ASSERT_GT(canvas.frame_generation(), generation);
        ASSERT_TRUE(view.wait_drawn());
        EXPECT_EQ(canvas.rendered_frame_generation(), canvas.frame_generation());
        EXPECT_EQ(canvas.rendered_frame_sequence(), model.frame()->frame_sequence);
        EXPECT_EQ(canvas.rendered_publication_generation(), model.frame()->publication_generation);
        EXPECT_EQ(canvas.rows(), 24);
        EXPECT_EQ(canvas.columns(), 80);
        EXPECT_TRUE(canvas.render_error().isEmpty());
    }
}

} // namespace
} // namespace corvantic_mobile::testing
