#pragma once

// Baked fonts and font snapshots: immutable, shared between threads, compared by identity (a
// SHA-256 digest of what they hold) rather than by address.

#include "kzr/msdf_text/font_atlas.h"
#include "kzr/msdf_text/rhi/text_result.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kzr::msdf_text::rhi {

using font_identity_t = std::array<std::uint8_t, 32>;

class Baked_font;
class Font_snapshot;

struct baked_font_result_t {
    text_result_t result;
    std::shared_ptr<const Baked_font> font;
};

struct font_snapshot_result_t {
    text_result_t result;
    std::shared_ptr<const Font_snapshot> snapshot;
};

// Checks that the build is complete and usable, then takes it in with its identity: equal
// atlases get equal identities wherever they came from.
[[nodiscard]] baked_font_result_t adopt_baked_font(build_result_t build);

[[nodiscard]] baked_font_result_t build_baked_font(std::span<const std::uint8_t> font_bytes,
    int pixel_height, std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress = {});

[[nodiscard]] font_snapshot_result_t make_font_snapshot(
    std::shared_ptr<const Baked_font> font, int pixel_height);

// Bakes and takes a snapshot, both at pixel_height.
[[nodiscard]] font_snapshot_result_t build_font_snapshot(std::span<const std::uint8_t> font_bytes,
    int pixel_height, std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress = {});

class Baked_font {
public:
    const build_result_t build;
    const font_identity_t identity;

private:
    Baked_font(build_result_t adopted, const font_identity_t& digest);
    friend baked_font_result_t adopt_baked_font(build_result_t build);
};

// A baked font at one draw height: what text is laid out against and drawn with.
class Font_snapshot {
public:
    const std::shared_ptr<const Baked_font> font;
    const std::int32_t pixel_height;
    // SHA-256 of the font's identity and the height (big-endian 32 bits).
    const font_identity_t identity;
    // From a process-wide counter starting at 1: tells apart snapshots of equal identity.
    const std::uint64_t serial;

private:
    Font_snapshot(std::shared_ptr<const Baked_font> baked, std::int32_t height);
    friend font_snapshot_result_t make_font_snapshot(
        std::shared_ptr<const Baked_font> font, int pixel_height);
};

} // namespace kzr::msdf_text::rhi
