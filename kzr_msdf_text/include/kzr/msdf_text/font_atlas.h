#pragma once

// Baking font bytes into one square multi-channel-and-true signed distance field atlas, with the
// glyph, kerning and vertical metric tables that text layout reads.
//
// Font-unit values here (metrics, outline bounds, advances, kerning) are the font's design units
// divided by 64, y up, baseline at 0. Only their ratios matter, so the unit cancels out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kzr::msdf_text {

// Identifies this baking algorithm; whoever keeps baked atlases puts it into their keys.
inline constexpr std::uint32_t k_font_bake_compatibility_version = 1;

enum class missing_glyph_policy_t : std::int32_t {
    SKIP = 0,
    USE_REPLACEMENT = 1,
    REQUIRE = 2,
};

struct options_t {
    std::int32_t atlas_size = 2048;
    double min_atlas_font_size = 48.0;
    float px_range = 10.0f;
    float sharpness_bias = 1.0f;
    std::int32_t gutter = 1;
    bool bake_kerning = true;
    missing_glyph_policy_t missing_glyph_policy = missing_glyph_policy_t::SKIP;
    bool shrink_to_fit = true;
};

struct glyph_t {
    float advance = 0.0f;
    float plane_left = 0.0f;
    float plane_bottom = 0.0f;
    float plane_right = 0.0f;
    float plane_top = 0.0f;
    bool has_bitmap = false;
    // Bitmaps are stored bottom row first, so uv_top > uv_bottom.
    float uv_left = 0.0f;
    float uv_top = 0.0f;
    float uv_right = 0.0f;
    float uv_bottom = 0.0f;
};

struct atlas_t {
    std::int32_t bake_pixel_height = 0;
    std::int32_t atlas_size = 0;
    // atlas_size² RGBA pixels, row 0 first.
    std::vector<std::uint8_t> pixels;
    std::unordered_map<char32_t, glyph_t> glyphs;
    // (left << 32) | right; only non-zero values.
    std::unordered_map<std::uint64_t, float> kerning;
    float ascender = 0.0f;
    float descender = 0.0f;
    float line_height = 0.0f;
    float em_size = 0.0f;
    double px_range = 0.0;
    double bake_scale = 1.0;
    float sharpness_bias = 1.0f;
    float digit_zero_advance = 0.0f;
    bool has_digit_zero_advance = false;
};

enum class build_status_t : std::int32_t {
    FAILED = 0,
    BUILT_WITH_SKIPS = 1,
    BUILT = 2,
};

struct build_result_t {
    build_status_t status = build_status_t::FAILED;
    std::string message;
    atlas_t atlas;
    std::vector<char32_t> invalid_codepoints;
    std::vector<char32_t> missing_codepoints;
    std::vector<char32_t> unloadable_codepoints;
    std::vector<char32_t> oversized_codepoints;
    std::vector<char32_t> unpacked_codepoints;
    bool atlas_full = false;
};

// Called at most once per bake, when the atlas runs out of space.
using build_progress_t = std::function<void(const std::string&)>;

// Never throws; every failure is a FAILED result with its message. The bytes are read only
// during the call. Each call has its own FreeType instance, so bakes may run on several threads.
[[nodiscard]] build_result_t build_font_atlas(const std::uint8_t* data, std::uint64_t size,
    int pixel_height, std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress = {});

// The height an atlas for this request is baked at: the larger of the two, rounded up.
[[nodiscard]] int msdf_bake_pixel_height(int pixel_height, const options_t& options);

// The set callers bake by default, ascending and without duplicates.
[[nodiscard]] std::vector<char32_t> default_codepoints();

} // namespace kzr::msdf_text
