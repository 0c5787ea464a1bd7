/*
 * Collects glyph quads laid out with one font as vertices and indices, with an optional frame
 * rectangle per vertex. append_run lays out text through append_text_quads, while append_quads
 * takes ready-made geometry and checks it first; both store the font identity that later appends
 * must match. An append that returns an error leaves the batch's contents as they were. Glyph
 * frames have to be enabled while the batch is empty, and clear turns them off again.
 */
#include "kzr/msdf_text/rhi/text_batch.h"

#include "kzr/msdf_text/detail/reserve_for_append.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace kzr::msdf_text::rhi {

namespace {

// At this count the highest index is 4294967294, which still fits in 32 bits.
constexpr std::uint64_t k_largest_vertex_count = 4294967295u;

text_result_t failure(text_error_t code, std::string_view message)
{
    return make_text_result(code, message);
}

// The rectangle of four vertex positions.
glyph_frame_t frame_of(const text_vertex_t* quad)
{
    // The corners may come in any order, since min and max run over all four.
    float min_x = quad[0].position[0];
    float min_y = quad[0].position[1];
    float max_x = min_x;
    float max_y = min_y;
    for (int i = 1; i < 4; ++i) {
        min_x = std::min(min_x, quad[i].position[0]);
        min_y = std::min(min_y, quad[i].position[1]);
        max_x = std::max(max_x, quad[i].position[0]);
        max_y = std::max(max_y, quad[i].position[1]);
    }
    return { min_x, min_y, max_x - min_x, max_y - min_y };
}

// Wants each group of four vertices to carry four equal frames that match the rectangle frame_of
// computes from their positions. The comparison is exact, so a supplied frame has to be computed
// in float as min and max - min, the way append_run stores it.
bool framed_quads_match(
    std::span<const text_vertex_t> vertices, std::span<const glyph_frame_t> frames)
{
    if (vertices.size() % 4 != 0)
        return false;
    for (std::size_t base = 0; base < vertices.size(); base += 4) {
        // frames is indexed in step with vertices, so the caller must have checked that the two
        // sizes agree.
        const glyph_frame_t& frame = frames[base];
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(frames[base + i] == frame) || !std::isfinite(vertices[base + i].position[0])
                || !std::isfinite(vertices[base + i].position[1])) {
                return false;
            }
        }
        // Finite positions do not guarantee a finite size, because max - min can overflow.
        if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width)
            || !std::isfinite(frame.height) || !(frame.width > 0.0f) || !(frame.height > 0.0f)) {
            return false;
        }
        if (!(frame_of(&vertices[base]) == frame))
            return false;
    }
    return true;
}

} // namespace

text_result_t Text_batch::enable_glyph_frames(const glyph_frames_t& frames)
{
    if (frames.version != 1) {
        return failure(text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested glyph-frame version");
    }
    // Vertices already present would have no frames, while the rest of the class relies on one
    // frame per vertex.
    if (!m_vertices.empty()) {
        return failure(text_error_t::INVALID_ARGUMENT,
            "glyph frames are enabled on an empty batch, not part-way through one");
    }
    m_glyph_frames_enabled = true;
    return {};
}

// A batch without a font accepts any snapshot; the identity is stored once an append succeeds.
text_result_t Text_batch::validate_font(const Font_snapshot& snapshot) const
{
    if (m_has_font && m_font_identity != snapshot.identity)
        return failure(
            text_error_t::INVALID_ARGUMENT, "a text batch holds geometry from one font only");
    return {};
}

text_result_t Text_batch::append_run(
    const Font_snapshot& snapshot, std::string_view text, float x, float y)
{
    if (text_result_t check = validate_font(snapshot); !check.ok())
        return check;
    // The old sizes are noted first, because append_text_quads can throw with some quads already
    // written.
    const std::size_t vertex_count = m_vertices.size();
    const std::size_t index_count = m_indices.size();
    const auto roll_back = [&] {
        m_vertices.resize(vertex_count);
        m_indices.resize(index_count);
    };
    try {
        append_text_quads(
            snapshot.font->build.atlas, snapshot.pixel_height, text, x, y, m_vertices, &m_indices);
    } catch (const std::length_error&) {
        roll_back();
        return failure(text_error_t::CAPACITY_EXCEEDED,
            "text run exceeds the addressable index range of one batch");
    } catch (const std::bad_alloc&) {
        roll_back();
        return failure(text_error_t::ALLOCATION_FAILED, "text run geometry could not be allocated");
    }
    if (m_glyph_frames_enabled) {
        try {
            // m_vertices has grown and m_frames has not, so the difference is the number of frames
            // to add.
            detail::reserve_for_append(m_frames, m_vertices.size() - m_frames.size());
        } catch (const std::exception&) {
            roll_back();
            m_frames.resize(vertex_count);
            return failure(text_error_t::ALLOCATION_FAILED,
                "text run frame rectangles could not be allocated");
        }
        // The rectangle is stored four times, so that frames and vertices share one index.
        for (std::size_t base = vertex_count; base + 4 <= m_vertices.size(); base += 4) {
            const glyph_frame_t frame = frame_of(&m_vertices[base]);
            m_frames.insert(m_frames.end(), 4, frame);
        }
    }
    // Reached even if the text produced no quads, so an empty run also ties the batch to this
    // font.
    m_font_identity = snapshot.identity;
    m_has_font = true;
    return {};
}

// Checks the input before touching the batch, then makes room in all three arrays before the first
// insert, so that running out of memory cannot leave vertices without their indices or frames.
text_result_t Text_batch::append_quads(const Font_snapshot& snapshot,
    std::span<const text_vertex_t> vertices, std::span<const std::uint32_t> indices,
    std::span<const glyph_frame_t> frames)
{
    if (m_glyph_frames_enabled && frames.size() != vertices.size()) {
        return failure(text_error_t::INVALID_ARGUMENT,
            "a batch with glyph frames needs one frame rectangle per vertex");
    }
    if (!m_glyph_frames_enabled && !frames.empty()) {
        return failure(text_error_t::INVALID_ARGUMENT,
            "a batch without glyph frames takes no frame rectangles");
    }
    // Empty input returns before the font check and does not tie the batch to a font.
    if (vertices.empty() && indices.empty())
        return {};
    if (indices.size() % 3 != 0)
        return failure(
            text_error_t::INVALID_ARGUMENT, "text quad indices must form whole triangles");
    // The first test keeps the subtraction in the second from wrapping.
    if (m_vertices.size() > k_largest_vertex_count
        || vertices.size() > k_largest_vertex_count - m_vertices.size()) {
        return failure(text_error_t::CAPACITY_EXCEEDED,
            "text quads exceed the addressable index range of one batch");
    }
    for (const std::uint32_t index : indices) {
        if (index >= vertices.size()) {
            return failure(text_error_t::INVALID_ARGUMENT,
                "a text quad index addresses a vertex that was not supplied");
        }
    }
    if (m_glyph_frames_enabled) {
        if (!framed_quads_match(vertices, frames)) {
            return failure(text_error_t::INVALID_ARGUMENT,
                "glyph frames must be finite positive per-quad bounds matching their vertices");
        }
        // Dividing by 4 gives the quad number: indices 4, 6, 7 lie in quad 1, while 3, 4, 5
        // straddle quads 0 and 1.
        for (std::size_t t = 0; t < indices.size(); t += 3) {
            if (indices[t] / 4 != indices[t + 1] / 4 || indices[t] / 4 != indices[t + 2] / 4) {
                return failure(text_error_t::INVALID_ARGUMENT,
                    "a framed glyph triangle must stay inside one four-vertex group");
            }
        }
    }
    if (text_result_t check = validate_font(snapshot); !check.ok())
        return check;
    try {
        detail::reserve_for_append(m_vertices, vertices.size());
        detail::reserve_for_append(m_indices, indices.size());
        detail::reserve_for_append(m_frames, frames.size());
    } catch (const std::length_error&) {
        return failure(text_error_t::CAPACITY_EXCEEDED,
            "text quad geometry exceeds the capacity of one batch");
    } catch (const std::bad_alloc&) {
        return failure(
            text_error_t::ALLOCATION_FAILED, "text quad geometry could not be allocated");
    }
    // Supplied indices count from the first supplied vertex. With 8 vertices already held, index 2
    // is stored as 10.
    const auto base = static_cast<std::uint32_t>(m_vertices.size());
    m_vertices.insert(m_vertices.end(), vertices.begin(), vertices.end());
    m_frames.insert(m_frames.end(), frames.begin(), frames.end());
    for (const std::uint32_t index : indices)
        m_indices.push_back(base + index);
    m_font_identity = snapshot.identity;
    m_has_font = true;
    return {};
}

void Text_batch::clear()
{
    m_vertices.clear();
    m_indices.clear();
    m_frames.clear();
    // m_font_identity keeps its old value, which validate_font ignores while this flag is false.
    m_has_font = false;
    m_glyph_frames_enabled = false;
}

} // namespace kzr::msdf_text::rhi
