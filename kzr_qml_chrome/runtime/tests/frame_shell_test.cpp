/*
 * Checks a window frame's geometry, painting and signals on a live QML scene. The fixture loads a
 * fresh 400 by 300 shell for each test, which then writes properties and reads back edges, item
 * geometry, pixels or signal counts. The layout test pins the edge arithmetic for chosen ratios
 * and physical sizes, and the next test follows one of those settings into the items that draw the
 * frame. The painting test keeps the window's own ratio and compares grabbed pixels. The last test
 * drives the shell with the mouse and by direct method calls.
 */
#include "chrome_qml_test_view.h"

#include <QImage>

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Initialised at namespace scope, so the platform is chosen before main starts and before a
// fixture can open a view.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// The scene sets no frame colours, so the outer and fill colours have to match the shell's
// defaults, while the content colour has to match the user_content rectangle in the scene.
QColor const outer_colour(QStringLiteral("#2a313c"));
QColor const fill_colour(QStringLiteral("#12171e"));
QColor const content_colour(QStringLiteral("#ffffff"));

// The overflow bar starts 50 to the left of the content and is 1000 wide, so without clipping it
// would paint red over the frame on both sides.
constexpr char const* scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        KZR_ChromeFrameShell {
            objectName: "shell"
            width: 400; height: 300
            Rectangle {
                objectName: "user_content"
                anchors.fill: parent
                color: "#ffffff"
                Rectangle { objectName: "overflow"; x: -50; width: 1000; height: 10; color: "#ff0000" }
            }
        }
    })";

class Frame_shell : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests use shell without
    // checking it again.
    void SetUp() override
    {
        ASSERT_TRUE(view.load(scene, QSize(400, 300)));
        shell = view.item("shell");
        ASSERT_TRUE(shell);
    }

    double value(char const* name) const { return read(shell, name).toDouble(); }

    Chrome_qml_test_view view;
    QQuickItem* shell = nullptr;
};

// An edge is rounded to a whole device pixel with halves going up, then divided by the ratio
// again. At ratio 1.5 the content's left edge is 1 + 3 + 1 = 5, which is 7.5 device pixels, rounds
// to 8 and comes back as 16/3.
TEST_F(Frame_shell, lays_the_frame_bands_out_on_device_pixels)
{
    struct Expect {
        char const* property;
        double value;
    };
    // A physical width or height of 0 stands for an unknown size. The window height is not part of
    // a case, because the loop sets it to 700 for each of them.
    struct Case {
        char const* name;
        double width;
        double ratio;
        double physical_width;
        double physical_height;
        double outer;
        double gap;
        double inner;
        // Lists just the properties that matter for the case; the rest go unchecked, apart from
        // the interior rectangle that the loop compares each time.
        std::vector<Expect> expected;
    };
    // With the physical size unknown, the right content edge is 995 * 1.5 = 1492.5, rounded to
    // 1493, or 2986/3. With 1500 known, the rounded inset of 8 is taken from the far edge, giving
    // 1492, or 2984/3, so the right band is as thick as the left one. In the 1000.4 case the far
    // edge is 1250 / 1.25 = 1000. The outward resize extents are 8/11 of what the frame lacks to
    // 11: a side frame of 5 gives 6 * 8/11 = 48/11.
    Case const cases[] = {
        { "defaults at ratio 1", 1000, 1, 0, 0, 1, 3, 1,
            { { "outer_left_far_edge", 1 }, { "side_inner_left", 4 }, { "content_left", 5 },
                { "content_top", 33 }, { "outer_right_near_edge", 999 },
                { "inner_right_far_edge", 996 }, { "content_right", 995 },
                { "content_bottom", 695 }, { "content_interior_x", 5 },
                { "content_interior_y", 33 }, { "content_interior_width", 990 },
                { "content_interior_height", 662 }, { "left_resize_frame_extent", 5 },
                { "right_resize_frame_extent", 5 }, { "top_resize_frame_extent", 1 },
                { "bottom_resize_frame_extent", 5 }, { "left_resize_outward_extent", 48.0 / 11 },
                { "right_resize_outward_extent", 48.0 / 11 },
                { "top_resize_outward_extent", 80.0 / 11 },
                { "bottom_resize_outward_extent", 48.0 / 11 } } },
        { "ratio 1.5, physical size unknown", 1000, 1.5, 0, 0, 1, 3, 1,
            { { "outer_left_far_edge", 4.0 / 3 }, { "side_inner_left", 4 },
                { "content_left", 16.0 / 3 }, { "content_top", 100.0 / 3 },
                { "content_right", 2986.0 / 3 }, { "content_bottom", 2086.0 / 3 },
                { "content_interior_width", 990 }, { "content_interior_height", 662 },
                { "left_resize_frame_extent", 16.0 / 3 }, { "right_resize_frame_extent", 14.0 / 3 },
                { "bottom_resize_frame_extent", 14.0 / 3 } } },
        { "ratio 1.5, physical size known", 1000, 1.5, 1500, 1050, 1, 3, 1,
            { { "outer_right_far_edge", 1000 }, { "outer_right_edge_width", 4.0 / 3 },
                { "outer_right_near_edge", 2996.0 / 3 }, { "inner_right_far_edge", 996 },
                { "content_right", 2984.0 / 3 }, { "outer_bottom_near_edge", 2096.0 / 3 },
                { "inner_bottom_far_edge", 696 }, { "content_bottom", 2084.0 / 3 },
                { "right_resize_frame_extent", 16.0 / 3 },
                { "bottom_resize_frame_extent", 16.0 / 3 } } },
        // 1400 / 1.5 is too far from 1000: only the height counts.
        { "ratio 1.5, a physical width that does not fit", 1000, 1.5, 1400, 1050, 1, 3, 1,
            { { "effective_render_target_physical_width", 0 },
                { "effective_render_target_physical_height", 1050 },
                { "content_right", 2986.0 / 3 }, { "content_bottom", 2084.0 / 3 } } },
        { "a fractional width at ratio 1.25", 1000.4, 1.25, 1250, 0, 1, 3, 1,
            { { "outer_right_far_edge", 1000 } } },
        { "no frame", 1000, 1, 0, 0, 0, 0, 0,
            { { "content_interior_x", 0 }, { "content_interior_y", 32 },
                { "content_interior_width", 1000 }, { "content_interior_height", 668 },
                { "left_resize_frame_extent", 0 }, { "right_resize_frame_extent", 0 },
                { "top_resize_frame_extent", 0 }, { "bottom_resize_frame_extent", 0 },
                { "left_resize_outward_extent", 8 }, { "top_resize_outward_extent", 8 } } },
        { "bad settings count as 0", 1000, 1, 0, 0, -2, std::nan(""), INFINITY,
            { { "outer_edge", 0 }, { "side_gap", 0 }, { "inner_edge", 0 },
                { "content_interior_x", 0 } } },
    };
    // The cases share one shell, so each pass writes all the settings that a case can vary; one
    // left out would carry over from the case before.
    for (Case const& c : cases) {
        shell->setWidth(c.width);
        shell->setHeight(700);
        ASSERT_TRUE(write(shell, "titlebar_height", 32));
        // Writing the ratio makes the expected numbers independent of the screen that the test
        // runs on.
        ASSERT_TRUE(write(shell, "device_pixel_ratio", c.ratio));
        ASSERT_TRUE(write(shell, "render_target_physical_width", c.physical_width));
        ASSERT_TRUE(write(shell, "render_target_physical_height", c.physical_height));
        ASSERT_TRUE(write(shell, "frame_outer_edge", c.outer));
        ASSERT_TRUE(write(shell, "frame_gap", c.gap));
        ASSERT_TRUE(write(shell, "frame_inner_edge", c.inner));
        // Thirds and elevenths have no exact binary form, hence the small tolerance.
        for (Expect const& e : c.expected)
            EXPECT_NEAR(value(e.property), e.value, 1e-9) << c.name << ": " << e.property;
        // The rectangle has to agree with the four separate numbers, and the host item below has
        // to agree with the rectangle, so the published values and the real placement of the
        // content cannot drift apart.
        QRectF const rect = read(shell, "content_interior_rect").toRectF();
        EXPECT_EQ(rect,
            QRectF(value("content_interior_x"), value("content_interior_y"),
                value("content_interior_width"), value("content_interior_height")))
            << c.name;
        QQuickItem* const host = view.item("chrome_frame_shell_content");
        EXPECT_EQ(QRectF(host->x(), host->y(), host->width(), host->height()), rect) << c.name;
    }
}

// Uses the setting with ratio 1.5 and a known physical size of 1500 by 1050, so the edges are
// those from the layout test: content from 16/3 to 2984/3 across and from 100/3 to 2084/3 down.
TEST_F(Frame_shell, places_lines_and_fills_from_its_edges)
{
    shell->setWidth(1000);
    shell->setHeight(700);
    ASSERT_TRUE(write(shell, "titlebar_height", 32));
    ASSERT_TRUE(write(shell, "device_pixel_ratio", 1.5));
    ASSERT_TRUE(write(shell, "render_target_physical_width", 1500));
    ASSERT_TRUE(write(shell, "render_target_physical_height", 1050));
    // Position is relative to the item's parent, not to the window.
    auto const geometry = [&](char const* name) {
        QQuickItem* const item = view.item(name);
        return QRectF(item->x(), item->y(), item->width(), item->height());
    };
    // The title bar's lower edge. The inner lines start here, while the content starts at 100/3,
    // one rounded line thickness further down.
    double const t = 32;
    // Each entry belongs to the name at the same index below. The bottom line starts at 1050 - 2 =
    // 1048 device pixels, which is 2096/3, and is 2 device pixels or 4/3 thick. The top inner line
    // runs from 4 to 2984/3 + 4/3 = 996, the far side of the right inner line, so the two meet in
    // the corner without a notch.
    QRectF const expected[] = {
        { 0, 2096.0 / 3, 1000, 4.0 / 3 },
        { 0, 0, 4.0 / 3, 700 },
        { 2996.0 / 3, 0, 4.0 / 3, 700 },
        { 4, t, 2984.0 / 3 - 4 + 4.0 / 3, 100.0 / 3 - t },
        { 2984.0 / 3, t, 4.0 / 3, 696 - t },
        { 0, 0, 1000, 100.0 / 3 },
        { 2984.0 / 3, 100.0 / 3, 1000 - 2984.0 / 3, 2084.0 / 3 - 100.0 / 3 },
    };
    // Keep the order and the length equal to the rectangles above, since the loop takes its count
    // from this array and indexes both.
    char const* const names[] = { "chrome_window_frame_bottom", "chrome_window_frame_left",
        "chrome_window_frame_right", "chrome_frame_shell_inner_edge_top",
        "chrome_frame_shell_inner_edge_right", "chrome_frame_shell_frame_fill_top",
        "chrome_frame_shell_frame_fill_right" };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        QRectF const got = geometry(names[i]);
        EXPECT_NEAR(got.x(), expected[i].x(), 1e-9) << names[i];
        EXPECT_NEAR(got.y(), expected[i].y(), 1e-9) << names[i];
        EXPECT_NEAR(got.width(), expected[i].width(), 1e-9) << names[i];
        EXPECT_NEAR(got.height(), expected[i].height(), 1e-9) << names[i];
    }
    // The title bar draws the top line; the shell's own never shows.
    EXPECT_FALSE(view.item("chrome_window_frame_top")->isVisible());
    // The line is 4/3 high because an edge of 1 is 1.5 device pixels at this ratio and rounds to
    // 2.
    QQuickItem* const top_line = view.item("titlebar_window_frame_top");
    EXPECT_TRUE(top_line->isVisible());
    EXPECT_NEAR(top_line->height(), 4.0 / 3, 1e-9);
    EXPECT_EQ(kzr_qml_chrome::testing::color_of(top_line), outer_colour);
    QQuickItem* const bar = view.item("chrome_frame_shell_titlebar");
    // The bar keeps its logical height of 32 and is not rounded to device pixels; the extent of
    // the top line is handed to it separately.
    EXPECT_EQ(bar->height(), 32);
    EXPECT_NEAR(read(bar, "top_frame_extent").toDouble(), 4.0 / 3, 1e-9);
    EXPECT_FALSE(view.item("titlebar_content_border")->isVisible());

    // Hidden colours hide their layers but keep every edge.
    ASSERT_TRUE(write(shell, "frame_outer_edge_color", QColor(0, 0, 0, 0)));
    EXPECT_FALSE(view.item("chrome_frame_shell_outer_frame")->isVisible());
    // Still 8 device pixels: a transparent colour must not shift the content, unlike a frame edge
    // of 0.
    EXPECT_NEAR(value("content_left"), 16.0 / 3, 1e-9);
    // A fully transparent fill colour has to hide all four fill items, not just leave them
    // painting nothing.
    ASSERT_TRUE(write(shell, "frame_color", QColor(0, 0, 0, 0)));
    for (char const* side : { "top", "bottom", "left", "right" })
        EXPECT_FALSE(
            view.item((std::string("chrome_frame_shell_frame_fill_") + side).c_str())->isVisible())
            << side;
    ASSERT_TRUE(write(shell, "frame_outer_edge", 0));
    EXPECT_FALSE(top_line->isVisible());
}

// The device pixel ratio is not written here, so the comparison below also proves that the shell
// takes it from the window by itself.
TEST_F(Frame_shell, draws_its_pieces_on_the_window_device_pixels)
{
    double const ratio = view.view().devicePixelRatio();
    ASSERT_EQ(value("device_pixel_ratio"), ratio);
    // Rounds halves up for the positive values used here, as the shell does: at ratio 1.5 the
    // positions 1, 4 and 5 become 2, 6 and 8.
    auto const at = [&](double logical) { return static_cast<int>(std::lround(logical * ratio)); };
    // A row at 200 lies below the title bar and below the 10 high overflow bar, so it crosses
    // nothing but frame and plain content.
    int const row = at(200);
    int const width = at(400);
    int const height = at(300);
    // Device columns from the left and from the right, and rows from the bottom.
    struct Band {
        // The range is half open: from belongs to the band and to does not, so neighbouring bands
        // can share a number and a band with equal ends is skipped.
        int from;
        int to;
        QColor colour;
    };
    // Outer line, gap, inner line, then a few pixels of content. The last band proves that the
    // frame ends at 5 and does not run on into the content.
    Band const bands[] = {
        { 0, at(1), outer_colour },
        { at(1), at(4), fill_colour },
        { at(4), at(5), outer_colour },
        { at(5), at(10), content_colour },
    };
    // Kept outside the lambda so that the last grabbed picture is still there for the overflow
    // check at the end.
    QImage image;
    auto const drawn = [&] {
        // Grabs anew on each attempt, because an early picture may predate the first complete
        // frame.
        image = view.view().grabWindow();
        for (Band const& band : bands)
            for (int i = band.from; i < band.to; ++i) {
                // Counting inwards from both sides with the same index checks that left and right
                // mirror each other. The colours are compared exactly, since the bands are meant
                // to fill whole device pixels without blending.
                if (image.pixelColor(i, row) != band.colour
                    || image.pixelColor(width - 1 - i, row) != band.colour
                    || image.pixelColor(at(200), height - 1 - i) != band.colour)
                    return false;
            }
        return true;
    };
    EXPECT_TRUE(wait_until(drawn)) << "at ratio " << ratio;

    // Content is the content host's and clipped to it.
    QQuickItem* const content = view.item("user_content");
    EXPECT_EQ(content->parentItem(), view.item("chrome_frame_shell_content"));
    // The window's 400 less a frame of 5 on each side.
    EXPECT_EQ(content->width(), 390);
    // The content starts at 33, below a title bar of 32 and an outer line of 1, so two device
    // pixels further down is inside the red bar.
    int const overflow_row = at(33) + 2;
    // Column 2 lies in the gap between 1 and 4. Unclipped, the bar would start at 5 - 50 = -45 and
    // turn this pixel red.
    EXPECT_EQ(image.pixelColor(at(2), overflow_row), fill_colour);
}

TEST_F(Frame_shell, forwards_every_request_once)
{
    // The signals are looked up by signature in the runtime meta-object, as signals declared in
    // QML have no C++ member to point to. A misspelt signature gives index -1 and a spy that is
    // not valid.
    auto const spy_on = [&](char const* signature) {
        return std::make_unique<QSignalSpy>(
            shell, shell->metaObject()->method(shell->metaObject()->indexOfSignal(signature)));
    };
    auto const resize = spy_on("resize_requested(int)");
    auto const close = spy_on("close_requested()");
    auto const minimize = spy_on("minimize_requested()");
    auto const maximize = spy_on("maximize_toggle_requested()");
    auto const move = spy_on("move_requested()");
    auto const accepted = spy_on("title_edit_accepted(QString)");
    auto const reset = spy_on("title_reset_requested()");
    ASSERT_TRUE(resize->isValid() && close->isValid() && accepted->isValid());

    struct Case {
        QPointF at;
        // The sum of Qt::Edge bits: top 1, left 2, right 4, bottom 8. The bottom right corner is
        // therefore 4 + 8 = 12 and the top left one 1 + 2 = 3.
        int edges;
    };
    // Left side, bottom, bottom-right corner, the title bar's top strip.
    Case const cases[] = { { { 1, 150 }, 2 }, { { 200, 299 }, 8 }, { { 399, 299 }, 12 },
        { { 200, 0 }, 1 }, { { 1, 1 }, 3 } };
    for (Case const& c : cases) {
        // Clearing first makes the count below belong to this click alone.
        resize->clear();
        view.click(c.at.toPoint());
        // Has to be fatal, because the next line takes the first recorded emission and there may
        // be none.
        ASSERT_EQ(resize->count(), 1) << c.at.x() << ", " << c.at.y();
        EXPECT_EQ(resize->at(0).at(0).toInt(), c.edges);
    }
    view.click(view.centre_of(view.item("close_button")));
    view.click(view.centre_of(view.item("minimize_button")));
    view.click(view.centre_of(view.item("maximize_button")));
    EXPECT_EQ(close->count(), 1);
    EXPECT_EQ(minimize->count(), 1);
    EXPECT_EQ(maximize->count(), 1);

    // Press, move and release on the title make up one drag, which has to ask for one window move
    // and not for one per mouse event.
    QPoint const title = view.centre_of(view.item("title_label"));
    view.press(title);
    view.move(title + QPoint(20, 0));
    view.release(title + QPoint(20, 0));
    EXPECT_EQ(move->count(), 1);

    ASSERT_TRUE(write(shell, "title", QStringLiteral("Old")));
    ASSERT_TRUE(write(shell, "title_editing_enabled", true));
    QObject* const bar = read(shell, "titlebar_item").value<QObject*>();
    QVariant opened;
    // Functions written in QML without type annotations take and return QVariant, so both the
    // result and the argument of the later call are wrapped that way.
    ASSERT_TRUE(QMetaObject::invokeMethod(bar, "begin_title_edit", Q_RETURN_ARG(QVariant, opened)));
    ASSERT_TRUE(opened.toBool());
    // Sets the editor's text directly instead of typing it; this has to come after the edit is
    // opened and before it is accepted.
    ASSERT_TRUE(write(view.object("title_editor"), "text", QStringLiteral("New")));
    ASSERT_TRUE(QMetaObject::invokeMethod(bar, "accept_title_edit", Q_ARG(QVariant, true)));
    ASSERT_EQ(accepted->count(), 1);
    EXPECT_EQ(accepted->at(0).at(0).toString(), QStringLiteral("New"));
    ASSERT_TRUE(QMetaObject::invokeMethod(bar, "request_title_reset"));
    EXPECT_EQ(reset->count(), 1);

    ASSERT_TRUE(write(shell, "resize_enabled", false));
    // Drops the emission left over from the last click of the loop; otherwise the count of 0 could
    // not hold.
    resize->clear();
    view.click(QPoint(1, 150));
    view.click(QPoint(200, 299));
    EXPECT_EQ(resize->count(), 0);
}

} // namespace
