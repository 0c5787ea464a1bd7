// Camera frames of any format, size, stride and mapped length through the scanner's luminance
// extraction and the QR decoder. Where a frame's first plane covers its geometry, the luminance
// must be exactly the frame's luma samples; the decoder must report one of its own failures or a
// payload within the capacity bound.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/pairing/pairing_qr.h"
#include "mobile/src/fuzz/pairing_frame_fuzz_input.h"
#include "mobile/src/mobile_pairing_frame.h"

#include <QCoreApplication>

#include <cstring>

using corvantic::companion::Pairing_qr_error;
using corvantic::companion::fuzz::require;

namespace {

// The luma sample the direct paths take for pixel (x, y) of the image, or -1 when the frame's
// format has no direct path.
int direct_luma(corvantic_mobile::fuzz::Frame_input const& input, int x, int y)
{
    auto const byte = [&](qsizetype at) { return static_cast<std::uint8_t>(input.plane[at]); };
    qsizetype const stride = input.stride;
    switch (input.format) {
    case QVideoFrameFormat::Format_UYVY:
    case QVideoFrameFormat::Format_Y16:
        return byte(y * stride + 2 * x + 1);
    case QVideoFrameFormat::Format_YUYV:
        return byte(y * stride + 2 * x);
    case QVideoFrameFormat::Format_P010:
    case QVideoFrameFormat::Format_RGBX8888:
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_XBGR8888:
    case QVideoFrameFormat::Format_AYUV:
    case QVideoFrameFormat::Format_YUV420P10:
        return -1;
    default: {
        int const row =
            input.direction == QVideoFrameFormat::BottomToTop ? input.height - 1 - y : y;
        return byte(row * stride + x);
    }
    }
}

bool covers_geometry(corvantic_mobile::fuzz::Frame_input const& input)
{
    bool const packed = input.format == QVideoFrameFormat::Format_UYVY
        || input.format == QVideoFrameFormat::Format_YUYV
        || input.format == QVideoFrameFormat::Format_Y16;
    qsizetype const row_bytes = (packed ? 2 : 1) * qsizetype { input.width };
    return input.width <= corvantic_mobile::k_pairing_frame_side_limit
        && input.height <= corvantic_mobile::k_pairing_frame_side_limit && input.stride >= row_bytes
        && input.plane.size() >= qsizetype { input.height } * input.stride;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Some frame conversions look for the application object.
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::optional<corvantic_mobile::fuzz::Frame_input> const input =
        corvantic_mobile::fuzz::read_frame_input(
            corvantic::companion::fuzz::fuzz_input(data, size));
    if (!input)
        return 0;
    QImage const luminance = corvantic_mobile::mobile_pairing_frame_luminance(
        corvantic_mobile::fuzz::frame_of_input(*input));

    bool const within_limit = input->width <= corvantic_mobile::k_pairing_frame_side_limit
        && input->height <= corvantic_mobile::k_pairing_frame_side_limit;
    if (!within_limit)
        require(luminance.isNull());
    if (!luminance.isNull()) {
        require(luminance.format() == QImage::Format_Grayscale8);
        require(luminance.width() == input->width && luminance.height() == input->height);
    }
    if (covers_geometry(*input) && direct_luma(*input, 0, 0) >= 0) {
        require(!luminance.isNull());
        for (int y = 0; y < input->height; ++y) {
            uchar const* const line = luminance.constScanLine(y);
            for (int x = 0; x < input->width; ++x)
                require(line[x] == direct_luma(*input, x, y));
        }
    }

    Pairing_qr_error error { -1, QStringLiteral("stale") };
    std::optional<QByteArray> const payload =
        corvantic::companion::decode_pairing_qr(luminance, &error);
    if (payload) {
        require(error.code == Pairing_qr_error::none && error.message.isEmpty());
        require(!payload->isEmpty()
            && payload->size() <= corvantic::companion::k_pairing_qr_capacity_bytes);
    } else if (luminance.isNull()) {
        require(error.code == Pairing_qr_error::invalid_image);
    } else {
        require(error.code == Pairing_qr_error::not_decoded
            || error.code == Pairing_qr_error::invalid_image);
        require(!error.message.isEmpty());
    }
    return 0;
}
