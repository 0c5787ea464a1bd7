/*
 * Plays touch drags on a QML page that holds a scrolling list, and checks when a drag passes from
 * the list to the page. The fixture shows the page in a real view, place() sets both scroll
 * positions, and press(), move_by() and release() play one finger whose last position is kept
 * between calls. After the moves the tests read two things: whether the chain has handed the drag
 * over, and whether the page filters its children's mouse events. Once a gesture is over, nothing
 * may stay handed over and the filtering must be as it was before the press.
 */
#include "mobile/src/corvantic_mobile_scroll_chain.h"
#include "mobile/src/tests/support/run_until.h"

#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QStyleHints>
#include <QTest>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Chain = Corvantic_mobile_scroll_chain;
using corvantic_mobile::testing::run_until;

// A page that scrolls by 100, holding a header and a list that scrolls; the Binding is the
// interface's wrapper: the list stays still while the page has the drag. On screen, with the
// page in the middle of its travel: the header at 0..40, the list at 40..300.
QByteArray const page_qml = R"(
import QtQuick
import CorvanticMobile 1.0

Flickable {
    id: page
    width: 300
    height: 400
    contentWidth: 300
    contentHeight: 500
    boundsBehavior: Flickable.StopAtBounds

    ScrollChain {
        id: chain
        objectName: "chain"
        y: 50
        width: 300
        height: 300
        inner_flickable: list
        outer_flickable: page

        Binding {
            target: chain.inner_flickable
            property: "interactive"
            value: false
            when: chain.handed_over && chain.inner_flickable !== null
            restoreMode: Binding.RestoreBindingOrValue
        }

        MouseArea {
            objectName: "header"
            width: 300
            height: 40
        }

        ListView {
            id: list
            objectName: "list"
            y: 40
            width: 300
            height: 260
            boundsBehavior: Flickable.StopAtBounds
            model: 100
            delegate: Rectangle {
                width: 300
                height: 40
                color: index % 2 ? "#202020" : "#303030"
            }
        }
    }
}
)";

// Window coordinates. in_list hits the list at each page position used here: the list spans
// 90..350 with the page at its top, 40..300 in the middle and -10..250 at its end. in_header hits
// the header only with the page in the middle.
QPoint const in_list(150, 150);
QPoint const in_header(150, 20);

// Public, so that the cases of a table can reach the view.
class Scroll_chain : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // The graphics API must be chosen before the first window exists, and the type registered
        // before the page that imports it is compiled.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        qmlRegisterType<Chain>("CorvanticMobile", 1, 0, "ScrollChain");
    }

    void SetUp() override { load(); }

    // Also called in mid-test by the interruption cases, so it has to replace whatever an earlier
    // call left behind.
    void load()
    {
        // The sequence refers to the window it was made for, so it goes before the window does;
        // TearDown() keeps the same order.
        touch.reset();
        view = std::make_unique<QQuickView>();
        QQmlComponent component(view->engine());
        component.setData(page_qml, QUrl(u"file:///scroll_chain_page.qml"_s));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        page = qobject_cast<QQuickItem*>(component.create());
        ASSERT_NE(page, nullptr);
        view->setContent(QUrl(), &component, page);
        // With the view as context the connection ends with the view, while the count runs on
        // across loads.
        QObject::connect(view.get(), &QQuickWindow::frameSwapped, view.get(), [this] { ++frames; });
        view->resize(300, 400);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        chain = page->findChild<Chain*>(u"chain"_s);
        list = page->findChild<QQuickItem*>(u"list"_s);
        ASSERT_NE(chain, nullptr);
        ASSERT_NE(list, nullptr);
        // The list learns its height while laying out rows: 100 rows of 40 make 4000. place()
        // needs it to find the list's end.
        ASSERT_TRUE(run_until([&] { return list->property("contentHeight").toDouble() > 3000; }));
        ASSERT_TRUE(page->filtersChildMouseEvents());
    }

    void TearDown() override
    {
        touch.reset();
        view.reset();
    }

    // The page and the list scrolled to their top (0), middle (0.5) or end (1).
    void place(double page_at, double list_at)
    {
        page->setProperty("contentY", 100 * page_at);
        // The list's travel is about 4000 - 260 = 3740, so 0.5 puts it at 1870; the page's is 500
        // - 400 = 100.
        double const list_end = list->property("contentHeight").toDouble() - list->height();
        list->setProperty("contentY", list_end * list_at);
        ASSERT_TRUE(run_until([&] { return !list->property("moving").toBool(); }));
    }

    [[nodiscard]] double page_y() const { return page->property("contentY").toDouble(); }
    [[nodiscard]] double list_y() const { return list->property("contentY").toDouble(); }
    [[nodiscard]] bool list_interactive() const { return list->property("interactive").toBool(); }

    void press(QPoint at)
    {
        touch = std::make_unique<QTest::QTouchEventSequence>(
            QTest::touchEvent(view.get(), device(), false));
        touch->press(0, at, view.get()).commit();
        finger = at;
    }
    // Qt Quick delivers touch moves once a frame, as on the device; each move waits for its
    // frame so that every one of them is delivered.
    void move_by(int dx, int dy)
    {
        finger += QPoint(dx, dy);
        touch->move(0, finger, view.get()).commit();
        next_frame();
    }
    void next_frame()
    {
        // A snapshot works wherever the count stands, and the requested update brings a frame even
        // if the move changed nothing on screen.
        int const before = frames;
        view->update();
        ASSERT_TRUE(run_until([&] { return frames > before; }));
    }
    void release(bool process = true) { touch->release(0, finger, view.get()).commit(process); }

    // The gesture is over: nothing handed over and the page filters again.
    [[nodiscard]] bool idle() const
    {
        // Waits, because part of the clean-up after a release is left to the event loop.
        return run_until([&] { return !chain->handed_over() && page->filtersChildMouseEvents(); });
    }

    static QPointingDevice* device()
    {
        static QPointingDevice* const made = QTest::createTouchDevice();
        return made;
    }

    static int drag_distance() { return QGuiApplication::styleHints()->startDragDistance(); }

    std::unique_ptr<QQuickView> view;
    QPointer<QQuickItem> page;
    QPointer<Chain> chain;
    QPointer<QQuickItem> list;
    std::unique_ptr<QTest::QTouchEventSequence> touch;
    QPoint finger;
    int frames = 0;
};

// The finger travels 20 * 3 = 60 down from a list position near 1870, so the list never reaches
// its top. Content follows the finger, so contentY falls.
TEST_F(Scroll_chain, a_drag_in_mid_list_stays_with_the_list)
{
    place(0.5, 0.5);
    double const list_before = list_y();
    press(in_list);
    EXPECT_TRUE(page->filtersChildMouseEvents());
    for (int step = 1; step <= 20; ++step) {
        move_by(0, 3);
        EXPECT_FALSE(chain->handed_over());
        // Once the list drags, the page must not take the drag from it.
        EXPECT_FALSE(page->filtersChildMouseEvents()) << "step " << step;
    }
    EXPECT_EQ(page_y(), 50.0);
    EXPECT_LT(list_y(), list_before);
    release();
    EXPECT_TRUE(idle());
    EXPECT_EQ(page_y(), 50.0);
}

struct Edge_case {
    char const* label;
    double page_at;
    double list_at;
    int dx; // per step of the drag
    int dy;
    bool hands_over;
};

// The page gets the drag only if the list is at the edge it is pulled against, the page has room
// left that way and the movement is mainly vertical. Each row that expects no hand-over breaks one
// of these.
TEST_F(Scroll_chain, hands_the_drag_to_the_page_at_the_lists_edge)
{
    QList<Edge_case> const cases {
        { "list at its top, finger down", 0.5, 0, 0, 2, true },
        { "list at its end, finger up", 0.5, 1, 0, -2, true },
        { "page at its top as well", 0, 0, 0, 2, false },
        { "page at its end as well", 1, 1, 0, -2, false },
        { "list at its top, finger up", 0.5, 0, 0, -2, false },
        { "mostly horizontal", 0.5, 0, 3, 2, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        place(c.page_at, c.list_at);
        double const page_before = page_y();
        press(in_list);
        // The first step whose total travel exceeds the drag distance: with a distance of 10 and 2
        // per step, 10 / 2 + 1 = 6, a travel of 12. A row with a dy of 0 would divide by zero.
        int const handing_step = drag_distance() / std::abs(c.dy) + 1;
        for (int step = 1; step <= 20; ++step) {
            move_by(c.dx, c.dy);
            bool const expected = c.hands_over && step >= handing_step;
            ASSERT_EQ(chain->handed_over(), expected) << "step " << step;
            ASSERT_EQ(list_interactive(), !expected) << "step " << step;
            // Filtering is back on the move that hands over, off while the list keeps it.
            ASSERT_EQ(page->filtersChildMouseEvents(), expected) << "step " << step;
        }
        if (c.hands_over)
            EXPECT_NE(page_y(), page_before);
        else
            EXPECT_EQ(page_y(), page_before);
        release();
        // The rows share one view, so the gesture must be over, and the Binding must have given
        // the list its interactive value back, before the next row starts.
        EXPECT_TRUE(idle());
        EXPECT_TRUE(list_interactive());
    }
}

// The state is checked straight after the interruption, without the waiting that idle() does, so
// the chain has to let go at once.
TEST_F(Scroll_chain, interruptions_end_the_gesture)
{
    struct Case {
        char const* label;
        std::function<void(Scroll_chain&)> interrupt;
    };
    QList<Case> const cases {
        { "a second finger",
            [](Scroll_chain& t) {
                t.touch->stationary(0).press(1, QPoint(50, 300), t.view.get()).commit();
            } },
        { "window deactivation",
            [](Scroll_chain& t) {
                QEvent deactivate(QEvent::WindowDeactivate);
                QCoreApplication::sendEvent(t.view.get(), &deactivate);
            } },
        { "the window hidden", [](Scroll_chain& t) { t.view->hide(); } },
        { "the chain hidden", [](Scroll_chain& t) { t.chain->setVisible(false); } },
        { "the chain disabled", [](Scroll_chain& t) { t.chain->setEnabled(false); } },
        { "another outer flickable",
            [](Scroll_chain& t) { t.chain->set_outer_flickable(nullptr); } },
    };
    // Each from a drag the list keeps (the page not filtering) and from one handed over.
    for (auto const& c : cases) {
        for (bool const handed : { false, true }) {
            SCOPED_TRACE(c.label);
            SCOPED_TRACE(handed ? "handed over" : "kept by the list");
            // A new page each time, since the interruptions leave the view or the chain hidden,
            // disabled or unlinked.
            load();
            // At its top the list passes a downward drag on; from the middle it keeps the whole
            // travel of 20.
            place(0.5, handed ? 0 : 0.5);
            press(in_list);
            for (int step = 0; step < 10; ++step)
                move_by(0, 2);
            ASSERT_EQ(chain->handed_over(), handed);
            ASSERT_EQ(page->filtersChildMouseEvents(), handed);
            c.interrupt(*this);
            EXPECT_FALSE(chain->handed_over());
            EXPECT_TRUE(page->filtersChildMouseEvents());
        }
    }
}

// The list disappears while the page's filtering is off for its sake. Unless the chain notices and
// turns it on again, the page could no longer take over drags that begin on its children.
TEST_F(Scroll_chain, destroying_the_list_mid_drag_ends_the_gesture)
{
    place(0.5, 0.5);
    press(in_list);
    for (int step = 0; step < 10; ++step)
        move_by(0, 3);
    ASSERT_FALSE(page->filtersChildMouseEvents());
    delete list.data();
    EXPECT_EQ(chain->inner_flickable(), nullptr);
    EXPECT_TRUE(page->filtersChildMouseEvents());
    EXPECT_FALSE(chain->handed_over());
}

// The list is at its top and the finger moves down, which hands over in the edge table. Here it
// must not, because the chain did not take up the press.
TEST_F(Scroll_chain, leaves_untracked_a_press_the_page_does_not_filter_or_outside_the_list)
{
    struct Case {
        char const* label;
        QPoint at;
        bool page_filters;
    };
    QList<Case> const cases {
        { "page not filtering", in_list, false },
        { "in the header", in_header, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        place(0.5, 0);
        page->setFiltersChildMouseEvents(c.page_filters);
        press(c.at);
        for (int step = 0; step < 10; ++step) {
            move_by(0, 2);
            ASSERT_FALSE(chain->handed_over());
            // The chain leaves the page's filtering as it was.
            ASSERT_EQ(page->filtersChildMouseEvents(), c.page_filters);
        }
        release();
        // idle() would not do here: it waits for a page that filters, and the first case has
        // switched that off.
        ASSERT_TRUE(run_until([&] { return !list->property("moving").toBool(); }));
        EXPECT_EQ(page->filtersChildMouseEvents(), c.page_filters);
        page->setFiltersChildMouseEvents(true);
    }
}

TEST_F(Scroll_chain, a_press_before_the_deferred_reset_keeps_its_gesture)
{
    place(0.5, 0);
    press(in_list);
    for (int step = 0; step < 10; ++step)
        move_by(0, 2);
    ASSERT_TRUE(chain->handed_over());
    // The page has the drag now; the release and the next press arrive before the event loop
    // runs the reset the release left behind.
    release(false);
    place(0.5, 0);
    // press() would process events and so run the old reset first. Committing without processing
    // puts this press ahead of it, and finger is then set by hand for move_by().
    touch->press(0, in_list, view.get()).commit(false);
    finger = in_list;
    // The first gesture's reset runs here, with the second press already down. Nothing may be
    // handed over afterwards, yet the new gesture must survive, which the moves below show by
    // handing over again.
    QCoreApplication::processEvents();
    EXPECT_FALSE(chain->handed_over());
    for (int step = 0; step < 10; ++step)
        move_by(0, 2);
    EXPECT_TRUE(chain->handed_over());
    release();
    EXPECT_TRUE(idle());
}

} // namespace
} // namespace corvantic_mobile
