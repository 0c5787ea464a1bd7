#pragma once

// The process-wide in-memory cache of baked plot fonts: one producer per key at a time (others
// wait), builds outside the lock, least recently used entries dropped over a budget of atlas
// image bytes. A failed build is not remembered.

#include "kzr/plot/font_disk_cache.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kzr::plot::detail {

struct font_atlas_key_t {
    font_digest_t digest {};
    int pixel_height = 0;
    friend bool operator==(const font_atlas_key_t&, const font_atlas_key_t&) = default;
};

struct font_atlas_key_hash_t {
    std::size_t operator()(const font_atlas_key_t& key) const noexcept;
};

class Font_atlas_cache {
public:
    using build_t = std::function<std::shared_ptr<const cached_font_data_t>()>;

    explicit Font_atlas_cache(std::size_t max_bytes);

    // Empty when the build produced nothing; an exception of the build passes through.
    std::shared_ptr<const cached_font_data_t> get_or_build(
        const font_atlas_key_t& key, bool force, const build_t& build);

    // The one instance of the process, 128 MiB.
    static Font_atlas_cache& instance();

private:
    struct entry_t {
        std::shared_ptr<const cached_font_data_t> data;
        bool in_production = false;
        std::uint64_t last_used = 0;
    };

    void finish_production(
        const font_atlas_key_t& key, std::shared_ptr<const cached_font_data_t> data);
    void evict_least_recently_used();

    std::uint64_t m_max_bytes;
    std::mutex m_mutex;
    std::condition_variable m_production_done;
    std::unordered_map<font_atlas_key_t, entry_t, font_atlas_key_hash_t> m_entries;
    std::uint64_t m_use_clock = 0;
};

} // namespace kzr::plot::detail
