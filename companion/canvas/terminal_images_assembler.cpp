/*
 * Collects the bytes of one named record and decides which images can be shown at each moment.
 * expect() fixes the identity and token, accept() appends matching chunks, and images() decodes a
 * finished record on first demand, so that call changes state and is more than a getter. Until the
 * record is whole, images() falls back on the pixel cache and on images carried over from the
 * record before. A failed transfer stays failed until reset() or until expect() names another
 * record.
 */
#include "companion/canvas/terminal_images_assembler.h"

#include "companion/canvas/terminal_images_record.h"

#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Row limit for images that are being kept, not shown: carrying them over or decoding them for a
// placement must not depend on the height of the frame at hand.
constexpr int largest_grid_rows = 32768;

// An integral, finite, non-negative number up to `maximum`; -1 otherwise.
qint64 chunk_number(QJsonValue const& value, qint64 maximum)
{
    // A numeric string such as "3" is refused, not converted.
    if (!value.isDouble())
        return -1;
    double const n = value.toDouble();
    // Range and integrality are tested on the double, before the cast: 2.5 truncates to 2, differs
    // and gives -1. The callers' own checks then reject -1.
    if (!std::isfinite(n) || std::trunc(n) != n || n < 0 || n > static_cast<double>(maximum))
        return -1;
    return static_cast<qint64>(n);
}

Terminal_images failed_images()
{
    Terminal_images images;
    images.version = 1;
    images.status = Terminal_images_status::failed;
    return images;
}

// Each projected slice replaces or joins the carried slice of its row.
Terminal_images merged(Terminal_images carried, Terminal_images const& projection)
{
    // The carried slices must be sorted by row, and stay so: rows 2 and 5 merged with projected
    // rows 5 and 7 give 2, the new 5, and 7. The search runs afresh for each slice because an
    // insertion invalidates iterators.
    for (Terminal_image_slice const& slice : projection.slices) {
        auto const at = std::lower_bound(carried.slices.begin(), carried.slices.end(), slice.row,
            [](Terminal_image_slice const& held, std::int32_t row) { return held.row < row; });
        if (at != carried.slices.end() && at->row == slice.row)
            *at = slice;
        else
            carried.slices.insert(at, slice);
    }
    return carried;
}

} // namespace

void Terminal_images_assembler::reset()
{
    m_session_id.clear();
    m_generation = 0;
    m_runtime_generation = 0;
    m_surface_id = 0;
    m_token.clear();
    m_received = QByteArray();
    m_chunks_received = 0;
    m_chunk_count = 0;
    m_transfer_failed = false;
    m_decoded.reset();
    m_previous.reset();
    m_continuity_key.clear();
    m_placement.reset();
    m_pixel_cache.reset();
    m_pixels_cached = false;
}

void Terminal_images_assembler::expect(QString const& session_id, quint64 generation,
    quint64 runtime_generation, quint64 surface_id, QString const& token,
    QByteArray const& continuity_key, std::optional<terminal_images::Placement> const& placement)
{
    bool const same_identity = session_id == m_session_id && generation == m_generation
        && runtime_generation == m_runtime_generation && surface_id == m_surface_id;
    // The frame changed but its record did not, so chunks already taken are kept. Images carried
    // under another continuity key no longer belong to it and are dropped.
    if (same_identity && token == m_token) {
        if (continuity_key != m_continuity_key)
            m_previous.reset();
        m_continuity_key = continuity_key;
        m_placement = placement;
        return;
    }
    if (same_identity) {
        // Must run before the fields below are overwritten: it works from the old record and
        // placement, and may decode a record that is complete but was not shown yet. If the old
        // transfer was still under way, its own carried images can pass on to the next one.
        std::optional<Terminal_images> carried = images(largest_grid_rows);
        bool const continuous = !m_transfer_failed && !continuity_key.isEmpty()
            && continuity_key == m_continuity_key && carried
            && carried->status == Terminal_images_status::ready && !carried->slices.isEmpty();
        m_previous = continuous ? std::move(carried) : std::nullopt;
    } else {
        // Another session, generation or surface shares nothing with the old one, so cached pixels
        // go too; with the same identity they outlive the record.
        m_previous.reset();
        m_pixel_cache.reset();
    }
    m_chunk_count = 0;
    m_transfer_failed = false;
    m_decoded.reset();
    m_pixels_cached = false;
    m_continuity_key = continuity_key;
    m_placement = placement;
    m_session_id = session_id;
    m_generation = generation;
    m_runtime_generation = runtime_generation;
    m_surface_id = surface_id;
    m_token = token;
    m_received = QByteArray();
    m_chunks_received = 0;
}

bool Terminal_images_assembler::accept(QJsonObject const& header, QByteArray const& bytes)
{
    // Chunks of another transfer, or arriving after the end, are ignored without harming the
    // current one; only a matching chunk that breaks a rule fails it.
    if (m_token.isEmpty())
        return false;
    if (header.value("session_id"_L1).toString() != m_session_id
        || header.value("generation"_L1).toString() != QString::number(m_generation)
        || header.value("runtime_generation"_L1).toString() != QString::number(m_runtime_generation)
        || header.value("surface_id"_L1).toString() != QString::number(m_surface_id)
        || header.value("token"_L1).toString() != m_token || m_transfer_failed || complete())
        return false;

    qint64 const index =
        chunk_number(header.value("chunk_index"_L1), terminal_images_chunk_limit - 1);
    qint64 const count = chunk_number(header.value("chunk_count"_L1), terminal_images_chunk_limit);
    // Only the last chunk may be shorter than the full chunk size.
    bool const last = index == count - 1;
    // Chunks must come strictly in order: with 3 taken only index 3 is accepted, so a repeated or
    // skipped chunk fails the transfer. The count may not change after the first chunk.
    bool const valid = header.size() == 8 && chunk_number(header.value("version"_L1), 2) == 2
        && index >= 0 && count > 0 && index == m_chunks_received
        && (m_chunk_count == 0 || count == m_chunk_count) && index < count && !bytes.isEmpty()
        && bytes.size() <= terminal_images_chunk_bytes
        && (last || bytes.size() == terminal_images_chunk_bytes)
        && m_received.size() + bytes.size() <= terminal_images_record_limit;
    if (!valid) {
        fail();
        return true;
    }

    // Reserves once, on the first chunk. The cap matters at the top of the range: 2085 chunks of
    // 32768 bytes make 68321280, more than the record limit.
    if (m_chunk_count == 0 && count > 1)
        m_received.reserve(
            std::min<qint64>(count * terminal_images_chunk_bytes, terminal_images_record_limit));
    m_chunk_count = static_cast<std::int32_t>(count);
    m_received.append(bytes);
    ++m_chunks_received;
    if (m_chunks_received < m_chunk_count)
        return false;
    if (terminal_images_token(m_received) != m_token)
        fail();
    return true;
}

std::optional<Terminal_images> Terminal_images_assembler::images(int row_limit)
{
    // Tested before complete(), which also holds when every chunk came but the token differed.
    if (m_transfer_failed) {
        m_previous.reset();
        m_pixel_cache.reset();
        return failed_images();
    }
    if (complete()) {
        // Decoded once; the raw bytes and the carried images are then released, as the new record
        // replaces them.
        if (!m_decoded) {
            m_decoded =
                decode_terminal_images(m_received, m_placement ? largest_grid_rows : row_limit);
            m_received = QByteArray();
            m_previous.reset();
        }
        if (m_placement && m_decoded->status == Terminal_images_status::ready) {
            // The record's pixels enter the cache once, however often its images are asked for.
            if (!m_pixels_cached) {
                m_pixel_cache.add(*m_decoded);
                m_pixels_cached = true;
            }
            return m_pixel_cache.project<Terminal_images>(*m_placement, row_limit);
        }
        // The kept decode may come from a call with a higher limit. Rows increase, so checking the
        // last slice covers them all.
        if (!m_decoded->slices.isEmpty() && m_decoded->slices.constLast().row >= row_limit)
            return failed_images();
        return m_decoded;
    }
    if (m_placement) {
        std::optional<Terminal_images> projection =
            m_pixel_cache.project<Terminal_images>(*m_placement, row_limit);
        if (projection) {
            if (m_previous && !projection->slices.isEmpty())
                return merged(*m_previous, *projection);
            return projection;
        }
    }
    return m_previous;
}

bool Terminal_images_assembler::complete() const
{
    // Without the zero test a transfer with no chunk yet would count as complete, 0 of 0.
    return m_chunk_count != 0 && m_chunks_received == m_chunk_count;
}

void Terminal_images_assembler::fail()
{
    m_received = QByteArray();
    m_transfer_failed = true;
}

} // namespace corvantic::companion
