#pragma once

// The images of one terminal canvas frame: at most one slice per canvas row, cut by the desktop
// from the images it shows and carried beside the frame as a record of their own.

#include <QImage>
#include <QList>

#include <cstdint>

namespace corvantic::companion {

// The part of one image that falls on one canvas row.
struct Terminal_image_slice {
    std::int32_t row = 0;
    // First canvas column covered; the slice spans ceil(image width / cell_width) columns.
    std::int32_t column = 0;
    // Image pixels per canvas column and per canvas row.
    std::int32_t cell_width = 0;
    std::int32_t cell_height = 0;
    // The image the slice was cut from; never 0.
    std::int64_t image_key = 0;
    // QImage::Format_RGBA8888_Premultiplied, rows of exactly width × 4 bytes.
    QImage image;

    friend bool operator==(Terminal_image_slice const&, Terminal_image_slice const&) = default;
};

enum class Terminal_images_status : std::int8_t {
    ready = 0,
    // Could not be encoded, transferred or decoded.
    failed = 1,
    // Over the pixel budget.
    limit_exceeded = 2,
};

struct Terminal_images {
    // Always 1.
    std::int16_t version = 1;
    Terminal_images_status status = Terminal_images_status::ready;
    // Increasing by row; empty unless ready.
    QList<Terminal_image_slice> slices;

    friend bool operator==(Terminal_images const&, Terminal_images const&) = default;
};

} // namespace corvantic::companion
