/*
 * Converts an atlas's font units to pixels for a given pixel height and lays text out along one
 * horizontal line. Measuring, the glyph callback and quad building all run on walk_text, so they
 * agree on kerning, advances and skipped codepoints. The pen adds up in float, while the scale
 * factors are kept in double until a product is formed. Output y grows downwards, so the plane's
 * vertical coordinates are negated.
 */
#include "kzr/msdf_text/text_metrics.h"

#include "kzr/msdf_text/detail/reserve_for_append.h"
#include "kzr/msdf_text/detail/utf8_decoder.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kzr::msdf_text {

namespace {

struct Scaling {
    // Pixels per font unit, draw height over bake height, and the quad margin in pixels.
    double k = 0.0;
    double ratio = 0.0;
    double margin = 0.0;
};

Scaling scaling_of(const atlas_t& atlas, int pixel_height)
{
    Scaling s;
    // The pixel height is fitted to the ascender, not to the em size: an ascender of 1600 at 32
    // pixels gives k = 0.02. An ascender or bake scale of zero or less yields 0 instead of a
    // division by zero.
    s.k = atlas.ascender > 0.0f ? pixel_height / static_cast<double>(atlas.ascender) : 0.0;
    // With k = 0.02 and a bake scale of 0.04 the ratio is 0.5, so a px_range of 8 becomes a margin
    // of 4 pixels.
    s.ratio = atlas.bake_scale > 0.0 ? s.k / atlas.bake_scale : 0.0;
    s.margin = atlas.px_range * s.ratio;
    return s;
}

scaled_glyph_t scale_glyph(const Scaling& s, const glyph_t& g)
{
    scaled_glyph_t out;
    out.advance = static_cast<float>(s.k * g.advance);
    // The plane box grows by the margin on all four sides. Without a bitmap the edges keep their
    // default values.
    if (g.has_bitmap) {
        out.left = static_cast<float>(s.k * g.plane_left - s.margin);
        out.top = static_cast<float>(-s.k * g.plane_top - s.margin);
        out.right = static_cast<float>(s.k * g.plane_right + s.margin);
        out.bottom = static_cast<float>(-s.k * g.plane_bottom + s.margin);
    }
    out.uv_left = g.uv_left;
    out.uv_top = g.uv_top;
    out.uv_right = g.uv_right;
    out.uv_bottom = g.uv_bottom;
    return out;
}

bool is_drawable(const glyph_t& glyph, const scaled_glyph_t& scaled)
{
    // A scale of zero makes opposite edges equal, so such glyphs are left out.
    return glyph.has_bitmap && scaled.left != scaled.right && scaled.top != scaled.bottom;
}

// Walks the text: visit(codepoint, glyph, pen) per code point the atlas holds; returns the pen.
template <typename Visit>
float walk_text(
    const atlas_t& atlas, const Scaling& s, std::string_view text, float pen, Visit&& visit)
{
    detail::Utf8_decoder decoder(text);
    char32_t c = 0;
    char32_t previous = 0;
    bool has_previous = false;
    while (decoder.next(c)) {
        const auto found = atlas.glyphs.find(c);
        // A codepoint the atlas lacks neither moves the pen nor replaces previous, so the glyphs
        // on either side of it are kerned as neighbours.
        if (found == atlas.glyphs.end())
            continue;
        if (has_previous && previous != 0 && !atlas.kerning.empty()) {
            // The key holds the left codepoint in the high 32 bits and the right one in the low
            // 32. The kerning moves the pen before visit, so the right glyph is already shifted
            // when it is visited.
            const auto kern = atlas.kerning.find((static_cast<std::uint64_t>(previous) << 32) | c);
            if (kern != atlas.kerning.end())
                pen += static_cast<float>(s.k * kern->second);
        }
        visit(c, found->second, pen);
        pen += static_cast<float>(s.k * found->second.advance);
        previous = c;
        has_previous = true;
    }
    return pen;
}

} // namespace

// Scales the atlas's distance range to the draw size and applies the sharpness bias: a range of 8
// at ratio 0.5 with bias 1.25 gives 5.
float px_range_for_pixel_height(const atlas_t& atlas, int pixel_height)
{
    const Scaling s = scaling_of(atlas, pixel_height);
    return static_cast<float>(atlas.px_range * s.ratio * atlas.sharpness_bias);
}

scaled_glyph_t scaled_glyph(const atlas_t& atlas, const glyph_t& glyph, int pixel_height)
{
    return scale_glyph(scaling_of(atlas, pixel_height), glyph);
}

scaled_font_metrics_t scaled_font_metrics(const atlas_t& atlas, int pixel_height)
{
    const Scaling s = scaling_of(atlas, pixel_height);
    return { static_cast<float>(s.k * atlas.ascender), static_cast<float>(s.k * atlas.descender),
        static_cast<float>(s.k * atlas.line_height), static_cast<float>(s.k * atlas.em_size) };
}

float measure_text_advance_px(const atlas_t& atlas, int pixel_height, std::string_view text)
{
    return walk_text(atlas, scaling_of(atlas, pixel_height), text, 0.0f,
        [](char32_t, const glyph_t&, float) { });
}

float for_each_positioned_glyph(const atlas_t& atlas, int pixel_height, std::string_view text,
    float pen_x, const positioned_glyph_callback_t& callback)
{
    const Scaling s = scaling_of(atlas, pixel_height);
    return walk_text(atlas, s, text, pen_x, [&](char32_t c, const glyph_t& glyph, float pen) {
        // An empty callback is accepted: the walk still runs and the final pen position is
        // returned.
        if (!callback)
            return;
        const scaled_glyph_t g = scale_glyph(s, glyph);
        callback({ c, g.advance, g.left, g.top, g.right, g.bottom, g.uv_left, g.uv_top, g.uv_right,
            g.uv_bottom, pen });
    });
}

// Bounds are relative to a pen starting at x = 0 with the baseline at y = 0, and they include the
// quad margins. Text with nothing drawable still gets its advance.
text_bounds_t measure_text_bounds_px(const atlas_t& atlas, int pixel_height, std::string_view text)
{
    const Scaling s = scaling_of(atlas, pixel_height);
    text_bounds_t bounds;
    bounds.advance =
        walk_text(atlas, s, text, 0.0f, [&](char32_t, const glyph_t& glyph, float pen) {
            const scaled_glyph_t g = scale_glyph(s, glyph);
            if (!is_drawable(glyph, g))
                return;
            const float min_x = pen + g.left;
            const float max_x = pen + g.right;
            const float min_y = std::min(g.top, g.bottom);
            const float max_y = std::max(g.top, g.bottom);
            // The first box replaces the defaults, so the origin is not pulled into the bounds.
            if (!bounds.has_bounds) {
                bounds.min_x = min_x;
                bounds.max_x = max_x;
                bounds.min_y = min_y;
                bounds.max_y = max_y;
                bounds.has_bounds = true;
                return;
            }
            bounds.min_x = std::min(bounds.min_x, min_x);
            bounds.max_x = std::max(bounds.max_x, max_x);
            bounds.min_y = std::min(bounds.min_y, min_y);
            bounds.max_y = std::max(bounds.max_y, max_y);
        });
    return bounds;
}

// May throw std::length_error or std::bad_alloc with some quads already appended, so a caller that
// needs all or nothing must cut the vectors back, as Text_batch::append_run does.
void append_text_quads(const atlas_t& atlas, int pixel_height, std::string_view text, float x,
    float y, std::vector<text_vertex_t>& vertices, std::vector<std::uint32_t>* indices)
{
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    // A codepoint takes at least one byte, so the byte count bounds the number of quads. The
    // division guards the multiplication against overflow; for such a size the reservation is
    // skipped.
    if (text.size() <= largest / 4)
        detail::reserve_for_append(vertices, text.size() * 4);
    if (indices != nullptr && text.size() <= largest / 6)
        detail::reserve_for_append(*indices, text.size() * 6);

    const Scaling s = scaling_of(atlas, pixel_height);
    walk_text(atlas, s, text, x, [&](char32_t, const glyph_t& glyph, float pen) {
        const scaled_glyph_t g = scale_glyph(s, glyph);
        if (!is_drawable(glyph, g))
            return;
        const std::size_t base = vertices.size();
        // The largest base let through is 4294967291, whose last index, base + 3, is 4294967294.
        if (indices != nullptr && base >= 4294967292u)
            throw std::length_error("MSDF text index buffer exceeds uint32_t capacity");
        const float l = pen + g.left;
        const float r = pen + g.right;
        const float t = y + g.top;
        const float b = y + g.bottom;
        // The bounds are sorted and equal on all four vertices, whichever way round the atlas
        // stores its edges.
        const float u0 = std::min(g.uv_left, g.uv_right);
        const float v0 = std::min(g.uv_top, g.uv_bottom);
        const float u1 = std::max(g.uv_left, g.uv_right);
        const float v1 = std::max(g.uv_top, g.uv_bottom);
        vertices.push_back({ { l, t }, { g.uv_left, g.uv_top }, { u0, v0, u1, v1 } });
        vertices.push_back({ { l, b }, { g.uv_left, g.uv_bottom }, { u0, v0, u1, v1 } });
        vertices.push_back({ { r, b }, { g.uv_right, g.uv_bottom }, { u0, v0, u1, v1 } });
        vertices.push_back({ { r, t }, { g.uv_right, g.uv_top }, { u0, v0, u1, v1 } });
        if (indices != nullptr) {
            const auto i = static_cast<std::uint32_t>(base);
            // Both triangles share the diagonal from (l, t) to (r, b): base 4 gives 4, 5, 6 and 4,
            // 6, 7.
            indices->insert(indices->end(), { i, i + 1, i + 2, i, i + 2, i + 3 });
        }
    });
}

} // namespace kzr::msdf_text
