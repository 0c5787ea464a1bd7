/*
 * Lays out a plot's text for one frame: value labels, time labels and the info overlay in the
 * corner. Preparation empties the draw list, runs both label passes and then lets the font
 * renderer finalize what was queued; recording comes afterwards. Both axes pass their labels
 * through one fade procedure, which keeps a state per label key from frame to frame and calls back
 * for each text layer to draw. Its result says whether a fade is still running, so the caller can
 * tell that another frame is needed.
 */
#include "kzr/plot/text_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <glm/vec3.hpp>
#include <limits>
#include <string_view>
#include <utility>

namespace kzr::plot {

namespace {

// Its 113-bit significand holds any 64-bit time difference exactly, where a double has 53 bits and
// would round large nanosecond spans.
__extension__ typedef __float128 quad_t;

// Time for a full change from 0 to 1; a frame 45 ms after the last one moves opacity by 0.25.
constexpr double fade_ms = 180.0;

// While a label changes its text it has two layers, the incoming one marked current and the
// outgoing one not. Layers are hidden instead of erased, so pointers into the vector stay valid
// during deduplication.
struct layer_t {
    std::string text;
    float opacity = 0.0f;
    bool current = false;
    bool hidden = false;
};

struct entry_t {
    std::string text;
    std::vector<layer_t> layers;
};

// An entry holds at most one layer of each sort, so the first match is the only one.
const layer_t* visible_layer(const entry_t& entry, bool current)
{
    for (const layer_t& layer : entry.layers)
        if (layer.current == current && !layer.hidden)
            return &layer;
    return nullptr;
}

layer_t* visible_layer(entry_t& entry, bool current)
{
    return const_cast<layer_t*>(visible_layer(std::as_const(entry), current));
}

// One text never drawn twice side by side.
void deduplicate(std::vector<entry_t>& entries)
{
    // First pass: in each run of neighbours with equal text, the first current layer survives and
    // takes the highest opacity in the run. Two entries "1.0" at 0.4 and 0.9 are drawn once, at
    // 0.9, in the first one's place.
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin + 1;
        while (end < entries.size() && entries[end].text == entries[begin].text)
            ++end;
        layer_t* kept = nullptr;
        for (std::size_t i = begin; i < end; ++i)
            for (layer_t& layer : entries[i].layers) {
                if (!layer.current)
                    continue;
                if (!kept) {
                    kept = &layer;
                    continue;
                }
                kept->opacity = std::max(kept->opacity, layer.opacity);
                layer.hidden = true;
            }
        begin = end;
    }

    // Second pass: an outgoing text that a direct neighbour already shows as current is folded
    // into that neighbour, as happens when labels shift by one position.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        layer_t* outgoing = visible_layer(entries[i], false);
        if (!outgoing)
            continue;
        // At i = 0 the value i - 1 wraps to the largest size_t, and the range test below skips it.
        for (const std::size_t neighbour : { i - 1, i + 1 }) {
            if (neighbour >= entries.size())
                continue;
            layer_t* current = visible_layer(entries[neighbour], true);
            if (current && current->text == outgoing->text) {
                current->opacity = std::max(current->opacity, outgoing->opacity);
                outgoing->hidden = true;
                break;
            }
        }
    }

    // Third pass: merges runs of equal outgoing texts left by the pass before. An entry without a
    // visible outgoing layer ends the run.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        layer_t* first = visible_layer(entries[i], false);
        if (!first)
            continue;
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            layer_t* other = visible_layer(entries[j], false);
            if (!other || other->text != first->text)
                break;
            first->opacity = std::max(first->opacity, other->opacity);
            other->hidden = true;
        }
    }
}

// The fade procedure both axes share; draw_layer(key, text, opacity) draws one layer.
template <typename Key, typename Label, typename Key_of, typename Draw>
bool fade_labels(std::map<Key, Text_renderer::label_fade_state_t>& states,
    std::map<Key, float>& fades, std::int64_t& updated_ns, bool& initialized, bool fade,
    const std::vector<Label>& labels, Key_of key_of, std::int64_t now, bool descending, bool dedup,
    Draw draw_layer)
{
    using state_t = Text_renderer::label_fade_state_t;
    // The first call shows its labels at full opacity, since there is nothing to fade from, and
    // starts the clock. It draws straight from the map, so neither the reversal nor the
    // deduplication below applies to it.
    if (!initialized) {
        states.clear();
        fades.clear();
        updated_ns = now;
        for (const Label& label : labels)
            states.emplace(key_of(label), state_t { 1.0f, 0, label.text, {}, 1.0f });
        initialized = true;
        for (const auto& [key, state] : states) {
            draw_layer(key, state.text, state.alpha);
            fades[key] = state.alpha;
        }
        return false;
    }
    fades.clear();

    const double dt = double(now - updated_ns);
    updated_ns = now;
    // Clamping makes a clock that runs backwards count as no progress, and a long pause count as
    // one complete fade at most.
    const float step = float(std::clamp(dt / 1'000'000.0 / fade_ms, 0.0, 1.0));
    // Existing states advance before the new labels are looked at. A label added below therefore
    // starts at opacity 0 and first moves on the next call.
    for (auto it = states.begin(); it != states.end();) {
        state_t& state = it->second;
        if (state.direction != 0 && step > 0.0f)
            state.alpha += step * float(state.direction);
        bool remove = false;
        if (state.alpha < 0.0f) {
            state.alpha = 0.0f;
            remove = state.direction < 0;
        } else {
            state.alpha = std::min(state.alpha, 1.0f);
            // Repeated float steps may stop just short of 1. The tolerance ends the fade there, so
            // the direction returns to 0 and the animation can finish.
            if (state.direction > 0 && state.alpha >= 0.999999f) {
                state.alpha = 1.0f;
                state.direction = 0;
            } else if (state.direction < 0 && state.alpha <= 0.000001f) {
                remove = true;
            }
        }
        // The change of text runs apart from the label's own fade, so a label can appear and
        // change its text at the same time.
        if (state.text_blend < 1.0f && step > 0.0f) {
            state.text_blend = std::min(1.0f, state.text_blend + step);
            if (state.text_blend >= 0.999999f) {
                state.text_blend = 1.0f;
                state.previous_text.clear();
            }
        }
        it = remove ? states.erase(it) : std::next(it);
    }

    // Compares the stored states with this frame's labels; keys left out of this map are the ones
    // that have to go.
    std::map<Key, bool> present;
    for (const Label& label : labels) {
        const Key key = key_of(label);
        present[key] = true;
        auto found = states.find(key);
        if (found == states.end()) {
            states.emplace(key,
                fade ? state_t { 0.0f, 1, label.text, {}, 1.0f }
                     : state_t { 1.0f, 0, label.text, {}, 1.0f });
            continue;
        }
        state_t& state = found->second;
        const bool fading_out = state.direction < 0;
        if (state.text == label.text) {
            // A label that returns while fading out turns around at its present opacity, without
            // jumping back to 0.
            if (fading_out) {
                if (fade) {
                    state.direction = 1;
                } else {
                    state.alpha = 1.0f;
                    state.direction = 0;
                }
            }
            continue;
        }
        if (!fade) {
            state.text = label.text;
            state.previous_text.clear();
            state.text_blend = 1.0f;
            if (fading_out) {
                state.alpha = 1.0f;
                state.direction = 0;
            }
            continue;
        }
        // The text has gone back to the one it was leaving. Swapping the texts and mirroring the
        // blend keeps both opacities where they are: A at 0.7 and B at 0.3 stay so, while the
        // blend goes from 0.3 to 0.7 and now runs towards A.
        if (state.text_blend < 1.0f && label.text == state.previous_text) {
            std::swap(state.text, state.previous_text);
            state.text_blend = 1.0f - state.text_blend;
        } else {
            // Only two texts can blend at once, so an even older one still fading is dropped here.
            state.previous_text = std::move(state.text);
            state.text = label.text;
            state.text_blend = 0.0f;
        }
        if (fading_out)
            state.direction = 1;
    }
    for (auto it = states.begin(); it != states.end();) {
        if (present.count(it->first) != 0) {
            ++it;
        } else if (fade) {
            // A missing label stays in the map with falling opacity until the advance step of a
            // later call erases it.
            it->second.direction = -1;
            ++it;
        } else {
            it = states.erase(it);
        }
    }

    bool animating = false;
    std::vector<std::pair<Key, entry_t>> entries;
    entries.reserve(states.size());
    for (const auto& [key, state] : states) {
        animating = animating || state.direction != 0 || state.text_blend < 1.0f;
        entry_t entry { state.text, {} };
        // Divides the label's opacity between its two texts: alpha 0.5 with a blend of 0.25 gives
        // 0.375 outgoing and 0.125 current. A finished blend leaves no outgoing layer.
        if (state.alpha > 0.0f) {
            const float outgoing = state.alpha * (1.0f - state.text_blend);
            if (outgoing > 0.0f)
                entry.layers.push_back({ state.previous_text, outgoing, false, false });
            const float current = state.alpha * state.text_blend;
            if (current > 0.0f)
                entry.layers.push_back({ state.text, current, true, false });
        }
        entries.emplace_back(key, std::move(entry));
    }
    // The map yields ascending keys. Reversing changes the drawing order and also which of several
    // equal neighbours survives, because deduplication keeps the first.
    if (descending)
        std::reverse(entries.begin(), entries.end());
    // deduplicate works on entries without keys, so one function serves both key types. It changes
    // no positions, which lets the entries go back by index.
    if (dedup) {
        std::vector<entry_t> plain;
        plain.reserve(entries.size());
        for (auto& [key, entry] : entries)
            plain.push_back(std::move(entry));
        deduplicate(plain);
        for (std::size_t i = 0; i < plain.size(); ++i)
            entries[i].second = std::move(plain[i]);
    }
    for (const auto& [key, entry] : entries) {
        float sum = 0.0f;
        for (const layer_t& layer : entry.layers) {
            if (layer.hidden)
                continue;
            draw_layer(key, layer.text, layer.opacity);
            sum += layer.opacity;
        }
        // Records the opacity actually drawn under each key. Fully hidden labels get no entry, and
        // the cap is needed because merging may have raised one layer so that the sum passes 1.
        if (sum > 0.0f)
            fades[key] = std::min(1.0f, sum);
    }
    return animating;
}

// A steady clock keeps fades running evenly when the system time is changed.
std::int64_t steady_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns a reference into the configuration when there is one, else to a palette that lives as
// long as the program.
const Color_palette& palette_of(const frame_context_t& context)
{
    static const Color_palette dark = Color_palette::dark();
    static const Color_palette light = Color_palette::light();
    if (context.config_ptr)
        return context.dark_mode ? context.config_ptr->dark_palette
                                 : context.config_ptr->light_palette;
    return context.dark_mode ? dark : light;
}

std::uint8_t lcd_order_of(const frame_context_t& context)
{
    const auto order = context.config_ptr && !context.config_ptr->lcd_request.automatic
        ? context.config_ptr->lcd_request.order
        : context.lcd_order;
    const auto value = std::uint8_t(order);
    return value >= 1 && value <= 4 ? value : 0;
}

glm::vec4 text_color(const frame_context_t& context)
{
    return context.dark_mode ? glm::vec4(1.0f) : glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
}

// Rectangles hold left, top, right and bottom in x, y, z and w; touching edges count as inside.
bool inside(const glm::vec4& bounds, const glm::vec4& rect)
{
    return bounds.x >= rect.x && bounds.y >= rect.y && bounds.z <= rect.z && bounds.w <= rect.w;
}

// Subtracts as unsigned, larger minus smaller, so even the distance from the lowest to the highest
// int64 comes out exactly.
std::uint64_t magnitude(std::int64_t from, std::int64_t to)
{
    return to >= from ? std::uint64_t(to) - std::uint64_t(from)
                      : std::uint64_t(from) - std::uint64_t(to);
}

std::string format_fixed(double value, int precision)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", precision, value);
    return buffer;
}

const frame_layout_result_t& layout_of(const frame_context_t& context)
{
    static const frame_layout_result_t empty;
    return context.layout ? *context.layout : empty;
}

} // namespace

Text_renderer::Text_renderer(Font_renderer* font_renderer)
    : m_font_renderer(font_renderer)
    , m_clock(steady_now_ns)
{
}

// Must return nanoseconds, as fade durations are computed from them. An empty function brings back
// the steady clock.
void Text_renderer::set_clock(std::function<std::int64_t()> clock)
{
    m_clock = clock ? std::move(clock) : std::function<std::int64_t()>(steady_now_ns);
}

// Without knowledge of the backgrounds both opacity flags are false, which turns LCD text off.
bool Text_renderer::prepare(
    const frame_context_t& context, bool v_span_changed, bool t_span_changed)
{
    return prepare(context, v_span_changed, t_span_changed, false, false);
}

bool Text_renderer::prepare(const frame_context_t& context, bool v_span_changed,
    bool t_span_changed, bool v_bar_opaque, bool label_band_opaque)
{
    // Cleared before the font renderer is tested, so a call without one leaves no draws from an
    // earlier frame.
    m_draws.clear();
    if (!m_font_renderer)
        return false;
    m_font_renderer->rhi_begin_frame();
    // Both results are stored before they are combined. In a single || expression, a running value
    // fade would skip the time labels and the overlay.
    const bool values = render_axis_labels(context, v_span_changed, v_bar_opaque);
    const bool times = render_info_overlay(context, t_span_changed, label_band_opaque);
    // Comes after both passes, because they queue the draws that this call completes. Without an
    // rhi the records are still collected in m_draws.
    if (context.rhi)
        m_font_renderer->rhi_finalize_frame(context);
    return values || times;
}

void Text_renderer::record(const frame_context_t& context)
{
    if (m_font_renderer && context.rhi)
        m_font_renderer->rhi_record_frame(context);
}

// Text is batched without a colour, and one queue call then supplies colour and scissor, so all
// pieces of a record share them. The record is moved into the list last, after its fields have
// been read.
void Text_renderer::draw(const frame_context_t& context, text_draw_record_t record)
{
    for (const text_piece_t& piece : record.pieces)
        m_font_renderer->batch_text(piece.x, piece.y, piece.text.c_str());
    if (context.rhi) {
        m_font_renderer->rhi_queue_draw(
            context, record.color, record.scissor, record.shadow, record.lcd);
        record.queued = true;
    }
    m_draws.push_back(std::move(record));
}

bool Text_renderer::render_axis_labels(const frame_context_t& context, bool fade, bool lcd_allowed)
{
    if (!m_font_renderer)
        return false;
    const frame_layout_result_t& layout = layout_of(context);
    const Color_palette& palette = palette_of(context);

    glm::vec4 clip_rect(0.0f);
    text_scissor_t scissor;
    bool clip_usable = false;
    // The clip covers the value bar beside the plot, cut to the framebuffer: usable_width 700 and
    // vbar_width 60 in an 800 pixel frame give x from 700 to 760.
    if (context.rhi) {
        const double w = context.width;
        const double h = context.height;
        const double left = std::clamp(layout.usable_width, 0.0, std::max(w, 0.0));
        const double right =
            std::clamp(layout.usable_width + layout.vbar_width, 0.0, std::max(w, 0.0));
        const double bottom = std::min(layout.usable_height, h);
        clip_rect = glm::vec4(float(left), 0.0f, float(right), float(bottom));
        clip_usable = context.width > 0 && context.height > 0 && layout.usable_height >= 0.0
            && left < right && bottom > 0.0
            && detail::framebuffer_scissor_from_top_left_rect(
                clip_rect, context.width, context.height, scissor);
    }
    // LCD smoothing blends each colour channel with the background separately, so it needs a
    // known, opaque background besides a known subpixel order.
    const bool lcd =
        palette.v_label_background.a >= 0.999f && lcd_order_of(context) != 0 && lcd_allowed;
    // These two flags stop drawing but not fading: the states still advance while the bar has no
    // visible area or the value range is empty.
    const bool drawing = !context.rhi || clip_usable;
    const double span = double(context.v_max) - double(context.v_min);
    const bool placeable = span > 0.0 && layout.usable_height > 0.0;
    const glm::vec4 color = text_color(context);
    const auto* suffix_color = context.config_ptr && context.config_ptr->value_label_suffix_color
        ? &context.config_ptr->value_label_suffix_color
        : nullptr;

    auto draw_layer = [&](double value, const std::string& text, float opacity) {
        if (!drawing || !placeable)
            return;
        // Puts v_min at usable_height and v_max at 0. For a range of 0..10 and a height of 200,
        // the value 2.5 lands at 150.
        const double y_px =
            layout.usable_height - (value - double(context.v_min)) * layout.usable_height / span;
        // Rounding to whole pixels keeps the glyphs of all labels on the same pixel grid.
        const float baseline = std::floor(float(y_px - 1.0 - 0.1 * context.font_px)
            - m_font_renderer->baseline_offset_px() + 0.5f);
        const float w = m_font_renderer->measure_text_px(text.c_str());
        const float left_bound = float(layout.usable_width + 3.0);
        const float right_bound = float(layout.usable_width + layout.vbar_width - 6.0);
        // Right-aligned 6 pixels inside the bar, yet not starting left of its 3 pixel inset. A
        // label too wide for the bar runs out on the right, where the scissor cuts it.
        const float x = std::floor(std::max(right_bound - w, left_bound) + 0.5f);

        std::vector<std::pair<text_piece_t, glm::vec4>> pieces;
        std::size_t suffix = 0;
        glm::vec4 suffix_rgba(0.0f);
        if (suffix_color) {
            const auto answer = (*suffix_color)(text, context.dark_mode);
            // A count past the text colours the whole text.
            suffix = std::min(answer.first, text.size());
            suffix_rgba = answer.second;
        }
        if (suffix == 0) {
            pieces.push_back({ { text, x, baseline }, color });
        } else {
            // The suffix is counted in bytes from the end: "12.5 ms" with a count of 2 splits into
            // "12.5 " and "ms".
            const std::string head = text.substr(0, text.size() - suffix);
            const std::string tail = text.substr(text.size() - suffix);
            if (!head.empty())
                pieces.push_back({ { head, x, baseline }, color });
            // Measured back from the end of the whole text, so the right edge stays where the
            // undivided label would have it.
            const float tail_x = x + w - m_font_renderer->measure_text_px(tail.c_str());
            pieces.push_back({ { tail, tail_x, baseline }, suffix_rgba });
        }
        for (auto& [piece, piece_color] : pieces) {
            text_draw_record_t record;
            record.color = glm::vec4(glm::vec3(piece_color), piece_color.a * opacity);
            record.scissor = scissor;
            glm::vec4 bounds;
            // Decided for each piece. LCD text has to be fully opaque and wholly inside the clip,
            // so a fading label gets it once its fade is done.
            if (lcd && clip_usable && record.color.a >= 0.999f
                && m_font_renderer->text_visual_bounds_px(
                    piece.text.c_str(), piece.x, piece.y, bounds)
                && inside(bounds, clip_rect))
                record.lcd = text_lcd_t { lcd_order_of(context), palette.v_label_background };
            record.pieces.push_back(std::move(piece));
            draw(context, std::move(record));
        }
    };

    return fade_labels(
        m_value_label_states, m_value_label_fades, m_value_labels_updated_ns,
        m_value_labels_initialized, fade, layout.v_labels,
        [](const v_label_t& label) { return label.value; }, m_clock(), false, true, draw_layer);
}

bool Text_renderer::render_info_overlay(const frame_context_t& context, bool fade, bool lcd_allowed)
{
    if (!m_font_renderer)
        return false;
    const frame_layout_result_t& layout = layout_of(context);
    const Color_palette& palette = palette_of(context);
    const glm::vec4 color = text_color(context);

    // In this mode the state is dropped on each call, so fade_labels takes its first-call path:
    // labels appear at full opacity and no animation is reported.
    if (layout.h_label_mode == 2) {
        m_time_label_states.clear();
        m_time_label_fades.clear();
        m_time_labels_updated_ns = 0;
        m_time_labels_initialized = false;
    }

    glm::vec4 band(0.0f);
    text_scissor_t scissor;
    bool clip_usable = false;
    // The band lies directly below the plot area, label_band_px high and as wide as the frame.
    if (context.rhi && context.width >= 1 && context.height >= 1) {
        const double h = context.height;
        const double top = std::clamp(layout.usable_height, 0.0, h);
        const double bottom = std::clamp(layout.usable_height + context.label_band_px, 0.0, h);
        band = glm::vec4(0.0f, float(top), float(context.width), float(bottom));
        clip_usable = bottom > top
            && detail::framebuffer_scissor_from_top_left_rect(
                band, context.width, context.height, scissor);
    }
    const bool lcd =
        palette.h_label_background.a >= 0.999f && lcd_order_of(context) != 0 && lcd_allowed;
    const bool placeable = context.t_min < context.t_max && layout.usable_width > 0.0;

    auto draw_layer = [&](std::int64_t t, const std::string& text, float opacity) {
        if (!placeable)
            return;
        // Takes the distance from t_min in integers before any rounding. With a width of 600, a
        // range of 1000..2000 and t = 1500, x is 303 including the 3 pixel inset. Times before
        // t_min get a negative offset.
        const quad_t offset = quad_t(magnitude(context.t_min, t));
        const quad_t signed_offset = t >= context.t_min ? offset : -offset;
        const quad_t span = quad_t(magnitude(context.t_min, context.t_max));
        const float x = float(quad_t(layout.usable_width) / span * signed_offset) + 3.0f;
        float y = float(layout.usable_height + double(1.05f) * context.font_px);

        glm::vec4 bounds;
        bool fits = false;
        if (context.rhi && clip_usable
            && m_font_renderer->text_visual_bounds_px(text.c_str(), x, y, bounds)) {
            const float height = bounds.w - bounds.y;
            // Moves a label vertically when its glyphs stick out of the band but would fit: bounds
            // 203..223 in a band 200..220 shift up by 3. Both edges are tested again after the
            // shift. A label that cannot fit keeps its position and goes without LCD.
            if (band.w - band.y >= height && bounds.x >= band.x) {
                float dy = 0.0f;
                if (bounds.y < band.y)
                    dy += band.y - bounds.y;
                if (bounds.w + dy > band.w)
                    dy -= bounds.w + dy - band.w;
                if (bounds.y + dy >= band.y && bounds.z <= band.z && bounds.w + dy <= band.w) {
                    y += dy;
                    bounds.y += dy;
                    bounds.w += dy;
                }
            }
            fits = inside(bounds, band);
        }
        text_draw_record_t record;
        record.pieces.push_back({ text, x, y });
        record.color = glm::vec4(glm::vec3(color), color.a * opacity);
        if (clip_usable)
            record.scissor = scissor;
        if (fits && opacity >= 0.999f && lcd && clip_usable)
            record.lcd = text_lcd_t { lcd_order_of(context), palette.h_label_background };
        draw(context, std::move(record));
    };

    // Mode 0 alone allows the reversed order, and below it alone turns deduplication on; in other
    // modes equal neighbouring texts are all drawn.
    const bool descending =
        context.config_ptr && !context.config_ptr->tick_labels_forward && layout.h_label_mode == 0;
    const bool animating = fade_labels(
        m_time_label_states, m_time_label_fades, m_time_labels_updated_ns,
        m_time_labels_initialized, fade, layout.h_labels,
        [](const h_label_t& label) { return label.timestamp; }, m_clock(), descending,
        layout.h_label_mode == 0, draw_layer);

    const bool show_values = (context.visible_info & 1) != 0;
    const bool show_times = (context.visible_info & 2) != 0;
    // A formatted time shares the line of its caption.
    std::vector<std::pair<text_piece_t, std::size_t>> pieces;
    std::size_t line_count = 0;
    // Pieces get only a line number here. Their y has to wait, because the block grows up from the
    // bottom and needs the final line count.
    auto add_line = [&](std::string text) {
        pieces.push_back({ { std::move(text), 10.0f, 0.0f }, line_count++ });
    };
    if (!context.info_text.empty())
        add_line(context.info_text);
    if (show_values) {
        const int precision = std::max(layout.value_decimals, 3);
        auto format_value = [&](double value) {
            std::string text;
            if (context.config_ptr && context.config_ptr->value_formatter)
                text = context.config_ptr->value_formatter(
                    value, value_format_context_t { 2, precision, {}, 1.0 });
            // A formatter that returns an empty text falls back to fixed decimals, at least three
            // of them.
            return text.empty() ? format_fixed(value, precision) : text;
        };
        add_line("High: " + format_value(double(context.v_max)));
        add_line("Low:  " + format_value(double(context.v_min)));
    }
    if (show_times) {
        // Nanoseconds per pixel, handed to the formatter as its resolution: 6 seconds over 600
        // pixels give 10,000,000. It is at least 1 and is capped before the cast, since converting
        // a larger value to int64 would be undefined.
        std::int64_t step = 1;
        if (context.t_max > context.t_min) {
            const quad_t quotient = quad_t(magnitude(context.t_min, context.t_max))
                / quad_t(std::max(layout.usable_width, 1.0));
            const quad_t largest = quad_t(std::numeric_limits<std::int64_t>::max());
            step = quotient >= largest ? std::numeric_limits<std::int64_t>::max()
                                       : std::max<std::int64_t>(std::int64_t(quotient), 1);
        }
        const std::int64_t key = context.config_ptr ? context.config_ptr->timestamp_format_key : 0;
        // Formats again only when the step, the range or the format key changes, so a replaced
        // formatter shows up here only together with a new key. Empty texts are tried again on
        // each call.
        if (step != m_overlay_step_ns || context.t_min != m_overlay_t_min
            || context.t_max != m_overlay_t_max || key != m_overlay_format_key
            || m_overlay_from_text.empty() || m_overlay_to_text.empty()) {
            auto format_time = [&](std::int64_t t) {
                return context.config_ptr && context.config_ptr->timestamp_formatter
                    ? context.config_ptr->timestamp_formatter(t, step)
                    : default_format_timestamp(t, step);
            };
            m_overlay_from_text = format_time(context.t_min);
            m_overlay_to_text = format_time(context.t_max);
            m_overlay_step_ns = step;
            m_overlay_t_min = context.t_min;
            m_overlay_t_max = context.t_max;
            m_overlay_format_key = key;
        }
        for (const auto& [caption, text] :
            { std::pair<const char*, const std::string*> { "From: ", &m_overlay_from_text },
                std::pair<const char*, const std::string*> { "To:   ", &m_overlay_to_text } }) {
            pieces.push_back({ { caption, 10.0f, 0.0f }, line_count });
            // Starts where the caption ends, so the time needs its own piece but no line of its
            // own.
            pieces.push_back(
                { { *text, 10.0f + m_font_renderer->measure_text_px(caption), 0.0f }, line_count });
            ++line_count;
        }
    }
    if (pieces.empty())
        return animating;

    // Stacks lines upwards from the bottom: with a font of 10 pixels and three lines, they sit 45,
    // 30 and 15 pixels above the base position.
    const double line_px = 1.5 * context.font_px;
    const double first = double(m_font_renderer->compute_numeric_bottom()) + context.height
        - context.reserved_bottom_px - line_px * double(line_count);
    std::vector<text_piece_t> lines;
    for (auto& [piece, line] : pieces) {
        piece.y = float(first + line_px * double(line));
        lines.push_back(std::move(piece));
    }

    text_draw_record_t record;
    record.pieces = std::move(lines);
    record.color = color;
    // The glow takes the background colour at 76% of its opacity, so a fully transparent
    // background gets none. Its second value follows the font within limits: 10 pixels give 1.9.
    const float glow_alpha = context.background_color.a * 0.76f;
    if (glow_alpha > 0.0f)
        record.shadow = text_shadow_t { glm::vec4(glm::vec3(context.background_color), glow_alpha),
            float(std::clamp(0.19 * context.font_px, 1.05, 2.25)) };
    draw(context, std::move(record));
    return animating;
}

namespace detail {

bool framebuffer_scissor_from_top_left_rect(
    const glm::vec4& rect, int fb_width, int fb_height, text_scissor_t& out)
{
    // Reset first, so each failure leaves the default scissor in out.
    out = {};
    if (fb_width < 1 || fb_height < 1 || !std::isfinite(rect.x) || !std::isfinite(rect.y)
        || !std::isfinite(rect.z) || !std::isfinite(rect.w))
        return false;
    const float w = float(fb_width);
    const float h = float(fb_height);
    const float left = std::clamp(rect.x, 0.0f, w);
    const float right = std::clamp(rect.z, 0.0f, w);
    const float top = std::clamp(rect.y, 0.0f, h);
    const float bottom = std::clamp(rect.w, 0.0f, h);
    if (!(right > left) || !(bottom > top))
        return false;
    // Rounds inwards, so no pixel only partly covered by the rectangle is included. A strip from
    // 10.2 to 10.9 becomes 11 to 10 and is refused below as empty.
    const int x0 = std::clamp(int(std::ceil(left)), 0, fb_width);
    const int y0 = std::clamp(int(std::ceil(top)), 0, fb_height);
    const int x1 = std::clamp(int(std::floor(right)), 0, fb_width);
    const int y1 = std::clamp(int(std::floor(bottom)), 0, fb_height);
    if (x1 <= x0 || y1 <= y0)
        return false;
    // Turns the top-left origin into the bottom-left one of the scissor: in a frame 80 high, rows
    // 6 to 20 give y = 60 and a height of 14.
    const text_scissor_t result { true, x0, fb_height - y1, x1 - x0, y1 - y0 };
    if (result.x < 0 || result.y < 0 || x1 > fb_width || result.width < 1 || result.height < 1
        || result.y + result.height > fb_height)
        return false;
    out = result;
    return true;
}

} // namespace detail

} // namespace kzr::plot
