#pragma once

// Draws text batches through Qt's RHI on the thread that owns the QRhi: queue batches with a draw
// state during the frame, prepare into the frame's update batch before the pass, record the draws
// inside it. Plain draws take the median-of-three shader; any style takes the styled one.

#include "kzr/msdf_text/lcd_subpixel_order.h"
#include "kzr/msdf_text/rhi/baked_font.h"
#include "kzr/msdf_text/rhi/text_batch.h"
#include "kzr/msdf_text/rhi/text_result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class QRhi;
class QRhiCommandBuffer;
class QRhiRenderTarget;
class QRhiResourceUpdateBatch;

namespace kzr::msdf_text::rhi {

using matrix4_t = std::array<float, 16>;
using color4_t = std::array<float, 4>;

// None of them owned.
struct frame_t {
    QRhi* rhi = nullptr;
    QRhiCommandBuffer* command_buffer = nullptr;
    QRhiRenderTarget* render_target = nullptr;
    QRhiResourceUpdateBatch* updates = nullptr;
};

// Render-target pixels, handed to the scissor unchanged.
struct clip_rect_t {
    bool enabled = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct lcd_style_t {
    std::uint32_t version = 1;
    lcd::Resolved_lcd_subpixel_order subpixel_order = lcd::Resolved_lcd_subpixel_order::NONE;
    // The opaque colour the text is drawn on.
    color4_t background { 0.0f, 0.0f, 0.0f, 1.0f };
};

struct glow_style_t {
    std::uint32_t version = 1;
    color4_t color { 0.0f, 0.0f, 0.0f, 1.0f };
    // Screen pixels.
    float radius = 0.0f;
};

struct sdf_mask_t {
    std::uint32_t version = 1;
};

// Draws every glow pass of a recorded range before its texts.
struct grouped_shadows_t {
    std::uint32_t version = 1;
};

inline constexpr matrix4_t k_identity_transform { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };

struct draw_state_t {
    // Column-major, as QMatrix4x4 data: vertex pixels to clip space.
    matrix4_t transform = k_identity_transform;
    // Straight alpha.
    color4_t color { 1.0f, 1.0f, 1.0f, 1.0f };
    clip_rect_t clip;
    std::optional<lcd_style_t> lcd;
    std::optional<glow_style_t> glow;
    std::optional<sdf_mask_t> sdf_mask;
};

struct text_renderer_diagnostics_t {
    std::uint64_t resource_releases = 0;
    std::uint64_t base_pipeline_builds = 0;
    std::uint64_t styled_pipeline_builds = 0;
    std::uint64_t atlas_uploads = 0;
    std::uint64_t buffer_updates = 0;
    std::uint64_t base_vertex_capacity = 0;
    std::uint64_t base_index_capacity = 0;
    std::uint64_t base_uniform_capacity = 0;
    std::uint64_t styled_vertex_capacity = 0;
    std::uint64_t styled_index_capacity = 0;
    std::uint64_t styled_uniform_capacity = 0;
    std::uint64_t queued_draws = 0;
    std::uint64_t queued_indices = 0;
    std::uint64_t draws_recorded = 0;
    std::uint64_t pipeline_binds = 0;
};

// The clip-space correction times a y-down orthographic projection of the target's pixels; the
// identity without a QRhi or a render target. Styled draws must use exactly this.
[[nodiscard]] matrix4_t pixel_ortho_transform(const frame_t& frame);

class Text_renderer {
public:
    Text_renderer();
    ~Text_renderer();
    Text_renderer(const Text_renderer&) = delete;
    Text_renderer& operator=(const Text_renderer&) = delete;

    // Takes effect from the next frame once this frame has queued text.
    void set_font(std::shared_ptr<const Font_snapshot> snapshot);
    [[nodiscard]] std::shared_ptr<const Font_snapshot> font() const;

    void begin_frame();
    text_result_t queue(const Text_batch& batch, const draw_state_t& state);
    text_result_t prepare(const frame_t& frame);
    // Continues where the last call of the frame stopped, up to count draws in all.
    text_result_t record_draws(const frame_t& frame, std::size_t count,
        const std::optional<grouped_shadows_t>& shadows = std::nullopt);
    // All queued draws, then reset_frame() whatever the result.
    text_result_t record(const frame_t& frame);
    [[nodiscard]] std::size_t queued_draw_count() const;
    // As begin_frame(), keeping the frame's counters.
    void reset_frame();
    // For a lost or changed graphics device.
    void release_resources();
    [[nodiscard]] text_renderer_diagnostics_t diagnostics() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kzr::msdf_text::rhi
