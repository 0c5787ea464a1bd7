/*
 * Writes a frame's images as one big-endian binary record, reads such a record back, names it by
 * its hash and cuts it into chunks. Encoder and decoder apply the same slice check, so what one
 * writes the other accepts under the same row limit. The encoder settles the status before writing
 * a byte, because status and slice count stand in the header. The decoder checks each size before
 * allocating for it and gives up the whole record at the first defect. On the sending side, chunk
 * count and end both follow from the size of the record held.
 */
#include "companion/canvas/terminal_images_record.h"

#include <QDataStream>
#include <QIODevice>
#include <QImage>

#include <algorithm>
#include <xxhash.h>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Keeps the size computation in range: two sides of 16777216 at 4 bytes a pixel make 2^50, which
// fits 64 bits.
constexpr qint32 image_side_limit = 16777216;
constexpr int column_limit = 4096;
// Four 32-bit values and the 64-bit key make 24 bytes; width and height add 8.
constexpr qsizetype slice_head_bytes = 32;
constexpr qsizetype header_bytes = 7;

Terminal_images status_only(Terminal_images_status status)
{
    Terminal_images images;
    images.version = 1;
    images.status = status;
    return images;
}

// Returned for any defect past the length check; slices decoded before it are discarded, so a
// partial set is never returned.
Terminal_images refused()
{
    return status_only(Terminal_images_status::failed);
}

// Record and fingerprint share this field order, and decode_terminal_images() reads it back in the
// same order: 2 + 1 + 4 bytes.
void write_header(QDataStream& stream, qint16 version, qint8 status, qint32 count)
{
    stream << version << status << count;
}

void write_slice_head(QDataStream& stream, Terminal_image_slice const& slice)
{
    stream << qint32(slice.row) << qint32(slice.column) << qint32(slice.cell_width)
           << qint32(slice.cell_height) << qint64(slice.image_key);
}

// Rounds up: 32768 bytes make 1 chunk, 32769 make 2, an empty record 0.
qint64 chunk_count_of(qsizetype record_size)
{
    return (static_cast<qint64>(record_size) + terminal_images_chunk_bytes - 1)
        / terminal_images_chunk_bytes;
}

} // namespace

bool terminal_image_slice_is_valid(
    Terminal_image_slice const& slice, std::int64_t previous_row, int row_limit)
{
    QImage const& image = slice.image;
    // Strictly greater than the previous row, which forces increasing rows without duplicates and,
    // starting from -1, rules out negative ones.
    if (slice.row <= previous_row || slice.row >= row_limit)
        return false;
    // The cell width must be proved positive here, as it divides below. Rows without padding let
    // the pixels be written and read as one block.
    if (slice.column < 0 || slice.column >= column_limit || slice.cell_width < 1
        || slice.cell_height < 1 || slice.image_key == 0 || image.isNull()
        || image.format() != QImage::Format_RGBA8888_Premultiplied
        || image.height() > slice.cell_height
        || image.bytesPerLine() != static_cast<qsizetype>(image.width()) * 4)
        return false;
    // Rounded up in 64 bits, so the sum cannot overflow. An image 25 pixels wide in cells of 8
    // spans (25 + 7) / 8 = 4 columns: it fits at column 4092 but not at 4093.
    std::int64_t const span =
        (static_cast<std::int64_t>(image.width()) + slice.cell_width - 1) / slice.cell_width;
    return span + slice.column <= column_limit;
}

QByteArray terminal_images_fingerprint(Terminal_images const& images)
{
    QByteArray fingerprint;
    // 24 bytes of slice head plus width, height and format, 12 more.
    fingerprint.reserve(header_bytes + 36 * images.slices.size());
    QDataStream stream(&fingerprint, QIODevice::WriteOnly);
    write_header(
        stream, qint16(images.version), qint8(images.status), qint32(images.slices.size()));
    for (Terminal_image_slice const& slice : images.slices) {
        write_slice_head(stream, slice);
        stream << qint32(slice.image.width()) << qint32(slice.image.height())
               << qint32(slice.image.format());
    }
    return fingerprint;
}

QByteArray encode_terminal_images(Terminal_images const& images, int row_limit)
{
    auto status = Terminal_images_status::ready;
    std::int64_t pixel_bytes = 0;
    if (images.version != 1 || images.slices.size() > terminal_images_slice_limit) {
        status = Terminal_images_status::failed;
    } else if (images.status != Terminal_images_status::ready) {
        // A status other than ready is passed on only if it is a known one and has no slices;
        // anything else becomes failed.
        bool const carried = (images.status == Terminal_images_status::failed
                                 || images.status == Terminal_images_status::limit_exceeded)
            && images.slices.isEmpty();
        status = carried ? images.status : Terminal_images_status::failed;
    } else {
        std::int64_t previous_row = -1;
        for (Terminal_image_slice const& slice : images.slices) {
            if (!terminal_image_slice_is_valid(slice, previous_row, row_limit)) {
                status = Terminal_images_status::failed;
                break;
            }
            pixel_bytes += slice.image.sizeInBytes();
            // The budget counts bytes, not pixels: 4096 × 4096 pixels fill it exactly, and one
            // more slice exceeds it.
            if (pixel_bytes > terminal_images_pixel_budget) {
                status = Terminal_images_status::limit_exceeded;
                break;
            }
            previous_row = slice.row;
        }
    }
    bool const ready = status == Terminal_images_status::ready;
    qsizetype const count = ready ? images.slices.size() : 0;

    QByteArray record;
    // The exact final size: a single 10 × 5 slice takes 7 + 32 + 200 = 239 bytes.
    record.reserve(header_bytes + slice_head_bytes * count + (ready ? pixel_bytes : 0));
    QDataStream stream(&record, QIODevice::WriteOnly);
    write_header(stream, 1, qint8(status), qint32(count));
    if (!ready)
        return record;
    for (Terminal_image_slice const& slice : images.slices) {
        write_slice_head(stream, slice);
        stream << qint32(slice.image.width()) << qint32(slice.image.height());
        // No length is written before the pixels; the decoder derives it from width and height.
        // The cast to int holds because the budget bounds the size.
        stream.writeRawData(reinterpret_cast<char const*>(slice.image.constBits()),
            static_cast<int>(slice.image.sizeInBytes()));
    }
    return record;
}

Terminal_images decode_terminal_images(QByteArray const& bytes, int row_limit)
{
    if (bytes.size() > terminal_images_record_limit)
        return status_only(Terminal_images_status::limit_exceeded);

    QDataStream stream(bytes);
    qint16 version = 0;
    qint8 status = 0;
    qint32 count = 0;
    stream >> version >> status >> count;
    // The unsigned casts turn a negative count into a huge one, which is refused. Since rows are
    // distinct and below row_limit, there can't be more slices than rows. This must precede the
    // reserve below.
    if (stream.status() != QDataStream::Ok || version != 1
        || static_cast<quint32>(count) > static_cast<quint32>(terminal_images_slice_limit)
        || static_cast<quint32>(count) > static_cast<quint32>(std::max(row_limit, 0)) || status < 0
        || status > 2 || (status != 0 && count != 0))
        return refused();

    Terminal_images images;
    images.version = 1;
    images.status = static_cast<Terminal_images_status>(status);
    images.slices.reserve(count);
    std::int64_t previous_row = -1;
    std::int64_t pixel_bytes = 0;
    for (qint32 i = 0; i < count; ++i) {
        qint32 row = 0, column = 0, cell_width = 0, cell_height = 0, width = 0, height = 0;
        qint64 image_key = 0;
        stream >> row >> column >> cell_width >> cell_height >> image_key >> width >> height;
        if (stream.status() != QDataStream::Ok || width < 1 || width > image_side_limit
            || height < 1 || height > image_side_limit)
            return refused();
        std::int64_t const size = std::int64_t { width } * height * 4;
        // Compared with what is left of the budget and of the input before the image is allocated,
        // so a small record cannot claim a large image.
        if (size > terminal_images_pixel_budget - pixel_bytes
            || size > bytes.size() - stream.device()->pos())
            return refused();
        pixel_bytes += size;

        Terminal_image_slice slice;
        slice.row = row;
        slice.column = column;
        slice.cell_width = cell_width;
        slice.cell_height = cell_height;
        slice.image_key = image_key;
        slice.image = QImage(width, height, QImage::Format_RGBA8888_Premultiplied);
        if (slice.image.isNull() || slice.image.sizeInBytes() != size)
            return refused();
        auto const wanted = static_cast<int>(size);
        if (stream.readRawData(reinterpret_cast<char*>(slice.image.bits()), wanted) != wanted)
            return refused();
        // Checked only now because the rule also looks at the finished image.
        if (!terminal_image_slice_is_valid(slice, previous_row, row_limit))
            return refused();
        previous_row = row;
        images.slices.push_back(std::move(slice));
    }
    // Bytes left over after the last slice make the record invalid.
    if (stream.status() != QDataStream::Ok || !stream.atEnd())
        return refused();
    return images;
}

// The 16 hash bytes give 32 lowercase hex digits, the form terminal_images_token_is_valid()
// demands. Tokens are compared as strings, so letter case matters.
QString terminal_images_token(QByteArray const& record)
{
    return QString::fromLatin1(terminal_images::record_content_hash(record).toHex());
}

bool terminal_images_token_is_valid(QStringView token)
{
    return token.size() == 32 && std::all_of(token.begin(), token.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// Counters travel as decimal strings because a JSON number read as a double is exact only up to
// 2^53. Call this before advance(): once the record is released the chunk count would be 0.
QJsonObject Terminal_images_transfer::next_payload() const
{
    return QJsonObject {
        { "version"_L1, 2 },
        { "session_id"_L1, session_id },
        { "generation"_L1, QString::number(generation) },
        { "runtime_generation"_L1, QString::number(runtime_generation) },
        { "surface_id"_L1, QString::number(surface_id) },
        { "token"_L1, token },
        { "chunk_index"_L1, chunk_index },
        { "chunk_count"_L1, chunk_count_of(record.size()) },
    };
}

QByteArray Terminal_images_transfer::next_chunk_bytes() const
{
    // Clamped to the end, so an index past the last chunk yields empty bytes.
    qsizetype const start =
        std::min<qint64>(qint64 { chunk_index } * terminal_images_chunk_bytes, record.size());
    return record.mid(start, terminal_images_chunk_bytes);
}

void Terminal_images_transfer::advance()
{
    // For 40000 bytes, index 1 starts at 32768 and keeps the record; index 2 would start at 65536
    // and releases it.
    ++chunk_index;
    if (qint64 { chunk_index } * terminal_images_chunk_bytes >= record.size())
        record = QByteArray();
}

bool Terminal_images_transfer::complete() const
{
    // Still true after the release, when the size is 0. An empty record is complete from the
    // start, so nothing is sent for it.
    return qint64 { chunk_index } * terminal_images_chunk_bytes >= record.size();
}

} // namespace corvantic::companion

namespace corvantic::terminal_images {

QByteArray record_content_hash(QByteArrayView record)
{
    // The canonical form fixes the byte order; the raw struct would give different tokens on hosts
    // of different endianness.
    XXH128_hash_t const hash = XXH3_128bits(record.data(), static_cast<size_t>(record.size()));
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, hash);
    return QByteArray(reinterpret_cast<char const*>(canonical.digest), sizeof canonical.digest);
}

} // namespace corvantic::terminal_images
