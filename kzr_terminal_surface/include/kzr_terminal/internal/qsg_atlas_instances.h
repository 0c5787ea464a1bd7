#pragma once

// The records the CPU passes write and the shaders read, one per drawn instance of the unit
// quad: a rectangle, a glyph cut out of the atlas, an inline image. Tightly packed float32, so
// the arrays are uploaded byte for byte.

#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kzr_terminal::internal {

// 32 bytes.
struct Qsg_atlas_quad_instance {
    // Item units.
    float rect[4] = {};
    // Premultiplied by alpha.
    float color[4] = {};
};
static_assert(sizeof(Qsg_atlas_quad_instance) == 32);
static_assert(offsetof(Qsg_atlas_quad_instance, color) == 16);

// 64 bytes.
struct Qsg_atlas_glyph_instance {
    // Item units.
    float rect[4] = {};
    // Fractions of the page.
    float texture_rect[4] = {};
    // Not premultiplied; alpha carries the item opacity.
    float color[4] = {};
    // Kind (0 grey, 1 and 2 LCD RGB and BGR, 3 colour), page, 0, 0.
    float atlas_info[4] = {};
};
static_assert(sizeof(Qsg_atlas_glyph_instance) == 64);
static_assert(offsetof(Qsg_atlas_glyph_instance, texture_rect) == 16);
static_assert(offsetof(Qsg_atlas_glyph_instance, color) == 32);
static_assert(offsetof(Qsg_atlas_glyph_instance, atlas_info) == 48);

// {first instance, instance count} of one draw group.
struct Qsg_atlas_draw_range {
    std::int32_t first = 0;
    std::int32_t count = 0;

    bool operator==(const Qsg_atlas_draw_range&) const = default;
};

// Only the record is uploaded; the slice keeps the pixels alive while the frame is in flight.
struct Qsg_atlas_image_instance {
    std::shared_ptr<const Terminal_image_slice> slice;
    // Target rect, texture coordinates of the source rect, colour (1, 1, 1, opacity), zeros.
    Qsg_atlas_glyph_instance record;
};

} // namespace kzr_terminal::internal
