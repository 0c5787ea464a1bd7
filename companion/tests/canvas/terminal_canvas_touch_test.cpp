// Touches on the terminal canvas in a real QML scene on a virtual display (xcb, OpenGL, the
// threaded render loop), judged against what the render thread reported drawn. The frames come
// from the desktop's encoders, decoded and mapped as the phone does; a scripted desktop answers
// every selection request through the wire codec and draws the changed overlay in a new frame.
#include "companion/tests/canvas/canvas_frame_received.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "kzr_terminal/kzr_terminal_canvas.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "kzr_terminal/terminal_touch.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "support/terminal_canvas_test_view.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointingDevice>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using kzr_terminal::terminal_tap_t;
using kzr_terminal::Terminal_touch_menu;
using kzr_terminal::Terminal_touch_selection_request;
using kzr_terminal::Terminal_touch_selection_result;
using kzr_terminal::test::wait_until;
using Action = kzr_terminal::Terminal_touch_selection_action;
using Status = kzr_terminal::Terminal_touch_selection_status;
namespace codec = kzr_terminal::touch_selection_codec;

const bool k_platform_chosen = kzr_terminal::test::choose_terminal_canvas_test_platform();

// Long enough that a quick tap is never taken for a long press on a loaded machine.
constexpr int k_hold_ms = 400;

struct Menu_shown {
    Terminal_touch_menu menu;
    QRectF anchor;
    std::uint64_t generation;
};

// The desktop's side of touch selection: it keeps the selection overlay, answers requests as
// they come (unless told to stay silent) and publishes a frame whenever the overlay changes.
class Scripted_desktop {
public:
    explicit Scripted_desktop(KZR_TerminalCanvas& canvas)
        : m_canvas(canvas)
    {
        overlay = canvas_samples::selection(24, false);
        m_clock.start();
        QObject::connect(&canvas, &KZR_TerminalCanvas::touch_selection_requested, &m_context,
            [this](const Terminal_touch_selection_request& request) { received(request); });
    }

    // The frame the desktop publishes now: the shared 24 × 80 screen under native presentation,
    // a steady block cursor, the view `offset` rows above the tail.
    [[nodiscard]] std::shared_ptr<const kzr_terminal::Terminal_canvas_frame> frame()
    {
        Terminal_canvas_frame sent = canvas_samples::screen();
        sent.frame_sequence = ++m_sequence;
        sent.presentation.reset();
        sent.row_coverage.reset();
        sent.cursor = { 12, 3, 0, true, false };
        sent.content_extent->offset_from_tail = offset;
        sent.selection = overlay;
        if (!mapped)
            sent.mouse_input.reset();
        std::optional<kzr_terminal::Terminal_canvas_frame> frame = canvas_samples::received(sent);
        EXPECT_TRUE(frame);
        if (!frame)
            return nullptr;
        EXPECT_TRUE(kzr_terminal::apply_terminal_canvas_color_scheme(
            *frame, kzr_terminal::terminal_canvas_default_color_scheme_name()));
        return std::make_shared<const kzr_terminal::Terminal_canvas_frame>(std::move(*frame));
    }

    void publish() { EXPECT_TRUE(m_canvas.set_canvas_frame(frame())); }

    // Answers a request as the desktop would; the result crosses the wire codec.
    void answer(const Terminal_touch_selection_request& request, Status status = Status::ok)
    {
        Terminal_touch_selection_result result;
        result.request_id = request.request_id;
        result.action = request.action;
        result.status = status;
        bool changed = false;
        if (status == Status::ok) {
            switch (request.action) {
            case Action::inspect_word:
                result.word_available = true;
                break;
            case Action::select_word:
                select(row_index(request.row), request.column);
                changed = true;
                break;
            case Action::clear:
                clear();
                changed = true;
                break;
            case Action::copy:
                result.text = u"hello"_s;
                break;
            default:
                break;
            }
        }
        result.selection_generation = overlay.selection_generation;
        const std::optional<Terminal_touch_selection_result> decoded =
            codec::decode_result(codec::encode_result(result));
        ASSERT_TRUE(decoded);
        ASSERT_EQ(*decoded, result);
        m_canvas.complete_touch_selection_request(*decoded);
        if (changed)
            publish();
    }

    // A selection of five cells from `column` on `row`, with its handles shown.
    void select(int row, int column)
    {
        overlay.has_selection = true;
        overlay.touch_handles_visible = true;
        overlay.start = { row, column, true };
        overlay.end = { row, column + 5, true };
        overlay.spans = { { row, column, 5 } };
        ++overlay.selection_generation;
    }

    void clear()
    {
        overlay.has_selection = false;
        overlay.touch_handles_visible = false;
        overlay.start = {};
        overlay.end = {};
        overlay.spans.clear();
        ++overlay.selection_generation;
    }

    [[nodiscard]] int row_index(const kzr_terminal::terminal_selection_row_t& row) const
    {
        for (std::size_t i = 0; i < overlay.rows.size(); ++i) {
            if (overlay.rows[i] == row)
                return static_cast<int>(i);
        }
        ADD_FAILURE() << "no such row reference";
        return 0;
    }

    [[nodiscard]] std::vector<Action> actions() const
    {
        std::vector<Action> result;
        for (const Terminal_touch_selection_request& r : requests)
            result.push_back(r.action);
        return result;
    }

    [[nodiscard]] std::size_t count(Action action) const
    {
        std::size_t n = 0;
        for (const Terminal_touch_selection_request& r : requests)
            n += r.action == action;
        return n;
    }

    kzr_terminal::Terminal_canvas_selection overlay;
    int offset = 0;
    bool mapped = true;
    bool answering = true;
    std::vector<Terminal_touch_selection_request> requests;
    // When each request arrived, in ms.
    std::vector<qint64> arrivals;

private:
    void received(const Terminal_touch_selection_request& request)
    {
        const std::optional<Terminal_touch_selection_request> decoded =
            codec::decode_request(codec::encode_request(request));
        ASSERT_TRUE(decoded) << "request " << request.request_id;
        EXPECT_EQ(*decoded, request);
        requests.push_back(*decoded);
        arrivals.push_back(m_clock.elapsed());
        if (answering) {
            QTimer::singleShot(0, &m_context, [this, r = *decoded] { answer(r); });
        }
    }

    KZR_TerminalCanvas& m_canvas;
    // Ends the connections with the desktop, whatever the canvas still sends while it goes.
    QObject m_context;
    std::uint64_t m_sequence = 100;
    QElapsedTimer m_clock;
};

class Terminal_canvas_touch : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        QGuiApplication::styleHints()->setMousePressAndHoldInterval(k_hold_ms);
    }

    void SetUp() override
    {
        ASSERT_TRUE(view.ready()) << "no QRhi: these tests need a display with OpenGL";
        // Cells of the desktop's 9 × 17, so that cell edges are whole points.
        canvas().set_authoritative_cell_metrics_enabled(true);
        canvas().set_touch_selection_enabled(true);
        QObject::connect(
            &view.view(), &QQuickWindow::frameSwapped, &view.view(), [this] { ++frames; },
            Qt::DirectConnection);
        QObject::connect(&canvas(), &KZR_TerminalCanvas::terminal_tapped, &records,
            [this](const terminal_tap_t& tap) { taps.push_back(tap); });
        QObject::connect(&canvas(), &KZR_TerminalCanvas::touch_context_menu_requested, &records,
            [this](Terminal_touch_menu menu, QRectF anchor, qulonglong generation) {
                menus.push_back({ menu, anchor, generation });
            });
        QObject::connect(&canvas(), &KZR_TerminalCanvas::touch_selection_notice, &records,
            [this](const QString& text) { notices.push_back(text); });
        QObject::connect(&canvas(), &KZR_TerminalCanvas::touch_selection_completed, &records,
            [this](const Terminal_touch_selection_result& r) { completed.push_back(r); });
    }

    [[nodiscard]] KZR_TerminalCanvas& canvas() { return view.canvas(); }

    [[nodiscard]] ::testing::AssertionResult show_desktop_frame()
    {
        return view.show(desktop.frame());
    }

    static QPointingDevice* device()
    {
        static QPointingDevice* const made = QTest::createTouchDevice();
        return made;
    }

    static QPointF cell(int row, int column) { return { column * 9 + 4.5, row * 17 + 8.5 }; }

    [[nodiscard]] QPoint window_point(QPointF item_point)
    {
        return canvas().mapToScene(item_point).toPoint();
    }

    void press(QPointF at)
    {
        touch = std::make_unique<QTest::QTouchEventSequence>(
            QTest::touchEvent(&view.view(), device(), false));
        finger = window_point(at);
        touch->press(0, finger, &view.view()).commit();
    }
    // Qt Quick delivers touch moves once a frame; each move waits for its frame.
    void move_to(QPointF at)
    {
        finger = window_point(at);
        touch->move(0, finger, &view.view()).commit();
        const int before = frames;
        ASSERT_TRUE(wait_until([&] {
            view.view().update();
            return frames > before;
        }));
    }
    void release() { touch->release(0, finger, &view.view()).commit(); }
    void tap(QPointF at)
    {
        press(at);
        release();
    }
    // Until the long press has fired: the canvas then keeps the finger's grab.
    void long_press(QPointF at)
    {
        press(at);
        ASSERT_TRUE(wait_until([&] { return canvas().keepTouchGrab(); }));
    }

    // The end handle of the desktop's selection, in item units: below its row, on the
    // boundary after its last cell.
    [[nodiscard]] QPointF end_handle() const
    {
        return { desktop.overlay.end.column * 9.0, (desktop.overlay.end.row + 1) * 17.0 + 6 };
    }

    kzr_terminal::test::Terminal_canvas_test_view view;
    Scripted_desktop desktop { view.canvas() };
    std::unique_ptr<QTest::QTouchEventSequence> touch;
    QPoint finger;
    std::atomic<int> frames = 0;
    std::vector<terminal_tap_t> taps;
    std::vector<Menu_shown> menus;
    std::vector<QString> notices;
    std::vector<Terminal_touch_selection_result> completed;
    // Gone first, and with it every connection into the records above.
    QObject records;
};

TEST_F(Terminal_canvas_touch, a_tap_carries_the_cell_the_drawn_picture_shows_under_the_finger)
{
    struct Case {
        const char* label;
        kzr_terminal::Terminal_tap_policy policy;
        int offset;
        QPointF at;
        std::optional<int> row;
        int column;
    };
    const Case cases[] = {
        { "ordinary tap", 0, 0, cell(5, 7), std::nullopt, 0 },
        { "cell click at the tail", 1, 0, cell(5, 7), 5, 7 },
        { "10 rows above the tail, a history row", 1, 10, cell(3, 7), std::nullopt, 0 },
        { "10 rows above the tail, a screen row", 1, 10, cell(12, 7), 2, 7 },
        { "on the right edge", 1, 0, QPointF(80 * 9.0, 5 * 17 + 8.5), std::nullopt, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        taps.clear();
        desktop.offset = c.offset;
        ASSERT_TRUE(show_desktop_frame());
        // Wider than its grid, so that a finger on the grid's right edge still lands on it.
        canvas().setWidth(canvas().implicitWidth() + 20);
        canvas().set_terminal_tap_policy(c.policy);
        tap(c.at);
        ASSERT_TRUE(wait_until([&] { return !taps.empty(); }));
        EXPECT_EQ(taps[0].policy, c.policy);
        ASSERT_EQ(taps[0].target.has_value(), c.row.has_value());
        if (!c.row)
            continue;
        EXPECT_EQ(taps[0].target->source, canvas().canvas_frame()->mouse_input->source);
        EXPECT_EQ(taps[0].target->frame_sequence, canvas().rendered_frame_sequence());
        EXPECT_EQ(taps[0].target->display_row, int(c.at.y() / 17));
        EXPECT_EQ(taps[0].target->row, *c.row);
        EXPECT_EQ(taps[0].target->column, c.column);
    }
    EXPECT_TRUE(desktop.requests.empty());
}

TEST_F(Terminal_canvas_touch, a_long_press_on_a_word_selects_it_and_shows_the_menu_on_its_span)
{
    ASSERT_TRUE(show_desktop_frame());
    const std::uint64_t generation = desktop.overlay.selection_generation;
    long_press(cell(0, 2));
    ASSERT_TRUE(wait_until([&] { return desktop.count(Action::select_word) == 1; }));
    release();
    ASSERT_TRUE(wait_until([&] { return !menus.empty(); }));

    ASSERT_EQ(desktop.actions(),
        (std::vector<Action> { Action::inspect_word, Action::select_word, Action::end_gesture }));
    const Terminal_touch_selection_request& inspect = desktop.requests[0];
    EXPECT_EQ(inspect.row, desktop.overlay.rows[0]);
    EXPECT_EQ(inspect.column, 2);
    EXPECT_EQ(inspect.selection_generation, generation);
    EXPECT_EQ(desktop.requests[1].row, inspect.row);
    EXPECT_EQ(desktop.requests[1].column, inspect.column);
    EXPECT_EQ(desktop.requests[1].gesture_id, inspect.gesture_id);

    // The desktop selected five cells from column 2 of row 0 and drew them.
    EXPECT_EQ(menus[0].menu, Terminal_touch_menu::selection);
    EXPECT_EQ(menus[0].anchor, QRectF(2 * 9, 0, 5 * 9, 17));
    EXPECT_EQ(menus[0].generation, desktop.overlay.selection_generation);
    EXPECT_TRUE(canvas().touch_selection_active());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(completed.size(), 3u);

    // A copy of the shown selection goes out; its answer is the application's to match.
    const qulonglong copy = canvas().request_touch_selection_copy(menus[0].generation);
    ASSERT_NE(copy, 0u);
    ASSERT_TRUE(wait_until([&] { return completed.size() == 4; }));
    EXPECT_EQ(completed[3].request_id, copy);
    EXPECT_EQ(completed[3].text, u"hello"_s);
}

TEST_F(Terminal_canvas_touch, a_long_press_on_the_block_cursor_shows_the_paste_menu_on_release)
{
    ASSERT_TRUE(show_desktop_frame());
    long_press(cell(12, 3));
    release();
    ASSERT_TRUE(wait_until([&] { return !menus.empty(); }));
    EXPECT_EQ(menus[0].menu, Terminal_touch_menu::paste);
    EXPECT_EQ(menus[0].anchor.size(), QSizeF(2, 2));
    EXPECT_TRUE(menus[0].anchor.contains(cell(12, 3)));
    EXPECT_TRUE(desktop.requests.empty());
}

TEST_F(Terminal_canvas_touch, dragging_the_end_handle_near_the_bottom_scrolls_on_every_tick)
{
    desktop.select(5, 10);
    ASSERT_TRUE(show_desktop_frame());
    press(end_handle());
    ASSERT_TRUE(wait_until([&] { return desktop.count(Action::begin_handle) == 1; }));
    move_to(cell(23, 30));
    ASSERT_TRUE(wait_until([&] { return desktop.count(Action::scroll_extend) >= 5; }));
    std::vector<qint64> scrolls;
    for (std::size_t i = 0; i < desktop.requests.size(); ++i) {
        if (desktop.requests[i].action != Action::scroll_extend)
            continue;
        EXPECT_EQ(desktop.requests[i].scroll_lines, -3);
        scrolls.push_back(desktop.arrivals[i]);
    }
    // The first scroll goes out on the move, the others on the 100 ms timer's ticks, not on
    // the answers, which come at once.
    EXPECT_GE(scrolls[4] - scrolls[0], 3 * 90);
    EXPECT_EQ(desktop.requests[0].handle, 1);

    release();
    ASSERT_TRUE(wait_until([&] { return desktop.count(Action::end_gesture) == 1; }));
    EXPECT_EQ(desktop.requests.back().action, Action::end_gesture);
    EXPECT_EQ(desktop.requests[desktop.requests.size() - 2].action, Action::move_handle);
}

TEST_F(Terminal_canvas_touch, a_second_finger_or_hiding_the_canvas_cancels_a_handle_drag)
{
    for (const bool hide : { false, true }) {
        SCOPED_TRACE(hide ? "hidden" : "second finger");
        desktop.requests.clear();
        desktop.select(5, 10);
        ASSERT_TRUE(show_desktop_frame());
        press(end_handle());
        ASSERT_TRUE(wait_until([&] { return desktop.count(Action::begin_handle) == 1; }));
        ASSERT_TRUE(wait_until([&] { return completed.size() >= 1; }));
        if (hide) {
            canvas().setVisible(false);
        } else {
            touch->stationary(0).press(1, window_point(cell(20, 60)), &view.view()).commit();
        }
        ASSERT_TRUE(wait_until([&] { return desktop.count(Action::cancel_gesture) == 1; }));
        EXPECT_EQ(desktop.requests.back().gesture_id, desktop.requests[0].gesture_id);
        if (!hide)
            touch->release(0, finger, &view.view())
                .release(1, window_point(cell(20, 60)), &view.view());
        else
            touch->release(0, finger, &view.view());
        touch->commit();
        canvas().setVisible(true);
        QTest::qWait(50);
        EXPECT_EQ(desktop.count(Action::move_handle), 0u);
        EXPECT_EQ(desktop.count(Action::end_gesture), 0u);
        completed.clear();
    }
}

TEST_F(Terminal_canvas_touch, an_unanswered_word_ends_with_a_notice_and_older_answers_are_ignored)
{
    ASSERT_TRUE(show_desktop_frame());
    // An earlier request, so that an older id exists.
    ASSERT_NE(canvas().request_touch_selection_copy(desktop.overlay.selection_generation), 0u);
    ASSERT_TRUE(wait_until([&] { return completed.size() == 1; }));
    desktop.answering = false;
    long_press(cell(0, 2));
    ASSERT_TRUE(wait_until([&] { return desktop.count(Action::inspect_word) == 1; }));
    const Terminal_touch_selection_request inspect = desktop.requests.back();

    Terminal_touch_selection_request older = inspect;
    older.request_id = desktop.requests[0].request_id;
    desktop.answer(older, Status::unavailable);
    EXPECT_EQ(completed.size(), 2u);
    EXPECT_TRUE(notices.empty());

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_until([&] { return !notices.empty(); }));
    EXPECT_GE(clock.elapsed(), 4000);
    EXPECT_EQ(notices[0], u"The terminal did not confirm the pressed text."_s);
    release();
    // The late answer changes nothing either.
    desktop.answer(inspect);
    QTest::qWait(50);
    EXPECT_EQ(desktop.count(Action::select_word), 0u);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(Terminal_canvas_touch, touches_are_judged_on_the_drawn_picture_only)
{
    // The copy probe answers from the presentation: non-zero only for its overlay generation.
    const std::uint64_t first = desktop.overlay.selection_generation;
    EXPECT_EQ(canvas().request_touch_selection_copy(first), 0u);
    ASSERT_TRUE(show_desktop_frame());
    EXPECT_NE(canvas().request_touch_selection_copy(first), 0u);

    // A frame taken while the window is hidden is not drawn: the answers stay the old ones.
    view.view().hide();
    ASSERT_TRUE(wait_until([&] { return !view.view().isExposed(); }));
    desktop.clear();
    desktop.publish();
    EXPECT_NE(canvas().request_touch_selection_copy(first), 0u);
    EXPECT_EQ(canvas().request_touch_selection_copy(desktop.overlay.selection_generation), 0u);
    view.view().show();
    ASSERT_TRUE(view.wait_drawn());
    EXPECT_EQ(canvas().request_touch_selection_copy(first), 0u);
    EXPECT_NE(canvas().request_touch_selection_copy(desktop.overlay.selection_generation), 0u);

    // A cleared canvas has drawn nothing for its new epoch.
    ASSERT_TRUE(canvas().set_canvas_frame(nullptr));
    EXPECT_EQ(canvas().request_touch_selection_copy(desktop.overlay.selection_generation), 0u);
}

} // namespace
} // namespace corvantic::companion
