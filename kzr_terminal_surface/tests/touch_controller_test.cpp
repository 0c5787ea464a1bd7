// The touch controller in a real window with synthesized touches: taps by policy, long presses
// that inspect and select a word, menus, handle drags with edge scrolling, what cancels a gesture
// and how a word gesture ends when the desktop refuses, changes or does not answer. The test
// plays the desktop: it answers the requests the controller sends and changes what is drawn.
#include "kzr_terminal/internal/terminal_touch_gestures.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointingDevice>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStyleHints>
#include <QTest>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace Qt::StringLiterals;
using Action = Terminal_touch_selection_action;
using State = Terminal_touch_state;

// Sends synthesized touches through a Qt Quick window to the controller and checks the requests,
// taps, menus and notices that come out. Touch_item forwards its events to the controller, which
// reads the fixture's state through callbacks and reports into the fixture's vectors. A test then
// plays the other side: answer() completes the latest request, and a changed overlay is announced
// with presentation_changed(). Some results appear inside those calls, but timers and queued work
// need the event loop, which runs while wait_for or qWait is waiting.
constexpr int k_rows = 24;
constexpr int k_columns = 80;
constexpr double k_cell_width = 8;
constexpr double k_cell_height = 16;
// Long enough that a quick tap is never taken for a long press on a loaded machine.
constexpr int k_hold_ms = 400;

// Runs the event loop until the condition holds. The condition is tested before the deadline, so
// one that is already true succeeds without waiting, and the generous bound costs time just when a
// test fails.
template <typename Condition> [[nodiscard]] bool wait_for(const Condition& done, int seconds = 30)
{
    const QDeadlineTimer bound(std::chrono::seconds { seconds });
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// The item that stands in for the canvas: it hands its touches to the controller and notes
// whether the controller accepted them.
class Touch_item : public QQuickItem {
public:
    explicit Touch_item(QQuickItem* parent)
        : QQuickItem(parent)
    {
        // Qt Quick does not deliver touch events to an item that has not asked for them.
        setAcceptTouchEvents(true);
    }

    // Not owned. make_controller sets it before the window is shown, and it has to be set before
    // the first touch because the handlers below use it without a check.
    Terminal_touch_controller* controller = nullptr;
    // Gets one entry for each delivered touch event. Tests also watch its size to learn that an
    // event has arrived.
    std::vector<bool> accepted;

protected:
    void touchEvent(QTouchEvent* event) override
    {
        controller->touch_event(*event);
        // Read after the controller has run, because the controller marks the event as accepted or
        // ignored.
        accepted.push_back(event->isAccepted());
    }
    // Qt calls this when the item loses its grab of the touch points, with no touch event to go
    // with it.
    void touchUngrabEvent() override { controller->touch_ungrabbed(); }
};

// The arguments of one call to the menu callback, kept so that a test can check them afterwards.
struct Menu_shown {
    Terminal_touch_menu menu;
    QRectF anchor;
    std::uint64_t generation;
};

// A drawn screen without a selection. The first value of the rows runs from 100 to 123, so a
// request that names the wrong row does not compare equal.
Terminal_canvas_selection plain_overlay(std::uint64_t generation = 5)
{
    Terminal_canvas_selection s;
    s.source = { 7, 0, 1, k_rows, k_columns };
    for (int row = 0; row < k_rows; ++row)
        s.rows.push_back({ 100u + std::uint64_t(row), 1, 0 });
    s.selection_generation = generation;
    s.word_query = 1;
    return s;
}

// A selection of row `row` columns 10..14 with its handles shown.
Terminal_canvas_selection selected_overlay(std::uint64_t generation, int row = 4)
{
    Terminal_canvas_selection s = plain_overlay(generation);
    s.has_selection = true;
    s.touch_handles_visible = true;
    s.start = { row, 10, true };
    // The end is exclusive: column 15 is the first one after the selection. The span below says
    // the same as a start and a length, 10 and 5.
    s.end = { row, 15, true };
    s.spans = { { row, 10, 5 } };
    return s;
}

// Public, so that the cases of a table can reach the fixture.
class Touch_controller : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // The graphics API has to be chosen before the first window sets up its scene graph. The
        // software renderer lets the tests run without a GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QGuiApplication::styleHints()->setMousePressAndHoldInterval(k_hold_ms);
    }

    void SetUp() override
    {
        window = std::make_unique<QQuickWindow>();
        window->resize(int(k_columns * k_cell_width), int(k_rows * k_cell_height));
        // The content item becomes the parent, so the window deletes the item and the fixture
        // keeps a plain pointer.
        item = new Touch_item(window->contentItem());
        item->setSize(window->size());
        connect_frames();
        make_controller(true);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override
    {
        // The order matters: the touch sequence refers to the window and the controller was given
        // the item, which dies with the window. The window therefore goes last.
        touch.reset();
        controller.reset();
        window.reset();
    }

    void connect_frames()
    {
        // Passing the window as the context object makes the count go up on the window's own
        // thread, even where the signal comes from a render thread.
        QObject::connect(
            window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++frames; });
    }

    void make_controller(bool enabled)
    {
        Terminal_touch_controller::Callbacks callbacks;
        callbacks.presentation = [this]() -> std::optional<Terminal_touch_presentation> {
            // Without an overlay there is nothing drawn, and the controller is told so with an
            // empty optional.
            if (!overlay)
                return std::nullopt;
            // Built anew from the fixture at each call. A test that changes the overlay is seen at
            // the next read, but the controller gets no signal until presentation_changed() is
            // called.
            return Terminal_touch_presentation { *overlay, { k_cell_width, k_cell_height, 12, 4 },
                cursor_rect };
        };
        callbacks.request = [this](const Terminal_touch_selection_request& r) {
            requests.push_back(r);
        };
        callbacks.tap = [this](const terminal_tap_t& tap) { taps.push_back(tap); };
        callbacks.menu = [this](Terminal_touch_menu menu, QRectF anchor, std::uint64_t g) {
            menus.push_back({ menu, anchor, g });
        };
        callbacks.menu_dismissed = [this] { ++menus_dismissed; };
        callbacks.notice = [this](QString text) { notices.push_back(text); };
        callbacks.paste_available = [this] { return paste_available; };
        callbacks.mouse_target = [this](QPointF at) -> std::optional<terminal_mouse_target_t> {
            if (!mapping)
                return std::nullopt;
            // Division and truncation turn the point into a cell. The centre of row 6, column 20
            // is (164, 104), and 104 / 16 and 164 / 8 give 6 and 20 again. The 11 and 12 are
            // arbitrary.
            return terminal_mouse_target_t { *mapping, 11, 12, int(at.y() / k_cell_height),
                int(at.y() / k_cell_height), int(at.x() / k_cell_width) };
        };
        // A callback and not a fixed value, so that a test can change the cell size between press
        // and release.
        callbacks.cell_size = [this] { return cell_size; };
        controller = std::make_unique<Terminal_touch_controller>(item, callbacks, enabled);
        // The item's pointer has to be renewed whenever the controller is replaced, or touches
        // would go to the destroyed one.
        item->controller = controller.get();
    }

    static QPointingDevice* device()
    {
        // Created on first use and shared by all the tests of the process.
        static QPointingDevice* const made = QTest::createTouchDevice();
        return made;
    }

    static QPoint cell(int row, int column)
    {
        // The centre of the cell, half a cell away from each border, so truncation cannot slip
        // into a neighbour: row 3, column 17 is (140, 56).
        return QPoint(int((column + 0.5) * k_cell_width), int((row + 0.5) * k_cell_height));
    }

    void press(QPoint at)
    {
        // With automatic commit off, an event goes out just when commit() is called. The sequence
        // is kept in the fixture because the later moves and the release have to continue the same
        // touch.
        touch = std::make_unique<QTest::QTouchEventSequence>(
            QTest::touchEvent(window.get(), device(), false));
        touch->press(0, at, window.get()).commit();
        finger = at;
    }
    // Qt Quick delivers touch moves once a frame; each move waits for its frame.
    void move_to(QPoint at)
    {
        finger = at;
        touch->move(0, finger, window.get()).commit();
        // Read after the move has been committed, so the frame waited for is one that comes later.
        // The update makes sure there is one even if nothing else has changed.
        const int before = frames;
        window->update();
        ASSERT_TRUE(wait_for([&] { return frames > before; }));
    }
    // Lifts the finger where it was last put. It does not wait for an effect, so a test that
    // depends on the release has to do that itself.
    void release() { touch->release(0, finger, window.get()).commit(); }
    void long_press(QPoint at)
    {
        press(at);
        // Any state other than pressed ends the wait, even idle. The tests therefore check the
        // resulting state or request themselves.
        ASSERT_TRUE(wait_for([&] { return controller->state() != State::pressed; }));
    }

    // The desktop's answer to the last request.
    void answer(Terminal_touch_selection_status status = Terminal_touch_selection_status::ok,
        std::optional<bool> word_available = std::nullopt, QString reason = {})
    {
        // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
        // line.
        ASSERT_FALSE(requests.empty());
        const Terminal_touch_selection_request& r = requests.back();
        Terminal_touch_selection_result result;
        // The id, action and generation are echoed from the latest request, since the controller
        // matches an answer to the request it is waiting for.
        result.request_id = r.request_id;
        result.action = r.action;
        result.status = status;
        result.selection_generation = r.selection_generation;
        result.reason = reason;
        result.word_available = word_available;
        // This may send the next request at once and make the vector grow, after which r may
        // dangle. Everything needed from r has been copied by now.
        controller->complete(result);
    }

    [[nodiscard]] bool request_arrives(std::size_t count)
    {
        // Counts the requests since the vector was last cleared, and accepts more than asked for.
        // Tests that need an exact number compare the size as well.
        return wait_for([&] { return requests.size() >= count; });
    }

    std::unique_ptr<QQuickWindow> window;
    Touch_item* item = nullptr;
    std::unique_ptr<Terminal_touch_controller> controller;
    std::unique_ptr<QTest::QTouchEventSequence> touch;
    QPoint finger;
    int frames = 0;

    // GoogleTest builds a new fixture for each test, so these start values hold at the beginning
    // of every test, but not for each row of a table inside one.
    std::optional<Terminal_canvas_selection> overlay = plain_overlay();
    QRectF cursor_rect;
    bool paste_available = true;
    std::optional<terminal_mouse_source_t> mapping;
    QSizeF cell_size { k_cell_width, k_cell_height };

    std::vector<Terminal_touch_selection_request> requests;
    std::vector<terminal_tap_t> taps;
    std::vector<Menu_shown> menus;
    int menus_dismissed = 0;
    std::vector<QString> notices;
};

TEST_F(Touch_controller, a_quick_tap_carries_the_policy_and_for_cell_clicks_the_press_target)
{
    // Handed out by the mouse_target callback and compared with the target of the tap further
    // down.
    const terminal_mouse_source_t source { 3, 4, 0, k_rows, k_columns, 0, 0 };
    struct Case {
        const char* label;
        Terminal_tap_policy policy;
        bool mapped;
        bool cell_size_moves;
        bool tapped;
        bool with_target;
    };
    // Policy 1 is the cell click. It alone carries a target, and it alone is dropped when the
    // cells change size before the release, since the pressed cell is then no longer the same.
    // Without a mapping the tap still comes, but with no target.
    const Case cases[] = {
        { "ordinary tap", 0, true, false, true, false },
        { "policy passed through", 2, true, false, true, false },
        { "cell click with a mapping", 1, true, false, true, true },
        { "cell click without a mapping", 1, false, false, true, false },
        { "cell click while the cells change size", 1, true, true, false, false },
        { "ordinary tap while the cells change size", 0, true, true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        taps.clear();
        cell_size = { k_cell_width, k_cell_height };
        mapping = c.mapped ? std::optional(source) : std::nullopt;
        controller->set_tap_policy(c.policy);
        press(cell(6, 20));
        // Between press and release, so the controller sees cells 8 pixels wide at first and 9 at
        // the end.
        if (c.cell_size_moves)
            cell_size = { k_cell_width + 1, k_cell_height };
        release();
        ASSERT_TRUE(wait_for([&] { return controller->state() == State::idle; }));
        // For the dropped tap this is checked after the controller has returned to idle, so a tap
        // that was still on its way is not mistaken for none.
        ASSERT_EQ(taps.size(), c.tapped ? 1u : 0u);
        if (!c.tapped)
            continue;
        EXPECT_EQ(taps[0].policy, c.policy);
        ASSERT_EQ(taps[0].target.has_value(), c.with_target);
        if (c.with_target) {
            EXPECT_EQ(taps[0].target->source, source);
            EXPECT_EQ(taps[0].target->display_row, 6);
            EXPECT_EQ(taps[0].target->column, 20);
        }
    }
    // The vector is not cleared in the loop, so this covers all the cases: a tap without a
    // selection sends no request.
    EXPECT_TRUE(requests.empty());
}

TEST_F(Touch_controller, a_drag_beyond_the_start_distance_is_no_tap_and_no_long_press)
{
    press(cell(6, 20));
    // Two pixels more than the platform's own drag distance, so the test does not depend on that
    // setting.
    move_to(finger + QPoint(QGuiApplication::styleHints()->startDragDistance() + 2, 0));
    EXPECT_EQ(controller->state(), State::idle);
    // Twice the hold time with the finger still down. A long press timer that had not been stopped
    // would fire in this period.
    QTest::qWait(2 * k_hold_ms);
    release();
    QTest::qWait(50);
    EXPECT_TRUE(taps.empty());
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(controller->state(), State::idle);
}

TEST_F(Touch_controller, a_tap_on_a_shown_selection_clears_it_instead_of_tapping)
{
    overlay = selected_overlay(9);
    // Row 12, column 40 is far from the selection in row 4 and its handles, so the touch counts as
    // a tap and not as a grab.
    press(cell(12, 40));
    release();
    ASSERT_TRUE(request_arrives(1));
    EXPECT_EQ(requests[0].action, Action::clear);
    // The request names the generation of the selection that was drawn when the tap came, here 9.
    EXPECT_EQ(requests[0].selection_generation, 9u);
    EXPECT_EQ(requests[0].source, overlay->source);
    // The tap is used up by the clear. The controller stays in this state until the clear is
    // answered and the overlay without the selection has been announced.
    EXPECT_EQ(controller->state(), State::dismissing);
    EXPECT_TRUE(taps.empty());

    // The clear is confirmed and the overlay without the selection is drawn.
    answer();
    overlay = plain_overlay(10);
    controller->presentation_changed();
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_FALSE(controller->selection_active());
}

TEST_F(Touch_controller, a_long_press_on_a_word_selects_it_and_shows_the_selection_menu)
{
    long_press(cell(3, 17));
    ASSERT_TRUE(request_arrives(1));
    // A copy and not a reference, because later requests can make the vector reallocate.
    const Terminal_touch_selection_request inspect = requests[0];
    EXPECT_EQ(inspect.action, Action::inspect_word);
    EXPECT_EQ(inspect.row, overlay->rows[3]);
    EXPECT_EQ(inspect.column, 17);
    EXPECT_EQ(inspect.selection_generation, 5u);
    EXPECT_FALSE(inspect.gesture_id.isEmpty());

    // The word is reported as available, which brings the select request from within complete().
    // That is why the size is checked without waiting.
    answer(Terminal_touch_selection_status::ok, true);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].action, Action::select_word);
    EXPECT_EQ(requests[1].row, inspect.row);
    EXPECT_EQ(requests[1].column, inspect.column);
    // The same gesture id ties the selection to the inspection before it.
    EXPECT_EQ(requests[1].gesture_id, inspect.gesture_id);
    answer();

    release();
    ASSERT_TRUE(request_arrives(3));
    EXPECT_EQ(requests[2].action, Action::end_gesture);
    // The desktop draws the word selected in a newer overlay, then confirms the end.
    overlay = selected_overlay(5, 3);
    // Columns 15 to 20, which contain the pressed column 17. The menu anchor below is worked out
    // from this span.
    overlay->spans = { { 3, 15, 6 } };
    controller->presentation_changed();
    answer();
    // One menu, shown once the new selection has been drawn and the end of the gesture confirmed.
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].menu, Terminal_touch_menu::selection);
    EXPECT_EQ(menus[0].anchor,
        QRectF(15 * k_cell_width, 3 * k_cell_height, 6 * k_cell_width, k_cell_height));
    EXPECT_EQ(menus[0].generation, 5u);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(notices.empty());
}

TEST_F(Touch_controller, the_selection_menu_anchor_is_cut_to_the_viewport)
{
    // Just the upper five rows can be seen, which is 80 of the 384 pixels.
    controller->set_viewport(QRectF(0, 0, 640, 5 * k_cell_height));
    overlay = selected_overlay(5, 3);
    // Together the two spans reach from column 0 to 80 and from row 3 to the end of row 8, or y 48
    // to 144. Cut at 80, that leaves a height of 32, the two rows expected below.
    overlay->spans = { { 3, 70, 10 }, { 8, 0, 4 } };
    controller->request_padding_menu(QPointF(10, 10));
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].anchor, QRectF(0, 3 * k_cell_height, 640, 2 * k_cell_height));
    // A selection wholly outside the viewport shows no menu.
    controller->dismiss_menu();
    // Row 8 begins at y 128, below the viewport's end at 80, so nothing is left of the anchor. The
    // count stays at 1.
    overlay->spans = { { 8, 0, 4 } };
    controller->request_padding_menu(QPointF(10, 10));
    EXPECT_EQ(menus.size(), 1u);
}

TEST_F(Touch_controller, a_long_press_on_the_block_cursor_shows_the_paste_menu_on_release)
{
    // The rect covers exactly the cell that is pressed next, whose centre is (244, 168).
    cursor_rect = QRectF(30 * k_cell_width, 10 * k_cell_height, k_cell_width, k_cell_height);
    long_press(cell(10, 30));
    // The hold has been recognised, but the menu waits until the finger is lifted.
    EXPECT_EQ(controller->state(), State::holding);
    EXPECT_TRUE(menus.empty());
    release();
    ASSERT_TRUE(wait_for([&] { return !menus.empty(); }));
    EXPECT_EQ(menus[0].menu, Terminal_touch_menu::paste);
    // The anchor is a square of 2 by 2 pixels around the pressed point, not the rect of the
    // cursor.
    EXPECT_EQ(menus[0].anchor.center(), QPointF(cell(10, 30)));
    EXPECT_EQ(menus[0].anchor.size(), QSizeF(2, 2));
    EXPECT_TRUE(requests.empty());

    // Without paste the same press inspects the word under the cursor.
    controller->dismiss_menu();
    // The callback is asked again for the next press, so changing the field is enough.
    paste_available = false;
    long_press(cell(10, 30));
    ASSERT_TRUE(request_arrives(1));
    EXPECT_EQ(requests[0].action, Action::inspect_word);
    release();
}

TEST_F(Touch_controller, dragging_a_handle_near_an_edge_scrolls_every_tick_and_a_release_ends_it)
{
    struct Case {
        const char* label;
        int finger_row;
        int lines;
    };
    // The sign gives the direction: minus 3 lines at the bottom edge and plus 3 at the top.
    const Case cases[] = {
        { "near the bottom", k_rows - 1, -3 },
        { "near the top", 0, 3 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The checks below index the requests from the start of the case, so those of the previous
        // one have to go.
        requests.clear();
        overlay = selected_overlay(5, 10);
        // The end handle hangs below row 10 at column 15.
        press(QPoint(int(15 * k_cell_width), int(11 * k_cell_height + 8)));
        ASSERT_TRUE(request_arrives(1));
        EXPECT_EQ(requests[0].action, Action::begin_handle);
        // Handle 1 is the one at the end of the selection.
        EXPECT_EQ(requests[0].handle, 1);
        EXPECT_EQ(controller->state(), State::dragging_handle);
        // The beginning of the drag is confirmed before the finger moves, so the next request is
        // already a scroll.
        answer();

        // The finger ends up 8 pixels from the edge, at y 376 of 384 or at y 8.
        move_to(QPoint(int(30 * k_cell_width), int(c.finger_row * k_cell_height + 8)));
        // The finger stays; the desktop answers each request as it comes, all but the last.
        QElapsedTimer clock;
        clock.start();
        // Request 1 was the beginning of the drag, so 2 to 6 are five scrolls. The sixth is left
        // unanswered on purpose for the release below.
        for (std::size_t count = 2; count <= 6; ++count) {
            ASSERT_TRUE(request_arrives(count));
            if (count < 6)
                answer();
        }
        const qint64 elapsed = clock.elapsed();
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].action, Action::scroll_extend) << i;
            EXPECT_EQ(requests[i].scroll_lines, c.lines) << i;
        }
        // The repeats follow the 100 ms timer, not the answers: the last three needed at least
        // two more ticks.
        EXPECT_GE(elapsed, 2 * 90);

        // Released while the last scroll is unanswered: its answer brings the final move.
        const std::size_t before = requests.size();
        // The release may send nothing by itself, so its arrival is recognised by the item getting
        // one more event.
        const std::size_t events = item->accepted.size();
        release();
        ASSERT_TRUE(wait_for([&] { return item->accepted.size() > events; }));
        // While a scroll is unanswered no further request goes out. The final move and the end of
        // the gesture then follow one by one, each after the answer to the one before.
        EXPECT_EQ(requests.size(), before);
        answer();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests[before].action, Action::move_handle);
        EXPECT_EQ(requests[before].scroll_lines, 0);
        answer();
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before + 1].action, Action::end_gesture);
        answer();
        EXPECT_EQ(controller->state(), State::idle);
        // Keeps a menu from this case out of the next one.
        controller->dismiss_menu();
    }
}

TEST_F(Touch_controller, a_second_finger_a_touch_cancel_or_a_lost_grab_cancels_the_drag)
{
    enum class Ending { second_finger, touch_cancel, grab_lost };
    struct Case {
        const char* label;
        Ending ending;
        bool accepted;
    };
    // A second finger leaves its event unaccepted, while a touch cancel is accepted. The value for
    // the lost grab is not compared, since no touch event belongs to it.
    const Case cases[] = {
        { "a second finger", Ending::second_finger, false },
        { "a touch cancel", Ending::touch_cancel, true },
        { "the grab taken away", Ending::grab_lost, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        requests.clear();
        overlay = selected_overlay(5, 10);
        press(QPoint(int(15 * k_cell_width), int(11 * k_cell_height + 8)));
        ASSERT_TRUE(request_arrives(1));
        answer();
        ASSERT_EQ(controller->state(), State::dragging_handle);
        // Leaves just the events of the ending, so that back() below is not the earlier press.
        item->accepted.clear();

        switch (c.ending) {
        case Ending::second_finger:
            // The first finger has to be listed as stationary in the same event, so that both
            // points are down together.
            touch->stationary(0).press(1, cell(20, 60), window.get()).commit();
            break;
        case Ending::touch_cancel: {
            // Sent straight to the item and not through the window. The synthesized finger is
            // still down afterwards and is lifted below.
            QTouchEvent cancel(QEvent::TouchCancel, device());
            QCoreApplication::sendEvent(item, &cancel);
            break;
        }
        case Ending::grab_lost:
            // Giving up the grab leads to touchUngrabEvent and from there to touch_ungrabbed().
            item->ungrabTouchPoints();
            break;
        }
        // Exactly two requests: the beginning of the drag and its cancellation.
        ASSERT_TRUE(wait_for([&] { return requests.size() == 2; }));
        EXPECT_EQ(controller->state(), State::idle);
        EXPECT_EQ(requests[1].action, Action::cancel_gesture);
        EXPECT_EQ(requests[1].gesture_id, requests[0].gesture_id);
        if (c.ending != Ending::grab_lost) {
            ASSERT_FALSE(item->accepted.empty());
            EXPECT_EQ(item->accepted.back(), c.accepted);
        }
        // The second finger has to be lifted as well, or the shared device would go into the next
        // case with a point still pressed.
        if (c.ending == Ending::second_finger)
            touch->release(0, finger, window.get()).release(1, cell(20, 60), window.get());
        else
            touch->release(0, finger, window.get());
        touch->commit();
        // Gives a late request the time to show up before the count is checked again.
        QTest::qWait(20);
        EXPECT_EQ(requests.size(), 2u);
    }
}

TEST_F(Touch_controller, a_word_gesture_ends_with_a_notice_when_the_desktop_refuses_or_moves_on)
{
    struct Case {
        const char* label;
        std::function<void(Touch_controller&)> ending;
        const char* notice;
    };
    // A reason given by the desktop is shown word for word, and a refusal without one gets a
    // standard text. Changed rows get their own text when they are noticed on an answer, but the
    // standard one when they are noticed on a redraw.
    const Case cases[] = {
        { "refused with a reason",
            [](Touch_controller& t) {
                t.answer(Terminal_touch_selection_status::stale_source, std::nullopt,
                    u"The session restarted."_s);
            },
            "The session restarted." },
        { "refused without a reason",
            [](Touch_controller& t) { t.answer(Terminal_touch_selection_status::unavailable); },
            "The pressed terminal text is no longer available." },
        { "answered after the rows changed",
            [](Touch_controller& t) {
                // The answer is positive, but the pressed row has another generation by then. No
                // redraw was announced, so the controller has to compare the rows when the answer
                // comes in.
                t.overlay->rows[3].generation = 2;
                t.answer(Terminal_touch_selection_status::ok, true);
            },
            "The pressed terminal text changed before it could be selected." },
        { "the drawn rows changed",
            [](Touch_controller& t) {
                t.overlay->rows[3].generation = 2;
                t.controller->presentation_changed();
            },
            "The pressed terminal text is no longer available." },
        { "the source changed",
            [](Touch_controller& t) {
                // All the rows stay as they were; a change of the source alone is enough to end
                // the gesture.
                t.overlay->source.reflow_generation = 2;
                t.controller->presentation_changed();
            },
            "The pressed terminal text is no longer available." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Some of the cases change the rows or the source, so each one starts from a new overlay.
        overlay = plain_overlay();
        requests.clear();
        notices.clear();
        long_press(cell(3, 17));
        ASSERT_TRUE(request_arrives(1));
        ASSERT_EQ(requests[0].action, Action::inspect_word);
        c.ending(*this);
        EXPECT_EQ(controller->state(), State::idle);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], QString::fromUtf8(c.notice));
        release();
        QTest::qWait(20);
        // The gesture is over once the notice is out: neither a cancellation nor an end is sent,
        // not even after the finger is lifted.
        EXPECT_EQ(requests.size(), 1u);
    }
}

TEST_F(Touch_controller, no_answer_within_five_seconds_ends_the_gesture_with_a_notice)
{
    // This request is left unanswered on purpose.
    long_press(cell(3, 17));
    ASSERT_TRUE(request_arrives(1));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_for([&] { return !notices.empty(); }));
    // The clock starts a little after the request went out, so it can show less than the full five
    // seconds. The bound of 4000 leaves room for that.
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_EQ(notices[0], u"The terminal did not confirm the pressed text."_s);
    EXPECT_EQ(controller->state(), State::idle);
    release();
}

TEST_F(Touch_controller, an_older_request_id_and_a_copy_result_change_nothing)
{
    // The copy uses up a request id first, so the older id below, one less than that of the
    // inspection, is not simply 0.
    ASSERT_NE(controller->request_copy(5), 0u);
    ASSERT_TRUE(request_arrives(1));
    requests.clear();
    long_press(cell(3, 17));
    ASSERT_TRUE(request_arrives(1));
    const Terminal_touch_selection_request inspect = requests[0];

    Terminal_touch_selection_result older { inspect.request_id - 1, Action::inspect_word,
        Terminal_touch_selection_status::unavailable, 5, {}, {}, std::nullopt };
    controller->complete(older);
    // This one has the right id but belongs to a copy. It must not end the word gesture, although
    // its status is a failure.
    Terminal_touch_selection_result copy { inspect.request_id, Action::copy,
        Terminal_touch_selection_status::invalid_request, 5, {}, {}, std::nullopt };
    controller->complete(copy);
    EXPECT_EQ(controller->state(), State::inspecting_word);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(requests.size(), 1u);

    // The real answer is still taken after the two strays, which shows that they did not use up
    // the pending request.
    answer(Terminal_touch_selection_status::ok, true);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].action, Action::select_word);
    // A late repeat of the inspect answer is older now.
    Terminal_touch_selection_result repeat { inspect.request_id, Action::inspect_word,
        Terminal_touch_selection_status::unavailable, 5, {}, {}, std::nullopt };
    // Its status is a refusal, so the gesture would end with a notice if the repeat were taken for
    // the answer to the select request.
    controller->complete(repeat);
    EXPECT_EQ(controller->state(), State::selecting_word);
    release();
}

TEST_F(Touch_controller, a_copy_goes_out_after_the_call_returns_and_is_not_waited_for)
{
    overlay = selected_overlay(9);
    // The drawn selection has generation 9, so a copy of generation 8 is refused. The returned 0
    // means that no request was made.
    EXPECT_EQ(controller->request_copy(8), 0u);
    const std::uint64_t id = controller->request_copy(9);
    ASSERT_NE(id, 0u);
    // The caller gets the id before the request goes out, so it can store the id and recognise the
    // result later.
    EXPECT_TRUE(requests.empty());
    ASSERT_TRUE(request_arrives(1));
    EXPECT_EQ(requests[0].request_id, id);
    EXPECT_EQ(requests[0].action, Action::copy);
    EXPECT_EQ(requests[0].selection_generation, 9u);
    EXPECT_EQ(requests[0].source, overlay->source);
    // A tap still dismisses the selection: no request is tracked.
    controller->activate_tap();
    // The clear is sent within the call although the copy was never answered.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].action, Action::clear);
    EXPECT_TRUE(taps.empty());
}

TEST_F(Touch_controller, a_disabled_controller_takes_no_touches_and_a_policy_change_cancels)
{
    controller->set_enabled(false);
    // Removes earlier entries, so that front() below is the result of this press.
    item->accepted.clear();
    press(cell(3, 17));
    ASSERT_TRUE(wait_for([&] { return !item->accepted.empty(); }));
    EXPECT_FALSE(item->accepted.front());
    release();
    controller->set_enabled(true);

    long_press(cell(3, 17));
    ASSERT_TRUE(request_arrives(1));
    // Moves the gesture on to the select request, which stays unanswered, so the policy changes in
    // the middle of a gesture.
    answer(Terminal_touch_selection_status::ok, true);
    ASSERT_EQ(controller->state(), State::selecting_word);
    controller->set_tap_policy(1);
    EXPECT_EQ(controller->state(), State::idle);
    // The inspection, the selection and now the cancellation, which is sent from within
    // set_tap_policy.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].action, Action::cancel_gesture);
    release();
}

} // namespace
