// Bakes arbitrary bytes as a font. Whatever the bytes, the bake returns a result that keeps its
// promises: a failure carries the default atlas; a success has its pixels, sorted lists and glyph
// boxes inside the atlas, is adopted as a baked font and lays text out into a batch.
#include "kzr/msdf_text/font_atlas.h"
#include "kzr/msdf_text/rhi/text_batch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool sorted_unique(const std::vector<char32_t>& list)
{
    return std::adjacent_find(list.begin(), list.end(), std::greater_equal<char32_t>())
        == list.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace kzr::msdf_text;
    // Small enough that one bake stays quick, large enough for several glyphs and kerning.
    options_t options;
    options.atlas_size = 128;
    options.min_atlas_font_size = 16.0;
    options.px_range = 4.0f;
    static const char32_t codepoints[] = { U' ', U'0', U'A', U'V', U'a', U'g', 0xFFFD, 0xD800 };
    const build_result_t result = build_font_atlas(data, size, 12, codepoints, options);

    if (result.status == build_status_t::FAILED) {
        require(result.atlas.pixels.empty() && result.atlas.glyphs.empty());
        return 0;
    }
    const atlas_t& atlas = result.atlas;
    const auto s = static_cast<std::size_t>(atlas.atlas_size);
    require(atlas.atlas_size >= 1 && atlas.atlas_size <= options.atlas_size);
    require(atlas.pixels.size() == s * s * 4);
    require(!atlas.glyphs.empty());
    for (const auto* list :
        { &result.invalid_codepoints, &result.missing_codepoints, &result.unloadable_codepoints,
            &result.oversized_codepoints, &result.unpacked_codepoints })
        require(sorted_unique(*list));
    for (const auto& [codepoint, glyph] : atlas.glyphs) {
        if (!glyph.has_bitmap)
            continue;
        require(glyph.uv_left >= 0.0f && glyph.uv_left < glyph.uv_right && glyph.uv_right <= 1.0f);
        require(glyph.uv_bottom >= 0.0f && glyph.uv_bottom < glyph.uv_top && glyph.uv_top <= 1.0f);
        require(glyph.plane_left < glyph.plane_right && glyph.plane_bottom < glyph.plane_top);
    }

    const rhi::baked_font_result_t baked = rhi::adopt_baked_font(result);
    require(baked.result.ok());
    const rhi::font_snapshot_result_t snapshot = rhi::make_font_snapshot(baked.font, 12);
    require(snapshot.result.ok());
    rhi::Text_batch batch;
    require(batch.enable_glyph_frames({}).ok());
    require(batch.append_run(*snapshot.snapshot, "AVag 0\xEF\xBF\xBD", 0.0f, 12.0f).ok());
    require(batch.frames().size() == batch.vertices().size());
    for (const std::uint32_t index : batch.indices())
        require(index < batch.vertices().size());
    return 0;
}
