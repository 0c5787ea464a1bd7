// The glyph atlas: shelf packing, page bounds, the stored bytes, copy-on-write against a
// committed copy, geometry and epoch changes, and the counters.
#include "kzr_terminal/internal/glyph_atlas_cache.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal::internal;

// A tile whose every byte names its pixel: (x, y, fill, 255).
Glyph_rgba_tile tile_of(QSize size, std::uint8_t fill = 7)
{
    // Because the bytes carry their own coordinates, a tile copied to the wrong place, with
    // swapped axes or a wrong stride, shows up in the page. Rows follow each other without gaps,
    // as the stride is exactly four bytes a pixel.
    Glyph_rgba_tile tile;
    tile.coverage_kind = Glyph_coverage_kind::grayscale_mask;
    tile.size = size;
    tile.stride = 4 * size.width();
    tile.source_format = QImage::Format_Alpha8;
    // Widened before the multiplication, so the product is not computed in int.
    tile.pixels.resize(qsizetype { tile.stride } * size.height());
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            char* pixel = tile.pixels.data() + y * tile.stride + 4 * x;
            pixel[0] = static_cast<char>(x);
            pixel[1] = static_cast<char>(y);
            pixel[2] = static_cast<char>(fill);
            // Never zero, unlike the coordinate bytes at x 0 or y 0, so this channel tells a
            // tile's pixel from empty padding.
            pixel[3] = static_cast<char>(255);
        }
    }
    return tile;
}

// Sets the same values for everything but the glyph and the face, so two keys from here differ
// only by what the caller passes.
Glyph_atlas_cache_key key_of(std::uint32_t glyph, QString face = QStringLiteral("face"))
{
    Glyph_atlas_cache_key key;
    key.glyph_index = glyph;
    key.face_id = std::move(face);
    key.pixel_size = 16;
    key.presentation = Glyph_image_presentation::text;
    key.coverage_kind = Glyph_coverage_kind::grayscale_mask;
    return key;
}

// One padding pixel lies on each side of an image, so it takes its width and height plus 2. The
// second image therefore starts at x 1 + 10 + 2 = 13. The third shelf starts below 14 + 22 rows,
// which puts its image at y 37.
TEST(Glyph_atlas_packer, shelves_fill_first_fit_in_creation_order)
{
    struct Case {
        QSize size;
        QRect expected;
    };
    // 10 x 12 twice on the first shelf, 10 x 20 opens a second shelf at y 14, a short image goes
    // back onto the first shelf, one taller than every shelf opens a third.
    const std::vector<Case> cases {
        { QSize(10, 12), QRect(1, 1, 10, 12) },
        { QSize(10, 12), QRect(13, 1, 10, 12) },
        { QSize(10, 20), QRect(1, 15, 10, 20) },
        { QSize(5, 4), QRect(25, 1, 5, 4) },
        { QSize(10, 30), QRect(1, 37, 10, 30) },
    };
    Glyph_atlas_packer packer(QSize(256, 256), 1, 4);
    // All cases share one packer, and each expected rect depends on the images packed before it,
    // so their order can't be changed.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<Glyph_atlas_slot> slot = packer.pack(cases[i].size);
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->page, 0);
        EXPECT_EQ(slot->rect, cases[i].expected);
        // The packer decides only page and rect. The offset stays at zero for the cache to fill
        // in.
        EXPECT_EQ(slot->offset, QPoint());
    }
    EXPECT_EQ(packer.page_count(), 1);
    ASSERT_EQ(packer.pages()[0].shelves.size(), 3U);
    // The shelf heights are 12, 20 and 30 plus 2 each, so 68 rows of the page are used.
    EXPECT_EQ(packer.pages()[0].used_height, 14 + 22 + 32);
}

TEST(Glyph_atlas_packer, a_page_takes_its_side_minus_the_padding_and_nothing_more)
{
    struct Case {
        QSize size;
        bool fits;
    };
    // A page of 256 with padding 1 on both sides leaves 254. One pixel more in either direction is
    // refused, and so are empty and negative sizes.
    for (const Case& c : { Case { QSize(254, 254), true }, Case { QSize(255, 254), false },
             Case { QSize(254, 255), false }, Case { QSize(0, 10), false },
             Case { QSize(10, -1), false } }) {
        SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
        Glyph_atlas_packer packer(QSize(256, 256), 1, 4);
        const std::optional<Glyph_atlas_slot> slot = packer.pack(c.size);
        EXPECT_EQ(slot.has_value(), c.fits);
        // A refused image must not leave an opened, empty page behind.
        EXPECT_EQ(packer.page_count(), c.fits ? 1 : 0);
        if (slot) {
            EXPECT_EQ(slot->rect, QRect(QPoint(1, 1), c.size));
        }
    }
    // Stored limits: negative padding is none, fewer than one page is one.
    const Glyph_atlas_packer loose(QSize(8, 8), -3, 0);
    EXPECT_EQ(loose.padding(), 0);
    EXPECT_EQ(loose.max_pages(), 1);
}

TEST(Glyph_atlas_cache, the_fifth_page_is_never_opened)
{
    // Built from the size alone, the atlas gets a limit of 4 pages and a padding of 1. Each 254 by
    // 254 tile then fills a page, so glyph n lands on page n.
    Glyph_atlas_cache atlas(QSize(256, 256));
    std::vector<Glyph_atlas_slot> stored;
    for (std::uint32_t glyph = 0; glyph < 4; ++glyph) {
        stored.push_back(
            atlas.insert_or_get(key_of(glyph), tile_of(QSize(254, 254)), QPoint(1, -2)));
        ASSERT_TRUE(stored.back().is_valid());
        EXPECT_EQ(stored.back().page, static_cast<int>(glyph));
    }
    // Even a small tile finds no room, since every shelf is full and no further page may be
    // opened. The caller gets an invalid slot with page -1, not an older glyph's place.
    const Glyph_atlas_slot refused =
        atlas.insert_or_get(key_of(9), tile_of(QSize(10, 10)), QPoint());
    EXPECT_FALSE(refused.is_valid());
    EXPECT_EQ(refused.page, -1);
    EXPECT_TRUE(refused.rect.isNull());

    const Glyph_atlas_cache_stats stats = atlas.stats();
    EXPECT_EQ(stats.inserts, 4U);
    EXPECT_EQ(stats.insert_failures, 1U);
    EXPECT_EQ(stats.page_count, 4);
    EXPECT_EQ(stats.max_pages, 4);
    EXPECT_EQ(stats.page_bytes, 256U * 256U * 4U);
    EXPECT_EQ(stats.resident_bytes, 4 * stats.page_bytes);
    EXPECT_EQ(stats.capacity_bytes, 4 * stats.page_bytes);
    // Counts the images without their padding: 4 * 254 * 254 * 4 = 1032256 bytes, against 1048576
    // resident in the four pages.
    EXPECT_EQ(stats.tile_bytes, 4U * 254U * 254U * 4U);
    const qsg_atlas_rgba_cache_accounting_t accounting = qsg_atlas_rgba_cache_accounting(stats);
    EXPECT_EQ(accounting.resident_bytes, stats.resident_bytes);
    EXPECT_EQ(accounting.tile_bytes, stats.tile_bytes);

    // The refused insert must not have evicted or moved a stored glyph, because slots already
    // handed out still point at those rects.
    for (std::uint32_t glyph = 0; glyph < 4; ++glyph) {
        const Glyph_atlas_cache::Entry* entry = atlas.find(key_of(glyph));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->slot.rect, stored[glyph].rect);
        EXPECT_EQ(entry->slot.page, stored[glyph].page);
        EXPECT_EQ(entry->slot.offset, QPoint(1, -2));
    }
}

TEST(Glyph_atlas_cache, tiles_land_in_their_rects_and_the_padding_stays_zero)
{
    // The first tile covers x 1 to 3 and y 1 to 2. The second starts at x 1 + 3 + 2 = 6 on the
    // same shelf.
    Glyph_atlas_cache atlas(QSize(64, 32));
    const Glyph_atlas_slot first =
        atlas.insert_or_get(key_of(1), tile_of(QSize(3, 2), 10), QPoint());
    const Glyph_atlas_slot second =
        atlas.insert_or_get(key_of(2), tile_of(QSize(2, 2), 20), QPoint());
    ASSERT_TRUE(first.is_valid() && second.is_valid());
    const QByteArray page = atlas.page_bytes(0);
    ASSERT_EQ(page.size(), 64 * 32 * 4);
    // Pages hold four bytes a pixel, row after row. The cast is needed because a char may be
    // signed, which would turn 255 into -1.
    const auto at = [&](int x, int y, int channel) {
        return static_cast<std::uint8_t>(page[(y * 64 + x) * 4 + channel]);
    };
    // The coordinates in the bytes are those within the tile, so they are compared with x and y,
    // not with the position in the page.
    for (const auto& [slot, fill] : { std::pair { first, 10 }, std::pair { second, 20 } }) {
        for (int y = 0; y < slot.rect.height(); ++y) {
            for (int x = 0; x < slot.rect.width(); ++x) {
                EXPECT_EQ(at(slot.rect.left() + x, slot.rect.top() + y, 0), x);
                EXPECT_EQ(at(slot.rect.left() + x, slot.rect.top() + y, 1), y);
                EXPECT_EQ(at(slot.rect.left() + x, slot.rect.top() + y, 2), fill);
            }
        }
    }
    // The padding ring around the first tile.
    for (int x = 0; x <= 4; ++x) {
        EXPECT_EQ(at(x, 0, 3), 0);
        EXPECT_EQ(at(x, 3, 3), 0);
    }
    // Columns 0 and 4 lie left and right of the first tile. Bytes left there would bleed into the
    // glyph's edge when the texture is sampled with filtering.
    EXPECT_EQ(at(0, 1, 3), 0);
    EXPECT_EQ(at(4, 1, 3), 0);
    // A page that was never opened gives empty bytes instead of a zeroed page.
    EXPECT_TRUE(atlas.page_bytes(1).isEmpty());
}

TEST(Glyph_atlas_cache, a_stored_key_returns_its_slot_and_counts_nothing)
{
    Glyph_atlas_cache atlas(QSize(256, 256));
    const Glyph_atlas_slot stored =
        atlas.insert_or_get(key_of(3), tile_of(QSize(10, 12)), QPoint(2, 3));
    const Glyph_atlas_cache_stats before = atlas.stats();
    // The key alone decides. The larger tile and the other offset passed here are ignored, so a
    // changed image needs a different key.
    const Glyph_atlas_slot again =
        atlas.insert_or_get(key_of(3), tile_of(QSize(40, 40)), QPoint(9, 9));
    EXPECT_EQ(again.rect, stored.rect);
    EXPECT_EQ(again.offset, QPoint(2, 3));
    const Glyph_atlas_cache_stats after = atlas.stats();
    EXPECT_EQ(after.inserts, before.inserts);
    // Finding the key during an insert is not a lookup; only find() moves that counter.
    EXPECT_EQ(after.lookups, before.lookups);
    EXPECT_EQ(after.tile_bytes, before.tile_bytes);

    // A tile that lacks its bytes is refused before it takes room.
    Glyph_rgba_tile short_tile = tile_of(QSize(10, 10));
    // One byte short of the 400 that 10 by 10 pixels need, so copying it would read past the end.
    short_tile.pixels.chop(1);
    EXPECT_FALSE(atlas.insert_or_get(key_of(4), short_tile, QPoint()).is_valid());
    EXPECT_EQ(atlas.stats().insert_failures, 1U);
    // Lands right beside the first tile, at 1 + 10 + 2 = 13. Had the refused tile been packed,
    // this one would start at 25.
    EXPECT_EQ(atlas.insert_or_get(key_of(5), tile_of(QSize(10, 12)), QPoint()).rect,
        QRect(13, 1, 10, 12));
}

TEST(Glyph_atlas_cache, a_committed_copy_keeps_its_storage_and_lacks_new_glyphs)
{
    Glyph_atlas_cache committed(QSize(64, 64));
    ASSERT_TRUE(committed.insert_or_get(key_of(1), tile_of(QSize(4, 4), 1), QPoint()).is_valid());
    const QByteArray committed_page = committed.page_bytes(0);

    // Copying the atlas shares its storage, so it costs no page bytes until one of the two is
    // written to.
    Glyph_atlas_cache working = committed;
    EXPECT_EQ(working.storage(), committed.storage());
    // Lookups do not copy.
    EXPECT_NE(working.find(key_of(1)), nullptr);
    EXPECT_EQ(working.storage(), committed.storage());

    const Glyph_atlas_slot added =
        working.insert_or_get(key_of(2), tile_of(QSize(4, 4), 2), QPoint());
    ASSERT_TRUE(added.is_valid());
    // The new glyph goes onto the page that is already open. The working copy therefore writes to
    // a page the committed one has too, and needs its own storage first.
    EXPECT_EQ(added.page, 0);
    EXPECT_NE(working.storage(), committed.storage());
    EXPECT_EQ(committed.find(key_of(2)), nullptr);
    EXPECT_NE(committed.find(key_of(1)), nullptr);
    // The committed atlas has to stay usable if the working one is given up, so neither its
    // entries nor its bytes may change.
    EXPECT_EQ(committed.page_bytes(0), committed_page);
    EXPECT_NE(working.page_bytes(0), committed_page);
    EXPECT_EQ(committed.entry_count(), 1U);
    EXPECT_EQ(working.entry_count(), 2U);
}

TEST(Glyph_atlas_cache, geometry_and_epoch_changes_discard_glyphs_and_count_invalidations)
{
    Glyph_atlas_cache atlas(QSize(256, 256));
    // An empty page size or zero pages is refused with false.
    EXPECT_FALSE(atlas.configure(QSize(0, 256), 4));
    EXPECT_FALSE(atlas.configure(QSize(256, 256), 0));
    // Nothing stored yet: a new geometry counts no invalidation.
    EXPECT_TRUE(atlas.configure(QSize(128, 128), 2));
    EXPECT_EQ(atlas.stats().invalidations, 0U);
    EXPECT_EQ(atlas.stats().capacity_bytes, 128U * 128U * 4U * 2U);

    ASSERT_TRUE(atlas.insert_or_get(key_of(1), tile_of(QSize(4, 4)), QPoint()).is_valid());
    // Repeating the current geometry succeeds and keeps the glyphs, so it can be set before every
    // frame.
    EXPECT_TRUE(atlas.configure(QSize(128, 128), 2));
    EXPECT_EQ(atlas.entry_count(), 1U);
    EXPECT_EQ(atlas.stats().invalidations, 0U);

    // Slots are positions in pages of the old size, so a new page size drops them all and counts
    // one invalidation.
    EXPECT_TRUE(atlas.configure(QSize(256, 256), 2));
    EXPECT_EQ(atlas.entry_count(), 0U);
    EXPECT_EQ(atlas.stats().invalidations, 1U);
    EXPECT_EQ(atlas.stats().page_count, 0);
    EXPECT_EQ(atlas.stats().tile_bytes, 0U);
    // The inserts are a running total and survive the invalidation, while the page count and tile
    // bytes describe the present contents and return to zero.
    EXPECT_EQ(atlas.stats().inserts, 1U);

    // The first epoch of an empty atlas is no invalidation; the same epoch keeps everything.
    atlas.set_epoch(5);
    EXPECT_EQ(atlas.stats().invalidations, 1U);
    ASSERT_TRUE(atlas.insert_or_get(key_of(1), tile_of(QSize(4, 4)), QPoint()).is_valid());
    atlas.set_epoch(5);
    EXPECT_EQ(atlas.entry_count(), 1U);
    // A different epoch drops the stored glyph, bringing the count to 2: one from the geometry and
    // one from here.
    atlas.set_epoch(6);
    EXPECT_EQ(atlas.entry_count(), 0U);
    EXPECT_EQ(atlas.stats().invalidations, 2U);
    EXPECT_EQ(atlas.stats().epoch, 6U);
    // An epoch change empties the pages but keeps the configured geometry.
    EXPECT_EQ(atlas.stats().page_size, QSize(256, 256));
    EXPECT_EQ(atlas.stats().max_pages, 2);
    // Another epoch on an empty atlas still counts once one was set.
    atlas.set_epoch(7);
    EXPECT_EQ(atlas.stats().invalidations, 3U);
}

TEST(Glyph_atlas_cache, reset_empties_the_atlas_and_its_use_counters_only)
{
    Glyph_atlas_cache atlas(QSize(64, 64));
    atlas.set_epoch(3);
    ASSERT_TRUE(atlas.insert_or_get(key_of(1), tile_of(QSize(4, 4)), QPoint()).is_valid());
    EXPECT_NE(atlas.find(key_of(1)), nullptr);
    EXPECT_EQ(atlas.find(key_of(2)), nullptr);
    // Drops the glyph and counts one invalidation, while the two lookups and the one hit made
    // before it stay counted.
    atlas.set_epoch(4);
    // A page of 64 leaves 62 for an image, so a width of 200 can't fit.
    EXPECT_FALSE(atlas.insert_or_get(key_of(1), tile_of(QSize(200, 4)), QPoint()).is_valid());
    Glyph_atlas_cache_stats stats = atlas.stats();
    EXPECT_EQ(stats.lookups, 2U);
    EXPECT_EQ(stats.hits, 1U);
    EXPECT_EQ(stats.insert_failures, 1U);

    // Clears the use counters along with the contents. The epoch, the invalidation count and the
    // geometry stay, so the next set_epoch() still compares with 4.
    atlas.reset();
    stats = atlas.stats();
    EXPECT_EQ(stats.lookups, 0U);
    EXPECT_EQ(stats.hits, 0U);
    EXPECT_EQ(stats.inserts, 0U);
    EXPECT_EQ(stats.insert_failures, 0U);
    EXPECT_EQ(stats.page_count, 0);
    EXPECT_EQ(stats.tile_bytes, 0U);
    EXPECT_EQ(stats.epoch, 4U);
    EXPECT_EQ(stats.invalidations, 1U);
    EXPECT_EQ(stats.page_size, QSize(64, 64));
    EXPECT_EQ(stats.capacity_bytes, 64U * 64U * 4U * 4U);
    EXPECT_EQ(atlas.entry_count(), 0U);
}

TEST(Glyph_atlas_cache_key, every_field_orders_and_tells_keys_apart)
{
    const Glyph_atlas_cache_key base = key_of(5, QStringLiteral("Face"));
    // Each copy differs from the base in one field and is larger there. Had the ordering left a
    // field out, two different glyphs would count as the same key and share one slot.
    std::vector<Glyph_atlas_cache_key> larger(7, base);
    larger[0].glyph_index = 6;
    // The comparison is case-sensitive: 'F' comes before 'f', so these are two faces.
    larger[1].face_id = QStringLiteral("face");
    larger[2].pixel_size = 16.5;
    larger[3].presentation = Glyph_image_presentation::color;
    larger[4].coverage_kind = Glyph_coverage_kind::color_image;
    larger[5].lcd_order = 1;
    larger[6].discriminator = 1;
    for (std::size_t i = 0; i < larger.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(larger[i] == base);
        EXPECT_TRUE(base < larger[i]);
        EXPECT_FALSE(larger[i] < base);
    }
    // The glyph index comes first, before the face.
    Glyph_atlas_cache_key earlier_face = base;
    // "A" sorts before "Face", so the key is larger only if the glyph index is compared first.
    earlier_face.face_id = QStringLiteral("A");
    earlier_face.glyph_index = 6;
    EXPECT_TRUE(base < earlier_face);
    EXPECT_TRUE(base == key_of(5, QStringLiteral("Face")));

    // Only the two LCD kinds have an order, so masks with red and blue swapped get different keys.
    // Other coverage, such as a colour image, gives 0.
    EXPECT_EQ(glyph_coverage_lcd_order(Glyph_coverage_kind::lcd_rgb_mask), 1);
    EXPECT_EQ(glyph_coverage_lcd_order(Glyph_coverage_kind::lcd_bgr_mask), 2);
    EXPECT_EQ(glyph_coverage_lcd_order(Glyph_coverage_kind::color_image), 0);
    // Four bytes a pixel: 3 * 5 * 4 = 60. A size with an empty side needs none.
    EXPECT_EQ(qsg_atlas_rgba_tile_byte_count(QSize(3, 5)), 60U);
    EXPECT_EQ(qsg_atlas_rgba_tile_byte_count(QSize(0, 5)), 0U);
}

TEST(Glyph_tiles, validity_needs_a_kind_a_size_and_the_bytes)
{
    EXPECT_FALSE(Glyph_rgba_tile {}.is_valid());
    EXPECT_TRUE(tile_of(QSize(2, 2)).is_valid());
    // These kinds do not say how the bytes are to be read, so a tile is invalid with them even
    // when its size and bytes are right.
    for (const Glyph_coverage_kind kind : { Glyph_coverage_kind::unknown,
             Glyph_coverage_kind::ambiguous, Glyph_coverage_kind::unsupported }) {
        Glyph_rgba_tile tile = tile_of(QSize(2, 2));
        tile.coverage_kind = kind;
        EXPECT_FALSE(tile.is_valid());
    }
    Glyph_rgba_tile narrow = tile_of(QSize(2, 2));
    // Two pixels need 8 bytes a row. With 7 the rows would overlap, although the buffer is long
    // enough.
    narrow.stride = 7;
    EXPECT_FALSE(narrow.is_valid());

    Glyph_coverage_tile coverage;
    EXPECT_FALSE(coverage.is_valid());
    coverage.size = QSize(3, 2);
    coverage.stride = 3;
    // A coverage tile has one byte a pixel, so 3 by 2 needs 6. Five are too few, and the byte
    // appended below makes it valid.
    coverage.pixels = QByteArray(5, 'x');
    EXPECT_FALSE(coverage.is_valid());
    coverage.pixels.append('x');
    EXPECT_TRUE(coverage.is_valid());
}

} // namespace
