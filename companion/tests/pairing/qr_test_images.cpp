/*
 * Turns payload bytes into grayscale test images of two-dimensional symbols and reads Data Matrix
 * ones back. Both encoders only work out which modules are dark; one shared painter scales them
 * and adds the white margin. An encoder that fails gives a null image and a reader that finds
 * nothing gives an empty array, so callers have to check the result. The canvas helper then places
 * a finished image inside an area of another size.
 */
#include "companion/tests/pairing/qr_test_images.h"

#include <qrencode.h>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>
#include <exception>
#include <memory>
#include <string>

namespace corvantic::testing {

namespace {

// Paints a square module grid, `dark(x, y)` telling the black ones.
template <typename Dark>
QImage modules_image(int columns, int rows, int module_pixels, int quiet_modules, Dark dark)
{
    // The quiet zone counts on both sides: 21 modules of 4 pixels with 4 quiet modules give (21 +
    // 8) * 4 = 116 pixels.
    int const width = (columns + 2 * quiet_modules) * module_pixels;
    int const height = (rows + 2 * quiet_modules) * module_pixels;
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            if (!dark(x, y))
                continue;
            for (int dy = 0; dy < module_pixels; ++dy) {
                // QImage pads its rows to four bytes, so the address of a row has to come from
                // scanLine() and not from y * width.
                uchar* const line = image.scanLine((y + quiet_modules) * module_pixels + dy);
                for (int dx = 0; dx < module_pixels; ++dx)
                    line[(x + quiet_modules) * module_pixels + dx] = 0;
            }
        }
    }
    return image;
}

} // namespace

QImage qr_image(QByteArray const& payload, int module_pixels, int quiet_modules)
{
    // Version 0 leaves the choice of the smallest fitting symbol to the library. The length is
    // passed along, so zero bytes inside the payload are encoded too.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> const code(
        QRcode_encodeData(static_cast<int>(payload.size()),
            reinterpret_cast<unsigned char const*>(payload.constData()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code)
        return {};
    int const size = code->width;
    // libqrencode keeps the colour in the lowest bit of a module and other facts about it in the
    // higher bits, hence the mask.
    return modules_image(size, size, module_pixels, quiet_modules,
        [&](int x, int y) { return (code->data[y * size + x] & 1) != 0; });
}

QImage data_matrix_image(QByteArray const& payload, int module_pixels)
{
    try {
        // With no margin and a requested size of 0 by 0 the matrix has one cell for each module,
        // as the painter expects; the painter adds the quiet zone of 2.
        ZXing::BitMatrix const matrix =
            ZXing::MultiFormatWriter(ZXing::BarcodeFormat::DataMatrix)
                .setMargin(0)
                .encode(std::string(payload.constData(), static_cast<std::size_t>(payload.size())),
                    0, 0);
        return modules_image(matrix.width(), matrix.height(), module_pixels, 2,
            [&](int x, int y) { return matrix.get(x, y); });
    } catch (std::exception const&) {
        return {};
    }
}

QByteArray read_data_matrix(QImage const& image)
{
    QImage const gray = image.convertToFormat(QImage::Format_Grayscale8);
    try {
        // The view does not copy the pixels, so `gray` has to stay alive during the read. It also
        // needs the row stride because of the padding.
        ZXing::Barcode const barcode =
            ZXing::ReadBarcode(ZXing::ImageView(gray.constBits(), gray.width(), gray.height(),
                                   ZXing::ImageFormat::Lum, static_cast<int>(gray.bytesPerLine())),
                ZXing::ReaderOptions().setFormats(ZXing::BarcodeFormat::DataMatrix));
        if (!barcode.isValid())
            return {};
        return QByteArray(reinterpret_cast<char const*>(barcode.bytes().data()),
            static_cast<qsizetype>(barcode.bytes().size()));
    } catch (std::exception const&) {
        return {};
    }
}

QImage on_canvas(QImage const& image, int width, int height)
{
    QImage const source = image.convertToFormat(QImage::Format_Grayscale8);
    QImage canvas(width, height, QImage::Format_Grayscale8);
    canvas.fill(255);
    // Negative when the image is larger than the canvas, which crops it evenly: a width of 100 on
    // 60 gives -20, so columns 20 to 79 remain.
    int const left = (width - source.width()) / 2;
    int const top = (height - source.height()) / 2;
    for (int y = 0; y < source.height(); ++y) {
        if (top + y < 0 || top + y >= height)
            continue;
        uchar const* const from = source.constScanLine(y);
        uchar* const to = canvas.scanLine(top + y);
        for (int x = 0; x < source.width(); ++x) {
            if (left + x >= 0 && left + x < width)
                to[left + x] = from[x];
        }
    }
    return canvas;
}

} // namespace corvantic::testing
