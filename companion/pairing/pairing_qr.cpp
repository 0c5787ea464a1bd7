/*
 * Extracts the payload bytes from an image of a QR code with ZXing, and for the opposite direction
 * only classifies a payload by size without drawing anything. Decoding converts the image to 8-bit
 * gray, lets the library scan the pixels in place, then copies the payload out. Library exceptions
 * are turned into error codes, and each outcome passes through report, which accepts a null error.
 */
#include "companion/pairing/pairing_qr.h"

#include "companion/base/secure_bytes.h"

#include <ZXing/BarcodeFormat.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>
#include <ZXing/ReaderOptions.h>
#include <algorithm>
#include <exception>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

void report(Pairing_qr_error* error, std::int32_t code, QString message)
{
    if (!error)
        return;
    error->code = code;
    error->message = std::move(message);
}

// Shared by a scan that throws and one that finds no valid code, so callers cannot tell the two
// apart.
std::optional<QByteArray> not_decoded(Pairing_qr_error* error)
{
    report(error, Pairing_qr_error::not_decoded, u"pairing QR could not be decoded"_s);
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> decode_pairing_qr(QImage const& image, Pairing_qr_error* error)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
        report(error, Pairing_qr_error::invalid_image, u"pairing QR image is invalid"_s);
        return std::nullopt;
    }
    QImage const gray = image.convertToFormat(QImage::Format_Grayscale8);
    // ZXing takes the buffer size as an int, so a larger image is refused here and the casts below
    // lose nothing.
    if (gray.isNull() || gray.sizeInBytes() > std::numeric_limits<int>::max()) {
        report(error, Pairing_qr_error::invalid_image, u"pairing QR image is invalid"_s);
        return std::nullopt;
    }

    ZXing::ReaderOptions options;
    options.setFormats(ZXing::BarcodeFormat::QRCode);
    options.setTryHarder(true);

    // The library throws where it refuses a view or meets a state it cannot handle. The view is
    // built with the buffer's size, so that it refuses one that would reach past the buffer.
    std::optional<ZXing::ImageView> view;
    try {
        // The view points into gray's pixels, so gray must outlive the scan. QImage pads rows to 4
        // bytes, so the row length is passed as well: a width of 101 has rows of 104 bytes.
        view.emplace(gray.constBits(), static_cast<int>(gray.sizeInBytes()), gray.width(),
            gray.height(), ZXing::ImageFormat::Lum, static_cast<int>(gray.bytesPerLine()));
    } catch (std::exception const&) {
        report(error, Pairing_qr_error::invalid_image, u"pairing QR image is invalid"_s);
        return std::nullopt;
    }
    std::optional<ZXing::Barcode> barcode;
    try {
        barcode = ZXing::ReadBarcode(*view, options);
    } catch (std::exception const&) {
        return not_decoded(error);
    }

    if (!barcode->isValid() || barcode->format() != ZXing::BarcodeFormat::QRCode)
        return not_decoded(error);
    // The library's copy of the payload is wiped once ours is taken.
    auto& bytes = const_cast<ZXing::ByteArray&>(barcode->bytes());
    // Stays empty unless the size is within bounds: 2329 bytes are taken, 0 or 2330 are not.
    std::optional<QByteArray> payload;
    if (!bytes.empty() && bytes.size() <= static_cast<std::size_t>(k_pairing_qr_capacity_bytes))
        payload.emplace(
            reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    // Runs before the check below so that a refused payload is wiped too. Ours is a separate copy
    // and keeps its bytes.
    secure_wipe(bytes.data(), bytes.size());
    if (!payload) {
        report(error, Pairing_qr_error::not_decoded, u"pairing QR payload is invalid"_s);
        return std::nullopt;
    }
    report(error, Pairing_qr_error::none, QString());
    return payload;
}

QImage encode_pairing_qr(QByteArray const& payload, Pairing_qr_error* error)
{
    // No branch draws an image. An empty payload and one of 2330 bytes get their own codes, so
    // creation_unavailable means the size was acceptable.
    if (payload.isEmpty())
        report(error, Pairing_qr_error::empty_payload, u"pairing QR payload is empty"_s);
    else if (payload.size() > k_pairing_qr_capacity_bytes)
        report(error, Pairing_qr_error::payload_too_large,
            u"pairing QR payload exceeds the capacity bound"_s);
    else
        report(
            error, Pairing_qr_error::creation_unavailable, u"pairing QR creation is unavailable"_s);
    return {};
}

} // namespace corvantic::companion
