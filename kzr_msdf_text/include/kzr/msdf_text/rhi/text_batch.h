#pragma once

// The quads of text runs laid out against one font snapshot, ready for the renderer; with a
// screen rectangle per glyph vertex for the styled shader when asked. Every failure leaves the
// batch as it was: checks come before changes, reservations before appends.

#include "kzr/msdf_text/rhi/baked_font.h"
#include "kzr/msdf_text/text_metrics.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kzr::msdf_text::rhi {

// One glyph quad's screen rectangle: its smallest x and y and its extent.
struct glyph_frame_t {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;

    friend bool operator==(const glyph_frame_t&, const glyph_frame_t&) = default;
};

struct glyph_frames_t {
    std::uint32_t version = 1;
};

// Always: every index is below the vertex count; with frames enabled there is one frame per
// vertex; all geometry belongs to one snapshot identity. The state is read through accessors so
// that only the operations below can change it.
class Text_batch {
public:
    // Before the first geometry only; clear() turns frames off again.
    text_result_t enable_glyph_frames(const glyph_frames_t& frames);
    // Lays out UTF-8 text with its pen starting at x on the baseline y. An empty text still
    // binds the batch to the snapshot.
    text_result_t append_run(
        const Font_snapshot& snapshot, std::string_view text, float x, float y);
    // Ready-made geometry; indices count from the first of these vertices.
    text_result_t append_quads(const Font_snapshot& snapshot,
        std::span<const text_vertex_t> vertices, std::span<const std::uint32_t> indices,
        std::span<const glyph_frame_t> frames);
    [[nodiscard]] text_result_t validate_font(const Font_snapshot& snapshot) const;
    // Back to the start state, keeping capacity.
    void clear();

    [[nodiscard]] const std::vector<text_vertex_t>& vertices() const { return m_vertices; }
    [[nodiscard]] const std::vector<std::uint32_t>& indices() const { return m_indices; }
    [[nodiscard]] const std::vector<glyph_frame_t>& frames() const { return m_frames; }
    [[nodiscard]] const font_identity_t& font_identity() const { return m_font_identity; }
    [[nodiscard]] bool has_font() const { return m_has_font; }
    [[nodiscard]] bool glyph_frames_enabled() const { return m_glyph_frames_enabled; }

private:
    std::vector<text_vertex_t> m_vertices;
    std::vector<std::uint32_t> m_indices;
    std::vector<glyph_frame_t> m_frames;
    font_identity_t m_font_identity {};
    bool m_has_font = false;
    bool m_glyph_frames_enabled = false;
};

} // namespace kzr::msdf_text::rhi
