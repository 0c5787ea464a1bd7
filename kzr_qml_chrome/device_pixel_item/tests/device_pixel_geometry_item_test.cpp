/*
 * Puts the item under test into a real QQuickView and checks that its corner and size, counted in
 * physical pixels, come out whole. The fixture loads a small scene in which a holder sits at a
 * fractional place with a fractional size and the item is its child. The tests then move, scale,
 * rotate or reparent around that item and read its geometry straight back, with no event loop turn
 * in between. Expected numbers depend on the window's pixel ratio, which SetUp reads once the
 * window is exposed.
 */
#include "kzr_qml_chrome/device_pixel_item/device_pixel_geometry_item.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QtQml>

#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Rounding to the nearest integer accepts an error on both sides, so 20.9999999 passes just as
// 21.0000001 does.
bool whole(double value)
{
    return std::abs(value - std::round(value)) < 1e-6;
}

class Device_pixel_geometry_item : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before each test, but the QML type needs registering once per process, so a
        // static initialiser does it.
        static bool const registered = [] {
            qmlRegisterType<KZR_Device_pixel_geometry_item>(
                "Device_pixel_item_test", 1, 0, "KZR_DevicePixelGeometryItem");
            return true;
        }();
        (void)registered;
        view = std::make_unique<QQuickView>();
        // The scene travels inside a data URL, so its line breaks, quotes and spaces are
        // percent-encoded; the characters listed at the end stay as they are.
        view->setSource(QUrl::fromEncoded("data:text/plain,"
            + QByteArray(R"(import QtQuick
import Device_pixel_item_test
Item {
    width: 400; height: 300
    Item {
        objectName: "holder"
        x: 10.3; y: 20.7; width: 100.2; height: 50.4
        KZR_DevicePixelGeometryItem { objectName: "snapped" }
    }
})")
                .toPercentEncoding(":/,{}")));
        ASSERT_EQ(view->status(), QQuickView::Ready);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        holder = view->rootObject()->findChild<QQuickItem*>(QStringLiteral("holder"));
        item = view->rootObject()->findChild<KZR_Device_pixel_geometry_item*>(
            QStringLiteral("snapped"));
        ASSERT_NE(holder, nullptr);
        ASSERT_NE(item, nullptr);
        ratio = view->effectiveDevicePixelRatio();
        // A run with the scale factor set to 2 must really get ratio 2, or the second row of the
        // expected geometry would be skipped unnoticed.
        if (qEnvironmentVariableIntValue("QT_SCALE_FACTOR") == 2) {
            ASSERT_EQ(ratio, 2.0);
        }
    }

    // The corner and the size in physical pixels, wherever the parent sits and however it is
    // scaled, are whole.
    void expect_on_physical_pixels(double scale)
    {
        // Scene coordinates are logical: at ratio 2 a corner at x 10.5 is physical pixel 21.
        QPointF const corner = item->mapToScene(QPointF(0.0, 0.0));
        EXPECT_TRUE(whole(corner.x() * ratio)) << corner.x();
        EXPECT_TRUE(whole(corner.y() * ratio)) << corner.y();
        // The item's own width is in the holder's units. Under scale 1.37 it may be fractional;
        // only its product with scale and ratio must be whole.
        EXPECT_TRUE(whole(item->width() * scale * ratio)) << item->width();
        EXPECT_TRUE(whole(item->height() * scale * ratio)) << item->height();
        EXPECT_TRUE(item->snapping_active());
        EXPECT_EQ(item->device_pixel_ratio(), ratio);
    }

    std::unique_ptr<QQuickView> view;
    // Both pointers refer to items inside the view's scene and are owned by it.
    QQuickItem* holder = nullptr;
    KZR_Device_pixel_geometry_item* item = nullptr;
    double ratio = 1.0;
};

TEST_F(Device_pixel_geometry_item, moves_its_corner_and_size_onto_physical_pixels)
{
    // x and y are relative to the holder, so the item offsets the holder's fraction. At ratio 2, y
    // 20.7 is 41.4 pixels, rounds to 41 and gives 20.5, an offset of -0.2; height 50.4 is 100.8
    // pixels, rounds to 101 and gives 50.5.
    struct Expected {
        double ratio;
        double x;
        double y;
        double width;
        double height;
    };
    // Scene position (10.3, 20.7), size 100.2 x 50.4.
    for (Expected const expected : { Expected { 1.0, 10.0 - 10.3, 21.0 - 20.7, 100.0, 50.0 },
             Expected { 2.0, 10.5 - 10.3, 20.5 - 20.7, 100.0, 50.5 } }) {
        if (expected.ratio != ratio)
            continue;
        EXPECT_NEAR(item->x(), expected.x, 1e-9);
        EXPECT_NEAR(item->y(), expected.y, 1e-9);
        EXPECT_DOUBLE_EQ(item->width(), expected.width);
        EXPECT_DOUBLE_EQ(item->height(), expected.height);
    }
    expect_on_physical_pixels(1.0);
}

TEST_F(Device_pixel_geometry_item, follows_its_ancestors_at_once)
{
    struct Step {
        char const* property;
        double value;
        double scale;
    };
    // The steps add up, since nothing is reset between them. Scale comes last and stays in force.
    for (Step const step :
        { Step { "x", 33.37, 1.0 }, Step { "y", 7.77, 1.0 }, Step { "width", 61.9, 1.0 },
            Step { "height", 13.13, 1.0 }, Step { "scale", 1.37, 1.37 } }) {
        SCOPED_TRACE(step.property);
        holder->setProperty(step.property, step.value);
        expect_on_physical_pixels(step.scale);
    }
    // An ancestor further up counts as well.
    view->rootObject()->setX(0.45);
    // The holder still has scale 1.37 from the last step.
    expect_on_physical_pixels(1.37);
}

TEST_F(Device_pixel_geometry_item, fills_its_parent_unsnapped_under_a_rotation_or_a_mirror)
{
    // Counts both directions: one change when snapping stops, a second when it resumes.
    QSignalSpy snapping(item, &KZR_Device_pixel_geometry_item::snapping_active_changed);
    view->rootObject()->setRotation(30);
    EXPECT_FALSE(item->snapping_active());
    EXPECT_EQ(snapping.count(), 1);
    EXPECT_EQ(item->position(), QPointF(0.0, 0.0));
    EXPECT_DOUBLE_EQ(item->width(), 100.2);
    EXPECT_DOUBLE_EQ(item->height(), 50.4);
    EXPECT_EQ(item->device_pixel_ratio(), ratio);

    view->rootObject()->setRotation(0);
    expect_on_physical_pixels(1.0);
    EXPECT_EQ(snapping.count(), 2);

    // A scale of -1 keeps the axes aligned but mirrors the holder, which must switch snapping off
    // as well.
    holder->setScale(-1.0);
    EXPECT_FALSE(item->snapping_active());
    EXPECT_EQ(item->position(), QPointF(0.0, 0.0));
    EXPECT_DOUBLE_EQ(item->width(), 100.2);
    holder->setScale(1.0);
    expect_on_physical_pixels(1.0);
}

TEST_F(Device_pixel_geometry_item, takes_no_size_from_a_parent_without_one)
{
    // A negative parent size must give 0, not a negative width.
    for (double const size : { 0.0, -12.0 }) {
        SCOPED_TRACE(size);
        holder->setWidth(size);
        holder->setHeight(size);
        EXPECT_EQ(item->width(), 0.0);
        EXPECT_EQ(item->height(), 0.0);
    }
}

TEST_F(Device_pixel_geometry_item, reports_a_recreated_scene_graph_once_and_only_after_a_loss)
{
    QSignalSpy recreated(item, &KZR_Device_pixel_geometry_item::scene_graph_recreated);
    // The window announces these from its render thread; they arrive queued either way.
    Q_EMIT view->sceneGraphInitialized();
    QCoreApplication::processEvents();
    // An initialisation with no loss before it is a first creation, so nothing is reported.
    EXPECT_EQ(recreated.count(), 0);
    Q_EMIT view->sceneGraphInvalidated();
    Q_EMIT view->sceneGraphInitialized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return recreated.count() == 1; }, 5000));
    Q_EMIT view->sceneGraphInitialized();
    QCoreApplication::processEvents();
    EXPECT_EQ(recreated.count(), 1);
}

TEST_F(Device_pixel_geometry_item, moves_its_window_observers_with_it)
{
    QQuickView other;
    other.resize(200, 200);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // Declared after the window, so it is destroyed before it.
    QQuickItem holder_there;
    holder_there.setParentItem(other.contentItem());
    holder_there.setPosition(QPointF(5.6, 7.45));
    holder_there.setSize(QSizeF(20.3, 20.3));
    item->setParentItem(&holder_there);
    ASSERT_EQ(item->window(), &other);
    expect_on_physical_pixels(1.0);

    QSignalSpy recreated(item, &KZR_Device_pixel_geometry_item::scene_graph_recreated);
    // The window it left no longer speaks for it.
    Q_EMIT view->sceneGraphInvalidated();
    // Had the old window still been observed, its pair of signals would push the count past one.
    Q_EMIT view->sceneGraphInitialized();
    Q_EMIT other.sceneGraphInvalidated();
    Q_EMIT other.sceneGraphInitialized();
    EXPECT_TRUE(QTest::qWaitFor([&] { return recreated.count() == 1; }, 5000));
    Q_EMIT view->sceneGraphInvalidated();
    Q_EMIT view->sceneGraphInitialized();
    QCoreApplication::processEvents();
    EXPECT_EQ(recreated.count(), 1);
    // Returns the item to its first scene before the local holder and window are destroyed.
    item->setParentItem(holder);
}

} // namespace
