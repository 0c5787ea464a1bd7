/*
 * Loads a monospace font, measures text with it and queues text draws for a frame.
 * initialize_metrics loads the asset, gets an atlas from the font cache and installs a snapshot of
 * it in the text renderer; until that succeeds, the measuring methods return zero or false. A
 * frame runs from rhi_begin_frame through batch_text and rhi_queue_draw calls to
 * rhi_finalize_frame, then rhi_record_draws or rhi_record_frame. State lives in impl_t, whose font
 * data, height and snapshot change together.
 */
#include "kzr/plot/font_renderer.h"

#include "kzr/msdf_text/rhi/text_renderer.h"
#include "kzr/msdf_text/text_metrics.h"
#include "kzr/plot/detail/font_atlas_cache.h"

#include <QtGlobal>

#include <cmath>
#include <cstring>
#include <limits>

namespace kzr::plot {

namespace mt = kzr::msdf_text;
namespace mrhi = kzr::msdf_text::rhi;

namespace {

// Has to equal the name that init_embedded_assets registers, since load looks the name up exactly.
constexpr const char* k_font_asset = "fonts/monospace.ttf";

std::shared_ptr<const detail::cached_font_data_t> load_or_build_font_cache(Asset_loader& assets,
    int pixel_height, bool force, const detail::font_log_t& log_error,
    const detail::font_log_t& log_debug)
{
    const std::optional<std::string> bytes = assets.load(k_font_asset);
    if (!bytes || bytes->empty()) {
        if (log_error)
            log_error("Failed to load MSDF font asset fonts/monospace.ttf");
        return {};
    }
    // This view points into the local string bytes, so neither it nor a request holding it may be
    // used once this function has returned.
    const std::span<const std::uint8_t> font_bytes(
        reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    detail::font_load_request_t request;
    // Heights for which msdf_bake_pixel_height gives the same value share one key below, and so
    // one cached atlas per font digest.
    request.bake_pixel_height =
        mt::msdf_bake_pixel_height(pixel_height, detail::plot_font_bake_options());
    request.digest = detail::font_atlas_key_digest(font_bytes);
    request.options = font_disk_cache_options();
    request.use_disk = font_disk_cache_enabled() && request.options.max_bytes != 0;
    request.log_error = log_error;
    request.force = force;
    request.font_bytes = font_bytes;
    request.log_debug = log_debug;
    const detail::font_atlas_key_t key { request.digest, request.bake_pixel_height };
    return detail::Font_atlas_cache::instance().get_or_build(
        key, force, [&request] { return detail::load_or_bake_font(request); });
}

} // namespace

// assets is a reference, so the loader must outlive the renderer: initialize_metrics reads the
// font through it. The constructor fills this aggregate by position, so a field added or moved
// here needs the same change there.
struct Font_renderer::impl_t {
    Asset_loader& assets;
    std::shared_ptr<const detail::cached_font_data_t> font_data;
    int pixel_height = 0;
    std::function<void(const std::string&)> log_error;
    std::function<void(const std::string&)> log_debug;
    bool frame_open = false;
    bool prepare_failed = false;
    mrhi::text_result_t last_prepare_error;
    bool has_last_prepare_error = false;
    std::shared_ptr<const mrhi::Font_snapshot> snapshot;
    mrhi::Text_batch batch;
    mrhi::Text_renderer renderer;

    bool check(const mrhi::text_result_t& result) const
    {
        if (result.ok())
            return true;
        if (log_error)
            log_error(std::string(result.text()));
        else
            qWarning("kzr_plot text: %s", result.message);
        return false;
    }

    const mt::atlas_t* atlas() const
    {
        return font_data && font_data->font ? &font_data->font->build.atlas : nullptr;
    }

    // Pixels per atlas unit, chosen so that the ascender spans pixel_height: an ascender of 0.5 at
    // height 16 gives 32. No font or a non-positive ascender gives 0 instead of a division by
    // zero.
    double scale() const
    {
        const mt::atlas_t* a = atlas();
        return a && a->ascender > 0.0f ? double(pixel_height) / double(a->ascender) : 0.0;
    }

    mrhi::frame_t frame_of(const frame_context_t& context) const
    {
        return { context.rhi, context.command_buffer, context.render_target,
            context.resource_updates };
    }

    void restart_batch()
    {
        batch.clear();
        check(batch.enable_glyph_frames(mrhi::glyph_frames_t { 1 }));
    }

    // has_last_prepare_error is left alone, so that rhi_finalize_frame can recognise the same
    // failure in the next frame.
    void end_frame()
    {
        frame_open = false;
        prepare_failed = false;
        batch.clear();
        renderer.reset_frame();
    }
};

Font_renderer::Font_renderer(Asset_loader& assets)
    : m_impl(new impl_t { assets, {}, 0, {}, {}, false, false, {}, false, {}, {}, {} })
{
}

Font_renderer::~Font_renderer() = default;

void Font_renderer::set_log_callbacks(
    std::function<void(const std::string&)> error, std::function<void(const std::string&)> debug)
{
    m_impl->log_error = std::move(error);
    m_impl->log_debug = std::move(debug);
}

// Replaces the font only once both the atlas and its snapshot have been obtained; each failure
// returns before the first assignment, so the previous font and height stay in use. An unchanged
// height returns at once unless force is set.
void Font_renderer::initialize_metrics(int pixel_height, bool force)
{
    impl_t& d = *m_impl;
    if (!force && d.font_data && pixel_height == d.pixel_height)
        return;
    if (pixel_height < 1) {
        if (d.log_error)
            d.log_error("Font pixel height must be positive");
        return;
    }
    const auto data =
        load_or_build_font_cache(d.assets, pixel_height, force, d.log_error, d.log_debug);
    if (!data)
        return;
    mrhi::font_snapshot_result_t snapshot = mrhi::make_font_snapshot(data->font, pixel_height);
    if (!d.check(snapshot.result))
        return;
    d.snapshot = std::move(snapshot.snapshot);
    d.renderer.set_font(d.snapshot);
    d.font_data = data;
    d.pixel_height = pixel_height;
}

float Font_renderer::measure_text_px(const char* text) const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    if (!text || !atlas)
        return 0.0f;
    return mt::measure_text_advance_px(*atlas, m_impl->pixel_height, text);
}

// out may be overwritten even when the result is false, since the finite and non-empty test runs
// after the assignment; use it only on true.
bool Font_renderer::text_visual_bounds_px(const char* text, float x, float y, glm::vec4& out) const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    if (!text || !atlas)
        return false;
    const mt::text_bounds_t bounds = mt::measure_text_bounds_px(*atlas, m_impl->pixel_height, text);
    if (!bounds.has_bounds)
        return false;
    out = glm::vec4(bounds.min_x + x, bounds.min_y + y, bounds.max_x + x, bounds.max_y + y);
    return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z)
        && std::isfinite(out.w) && out.z > out.x && out.w > out.y;
}

// Trims each glyph's quad to its plane box, scaled to pixels and grown by inset, and unites the
// results in double precision. x and y are added last, and out is written only if the union is
// finite and has area.
bool Font_renderer::text_ink_bounds_px(const char* text, float x, float y, glm::vec4& out) const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    if (!text || !atlas)
        return false;
    const double k = m_impl->scale();
    // With a sharpness_bias of 0.5 the box grows by 0.5 / 0.5 + 1 = 2 pixels. Without a positive
    // bias the inset is so large that the max and min below keep the quad's own edges.
    const double inset = atlas->sharpness_bias > 0.0f ? 0.5 / double(atlas->sharpness_bias) + 1.0
                                                      : std::numeric_limits<double>::max();
    bool any = false;
    double left = 0, top = 0, right = 0, bottom = 0;
    mt::for_each_positioned_glyph(
        *atlas, m_impl->pixel_height, text, 0.0f, [&](const mt::positioned_glyph_t& glyph) {
            if (glyph.left == glyph.right || glyph.top == glyph.bottom)
                return;
            const auto found = atlas->glyphs.find(glyph.codepoint);
            if (found == atlas->glyphs.end())
                return;
            const mt::glyph_t& g = found->second;
            const double l = std::max(double(glyph.left), g.plane_left * k - inset) + glyph.pen_x;
            const double r = std::min(double(glyph.right), g.plane_right * k + inset) + glyph.pen_x;
            // Plane coordinates grow upwards and pixel coordinates downwards, hence the negated
            // plane edges; taking min and max of the quad's top and bottom makes the result
            // independent of which is larger.
            const double t =
                std::max(double(std::min(glyph.top, glyph.bottom)), -g.plane_top * k - inset);
            const double b =
                std::min(double(std::max(glyph.top, glyph.bottom)), -g.plane_bottom * k + inset);
            if (!any) {
                left = l, top = t, right = r, bottom = b;
                any = true;
            } else {
                left = std::min(left, l);
                top = std::min(top, t);
                right = std::max(right, r);
                bottom = std::max(bottom, b);
            }
        });
    if (!any)
        return false;
    left += x, right += x, top += y, bottom += y;
    if (!(left < right) || !(top < bottom) || !std::isfinite(left) || !std::isfinite(right)
        || !std::isfinite(top) || !std::isfinite(bottom))
        return false;
    out = glm::vec4(float(left), float(top), float(right), float(bottom));
    return true;
}

// Depends on the font generation and the height, so that a change of either gives measurements
// another key; 0 is returned without a font. With a 64-bit size_t, generation 1 at height 16 gives
// 0x9E3779B97F4A7C15 ^ 0x10 = 0x9E3779B97F4A7C05.
std::size_t Font_renderer::text_measure_cache_key() const
{
    const auto& data = m_impl->font_data;
    if (!data || data->generation == 0)
        return 0;
    return std::size_t((data->generation * 0x9E3779B97F4A7C15ULL)
        ^ std::uint64_t(std::int64_t(m_impl->pixel_height)));
}

float Font_renderer::monospace_advance_px() const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    return atlas ? float(m_impl->scale() * atlas->digit_zero_advance) : 0.0f;
}

bool Font_renderer::monospace_advance_is_reliable() const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    return atlas && atlas->has_digit_zero_advance;
}

float Font_renderer::compute_numeric_bottom() const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    if (!atlas)
        return 0.0f;
    float best = -std::numeric_limits<float>::infinity();
    for (const char c : std::string_view("0123456789-+.,")) {
        const auto found = atlas->glyphs.find(char32_t(c));
        if (found == atlas->glyphs.end())
            continue;
        best = std::max(best, -mt::scaled_glyph(*atlas, found->second, m_impl->pixel_height).top);
    }
    return std::isfinite(best) ? best : 0.0f;
}

float Font_renderer::baseline_offset_px() const
{
    const mt::atlas_t* atlas = m_impl->atlas();
    return atlas ? -mt::scaled_font_metrics(*atlas, m_impl->pixel_height).descender : 0.0f;
}

void Font_renderer::batch_text(float x, float y, const char* text)
{
    impl_t& d = *m_impl;
    if (!d.frame_open || !d.snapshot || !text)
        return;
    d.check(d.batch.append_run(*d.snapshot, text, x, y));
}

void Font_renderer::rhi_begin_frame()
{
    impl_t& d = *m_impl;
    d.frame_open = true;
    d.prepare_failed = false;
    d.renderer.begin_frame();
    d.restart_batch();
}

void Font_renderer::rhi_queue_draw(const frame_context_t& context, const glm::vec4& color,
    const text_scissor_t& scissor, const text_shadow_t& shadow)
{
    rhi_queue_draw(context, color, scissor, shadow, text_lcd_t { 0, glm::vec4(0.0f) });
}

// Queues the text batched since the previous queue call under one transform, colour and clip, then
// starts an empty batch, so later text can take another style. A subpixel_order of 0 leaves the
// LCD style unset, and a shadow needs both a positive radius and a positive alpha.
void Font_renderer::rhi_queue_draw(const frame_context_t& context, const glm::vec4& color,
    const text_scissor_t& scissor, const text_shadow_t& shadow, const text_lcd_t& lcd)
{
    impl_t& d = *m_impl;
    mrhi::draw_state_t state;
    state.transform = mrhi::pixel_ortho_transform(d.frame_of(context));
    state.color = { color.r, color.g, color.b, color.a };
    state.clip = { scissor.enabled, scissor.x, scissor.y, scissor.width, scissor.height };
    if (lcd.subpixel_order != 0)
        state.lcd = mrhi::lcd_style_t { 1, mt::lcd::Resolved_lcd_subpixel_order(lcd.subpixel_order),
            { lcd.background.r, lcd.background.g, lcd.background.b, lcd.background.a } };
    if (shadow.radius > 0.0f && shadow.color.a > 0.0f)
        state.glow = mrhi::glow_style_t { 1,
            { shadow.color.r, shadow.color.g, shadow.color.b, shadow.color.a }, shadow.radius };
    state.sdf_mask = mrhi::sdf_mask_t { 1 };
    d.check(d.renderer.queue(d.batch, state));
    d.restart_batch();
}

bool Font_renderer::rhi_finalize_frame(const frame_context_t& context)
{
    impl_t& d = *m_impl;
    const mrhi::text_result_t result = d.renderer.prepare(d.frame_of(context));
    d.prepare_failed = !result.ok();
    if (result.ok()) {
        d.has_last_prepare_error = false;
        return true;
    }
    // A failure that repeats with the same code and message is logged once, not per frame. A
    // successful prepare clears the memory, so the same failure is reported again if it returns
    // later.
    if (!d.has_last_prepare_error || d.last_prepare_error.code != result.code
        || std::memcmp(d.last_prepare_error.message, result.message, sizeof result.message) != 0) {
        d.check(result);
        d.last_prepare_error = result;
        d.has_last_prepare_error = true;
    }
    return false;
}

std::size_t Font_renderer::queued_draw_count() const
{
    return m_impl->renderer.queued_draw_count();
}

void Font_renderer::rhi_record_draws(const frame_context_t& context, std::size_t count)
{
    impl_t& d = *m_impl;
    // Nothing is recorded after a failed prepare; the flag holds until the frame ends, a new one
    // begins or a later prepare succeeds.
    if (d.prepare_failed)
        return;
    d.check(d.renderer.record_draws(d.frame_of(context), count, mrhi::grouped_shadows_t { 1 }));
}

// Records all queued draws and closes the frame, so batch_text is ignored until the next
// rhi_begin_frame. rhi_record_draws alone leaves the frame open, and rhi_reset_frame closes it
// without recording.
void Font_renderer::rhi_record_frame(const frame_context_t& context)
{
    rhi_record_draws(context, queued_draw_count());
    m_impl->end_frame();
}

void Font_renderer::rhi_reset_frame()
{
    m_impl->end_frame();
}

} // namespace kzr::plot
