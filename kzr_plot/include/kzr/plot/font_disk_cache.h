#pragma once

// Baked plot-font atlases kept in cache files, one per font key and bake height: a versioned
// little-endian serialisation of the bake, validated field by field on read, published whole by
// an atomic rename, and pruned oldest first to a byte budget. The switch and the options are
// process-wide and read afresh at every load.

#include "kzr/msdf_text/rhi/baked_font.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

namespace kzr::plot {

namespace detail {

using font_digest_t = std::array<std::uint8_t, 32>;

// What the in-memory and disk caches share; never changed once published.
struct cached_font_data_t {
    std::shared_ptr<const msdf_text::rhi::Baked_font> font;
    // Process-unique, from next_font_generation().
    std::uint64_t generation = 0;
    font_digest_t digest {};
};

// 1, 2, 3 ... once per successful read or bake in this process.
[[nodiscard]] std::uint64_t next_font_generation();

// The plot's fixed bake options.
[[nodiscard]] const msdf_text::options_t& plot_font_bake_options();

// SHA-256 of the constants mirroring the bake options, the default code points and the font.
[[nodiscard]] font_digest_t font_atlas_key_digest(std::span<const std::uint8_t> font_bytes);

} // namespace detail

struct Font_disk_cache_options {
    // UTF-8; empty selects "kzr_plot" under the application's cache location.
    std::string directory;
    // Of the finished files in the directory; 0 turns the disk cache off.
    std::uint64_t max_bytes = 134'217'728;
};

void set_font_disk_cache_enabled(bool enabled);
[[nodiscard]] bool font_disk_cache_enabled();
void set_font_disk_cache_options(const Font_disk_cache_options& options);
[[nodiscard]] Font_disk_cache_options font_disk_cache_options();

// Writes the cache format of the data through write_file_atomically.
bool save_cached_font_to_disk(
    const std::filesystem::path& path, const detail::cached_font_data_t& data);

namespace detail {

inline constexpr std::uint32_t k_font_cache_format_version = 5;

// A whole file under the target's name, or nothing: a temporary of a unique name renamed over it.
bool write_file_atomically(
    const std::filesystem::path& target, const std::function<bool(std::ostream&)>& writer);

// "msdf_cache_v5_px<height>_font<digest hex>.bin".
[[nodiscard]] std::string font_cache_file_name(int bake_pixel_height, const font_digest_t& digest);

// Created when missing; empty when there is none.
[[nodiscard]] std::filesystem::path font_cache_directory(const Font_disk_cache_options& options);

// Empty unless every field passes and the bake is adopted.
[[nodiscard]] std::shared_ptr<const cached_font_data_t> read_cached_font_file(
    const std::filesystem::path& path, int bake_pixel_height, const font_digest_t& digest);

// Removes day-old temporaries and then the oldest finished files while they exceed the budget;
// files of other names are never touched.
void prune_font_cache_directory(const std::filesystem::path& directory, std::uint64_t budget);

using font_log_t = std::function<void(const std::string&)>;

struct font_load_request_t {
    bool use_disk = false;
    Font_disk_cache_options options;
    int bake_pixel_height = 0;
    font_digest_t digest {};
    font_log_t log_error;
    bool force = false;
    std::span<const std::uint8_t> font_bytes;
    font_log_t log_debug;
};

// What the atlas cache calls to produce a font: read the cache file, or bake and publish it.
[[nodiscard]] std::shared_ptr<const cached_font_data_t> load_or_bake_font(
    const font_load_request_t& request);

} // namespace detail

} // namespace kzr::plot
