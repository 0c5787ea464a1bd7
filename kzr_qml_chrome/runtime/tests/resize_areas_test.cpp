/*
 * Sends real mouse presses and hovers to the two resize layers along a window's border and checks
 * which edges they report. The fixture stacks both layers over a rectangle that counts the presses
 * reaching it, and the scene's root collects the reports in a list. That way a test can tell a
 * press taken by a layer from one that passed through. Further tests pin how band thickness is
 * derived from the frame and where the areas lie, what a low window does to the corners, and which
 * cursors appear. The last test uses a single resize area without the fixture.
 */
#include "chrome_qml_test_view.h"

#include <gtest/gtest.h>
#include <string>

namespace {

bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::write;

// The window content lies at (20, 20), 200 × 140, so the outward parts of the bands stay inside
// the view; both layers cover it as a frame shell places them.
constexpr char const* scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        id: host
        property var requests: []
        Rectangle {
            objectName: "below"
            x: 0; y: 0; width: 260; height: 200
            color: "black"
            property int presses: 0
            MouseArea { anchors.fill: parent; onPressed: parent.presses += 1 }
        }
        Item {
            objectName: "content"
            x: 20; y: 20; width: 200; height: 140
            KZR_ChromeSideResizeLayer {
                objectName: "side"; anchors.fill: parent
                onResize_requested: edges => host.requests = host.requests.concat(["side", edges])
            }
            KZR_ChromeBottomResizeLayer {
                objectName: "bottom"
                anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
                height: implicitHeight
                onResize_requested: edges => host.requests = host.requests.concat(["bottom", edges])
            }
        }
    })";

// The two layers overlap in the lower corners, and the one declared later in the scene, the bottom
// layer, gets a press there first.
class Resize_layers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.load(scene, QSize(260, 200)));
        content = view.item("content");
        side = view.object("side");
        bottom = view.object("bottom");
        ASSERT_TRUE(content && side && bottom);
    }

    // Presses at a point of the content's coordinates; returns what the layers reported.
    QVariantList press_at(QPointF local, Qt::MouseButton button = Qt::LeftButton)
    {
        // Emptied before each press, so the returned list holds the reports of this press alone
        // and an empty list means that no layer took it.
        write(view.root(), "requests", QVariantList {});
        // Local points may be negative: (-7, 70) is outside the content but lands at (13, 90) in
        // the view, where the outward part of the left band is.
        QPoint const at = view.at(content, local);
        view.press(at, {}, button);
        // The release ends the mouse grab, so the next press is delivered afresh by position.
        view.release(at, {}, button);
        return read(view.root(), "requests").toList();
    }

    // Grows only when neither layer accepts a left press, since the counting area lies below both.
    int presses_below() const { return read(view.object("below"), "presses").toInt(); }

    Chrome_qml_test_view view;
    QQuickItem* content = nullptr;
    QObject* side = nullptr;
    QObject* bottom = nullptr;
};

// The point is in the content's coordinates, and edges holds the Qt::Edge bits joined with or.
struct Press_case {
    double x;
    double y;
    char const* layer;
    int edges;
};

// Along the left and right bands the outer 11 at each end count as corners. With a height of 140
// the lower corner starts at 129, so y 125 is still a plain left edge while 131 adds the bottom
// edge; at the top, y 11 itself still belongs to the corner.
TEST_F(Resize_layers, each_band_and_corner_reports_its_edges)
{
    // Default extents: every band is 11 wide, 3 inward and 8 outward of the content's edge.
    Press_case const cases[] = {
        { -7, 70, "side", Qt::LeftEdge },
        { 2, 70, "side", Qt::LeftEdge },
        { 2, 5, "side", Qt::LeftEdge | Qt::TopEdge },
        { -7, 11, "side", Qt::LeftEdge | Qt::TopEdge },
        { 2, 125, "side", Qt::LeftEdge },
        { 2, 131, "side", Qt::LeftEdge | Qt::BottomEdge },
        { 198, 70, "side", Qt::RightEdge },
        { 207, 70, "side", Qt::RightEdge },
        { 198, 5, "side", Qt::RightEdge | Qt::TopEdge },
        { 198, 131, "side", Qt::RightEdge | Qt::BottomEdge },
        { 100, 138, "bottom", Qt::BottomEdge },
        { 100, 147, "bottom", Qt::BottomEdge },
        { 4, 138, "bottom", Qt::BottomEdge },
        { 195, 147, "bottom", Qt::BottomEdge },
        // The bottom layer lies above the side layer, so its corners take the press.
        { 2, 138, "bottom", Qt::LeftEdge | Qt::BottomEdge },
        { -7, 147, "bottom", Qt::LeftEdge | Qt::BottomEdge },
        { 198, 138, "bottom", Qt::RightEdge | Qt::BottomEdge },
        { 207, 147, "bottom", Qt::RightEdge | Qt::BottomEdge },
    };
    for (Press_case const& test_case : cases) {
        SCOPED_TRACE(std::to_string(test_case.x) + ", " + std::to_string(test_case.y));
        // The scene's concat call flattens its argument, so one report adds two entries, the
        // layer's name and the edges. A second report would make the list four long and fail the
        // comparison.
        EXPECT_EQ(press_at(QPointF(test_case.x, test_case.y)),
            (QVariantList { QString::fromLatin1(test_case.layer), test_case.edges }));
    }
    EXPECT_EQ(presses_below(), 0);

    // Inside the content, clear of every band, the press reaches what lies below.
    EXPECT_TRUE(press_at(QPointF(100, 70)).isEmpty());
    EXPECT_EQ(presses_below(), 1);
}

TEST_F(Resize_layers, other_buttons_and_disabled_layers_emit_nothing)
{
    // One point each in a side band, the bottom band and a bottom corner, as these are handled by
    // different areas.
    for (Qt::MouseButton const button : { Qt::RightButton, Qt::MiddleButton }) {
        EXPECT_TRUE(press_at(QPointF(2, 70), button).isEmpty());
        EXPECT_TRUE(press_at(QPointF(100, 138), button).isEmpty());
        EXPECT_TRUE(press_at(QPointF(198, 138), button).isEmpty());
    }
    ASSERT_TRUE(write(side, "resize_enabled", false));
    ASSERT_TRUE(write(bottom, "resize_enabled", false));
    // A disabled layer hides its areas rather than just staying silent, and hidden items take no
    // mouse input, so presses can go through.
    for (char const* name : { "left_resize_area", "right_resize_area", "bottom_resize_area",
             "bottom_left_resize_area", "bottom_right_resize_area" })
        EXPECT_FALSE(view.item(name)->isVisible()) << name;
    // Counts from here, so the checks above have no influence on the number expected below.
    int const before = presses_below();
    EXPECT_TRUE(press_at(QPointF(2, 70)).isEmpty());
    EXPECT_TRUE(press_at(QPointF(100, 138)).isEmpty());
    EXPECT_TRUE(press_at(QPointF(198, 138)).isEmpty());
    // All three left presses have to reach the rectangle below, one for each point.
    EXPECT_EQ(presses_below(), before + 3);
}

// The hit extent is the frame plus the inward and outward parts, which holds in each row of the
// table.
struct Extent_case {
    char const* name;
    QVariant frame;
    QVariant target;
    double inward;
    double outward;
    double hit;
};

// What the frame lacks to the target is split 3/11 inward and 8/11 outward. A frame of 1 lacks 10,
// which gives 30/11 and 80/11 and brings the whole band back to 11. A frame thicker than the
// target adds nothing and is itself the band.
TEST_F(Resize_layers, bands_split_the_missing_thickness_three_elevenths_inward)
{
    // A negative, infinite or undefined frame counts as 0 and so yields the default split. With a
    // target of -1 nothing is added, and the frame of 2 is the whole band.
    Extent_case const cases[] = {
        { "defaults", 0.0, 11.0, 3.0, 8.0, 11.0 },
        { "frame 1", 1.0, 11.0, 30.0 / 11, 80.0 / 11, 11.0 },
        { "frame beyond the target", 12.0, 11.0, 0.0, 0.0, 12.0 },
        { "negative frame", -4.0, 11.0, 3.0, 8.0, 11.0 },
        { "infinite frame", qInf(), 11.0, 3.0, 8.0, 11.0 },
        { "not a number", qQNaN(), 11.0, 3.0, 8.0, 11.0 },
        { "target not positive", 2.0, -1.0, 0.0, 0.0, 2.0 },
        { "target 22", 0.0, 22.0, 6.0, 16.0, 22.0 },
    };
    for (Extent_case const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        for (QObject* const layer : { side, bottom }) {
            // Target and frame are both written for each case, so the order of the cases does not
            // matter.
            ASSERT_TRUE(write(layer, "resize_target_extent", test_case.target));
            for (char const* edge : { "left", "right", "bottom" }) {
                // The side layer is checked for its left and right bands only; the bottom band
                // belongs to the other layer.
                if (layer == side && std::string(edge) == "bottom")
                    continue;
                std::string const prefix = std::string(edge);
                // The property names are built from the edge name, so renaming one of these
                // properties in QML shows up here only at run time.
                ASSERT_TRUE(write(layer, (prefix + "_frame_extent").c_str(), test_case.frame));
                EXPECT_NEAR(read(layer, (prefix + "_resize_inward_extent").c_str()).toDouble(),
                    test_case.inward, 1e-9)
                    << edge;
                EXPECT_NEAR(read(layer, (prefix + "_resize_outward_extent").c_str()).toDouble(),
                    test_case.outward, 1e-9)
                    << edge;
                EXPECT_NEAR(read(layer, (prefix + "_resize_hit_extent").c_str()).toDouble(),
                    test_case.hit, 1e-9)
                    << edge;
            }
        }
    }
}

TEST_F(Resize_layers, areas_lie_on_the_bands_that_the_frame_extents_give)
{
    // Both layers need the same side frames, because the bottom layer's corners have to line up
    // with the side bands.
    for (QObject* const layer : { side, bottom }) {
        write(layer, "left_frame_extent", 1.0);
        write(layer, "right_frame_extent", 2.0);
    }
    write(bottom, "bottom_frame_extent", 1.0);
    // The parts for a frame of 1, which lacks 10, and for a frame of 2, which lacks 9: 3/11 and
    // 8/11 of each.
    double const in1 = 30.0 / 11;
    double const in2 = 27.0 / 11;
    double const out1 = 80.0 / 11;
    double const out2 = 72.0 / 11;
    // Maps each area into the content's coordinates, so the comparison does not depend on which
    // layer or parent an area belongs to.
    auto expect_rect = [&](char const* name, QRectF expected) {
        QQuickItem* const area = view.item(name);
        QRectF const actual =
            area->mapRectToItem(content, QRectF(0, 0, area->width(), area->height()));
        EXPECT_NEAR(actual.left(), expected.left(), 1e-6) << name;
        EXPECT_NEAR(actual.right(), expected.right(), 1e-6) << name;
        EXPECT_NEAR(actual.top(), expected.top(), 1e-6) << name;
        EXPECT_NEAR(actual.bottom(), expected.bottom(), 1e-6) << name;
    };
    // From about -7.27 to 3.73, which is the full target of 11, and over the whole height of 140.
    expect_rect("left_resize_area", QRectF(QPointF(-out1, 0), QPointF(1 + in1, 140)));
    expect_rect("right_resize_area", QRectF(QPointF(200 - 2 - in2, 0), QPointF(200 + out2, 140)));
    // The bottom area fills only the stretch between the two corner areas, so it neither overlaps
    // them nor leaves a gap.
    expect_rect("bottom_resize_area",
        QRectF(QPointF(1 + in1, 140 - 1 - in1), QPointF(200 - 2 - in2, 140 + out1)));
    expect_rect("bottom_left_resize_area",
        QRectF(QPointF(-out1, 140 - 1 - in1), QPointF(1 + in1, 140 + out1)));
    expect_rect("bottom_right_resize_area",
        QRectF(QPointF(200 - 2 - in2, 140 - 1 - in1), QPointF(200 + out2, 140 + out1)));
}

// Corners may take at most half the height each, so on a window 14 high they shrink from 11 to 7
// and leave no plain side stretch between them.
TEST_F(Resize_layers, side_corner_bands_on_a_low_window_meet_in_the_middle)
{
    content->setHeight(14);
    // c = min(11, 7) = 7: the top test comes first.
    QVariantList const expected_top { QStringLiteral("side"), int(Qt::LeftEdge | Qt::TopEdge) };
    QVariantList const expected_bottom { QStringLiteral("side"),
        int(Qt::LeftEdge | Qt::BottomEdge) };
    EXPECT_EQ(read(side, "height").toReal(), 14.0);
    QVariant result;
    // Calls the layer's function directly, because a mouse press falls on whole pixels and could
    // not hit 7.5. The boundary value 7 still counts as the top corner.
    QMetaObject::invokeMethod(side, "resize_edges_for_y", Q_RETURN_ARG(QVariant, result),
        Q_ARG(QVariant, int(Qt::LeftEdge)), Q_ARG(QVariant, 7.0));
    EXPECT_EQ(result.toInt(), int(Qt::LeftEdge | Qt::TopEdge));
    // Just past the middle the same function has to switch to the lower corner.
    QMetaObject::invokeMethod(side, "resize_edges_for_y", Q_RETURN_ARG(QVariant, result),
        Q_ARG(QVariant, int(Qt::LeftEdge)), Q_ARG(QVariant, 7.5));
    EXPECT_EQ(result.toInt(), int(Qt::LeftEdge | Qt::BottomEdge));
    // Pressed in the left band's upper half (above the bottom layer's reach).
    EXPECT_EQ(press_at(QPointF(-6, 1)), expected_top);
}

// The area is named separately from the point, because its hover state and cursor are read from
// the object itself.
struct Cursor_case {
    char const* area;
    double x;
    double y;
    Qt::CursorShape cursor;
};

// SizeFDiagCursor points along the top left to bottom right diagonal and SizeBDiagCursor along the
// other one, so the same height calls for opposite shapes on the left and on the right side.
TEST_F(Resize_layers, side_cursors_follow_the_corner_bands_and_fall_back_on_leaving)
{
    Cursor_case const cases[] = {
        { "left_resize_area", 2, 5, Qt::SizeFDiagCursor },
        { "left_resize_area", 2, 70, Qt::SizeHorCursor },
        { "left_resize_area", 2, 133, Qt::SizeBDiagCursor },
        { "right_resize_area", 198, 5, Qt::SizeBDiagCursor },
        { "right_resize_area", 198, 70, Qt::SizeHorCursor },
        { "right_resize_area", 198, 133, Qt::SizeFDiagCursor },
    };
    // The bottom layer would take the lower corners; move it aside for the side cursors.
    write(bottom, "resize_enabled", false);
    for (Cursor_case const& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.area) + " " + std::to_string(test_case.y));
        QObject* const area = view.object(test_case.area);
        view.move(view.at(content, QPointF(test_case.x, test_case.y)));
        // Hover changes can arrive after the move call has returned, so the cursor is read only
        // once the area reports the mouse.
        ASSERT_TRUE(kzr_qml_chrome::testing::wait_until(
            [&] { return read(area, "containsMouse").toBool(); }));
        EXPECT_EQ(read(area, "cursorShape").toInt(), int(test_case.cursor));
        // The middle of the content is clear of both side bands. After a corner the shape has to
        // go back to horizontal, or the next entry would begin with an old diagonal.
        view.move(view.at(content, QPointF(100, 70)));
        ASSERT_TRUE(kzr_qml_chrome::testing::wait_until(
            [&] { return !read(area, "containsMouse").toBool(); }));
        EXPECT_EQ(read(area, "cursorShape").toInt(), int(Qt::SizeHorCursor));
    }
    // These three shapes do not depend on the mouse position, so they can be read without hovering
    // and even while the layer is disabled.
    EXPECT_EQ(
        read(view.object("bottom_resize_area"), "cursorShape").toInt(), int(Qt::SizeVerCursor));
    EXPECT_EQ(read(view.object("bottom_left_resize_area"), "cursorShape").toInt(),
        int(Qt::SizeBDiagCursor));
    EXPECT_EQ(read(view.object("bottom_right_resize_area"), "cursorShape").toInt(),
        int(Qt::SizeFDiagCursor));
}

TEST(Chrome_resize_area, a_resolver_function_decides_the_edges_and_anything_else_is_ignored)
{
    Chrome_qml_test_view view;
    ASSERT_TRUE(view.load(R"(
        import QtQuick
        import KZR_Chrome
        Item {
            id: host
            property var requests: []
            KZR_ChromeResizeArea {
                objectName: "area"; width: 100; height: 50
                edges: Qt.TopEdge
                onResize_requested: edges => host.requests = host.requests.concat([edges])
            }
        })"));
    QObject* const area = view.object("area");
    // One point on either side of x 50, where the resolver function below changes its answer.
    QPoint const left_half(20, 20);
    QPoint const right_half(80, 20);
    // No resolver is set yet, so this click reports the fixed edges value, Qt.TopEdge, which is 1.
    view.click(left_half);
    // The function is evaluated in the view's own engine, as a script value cannot be used in
    // another one. The parentheses make it an expression whose result is the function.
    ASSERT_TRUE(QQmlProperty(area, QStringLiteral("resolve_edges"))
            .write(QVariant::fromValue(view.view().engine()->evaluate(
                QStringLiteral("(function (mouse) { return mouse.x < 50 ? 3 : 5 })")))));
    view.click(left_half);
    view.click(right_half);
    // A string cannot be called, so the area has to fall back to its edges property and must
    // neither fail nor keep the previous function.
    ASSERT_TRUE(QQmlProperty(area, QStringLiteral("resolve_edges")).write(QStringLiteral("no")));
    view.click(right_half);
    // In click order: 1 from the edges property, 3 and 5 from the function for x 20 and x 80, then
    // 1 again after the string was written.
    EXPECT_EQ(read(view.root(), "requests").toList(), (QVariantList { 1, 3, 5, 1 }));
}

} // namespace
