// The mirror's viewport commands: scrolls only from the terminal item that shows the mirror's own
// canvas, return to the newest output only while it is offered.
#include "companion/tests/canvas/canvas_event_samples.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_item.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/tests/mirror_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;

// One refused argument for the mirror. The factory returns the pointer to pass and parks in its
// second parameter the object that must outlive the calls; the returned pointer may be null, the
// parked object itself or a child of it.
struct Canvas_case {
    char const* name;
    std::function<QObject*(Mirror_fixture&, std::unique_ptr<QObject>&)> canvas;
};

class Mirror_scroll_refusals : public Mirror_fixture,
                               public ::testing::WithParamInterface<Canvas_case> {
public:
    // Both source calls are scripted to succeed, so a false result in these tests comes from the
    // mirror and not from a source that declined.
    Mirror_scroll_refusals()
    {
        m_source.script_result(u"begin_terminal_viewport_scroll"_s, true);
        m_source.script_result(u"submit_terminal_viewport_scroll"_s, true);
    }
};

// Beginning must be refused without touching the source. Scrolling by 3 is refused too but still
// ends the gesture, and because the call log was empty just before, the single name read at the
// end must come from that scroll.
TEST_P(Mirror_scroll_refusals, call_nothing_but_end_the_gesture)
{
    // Declared before the factory runs, so the object behind the borrowed pointer lives until the
    // test returns.
    std::unique_ptr<QObject> owned;
    QObject* const canvas = GetParam().canvas(*this, owned);
    EXPECT_FALSE(mirror().begin_terminal_viewport_scroll(canvas));
    EXPECT_TRUE(source().calls().isEmpty());
    EXPECT_FALSE(mirror().scroll_terminal_viewport(canvas, 3));
    EXPECT_EQ(source().call_names(), QStringList({ u"end_terminal_viewport_scroll"_s }));
}

// An item showing `model`; with a target, the model first takes a canvas of session-a, which the
// item hands to its renderer and so scrolls.
std::unique_ptr<Corvantic_mobile_terminal_canvas_item> item(QObject* model, bool with_target = true)
{
    // The cast gives null for a null model or an object of another type. The canvas set-up is then
    // skipped, and the last check expects an item without a scroll target.
    auto* const canvas_model = qobject_cast<Corvantic_mobile_terminal_canvas_model*>(model);
    if (with_target && canvas_model) {
        Mirrored_terminal_canvas canvas = mirrored_samples::terminal_canvas(u"session-a"_s);
        canvas.unavailable_reason = 0;
        canvas.frame = std::make_shared<corvantic::companion::Terminal_canvas_frame const>(
            corvantic::companion::canvas_samples::full_sample_frame(24, 80));
        // The model is first pointed at session-a and then handed the canvas that carries the same
        // session id.
        canvas_model->reset(canvas.session_id);
        canvas_model->set_canvas(canvas);
        EXPECT_TRUE(canvas_model->available());
    }
    auto item = std::make_unique<Corvantic_mobile_terminal_canvas_item>();
    item->set_model(model);
    // This checks the helper itself: the item offers a scroll target exactly when a canvas was
    // installed, so a test cannot pass because of an item that was set up wrongly.
    EXPECT_EQ(item->viewport_scroll_target().has_value(), with_target && canvas_model);
    return item;
}

// The last two rows separate the reasons for refusal. The item of another model does have a scroll
// target and is refused for whose model it shows; the item without a frame shows the mirror's own
// model but has no target.
INSTANTIATE_TEST_SUITE_P(Canvases, Mirror_scroll_refusals,
    ::testing::Values(
        Canvas_case { "no_object",
            [](Mirror_fixture&, std::unique_ptr<QObject>&) -> QObject* { return nullptr; } },
        Canvas_case { "another_object",
            [](Mirror_fixture&, std::unique_ptr<QObject>& owned) {
                owned = std::make_unique<QObject>();
                return owned.get();
            } },
        Canvas_case { "an_item_of_another_model",
            [](Mirror_fixture&, std::unique_ptr<QObject>& owned) {
                owned = std::make_unique<Corvantic_mobile_terminal_canvas_model>();
                QObject* const other_model = owned.get();
                auto canvas = item(other_model);
                // Parenting comes before the release, so the item always has an owner: the model
                // parked in `owned` deletes it as its child.
                canvas->setParent(other_model);
                return static_cast<QObject*>(canvas.release());
            } },
        Canvas_case { "an_item_without_a_frame",
            [](Mirror_fixture& f, std::unique_ptr<QObject>& owned) {
                owned = item(f.mirror().terminal_canvas_model(), false);
                return owned.get();
            } }),
    [](auto const& row) { return std::string(row.param.name); });

using Mirror_viewport = Mirror_fixture;

// Two calls and no more may reach the source: the begin, whose target names session-a, and the
// submit, whose second argument is the -2 passed in, sign included. The size is asserted first
// because the indexing below depends on it.
TEST_F(Mirror_viewport, the_mirrors_own_canvas_scrolls)
{
    source().script_result(u"begin_terminal_viewport_scroll"_s, true);
    source().script_result(u"submit_terminal_viewport_scroll"_s, true);
    auto const canvas = item(mirror().terminal_canvas_model());
    EXPECT_TRUE(mirror().begin_terminal_viewport_scroll(canvas.get()));
    EXPECT_TRUE(mirror().scroll_terminal_viewport(canvas.get(), -2));
    QList<Fake_state_source_call> const calls = source().calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].operation, u"begin_terminal_viewport_scroll"_s);
    EXPECT_EQ(calls[0].arguments.at(0).value<Terminal_viewport_scroll_target>().session_id,
        u"session-a"_s);
    EXPECT_EQ(calls[1].operation, u"submit_terminal_viewport_scroll"_s);
    EXPECT_EQ(calls[1].arguments.at(1), QVariant(-2));
}

// Return to the newest output goes to the desktop only while online and offered.
TEST_F(Mirror_viewport, returns_to_the_tail_only_when_offered)
{
    source().script_result(u"submit_terminal_viewport_return_to_tail"_s, true);
    Mirrored_operation_capabilities capabilities = mirrored_samples::online_capabilities(1);
    Q_EMIT source().operation_capabilities_changed(capabilities);
    // First refusal: the capabilities are already published, but the connection is still being
    // made.
    Q_EMIT source().connection_changed(
        Connection_state::connecting, u"Studio"_s, mirrored_samples::local_link());
    EXPECT_FALSE(mirror().return_terminal_viewport_to_tail());
    EXPECT_TRUE(source().calls_of(u"submit_terminal_viewport_return_to_tail"_s).isEmpty());

    go_online();
    // Second refusal: the connection is up, but a default availability withdraws the offer.
    capabilities.terminal_viewport_return_to_tail = Operation_availability {};
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(mirror().return_terminal_viewport_to_tail());
    EXPECT_TRUE(source().calls_of(u"submit_terminal_viewport_return_to_tail"_s).isEmpty());

    // Going online again must bring the withdrawn offer back, and only then does one submit reach
    // the source.
    go_online();
    EXPECT_TRUE(mirror().return_terminal_viewport_to_tail());
    EXPECT_EQ(source().calls_of(u"submit_terminal_viewport_return_to_tail"_s).size(), 1);
}

// A null session id is not swallowed: one select_session call carries it on. A null QString equals
// an empty one, so the last check would accept either.
TEST_F(Mirror_viewport, selecting_no_session_is_handed_on)
{
    mirror().select_session(QString());
    QList<Fake_state_source_call> const calls = source().calls_of(u"select_session"_s);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].arguments.at(0), QVariant(QString()));
}

} // namespace
} // namespace corvantic_mobile::testing
