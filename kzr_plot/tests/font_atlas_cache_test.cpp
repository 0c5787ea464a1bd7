// The process-wide atlas cache on its own instances: hits, forced rebuilds, one producer per key
// with waiters, failed builds not remembered, and least-recently-used eviction by atlas bytes.
#include "kzr/plot/detail/font_atlas_cache.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace kzr::plot::detail;

// A cached font whose atlas holds the given number of image bytes.
std::shared_ptr<const cached_font_data_t> fake_font()
{
    // 4 × 4 pixels of 4 bytes each. Every fake font weighs the same, so the budgets below can be
    // counted in steps of 64.
    const std::size_t atlas_bytes = 64;
    // The cache counts only the atlas image: a small complete build of 4 × 4 pixels.
    kzr::msdf_text::build_result_t build;
    build.status = kzr::msdf_text::build_status_t::BUILT;
    build.atlas.atlas_size = 4;
    build.atlas.bake_pixel_height = 48;
    build.atlas.ascender = 10.0f;
    build.atlas.px_range = 4.0;
    build.atlas.pixels.assign(atlas_bytes, 0);
    build.atlas.glyphs[U' '] = kzr::msdf_text::glyph_t { .advance = 5.0f };
    auto adopted = kzr::msdf_text::rhi::adopt_baked_font(std::move(build));
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(adopted.result.ok()) << adopted.result.text();
    // Each call draws a new generation, which lets a test tell a rebuilt font from the earlier
    // one.
    return std::make_shared<const cached_font_data_t>(
        cached_font_data_t { adopted.font, next_font_generation(), {} });
}

font_atlas_key_t key(int height, std::uint8_t first = 0)
{
    font_atlas_key_t out;
    out.digest[0] = first;
    out.pixel_height = height;
    return out;
}

TEST(Font_atlas_cache, keys_hash_their_digest_head_and_height)
{
    font_atlas_key_t k = key(48, 0x01);
    // The first digest byte lands in the top eight bits. The product for height 48 stays below
    // 2^37, so the XOR does not mix the two parts.
    EXPECT_EQ(font_atlas_key_hash_t {}(k), std::size_t((0x01ULL << 56) ^ (48ULL * 2654435769ULL)));
    k.digest[9] = 7; // beyond the hashed head: same hash, other key
    EXPECT_EQ(font_atlas_key_hash_t {}(k), font_atlas_key_hash_t {}(key(48, 0x01)));
    // Equality compares the digest beyond the hashed head, so keys with equal hashes still get
    // separate entries.
    EXPECT_FALSE(k == key(48, 0x01));
}

TEST(Font_atlas_cache, hits_share_the_data_and_force_builds_again)
{
    // 1 MiB against 64 bytes a font: eviction plays no part in this test.
    Font_atlas_cache cache(1 << 20);
    int builds = 0;
    const auto build = [&] {
        ++builds;
        return fake_font();
    };
    const auto first = cache.get_or_build(key(48), false, build);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.get_or_build(key(48), false, build), first);
    EXPECT_EQ(builds, 1);
    // Force builds although the key is cached and puts the new font in the entry's place. The
    // first pointer is still held here, so its address cannot be reused and the comparison means
    // something.
    const auto forced = cache.get_or_build(key(48), true, build);
    EXPECT_NE(forced, first);
    EXPECT_GT(forced->generation, first->generation);
    EXPECT_EQ(cache.get_or_build(key(48), false, build), forced);
    EXPECT_NE(cache.get_or_build(key(60), false, build), forced);
    EXPECT_EQ(builds, 3);
}

TEST(Font_atlas_cache, failed_and_throwing_builds_are_not_remembered)
{
    Font_atlas_cache cache(1 << 20);
    EXPECT_EQ(cache.get_or_build(
                  key(48), false, [] { return std::shared_ptr<const cached_font_data_t> {}; }),
        nullptr);
    // The exception reaches the caller, and the key must be released on the way out; otherwise the
    // next call would wait for a build that never ends.
    EXPECT_THROW(cache.get_or_build(key(48), false,
                     []() -> std::shared_ptr<const cached_font_data_t> {
                         throw std::runtime_error("bake");
                     }),
        std::runtime_error);
    int builds = 0;
    EXPECT_NE(cache.get_or_build(key(48), false,
                  [&] {
                      ++builds;
                      return fake_font();
                  }),
        nullptr);
    EXPECT_EQ(builds, 1);
}

TEST(Font_atlas_cache, a_second_caller_waits_for_the_builder_and_takes_its_data)
{
    // Runs once with a first builder that delivers a font and once with one that returns null.
    for (const bool first_fails : { false, true }) {
        SCOPED_TRACE(first_fails);
        Font_atlas_cache cache(1 << 20);
        std::atomic<int> builds { 0 };
        std::promise<void> second_started;
        std::promise<void> release_first;
        auto release = release_first.get_future().share();
        std::shared_ptr<const cached_font_data_t> first_result;
        std::thread first([&] {
            first_result = cache.get_or_build(key(48), false, [&] {
                ++builds;
                // Holds the first build open, so the second caller gets a chance to arrive while
                // the key is still being built.
                release.wait();
                return first_fails ? std::shared_ptr<const cached_font_data_t> {} : fake_font();
            });
        });
        // The first is building once its build has been counted.
        while (builds.load() == 0)
            std::this_thread::yield();
        std::shared_ptr<const cached_font_data_t> second_result;
        std::thread second([&] {
            second_started.set_value();
            second_result = cache.get_or_build(key(48), false, [&] {
                ++builds;
                return fake_font();
            });
        });
        // The signal comes just before the second call, so that call may find the build running or
        // already over. Results and counts are the same either way, which keeps the test free of
        // timing.
        second_started.get_future().wait();
        release_first.set_value();
        // Both joins come before the results are read, as these are plain pointers written by the
        // threads.
        first.join();
        second.join();
        ASSERT_NE(second_result, nullptr);
        if (first_fails) {
            EXPECT_EQ(first_result, nullptr);
            // A failure is not handed on to the waiter: it builds for itself, which makes two
            // builds.
            EXPECT_EQ(builds.load(), 2);
        } else {
            EXPECT_EQ(second_result, first_result);
            EXPECT_EQ(builds.load(), 1);
        }
    }
}

TEST(Font_atlas_cache, the_least_recently_used_go_over_the_budget)
{
    // Two fonts take 128 bytes and fit; a third makes 192 and forces one out.
    Font_atlas_cache cache(150);
    std::map<int, int> builds;
    const auto get = [&](int height) {
        return cache.get_or_build(key(height), false, [&builds, height] {
            ++builds[height];
            return fake_font();
        });
    };
    get(1);
    get(2);
    get(1); // 2 is now the least recently used
    get(3); // 192 bytes: 2 goes
    get(1);
    get(3);
    // Checked before the next get(2): the repeated calls for 1 and 3 were hits, and only 2 has to
    // be built a second time.
    EXPECT_EQ(builds, (std::map<int, int> { { 1, 1 }, { 2, 1 }, { 3, 1 } }));
    get(2);
    EXPECT_EQ(builds[2], 2);

    // One entry over the whole budget: dropped at once, yet its caller has it.
    Font_atlas_cache tiny(50);
    int tiny_builds = 0;
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(tiny.get_or_build(key(48), false,
                      [&] {
                          ++tiny_builds;
                          return fake_font();
                      }),
            nullptr);
    EXPECT_EQ(tiny_builds, 2);
}

} // namespace
