// Text laid out against an atlas: scaling to pixels, the pen with kerning, bounds and the quads
// with their indices. A hand-made atlas gives exact numbers; a baked face checks the same walk
// on real tables.
#include "font_test_support.h"
#include "kzr/msdf_text/detail/reserve_for_append.h"
#include "kzr/msdf_text/text_metrics.h"

#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace {

using namespace kzr::msdf_text;
using kzr::msdf_text::test::kerning_key;

// Ascender 10 font units baked at 2 atlas pixels a unit (20 pixels), range 4 pixels; at pixel
// height 20 a unit is 2 pixels and the margin is 4.
atlas_t hand_made_atlas()
{
    atlas_t atlas;
    atlas.bake_pixel_height = 20;
    atlas.atlas_size = 64;
    // The scale is pixel height over ascender, not over em size: 20 / 10 gives 2 pixels a unit,
    // while the em of 12 would give about 1.67.
    atlas.ascender = 10.0f;
    atlas.descender = -3.0f;
    atlas.line_height = 14.0f;
    atlas.em_size = 12.0f;
    atlas.px_range = 4.0;
    // Range over bake scale is the margin in font units, 4 / 2 = 2. Drawing multiplies it by the
    // pixels per unit, so it is 2 pixels at height 10 and 8 at height 40.
    atlas.bake_scale = 2.0;
    atlas.sharpness_bias = 1.5f;
    // The fields run advance, left, bottom, right, top in font units with y up, then whether there
    // is a box to draw, then uv left, top, right, bottom. The top v is the larger one.
    atlas.glyphs[U'A'] = { 5.0f, 0.0f, 0.0f, 4.0f, 8.0f, true, 0.1f, 0.5f, 0.3f, 0.2f };
    atlas.glyphs[U'V'] = { 6.0f, 1.0f, -2.0f, 5.0f, 7.0f, true, 0.4f, 0.9f, 0.6f, 0.6f };
    // A known glyph without a box: it moves the pen and becomes the left side of the next kerning
    // pair, but gets no margin and no quad.
    atlas.glyphs[U' '] = { 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, false, 0.0f, 0.0f, 0.0f, 0.0f };
    atlas.glyphs[U'\0'] = { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, false, 0.0f, 0.0f, 0.0f, 0.0f };
    atlas.kerning[kerning_key(U'A', U'V')] = -1.0f;
    // Large on purpose: were kerning applied after U+0000, "\0A" would measure 2 + 200 + 10 = 212
    // pixels instead of 12.
    atlas.kerning[kerning_key(U'\0', U'A')] = 100.0f;
    return atlas;
}

TEST(Text_metrics, scales_glyphs_and_metrics_to_the_pixel_height)
{
    const atlas_t atlas = hand_made_atlas();
    const struct {
        int pixel_height;
        float k;
        float margin;
    } heights[] = { { 20, 2.0f, 4.0f }, { 10, 1.0f, 2.0f }, { 40, 4.0f, 8.0f } };
    for (const auto& h : heights) {
        SCOPED_TRACE(h.pixel_height);
        // The returned range is the margin times the sharpness bias, 4 * 1.5 = 6 at height 20. The
        // bias does not touch the quad's own margin, checked below.
        EXPECT_FLOAT_EQ(px_range_for_pixel_height(atlas, h.pixel_height), h.margin * 1.5f);
        const scaled_glyph_t a = scaled_glyph(atlas, atlas.glyphs.at(U'A'), h.pixel_height);
        EXPECT_FLOAT_EQ(a.advance, 5 * h.k);
        EXPECT_FLOAT_EQ(a.left, 0 - h.margin);
        // Pixel y runs downward from the baseline, so the top is the negated font value less the
        // margin: -8 * 2 - 4 = -20 at height 20.
        EXPECT_FLOAT_EQ(a.top, -8 * h.k - h.margin);
        EXPECT_FLOAT_EQ(a.right, 4 * h.k + h.margin);
        EXPECT_FLOAT_EQ(a.bottom, 0 + h.margin);
        // Texture coordinates do not depend on the draw height, hence the exact comparison.
        EXPECT_EQ(a.uv_top, 0.5f);
        EXPECT_EQ(a.uv_bottom, 0.2f);
        const scaled_font_metrics_t m = scaled_font_metrics(atlas, h.pixel_height);
        EXPECT_FLOAT_EQ(m.ascender, float(h.pixel_height));
        EXPECT_FLOAT_EQ(m.descender, -3 * h.k);
        EXPECT_FLOAT_EQ(m.line_height, 14 * h.k);
        EXPECT_FLOAT_EQ(m.em_size, 12 * h.k);
    }
    const scaled_glyph_t space = scaled_glyph(atlas, atlas.glyphs.at(U' '), 20);
    EXPECT_FLOAT_EQ(space.advance, 6.0f);
    // Without a box the margin is left out too; otherwise this would be -4.
    EXPECT_EQ(space.left, 0.0f);
    EXPECT_EQ(space.bottom, 0.0f);

    atlas_t flat = atlas;
    // A zero ascender gives no scale, as it would be the divisor. The results must be 0, not
    // infinity or NaN.
    flat.ascender = 0.0f;
    EXPECT_EQ(measure_text_advance_px(flat, 20, "AV"), 0.0f);
    EXPECT_EQ(scaled_glyph(flat, flat.glyphs.at(U'A'), 20).right, 0.0f);
    atlas_t unscaled = atlas;
    // A zero bake scale costs only the margin: the right edge is 4 * 2 = 8 where it was 12, so the
    // glyph itself keeps its size.
    unscaled.bake_scale = 0.0;
    EXPECT_EQ(px_range_for_pixel_height(unscaled, 20), 0.0f);
    EXPECT_FLOAT_EQ(scaled_glyph(unscaled, unscaled.glyphs.at(U'A'), 20).right, 8.0f);
}

// The pen adds each known glyph's advance, and kerning against the last known glyph before it.
// Unknown code points and malformed bytes neither move the pen nor become that last glyph.
TEST(Text_metrics, advances_the_pen_with_kerning_over_known_glyphs_only)
{
    const atlas_t atlas = hand_made_atlas();
    // At height 20 A advances 10, V 12 and a space 6, and the A-V kerning is -2. "AXV" gives 10 -
    // 2 + 12 = 20, while in "A V" the space comes between as a known glyph, so the sum is 28.
    const struct {
        const char* name;
        // A std::string, not a char pointer, because one case starts with U+0000 and has to carry
        // its length.
        std::string text;
        float advance;
    } cases[] = {
        { "empty", "", 0.0f },
        { "one space", " ", 6.0f },
        { "kerned pair", "AV", 10.0f - 2.0f + 12.0f },
        { "unknown code point between keeps the pair kerned", "AXV", 20.0f },
        { "malformed bytes between keep it too", "A\xFFV", 20.0f },
        { "no kerning after U+0000", std::string("\0A", 2), 2.0f + 10.0f },
        { "a space breaks the pair", "A V", 10.0f + 6.0f + 12.0f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(measure_text_advance_px(atlas, 20, c.text), c.advance);
        // An empty callback is allowed. The walk then only returns the end pen, which equals the
        // advance because it starts at 0.
        EXPECT_FLOAT_EQ(for_each_positioned_glyph(atlas, 20, c.text, 0.0f, {}), c.advance);
    }
    EXPECT_EQ(measure_text_advance_px(atlas_t {}, 20, "AV"), 0.0f);
}

TEST(Text_metrics, positions_each_known_glyph_at_its_pen)
{
    const atlas_t atlas = hand_made_atlas();
    std::vector<positioned_glyph_t> seen;
    const float end = for_each_positioned_glyph(
        atlas, 20, "A V?", 100.0f, [&](const positioned_glyph_t& g) { seen.push_back(g); });
    // The question mark is not in the atlas and is passed over; the space is reported although it
    // has nothing to draw.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].codepoint, U'A');
    EXPECT_FLOAT_EQ(seen[0].pen_x, 100.0f);
    // Edges stay relative to the pen: 4 * 2 + 4 = 12, not 112. Whoever draws the glyph adds pen_x.
    EXPECT_FLOAT_EQ(seen[0].right, 12.0f);
    EXPECT_EQ(seen[1].codepoint, U' ');
    EXPECT_FLOAT_EQ(seen[1].pen_x, 110.0f);
    EXPECT_EQ(seen[2].codepoint, U'V');
    EXPECT_FLOAT_EQ(seen[2].pen_x, 116.0f);
    EXPECT_FLOAT_EQ(seen[2].uv_left, 0.4f);
    EXPECT_FLOAT_EQ(end, 128.0f);
}

TEST(Text_metrics, bounds_cover_the_quads_of_drawable_glyphs)
{
    const atlas_t atlas = hand_made_atlas();
    const text_bounds_t pair = measure_text_bounds_px(atlas, 20, "AV");
    EXPECT_TRUE(pair.has_bounds);
    // A spans -4..12 and -20..4 at pen 0; V 6..22 and -18..8 at pen 8.
    EXPECT_FLOAT_EQ(pair.min_x, -4.0f);
    EXPECT_FLOAT_EQ(pair.max_x, 22.0f);
    EXPECT_FLOAT_EQ(pair.min_y, -20.0f);
    EXPECT_FLOAT_EQ(pair.max_y, 8.0f);
    // The advance ends at 20, short of the right bound of 22, because the margin is part of the
    // quad but not of the advance.
    EXPECT_FLOAT_EQ(pair.advance, 20.0f);

    const text_bounds_t empty = measure_text_bounds_px(atlas, 20, "");
    EXPECT_FALSE(empty.has_bounds);
    // With nothing drawable the bounds read as plain zeros, so no starting value of a min or max
    // search shows through.
    EXPECT_EQ(empty.min_x, 0.0f);
    EXPECT_EQ(empty.max_y, 0.0f);
    EXPECT_EQ(empty.advance, 0.0f);
    const text_bounds_t spaces = measure_text_bounds_px(atlas, 20, "   ");
    EXPECT_FALSE(spaces.has_bounds);
    EXPECT_EQ(spaces.max_x, 0.0f);
    EXPECT_FLOAT_EQ(spaces.advance, 18.0f);
}

TEST(Text_metrics, appends_two_triangles_a_quad_with_indices_from_the_vector_start)
{
    const atlas_t atlas = hand_made_atlas();
    std::vector<text_vertex_t> vertices;
    std::vector<std::uint32_t> indices;
    append_text_quads(atlas, 20, " ", 0.0f, 0.0f, vertices, &indices);
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(indices.empty());

    append_text_quads(atlas, 20, "A V", 10.0f, 50.0f, vertices, &indices);
    ASSERT_EQ(vertices.size(), 8u);
    // Two drawable glyphs make 2 * 4 vertices and 2 * 6 indices; the space between them adds none.
    ASSERT_EQ(indices.size(), 12u);
    // A at pen 10: L 6, R 22, T 30, B 54; corners top left, bottom left, bottom right, top right.
    const float expected[4][4] = { { 6, 30, 0.1f, 0.5f }, { 6, 54, 0.1f, 0.2f },
        { 22, 54, 0.3f, 0.2f }, { 22, 30, 0.3f, 0.5f } };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(vertices[i].position[0], expected[i][0]);
        EXPECT_FLOAT_EQ(vertices[i].position[1], expected[i][1]);
        EXPECT_FLOAT_EQ(vertices[i].uv[0], expected[i][2]);
        EXPECT_FLOAT_EQ(vertices[i].uv[1], expected[i][3]);
        // The bounds run smallest u, smallest v, largest u, largest v, so the bottom v of 0.2
        // comes before the top v of 0.5. Every corner carries the same four values.
        EXPECT_FLOAT_EQ(vertices[i].uv_bounds[0], 0.1f);
        EXPECT_FLOAT_EQ(vertices[i].uv_bounds[1], 0.2f);
        EXPECT_FLOAT_EQ(vertices[i].uv_bounds[2], 0.3f);
        EXPECT_FLOAT_EQ(vertices[i].uv_bounds[3], 0.5f);
    }
    EXPECT_EQ(indices, (std::vector<std::uint32_t> { 0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7 }));

    // A second run counts on from the vertices already there.
    append_text_quads(atlas, 20, "V", 0.0f, 0.0f, vertices, &indices);
    ASSERT_EQ(indices.size(), 18u);
    EXPECT_EQ(std::vector<std::uint32_t>(indices.begin() + 12, indices.end()),
        (std::vector<std::uint32_t> { 8, 9, 10, 8, 10, 11 }));
    // Without indices only vertices grow.
    append_text_quads(atlas, 20, "AA", 0.0f, 0.0f, vertices, nullptr);
    // The run of "V" made 12 vertices out of 8, and two more quads make 20.
    EXPECT_EQ(vertices.size(), 20u);
    EXPECT_EQ(indices.size(), 18u);
}

TEST(Text_metrics, lays_out_a_baked_face_with_its_kerning)
{
    const std::vector<std::uint8_t>& font = kzr::msdf_text::test::dejavu_sans();
    const std::u32string_view request = U"AV";
    const build_result_t built = build_font_atlas(font.data(), font.size(), 24,
        std::span<const char32_t>(request.data(), request.size()), options_t {});
    ASSERT_EQ(built.status, build_status_t::BUILT);
    const atlas_t& atlas = built.atlas;
    // The same scale the library uses, worked out here from the baked ascender, so the expected
    // advances need no fixed numbers for this face.
    const float k = 24.0f / atlas.ascender;
    const float a = atlas.glyphs.at(U'A').advance * k;
    const float v = atlas.glyphs.at(U'V').advance * k;
    const float kern = atlas.kerning.at(kerning_key(U'A', U'V')) * k;
    // Makes sure the face really kerns this pair; with a kerning of 0 the sums below would hold
    // even if kerning were ignored.
    EXPECT_LT(kern, 0.0f);
    EXPECT_FLOAT_EQ(measure_text_advance_px(atlas, 24, "AV"), a + kern + v);
    // The three bytes are U+20AC, which was not requested and so is unknown to the atlas: the pair
    // stays kerned across it.
    EXPECT_FLOAT_EQ(measure_text_advance_px(atlas, 24, "A\xE2\x82\xACV"), a + kern + v);
    // Baked at 48 pixels and drawn at 24, the margin is half the range.
    EXPECT_FLOAT_EQ(px_range_for_pixel_height(atlas, 24), 5.0f);
    EXPECT_FLOAT_EQ(px_range_for_pixel_height(atlas, 48), 10.0f);
    // The quad covers the glyph's atlas box exactly: its size in pixels times the draw ratio.
    const scaled_glyph_t g = scaled_glyph(atlas, atlas.glyphs.at(U'A'), 24);
    const glyph_t& raw = atlas.glyphs.at(U'A');
    // The factor 0.5 is the draw height over the bake height, 24 / 48.
    EXPECT_NEAR(g.right - g.left, (raw.uv_right - raw.uv_left) * atlas.atlas_size * 0.5f, 1e-3);
    EXPECT_NEAR(g.bottom - g.top, (raw.uv_top - raw.uv_bottom) * atlas.atlas_size * 0.5f, 1e-3);
}

// At most ten elements, so that the size limit is reachable.
template <typename T> struct Small_allocator : std::allocator<T> {
    // Keeps the limit when a container rebinds the allocator to another element type.
    template <typename U> struct rebind {
        using other = Small_allocator<U>;
    };
    // Has to be spelled out, since the converting constructor below suppresses the implicit one.
    Small_allocator() = default;
    template <typename U> Small_allocator(const Small_allocator<U>&) { }
    // std::allocator_traits prefers this member when it exists, which is how the vector's own
    // max_size() comes down to 10.
    [[nodiscard]] std::size_t max_size() const { return 10; }
};

// The capacity asked for is the larger of the needed size and one and a half times the old
// capacity. The exact values count on reserve() allocating just what it is asked; the standard
// promises only at least that much.
TEST(Text_metrics, reserve_grows_by_half_and_refuses_beyond_the_largest_size)
{
    std::vector<int> vector;
    kzr::msdf_text::detail::reserve_for_append(vector, 0);
    EXPECT_EQ(vector.capacity(), 0u);
    kzr::msdf_text::detail::reserve_for_append(vector, 1);
    EXPECT_EQ(vector.capacity(), 1u);
    vector.reserve(100);
    vector.resize(100);
    // 101 are needed, but half again of 100 is more, so the capacity becomes 150.
    kzr::msdf_text::detail::reserve_for_append(vector, 1);
    EXPECT_EQ(vector.capacity(), 150u);
    kzr::msdf_text::detail::reserve_for_append(vector, 50);
    EXPECT_EQ(vector.capacity(), 150u);
    // 100 + 200 = 300 is more than 150 + 75 = 225, so here the need decides.
    kzr::msdf_text::detail::reserve_for_append(vector, 200);
    EXPECT_EQ(vector.capacity(), 300u);

    std::vector<int, Small_allocator<int>> small;
    small.resize(4);
    // 4 + 7 = 11 is one over the limit; 4 + 6 = 10 meets it exactly and has to pass.
    EXPECT_THROW(kzr::msdf_text::detail::reserve_for_append(small, 7), std::length_error);
    EXPECT_NO_THROW(kzr::msdf_text::detail::reserve_for_append(small, 6));
    EXPECT_LE(small.capacity(), 10u);
}

} // namespace
