#pragma once

// A line of UTF-8 text laid out against a baked atlas at a pixel height h (the ascender measures
// h pixels): advances with kerning, bounds and the textured quads the renderer draws. Screen
// pixels, x right and y down; the pen sits on the baseline, so negative y is above it.

#include "kzr/msdf_text/font_atlas.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kzr::msdf_text {

// A glyph scaled to pixels, its quad relative to the pen and covering the glyph's whole atlas
// box, distance-field margin included.
struct scaled_glyph_t {
    float advance = 0.0f;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    float uv_left = 0.0f;
    float uv_top = 0.0f;
    float uv_right = 0.0f;
    float uv_bottom = 0.0f;
};

struct scaled_font_metrics_t {
    float ascender = 0.0f;
    float descender = 0.0f;
    float line_height = 0.0f;
    float em_size = 0.0f;
};

struct positioned_glyph_t {
    char32_t codepoint = 0;
    float advance = 0.0f;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
    float uv_left = 0.0f;
    float uv_top = 0.0f;
    float uv_right = 0.0f;
    float uv_bottom = 0.0f;
    // After the glyph's kerning, before its advance.
    float pen_x = 0.0f;
};

struct text_bounds_t {
    float min_x = 0.0f;
    float min_y = 0.0f;
    float max_x = 0.0f;
    float max_y = 0.0f;
    float advance = 0.0f;
    bool has_bounds = false;
};

// The base text pipeline's vertex: 32 bytes.
struct text_vertex_t {
    float position[2];
    float uv[2];
    // Smallest u, smallest v, largest u, largest v of the glyph's texture rectangle.
    float uv_bounds[4];
};
static_assert(sizeof(text_vertex_t) == 32);

using positioned_glyph_callback_t = std::function<void(const positioned_glyph_t&)>;

// The distance range in screen pixels that the shaders multiply the field by.
[[nodiscard]] float px_range_for_pixel_height(const atlas_t& atlas, int pixel_height);
[[nodiscard]] scaled_glyph_t scaled_glyph(
    const atlas_t& atlas, const glyph_t& glyph, int pixel_height);
[[nodiscard]] scaled_font_metrics_t scaled_font_metrics(const atlas_t& atlas, int pixel_height);
[[nodiscard]] float measure_text_advance_px(
    const atlas_t& atlas, int pixel_height, std::string_view text);
// Calls back once per code point the atlas holds (spaces too), in text order; returns the pen
// after the last glyph. Code points the atlas lacks are skipped and take no part in kerning.
float for_each_positioned_glyph(const atlas_t& atlas, int pixel_height, std::string_view text,
    float pen_x, const positioned_glyph_callback_t& callback);
[[nodiscard]] text_bounds_t measure_text_bounds_px(
    const atlas_t& atlas, int pixel_height, std::string_view text);
// Appends the quads of the text with its pen starting at x on the baseline y; indices, when
// given, count from the start of vertices. Throws std::length_error when the vectors or uint32
// indices cannot address the geometry.
void append_text_quads(const atlas_t& atlas, int pixel_height, std::string_view text, float x,
    float y, std::vector<text_vertex_t>& vertices, std::vector<std::uint32_t>* indices);

} // namespace kzr::msdf_text
