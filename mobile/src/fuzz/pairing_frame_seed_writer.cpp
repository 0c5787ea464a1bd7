// Writes the seed corpus of the frame fuzzer: frames that show a pairing code in the formats
// with a direct path and one without, a frame whose plane is a row short, and a frame past the
// side limit.
//   pairing_frame_seed_writer mobile/src/fuzz/seeds
#include "companion/fuzz/seed_files.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/qr_test_images.h"
#include "mobile/src/fuzz/pairing_frame_fuzz_input.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

using corvantic_mobile::fuzz::k_frame_formats;

// The position in the table is what the header's first byte stores, so reordering the table
// changes the meaning of seeds already written.
int format_index(QVideoFrameFormat::PixelFormat format)
{
    for (std::size_t i = 0; i < k_frame_formats.size(); ++i) {
        if (k_frame_formats[i] == format)
            return static_cast<int>(i);
    }
    // A format that is not in the table falls back to the first entry, NV12, so a new seed's
    // format must be listed there.
    return 0;
}

// The first plane of a frame of `format` showing `picture`, rows `stride` bytes apart.
QByteArray first_plane(
    QImage const& picture, QVideoFrameFormat::PixelFormat format, int stride, bool bottom_to_top)
{
    // The stride must cover a row in the bytes the format takes: the width for one-byte luma,
    // twice it for UYVY, four times it for RGBX. Bytes past the row stay zero as padding.
    QByteArray plane(qsizetype { stride } * picture.height(), '\0');
    for (int y = 0; y < picture.height(); ++y) {
        // A bottom-up plane starts with the picture's last row: at a height of 160, plane row 0
        // takes picture row 159. The picture must hold one byte a pixel, as its rows are read that
        // way.
        uchar const* const source =
            picture.constScanLine(bottom_to_top ? picture.height() - 1 - y : y);
        char* const line = plane.data() + qsizetype { y } * stride;
        for (int x = 0; x < picture.width(); ++x) {
            char const luma = static_cast<char>(source[x]);
            switch (format) {
            case QVideoFrameFormat::Format_UYVY:
                // The even bytes are chroma, and 0x80 is its neutral value; the luma goes into the
                // odd bytes, where the fuzzer's own check looks for it.
                line[2 * x] = '\x80';
                line[2 * x + 1] = luma;
                break;
            case QVideoFrameFormat::Format_RGBX8888:
                // Equal bytes in all channels make a grey pixel of that brightness.
                std::fill_n(line + 4 * x, 4, luma);
                break;
            // Right just for formats whose first plane is one luma byte a pixel, as NV12 and Y8
            // are.
            default:
                line[x] = luma;
                break;
            }
        }
    }
    return plane;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pairing_frame_seed_writer SEED_ROOT\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    QImage const picture = corvantic::testing::on_canvas(
        corvantic::testing::qr_image(corvantic::companion::encode_pairing_bundle(
                                         corvantic::companion::pairing_samples::bundle()),
            2),
        160, 160);
    // Serves as both width and height of the code seeds, so the canvas must be square.
    int const side = picture.width();
    struct Seed {
        char const* file;
        QVideoFrameFormat::PixelFormat format;
        int width;
        int height;
        int stride;
        bool bottom_to_top;
        QByteArray plane;
    };
    QByteArray short_plane = first_plane(picture, QVideoFrameFormat::Format_NV12, side, false);
    // With a stride of `side`, this takes off exactly the last row: 160 rows of 160 bytes go from
    // 25,600 to 25,440 bytes, while the seed's header still asks for 160 rows.
    short_plane.chop(side);
    // Sizes and strides must survive the reader's modulo, which allows strides up to 4 * width +
    // 64. The 16 spare bytes a row in the first seed show up code that takes the width for the
    // stride. The last has 65,552 pixels, far below the pixel limit, so its 16 rows are kept and
    // the width alone puts it past the side limit.
    Seed const seeds[] = {
        { "nv12_code", QVideoFrameFormat::Format_NV12, side, side, side + 16, false,
            first_plane(picture, QVideoFrameFormat::Format_NV12, side + 16, false) },
        { "y8_bottom_up_code", QVideoFrameFormat::Format_Y8, side, side, side, true,
            first_plane(picture, QVideoFrameFormat::Format_Y8, side, true) },
        { "uyvy_code", QVideoFrameFormat::Format_UYVY, side, side, 2 * side, false,
            first_plane(picture, QVideoFrameFormat::Format_UYVY, 2 * side, false) },
        { "rgbx_code", QVideoFrameFormat::Format_RGBX8888, side, side, 4 * side, false,
            first_plane(picture, QVideoFrameFormat::Format_RGBX8888, 4 * side, false) },
        { "nv12_plane_a_row_short", QVideoFrameFormat::Format_NV12, side, side, side, false,
            short_plane },
        { "y8_past_the_side_limit", QVideoFrameFormat::Format_Y8, 4097, 16, 4097, false,
            QByteArray(4097 * 16, '\x40') },
    };
    for (Seed const& seed : seeds) {
        QByteArray const bytes =
            corvantic_mobile::fuzz::write_frame_input(format_index(seed.format), seed.width,
                seed.height, seed.stride, seed.bottom_to_top, seed.plane);
        if (!corvantic::companion::fuzz::write_seed_file(root, "pairing_frame", seed.file, bytes)) {
            std::fprintf(stderr, "could not write %s\n", seed.file);
            // Stops at the first failure; seeds written before it stay on disk.
            return 1;
        }
    }
    return 0;
}
