#include "mobile/src/mobile_pairing_frame.h"

#include "companion/pairing/pairing_qr.h"

#include <QVideoFrameFormat>

#include <cstring>

namespace corvantic_mobile {

namespace {

enum class Luma_layout {
    planar, // plane 0 holds one byte of luma a pixel
    packed_uyvy, // luma in the odd bytes of each pixel pair
    packed_yuyv, // luma in the even bytes
    high_byte_of_16, // little-endian 16-bit samples; the high byte
    other,
};

Luma_layout luma_layout(QVideoFrameFormat::PixelFormat format)
{
    switch (format) {
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8:
        return Luma_layout::planar;
    case QVideoFrameFormat::Format_UYVY:
        return Luma_layout::packed_uyvy;
    case QVideoFrameFormat::Format_YUYV:
        return Luma_layout::packed_yuyv;
    case QVideoFrameFormat::Format_Y16:
        return Luma_layout::high_byte_of_16;
    default:
        return Luma_layout::other;
    }
}

// Copies the luma of a mapped frame into `image`; false, with nothing read, when plane 0 is
// smaller than the frame's geometry says.
bool copy_luma(QVideoFrame const& frame, Luma_layout layout, QImage& image)
{
    int const width = image.width();
    int const height = image.height();
    qint64 const stride = frame.bytesPerLine(0);
    uchar const* const bits = frame.bits(0);
    qint64 const bytes_per_pixel = layout == Luma_layout::planar ? 1 : 2;
    if (!bits || stride < bytes_per_pixel * width
        || static_cast<qint64>(frame.mappedBytes(0)) < static_cast<qint64>(height) * stride)
        return false;

    if (layout == Luma_layout::planar) {
        bool const bottom_to_top =
            frame.surfaceFormat().scanLineDirection() == QVideoFrameFormat::BottomToTop;
        for (int row = 0; row < height; ++row) {
            int const source_row = bottom_to_top ? height - 1 - row : row;
            std::memcpy(
                image.scanLine(row), bits + source_row * stride, static_cast<std::size_t>(width));
        }
        return true;
    }
    int const offset = layout == Luma_layout::packed_yuyv ? 0 : 1;
    for (int row = 0; row < height; ++row) {
        uchar const* const source = bits + row * stride + offset;
        uchar* const target = image.scanLine(row);
        for (int x = 0; x < width; ++x)
            target[x] = source[2 * x];
    }
    return true;
}

} // namespace

QImage mobile_pairing_frame_luminance(QVideoFrame frame)
{
    if (!frame.isValid() || frame.width() < 1 || frame.width() > k_pairing_frame_side_limit
        || frame.height() < 1 || frame.height() > k_pairing_frame_side_limit)
        return {};

    Luma_layout const layout = luma_layout(frame.pixelFormat());
    if (layout != Luma_layout::other && frame.map(QVideoFrame::ReadOnly)) {
        QImage image(frame.width(), frame.height(), QImage::Format_Grayscale8);
        bool const copied = !image.isNull() && copy_luma(frame, layout, image);
        frame.unmap();
        if (copied)
            return image;
    }
    return frame.toImage().convertToFormat(QImage::Format_Grayscale8);
}

std::optional<QByteArray> decode_pairing_frame(QVideoFrame frame)
{
    QImage const image = mobile_pairing_frame_luminance(std::move(frame));
    if (image.isNull())
        return std::nullopt;
    // Built in the caller's result, so that no second holder of the payload is left to wipe.
    return corvantic::companion::decode_pairing_qr(image, nullptr);
}

} // namespace corvantic_mobile
