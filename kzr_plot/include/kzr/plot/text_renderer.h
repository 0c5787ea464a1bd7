#pragma once

// All text of one plot on the render thread: value labels in the bar right of the plot area, time
// labels in the band under it, and the info overlay at its lower left. Labels fade in and out and
// cross-fade their texts while an axis zooms; what each label was drawn at is kept for the chrome
// to draw matching lines.

#include "kzr/plot/font_renderer.h"
#include "kzr/plot/frame_context.h"

#include <cstdint>
#include <functional>
#include <glm/vec4.hpp>
#include <map>
#include <string>
#include <vector>

namespace kzr::plot {

// One text run of a draw, at its pen position (baseline).
struct text_piece_t {
    std::string text;
    float x = 0.0f;
    float y = 0.0f;
};

// What one queued draw carried; without a QRhi the pieces are only batched (queued false).
struct text_draw_record_t {
    std::vector<text_piece_t> pieces;
    glm::vec4 color { 0.0f };
    text_scissor_t scissor;
    text_shadow_t shadow;
    text_lcd_t lcd;
    bool queued = false;
};

class Text_renderer {
public:
    struct label_fade_state_t {
        float alpha = 0.0f;
        std::int32_t direction = 0;
        std::string text;
        std::string previous_text;
        float text_blend = 1.0f;
    };

    explicit Text_renderer(Font_renderer* font_renderer);

    bool prepare(const frame_context_t& context, bool v_span_changed, bool t_span_changed,
        bool v_bar_opaque, bool label_band_opaque);
    bool prepare(const frame_context_t& context, bool v_span_changed, bool t_span_changed);
    bool render_axis_labels(const frame_context_t& context, bool fade, bool lcd_allowed);
    bool render_info_overlay(const frame_context_t& context, bool fade, bool lcd_allowed);
    void record(const frame_context_t& context);

    // Steady-clock nanoseconds; tests step it by hand.
    void set_clock(std::function<std::int64_t()> clock);

    // The draws of the last prepare, in the order they were batched.
    [[nodiscard]] const std::vector<text_draw_record_t>& frame_draws() const { return m_draws; }

    [[nodiscard]] const std::map<double, label_fade_state_t>& value_label_states() const
    {
        return m_value_label_states;
    }
    [[nodiscard]] const std::map<std::int64_t, label_fade_state_t>& time_label_states() const
    {
        return m_time_label_states;
    }
    [[nodiscard]] const std::map<double, float>& value_label_fades() const
    {
        return m_value_label_fades;
    }
    [[nodiscard]] const std::map<std::int64_t, float>& time_label_fades() const
    {
        return m_time_label_fades;
    }

private:
    void draw(const frame_context_t& context, text_draw_record_t record);

    Font_renderer* m_font_renderer = nullptr;
    std::int64_t m_overlay_t_min = INT64_MIN;
    std::int64_t m_overlay_t_max = INT64_MIN;
    std::int64_t m_overlay_format_key = 0;
    std::int64_t m_overlay_step_ns = 0;
    std::string m_overlay_from_text;
    std::string m_overlay_to_text;
    std::map<double, label_fade_state_t> m_value_label_states;
    std::map<double, float> m_value_label_fades;
    std::int64_t m_value_labels_updated_ns = 0;
    bool m_value_labels_initialized = false;
    std::map<std::int64_t, label_fade_state_t> m_time_label_states;
    std::map<std::int64_t, float> m_time_label_fades;
    std::int64_t m_time_labels_updated_ns = 0;
    bool m_time_labels_initialized = false;
    std::function<std::int64_t()> m_clock;
    std::vector<text_draw_record_t> m_draws;
};

namespace detail {

// A top-left rectangle (left, top, right, bottom) shrunk to whole pixels as a bottom-left
// scissor; false, with a disabled scissor, when nothing of it is left inside the framebuffer.
bool framebuffer_scissor_from_top_left_rect(
    const glm::vec4& rect, int fb_width, int fb_height, text_scissor_t& out);

} // namespace detail

} // namespace kzr::plot
