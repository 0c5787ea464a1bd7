/*
 * Turns an atlas build into a shared, read-only font named by a digest of its content, and pairs
 * such a font with a draw height as a snapshot. The longest path runs from font bytes through the
 * atlas builder, a full check of the result, the digest and the adoption to the snapshot; a caller
 * holding a finished build or a baked font can enter further along. Failures come back as a text
 * result beside a null pointer, and running out of memory while the objects are made is turned
 * into such a result too. The one piece of mutable shared state is the counter that numbers the
 * snapshots.
 */
#include "kzr/msdf_text/rhi/baked_font.h"

#include "kzr/msdf_text/detail/sha256_writer.h"
#include "kzr/msdf_text/detail/utf8_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kzr::msdf_text::rhi {

namespace {

// One less than the message array of text_result_t, which keeps its last char for the NUL.
constexpr std::size_t k_longest_message = 159;

// Shared by all threads. The atomic increment alone keeps the serials distinct, and no other data
// is published through it, so relaxed order is enough.
std::atomic<std::uint64_t> g_next_snapshot_serial { 1 };

bool finite_positive(double value)
{
    return std::isfinite(value) && value > 0.0;
}

bool usable_glyph(char32_t codepoint, const glyph_t& g)
{
    if (!detail::is_unicode_scalar(codepoint))
        return false;
    for (const float value : { g.advance, g.plane_left, g.plane_bottom, g.plane_right, g.plane_top,
             g.uv_left, g.uv_top, g.uv_right, g.uv_bottom }) {
        if (!std::isfinite(value))
            return false;
    }
    // A glyph without a bitmap, such as a space, has no rectangle to check; its numbers still had
    // to be finite above.
    if (!g.has_bitmap)
        return true;
    // The plane box may be flat, but the texture rectangle must have area and lie within 0 to 1.
    // Bottom is the smaller v because the bake stores a glyph's lowest row first.
    return g.plane_left <= g.plane_right && g.plane_bottom <= g.plane_top && g.uv_left >= 0.0f
        && g.uv_left < g.uv_right && g.uv_right <= 1.0f && g.uv_bottom >= 0.0f
        && g.uv_bottom < g.uv_top && g.uv_top <= 1.0f;
}

bool usable_build(const build_result_t& build)
{
    if (build.status != build_status_t::BUILT && build.status != build_status_t::BUILT_WITH_SKIPS)
        return false;
    // The status has to agree with the lists: a build marked BUILT that names a skipped code point
    // is refused, and so is one marked BUILT_WITH_SKIPS that names none.
    const bool skipped = !build.invalid_codepoints.empty() || !build.missing_codepoints.empty()
        || !build.unloadable_codepoints.empty() || !build.oversized_codepoints.empty()
        || !build.unpacked_codepoints.empty() || build.atlas_full;
    if (skipped != (build.status == build_status_t::BUILT_WITH_SKIPS))
        return false;
    const atlas_t& a = build.atlas;
    if (a.atlas_size <= 0 || a.bake_pixel_height <= 0 || a.glyphs.empty())
        return false;
    // Widened before multiplying, so that squaring a large edge does not overflow int. At four
    // bytes a pixel, an edge of 1024 needs exactly 4,194,304 bytes.
    const auto s = static_cast<std::uint64_t>(a.atlas_size);
    if (a.pixels.size() != s * s * 4)
        return false;
    // The ascender must be above zero, whereas the descender and the other metrics may be zero or
    // negative and need only be finite.
    if (!finite_positive(a.px_range) || !finite_positive(a.bake_scale)
        || !finite_positive(a.sharpness_bias) || !finite_positive(a.ascender)
        || !std::isfinite(a.descender) || !std::isfinite(a.line_height) || !std::isfinite(a.em_size)
        || !std::isfinite(a.digit_zero_advance)) {
        return false;
    }
    for (const auto& [codepoint, glyph] : a.glyphs) {
        if (!usable_glyph(codepoint, glyph))
            return false;
    }
    // A key holds the left code point in its high 32 bits and the right one in its low 32, as
    // bake_kerning packs them.
    for (const auto& [key, value] : a.kerning) {
        if (!detail::is_unicode_scalar(static_cast<char32_t>(key >> 32))
            || !detail::is_unicode_scalar(static_cast<char32_t>(key & 0xFFFFFFFFu))
            || !std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

// Hashes the atlas alone: status, message and skipped lists stay out, so two builds with equal
// atlases get the same identity. The order and width of the writes are part of the identity;
// changing either changes the digest of every font.
font_identity_t atlas_identity(const atlas_t& a)
{
    detail::Sha256_writer digest;
    digest.u32(1);
    digest.u32(static_cast<std::uint32_t>(a.bake_pixel_height));
    digest.u32(static_cast<std::uint32_t>(a.atlas_size));
    digest.f64(a.px_range);
    digest.f64(a.bake_scale);
    for (const float value : { a.sharpness_bias, a.ascender, a.descender, a.line_height, a.em_size,
             a.digit_zero_advance })
        digest.f32(value);
    digest.boolean(a.has_digit_zero_advance);
    digest.bytes(a.pixels.data(), a.pixels.size());

    // The digest must not depend on the order in which the map yields its entries, so the code
    // points are sorted first; the kerning keys below are treated the same way.
    std::vector<char32_t> codepoints;
    codepoints.reserve(a.glyphs.size());
    for (const auto& entry : a.glyphs)
        codepoints.push_back(entry.first);
    std::sort(codepoints.begin(), codepoints.end());
    // Writing the count ahead of the entries marks where the glyphs end and the kerning begins.
    digest.u32(static_cast<std::uint32_t>(codepoints.size()));
    for (const char32_t c : codepoints) {
        const glyph_t& g = a.glyphs.at(c);
        digest.u32(c);
        for (const float value :
            { g.advance, g.plane_left, g.plane_bottom, g.plane_right, g.plane_top })
            digest.f32(value);
        digest.boolean(g.has_bitmap);
        for (const float value : { g.uv_left, g.uv_top, g.uv_right, g.uv_bottom })
            digest.f32(value);
    }

    std::vector<std::uint64_t> keys;
    keys.reserve(a.kerning.size());
    for (const auto& entry : a.kerning)
        keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    digest.u32(static_cast<std::uint32_t>(keys.size()));
    for (const std::uint64_t key : keys) {
        digest.u64(key);
        digest.f32(a.kerning.at(key));
    }
    return digest.finish();
}

// Derived from the font's digest and the height, so equal fonts at equal heights share an identity
// even when they are separate objects; the serial tells those apart.
font_identity_t snapshot_identity(const font_identity_t& font, std::int32_t pixel_height)
{
    detail::Sha256_writer digest;
    digest.bytes(font.data(), font.size());
    digest.u32(static_cast<std::uint32_t>(pixel_height));
    return digest.finish();
}

} // namespace

Baked_font::Baked_font(build_result_t adopted, const font_identity_t& digest)
    : build(std::move(adopted))
    , identity(digest)
{
}

// The identity is read through the font member because the parameter has been moved from by then.
// Members are initialised in declaration order, so font must stay declared before identity, and
// the pointer must not be null.
Font_snapshot::Font_snapshot(std::shared_ptr<const Baked_font> baked, std::int32_t height)
    : font(std::move(baked))
    , pixel_height(height)
    , identity(snapshot_identity(font->identity, height))
    , serial(g_next_snapshot_serial.fetch_add(1, std::memory_order_relaxed))
{
}

baked_font_result_t adopt_baked_font(build_result_t build)
{
    if (!usable_build(build)) {
        return { make_text_result(text_error_t::INVALID_ARGUMENT,
                     "a baked font needs a complete usable build result"),
            nullptr };
    }
    try {
        // The digest has to be taken before the build is moved into the font.
        const font_identity_t identity = atlas_identity(build.atlas);
        // Should allocating the control block throw, shared_ptr deletes the new font itself, so
        // nothing leaks on the way to the handler.
        std::shared_ptr<const Baked_font> font(new Baked_font(std::move(build), identity));
        return { text_result_t {}, std::move(font) };
    } catch (const std::bad_alloc&) {
        return { make_text_result(text_error_t::ALLOCATION_FAILED, "baked font allocation failed"),
            nullptr };
    }
}

baked_font_result_t build_baked_font(std::span<const std::uint8_t> font_bytes, int pixel_height,
    std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress)
{
    // The atlas builder refuses these inputs too, but checking here reports them as
    // INVALID_ARGUMENT rather than BUILD_FAILED. Bad options are left to the builder and come back
    // as BUILD_FAILED.
    if (font_bytes.empty() || pixel_height <= 0) {
        return { make_text_result(text_error_t::INVALID_ARGUMENT,
                     "a baked font needs font bytes and a positive draw height"),
            nullptr };
    }
    build_result_t build = build_font_atlas(
        font_bytes.data(), font_bytes.size(), pixel_height, codepoints, options, progress);
    if (build.status == build_status_t::FAILED) {
        const std::string_view message = build.message.empty()
            ? std::string_view("MSDF atlas build failed")
            : std::string_view(build.message).substr(0, k_longest_message);
        return { make_text_result(text_error_t::BUILD_FAILED, message), nullptr };
    }
    return adopt_baked_font(std::move(build));
}

// The height is not compared with the one the font was baked for, so one baked font can back
// snapshots at several heights.
font_snapshot_result_t make_font_snapshot(std::shared_ptr<const Baked_font> font, int pixel_height)
{
    if (font == nullptr || pixel_height <= 0) {
        return { make_text_result(text_error_t::INVALID_ARGUMENT,
                     "a font snapshot needs a baked font and a positive draw height"),
            nullptr };
    }
    try {
        std::shared_ptr<const Font_snapshot> snapshot(
            new Font_snapshot(std::move(font), pixel_height));
        return { text_result_t {}, std::move(snapshot) };
    } catch (const std::bad_alloc&) {
        return { make_text_result(
                     text_error_t::ALLOCATION_FAILED, "font snapshot allocation failed"),
            nullptr };
    }
}

font_snapshot_result_t build_font_snapshot(std::span<const std::uint8_t> font_bytes,
    int pixel_height, std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress)
{
    // The same height steers the bake and becomes the draw height. With a height of 16 and a
    // minimum atlas font size of 48, the glyphs are baked at 48 while the snapshot still says 16.
    baked_font_result_t baked =
        build_baked_font(font_bytes, pixel_height, codepoints, options, progress);
    if (!baked.result.ok())
        return { baked.result, nullptr };
    return make_font_snapshot(std::move(baked.font), pixel_height);
}

} // namespace kzr::msdf_text::rhi
