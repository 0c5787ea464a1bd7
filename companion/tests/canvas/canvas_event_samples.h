/*
 * Builds repeatable inputs for the canvas codecs and takes them through encoding. On the image
 * side, patterned pixels become slices, slices become placement rows, and a placement becomes raw
 * bytes and then a base64 JSON member; a finished record is wrapped in a transfer and drained into
 * chunks. On the frame side, a sample frame gains its optional records, goes into an event
 * payload, and passes through the encoder or decoder with one set of versions. The content extent
 * must be set before a presentation is derived from it. Transfers and payloads use the same
 * session id and generations.
 */
#pragma once

// Sample images and the desktop-side writers of the small image records that the core only
// reads (placement data, the placement and continuity members), shared by the canvas tests,
// fuzzers and benchmarks.

#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/canvas/terminal_image_cache.h"
#include "companion/canvas/terminal_images.h"
#include "companion/canvas/terminal_images_record.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QImage>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace corvantic::companion::canvas_samples {

// Opaque pixels whose colours depend on `seed`, column and row (the peer script's pattern).
inline QImage sample_image(int seed, int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            // Each channel wraps at 256. With seed 1, the pixel at x = 2, y = 0 gets 14 + 31 = 45,
            // then 1, then 2. Alpha stays 0xff, so the premultiplied values equal the plain
            // colours.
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
    // The second image is 48 pixels wide in cells of 8, so it takes 6 columns, 4090 to 4095. The
    // keys include a negative one and one that needs more than 32 bits, so a codec that narrows or
    // drops the sign shows up.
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
        // In a one-pixel-high image the pattern repeats after 256 seeds, so rows 0 and 256 would
        // otherwise be identical. Writing the row's number over the four bytes of the first pixel
        // keeps them apart; this needs a width of at least 1.
        std::memcpy(image.bits(), &n, sizeof n);
        // Keys start at 1 in every call, whatever the seed, so two sets made with different seeds
        // reuse the same keys for different pixels.
        images.slices.push_back(sample_slice(first_row + i, 0, 1, 1, 1 + i, std::move(image)));
    }
    return images;
}

inline terminal_images::placement_row_t placement_row_of(Terminal_image_slice const& slice)
{
    // The hash is computed from the slice's pixels and not from its key, so slices with other
    // pixels under the same key can still be told apart.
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
    // QDataStream writes integers big-endian by default. Three rows take 4 + 3 * 40 = 124 bytes.
    stream << qint32(placement.rows.size());
    for (terminal_images::placement_row_t const& row : placement.rows) {
        stream << row.row << row.column << row.cell_width << row.cell_height
               << qint64(row.image_key);
        // Raw, because streaming the QByteArray itself would put a four-byte length before it. The
        // fields above take 24 of the row's 40 bytes, which leaves 16 for the hash.
        stream.writeRawData(row.content_hash.constData(), int(row.content_hash.size()));
    }
    return data;
}

// Takes the text as it is, without checking that it is base64, so a test can also build a member
// around malformed data.
inline QJsonObject placement_member(QString const& data_base64)
{
    return QJsonObject { { QStringLiteral("presence"),
                             QStringLiteral("corvantic.terminal.images.placement") },
        { QStringLiteral("version"), 2 }, { QStringLiteral("data_base64"), data_base64 } };
}

inline QJsonObject placement_member(terminal_images::Placement const& placement)
{
    // URL-safe alphabet without padding: the 124 bytes of a three-row placement become 166
    // characters, with no trailing equals signs.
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

// Works on its own copy of the transfer, so the caller's transfer does not advance. A transfer
// that is already complete gives an empty list.
inline std::vector<Images_chunk> chunks_of(Terminal_images_transfer transfer)
{
    std::vector<Images_chunk> chunks;
    while (!transfer.complete()) {
        // Header and bytes are both taken before the transfer advances, so that they belong to the
        // same chunk.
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
    // The token is derived from the record's bytes, so it has to be computed before the record is
    // moved away on the next line.
    transfer.token = terminal_images_token(record);
    transfer.record = std::move(record);
    return transfer;
}

// A valid frame of `rows` x `columns` cells of 9 x 18 pixels: `styles` styles, and every
// `stride`th cell of each row written as its own one-letter run.
inline Terminal_canvas_frame sample_frame(
    int rows = 24, int columns = 80, int styles = 3, int stride = 7)
{
    Terminal_canvas_frame frame;
    frame.rows = rows;
    frame.columns = columns;
    frame.font_size = 13.0;
    frame.cell_width = 9;
    frame.cell_height = 18;
    frame.logical_width = 9.0 * columns;
    frame.logical_height = 18.0 * rows;
    frame.frame_sequence = 41;
    frame.publication_generation = 42;
    frame.content_generation = 43;
    // Style 0 holds the frame's default colours and is there even when `styles` is 1. Both
    // `styles` and `stride` must be at least 1, as they are used as divisors below.
    frame.styles.push_back({ frame.default_foreground, frame.default_background, 0 });
    for (int i = 1; i < styles; ++i)
        frame.styles.push_back(
            { 0xff000000u | std::uint32_t(i * 7919), 0xff102030u, std::uint16_t(i % 256) });
    for (int row = 0; row < rows; ++row) {
        // The first column shifts with the row: row 0 writes columns 0, 7, 14 and so on, row 1
        // writes 1, 8, 15, and row 7 starts at 0 again. Cells come out ordered by row and then
        // column, which content_extent_for relies on.
        for (int column = row % stride; column < columns; column += stride) {
            kzr_terminal::Terminal_canvas_cell cell;
            cell.row = row;
            cell.column = column;
            cell.width = 1;
            // The remainder keeps the index inside the style list. In a default frame the cell at
            // row 1, column 8 gets style 88 % 3 = 1 and the letter j.
            cell.style = std::uint16_t((row * columns + column) % styles);
            cell.text = QString(QChar(u'a' + (row + column) % 26));
            frame.cells.push_back(cell);
        }
    }
    frame.cursor.row = rows / 2;
    // The cursor lies inside the grid only if the frame has at least four columns.
    frame.cursor.column = 3;
    frame.cursor.visible = true;
    return frame;
}

inline Terminal_canvas_color_references color_references_for(Terminal_canvas_frame const& frame)
{
    Terminal_canvas_color_references references;
    references.version = 1;
    // One entry per style, in the same order. Style 0, made from the default colours, gets 256
    // twice; the others stay within 0 to 257 by remainder, so style 100 gets 100 and 300 % 258 =
    // 42.
    for (qsizetype i = 0; i < frame.styles.size(); ++i)
        references.styles.push_back(i == 0
                ? kzr_terminal::terminal_canvas_style_color_refs_t { 256, 256 }
                : kzr_terminal::terminal_canvas_style_color_refs_t {
                      std::uint16_t(i % 258), std::uint16_t((i * 3) % 258) });
    return references;
}

// The content extent that the frame's cells and cursor call for.
inline Terminal_canvas_content_extent content_extent_for(
    Terminal_canvas_frame const& frame, int scrollback_rows = 500)
{
    // A frame with no cells and no visible cursor still counts one content row.
    int bottom = 1;
    // Looks at the last cell only, so the cells must be in row order. In a default sample frame
    // that cell is in row 23, which gives 24; the cursor in row 12 asks for just 13.
    if (!frame.cells.isEmpty())
        bottom = std::max(bottom, frame.cells.constLast().row + 1);
    if (frame.cursor.visible && frame.cursor.row >= 0 && frame.cursor.row < frame.rows)
        bottom = std::max(bottom, frame.cursor.row + 1);
    Terminal_canvas_content_extent extent;
    extent.record_version = 2;
    extent.content_bottom_row_exclusive = std::min(frame.rows, bottom);
    extent.scrollback_rows = scrollback_rows;
    extent.offset_from_tail = 0;
    extent.active_buffer = 0;
    return extent;
}

// A tail presentation of the frame above its scrollback.
inline kzr_terminal::Terminal_canvas_presentation presentation_for(
    Terminal_canvas_frame const& frame)
{
    kzr_terminal::Terminal_canvas_presentation presentation;
    presentation.record_version = 2;
    presentation.policy = 1;
    // The frame's content extent must already be set, since it is dereferenced without a check.
    // With 500 scrollback rows and 24 content rows, the content ends at row 524 and the clear page
    // starts at row 500.
    presentation.content_end_row_exclusive =
        frame.content_extent->scrollback_rows + frame.content_extent->content_bottom_row_exclusive;
    presentation.clear_page_start_row = frame.content_extent->scrollback_rows;
    presentation.covered_rows = frame.content_extent->content_bottom_row_exclusive;
    presentation.visible_rows = frame.rows;
    presentation.offset_from_tail = 0;
    presentation.frozen = false;
    presentation.logical_cursor_visible = true;
    return presentation;
}

// Every optional record present: content extent, colour references, viewport geometry and
// presentation.
inline Terminal_canvas_frame full_sample_frame(int rows = 24, int columns = 80)
{
    Terminal_canvas_frame frame = sample_frame(rows, columns);
    frame.color_references = color_references_for(frame);
    // Must come before presentation_for, which reads this extent.
    frame.content_extent = content_extent_for(frame);
    frame.viewport_geometry = Terminal_canvas_viewport_geometry { 1, 12.5 };
    frame.presentation = presentation_for(frame);
    return frame;
}

inline Terminal_canvas_event_payload sample_payload(Terminal_canvas_frame frame)
{
    Terminal_canvas_event_payload payload;
    payload.session_id = sample_session_id();
    payload.generation = 1;
    payload.runtime_generation = 2;
    payload.surface_id = 3;
    payload.revision = 4;
    payload.sizing_authority = Terminal_sizing_authority::this_companion;
    payload.sizing_epoch = 5;
    // The sizes are read while the frame is still intact, before it is moved into the payload. The
    // conversion to int drops any fraction; a default sample frame gives 720 x 432.
    payload.logical_width = int(frame.logical_width);
    payload.logical_height = int(frame.logical_height);
    payload.font_family = QStringLiteral("Ubuntu Sans Mono");
    payload.font_style = QStringLiteral("Regular");
    payload.font_weight = 400;
    payload.font_italic = false;
    payload.restart_available = true;
    payload.frame = std::move(frame);
    payload.available = true;
    return payload;
}

inline Terminal_canvas_event_payload unavailable_payload(
    Terminal_canvas_unavailable_reason reason = Terminal_canvas_unavailable_reason::none)
{
    Terminal_canvas_event_payload payload = sample_payload(Terminal_canvas_frame {});
    // The empty frame has no useful size of its own, so the payload gets that of a 24 x 80 sample
    // frame: 80 * 9 by 24 * 18.
    payload.logical_width = 720;
    payload.logical_height = 432;
    payload.surface_id = 0;
    payload.available = false;
    payload.unavailable_reason = reason;
    // The limits are filled in for this reason alone. The grid of 200 * 200 = 40000 cells lies
    // above the limit of 32768.
    if (reason == Terminal_canvas_unavailable_reason::grid_cell_budget_exceeded) {
        payload.limit_rows = 200;
        payload.limit_columns = 200;
        payload.cell_limit = 32768;
    }
    return payload;
}

// Negotiated versions, in the order the payload codecs take them.
struct Canvas_versions {
    int canvas = 7;
    int content_extent = 1;
    int color_references = 1;
    int viewport_geometry = 1;
    int wide_styles = 1;
    int presentation = 1;
};

// What one encoding yields: the JSON object, the frame bytes that travel beside it, and the error
// the encoder reported.
struct Encoded_payload {
    QJsonObject object;
    QByteArray frame;
    Protocol_error error;
};

// The versions are all plain ints and the error pointer sits in the middle of them, with wide
// styles and presentation after it. A swapped pair would still compile, so tests should go through
// this helper and decode_payload.
inline Encoded_payload encode_payload(
    Terminal_canvas_event_payload const& payload, Canvas_versions const& v = {})
{
    Encoded_payload encoded;
    encoded.object =
        encode_terminal_canvas_event_payload(payload, encoded.frame, v.canvas, v.content_extent,
            v.color_references, v.viewport_geometry, &encoded.error, v.wide_styles, v.presentation);
    return encoded;
}

inline std::optional<Terminal_canvas_event_payload> decode_payload(QJsonObject const& object,
    QByteArray const& frame, Canvas_versions const& v = {}, Protocol_error* error = nullptr)
{
    return decode_terminal_canvas_event_payload(object, frame, v.canvas, v.content_extent,
        v.color_references, v.viewport_geometry, error, QStringLiteral("payload"), v.wide_styles,
        v.presentation);
}

} // namespace corvantic::companion::canvas_samples
