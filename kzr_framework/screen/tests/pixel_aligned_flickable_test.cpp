/*
 * Drives a pixel-aligned flickable in a shown window and checks where its content comes to rest.
 * The fixture builds the item from QML, and the tests move it by property or by mouse and then
 * read the unrounded position from Qt's private data. Between them they cover a fraction inside
 * the bounds, a rebound from outside and a complete drag.
 */
#include "kzr_framework/screen/pixel_aligned_flickable.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQml>
#include <QtQuick/private/qquickflickable_p_p.h>

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Where the content really is: with pixel alignment the content item is drawn rounded, so the
// content position properties hide a fraction the flickable still carries.
double position_y(KZR_Pixel_aligned_flickable* flickable)
{
    // The move value runs opposite to the content position, hence the sign: -120.4 is read as
    // 120.4.
    return -QQuickFlickablePrivate::get(flickable)->vData.move.value();
}

double position_x(KZR_Pixel_aligned_flickable* flickable)
{
    return -QQuickFlickablePrivate::get(flickable)->hData.move.value();
}

// Holds a 200 by 200 viewport on content of 1000 by 1000, so positions inside the bounds run from
// 0 to 800 on both axes.
class Pixel_aligned_flickable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before each test, but the QML type needs registering only once per process;
        // the static initialiser sees to that.
        static bool const registered = [] {
            qmlRegisterType<KZR_Pixel_aligned_flickable>(
                "Pixel_aligned_flickable_test", 1, 0, "KZR_PixelAlignedFlickable");
            return true;
        }();
        (void)registered;
        view = std::make_unique<QQuickView>();
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setInitialProperties({});
        QByteArray const source = R"(import QtQuick
import Pixel_aligned_flickable_test
KZR_PixelAlignedFlickable {
    width: 200; height: 200
    contentWidth: 1000; contentHeight: 1000
    pixelAligned: true
    Rectangle { width: 1000; height: 1000; color: "steelblue" }
})";
        QQmlComponent component(view->engine());
        component.setData(source, QUrl());
        QObject* const created = component.create();
        ASSERT_NE(created, nullptr) << component.errorString().toStdString();
        flickable = qobject_cast<KZR_Pixel_aligned_flickable*>(created);
        ASSERT_NE(flickable, nullptr);
        // The component ends with this function, so the view is handed just the finished item,
        // with no URL or component.
        view->setContent(QUrl(), nullptr, flickable);
        view->resize(200, 200);
        view->show();
        // The drag test sends mouse events to this window, so it has to be on screen before a test
        // body starts.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    std::unique_ptr<QQuickView> view;
    KZR_Pixel_aligned_flickable* flickable = nullptr;
};

TEST_F(Pixel_aligned_flickable, settles_a_fraction_inside_the_bounds_at_once)
{
    // The velocity a flick leaves behind would carry the stock fix-up on to the next pixel in
    // its direction; here the nearest one wins, halves away from zero.
    struct Case {
        double given;
        double velocity;
        double settled;
    };
    for (Case const entry : { Case { 120.4, 0.0, 120.0 }, Case { 120.5, 0.0, 121.0 },
             Case { 120.6, 0.0, 121.0 }, Case { 0.5, 0.0, 1.0 }, Case { 799.4, 0.0, 799.0 },
             Case { 120.4, -300.0, 120.0 }, Case { 120.6, 300.0, 121.0 },
             Case { 120.3, -300.0, 120.0 }, Case { 120.7, 300.0, 121.0 } }) {
        SCOPED_TRACE(testing::Message() << entry.given << " moving " << entry.velocity);
        flickable->setContentY(entry.given);
        flickable->setContentX(entry.given);
        // Shows that the fraction is really there first; otherwise a position rounded on
        // assignment would pass the checks below without any fix-up.
        ASSERT_DOUBLE_EQ(position_y(flickable), entry.given);
        QQuickFlickablePrivate* const data = QQuickFlickablePrivate::get(flickable);
        // Sets by hand the velocity that a flick would leave, so the cases need no mouse input or
        // timing.
        data->vData.smoothVelocity.setValue(entry.velocity);
        data->hData.smoothVelocity.setValue(entry.velocity);
        flickable->returnToBounds();
        // Compared exactly and without waiting: the fix-up sets the value at once, and whole
        // numbers of this size are exact in a double.
        EXPECT_EQ(position_y(flickable), entry.settled);
        EXPECT_EQ(position_x(flickable), entry.settled);
        EXPECT_FALSE(flickable->isMoving());
        // The flickable is shared by the cases, so a velocity left here would leak into the next
        // one.
        data->vData.smoothVelocity.setValue(0.0);
        data->hData.smoothVelocity.setValue(0.0);
    }
}

// Outside the bounds the override passes the call on, so the aligned and unaligned cases must
// behave alike.
TEST_F(Pixel_aligned_flickable, rebounds_from_beyond_either_bound_with_the_stock_animation)
{
    struct Case {
        double given;
        double bound;
        bool aligned;
    };
    for (Case const entry : { Case { -30.4, 0.0, true }, Case { 830.6, 800.0, true },
             Case { -30.4, 0.0, false }, Case { 830.6, 800.0, false } }) {
        SCOPED_TRACE(testing::Message() << entry.given << (entry.aligned ? " aligned" : ""));
        flickable->setPixelAligned(entry.aligned);
        flickable->setContentY(entry.given);
        flickable->returnToBounds();
        // The rebound is animated, not a jump.
        EXPECT_DOUBLE_EQ(position_y(flickable), entry.given);
        // Waiting for the exact bound also lets the animation finish before the next case moves
        // the same item.
        EXPECT_TRUE(QTest::qWaitFor([&] { return position_y(flickable) == entry.bound; }, 10000))
            << position_y(flickable);
    }
}

TEST_F(Pixel_aligned_flickable, ends_a_real_drag_on_a_whole_pixel)
{
    flickable->setContentY(200.7);
    QPoint const start(100, 150);
    QTest::mousePress(view.get(), Qt::LeftButton, {}, start);
    // Ten moves of 6 pixels take the pointer up by 60, which scrolls the content towards larger
    // positions.
    for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(view.get(), start - QPoint(0, step * 6), 16);
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, start - QPoint(0, 60), 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !flickable->isMoving(); }, 10000));
    // The distance covered is left open; the checks ask only for the right direction and a whole
    // number.
    double const rest = position_y(flickable);
    EXPECT_GT(rest, 200.7);
    EXPECT_EQ(rest, std::round(rest));
}

} // namespace
