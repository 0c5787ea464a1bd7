#pragma once

// Sample images and the desktop-side writers of the small image records that the core only
// reads (placement data, the placement and continuity members), shared by the canvas tests,
// fuzzers and benchmarks.

#include "companion/canvas/terminal_image_cache.h"
#include "companion/canvas/terminal_images.h"
#include "companion/canvas/terminal_images_record.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvantic::companion::canvas_samples {

// Opaque pixels whose colours depend on `seed`, column and row (the peer script's pattern).
inline QImage sample_image(int seed, int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            line[4 * x] = static_cast<uchar>((x * 7 + seed * 31) & 0xff);
            line[4 * x + 1] = static_cast<uchar>((y * 13 + seed) & 0xff);
            line[4 * x + 2] = static_cast<uchar>((x ^ y) & 0xff);
            line[4 * x + 3] = 0xff;
        }
    }
    return image;
}

inline Terminal_image_slice sample_slice(std::int32_t row, std::int32_t column,
    std::int32_t cell_width, std::int32_t cell_height, std::int64_t key, QImage image)
{
    Terminal_image_slice slice;
    slice.row = row;
    slice.column = column;
    slice.cell_width = cell_width;
    slice.cell_height = cell_height;
    slice.image_key = key;
    slice.image = std::move(image);
    return slice;
}

// The three slices that canvas_peer.py writes: one per row 0, 3 and 9, the second ending at the
// last column of the grid.
inline Terminal_images three_slices()
{
    Terminal_images images;
    images.slices = {
        sample_slice(0, 2, 8, 16, 11, sample_image(0, 20, 16)),
        sample_slice(3, 4090, 8, 18, -5, sample_image(1, 48, 7)),
        sample_slice(9, 0, 1, 1, std::int64_t { 1 } << 40, sample_image(2, 3, 1)),
    };
    return images;
}

// One slice per row from `first_row`, each a `width` x 1 image of its own pixels.
inline Terminal_images rows_of_images(int count, int width, int first_row = 0, int seed = 0)
{
    Terminal_images images;
    images.slices.reserve(count);
    for (int i = 0; i < count; ++i) {
        QImage image = sample_image(seed + i, width, 1);
        // Distinct pixels however many rows there are.
        std::uint32_t const n = static_cast<std::uint32_t>(seed + i);
        std::memcpy(image.bits(), &n, sizeof n);
        images.slices.push_back(sample_slice(first_row + i, 0, 1, 1, 1 + i, std::move(image)));
    }
    return images;
}

inline terminal_images::placement_row_t placement_row_of(Terminal_image_slice const& slice)
{
    return { slice.row, slice.column, slice.cell_width, slice.cell_height, slice.image_key,
        terminal_images::pixel_content_hash(slice.image) };
}

inline terminal_images::Placement placement_of(Terminal_images const& images)
{
    terminal_images::Placement placement;
    for (Terminal_image_slice const& slice : images.slices)
        placement.rows.push_back(placement_row_of(slice));
    return placement;
}

// The placement data as the desktop writes it: a row count and 40 bytes per row.
inline QByteArray placement_data(terminal_images::Placement const& placement)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << qint32(placement.rows.size());
    for (terminal_images::placement_row_t const& row : placement.rows) {
        stream << row.row << row.column << row.cell_width << row.cell_height
               << qint64(row.image_key);
        stream.writeRawData(row.content_hash.constData(), int(row.content_hash.size()));
    }
    return data;
}

inline QJsonObject placement_member(QString const& data_base64)
{
    return QJsonObject { { QStringLiteral("presence"),
                             QStringLiteral("corvantic.terminal.images.placement") },
        { QStringLiteral("version"), 2 }, { QStringLiteral("data_base64"), data_base64 } };
}

inline QJsonObject placement_member(terminal_images::Placement const& placement)
{
    return placement_member(QString::fromLatin1(placement_data(placement).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

inline QJsonObject continuity_member(QString const& key)
{
    return QJsonObject { { QStringLiteral("presence"),
                             QStringLiteral("corvantic.terminal.images.continuity") },
        { QStringLiteral("version"), 1 }, { QStringLiteral("key"), key } };
}

// The images events of one record, in order: each chunk's header and bytes.
struct Images_chunk {
    QJsonObject header;
    QByteArray bytes;
};

inline std::vector<Images_chunk> chunks_of(Terminal_images_transfer transfer)
{
    std::vector<Images_chunk> chunks;
    while (!transfer.complete()) {
        chunks.push_back({ transfer.next_payload(), transfer.next_chunk_bytes() });
        transfer.advance();
    }
    return chunks;
}

inline QString const& sample_session_id()
{
    static QString const id = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    return id;
}

inline Terminal_images_transfer transfer_of(QByteArray record, std::uint64_t surface_id = 3)
{
    Terminal_images_transfer transfer;
    transfer.session_id = sample_session_id();
    transfer.generation = 1;
    transfer.runtime_generation = 2;
    transfer.surface_id = surface_id;
    transfer.token = terminal_images_token(record);
    transfer.record = std::move(record);
    return transfer;
}

} // namespace corvantic::companion::canvas_samples
