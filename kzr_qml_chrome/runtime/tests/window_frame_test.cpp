/*
 * Checks a QML frame item that edges the item it fills with four thin lines. Each test gets a
 * freshly loaded scene in which the frame fills a 300 by 100 content item, then changes the
 * frame's properties, its theme or the content's height. The line items are reduced to a list of
 * rectangles in a fixed order, top, bottom, left, right, so one comparison covers position, size
 * and visibility together.
 */
#include "chrome_qml_test_view.h"

#include <gtest/gtest.h>

namespace {

// Initialised at namespace scope, so the platform is chosen during static initialisation, before a
// test body uses a view.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::color_of;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::write;

class Window_frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.load(R"(
            import QtQuick
            import KZR_Chrome
            Item {
                Rectangle {
                    objectName: "content"
                    x: 10; y: 10; width: 300; height: 100
                    property int presses: 0
                    MouseArea { anchors.fill: parent; onPressed: parent.presses += 1 }
                    KZR_ChromeWindowFrame { objectName: "frame"; anchors.fill: parent }
                }
            })"));
        frame = view.item("frame");
        content = view.item("content");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use both
        // pointers without checking them again.
        ASSERT_TRUE(frame && content);
    }

    QQuickItem* line(char const* side) const
    {
        return view.item((std::string("chrome_window_frame_") + side).c_str());
    }

    // The four lines' geometry in the frame, each as x, y, width, height; hidden ones empty.
    QList<QRectF> lines() const
    {
        QList<QRectF> result;
        for (char const* side : { "top", "bottom", "left", "right" }) {
            QQuickItem* const item = line(side);
            // isVisible is also false when an ancestor is hidden, so hiding the frame empties the
            // entries of the lines inside it.
            result.append(item->isVisible()
                    ? QRectF(item->x(), item->y(), item->width(), item->height())
                    : QRectF());
        }
        return result;
    }

    Chrome_qml_test_view view;
    QQuickItem* frame = nullptr;
    QQuickItem* content = nullptr;
};

TEST_F(Window_frame, draws_four_lines_in_the_theme_colour_and_takes_no_presses)
{
    // With a width of 1, the bottom line starts at 100 - 1 = 99 and the right one at 300 - 1 =
    // 299. The side lines run the full height, so the corners overlap.
    EXPECT_EQ(lines(),
        (QList<QRectF> {
            { 0, 0, 300, 1 }, { 0, 99, 300, 1 }, { 0, 0, 1, 100 }, { 299, 0, 1, 100 } }));
    for (char const* side : { "top", "bottom", "left", "right" })
        EXPECT_EQ(color_of(line(side)), QColor(QStringLiteral("#35363a"))) << side;
    EXPECT_EQ(frame->z(), 1000.0);

    // One point lies on the left line and one on the top line. The count reaches 2 only if both
    // presses pass through the frame to the MouseArea below it.
    view.click(view.at(content, QPointF(0, 50)));
    view.click(view.at(content, QPointF(150, 0)));
    EXPECT_EQ(read(content, "presses").toInt(), 2);
}

TEST_F(Window_frame, hides_for_any_reason_that_leaves_nothing_to_draw)
{
    struct Case {
        char const* property;
        QVariant value;
    };
    QObject* const theme = read(frame, "theme").value<QObject*>();
    Case const cases[] = {
        { "frame_visible", false },
        { "frame_width", 0.0 },
        { "frame_width", -2.0 },
        { "frame_width", qQNaN() },
        { "frame_width", qInf() },
    };
    for (Case const& test_case : cases) {
        SCOPED_TRACE(test_case.property);
        // Put back at the end of the round, so that each case starts from a visible frame and
        // hides it for one reason alone.
        QVariant const before = read(frame, test_case.property);
        ASSERT_TRUE(write(frame, test_case.property, test_case.value));
        EXPECT_FALSE(frame->isVisible());
        EXPECT_EQ(lines(), QList<QRectF>(4));
        ASSERT_TRUE(write(frame, test_case.property, before));
        EXPECT_TRUE(frame->isVisible());
    }
    // A fully transparent theme colour hides the frame too. Setting green afterwards shows that
    // the lines follow the theme while running, not just at load.
    ASSERT_TRUE(write(theme, "window_frame_border", QColor(Qt::transparent)));
    EXPECT_FALSE(frame->isVisible());
    ASSERT_TRUE(write(theme, "window_frame_border", QColor(Qt::green)));
    EXPECT_EQ(color_of(line("left")), QColor(Qt::green));
}

TEST_F(Window_frame, sides_switch_alone_and_lines_never_outgrow_the_item)
{
    write(frame, "top_edge_visible", false);
    EXPECT_EQ(
        lines(), (QList<QRectF> { {}, { 0, 99, 300, 1 }, { 0, 0, 1, 100 }, { 299, 0, 1, 100 } }));
    write(frame, "top_edge_visible", true);

    // The frame fills the content, so its height becomes 4. A width of 10 is then capped at 4 for
    // the top and bottom lines, while the sides keep 10 and the right one starts at 300 - 10 =
    // 290.
    content->setHeight(4);
    write(frame, "frame_width", 10.0);
    EXPECT_EQ(lines(),
        (QList<QRectF> { { 0, 0, 300, 4 }, { 0, 0, 300, 4 }, { 0, 0, 10, 4 }, { 290, 0, 10, 4 } }));

    // At height 0 the top and bottom lines are hidden, but the side lines stay visible with no
    // height, so their entries keep x and width.
    content->setHeight(0);
    EXPECT_EQ(lines(), (QList<QRectF> { {}, {}, { 0, 0, 10, 0 }, { 290, 0, 10, 0 } }));
}

} // namespace
