#pragma once

// Images the phone already holds, found again by the hash of their pixels: a placement names
// each slice of a frame by that hash, so cached images show without their pixels being sent
// again.

#include <QByteArray>
#include <QHash>
#include <QImage>

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

namespace corvantic::terminal_images {

inline constexpr qsizetype pixel_cache_entry_limit = 32768;
inline constexpr std::int64_t pixel_cache_byte_limit = 67108864;
inline constexpr int placement_row_limit = 32768;
inline constexpr int placement_column_limit = 4096;
inline constexpr qsizetype pixel_content_hash_bytes = 16;

// One placed slice, its image named by its pixels.
struct placement_row_t {
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t cell_width = 0;
    std::int32_t cell_height = 0;
    std::int64_t image_key = 0;
    QByteArray content_hash; // pixel_content_hash of the slice's image

    friend bool operator==(placement_row_t const&, placement_row_t const&) = default;
};

struct Placement {
    std::vector<placement_row_t> rows; // rows strictly increasing

    friend bool operator==(Placement const&, Placement const&) = default;
};

// XXH3-128 (seed 0), in its canonical big-endian form, of the width, height and format code
// (big-endian unsigned 32-bit each) followed by the image's bytes.
[[nodiscard]] QByteArray pixel_content_hash(QImage const& image);

namespace detail {

[[nodiscard]] inline bool is_ready(auto status)
{
    return static_cast<int>(status) == 0;
}

// The columns an image of `width` pixels covers from `column`; false past the grid's 4096.
[[nodiscard]] inline bool fits_columns(int width, int cell_width, int column)
{
    std::int64_t const span = (static_cast<std::int64_t>(width) + cell_width - 1) / cell_width;
    return span + column <= placement_column_limit;
}

} // namespace detail

// Images that may enter the cache: the record's own rules, under the largest grid.
template <typename Images> [[nodiscard]] bool placement_images_are_valid(Images const& images)
{
    if (images.version != 1 || !detail::is_ready(images.status)
        || images.slices.size() > pixel_cache_entry_limit)
        return false;
    std::int64_t previous_row = -1;
    std::int64_t total = 0;
    for (auto const& slice : images.slices) {
        QImage const& image = slice.image;
        if (slice.row <= previous_row || slice.row >= placement_row_limit || slice.column < 0
            || slice.cell_width < 1 || slice.cell_height < 1 || slice.image_key == 0
            || image.isNull() || image.format() != QImage::Format_RGBA8888_Premultiplied
            || image.bytesPerLine() != static_cast<qsizetype>(image.width()) * 4
            || image.height() > slice.cell_height
            || !detail::fits_columns(image.width(), slice.cell_width, slice.column))
            return false;
        total += image.sizeInBytes();
        if (total > pixel_cache_byte_limit)
            return false;
        previous_row = slice.row;
    }
    return true;
}

// Least recently used images go first once 32,768 entries or 64 MiB are reached. Images are
// shared QImage values, never copied pixel by pixel.
class Pixel_cache {
public:
    struct Entry {
        QImage image;
        std::list<QByteArray>::iterator position;
    };

    void reset()
    {
        m_entries.clear();
        m_recency.clear();
        m_bytes = 0;
    }

    template <typename Images> void add(Images const& images)
    {
        if (!placement_images_are_valid(images))
            return;
        for (auto const& slice : images.slices) {
            QByteArray key = pixel_content_hash(slice.image);
            if (auto const found = m_entries.find(key); found != m_entries.end()) {
                touch(found.value());
                continue;
            }
            std::int64_t const size = slice.image.sizeInBytes();
            while (!m_recency.empty()
                && (size > pixel_cache_byte_limit - m_bytes
                    || m_entries.size() >= pixel_cache_entry_limit))
                evict_oldest();
            m_recency.push_back(key);
            m_entries.insert(key, Entry { slice.image, std::prev(m_recency.end()) });
            m_bytes += size;
        }
    }

    // The slices of a placement whose images are cached. No value for a malformed row, a
    // cached image that does not fit its row, or a non-empty placement of which nothing is
    // cached.
    template <typename Images>
    [[nodiscard]] std::optional<Images> project(Placement const& placement, int row_limit)
    {
        Images result;
        result.version = 1;
        result.status = {};
        if (placement.rows.empty())
            return result;
        std::int64_t previous_row = -1;
        for (placement_row_t const& row : placement.rows) {
            if (row.row <= previous_row || row.row >= row_limit || row.column < 0
                || row.column >= placement_column_limit || row.cell_width < 1 || row.cell_height < 1
                || row.image_key == 0 || row.content_hash.size() != pixel_content_hash_bytes)
                return std::nullopt;
            previous_row = row.row;
            auto const found = m_entries.find(row.content_hash);
            if (found == m_entries.end())
                continue;
            QImage const& image = found.value().image;
            if (image.height() > row.cell_height
                || !detail::fits_columns(image.width(), row.cell_width, row.column))
                return std::nullopt;
            touch(found.value());
            typename decltype(result.slices)::value_type slice;
            slice.row = row.row;
            slice.column = row.column;
            slice.cell_width = row.cell_width;
            slice.cell_height = row.cell_height;
            slice.image_key = row.image_key;
            slice.image = image;
            result.slices.push_back(std::move(slice));
        }
        if (result.slices.isEmpty())
            return std::nullopt;
        return result;
    }

    [[nodiscard]] qsizetype size() const { return m_entries.size(); }
    [[nodiscard]] std::int64_t bytes() const { return m_bytes; }
    [[nodiscard]] bool contains(QByteArray const& content_hash) const
    {
        return m_entries.contains(content_hash);
    }

private:
    void touch(Entry& entry) { m_recency.splice(m_recency.end(), m_recency, entry.position); }

    void evict_oldest()
    {
        auto const found = m_entries.constFind(m_recency.front());
        m_bytes -= found.value().image.sizeInBytes();
        m_entries.erase(found);
        m_recency.pop_front();
    }

    QHash<QByteArray, Entry> m_entries;
    std::list<QByteArray> m_recency; // least recently used first
    std::int64_t m_bytes = 0;
};

} // namespace corvantic::terminal_images
