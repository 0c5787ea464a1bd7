/*
 * Packs glyph images of four bytes per pixel into fixed-size pages and remembers under a key where
 * each one landed. An insert looks the key up, checks the tile, lets the packer choose a
 * rectangle, grows the page arrays to match, copies the rows in and records the slot. Packer,
 * entries and page bytes sit together in one shared storage object, which is cloned before a write
 * while someone else still holds it. No glyph is evicted on its own: room comes back only when the
 * whole storage is replaced, by a new configuration, a new epoch or a reset.
 */
#include "kzr_terminal/internal/glyph_atlas_cache.h"

#include <cstring>
#include <limits>

namespace kzr_terminal::internal {

namespace {

constexpr std::int32_t k_padding = 1;
constexpr std::int32_t k_default_max_pages = 4;

std::int32_t saturated(std::size_t count)
{
    constexpr auto largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(count > largest ? largest : count);
}

std::uint64_t bytes_of_page(QSize size)
{
    return qsg_atlas_rgba_tile_byte_count(size);
}

} // namespace

std::int32_t glyph_coverage_lcd_order(Glyph_coverage_kind kind)
{
    switch (kind) {
    case Glyph_coverage_kind::lcd_rgb_mask:
        return 1;
    case Glyph_coverage_kind::lcd_bgr_mask:
        return 2;
    default:
        return 0;
    }
}

// Covers the same seven fields as operator<, so two keys are equal exactly when neither sorts
// before the other. A field added to one has to be added to the other.
bool Glyph_atlas_cache_key::operator==(const Glyph_atlas_cache_key& other) const
{
    return glyph_index == other.glyph_index && face_id == other.face_id
        && pixel_size == other.pixel_size && presentation == other.presentation
        && coverage_kind == other.coverage_kind && lcd_order == other.lcd_order
        && discriminator == other.discriminator;
}

bool Glyph_atlas_cache_key::operator<(const Glyph_atlas_cache_key& other) const
{
    if (glyph_index != other.glyph_index)
        return glyph_index < other.glyph_index;
    // One three-way comparison gives both answers, whether the faces differ and which comes first.
    // It is case sensitive to agree with the == above.
    if (const int order = QString::compare(face_id, other.face_id, Qt::CaseSensitive); order != 0)
        return order < 0;
    if (pixel_size != other.pixel_size)
        return pixel_size < other.pixel_size;
    if (presentation != other.presentation)
        return presentation < other.presentation;
    if (coverage_kind != other.coverage_kind)
        return coverage_kind < other.coverage_kind;
    if (lcd_order != other.lcd_order)
        return lcd_order < other.lcd_order;
    return discriminator < other.discriminator;
}

// One byte per pixel, so the stride may not be less than the width. The last row must be there
// with its full stride: a 10 x 4 tile with stride 12 needs 48 bytes.
bool Glyph_coverage_tile::is_valid() const
{
    return size.width() >= 1 && size.height() >= 1 && stride >= size.width()
        && static_cast<std::int64_t>(pixels.size())
        >= static_cast<std::int64_t>(stride) * size.height();
}

// Four bytes per pixel here: a tile 10 wide needs a stride of at least 40. Kinds that do not say
// how the bytes are to be read are refused, whatever their size.
bool Glyph_rgba_tile::is_valid() const
{
    if (coverage_kind == Glyph_coverage_kind::unknown
        || coverage_kind == Glyph_coverage_kind::ambiguous
        || coverage_kind == Glyph_coverage_kind::unsupported)
        return false;
    return size.width() >= 1 && size.height() >= 1
        && static_cast<std::int64_t>(stride) >= 4 * static_cast<std::int64_t>(size.width())
        && static_cast<std::int64_t>(pixels.size())
        >= static_cast<std::int64_t>(stride) * size.height();
}

std::uint64_t qsg_atlas_rgba_tile_byte_count(QSize size)
{
    if (size.width() < 1 || size.height() < 1)
        return 0;
    // Widened before multiplying, so a large page does not overflow int. A 1024 x 1024 page gives
    // 4194304.
    return static_cast<std::uint64_t>(size.width()) * static_cast<std::uint64_t>(size.height()) * 4;
}

// Negative padding becomes 0 and a page limit below 1 becomes 1, so the packer can open at least
// one page.
Glyph_atlas_packer::Glyph_atlas_packer(
    QSize page_size, std::int32_t padding, std::int32_t max_pages)
    : m_page_size(page_size)
    , m_padding(padding < 0 ? 0 : padding)
    , m_max_pages(max_pages < 2 ? 1 : max_pages)
{
}

// First fit: the pages are tried in order and a new one is opened only when none has room. With
// padding 1 a 10 x 20 glyph takes up 12 x 22.
std::optional<Glyph_atlas_slot> Glyph_atlas_packer::pack(QSize size)
{
    if (size.width() < 1 || size.height() < 1 || m_page_size.width() < 1
        || m_page_size.height() < 1)
        return std::nullopt;
    const std::int64_t padded_width =
        std::int64_t { size.width() } + 2 * std::int64_t { m_padding };
    const std::int64_t padded_height =
        std::int64_t { size.height() } + 2 * std::int64_t { m_padding };
    // Tested before a page is opened. What passes fits an empty page, so the last call below
    // succeeds, and an oversized glyph cannot use up pages.
    if (padded_width > m_page_size.width() || padded_height > m_page_size.height())
        return std::nullopt;
    const QSize padded(static_cast<int>(padded_width), static_cast<int>(padded_height));
    for (std::size_t page = 0; page < m_pages.size(); ++page) {
        if (std::optional<Glyph_atlas_slot> slot =
                pack_in_page(static_cast<std::int32_t>(page), padded, size))
            return slot;
    }
    if (page_count() >= m_max_pages)
        return std::nullopt;
    m_pages.emplace_back();
    return pack_in_page(static_cast<std::int32_t>(m_pages.size() - 1), padded, size);
}

std::optional<Glyph_atlas_slot> Glyph_atlas_packer::pack_in_page(
    std::int32_t page, QSize padded, QSize size)
{
    if (page < 0 || static_cast<std::size_t>(page) >= m_pages.size())
        return std::nullopt;
    Page& target = m_pages[static_cast<std::size_t>(page)];
    // The slot names only the image, without its padding: a glyph placed at x 12 on the shelf at y
    // 0, with padding 1, has its top left pixel at (13, 1).
    const auto place = [&](std::int32_t x, std::int32_t y) {
        Glyph_atlas_slot slot;
        slot.page = page;
        slot.rect = QRect(x + m_padding, y + m_padding, size.width(), size.height());
        return slot;
    };
    // A shelf keeps the height of the glyph that opened it. Later glyphs of that height or less
    // line up to its right, and the space above or below a shorter one stays unused.
    for (Shelf& shelf : target.shelves) {
        if (shelf.height >= padded.height()
            && std::int64_t { shelf.used_width } + padded.width() <= m_page_size.width()) {
            const std::int32_t x = shelf.used_width;
            shelf.used_width += padded.width();
            return place(x, shelf.y);
        }
    }
    if (std::int64_t { target.used_height } + padded.height() > m_page_size.height())
        return std::nullopt;
    // The opening glyph's width is counted at once, so the next glyph on this shelf starts beside
    // it.
    const Shelf shelf { target.used_height, padded.height(), padded.width() };
    target.shelves.push_back(shelf);
    target.used_height += padded.height();
    return place(0, shelf.y);
}

std::int32_t Glyph_atlas_packer::page_count() const
{
    return saturated(m_pages.size());
}

qsg_atlas_rgba_cache_accounting_t qsg_atlas_rgba_cache_accounting(
    const Glyph_atlas_cache_stats& stats)
{
    return { stats.page_bytes, stats.resident_bytes, stats.capacity_bytes, stats.tile_bytes };
}

// The page size is not checked here. With an empty size the byte figures are 0 and the packer
// refuses each glyph until configure gives a usable size.
Glyph_atlas_cache::Glyph_atlas_cache(QSize page_size)
    : m_storage(std::make_shared<Storage>(
          Storage { Glyph_atlas_packer(page_size, k_padding, k_default_max_pages), {}, {} }))
    , m_page_bytes(bytes_of_page(page_size))
    , m_capacity_bytes(bytes_of_page(page_size) * k_default_max_pages)
    , m_max_pages(k_default_max_pages)
    , m_page_size(page_size)
{
}

// Makes a new object instead of clearing the old one, so another holder of the storage keeps its
// entries and pages unchanged.
void Glyph_atlas_cache::replace_storage()
{
    m_storage = std::make_shared<Storage>(
        Storage { Glyph_atlas_packer(m_page_size, k_padding, m_max_pages), {}, {} });
    m_page_count = 0;
    m_resident_bytes = 0;
    m_tile_bytes = 0;
}

// Returns false and changes nothing for a size or limit below 1. Asking for the present
// configuration keeps the stored glyphs; a different one drops them all.
bool Glyph_atlas_cache::configure(QSize page_size, std::int32_t max_pages)
{
    if (page_size.width() < 1 || page_size.height() < 1 || max_pages < 1)
        return false;
    if (page_size == m_page_size && max_pages == m_storage->packer.max_pages())
        return true;
    // Counted only when there was something to lose, so configuring an unused cache is no
    // invalidation.
    if (!m_storage->entries.empty() || !m_storage->pages.empty()
        || m_storage->packer.page_count() > 0)
        ++m_invalidations;
    m_page_size = page_size;
    m_max_pages = max_pages;
    m_page_bytes = bytes_of_page(page_size);
    m_capacity_bytes = m_page_bytes * static_cast<std::uint64_t>(max_pages);
    // Must follow the assignments above, since the new packer is built from the page size and
    // limit members.
    replace_storage();
    return true;
}

// Leaving epoch 0 with no entries is a first use and is not counted as an invalidation. Slots
// handed out before a change must not be used with the new storage.
void Glyph_atlas_cache::set_epoch(std::uint64_t epoch)
{
    if (epoch == m_epoch)
        return;
    if (m_epoch != 0 || !m_storage->entries.empty())
        ++m_invalidations;
    m_epoch = epoch;
    replace_storage();
}

// Epoch, invalidation count and page configuration survive; the stored glyphs and the lookup and
// insert counters do not.
void Glyph_atlas_cache::reset()
{
    replace_storage();
    m_lookups = 0;
    m_hits = 0;
    m_inserts = 0;
    m_insert_failures = 0;
}

// The pointer leads into the current storage, so read it before the next insert or storage change.
// Only this lookup is counted, not the one in insert_or_get.
const Glyph_atlas_cache::Entry* Glyph_atlas_cache::find(const Glyph_atlas_cache_key& key)
{
    ++m_lookups;
    const auto found = m_storage->entries.find(key);
    if (found == m_storage->entries.end())
        return nullptr;
    ++m_hits;
    return &found->second;
}

// Has to run before the packer is touched, not just before the bytes are, because the shelves and
// entries are shared as well.
void Glyph_atlas_cache::detach_storage_for_write()
{
    // Page byte arrays stay implicitly shared until a tile is written into them.
    if (m_storage.use_count() > 1)
        m_storage = std::make_shared<Storage>(*m_storage);
}

// Only adds pages. They start as zeros, which leaves padding and unused pixels transparent.
void Glyph_atlas_cache::ensure_page_count(std::int32_t page_count)
{
    const qsizetype bytes = static_cast<qsizetype>(m_page_bytes);
    while (static_cast<std::int64_t>(m_storage->pages.size()) < page_count)
        m_storage->pages.emplace_back(bytes, '\0');
}

void Glyph_atlas_cache::copy_tile_to_slot(
    std::int32_t page, QRect rect, const Glyph_rgba_tile& tile)
{
    if (page < 0 || static_cast<std::size_t>(page) >= m_storage->pages.size())
        return;
    QByteArray& bytes = m_storage->pages[static_cast<std::size_t>(page)];
    const std::int64_t page_width = m_page_size.width();
    const std::int64_t row_bytes = std::int64_t { rect.width() } * 4;
    // Fetched once, outside the loop: this call separates the page from other arrays that share
    // its bytes, and the writes below rely on that.
    char* destination = bytes.data();
    for (std::int32_t i = 0; i < rect.height(); ++i) {
        // With a page 256 wide and a slot at (13, 1), the first row starts at (1 * 256 + 13) * 4 =
        // 1076. The source advances by its own stride, so bytes beyond the row width are skipped.
        const std::int64_t at = ((std::int64_t { rect.top() } + i) * page_width + rect.left()) * 4;
        std::memcpy(destination + at, tile.pixels.constData() + std::int64_t { i } * tile.stride,
            static_cast<std::size_t>(row_bytes));
    }
}

// A known key returns its old slot, even if the tile or offset differs from the first time.
// Failures return a default slot and leave the key unknown, so a later call tries again.
Glyph_atlas_slot Glyph_atlas_cache::insert_or_get(
    const Glyph_atlas_cache_key& key, const Glyph_rgba_tile& tile, QPoint offset)
{
    if (const auto found = m_storage->entries.find(key); found != m_storage->entries.end())
        return found->second.slot;
    // A tile without the bytes its size and stride promise is refused before it takes room.
    if (!tile.is_valid()) {
        ++m_insert_failures;
        return {};
    }
    detach_storage_for_write();
    std::optional<Glyph_atlas_slot> packed = m_storage->packer.pack(tile.size);
    if (!packed) {
        ++m_insert_failures;
        return {};
    }
    // The packer may just have opened a page, and copy_tile_to_slot silently does nothing for a
    // page without an array.
    ensure_page_count(m_storage->packer.page_count());
    Glyph_atlas_slot slot = *packed;
    slot.offset = offset;
    slot.coverage_kind = tile.coverage_kind;
    slot.lcd_order = tile.lcd_order;
    copy_tile_to_slot(slot.page, slot.rect, tile);
    m_storage->entries.emplace(key, Entry { slot });
    m_page_count = m_storage->packer.page_count();
    ++m_inserts;
    m_resident_bytes = m_page_bytes * static_cast<std::uint64_t>(m_page_count);
    // Counts the image alone, without padding, while the resident figure above counts whole pages.
    m_tile_bytes += qsg_atlas_rgba_tile_byte_count(tile.size);
    return slot;
}

Glyph_atlas_cache_stats Glyph_atlas_cache::stats() const
{
    Glyph_atlas_cache_stats stats;
    stats.epoch = m_epoch;
    stats.invalidations = m_invalidations;
    stats.lookups = m_lookups;
    stats.hits = m_hits;
    stats.inserts = m_inserts;
    stats.insert_failures = m_insert_failures;
    stats.page_size = m_page_size;
    stats.page_bytes = bytes_of_page(m_page_size);
    stats.page_count = m_storage->packer.page_count();
    stats.max_pages = m_storage->packer.max_pages();
    stats.resident_bytes = stats.page_bytes * static_cast<std::uint64_t>(stats.page_count);
    stats.capacity_bytes = stats.page_bytes * static_cast<std::uint64_t>(stats.max_pages);
    stats.tile_bytes = m_tile_bytes;
    return stats;
}

// The array returned shares its bytes with the page until the next write there, and then keeps the
// old contents.
QByteArray Glyph_atlas_cache::page_bytes(std::int32_t page) const
{
    if (page < 0 || static_cast<std::size_t>(page) >= m_storage->pages.size())
        return {};
    return m_storage->pages[static_cast<std::size_t>(page)];
}

} // namespace kzr_terminal::internal
