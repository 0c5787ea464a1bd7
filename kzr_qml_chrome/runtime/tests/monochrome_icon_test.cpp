/*
 * Compares a tinted icon, pixel by pixel, with a second calculation of its shader's arithmetic in
 * plain C++. The fixture writes a small SVG mask to a temporary folder, loads a scene with the
 * icon at a fractional position over a flat backdrop, and waits for the mask. The free functions
 * turn a device pixel into a coverage triple and then into a colour, and drawn_as holds grabbed
 * pictures against them. Other tests cover the icon's size, a missing backdrop, and how its snap
 * to the pixel grid reacts to movement.
 */
#include "chrome_qml_test_view.h"

#include <QImage>
#include <QPointF>
#include <QTemporaryDir>
#include <QUrl>

#include <array>
#include <cmath>
#include <gtest/gtest.h>

namespace {

bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// Both colours are repeated as hex strings in the fixture's scene and have to be changed there
// too, or the expected blends no longer fit.
QColor const backdrop_colour(0x20, 0x40, 0x60);
QColor const tint_colour(0xf0, 0x80, 0x10);

// The script engine's rounding: halves towards positive infinity.
double script_round(double value)
{
    // Differs from std::round on negative halves: -2.5 gives -2 here and -3 there.
    return std::floor(value + 0.5);
}

// The icon's mask: opaque left of 22/48 of its width and above 26/48 of its height, so that
// its edges fall on whole samples at every whole ratio and inside device pixels.
QByteArray const mask_svg = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48" )"
                            R"(width="48" height="48"><rect x="0" y="0" width="22" height="26" )"
                            R"(fill="#000000"/></svg>)";

// What the shader should make of that mask for one device pixel: the coverage triple.
std::array<double, 3> expected_coverage(int px, int py, int device_extent, int order)
{
    // The mask is sampled three times per device pixel in each direction, so an icon of 16 device
    // pixels has 48 samples a side, with 22 opaque columns and 26 opaque rows.
    int const samples = 3 * device_extent;
    int const opaque_columns = 22 * samples / 48;
    int const opaque_rows = 26 * samples / 48;
    auto const sample = [&](int column, int row) {
        // The filter below reaches two samples beyond the pixel, so at the icon's border the
        // outermost sample is repeated instead of reading outside the mask.
        column = std::clamp(column, 0, samples - 1);
        row = std::clamp(row, 0, samples - 1);
        return column < opaque_columns && row < opaque_rows ? 1.0 : 0.0;
    };
    // Orders 1 and 2 put the subpixels next to each other, 3 and 4 put them above each other, and
    // any other number falls through to greyscale.
    bool const side_by_side = order == 1 || order == 2;
    bool const stacked = order == 3 || order == 4;
    if (!side_by_side && !stacked) {
        double sum = 0;
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                sum += sample(3 * px + column, 3 * py + row);
        // Plain mean of the nine samples, equal for all three channels. With 48 samples, pixel (7,
        // 0) covers columns 21 to 23, of which only 21 is opaque, so its coverage is 3/9.
        return { sum / 9, sum / 9, sum / 9 };
    }
    // Seven strips: the pixel's own three and two more on either side, which the five-wide filter
    // needs for the first and last channel.
    std::array<double, 7> c {};
    for (int i = 0; i < 7; ++i) {
        double sum = 0;
        // Averages each strip over the three samples across the subpixel direction, so only that
        // direction gains resolution.
        for (int k = 0; k < 3; ++k)
            sum += side_by_side ? sample(3 * px + i - 2, 3 * py + k)
                                : sample(3 * px + k, 3 * py + i - 2);
        c[i] = sum / 3;
    }
    // Weights 1, 2, 3, 2, 1 centred on the channel's own strip; they add up to 9, so full coverage
    // stays 1. For pixel (7, 0) at 48 samples the strips are 1, 1, 1, 0, 0, 0, 0 and the channels
    // get 6/9, 3/9 and 1/9.
    std::array<double, 3> f {};
    for (int channel = 0; channel < 3; ++channel)
        f[channel] = (c[channel] + 2 * c[channel + 1] + 3 * c[channel + 2] + 2 * c[channel + 3]
                         + c[channel + 4])
            / 9;
    // Orders 2 and 4 are the mirrored layouts, so the first and third channels trade places.
    if (order == 2 || order == 4)
        std::swap(f[0], f[2]);
    return f;
}

QColor mixed(std::array<double, 3> const& f)
{
    // Each channel is blended with its own coverage. A coverage of 1/3 mixes red 32 and 240 to
    // 101.33, stored as 101.
    auto const channel = [&](int background, int tint, double coverage) {
        return static_cast<int>(std::lround(background * (1 - coverage) + tint * coverage));
    };
    return QColor(channel(backdrop_colour.red(), tint_colour.red(), f[0]),
        channel(backdrop_colour.green(), tint_colour.green(), f[1]),
        channel(backdrop_colour.blue(), tint_colour.blue(), f[2]));
}

// Allows a small difference per channel, as the shader's precision and rounding need not match the
// doubles used here. Alpha is not compared.
bool near(QColor a, QColor b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

class Monochrome_icon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        QFile mask(folder.filePath(QStringLiteral("mask.svg")));
        ASSERT_TRUE(mask.open(QIODevice::WriteOnly));
        mask.write(mask_svg);
        // Closing flushes the mask to disk before the scene below asks for it.
        mask.close();
        // The scene is put together at run time because the mask's path is known only now. The
        // icon sits at (10.3, 5.6), off the pixel grid at ratio 1, so that there is something to
        // snap.
        QByteArray const source = QByteArray(R"(
            import QtQuick
            import KZR_Chrome
            Item {
                Rectangle {
                    id: backdrop
                    objectName: "backdrop"
                    width: 120; height: 60
                    color: "#204060"
                }
                Item {
                    objectName: "holder"
                    KZR_MonochromeIcon {
                        objectName: "icon"
                        x: 10.3; y: 5.6
                        source: ")")
            + QUrl::fromLocalFile(mask.fileName()).toEncoded() + R"("
                        tint: "#f08010"
                        behind: backdrop
                    }
                }
            })";
        ASSERT_TRUE(view.load(source));
        icon = view.item("icon");
        holder = view.item("holder");
        ASSERT_TRUE(icon && holder);
        // The mask may arrive after the scene is loaded, and a picture taken before that would not
        // show the icon.
        ASSERT_TRUE(wait_until([&] { return read(icon, "icon_status").toInt() == 1; }))
            << "the mask did not load";
        ratio = view.view().devicePixelRatio();
    }

    // The device pixel where the tinted square starts, once settled, for a scene origin.
    QPoint device_origin(QPointF scene) const
    {
        // At ratio 1 the scene point (10.3, 5.6) gives the device pixel (10, 6).
        return QPoint(static_cast<int>(script_round(scene.x() * ratio)),
            static_cast<int>(script_round(scene.y() * ratio)));
    }

    QPointF tinted_scene_origin() const
    {
        // The snap is an offset in the icon's own coordinates, so mapping it to the scene yields
        // where the square really starts: at ratio 1, 10.3 - 0.3 = 10 across and 5.6 + 0.4 = 6
        // down.
        return icon->mapToScene(read(icon, "device_origin_snap").toPointF());
    }

    // Every device pixel of the icon and a ring around it, against the shader's arithmetic.
    ::testing::AssertionResult drawn_as(int order, QPoint origin)
    {
        int const extent = read(icon, "device_extent").toInt();
        QImage image;
        auto const matches = [&] {
            image = view.view().grabWindow();
            // Starts at -1 and ends at the extent itself, one pixel outside on each side, to catch
            // an icon that bleeds over its square or is drawn one pixel off.
            for (int py = -1; py <= extent; ++py) {
                for (int px = -1; px <= extent; ++px) {
                    bool const inside = px >= 0 && py >= 0 && px < extent && py < extent;
                    QColor const expected =
                        inside ? mixed(expected_coverage(px, py, extent, order)) : backdrop_colour;
                    // A mismatch only ends this attempt; wait_until then calls again with a new
                    // picture.
                    if (!near(image.pixelColor(origin.x() + px, origin.y() + py), expected))
                        return false;
                }
            }
            return true;
        };
        if (wait_until(matches))
            return ::testing::AssertionSuccess();
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        // Runs after the wait has failed and searches the last picture for the first wrong pixel,
        // so that the message names a position and both colours. If the inside matches, only the
        // ring can be at fault.
        for (int py = 0; py < extent; ++py)
            for (int px = 0; px < extent; ++px) {
                QColor const expected = mixed(expected_coverage(px, py, extent, order));
                QColor const got = image.pixelColor(origin.x() + px, origin.y() + py);
                if (!near(got, expected))
                    return failure << "order " << order << " pixel (" << px << ", " << py << ") is "
                                   << got.name().toStdString() << ", expected "
                                   << expected.name().toStdString();
            }
        return failure << "order " << order << ": the ring around the icon is not the backdrop";
    }

    // Declared before the view, so it is destroyed after it and the mask file stays in place as
    // long as the scene exists.
    QTemporaryDir folder;
    Chrome_qml_test_view view;
    QQuickItem* icon = nullptr;
    QQuickItem* holder = nullptr;
    double ratio = 1;
};

// The default extent of 16 is scaled, rounded to whole device pixels and divided back, so the
// logical size can differ from 16. At a ratio of 1.3 it would be 20.8, rounded to 21, or about
// 16.15.
TEST_F(Monochrome_icon, is_a_square_of_whole_device_pixels_at_the_window_ratio)
{
    int const extent = static_cast<int>(script_round(16 * ratio));
    EXPECT_EQ(read(icon, "effective_device_pixel_ratio").toDouble(), ratio);
    EXPECT_EQ(read(icon, "device_extent").toInt(), extent);
    EXPECT_DOUBLE_EQ(icon->width(), extent / ratio);
    EXPECT_DOUBLE_EQ(icon->height(), extent / ratio);

    // Zero and negative requests still leave a square of one device pixel, never an empty or
    // inverted one.
    for (double const requested : { 0.0, -3.0 }) {
        ASSERT_TRUE(write(icon, "extent", requested));
        EXPECT_EQ(read(icon, "device_extent").toInt(), 1) << requested;
        EXPECT_DOUBLE_EQ(icon->width(), 1 / ratio) << requested;
    }
}

TEST_F(Monochrome_icon, tints_each_device_pixel_by_its_samples_in_every_subpixel_order)
{
    QPoint const origin = device_origin(QPointF(10.3, 5.6));
    // 5 and -1 count as greyscale.
    for (int const order : { 0, 1, 2, 3, 4, 5, -1 }) {
        ASSERT_TRUE(write(icon, "lcd_subpixel_order", order));
        EXPECT_TRUE(drawn_as(order, origin));
    }
    // Settled (a first sample may predate the window's ratio) on the device pixel grid.
    EXPECT_EQ(tinted_scene_origin(), QPointF(origin) / ratio);
    // Checked last, when the shader has been used for each order; the log is printed only on
    // failure.
    EXPECT_NE(read(icon, "shader_status").toInt(), 2) // ShaderEffect.Error
        << read(icon, "shader_log").toString().toStdString();
}

TEST_F(Monochrome_icon, draws_nothing_without_an_item_behind)
{
    QPoint const origin = device_origin(QPointF(10.3, 5.6));
    // The icon has to be visible first, or the later check for a bare backdrop would prove
    // nothing.
    ASSERT_TRUE(drawn_as(0, origin));
    // A typed null pointer is needed here, so that the variant carries a null object and not an
    // empty value.
    ASSERT_TRUE(write(icon, "behind", QVariant::fromValue<QObject*>(nullptr)));
    EXPECT_EQ(read(icon, "region_behind").toRectF(), QRectF(0, 0, 0, 0));
    // One pixel in from the corner lies in the opaque part of the mask, so it shows the tint until
    // the icon stops drawing.
    EXPECT_TRUE(wait_until([&] {
        return view.view().grabWindow().pixelColor(origin + QPoint(1, 1)) == backdrop_colour;
    }));
    ASSERT_TRUE(write(icon, "behind", QVariant::fromValue<QObject*>(view.item("backdrop"))));
    EXPECT_TRUE(drawn_as(0, origin));
}

// The snap is recomputed only when the scene position has been quiet for a while. At ratio 1 the
// move from 10.3 to 10.7 changes the target pixel from 10 to 11, so the old and the new offset can
// be told apart.
TEST_F(Monochrome_icon, an_ancestor_move_keeps_the_offset_until_the_icon_is_still)
{
    ASSERT_TRUE(drawn_as(0, device_origin(QPointF(10.3, 5.6))));
    QPointF const old_snap = read(icon, "device_origin_snap").toPointF();

    holder->setX(0.4);
    // The move is noticed with a delay, so the pending flag has to be awaited before the offset is
    // compared.
    ASSERT_TRUE(wait_until([&] { return read(icon, "scene_motion_pending").toBool(); }));
    // While waiting to settle, the square moves with the icon at its old offset.
    EXPECT_EQ(read(icon, "device_origin_snap").toPointF(), old_snap);
    ASSERT_TRUE(wait_until([&] { return !read(icon, "scene_motion_pending").toBool(); }));
    EXPECT_EQ(tinted_scene_origin(), QPointF(device_origin(QPointF(10.7, 5.6))) / ratio);
    EXPECT_TRUE(drawn_as(0, device_origin(QPointF(10.7, 5.6))));

    // An announced animation holds the offset however long it runs, and settles as it ends.
    ASSERT_TRUE(write(icon, "scene_animation_running", true));
    QPointF const held_snap = read(icon, "device_origin_snap").toPointF();
    holder->setX(1.0);
    // Waits until the icon has sampled its new place at 10.3 + 1.0 = 11.3; otherwise the pause
    // below might measure a move not yet seen.
    ASSERT_TRUE(wait_until(
        [&] { return std::abs(read(icon, "sampled_scene_origin").toPointF().x() - 11.3) < 1e-9; }));
    // Four quiet intervals are more than an ordinary move needs to settle, so a flag still pending
    // afterwards is held by the announced animation.
    QTest::qWait(4 * read(icon, "scene_settle_quiet_interval").toInt());
    EXPECT_TRUE(read(icon, "scene_motion_pending").toBool());
    EXPECT_EQ(read(icon, "device_origin_snap").toPointF(), held_snap);
    ASSERT_TRUE(write(icon, "scene_animation_running", false));
    // Read without waiting: ending the animation has to settle the icon within the property write
    // itself.
    EXPECT_FALSE(read(icon, "scene_motion_pending").toBool());
    EXPECT_EQ(tinted_scene_origin(), QPointF(device_origin(QPointF(11.3, 5.6))) / ratio);
}

TEST_F(Monochrome_icon, without_ancestor_tracking_follows_only_its_own_moves)
{
    ASSERT_TRUE(write(icon, "track_ancestor_motion", false));
    // The offset from a scene coordinate to its rounded device pixel, in logical units. At ratio
    // 1, 10.3 gives -0.3 and 5.6 gives 0.4.
    auto const direct = [&](double coordinate) {
        return (script_round(coordinate * ratio) - coordinate * ratio) / ratio;
    };
    QPointF snap = read(icon, "device_origin_snap").toPointF();
    EXPECT_NEAR(snap.x(), direct(10.3), 1e-9);
    EXPECT_NEAR(snap.y(), direct(5.6), 1e-9);

    holder->setX(0.25);
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
    // wrongly tracked move time to show up.
    QTest::qWait(4 * read(icon, "scene_settle_quiet_interval").toInt());
    EXPECT_EQ(read(icon, "device_origin_snap").toPointF(), snap);

    // Halves round up: scene x 10.5 snaps to 11 at ratio 1.
    icon->setX(10.25);
    // The icon's own move takes effect at once and counts the parent's earlier shift as well:
    // 10.25 + 0.25 = 10.5.
    snap = read(icon, "device_origin_snap").toPointF();
    EXPECT_NEAR(snap.x(), direct(10.5), 1e-9);
    EXPECT_TRUE(drawn_as(0, device_origin(QPointF(10.5, 5.6))));
}

} // namespace
