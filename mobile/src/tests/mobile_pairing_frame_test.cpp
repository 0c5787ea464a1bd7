/*
 * Feeds synthetic camera frames to the code that extracts a grayscale picture and reads a pairing
 * code from it. Frames are built from a known picture in a given pixel format, row padding and
 * scan direction, and the result is compared with that picture or with the payload drawn in it.
 * Counters shared with a frame's buffer record how often it was mapped and unmapped, which shows
 * the route taken: one mapping for a direct read of the luma samples, two when the direct read is
 * given up for the general conversion, none when the frame is refused.
 */
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/qr_test_images.h"
#include "mobile/src/mobile_pairing_frame.h"
#include "mobile/src/tests/test_video_frames.h"

#include <QImage>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile {
namespace {

using corvantic::testing::Frame_layout;
using corvantic::testing::frame_of;
using corvantic::testing::Map_counts;
using corvantic::testing::video_frame;
using corvantic::testing::Video_plane;
using Pixel_format = QVideoFrameFormat::PixelFormat;

// Serves both as the content of the drawn code and as the expected result of decoding it.
QByteArray bundle_payload()
{
    return corvantic::companion::encode_pairing_bundle(
        corvantic::companion::pairing_samples::joint_bundle());
}

// The bundle's QR code on a camera-sized grayscale picture.
QImage bundle_picture()
{
    return corvantic::testing::on_canvas(corvantic::testing::qr_image(bundle_payload()), 360, 320);
}

// Rows of distinct values, so that a flip or a wrong stride shows.
QImage gradient_picture(int width, int height)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        // Pixel (3, 2) gets 2 * 16 + 3 = 35. Values stay distinct up to a width of 16, and the 8
        // by 6 picture used below ends at 87, well within a byte.
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = static_cast<uchar>(y * 16 + x);
    }
    return image;
}

QImage flipped(QImage const& image)
{
    // The arguments are horizontal, then vertical: the rows swap top for bottom and each row stays
    // as it is.
    return image.mirrored(false, true);
}

TEST(Mobile_pairing_frame, reads_the_code_of_every_camera_format)
{
    struct Case {
        Pixel_format format;
        bool direct; // read from the luma samples as they are, without colour conversion
    };
    Case const cases[] = {
        { QVideoFrameFormat::Format_NV12, true },
        { QVideoFrameFormat::Format_NV21, true },
        { QVideoFrameFormat::Format_YUV420P, true },
        { QVideoFrameFormat::Format_YV12, true },
        { QVideoFrameFormat::Format_YUV422P, true },
        { QVideoFrameFormat::Format_Y8, true },
        { QVideoFrameFormat::Format_UYVY, true },
        { QVideoFrameFormat::Format_YUYV, true },
        { QVideoFrameFormat::Format_Y16, true },
        { QVideoFrameFormat::Format_RGBX8888, false },
        { QVideoFrameFormat::Format_BGRA8888, false },
    };
    QImage const picture = bundle_picture();
    for (Case const& c : cases) {
        // Without padding the rows lie end to end; with 24 extra bytes, a reader that takes the
        // width for the stride would shear the picture.
        for (int padding : { 0, 24 }) {
            SCOPED_TRACE(QVideoFrameFormat::pixelFormatToString(c.format).toStdString()
                + " padding " + std::to_string(padding));
            auto const counts = std::make_shared<Map_counts>();
            QVideoFrame const frame = frame_of(picture, c.format, { padding }, counts);
            ASSERT_TRUE(frame.isValid());
            QImage const luminance = mobile_pairing_frame_luminance(frame);
            ASSERT_EQ(luminance.format(), QImage::Format_Grayscale8);
            ASSERT_EQ(luminance.size(), picture.size());
            // A direct read must return the picture's exact values from a single mapping. The two
            // RGB formats pass through a colour conversion, so for them just the size, the format
            // and the decoded payload are checked.
            if (c.direct) {
                EXPECT_EQ(luminance, picture);
                EXPECT_EQ(counts->maps, 1);
            }
            // Checked ahead of the decoding, which reads the frame a second time.
            EXPECT_EQ(counts->unmaps, counts->maps);
            EXPECT_EQ(decode_pairing_frame(frame), bundle_payload());
        }
    }
}

TEST(Mobile_pairing_frame, follows_the_scan_line_direction_of_planar_frames_only)
{
    QImage const picture = gradient_picture(8, 6);
    struct Case {
        Pixel_format format;
        QImage expected; // the picture as the frame stores it bottom row first
    };
    // The frames hold the bottom row first. NV21, YUV420P and Y8 come back upright, so the first
    // sample is 0; the packed formats and Y16 come back in stored order, so it is 5 * 16 = 80.
    Case const cases[] = {
        { QVideoFrameFormat::Format_NV21, picture },
        { QVideoFrameFormat::Format_YUV420P, picture },
        { QVideoFrameFormat::Format_Y8, picture },
        { QVideoFrameFormat::Format_UYVY, flipped(picture) },
        { QVideoFrameFormat::Format_YUYV, flipped(picture) },
        { QVideoFrameFormat::Format_Y16, flipped(picture) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(QVideoFrameFormat::pixelFormatToString(c.format).toStdString());
        QVideoFrame const frame =
            frame_of(picture, c.format, { 3, 0, QVideoFrameFormat::BottomToTop });
        EXPECT_EQ(mobile_pairing_frame_luminance(frame), c.expected);
    }
}

TEST(Mobile_pairing_frame, packed_rows_give_every_other_byte)
{
    struct Case {
        Pixel_format format;
        QByteArray expected_row;
    };
    // UYVY has its luma in the odd bytes and YUYV in the even ones. Y16 is little-endian, so the
    // odd byte is the high half of each sample and the low half is dropped.
    Case const cases[] = {
        { QVideoFrameFormat::Format_UYVY, QByteArray("\x01\x03\x05\x07", 4) },
        { QVideoFrameFormat::Format_YUYV, QByteArray("\x00\x02\x04\x06", 4) },
        { QVideoFrameFormat::Format_Y16, QByteArray("\x01\x03\x05\x07", 4) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(QVideoFrameFormat::pixelFormatToString(c.format).toStdString());
        // The length is given because the row starts with a zero byte, which would otherwise end
        // the string. Four pixels take 8 bytes, and with the padding the stride is 10; 0xee in a
        // result would mean that padding was read.
        QByteArray const row("\x00\x01\x02\x03\x04\x05\x06\x07\xee\xee", 10); // two bytes padding
        QImage const luminance = mobile_pairing_frame_luminance(
            video_frame(QSize(4, 2), c.format, { Video_plane { row + row, 10 } }));
        ASSERT_EQ(luminance.size(), QSize(4, 2));
        for (int y = 0; y < 2; ++y) {
            EXPECT_EQ(QByteArray(reinterpret_cast<char const*>(luminance.constScanLine(y)), 4),
                c.expected_row);
        }
    }
}

TEST(Mobile_pairing_frame, planes_smaller_than_the_geometry_go_through_the_frame_conversion)
{
    QImage const picture = bundle_picture();
    int const width = picture.width();
    int const height = picture.height();
    struct Case {
        char const* name;
        Pixel_format format;
        QList<Video_plane> planes;
    };
    // Each buffer really holds enough bytes for the conversion to read; only what the mapping
    // reports is short.
    auto const nv12 = [&](int stride, int reported) {
        QByteArray luma(qsizetype(width) * height, '\0');
        for (int y = 0; y < height; ++y)
            std::copy_n(picture.constScanLine(y), width, luma.data() + qsizetype(y) * width);
        return QList<Video_plane> { { luma, stride, reported },
            { QByteArray(qsizetype(width) * height / 2, '\x80'), width, -1 } };
    };
    auto const uyvy = [&](int stride) {
        return QList<Video_plane> { { QByteArray(qsizetype(width) * height * 2, '\x80'), stride,
            -1 } };
    };
    // Each case misses the requirement narrowly. A plane of 360 * 320 = 115,200 bytes reports
    // 115,199, and a UYVY stride is one byte less than the two bytes per pixel a row needs.
    Case const cases[] = {
        { "plane one byte short", QVideoFrameFormat::Format_NV12, nv12(width, width * height - 1) },
        { "stride below the width", QVideoFrameFormat::Format_NV12, nv12(width - 2, -1) },
        { "packed stride below twice the width", QVideoFrameFormat::Format_UYVY,
            uyvy(2 * width - 1) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const counts = std::make_shared<Map_counts>();
        QVideoFrame const frame = video_frame(picture.size(), c.format, c.planes, counts);
        QImage const luminance = mobile_pairing_frame_luminance(frame);
        EXPECT_EQ(luminance.size(), picture.size());
        EXPECT_EQ(luminance.format(), QImage::Format_Grayscale8);
        // The first mapping finds the plane too small and must be released before the conversion
        // makes its own.
        EXPECT_EQ(counts->maps, 2) << "mapped once to check, once more to convert";
        EXPECT_EQ(counts->unmaps, counts->maps);
    }
    // The conversion still reads a code from a frame whose plane only claims to be short.
    QVideoFrame const short_plane =
        video_frame(picture.size(), QVideoFrameFormat::Format_NV12, nv12(width, 100));
    EXPECT_EQ(decode_pairing_frame(short_plane), bundle_payload());
}

TEST(Mobile_pairing_frame, refuses_frames_beyond_the_side_limit_before_mapping)
{
    struct Case {
        QSize size;
        bool read;
    };
    // The limit of 4096 applies to each side and not to the area: 4097 by 16 is refused although
    // it has far fewer pixels than 4096 by 4096, which is read.
    Case const cases[] = {
        { QSize(4096, 4096), true },
        { QSize(4097, 16), false },
        { QSize(16, 4097), false },
        { QSize(1, 1), true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
        auto const counts = std::make_shared<Map_counts>();
        QByteArray luma(qsizetype(c.size.width()) * c.size.height(), '\x40');
        QImage const luminance = mobile_pairing_frame_luminance(video_frame(c.size,
            QVideoFrameFormat::Format_Y8, { Video_plane { luma, c.size.width() } }, counts));
        EXPECT_EQ(luminance.isNull(), !c.read);
        if (c.read) {
            EXPECT_EQ(luminance.size(), c.size);
            // The bottom right pixel is the last one of the plane, so a read that stops early
            // shows here.
            EXPECT_EQ(luminance.pixelColor(c.size.width() - 1, c.size.height() - 1).red(), 0x40);
        } else {
            // No mapping at all: the size is judged before the frame's memory is touched.
            EXPECT_EQ(counts->maps, 0);
        }
    }
    // A default-constructed frame is invalid and gives a null picture and no payload.
    EXPECT_TRUE(mobile_pairing_frame_luminance(QVideoFrame()).isNull());
    EXPECT_FALSE(decode_pairing_frame(QVideoFrame()).has_value());
}

TEST(Mobile_pairing_frame, a_frame_without_a_code_gives_no_payload)
{
    // An evenly grey picture is readable but holds no code, and the result must be an absent
    // payload.
    QImage blank(64, 48, QImage::Format_Grayscale8);
    blank.fill(200);
    EXPECT_FALSE(decode_pairing_frame(frame_of(blank, QVideoFrameFormat::Format_NV12)).has_value());
}

} // namespace
} // namespace corvantic_mobile
