/*
 * Checks the QR decoder against generated images and the QR encoder against payload sizes.
 * Decoding has to return the exact bytes and clear the caller's error record, or return nothing
 * and fill in a code and a message; a null record is accepted in both directions. The encoder
 * never yields an image in these tests, so the pictures come from the qr_image() and
 * data_matrix_image() helpers instead.
 */
#include "companion/pairing/pairing_qr.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/qr_test_images.h"

#include <QImage>

#include <algorithm>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::data_matrix_image;
using testing::qr_image;

// Holds 0 to 255 in order, including a zero byte and sequences that are not UTF-8. A decoder that
// passed the payload through text or a C string would cut it short or change it.
QByteArray every_byte_value()
{
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

TEST(Pairing_qr, decodes_the_raw_bytes_of_a_qr_code)
{
    struct Case {
        char const* name;
        QByteArray payload;
    };
    Case const cases[] = {
        { "pairing bundle", encode_pairing_bundle(pairing_samples::joint_bundle()) },
        { "one byte", "x" },
        { "every byte value, not text", every_byte_value() },
        { "capacity bound", QByteArray(k_pairing_qr_capacity_bytes, 'q') },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty payload here would mean that encoding the sample bundle failed, which should
        // not be mistaken for a decoder fault.
        ASSERT_FALSE(c.payload.isEmpty());
        QImage const image = qr_image(c.payload);
        ASSERT_FALSE(image.isNull());
        // The record starts with an old error, so the checks below prove that a successful decode
        // resets both the code and the message.
        Pairing_qr_error error { Pairing_qr_error::invalid_image, u"stale"_s };
        std::optional<QByteArray> const decoded = decode_pairing_qr(image, &error);
        ASSERT_TRUE(decoded.has_value()) << error.message.toStdString();
        EXPECT_EQ(*decoded, c.payload);
        EXPECT_EQ(error.code, Pairing_qr_error::none);
        EXPECT_TRUE(error.message.isEmpty());
    }
}

TEST(Pairing_qr, reads_images_of_any_format_and_without_an_error_record)
{
    QByteArray const payload = encode_pairing_bundle(pairing_samples::bundle());
    QImage const gray = qr_image(payload);
    for (QImage::Format format : { QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied,
             QImage::Format_RGB888, QImage::Format_Mono, QImage::Format_Grayscale16 }) {
        SCOPED_TRACE(static_cast<int>(format));
        // Comparing the optional with the payload also fails when nothing was decoded, so no
        // separate check is needed.
        EXPECT_EQ(decode_pairing_qr(gray.convertToFormat(format), nullptr), payload);
    }
    // A row stride above the width: a sub-image that shares its parent's rows.
    QImage wide(gray.width() + 13, gray.height(), QImage::Format_Grayscale8);
    wide.fill(255);
    for (int y = 0; y < gray.height(); ++y)
        std::copy_n(gray.constScanLine(y), gray.width(), wide.scanLine(y));
    // The view describes the left part of the wide image and borrows its pixels, so the wide image
    // must outlive it. For a code 100 pixels wide, the parent is 113 wide and its rows start 116
    // bytes apart, since QImage aligns them to four bytes. A decoder that stepped by the width
    // would read skewed rows.
    QImage const view(wide.constBits(), gray.width(), gray.height(), wide.bytesPerLine(),
        QImage::Format_Grayscale8);
    EXPECT_EQ(decode_pairing_qr(view, nullptr), payload);
}

TEST(Pairing_qr, reports_images_without_an_acceptable_qr_code)
{
    QImage blank(200, 200, QImage::Format_Grayscale8);
    blank.fill(255);
    QByteArray const wrong_symbology = "a pairing code in the wrong symbology";
    QImage const data_matrix = data_matrix_image(wrong_symbology);
    // Shows that the picture is a readable data matrix, so the refusal below is due to the kind of
    // symbol and not to a broken image.
    ASSERT_EQ(testing::read_data_matrix(data_matrix), wrong_symbology);

    struct Case {
        char const* name;
        QImage image;
        std::int32_t code;
        QString message;
    };
    // The oversized payload shares its code with the images that hold no QR code; only the message
    // tells that a payload was found and refused. The null image is the one case with the
    // invalid_image code.
    Case const cases[] = {
        { "null image", QImage(), Pairing_qr_error::invalid_image,
            u"pairing QR image is invalid"_s },
        { "blank image", blank, Pairing_qr_error::not_decoded,
            u"pairing QR could not be decoded"_s },
        { "data matrix", data_matrix, Pairing_qr_error::not_decoded,
            u"pairing QR could not be decoded"_s },
        { "one byte past the capacity bound",
            qr_image(QByteArray(k_pairing_qr_capacity_bytes + 1, 'q')),
            Pairing_qr_error::not_decoded, u"pairing QR payload is invalid"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Pairing_qr_error error;
        EXPECT_FALSE(decode_pairing_qr(c.image, &error).has_value());
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        // The same refusal has to work for a caller that passes no error record.
        EXPECT_FALSE(decode_pairing_qr(c.image, nullptr).has_value());
    }
}

TEST(Pairing_qr, encoder_only_checks_the_payload)
{
    struct Case {
        qsizetype size;
        std::int32_t code;
        QString message;
    };
    // The size checks come first: an empty or oversized payload gets its own error, and any size
    // between them, the bound included, reaches the answer that creation is unavailable.
    Case const cases[] = {
        { 0, Pairing_qr_error::empty_payload, u"pairing QR payload is empty"_s },
        { 10, Pairing_qr_error::creation_unavailable, u"pairing QR creation is unavailable"_s },
        { k_pairing_qr_capacity_bytes, Pairing_qr_error::creation_unavailable,
            u"pairing QR creation is unavailable"_s },
        { k_pairing_qr_capacity_bytes + 1, Pairing_qr_error::payload_too_large,
            u"pairing QR payload exceeds the capacity bound"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.size);
        Pairing_qr_error error;
        // The image is null for the accepted sizes too, so a caller has to read the code to learn
        // whether the payload was at fault.
        EXPECT_TRUE(encode_pairing_qr(QByteArray(c.size, 'p'), &error).isNull());
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
        EXPECT_TRUE(encode_pairing_qr(QByteArray(c.size, 'p'), nullptr).isNull());
    }
}

} // namespace
} // namespace corvantic::companion
