// The render node drawing for real: a window on a virtual display through Mesa's OpenGL, its
// pixels read back and compared with what the frame asks for. Backgrounds, a full block to its
// snapped edges, glyph coverage against the atlas tile, an inline image, brightness inversion
// and clipping parents; then what failures leave on screen and in the recorder, the bounded retry
// and the node after its resources were released; last, whole frames against committed images.
#include "glyph_test_support.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "render_test_frames.h"
#include "support/terminal_node_test_window.h"
#include "test_support/message_recorder.h"

#include <QColor>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSGRenderNode>
#include <QSGRendererInterface>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;
using corvantic::testing::Message_recorder;

// The GUI test main picks the offscreen platform unless one is set; its software scene graph has
// no QRhi, so these tests ask for the display's. Without a display (listing the tests while
// building) they stay offscreen, where every test fails for want of a QRhi.
const bool k_platform_chosen = [] {
    // Runs during static initialisation, before main can construct the application object that
    // reads the variable. A platform set by the caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

// Largest difference allowed in one colour channel, in steps of 0 to 255.
constexpr int k_tolerance = 3;

// Expected wherever the item paints nothing, so it has to differ from the backgrounds under test
// by more than the tolerance.
const QRgb k_window_color = qRgb(0x11, 0x22, 0x33);

::testing::AssertionResult near(QRgb actual, QRgb expected, int tolerance = k_tolerance)
{
    // The worst channel decides and alpha is ignored: #336699 against #35669D differs by 2, 0 and
    // 4, so the 4 fails a tolerance of 3.
    const int d = std::max({ std::abs(qRed(actual) - qRed(expected)),
        std::abs(qGreen(actual) - qGreen(expected)), std::abs(qBlue(actual) - qBlue(expected)) });
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    // The mask drops alpha, which leaves the six digits of the usual colour notation.
    return ::testing::AssertionFailure() << QStringLiteral("#%1 instead of #%2")
                                                .arg(actual & 0xffffff, 6, 16, QLatin1Char('0'))
                                                .arg(expected & 0xffffff, 6, 16, QLatin1Char('0'))
                                                .toStdString();
}

std::shared_ptr<const Terminal_render_snapshot> snapshot_of(Terminal_canvas_frame frame)
{
    // ASSERT needs a function returning void, so a refused frame is reported here without
    // stopping, and the caller is handed the null pointer.
    auto snapshot = accepted_snapshot(std::move(frame));
    EXPECT_TRUE(snapshot);
    return snapshot;
}

// Colours are 0xAARRGGBB. The rest of the frame, its sequence number and default foreground
// included, comes from screen_frame.
Terminal_canvas_frame blank_frame(std::uint32_t background, int rows = 4, int columns = 10)
{
    Terminal_canvas_frame frame = screen_frame(rows, columns);
    frame.default_background = background;
    // Style 0 gets the same background as the frame, so a cell drawn in style 0 and a cell that
    // was not listed look alike. Tests append their own styles from index 1.
    frame.styles = { { frame.default_foreground, background, 0 } };
    return frame;
}

// The pixel at the centre of a cell.
QRgb cell_pixel(const QImage& image, const terminal_cell_metrics_t& m, int row, int column)
{
    // Image pixels and cell metrics are taken as the same unit. With cells of 9 by 18, row 1 and
    // column 2 is read at (22, 27), the fraction cut off.
    return image.pixel(int(m.cell_width * (column + 0.5)), int(m.cell_height * (row + 0.5)));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own window and an
// empty recorder history of its own making.
class Render_node : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // window without checking again. TearDown still runs.
        ASSERT_TRUE(window.ready()) << "no QRhi: these tests need a display with OpenGL";
        // Asked for by name, the backend must be the one drawing.
        if (qEnvironmentVariable("QSG_RHI_BACKEND") == QLatin1StringView("vulkan")) {
            // Without this check a run meant for Vulkan could pass on pictures drawn by another
            // backend. Other backend names are not checked.
            ASSERT_EQ(
                window.window().rendererInterface()->graphicsApi(), QSGRendererInterface::Vulkan);
        }
    }

    void TearDown() override
    {
        // These switches are free functions that outlive the fixture. Resetting them here, not at
        // the end of a test body, also covers a test that left early through ASSERT; otherwise its
        // injected failure would reach the next test in the process.
        qsg_atlas_fail_rect_buffer_create_for_testing(false);
        qsg_atlas_fail_image_texture_create_for_testing(false);
        qsg_atlas_clear_resource_prepare_failure_for_testing();
    }

    [[nodiscard]] const terminal_cell_metrics_t& metrics() { return window.item().cell_metrics(); }

    Terminal_node_test_window window;
};

TEST_F(Render_node, blank_cells_show_the_background_and_outside_stays_untouched)
{
    // Fatal, because without a finished frame the pixels below say nothing.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF336699)), glyph_options()));
    const QImage image = window.grab();
    // With the default 4 rows by 10 columns, this cell and the next one checked are opposite
    // corners of the grid.
    EXPECT_TRUE(near(cell_pixel(image, metrics(), 0, 0), qRgb(0x33, 0x66, 0x99)));
    EXPECT_TRUE(near(cell_pixel(image, metrics(), 3, 9), qRgb(0x33, 0x66, 0x99)));
    // Near the window's far corner, which relies on the item being smaller than the window.
    EXPECT_TRUE(near(image.pixel(image.width() - 2, image.height() - 2), k_window_color));
    const Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    EXPECT_TRUE(report.prepare_flags.succeeded);
    EXPECT_TRUE(report.drew);
    EXPECT_TRUE(qsg_atlas_render_status(report).ready);
}

TEST_F(Render_node, a_full_block_fills_its_cell_to_the_snapped_edges)
{
    Terminal_canvas_frame frame = blank_frame(0xFF000000);
    // Becomes style 1: the first colour is the foreground, here red, the second the background.
    frame.styles.push_back({ 0xFFFF0000, 0xFF000000, 0 });
    // The fields are row, column, width in columns, style index and text. Row 1 and column 2 leave
    // neighbours on all four sides for the edge checks.
    frame.cells.push_back({ 1, 2, 1, 1, QStringLiteral("\u2588") });
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    const QImage image = window.grab();
    // Edges are rounded one by one, not as a start plus a rounded width. If a cell were 8.4 wide,
    // column 2 would run from 16.8 to 25.2, so from pixel 17 up to but not including 25.
    const int left = int(std::lround(metrics().cell_width * 2));
    const int right = int(std::lround(metrics().cell_width * 3));
    const int top = int(std::lround(metrics().cell_height));
    const int bottom = int(std::lround(metrics().cell_height * 2));
    // Fatal, so that a misplaced block reports its first bad pixel and not hundreds.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            ASSERT_TRUE(near(image.pixel(x, y), qRgb(0xff, 0, 0))) << x << "," << y;
    // The one-pixel ring around the block must be pure background, which catches a block snapped
    // too wide or blended over its edge.
    for (int y = top; y < bottom; ++y) {
        EXPECT_TRUE(near(image.pixel(left - 1, y), qRgb(0, 0, 0)));
        EXPECT_TRUE(near(image.pixel(right, y), qRgb(0, 0, 0)));
    }
    for (int x = left; x < right; ++x) {
        EXPECT_TRUE(near(image.pixel(x, top - 1), qRgb(0, 0, 0)));
        EXPECT_TRUE(near(image.pixel(x, bottom), qRgb(0, 0, 0)));
    }
}

// White on black: a cell's summed intensity is the alpha its atlas tile holds.
TEST_F(Render_node, glyph_coverage_matches_the_atlas_tile)
{
    struct Case {
        const char* text;
    };
    // Wide strokes, a descender, a dense shape, and a blank that must produce no ink.
    for (const char* text : { "M", "g", "@", " " }) {
        SCOPED_TRACE(text);
        Terminal_canvas_frame frame = blank_frame(0xFF000000, 2, 4);
        frame.styles = { { 0xFFFFFFFF, 0xFF000000, 0 } };
        // Column 1 of row 0 leaves a column to the left, two to the right and a row below, where
        // overhanging ink is still counted.
        frame.cells.push_back({ 0, 1, 1, 0, QString::fromLatin1(text) });
        ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
        const QImage image = window.grab();
        const terminal_cell_metrics_t& m = metrics();
        // White on black makes the red channel divided by 255 the coverage of a pixel, so the sum
        // is the inked area in pixels.
        double drawn = 0;
        // The row and its neighbours: ink may leave the cell.
        for (int y = 0; y < int(m.cell_height * 2); ++y)
            for (int x = 0; x < int(m.cell_width * 4); ++x)
                drawn += qRed(image.pixel(x, y)) / 255.0;

        // A second preparation of the same frame, whose atlas pages can be read back directly. Its
        // tiles may sit elsewhere than the window's; only the sums are compared, so positions do
        // not matter.
        Glyph_rig rig(terminal_test_font());
        const Qsg_atlas_prepare_result result = rig.pass(rig.frame_of(frame));
        // A glyph that failed here would make the tile sum too small and blame the drawing for it.
        ASSERT_EQ(result.build_summary.failed_glyph_instances, 0);
        double tile = 0;
        for (const Qsg_atlas_glyph_instance& glyph : rig.node.raw_glyph_instances) {
            const QSize page = rig.node.committed_atlas_cache.page_size();
            // The second entry of atlas_info selects the page the glyph's tile is on.
            const QByteArray bytes =
                rig.node.committed_atlas_cache.page_bytes(int(glyph.atlas_info[1]));
            // The rectangle holds x, y, width and height as fractions of the page, so scaling and
            // rounding recovers whole texels: 0.25 on a page 1024 wide is texel 256.
            const int x0 = int(std::lround(glyph.texture_rect[0] * page.width()));
            const int y0 = int(std::lround(glyph.texture_rect[1] * page.height()));
            const int w = int(std::lround(glyph.texture_rect[2] * page.width()));
            const int h = int(std::lround(glyph.texture_rect[3] * page.height()));
            // Pages are tightly packed rows of four bytes per texel with alpha last. The cast to
            // unsigned matters where char is signed: an alpha of 200 would otherwise count as -56.
            for (int y = y0; y < y0 + h; ++y)
                for (int x = x0; x < x0 + w; ++x)
                    tile += std::uint8_t(bytes[(y * page.width() + x) * 4 + 3]) / 255.0;
        }
        // A blank is compared exactly, since the black background contributes nothing to the sum.
        if (QLatin1StringView(text) == QLatin1StringView(" ")) {
            EXPECT_EQ(drawn, 0);
            EXPECT_EQ(tile, 0);
        } else {
            // Guards the comparison below, which an empty tile and an empty drawing would also
            // pass.
            EXPECT_GT(tile, 5);
            // The slack is 2 percent plus one whole pixel: a tile summing to 40 accepts a
            // difference of up to 1.8.
            EXPECT_NEAR(drawn, tile, tile * 0.02 + 1);
        }
    }
}

TEST_F(Render_node, an_inline_image_shows_each_quadrant)
{
    const terminal_cell_metrics_t& m = metrics();
    // Cut to whole pixels, as the picture needs whole dimensions. The samples below sit in the
    // middle of each quadrant, so a small drift against fractional cells does no harm.
    const int cw = int(m.cell_width);
    const int ch = int(m.cell_height);
    // Four cells wide and one high, so a quadrant is two cells by half a cell.
    QImage picture(4 * cw, ch, QImage::Format_RGBA8888_Premultiplied);
    const QRgb colours[4] = { qRgb(0xff, 0, 0), qRgb(0, 0xff, 0), qRgb(0, 0, 0xff),
        qRgb(0xff, 0xff, 0xff) };
    // The lower half adds 2 to the colour index and the right half adds 1, so a pixel at the
    // bottom right takes index 3, white.
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < 4 * cw; ++x)
            picture.setPixel(x, y, colours[(y < ch / 2 ? 0 : 2) + (x < 2 * cw ? 0 : 1)]);
    Terminal_canvas_frame frame = blank_frame(0xFF000000);
    Terminal_canvas_images images;
    // The slice starts at row 1, column 3, and carries the cell size it was cut for.
    images.slices.push_back({ 1, 3, cw, ch, 77, picture });
    frame.images = images;
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    const QImage image = window.grab();
    const int x0 = 3 * cw;
    const int y0 = ch;
    // The offsets are quadrant centres: one cell in for the left half, three for the right, and a
    // quarter or three quarters of the height.
    EXPECT_TRUE(near(image.pixel(x0 + cw, y0 + ch / 4), colours[0]));
    EXPECT_TRUE(near(image.pixel(x0 + 3 * cw, y0 + ch / 4), colours[1]));
    EXPECT_TRUE(near(image.pixel(x0 + cw, y0 + 3 * ch / 4), colours[2]));
    EXPECT_TRUE(near(image.pixel(x0 + 3 * cw, y0 + 3 * ch / 4), colours[3]));
    // Two columns left of the picture, so it must still show the frame's black.
    EXPECT_TRUE(near(cell_pixel(image, m, 1, 1), qRgb(0, 0, 0)));
    const Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    EXPECT_EQ(report.render_summary.images_drawn, 1);
    EXPECT_EQ(report.image_textures_created, 1u) << "one upload while the image stays";
}

// Textures on screen stay however large; off screen, the least recently used go until at most
// 16 MiB remain.
TEST_F(Render_node, off_screen_image_textures_are_evicted_to_the_budget)
{
    // At four bytes per pixel, 512 by 512 is exactly 1 MiB, so the texture counts and the sizes in
    // MiB below are the same numbers.
    constexpr int k_side = 512;
    constexpr std::uint64_t k_mib = 1024 * 1024;
    Terminal_canvas_frame with_images = blank_frame(0xFF000000, 20, 4);
    Terminal_canvas_images images;
    for (int row = 0; row < 20; ++row) {
        QImage picture(k_side, k_side, QImage::Format_RGBA8888_Premultiplied);
        picture.fill(QColor(row * 10, 0, 0));
        // Each picture has its own number, row + 1, so that the twenty are kept as separate
        // textures.
        images.slices.push_back({ row, 0, k_side, k_side, std::uint64_t(row + 1), picture });
    }
    with_images.images = images;
    ASSERT_TRUE(window.show_and_wait(snapshot_of(with_images), glyph_options()));
    Qsg_atlas_render_summary summary = window.item().recorder()->snapshot().render_summary;
    // All twenty are on screen, so the cache may stand at 20 MiB, over the 16 MiB it is cut to
    // later.
    EXPECT_EQ(summary.images_drawn, 20);
    EXPECT_EQ(summary.cached_image_textures, 20);
    EXPECT_EQ(summary.cached_image_texture_bytes, 20 * k_mib);

    // The same grid without images puts all twenty textures off screen at once; four of them have
    // to go.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF000000, 20, 4)), glyph_options()));
    summary = window.item().recorder()->snapshot().render_summary;
    EXPECT_EQ(summary.images_drawn, 0);
    EXPECT_EQ(summary.cached_image_textures, 16);
    EXPECT_EQ(summary.cached_image_texture_bytes, 16 * k_mib);
    // Textures kept in the cache do not count as drawn.
    EXPECT_EQ(summary.drawn_image_texture_bytes, 0u);
}

TEST_F(Render_node, inverted_brightness)
{
    struct Case {
        std::uint32_t background;
        QRgb expected;
    };
    // The greys come out as 255 minus the value. The last case tells this from inverting each
    // channel, which would turn 804040 into 7FBFBF: instead the largest channel goes from 128 to
    // 127 and the others stay half of it, at 63, so red remains red.
    const std::vector<Case> cases {
        { 0xFF404040, qRgb(0xbf, 0xbf, 0xbf) },
        { 0xFF000000, qRgb(0xff, 0xff, 0xff) },
        { 0xFFFFFFFF, qRgb(0, 0, 0) },
        { 0xFF804040, qRgb(0x7f, 0x3f, 0x3f) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.background);
        Terminal_render_options options = glyph_options();
        options.invert_brightness = true;
        ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(c.background)), options));
        EXPECT_TRUE(near(cell_pixel(window.grab(), metrics(), 1, 1), c.expected));
    }
}

// Clipping parents, straight, a quarter turned (Qt's renderer scissors both), turned and nested
// turned (a stencil, which the node writes itself), and turned between two Qt items of the same
// clip: Qt wrote the stencil for the first, and the second draws with what the node left. Every
// pixel away from an edge is the item's, the second Qt item's or the window's, by the geometry of
// the items and clips alone.
TEST_F(Render_node, clipping_parents_leave_outside_pixels_alone)
{
    // Position is relative to the enclosing level. Rotation is in degrees about the level's
    // centre, the default origin of a QQuickItem.
    struct Clip_level {
        QPointF position;
        QSizeF size;
        qreal rotation;
    };
    struct Case {
        const char* name;
        // Outermost first; each level becomes the parent of the next.
        std::vector<Clip_level> levels;
        bool qt_items;
    };
    // For the quarter turn, the 60 by 40 clip at (60, 50) turns about (90, 70) and so covers x
    // from 70 to 110 and y from 40 to 100.
    const std::vector<Case> cases {
        { "straight", { { { 60, 50 }, { 60, 40 }, 0 } }, false },
        { "quarter turn", { { { 60, 50 }, { 60, 40 }, 90 } }, false },
        { "turned", { { { 60, 50 }, { 60, 40 }, 30 } }, false },
        { "nested turned", { { { 50, 30 }, { 110, 90 }, 30 }, { { 20, 15 }, { 70, 50 }, -45 } },
            false },
        { "turned between Qt items", { { { 60, 50 }, { 60, 40 }, 30 } }, true },
    };
    const QRgb item_color = qRgb(0xff, 0x80, 0);
    const QRgb qt_item_color = qRgb(0, 0xff, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<QQuickItem>> levels;
        QQuickItem* parent = window.window().contentItem();
        for (const Clip_level& level : c.levels) {
            // No object parent: the list owns the levels.
            levels.push_back(std::make_unique<QQuickItem>());
            // This sets only the visual parent, which does not take ownership.
            levels.back()->setParentItem(parent);
            levels.back()->setPosition(level.position);
            levels.back()->setSize(level.size);
            levels.back()->setRotation(level.rotation);
            levels.back()->setClip(true);
            // After the loop this is the innermost clip, the parent of the node's item and of both
            // Qt items.
            parent = levels.back().get();
        }
        // Declared before the items made from it, so that those are destroyed first at the end of
        // the case.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nRectangle { color: 'lime' }", QUrl());
        // Captures parent by reference and hands the created item to the caller, who must keep it
        // alive until the picture has been read.
        const auto qt_item = [&](QRectF rect) {
            std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(component.create()));
            item->setParentItem(parent);
            item->setPosition(rect.topLeft());
            item->setSize(rect.size());
            return item;
        };
        std::unique_ptr<QQuickItem> before;
        std::unique_ptr<QQuickItem> after;
        // Siblings paint in the order they are added: this one, then the node's item, then the
        // later one. The item covers this square, so its colour does not appear among the expected
        // ones.
        if (c.qt_items)
            before = qt_item(QRectF(0, 0, 20, 20));
        window.item().setParentItem(parent);
        // It reaches x = 90 in a clip only 60 wide, so the clip must still cut it after the node
        // has drawn.
        if (c.qt_items)
            after = qt_item(QRectF(30, 10, 60, 30));
        ASSERT_TRUE(
            window.show_and_wait(snapshot_of(blank_frame(0xFFFF8000, 8, 20)), glyph_options()));
        const QImage image = window.grab();
        // Equal sizes mean one image pixel per scene unit, which the mapping below depends on.
        ASSERT_EQ(image.size(), window.window().size());

        // Inside (or outside) every clip and the item by more than a pixel and a half.
        constexpr qreal k_margin = 1.5;
        // The distance to the nearest edge in the item's own coordinates, negative outside;
        // rotation keeps lengths, so it is in pixels. In an item of 60 by 40, the point (10, 5)
        // gives 5 and (-4, 10) gives -4.
        const auto distance_inside = [](const QQuickItem& item, QPointF scene) {
            const QPointF p = item.mapFromScene(scene);
            return std::min({ p.x(), p.y(), item.width() - p.x(), item.height() - p.y() });
        };
        int inside = 0;
        int outside = 0;
        int wrong = 0;
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                // The centre of the pixel, where its colour is decided.
                const QPointF scene(x + 0.5, y + 0.5);
                // Ends as the smallest distance over all levels, so it is positive only inside
                // every clip.
                qreal clipped = std::numeric_limits<qreal>::max();
                for (const auto& level : levels)
                    clipped = std::min(clipped, distance_inside(*level, scene));
                // Without a later item, exactly minus the margin means outside, yet passes the
                // strict edge test below; a value closer to zero would skip every pixel.
                const qreal in_after = after ? distance_inside(*after, scene) : -k_margin;
                const qreal in_item = distance_inside(window.item(), scene);
                // The larger of the two items' distances gives their union, the smaller against
                // the clips their intersection. With clipped 12, in_after -3 and in_item 8 the
                // result is 8: visible, in the item's colour.
                const qreal distance = std::min(clipped, std::max(in_after, in_item));
                // Pixels near an edge may be blended or rounded either way. The node item's own
                // edge matters only where the later item does not cover it.
                if (std::abs(clipped) < k_margin || std::abs(in_after) < k_margin
                    || (in_after < 0 && std::abs(in_item) < k_margin))
                    continue;
                // The later item is tested before the node's because it lies on top.
                const QRgb expected = distance < 0 ? k_window_color
                    : in_after > 0                 ? qt_item_color
                                                   : item_color;
                (distance > 0 ? inside : outside) += 1;
                // All wrong pixels are counted, but only the first five are printed.
                if (!near(image.pixel(x, y), expected) && ++wrong <= 5)
                    ADD_FAILURE() << x << "," << y << ": "
                                  << near(image.pixel(x, y), expected).message();
            }
        }
        EXPECT_EQ(wrong, 0);
        // Keeps a case from passing because the clips missed the window or nearly all pixels were
        // skipped.
        EXPECT_GT(inside, 100);
        EXPECT_GT(outside, 100);
        // Must happen before the levels are destroyed at the end of this pass: a destroyed
        // QQuickItem detaches its children, and the item would be in no scene for the next case.
        window.item().setParentItem(window.window().contentItem());
    }
}

// A frame whose GPU step fails keeps the last picture; the recorder says failed; the node asks
// for repaints at 16 to 512 ms and then warns once; a new frame draws again.
TEST_F(Render_node, a_failed_preparation_keeps_the_picture_and_retries_a_bounded_number_of_times)
{
    // Installed before the first frame, so that no warning of this test is missed.
    const Message_recorder messages;
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF336699)), glyph_options()));
    Terminal_canvas_frame failing = blank_frame(0xFF996633);
    // The injected failure is matched by sequence number, so the picture already shown stays
    // unaffected.
    failing.frame_sequence = 99;
    qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(99);
    // Read after the good frame has been shown, so that the difference below belongs to the
    // failing one.
    const std::uint64_t updates = window.item().updates_requested();
    // Succeeds although the preparation fails: the wait is for the frame to be handled, and the
    // outcome is read from the report.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(failing), glyph_options()));
    const auto exhausted = [&messages] {
        int count = 0;
        for (const auto& message : messages.messages())
            count += message.text.contains(QStringLiteral("retry budget exhausted"));
        return count;
    };
    // The report is ignored; the warning itself marks the end of the retries.
    ASSERT_TRUE(window.wait_for([&](const Qsg_atlas_frame_report&) { return exhausted() > 0; }));
    // Six requests fit a delay doubling from 16 ms: 16, 32, 64, 128, 256 and 512, about a second
    // in total.
    EXPECT_EQ(window.item().updates_requested() - updates, 6u);
    Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    EXPECT_TRUE(qsg_atlas_render_status(report).failed);
    // Preparation and rendering are recorded separately, so a failed frame shows up in the first
    // and the older picture in the second.
    EXPECT_EQ(report.last_prepare.frame_sequence, 99u);
    EXPECT_EQ(report.last_render.frame_sequence, 41u) << "the render reports what is on screen";
    EXPECT_TRUE(near(cell_pixel(window.grab(), metrics(), 1, 1), qRgb(0x33, 0x66, 0x99)));
    // Counted again after another grab, to show that the warning was not repeated.
    EXPECT_EQ(exhausted(), 1);

    qsg_atlas_clear_resource_prepare_failure_for_testing();
    // The failed frame's colour under another sequence number, so this colour on screen proves
    // that the new frame was drawn.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF996633)), glyph_options()));
    EXPECT_TRUE(near(cell_pixel(window.grab(), metrics(), 1, 1), qRgb(0x99, 0x66, 0x33)));
    report = window.item().recorder()->snapshot();
    EXPECT_FALSE(qsg_atlas_render_status(report).failed);
}

TEST_F(Render_node, a_quad_buffer_that_cannot_grow_keeps_the_picture)
{
    // One cell keeps the first quad buffer small, so that the next frame has to ask for a larger
    // one.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF336699, 1, 1)), glyph_options()));
    Terminal_canvas_frame larger = blank_frame(0xFF000000, 6, 20);
    larger.styles.push_back({ 0xFFFFFFFF, 0xFFFF0000, 0 });
    // Red backgrounds in alternate columns cannot join into longer runs: 6 rows of 10 make 60
    // separate areas.
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 20; column += 2)
            larger.cells.push_back({ row, column, 1, 1, QStringLiteral(" ") });
    // Set only now, since the first frame needed its own buffer.
    qsg_atlas_fail_rect_buffer_create_for_testing(true);
    ASSERT_TRUE(window.show_and_wait(snapshot_of(larger), glyph_options()));
    const QImage image = window.grab();
    // The larger frame has red here too, so blue can only be the earlier picture.
    EXPECT_TRUE(near(cell_pixel(image, metrics(), 0, 0), qRgb(0x33, 0x66, 0x99)));
    // Red in the larger frame and outside the earlier one-cell picture: the window's colour shows
    // that no part of the new frame was drawn.
    EXPECT_TRUE(near(cell_pixel(image, metrics(), 2, 4), k_window_color));
    EXPECT_TRUE(qsg_atlas_render_status(window.item().recorder()->snapshot()).failed);
}

TEST_F(Render_node, image_textures_that_cannot_be_made_leave_the_frame_drawn_without_them)
{
    const terminal_cell_metrics_t& m = metrics();
    QImage picture(
        int(m.cell_width) * 2, int(m.cell_height), QImage::Format_RGBA8888_Premultiplied);
    picture.fill(QColor(0, 0xff, 0));
    Terminal_canvas_frame frame = blank_frame(0xFF336699);
    Terminal_canvas_images images;
    images.slices.push_back({ 1, 2, int(m.cell_width), int(m.cell_height), 5, picture });
    frame.images = images;
    qsg_atlas_fail_image_texture_create_for_testing(true);
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    const QImage image = window.grab();
    // The picture would have covered this cell in green; the frame's background shows instead.
    EXPECT_TRUE(near(cell_pixel(image, m, 1, 2), qRgb(0x33, 0x66, 0x99)));
    const Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    // Unlike a quad buffer that cannot be made, a missing image texture does not fail the frame.
    // It is only counted.
    EXPECT_TRUE(report.prepare_flags.succeeded);
    EXPECT_EQ(report.render_summary.images_failed, 1);
    EXPECT_EQ(report.render_summary.images_drawn, 0);
}

// Released resources leave nothing to draw with: a failing frame after that draws nothing
// instead of binding what was destroyed.
TEST_F(Render_node, after_its_resources_are_released_a_failing_frame_draws_nothing)
{
    ASSERT_TRUE(window.show_and_wait(snapshot_of(blank_frame(0xFF336699)), glyph_options()));
    Terminal_canvas_frame failing = blank_frame(0xFF996633);
    failing.frame_sequence = 77;
    qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(77);
    Terminal_node_test_item* item = &window.item();
    // The release runs as a render job, because graphics resources belong to the scene graph's
    // rendering. If the cast gave null, nothing would be released, the old picture would stay and
    // the colour check below would fail.
    window.run_render_job([item] {
        if (auto* node = dynamic_cast<QSGRenderNode*>(item->node()))
            node->releaseResources();
    });
    // This failure would normally keep the blue picture; with its resources gone there is none to
    // keep.
    ASSERT_TRUE(window.show_and_wait(snapshot_of(failing), glyph_options()));
    const QImage image = window.grab();
    EXPECT_TRUE(near(cell_pixel(image, metrics(), 1, 1), k_window_color));
    const Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    EXPECT_FALSE(report.drew);
    EXPECT_TRUE(report.render_target_rect.isNull());
}

// Whole frames against committed images, each pixel within a tolerance. On a mismatch the frame
// and a map of the differing pixels are written beside the test. With KZR_REMAKE_GOLDEN_IMAGES=1
// the frames are written over the committed images instead (see the README).
class Render_node_golden : public Render_node {
protected:
    // Compared with the largest channel difference of each pixel.
    static constexpr int k_golden_tolerance = 8;

    // One cell per character; `width` columns each.
    static void put(Terminal_canvas_frame& frame, int row, int column, const QString& text,
        std::uint16_t style, int width = 1)
    {
        // Going by code points keeps an emoji outside the basic plane in one cell, where UTF-16
        // units would split it. A combining mark would get a cell of its own.
        for (const char32_t code_point : text.toUcs4()) {
            frame.cells.push_back({ row, column, width, style, QString::fromUcs4(&code_point, 1) });
            // With width 2, four characters starting at column 0 land in columns 0, 2, 4 and 6.
            column += width;
        }
    }

    // The ASSERTs in here leave only this helper and not the calling test, so it belongs at the
    // end of a test.
    void expect_golden(const char* name)
    {
        // Only the item's area is compared, taken from the window's top left corner, so the
        // window's size does not enter the image.
        const QImage frame = window.grab().copy(QRect(QPoint(0, 0), window.item().size().toSize()));
        const QString golden_path =
            QStringLiteral(KZR_GOLDEN_IMAGE_DIR "/%1.png").arg(QLatin1StringView(name));
        // A remake run returns before any comparison and can fail here only if saving fails.
        if (qEnvironmentVariableIntValue("KZR_REMAKE_GOLDEN_IMAGES") == 1) {
            ASSERT_TRUE(frame.save(golden_path)) << golden_path.toStdString();
            std::printf("wrote %s\n", qPrintable(golden_path));
            return;
        }
        // A file that cannot be read gives a null image, which stays null through the conversion
        // and is caught on the next line.
        const QImage golden = QImage(golden_path).convertToFormat(QImage::Format_RGBA8888);
        ASSERT_FALSE(golden.isNull()) << "no golden image " << golden_path.toStdString();
        // Fatal, because the loops below read both images at the same coordinates.
        ASSERT_EQ(golden.size(), frame.size());
        // Starts uninitialised; each pixel is set by one of the two branches below.
        QImage diff(frame.size(), QImage::Format_RGBA8888);
        int differing = 0;
        int worst = 0;
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                const QRgb a = frame.pixel(x, y);
                const QRgb b = golden.pixel(x, y);
                const int d = std::max({ std::abs(qRed(a) - qRed(b)),
                    std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)) });
                // Covers pixels within the tolerance too, so it is the largest difference in the
                // image.
                worst = std::max(worst, d);
                if (d > k_golden_tolerance) {
                    ++differing;
                    diff.setPixel(x, y, qRgb(0xff, 0, 0xff));
                } else {
                    // A matching pixel becomes a dark grey copy of the frame, 200 turning into 50,
                    // so the magenta ones stand out in their place.
                    diff.setPixel(x, y, qRgb(qGray(a) / 4, qGray(a) / 4, qGray(a) / 4));
                }
            }
        }
        // One pixel over the tolerance is enough to fail.
        if (differing == 0)
            return;
        const QString out = QStringLiteral(KZR_GOLDEN_FAILURE_DIR);
        QDir().mkpath(out);
        // Named by backend too: CTest runs both at once.
        const QString stem = out
            + QStringLiteral("/%1.%2").arg(QLatin1StringView(name),
                qEnvironmentVariable("QSG_RHI_BACKEND", QStringLiteral("opengl")));
        const QString actual_path = stem + QStringLiteral(".actual.png");
        const QString diff_path = stem + QStringLiteral(".diff.png");
        frame.save(actual_path);
        diff.save(diff_path);
        ADD_FAILURE() << differing << " pixels differ from " << golden_path.toStdString()
                      << " by more than " << k_golden_tolerance << " (at most " << worst
                      << "); the frame is in " << actual_path.toStdString()
                      << ", the differing pixels in " << diff_path.toStdString();
    }
};

TEST_F(Render_node_golden, styled_ascii_with_box_drawing)
{
    Terminal_canvas_frame frame = blank_frame(0xFF1E1E1E, 6, 24);
    frame.default_foreground = 0xFFD0D0D0;
    // The third argument of put below is the column and the last one an index into this list, 0 to
    // 5.
    frame.styles = { { 0xFFD0D0D0, 0xFF1E1E1E, 0 }, { 0xFF5FD75F, 0xFF1E1E1E, 0 },
        { 0xFF87AFFF, 0xFF1E1E1E, k_style_underline }, { 0xFFD0D0D0, 0xFF1E1E1E, k_style_inverse },
        { 0xFFFF5F5F, 0xFF3A1E1E, k_style_strikethrough }, { 0xFFFFD75F, 0xFF1E1E1E, 0 } };
    // With a corner or tee at each end this makes 24 columns, the full width of the frame.
    const QString rule = QString(22, QChar(0x2500));
    put(frame, 0, 0, QStringLiteral("\u250C") + rule + QStringLiteral("\u2510"), 0);
    put(frame, 1, 0, QStringLiteral("\u2502 "), 0);
    put(frame, 1, 2, QStringLiteral("ls"), 1);
    put(frame, 1, 5, QStringLiteral("-la"), 0);
    put(frame, 1, 9, QStringLiteral("src/"), 2);
    put(frame, 1, 14, QStringLiteral("[ok]"), 3);
    put(frame, 1, 23, QStringLiteral("\u2502"), 0);
    put(frame, 2, 0, QStringLiteral("\u251C") + rule + QStringLiteral("\u2524"), 0);
    put(frame, 3, 0, QStringLiteral("\u2502 "), 0);
    put(frame, 3, 2, QStringLiteral("gone"), 4);
    // Full block, three shades and rounded corners, which must line up with their cells as the
    // lines do.
    put(frame, 3, 7, QStringLiteral("\u2588\u2593\u2592\u2591 \u256D\u256E"), 5);
    put(frame, 3, 23, QStringLiteral("\u2502"), 0);
    put(frame, 4, 0, QStringLiteral("\u2514") + rule + QStringLiteral("\u2518"), 0);
    put(frame, 5, 0, QStringLiteral("$ echo 'AaGg@#%&*'"), 0);
    // The command above fills columns 0 to 17, so the cursor in column 19 stands clear of its
    // text.
    frame.cursor = { 5, 19, 0, true, false };
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    expect_golden("styled_ascii_box_drawing");
}

TEST_F(Render_node_golden, cjk_with_colour_emoji)
{
    Terminal_canvas_frame frame = blank_frame(0xFF101820, 3, 16);
    frame.default_foreground = 0xFFE0E0E0;
    frame.styles = { { 0xFFE0E0E0, 0xFF101820, 0 }, { 0xFFFFB050, 0xFF101820, 0 } };
    // Four characters of two columns fill columns 0 to 7; column 8 stays empty before the narrow
    // text.
    put(frame, 0, 0, QStringLiteral("\u6F22\u5B57\u304B\u306A"), 1, 2);
    put(frame, 0, 9, QStringLiteral("kana"), 0);
    put(frame, 1, 0, QStringLiteral("\U0001F600\U0001F389\u2705"), 0, 2);
    put(frame, 1, 7, QStringLiteral("ok"), 0);
    put(frame, 2, 0, QStringLiteral("\u4E2D\u6587"), 0, 2);
    put(frame, 2, 5, QStringLiteral("\U0001F680"), 0, 2);
    put(frame, 2, 8, QStringLiteral("end"), 1);
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    const Qsg_atlas_frame_report report = window.item().recorder()->snapshot();
    // Tells a glyph that could not be made from one drawn differently, and still holds in a remake
    // run, where no pixels are compared.
    EXPECT_EQ(report.frame_build_summary.failed_glyph_instances, 0);
    expect_golden("cjk_colour_emoji");
}

// One picture in two row slices: the seam must not show.
TEST_F(Render_node_golden, an_image_over_two_rows)
{
    const terminal_cell_metrics_t& m = metrics();
    const int cw = int(m.cell_width);
    const int ch = int(m.cell_height);
    QImage picture(6 * cw, 2 * ch, QImage::Format_RGBA8888_Premultiplied);
    // Red grows to the right and green downwards, while blue changes every four pixels along the
    // diagonal. At x = 3 it goes from 0xff in row 0 to 0x40 in row 1, so a slice off by one row
    // breaks the stripes at the seam.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y,
                qRgb(x * 255 / picture.width(), y * 255 / picture.height(),
                    (x + y) % 8 < 4 ? 0xff : 0x40));
    Terminal_canvas_frame frame = blank_frame(0xFF000000, 4, 10);
    frame.styles = { { 0xFFFFFFFF, 0xFF000000, 0 } };
    put(frame, 0, 0, QStringLiteral("image:"), 0);
    put(frame, 3, 0, QStringLiteral("after"), 0);
    Terminal_canvas_images images;
    // The first slice takes the top cell height of the picture and the second starts at the very
    // next pixel row, with no overlap or gap. Each has its own number, as they are separate images
    // to the renderer.
    images.slices.push_back({ 1, 2, cw, ch, 91, picture.copy(0, 0, 6 * cw, ch) });
    images.slices.push_back({ 2, 2, cw, ch, 92, picture.copy(0, ch, 6 * cw, ch) });
    frame.images = images;
    ASSERT_TRUE(window.show_and_wait(snapshot_of(frame), glyph_options()));
    EXPECT_EQ(window.item().recorder()->snapshot().render_summary.images_drawn, 2);
    expect_golden("image_over_two_rows");
}

} // namespace
