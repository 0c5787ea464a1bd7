#pragma once

// Codes drawn the way a desktop screen shows them, for the tests and benchmarks that read them
// back: QR codes by libqrencode, other symbologies by ZXing's writer.
#include <QByteArray>
#include <QImage>

namespace corvantic::testing {

// A grayscale image of the QR code of `payload` (8-bit byte mode, smallest version, error
// correction level L): black modules of `module_pixels` square pixels on white, with a quiet
// zone of `quiet_modules`. Null when the payload does not fit a QR code.
[[nodiscard]] QImage qr_image(
    QByteArray const& payload, int module_pixels = 4, int quiet_modules = 4);

// The same for a Data Matrix symbol.
[[nodiscard]] QImage data_matrix_image(QByteArray const& payload, int module_pixels = 4);

// The text ZXing reads from a Data Matrix symbol in `image` (grayscale), empty when none: shows
// that a test's symbol is readable, only not as a QR code.
[[nodiscard]] QByteArray read_data_matrix(QImage const& image);

// `image` (grayscale) centred on a white canvas of the given size.
[[nodiscard]] QImage on_canvas(QImage const& image, int width, int height);

} // namespace corvantic::testing
