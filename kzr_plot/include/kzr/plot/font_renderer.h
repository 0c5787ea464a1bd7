#pragma once

// The plot's one monospace MSDF font at one draw height, on the render thread: measurements for
// layout, and text runs collected into batches that are queued, prepared and recorded through
// the MSDF text renderer. Baked atlases come from the process-wide cache and its disk files.

#include "kzr/plot/frame_context.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec4.hpp>
#include <memory>
#include <string>

namespace kzr::plot {

// Framebuffer pixels, origin bottom-left.
struct text_scissor_t {
    bool enabled = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A glow only with a positive radius and a visible colour.
struct text_shadow_t {
    glm::vec4 color { 0.0f };
    float radius = 0.0f;
};

struct text_lcd_t {
    // 0: no LCD rendering.
    std::uint8_t subpixel_order = 0;
    glm::vec4 background { 0.0f, 0.0f, 0.0f, 1.0f };
};

class Font_renderer {
public:
    explicit Font_renderer(Asset_loader& assets);
    ~Font_renderer();
    Font_renderer(const Font_renderer&) = delete;
    Font_renderer& operator=(const Font_renderer&) = delete;

    void set_log_callbacks(std::function<void(const std::string&)> error,
        std::function<void(const std::string&)> debug);
    void initialize_metrics(int pixel_height, bool force = false);

    [[nodiscard]] float measure_text_px(const char* text) const;
    bool text_visual_bounds_px(const char* text, float x, float y, glm::vec4& out) const;
    bool text_ink_bounds_px(const char* text, float x, float y, glm::vec4& out) const;
    [[nodiscard]] std::size_t text_measure_cache_key() const;
    [[nodiscard]] float monospace_advance_px() const;
    [[nodiscard]] bool monospace_advance_is_reliable() const;
    [[nodiscard]] float compute_numeric_bottom() const;
    [[nodiscard]] float baseline_offset_px() const;

    void batch_text(float x, float y, const char* text);
    void rhi_begin_frame();
    void rhi_queue_draw(const frame_context_t& context, const glm::vec4& color,
        const text_scissor_t& scissor, const text_shadow_t& shadow);
    void rhi_queue_draw(const frame_context_t& context, const glm::vec4& color,
        const text_scissor_t& scissor, const text_shadow_t& shadow, const text_lcd_t& lcd);
    bool rhi_finalize_frame(const frame_context_t& context);
    [[nodiscard]] std::size_t queued_draw_count() const;
    void rhi_record_draws(const frame_context_t& context, std::size_t count);
    void rhi_record_frame(const frame_context_t& context);
    void rhi_reset_frame();

    struct impl_t;

private:
    std::unique_ptr<impl_t> m_impl;
};

} // namespace kzr::plot
