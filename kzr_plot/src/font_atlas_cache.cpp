/*
 * Shares built font atlases in memory by key, with one build at a time per key and a byte budget.
 * get_or_build leaves a placeholder, builds without the lock and publishes through
 * finish_production, which evicts and then wakes the waiters. Entry state is guarded by m_mutex,
 * which both private helpers expect to be held.
 */
#include "kzr/plot/detail/font_atlas_cache.h"

#include <algorithm>
#include <vector>

namespace kzr::plot::detail {

// Just the first eight digest bytes enter the hash; telling apart keys that share them is left to
// key equality.
std::size_t font_atlas_key_hash_t::operator()(const font_atlas_key_t& key) const noexcept
{
    std::uint64_t high = 0;
    for (int i = 0; i < 8; ++i)
        high = (high << 8) | key.digest[std::size_t(i)];
    return std::size_t(high ^ (std::uint64_t(std::int64_t(key.pixel_height)) * 2654435769ULL));
}

Font_atlas_cache::Font_atlas_cache(std::size_t max_bytes)
    : m_max_bytes(max_bytes)
{
    m_entries.max_load_factor(1.0f);
}

Font_atlas_cache& Font_atlas_cache::instance()
{
    static Font_atlas_cache cache(134'217'728);
    return cache;
}

std::shared_ptr<const cached_font_data_t> Font_atlas_cache::get_or_build(
    const font_atlas_key_t& key, bool force, const build_t& build)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second.in_production) {
            // The lookup is repeated after waking, because a failed build has removed the entry by
            // then.
            m_production_done.wait(lock);
            continue;
        }
        if (found != m_entries.end()) {
            if (!force) {
                found->second.last_used = ++m_use_clock;
                return found->second.data;
            }
            m_entries.erase(found);
        }
        break;
    }
    // The placeholder makes others with this key wait while other keys proceed. build must not ask
    // for the same key, or it would wait for itself.
    m_entries[key] = entry_t { nullptr, true, 0 };
    lock.unlock();
    std::shared_ptr<const cached_font_data_t> data;
    try {
        data = build();
    } catch (...) {
        // Without this the placeholder would stay and its waiters would never wake.
        lock.lock();
        finish_production(key, nullptr);
        throw;
    }
    lock.lock();
    finish_production(key, data);
    return data;
}

void Font_atlas_cache::finish_production(
    const font_atlas_key_t& key, std::shared_ptr<const cached_font_data_t> data)
{
    if (data) {
        entry_t& entry = m_entries[key];
        entry.data = std::move(data);
        entry.in_production = false;
        entry.last_used = ++m_use_clock;
        // An atlas larger than the whole budget is evicted at once, yet the caller keeps its own
        // reference.
        evict_least_recently_used();
    } else {
        m_entries.erase(key);
    }
    m_production_done.notify_all();
}

void Font_atlas_cache::evict_least_recently_used()
{
    struct use_t {
        font_atlas_key_t key;
        std::uint64_t last_used;
        std::uint64_t bytes;
    };
    std::vector<use_t> uses;
    std::uint64_t total = 0;
    for (const auto& [key, entry] : m_entries) {
        // Placeholders must survive, since a build is still running for them.
        if (!entry.data)
            continue;
        const std::uint64_t bytes =
            entry.data->font ? entry.data->font->build.atlas.pixels.size() : 0;
        uses.push_back({ key, entry.last_used, bytes });
        total += bytes;
    }
    std::sort(uses.begin(), uses.end(),
        [](const use_t& a, const use_t& b) { return a.last_used < b.last_used; });
    for (const use_t& use : uses) {
        if (total <= m_max_bytes)
            break;
        m_entries.erase(use.key);
        total -= use.bytes;
    }
}

} // namespace kzr::plot::detail
