#pragma once

// The CPU model of the glyph texture array: equally sized RGBA8 pages that rasterised glyph
// images (tiles) are packed into on shelves, a map from glyph identity to where its image lies,
// and the counters the render status reports. Nothing is ever evicted: a full atlas refuses
// inserts, and the whole atlas goes only when its geometry or epoch changes or it is reset.
// The storage is shared copy-on-write, so a committed copy survives a pass that fails part-way.
// Render thread only.

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kzr_terminal::internal {

enum class Glyph_coverage_kind : std::int32_t {
    unknown = 0,
    grayscale_mask = 1,
    lcd_rgb_mask = 2,
    lcd_bgr_mask = 3,
    color_image = 4,
    ambiguous = 5,
    unsupported = 6,
};

enum class Glyph_image_presentation : std::int32_t {
    unknown = 0,
    text = 1,
    color = 2,
};

// 1 for RGB masks, 2 for BGR masks, 0 for every other kind.
[[nodiscard]] std::int32_t glyph_coverage_lcd_order(Glyph_coverage_kind kind);

struct Glyph_atlas_cache_key {
    std::uint32_t glyph_index = 0;
    QString face_id;
    double pixel_size = 0;
    Glyph_image_presentation presentation = Glyph_image_presentation::unknown;
    Glyph_coverage_kind coverage_kind = Glyph_coverage_kind::unknown;
    // Derived from the kind; kept so that it takes part in comparisons.
    std::int32_t lcd_order = 0;
    std::int32_t discriminator = 0;

    [[nodiscard]] bool operator==(const Glyph_atlas_cache_key& other) const;
    [[nodiscard]] bool operator<(const Glyph_atlas_cache_key& other) const;
};

struct Glyph_atlas_slot {
    std::int32_t page = -1;
    // Padding excluded.
    QRect rect;
    // The image's top-left corner from the pen, physical pixels.
    QPoint offset;
    Glyph_coverage_kind coverage_kind = Glyph_coverage_kind::unknown;
    std::int32_t lcd_order = 0;

    [[nodiscard]] bool is_valid() const
    {
        return page >= 0 && rect.width() >= 1 && rect.height() >= 1;
    }
};

// An 8-bit coverage image.
struct Glyph_coverage_tile {
    QSize size { -1, -1 };
    std::int32_t stride = 0;
    QByteArray pixels;

    [[nodiscard]] bool is_valid() const;
};

// The image the atlas stores: 4 bytes a pixel, R, G, B, A.
struct Glyph_rgba_tile {
    Glyph_coverage_kind coverage_kind = Glyph_coverage_kind::unknown;
    std::int32_t lcd_order = 0;
    QSize size { -1, -1 };
    std::int32_t stride = 0;
    QImage::Format source_format = QImage::Format_Invalid;
    QByteArray pixels;

    [[nodiscard]] bool is_valid() const;
};

// width x height x 4, 0 when either side is below 1.
[[nodiscard]] std::uint64_t qsg_atlas_rgba_tile_byte_count(QSize size);

// First-fit shelves: a shelf's height is fixed when it opens; shelves never shrink or move.
class Glyph_atlas_packer {
public:
    struct Shelf {
        std::int32_t y = 0;
        std::int32_t height = 0;
        // Padding included.
        std::int32_t used_width = 0;
    };
    struct Page {
        std::vector<Shelf> shelves;
        std::int32_t used_height = 0;
    };

    // A negative padding is stored as 0, max pages below 2 as 1.
    Glyph_atlas_packer(QSize page_size, std::int32_t padding, std::int32_t max_pages);

    // A slot with page and rect set, or nothing when there is no room.
    [[nodiscard]] std::optional<Glyph_atlas_slot> pack(QSize size);
    [[nodiscard]] std::optional<Glyph_atlas_slot> pack_in_page(
        std::int32_t page, QSize padded, QSize size);
    // Saturated at the largest int32.
    [[nodiscard]] std::int32_t page_count() const;

    [[nodiscard]] QSize page_size() const { return m_page_size; }
    [[nodiscard]] std::int32_t padding() const { return m_padding; }
    [[nodiscard]] std::int32_t max_pages() const { return m_max_pages; }
    [[nodiscard]] const std::vector<Page>& pages() const { return m_pages; }

private:
    QSize m_page_size;
    std::int32_t m_padding = 0;
    std::int32_t m_max_pages = 1;
    std::vector<Page> m_pages;
};

struct Glyph_atlas_cache_stats {
    std::uint64_t epoch = 0;
    std::uint64_t invalidations = 0;
    std::uint64_t lookups = 0;
    std::uint64_t hits = 0;
    std::uint64_t inserts = 0;
    std::uint64_t insert_failures = 0;
    std::uint64_t page_bytes = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t capacity_bytes = 0;
    std::uint64_t tile_bytes = 0;
    std::int32_t page_count = 0;
    std::int32_t max_pages = 0;
    QSize page_size;
};

struct qsg_atlas_rgba_cache_accounting_t {
    std::uint64_t page_bytes = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t capacity_bytes = 0;
    std::uint64_t tile_bytes = 0;
};

[[nodiscard]] qsg_atlas_rgba_cache_accounting_t qsg_atlas_rgba_cache_accounting(
    const Glyph_atlas_cache_stats& stats);

class Glyph_atlas_cache {
public:
    struct Entry {
        Glyph_atlas_slot slot;
    };
    struct Storage {
        Glyph_atlas_packer packer;
        std::map<Glyph_atlas_cache_key, Entry> entries;
        // One a page: page width x height x 4 bytes, rows of page width x 4, zero-filled.
        std::vector<QByteArray> pages;
    };

    // Padding 1, at most 4 pages.
    explicit Glyph_atlas_cache(QSize page_size);

    // False (nothing changed) when a side or max pages is below 1. Another geometry discards
    // every glyph.
    bool configure(QSize page_size, std::int32_t max_pages);
    // Another epoch discards every glyph.
    void set_epoch(std::uint64_t epoch);
    // Empties the atlas and its use counters; the epoch and invalidations stay.
    void reset();

    // Counts a lookup, and a hit when found.
    [[nodiscard]] const Entry* find(const Glyph_atlas_cache_key& key);
    // The stored slot; the tile is inserted first when the key is absent. The invalid slot when
    // there is no room.
    Glyph_atlas_slot insert_or_get(
        const Glyph_atlas_cache_key& key, const Glyph_rgba_tile& tile, QPoint offset);

    // The steps of insert_or_get.
    void detach_storage_for_write();
    void ensure_page_count(std::int32_t page_count);
    void copy_tile_to_slot(std::int32_t page, QRect rect, const Glyph_rgba_tile& tile);

    [[nodiscard]] Glyph_atlas_cache_stats stats() const;
    // One texture array layer, RGBA8; empty for a page that does not exist.
    [[nodiscard]] QByteArray page_bytes(std::int32_t page) const;

    [[nodiscard]] std::uint64_t epoch() const { return m_epoch; }
    [[nodiscard]] QSize page_size() const { return m_page_size; }
    [[nodiscard]] std::int32_t max_pages() const { return m_max_pages; }
    [[nodiscard]] std::int32_t padding() const { return m_storage->packer.padding(); }
    [[nodiscard]] std::size_t entry_count() const { return m_storage->entries.size(); }
    [[nodiscard]] const std::shared_ptr<Storage>& storage() const { return m_storage; }

private:
    void replace_storage();

    std::shared_ptr<Storage> m_storage;
    std::uint64_t m_epoch = 0;
    std::uint64_t m_invalidations = 0;
    std::uint64_t m_lookups = 0;
    std::uint64_t m_hits = 0;
    std::uint64_t m_inserts = 0;
    std::uint64_t m_insert_failures = 0;
    std::uint64_t m_page_bytes = 0;
    std::uint64_t m_resident_bytes = 0;
    std::uint64_t m_capacity_bytes = 0;
    std::uint64_t m_tile_bytes = 0;
    std::int32_t m_page_count = 0;
    std::int32_t m_max_pages = 4;
    QSize m_page_size;
};

} // namespace kzr_terminal::internal
