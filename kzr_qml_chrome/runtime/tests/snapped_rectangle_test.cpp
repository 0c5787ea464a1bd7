/*
 * Loads a small QML scene into a test window and checks a pixel-snapping rectangle from two sides:
 * the properties and geometry it exposes, and the colours in grabs of the window. The fixture
 * loads the scene for each test, keeps pointers to the rectangle, its inner geometry item and its
 * path object, and records the window's device pixel ratio. Tests scale logical lengths by that
 * ratio to find the pixels on each side of an edge, then poll grabs until those pixels show the
 * expected colours.
 */
#include "chrome_qml_test_view.h"

#include <QImage>
#include <QQmlListReference>

#include <cmath>
#include <gtest/gtest.h>

namespace {

// As a namespace-scope initialiser this runs before any test body, so the platform is settled
// before the fixture loads a view.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::color_of;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// `near` sorts pixels among these three. Their channel distances are wide apart: 304 from
// background to fill, 272 from background to border, 416 from fill to border.
QColor const background(0x10, 0x10, 0x10);
QColor const fill(0x20, 0x60, 0xe0);
QColor const border(0xe0, 0x30, 0x30);

// The offset 10.2, 20.2 and the size 20.1 by 30.1 miss whole pixels at a ratio of 1, so snapping
// has to move the edges. The plain Rectangle covers 60 to 70 on both axes, clear of the snapped
// one, which ends near 30, 50.
constexpr char const* scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        Rectangle { x: 60; y: 60; width: 10; height: 10; color: "#2060e0" }
        Item {
            objectName: "holder"
            x: 10.2; y: 20.2
            KZR_Snapped_rectangle {
                objectName: "rectangle"
                width: 20.1; height: 30.1
                color: "#2060e0"
            }
        }
    })";

int distance(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green())
        + std::abs(a.blue() - b.blue());
}

// The shape is antialiased: a pixel on either side of an edge carries a little of the other
// side, so each pixel is judged by the colour it is nearest to.
bool near(QColor got, QColor expected)
{
    // The comparison is strict, so a tie still matches. The half blend (24, 56, 120) is 152 away
    // from both background and fill and passes as either.
    for (QColor const other : { background, fill, border })
        if (other != expected && distance(got, other) < distance(got, expected))
            return false;
    return true;
}

class Snapped_rectangle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.load(scene, QSize(80, 80)));
        rectangle = view.item("rectangle");
        // This name and the next do not occur in the scene text; they belong to objects inside the
        // component and have to stay in step with it.
        geometry = view.item("snapped_rectangle_geometry");
        path = view.object("border_shape_path");
        // A fatal failure in SetUp keeps the test body from running, so the tests use these
        // pointers unchecked.
        ASSERT_TRUE(rectangle && geometry && path);
        ratio = view.view().devicePixelRatio();
    }

    // Rounds to the nearest device pixel: at a ratio of 1.5, 10.2 becomes 15.3 and then 15.
    int device(double logical) const { return static_cast<int>(std::lround(logical * ratio)); }

    // Waits until the device pixels at (column, row) read as the colours given.
    ::testing::AssertionResult pixels(std::vector<std::pair<QPoint, QColor>> const& expected)
    {
        QImage image;
        // Each poll takes a new grab and leaves it in `image`, so the failure text below describes
        // the last frame tried.
        bool const drawn = wait_until([&] {
            image = view.view().grabWindow();
            for (auto const& [at, colour] : expected)
                if (!near(image.pixelColor(at), colour))
                    return false;
            return true;
        });
        if (drawn)
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        for (auto const& [at, colour] : expected)
            if (!near(image.pixelColor(at), colour))
                failure << "(" << at.x() << ", " << at.y() << ") is "
                        << image.pixelColor(at).name().toStdString() << ", expected "
                        << colour.name().toStdString() << "; ";
        return failure;
    }

    Chrome_qml_test_view view;
    QQuickItem* rectangle = nullptr;
    QQuickItem* geometry = nullptr;
    QObject* path = nullptr;
    double ratio = 1;
};

TEST_F(Snapped_rectangle, lies_on_whole_device_pixels_of_its_window)
{
    ASSERT_TRUE(wait_until([&] { return read(rectangle, "snapping_active").toBool(); }));
    EXPECT_EQ(read(rectangle, "device_pixel_ratio").toDouble(), ratio);
    QRectF const box =
        geometry->mapRectToScene(QRectF(0, 0, geometry->width(), geometry->height()));
    for (double const edge : { box.left(), box.top(), box.right(), box.bottom() })
        EXPECT_NEAR(edge * ratio, std::round(edge * ratio), 1e-9) << edge;
    EXPECT_NEAR(box.left(), std::lround(10.2 * ratio) / ratio, 1e-9);
    EXPECT_NEAR(box.width(), std::lround(20.1 * ratio) / ratio, 1e-9);

    int const left = device(10.2);
    int const top = device(20.2);
    // Position and size are rounded separately and then added. At a ratio of 2 this gives 20 + 40
    // = 60, while rounding the far edge 30.3 itself would give 61.
    int const right = left + device(20.1);
    int const bottom = top + device(30.1);
    int const row = (top + bottom) / 2;
    int const column = (left + right) / 2;
    // Each edge is probed by the two pixels that meet there. At a ratio of 1 the fill takes
    // columns 10 to 29 and rows 20 to 49, so column 30 and row 50 are background again.
    EXPECT_TRUE(pixels({ { { left - 1, row }, background }, { { left, row }, fill },
        { { right - 1, row }, fill }, { { right, row }, background },
        { { column, top - 1 }, background }, { { column, top }, fill },
        { { column, bottom - 1 }, fill }, { { column, bottom }, background } }));
}

TEST_F(Snapped_rectangle, draws_a_border_inside_its_box_only_when_it_shows)
{
    struct Case {
        double width;
        QColor colour;
        bool stroked;
    };
    // A stroke needs both a positive width and a visible colour. With the transparent colour the
    // effective width stays 2 while the path's stroke width is 0; NaN passes through the effective
    // width but strokes nothing.
    Case const cases[] = {
        { 2, border, true },
        { -2, border, false },
        { 2, QColor(0, 0, 0, 0), false },
        { std::nan(""), border, false },
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(write(rectangle, "border_width", c.width));
        ASSERT_TRUE(write(rectangle, "border_color", c.colour));
        double const effective = read(rectangle, "effective_border_width").toDouble();
        // NaN is unequal even to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.width))
            EXPECT_TRUE(std::isnan(effective));
        else
            EXPECT_EQ(effective, std::max(0.0, c.width));
        EXPECT_EQ(color_of(path, "strokeColor").alpha() > 0, c.stroked) << c.width;
        EXPECT_EQ(read(path, "strokeWidth").toDouble(), c.stroked ? c.width : 0) << c.width;
        // A stroke is centred on its path, so half of it would lie outside the box unless the path
        // rectangle is adjusted by the same width.
        EXPECT_EQ(read(view.object("border_path_rectangle"), "strokeAdjustment").toDouble(),
            read(path, "strokeWidth").toDouble());
    }

    // The loop ends on a NaN width, so a drawable border is set again before the pixels are
    // checked.
    ASSERT_TRUE(write(rectangle, "border_width", 2));
    ASSERT_TRUE(write(rectangle, "border_color", border));
    int const left = device(10.2);
    int const row = device(20.2) + device(15);
    EXPECT_TRUE(pixels({ { { left - 1, row }, background }, { { left, row }, border },
        { { left + device(2) - 1, row }, border }, { { left + device(2) + 1, row }, fill } }));
}

TEST_F(Snapped_rectangle, rounds_the_corners_that_ask_for_it)
{
    // The corner's own radius wins over the common one, so the top left stays square. At a ratio
    // of 1 the centre of another corner's pixel is about 7.8 from the arc's centre, beyond the
    // radius of 6, and shows background.
    ASSERT_TRUE(write(rectangle, "radius", 6));
    ASSERT_TRUE(write(rectangle, "topLeftRadius", 0));
    int const left = device(10.2);
    int const top = device(20.2);
    int const right = left + device(20.1);
    int const bottom = top + device(30.1);
    EXPECT_TRUE(pixels({ { { left, top }, fill }, { { right - 1, top }, background },
        { { left, bottom - 1 }, background }, { { right - 1, bottom - 1 }, background },
        { { (left + right) / 2, top }, fill } }));
}

TEST_F(Snapped_rectangle, covers_its_box_unsnapped_under_a_rotation)
{
    ASSERT_TRUE(wait_until([&] { return read(rectangle, "snapping_active").toBool(); }));
    view.item("holder")->setRotation(10);
    ASSERT_TRUE(wait_until([&] { return !read(rectangle, "snapping_active").toBool(); }));
    // Without snapping the box falls back to the item's own unrounded size at offset zero.
    EXPECT_EQ(QRectF(geometry->x(), geometry->y(), geometry->width(), geometry->height()),
        QRectF(0, 0, 20.1, 30.1));
    view.item("holder")->setRotation(0);
    EXPECT_TRUE(wait_until([&] { return read(rectangle, "snapping_active").toBool(); }));
}

TEST_F(Snapped_rectangle, gives_its_path_back_to_the_shape_after_the_scene_graph_is_recreated)
{
    ASSERT_TRUE(write(rectangle, "border_width", 2));
    ASSERT_TRUE(write(rectangle, "border_color", border));
    ASSERT_TRUE(write(rectangle, "radius", 4));
    int const left = device(10.2);
    int const row = device(20.2) + device(15);
    // A plain rectangle beside it shows that the window draws at all.
    ASSERT_TRUE(pixels({ { { left, row }, border }, { { left + device(2) + 1, row }, fill },
        { { device(65), device(65) }, fill } }));

    // The spy is attached before the window is hidden, so no emission during the teardown is
    // missed.
    QSignalSpy recreated(geometry, SIGNAL(scene_graph_recreated()));
    ASSERT_TRUE(recreated.isValid());
    // Both flags must be off before hide(); otherwise Qt Quick may keep the graphics context and
    // scene graph, and nothing would be recreated on show().
    view.view().setPersistentGraphics(false);
    view.view().setPersistentSceneGraph(false);
    view.view().hide();
    view.view().releaseResources();
    view.view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view.view(), 20000));
    ASSERT_TRUE(wait_until([&] { return recreated.count() >= 1; }))
        << "the scene graph was not recreated";
    QQmlListReference const data(view.object("painted_shape"), "data");
    // One entry with the old pointer means that the path was neither lost, added twice nor
    // replaced by a new object.
    ASSERT_EQ(data.count(), 1);
    EXPECT_EQ(data.at(0), path);
    EXPECT_EQ(color_of(path, "strokeColor"), border);
    EXPECT_EQ(read(view.object("border_path_rectangle"), "radius").toDouble(), 4);
    EXPECT_TRUE(pixels({ { { device(65), device(65) }, fill } }));
}

} // namespace
