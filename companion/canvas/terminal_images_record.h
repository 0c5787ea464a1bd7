#pragma once

// The binary images record of one canvas frame, the token that names it and the desktop's
// sender that cuts it into chunks. Pure functions: no state beyond the values passed.

#include "companion/canvas/terminal_images.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

inline constexpr qsizetype terminal_images_slice_limit = 32768;
inline constexpr std::int64_t terminal_images_pixel_budget = 67108864;
// 7 header bytes, 36 per slice head and the pixel budget.
inline constexpr qsizetype terminal_images_record_limit = 68288519;
inline constexpr qsizetype terminal_images_chunk_bytes = 32768;
inline constexpr int terminal_images_chunk_limit = 2085;

// The slice after one on `previous_row` (-1 for the first) is placeable in a grid of
// `row_limit` rows.
[[nodiscard]] bool terminal_image_slice_is_valid(
    Terminal_image_slice const& slice, std::int64_t previous_row, int row_limit);

// The arrangement of the images without their pixels: cheap to compare.
[[nodiscard]] QByteArray terminal_images_fingerprint(Terminal_images const& images);

// A value that cannot be carried is written as a header without slices, status 1 or 2.
[[nodiscard]] QByteArray encode_terminal_images(Terminal_images const& images, int row_limit);
// Never fails: a defect gives status 1 without slices, a record too long to read status 2.
[[nodiscard]] Terminal_images decode_terminal_images(QByteArray const& bytes, int row_limit);

[[nodiscard]] QString terminal_images_token(QByteArray const& record);
[[nodiscard]] bool terminal_images_token_is_valid(QStringView token);

// Sends one record as chunks of images events (desktop side):
//   while (!transfer.complete()) { send(next_payload(), next_chunk_bytes()); advance(); }
struct Terminal_images_transfer {
    QString session_id;
    std::uint64_t generation = 0;
    std::uint64_t runtime_generation = 0;
    std::uint64_t surface_id = 0;
    QString token;
    QByteArray record;
    std::int32_t chunk_index = 0;

    [[nodiscard]] QJsonObject next_payload() const;
    [[nodiscard]] QByteArray next_chunk_bytes() const;
    // Past the last chunk the record is released.
    void advance();
    [[nodiscard]] bool complete() const;
};

} // namespace corvantic::companion

namespace corvantic::terminal_images {

// XXH3-128 (seed 0) of the record, in its canonical big-endian 16 bytes.
[[nodiscard]] QByteArray record_content_hash(QByteArrayView record);

} // namespace corvantic::terminal_images
