/*
 * Turns each series view's plan into an ordered list of draw commands, then replays that list into
 * the command buffer. prepare_view uploads samples, sorts the built-in primitives and custom
 * layers of one view by order, readies their GPU resources and appends to
 * m_rhi_state->draw_commands. apply_area_hover then patches the colour of a command already in
 * that list, and render sets a scissor for each command, records it and empties the list.
 * Pipelines are shared per style, uniform buffers belong to a view, and custom layer resources
 * live in layer_cache until evict_unused_layers drops them by frame generation.
 */
#include "kzr/plot/detail/rhi_helpers.h"
#include "kzr/plot/series_renderer.h"
#include "series_renderer_state.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kzr::plot {

namespace {

using vbo_view_state_t = Series_renderer::vbo_view_state_t;
using rhi_state_t = Series_renderer::rhi_state_t;

// Used for both the pipeline description and the resource bindings. The two have to stay
// layout-compatible for a slot's bindings to be usable with the shared pipeline, so change them
// together.
constexpr std::uint32_t both_stages = std::uint32_t(
    QRhiShaderResourceBinding::VertexStage | QRhiShaderResourceBinding::FragmentStage);

// The member defaults are what gets drawn when the frame carries no config; with a config, every
// field is overwritten.
struct drawing_settings_t {
    Color_palette palette;
    float line_width_px = 1.0f;
    float dot_diameter_px = 1.0f;
    float area_fill_alpha = 0.3f;
    float outline_extra_width_px = 2.0f;
};

// Palette choice follows dark_mode in both branches, so a frame without a config still gets a
// palette that suits its background.
drawing_settings_t drawing_settings(frame_context_t const& frame)
{
    drawing_settings_t settings;
    Plot_config const* config = frame.config_ptr;
    if (!config) {
        settings.palette = frame.dark_mode ? Color_palette::dark() : Color_palette::light();
        return settings;
    }
    settings.palette = frame.dark_mode ? config->dark_palette : config->light_palette;
    settings.line_width_px = float(config->line_width_px);
    settings.dot_diameter_px = float(config->dot_diameter_px);
    settings.area_fill_alpha = float(config->area_fill_alpha);
    settings.outline_extra_width_px = float(config->outline_extra_width_px);
    return settings;
}

// The default series blue reads too dark as a fill on the dark background; it gets a lighter one.
glm::vec4 area_color(glm::vec4 color, bool dark_mode, float fill_alpha, float alpha_scale)
{
    glm::vec4 const default_blue { 0.16f, 0.45f, 0.64f, 1.0f };
    // Alpha takes part in the match too: a series with the default blue at alpha 0.5 is not near
    // the default and keeps its own hue.
    bool const near_default = std::abs(color.r - default_blue.r) < 0.01f
        && std::abs(color.g - default_blue.g) < 0.01f && std::abs(color.b - default_blue.b) < 0.01f
        && std::abs(color.a - default_blue.a) < 0.01f;
    // The replacement takes fill_alpha directly, while other colours multiply it into their own
    // alpha. With alpha 1.0, fill_alpha 0.3 and alpha_scale 0.5 both routes end at 0.15.
    if (dark_mode && near_default)
        color = { 0.3f, 0.63f, 0.88f, fill_alpha };
    else
        color.a *= fill_alpha;
    color.a *= alpha_scale;
    return color;
}

// Index into rhi_state.pipelines. Line and outline both land on 2, because they differ only in
// uniform values and not in pipeline state.
int pipeline_index(Display_style style)
{
    switch (style) {
    case Display_style::DOTS:
        return 0;
    case Display_style::AREA:
        return 1;
    default:
        return 2;
    }
}

// Picks the uniform slot for one primitive of a view. The outline has a slot apart from the line
// because all uniform updates are queued before any draw is recorded; with one shared buffer the
// later write would set the colour and width of both.
vbo_view_state_t::uniform_slot_t& slot_of(
    vbo_view_state_t::rhi_buffers_t& buffers, Display_style style, bool outline)
{
    if (style == Display_style::AREA)
        return buffers.area;
    if (style == Display_style::DOTS)
        return buffers.dots;
    return outline ? buffers.outline : buffers.line;
}

// Every binding advances once per instance with a 16-byte stride, so no per-vertex data reaches
// the shaders and the corners of a quad have to come from the vertex index. Neighbouring samples
// are reached by binding the same buffer several times at offsets 16 bytes apart, which
// rhi_record_series_primitive sets up. The binding count here must match the count passed to
// setVertexInput there: 1 for dots, 2 for areas, 4 for lines.
QRhiVertexInputLayout input_layout(Display_style style)
{
    QRhiVertexInputLayout layout;
    QRhiVertexInputBinding const binding(16, QRhiVertexInputBinding::PerInstance);
    if (style == Display_style::DOTS) {
        layout.setBindings({ binding });
        layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float, 0 },
            { 0, 1, QRhiVertexInputAttribute::Float, 4 } });
    } else if (style == Display_style::AREA) {
        // Locations 0 to 3 read the four floats of one sample and 4 to 7 the same floats of the
        // sample after it, so one instance sees both ends of an area segment.
        layout.setBindings({ binding, binding });
        layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float, 0 },
            { 0, 1, QRhiVertexInputAttribute::Float, 4 },
            { 0, 2, QRhiVertexInputAttribute::Float, 8 },
            { 0, 3, QRhiVertexInputAttribute::Float, 12 },
            { 1, 4, QRhiVertexInputAttribute::Float, 0 },
            { 1, 5, QRhiVertexInputAttribute::Float, 4 },
            { 1, 6, QRhiVertexInputAttribute::Float, 8 },
            { 1, 7, QRhiVertexInputAttribute::Float, 12 } });
    } else {
        // Four consecutive records per instance, of which only the first two floats are read. They
        // give a segment its two end points plus the neighbour on either side.
        layout.setBindings({ binding, binding, binding, binding });
        layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 },
            { 1, 1, QRhiVertexInputAttribute::Float2, 0 },
            { 2, 2, QRhiVertexInputAttribute::Float2, 0 },
            { 3, 3, QRhiVertexInputAttribute::Float2, 0 } });
    }
    return layout;
}

// Zero stands for no source, so a cache key built without one stays comparable.
std::uint64_t identity_of(Data_source const* source)
{
    return source ? std::uint64_t(reinterpret_cast<std::uintptr_t>(source->identity())) : 0;
}

// A null policy gives a default-constructed key, which lets callers compare keys without testing
// for null first.
detail::access_policy_cache_key_t access_key_of(Data_access_policy const* policy)
{
    if (!policy)
        return {};
    return detail::make_access_policy_cache_key(
        *policy, detail::make_erased_access_policy_view(*policy));
}

// The source and policy a view of a series reads, before stacking.
std::pair<Data_source*, Data_access_policy const*> view_inputs(
    series_data_t const& series, Series_view_kind view)
{
    // The main view reads the series' own source and policy; the preview asks preview_inputs,
    // which may choose others. prepare_view and evict_unused_layers both go through here, so the
    // keys they build agree.
    if (view == Series_view_kind::MAIN)
        return { series.data_source.source, &series.access };
    detail::preview_inputs_t const preview = detail::preview_inputs(series);
    return { preview.source, preview.policy };
}

void warn_range_only_policy()
{
    // The once_flag limits the warning to one per process, although prepare_view reaches this call
    // on every frame for such a series.
    static std::once_flag once;
    std::call_once(once, [] {
        qWarning("kzr_plot: built-in LINE/DOTS/AREA styles require a primary value accessor; a "
                 "range-only access policy renders nothing for these styles. Use a custom "
                 "range-band layer instead. Skipping built-in primitives for such series.");
    });
}

} // namespace

std::size_t rhi_state_t::qrhi_layer_program_key_hash_t::operator()(
    qrhi_layer_program_key_t const& key) const
{
    // Fields that take part in equality should be mixed in here as well; leaving one out costs
    // only collisions, but hashing a field that equality ignores would break lookups.
    std::uint64_t h = std::hash<std::int32_t>()(key.series_id);
    detail::hash_combine(h, std::uint64_t(std::uint32_t(key.view_kind)));
    detail::hash_combine(h, std::hash<std::string>()(key.program_name));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.program_key));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.source_identity));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.layout_key));
    detail::hash_combine(h,
        std::hash<std::uint64_t>()(
            std::uint64_t(reinterpret_cast<std::uintptr_t>(key.access.policy))));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.access.layout_key));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.access.generation));
    // Packs the three flags above the low eight bits that hold the kind. A kind of 2 with a
    // timestamp and a value but no range gives 2 + 256 + 512 = 770.
    detail::hash_combine(h,
        std::hash<std::uint64_t>()(std::uint64_t(key.access.kind)
            | std::uint64_t(key.access.has_timestamp) << 8
            | std::uint64_t(key.access.has_value) << 9
            | std::uint64_t(key.access.has_range) << 10));
    detail::hash_combine(h, std::hash<std::uint64_t>()(key.rhi));
    return std::size_t(h);
}

rhi_state_t::rhi_state_t()
{
    view_ubos.max_load_factor(1.0f);
    layer_cache.max_load_factor(1.0f);
}

// Releases each custom resource against last_rhi before its entry is destroyed. The draw commands
// go too, because they hold raw pointers to these resources and would dangle if a later render
// replayed them.
void rhi_state_t::clear_layer_resources()
{
    for (auto& [key, entry] : layer_cache) {
        if (entry.resource)
            entry.resource->release(last_rhi);
    }
    layer_cache.clear();
    view_ubos.clear();
    draw_commands.clear();
}

// Readies everything one built-in primitive needs before recording: shaders, uniform slot,
// pipeline, bindings and uniform contents. Returns true only when all of it is in place, and
// prepare_view adds a command only then. The view's samples must already be in sample_buffer, so
// rhi_prepare_series_view_samples has to run first. If spans is given, it receives the runs that
// recording later needs.
bool detail::rhi_prepare_series_primitive(rhi_state_t& rhi_state, frame_context_t const& frame,
    Display_style style, vbo_view_state_t& state, sample_window_t const& window,
    glm::vec4 const& color, float line_px, float point_diameter_px, bool outline,
    std::vector<builtin_segment_span_t>* spans)
{
    std::uint64_t const n = window.vertex_count;
    if (n == 0)
        return false;
    std::vector<builtin_segment_span_t> local_spans;
    // Work goes straight into the caller's vector when there is one, and it is cleared first so
    // that an early return never leaves runs from a previous use.
    std::vector<builtin_segment_span_t>& runs = spans ? *spans : local_spans;
    runs.clear();
    // Lines and areas need at least two connected vertices, so a single sample or a window without
    // runs ends here. Dots skip this and leave runs empty.
    if (style == Display_style::LINE || style == Display_style::AREA) {
        if (n == 1)
            return false;
        runs = Series_renderer::segment_spans(window);
        if (runs.empty())
            return false;
    }
    if (!frame.rhi || !frame.resource_updates)
        return false;

    // Loading is attempted once and the flag is set whatever the outcome, so the validity test
    // below is what stops a primitive whose shader did not load.
    if (!rhi_state.shaders_loaded) {
        rhi_state.dot_vertex = load_qsb("plot_dot_quad.vert.qsb");
        rhi_state.dot_fragment = load_qsb("plot_dot_quad.frag.qsb");
        rhi_state.line_vertex = load_qsb("plot_line.vert.qsb");
        rhi_state.line_fragment = load_qsb("plot_line.frag.qsb");
        rhi_state.area_vertex = load_qsb("plot_area.vert.qsb");
        rhi_state.area_fragment = load_qsb("plot_area.frag.qsb");
        rhi_state.shaders_loaded = true;
    }
    QShader const& vertex = style == Display_style::DOTS ? rhi_state.dot_vertex
        : style == Display_style::AREA                   ? rhi_state.area_vertex
                                                         : rhi_state.line_vertex;
    QShader const& fragment = style == Display_style::DOTS ? rhi_state.dot_fragment
        : style == Display_style::AREA                     ? rhi_state.area_fragment
                                                           : rhi_state.line_fragment;
    if (!vertex.isValid() || !fragment.isValid())
        return false;

    if (!state.buffers)
        state.buffers = std::make_unique<vbo_view_state_t::rhi_buffers_t>();
    auto& slot = slot_of(*state.buffers, style, outline);
    // The bindings refer to the old buffer, so they are dropped before it is replaced. Clearing
    // bound_buffer makes the later check rebuild them even if the new buffer happens to get the
    // same address.
    if (!slot.uniform_buffer || slot.uniform_capacity < series_uniform_size) {
        slot.bindings.reset();
        slot.bound_buffer = nullptr;
        slot.uniform_buffer.reset(frame.rhi->newBuffer(
            QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, series_uniform_size));
        if (!slot.uniform_buffer->create()) {
            slot.uniform_buffer.reset();
            slot.uniform_capacity = 0;
            return false;
        }
        slot.uniform_capacity = series_uniform_size;
        add_allocation(frame.config_ptr, series_uniform_size);
    }
    if (!state.buffers->sample_buffer)
        return false;
    // Recording a line reads line_window_buffer and state.line_spans, not the raw samples, so the
    // expanded window has to be up to date before a line or outline command is accepted.
    if (style == Display_style::LINE && !line_window_for(state, frame, window, runs))
        return false;

    QRhiRenderTarget* target = frame.render_target;
    if (!target)
        return false;
    // One pipeline per style is shared by all series. It is tied to a render pass descriptor and
    // sample count, so a change of target or of multisampling rebuilds it. After a failed build
    // the pointer stays null and the next call tries again.
    auto& pipeline = rhi_state.pipelines[std::size_t(pipeline_index(style))];
    if (!pipeline.pipeline || pipeline.render_pass != target->renderPassDescriptor()
        || pipeline.sample_count != target->sampleCount()) {
        pipeline.pipeline.reset();
        alpha_blended_pipeline_desc_t desc;
        desc.vertex_shader = vertex;
        desc.fragment_shader = fragment;
        desc.input_layout = input_layout(style);
        desc.uniform_size = series_uniform_size;
        desc.uniform_stages = both_stages;
        // render sets a scissor rectangle before each command, and a pipeline without this flag
        // would ignore it.
        desc.pipeline_flags = std::uint32_t(QRhiGraphicsPipeline::UsesScissor);
        pipeline.pipeline = build_alpha_blended_pipeline(frame.rhi, target, desc);
        if (!pipeline.pipeline)
            return false;
        pipeline.render_pass = target->renderPassDescriptor();
        pipeline.sample_count = target->sampleCount();
    }

    // Bindings are rebuilt only when the slot's buffer has changed. bound_buffer is recorded after
    // success, so a failed rebuild is repeated on the next call.
    if (!slot.bindings || slot.bound_buffer != slot.uniform_buffer.get()) {
        if (!rebuild_single_ubo_srb(frame.rhi, slot.bindings, slot.uniform_buffer.get(),
                series_uniform_size, both_stages)) {
            slot.bindings.reset();
            slot.bound_buffer = nullptr;
            return false;
        }
        slot.bound_buffer = slot.uniform_buffer.get();
    }

    // The block starts zeroed so that bytes no style writes are still defined. The common view
    // data sits at the front and the style's own values start at byte 128, so Series_view_t must
    // not grow beyond 128 bytes or its tail would be overwritten. The layout has to match the
    // uniform blocks in the shaders.
    unsigned char block[series_uniform_size] = {};
    Series_view_t const view = make_series_view_uniform(frame, color, window);
    std::memcpy(block, &view, sizeof view);
    if (style == Display_style::DOTS) {
        std::memcpy(block + 128, &point_diameter_px, 4);
    } else if (style == Display_style::LINE) {
        std::int32_t const snap = frame.config_ptr && frame.config_ptr->snap_to_pixels ? 1 : 0;
        std::memcpy(block + 128, &line_px, 4);
        std::memcpy(block + 132, &snap, 4);
    } else {
        // An area reuses bytes 128 and 132 for two integer flags, where a line keeps its width and
        // pixel-snap flag and dots keep only a diameter.
        std::int32_t const interpolation = window.hold_previous == 1 ? 1 : 0;
        std::int32_t const stacked = window.stacked ? 1 : 0;
        std::memcpy(block + 128, &interpolation, 4);
        std::memcpy(block + 132, &stacked, 4);
    }
    frame.resource_updates->updateDynamicBuffer(
        slot.uniform_buffer.get(), 0, series_uniform_size, block);
    // Accumulates over all primitives of the view; prepare_view zeroes these counters at its start
    // and adds them to the frame totals at its end.
    state.uniform_bytes += series_uniform_size;
    ++state.uniform_write_count;
    return true;
}

// Issues the draw calls for a primitive that rhi_prepare_series_primitive accepted. It creates
// nothing: if a pipeline, binding or buffer is absent it returns without drawing. The style and
// outline flag must be the ones used in preparation, since they select the pipeline and uniform
// slot.
void detail::rhi_record_series_primitive(rhi_state_t& rhi_state, frame_context_t const& frame,
    Display_style style, vbo_view_state_t& state, sample_window_t const& window, bool outline,
    std::vector<builtin_segment_span_t> const& spans)
{
    QRhiCommandBuffer* cb = frame.command_buffer;
    std::uint64_t const n = window.vertex_count;
    if (!cb || n == 0 || !state.buffers)
        return;
    if ((style == Display_style::LINE || style == Display_style::AREA) && spans.empty())
        return;
    auto const& pipeline = rhi_state.pipelines[std::size_t(pipeline_index(style))];
    auto& slot = slot_of(*state.buffers, style, outline);
    if (!pipeline.pipeline || !slot.bindings)
        return;
    QRhiBuffer* samples = state.buffers->sample_buffer.get();
    if (!samples)
        return;
    cb->setGraphicsPipeline(pipeline.pipeline.get());
    cb->setShaderResources(slot.bindings.get());

    if (style == Display_style::DOTS) {
        // The instance count is a 32-bit value, so a larger window is not drawn at all rather than
        // truncated to a wrong count.
        if (n >= (std::uint64_t(1) << 32))
            return;
        QRhiCommandBuffer::VertexInput const input(samples, 0);
        cb->setVertexInput(0, 1, &input);
        // One four-vertex quad per sample, with the sample as instance data.
        cb->draw(4, quint32(n));
        return;
    }
    if (style == Display_style::AREA) {
        for (builtin_segment_span_t const& span : spans) {
            // Rejects a span that runs past the window or whose byte offsets leave 32 bits. The
            // largest accepted first is 268435454: 16 * 268435454 + 16 = 4294967280 still fits,
            // while one more would give exactly 2^32. The subtraction form of the range test
            // cannot overflow as first + count could. A failing span also ends the loop, so the
            // ones after it are not drawn.
            if (span.first > n || span.count > n - span.first || span.count == 0
                || span.count - 1 > 0xFFFFFFFFull || span.first > 268'435'454)
                break;
            if (span.count < 2)
                continue;
            // The same buffer is bound twice, one sample apart. A span of 4 samples becomes 3
            // instances, pairing samples 0-1, 1-2 and 2-3, so separate runs are never joined.
            QRhiCommandBuffer::VertexInput const inputs[2] = {
                { samples, quint32(16 * span.first) },
                { samples, quint32(16 * span.first + 16) },
            };
            cb->setVertexInput(0, 2, inputs);
            cb->draw(6, quint32(span.count - 1));
        }
        return;
    }
    QRhiBuffer* line_window = state.buffers->line_window_buffer.get();
    if (!line_window)
        return;
    for (Series_renderer::line_span_t const& span : state.line_spans) {
        // The highest of the four offsets is 16 * offset + 48. For offset 268435452 that is
        // 4294967280, which fits in 32 bits; the next offset would wrap to zero.
        if (span.offset >= 268'435'453 || span.expanded_count > (std::uint64_t(1) << 32))
            break;
        if (span.expanded_count <= 1)
            continue;
        quint32 const base = quint32(16 * span.offset);
        // Instance i reads records i to i + 3, so a span must own expanded_count + 2 records from
        // its offset. With expanded_count 5, the 4 instances read records 0 to 6: five points and
        // one extra at each end.
        QRhiCommandBuffer::VertexInput const inputs[4] = {
            { line_window, base },
            { line_window, base + 16 },
            { line_window, base + 32 },
            { line_window, base + 48 },
        };
        cb->setVertexInput(0, 4, inputs);
        cb->draw(4, quint32(span.expanded_count - 1));
    }
}

// Builds the draw commands for one view of one series. It collects the primitives and layers that
// apply, uploads the samples once for all of them, prepares each in draw order and appends a
// command for every one that succeeds. An item that cannot be prepared is skipped without
// affecting the others.
void Series_renderer::prepare_view(frame_context_t const& frame, series_draw_state_t& state,
    Series_view_kind view, frame_totals_t& totals)
{
    vbo_view_state_t& vs =
        view == Series_view_kind::MAIN ? state.vbo_state->main : state.vbo_state->preview;
    // Reset before any early return, so a view that draws nothing reports no uploads instead of
    // last frame's numbers.
    vs.sample_upload_count = 0;
    vs.line_window_upload_count = 0;
    vs.uniform_bytes = 0;
    vs.uniform_write_count = 0;
    if (!state.series)
        return;
    series_data_t const& series = *state.series;
    Series_view_plan const& plan = state.plan(view);
    // Marks the cached view state as unusable and the line window as stale, so that nothing left
    // from an earlier window is taken for current when data returns.
    auto const draw_nothing = [&vs] {
        vs.valid = false;
        vs.line_window_dirty = true;
        vs.sample_bytes = 0;
        vs.line_spans.clear();
    };
    if (plan.vertex_count == 0) {
        draw_nothing();
        return;
    }

    struct draw_item_t {
        std::shared_ptr<detail::Series_render_layer> layer;
        bool builtin = false;
        Display_style style = Display_style::NONE;
        std::int32_t order = 0;
        bool outline = false;
    };
    std::vector<draw_item_t> items;
    auto const style = Display_style(plan.style);
    bool builtins =
        has_style(style, Display_style::DOTS | Display_style::LINE | Display_style::AREA);
    // The built-in styles plot a value, so without a value accessor they are switched off for this
    // view. Custom layers are still collected below and may draw from the range alone.
    if (builtins
        && (!plan.access_policy
            || !detail::make_erased_access_policy_view(*plan.access_policy).value_fn)) {
        warn_range_only_policy();
        builtins = false;
    }
    // The spaced orders leave room for custom layers between the built-ins: area at -10, line at
    // 0, dots at 10 and the stack outline at 20.
    if (builtins) {
        if (has_style(style, Display_style::AREA))
            items.push_back({ {}, true, Display_style::AREA, -10, false });
        if (has_style(style, Display_style::LINE))
            items.push_back({ {}, true, Display_style::LINE, 0, false });
        if (has_style(style, Display_style::DOTS))
            items.push_back({ {}, true, Display_style::DOTS, 10, false });
    }
    // The outline is an extra line primitive for the top series of a stack, in the text colour and
    // a greater width. It is added whichever style flags the series has.
    if (state.stack_top(view))
        items.push_back({ {}, true, Display_style::LINE, 20, true });
    for (auto const& layer : qrhi_layers_for(series)) {
        if (layer && layer->applies_to(view))
            items.push_back({ layer, false, Display_style::NONE, layer->order(), false });
    }
    // Stability matters for equal orders: built-ins were pushed first, so a custom layer of order
    // 0 draws over the line but under the dots, and custom layers of equal order keep their list
    // order.
    std::stable_sort(items.begin(), items.end(),
        [](draw_item_t const& a, draw_item_t const& b) { return a.order < b.order; });

    sample_window_t const window = make_sample_window(plan);
    std::vector<detail::builtin_segment_span_t> const runs = segment_spans(window);
    bool const has_runs = !runs.empty();
    // Decides whether an item has anything to show: dots need one vertex, lines and areas need a
    // run. Custom layers always count, since only they know what they draw, so one of them keeps
    // the view alive even when there are no runs.
    auto const would_draw = [&](draw_item_t const& item) {
        if (!item.builtin)
            return true;
        return item.style == Display_style::DOTS ? window.vertex_count >= 1 : has_runs;
    };
    if (std::none_of(items.begin(), items.end(), would_draw)) {
        draw_nothing();
        return;
    }

    std::uint64_t const uploads_before = vs.sample_upload_count;
    // One upload serves every item of the view. A failure here does not end the function:
    // built-ins are skipped, while custom layers are still prepared, only without a sample buffer.
    bool const on_gpu = rhi_prepare_series_view_samples(frame, vs, window, state.reused(view));
    // The expanded line window is derived from the samples, so fresh samples make it stale and
    // line_window_for has to see that.
    if (on_gpu && vs.sample_upload_count != uploads_before)
        vs.line_window_dirty = true;

    // Only custom layers read this shared uniform buffer, as built-ins have a block per primitive,
    // so it is created just for views that have such a layer. It is keyed by series and view kind
    // and reused between frames.
    bool const any_custom = std::any_of(
        items.begin(), items.end(), [](draw_item_t const& item) { return !item.builtin; });
    rhi_state_t::view_ubo_state_t* view_ubo = nullptr;
    Series_view_t const view_uniform = make_series_view_uniform(frame, series, window);
    if (any_custom && frame.rhi && frame.resource_updates) {
        auto& entry =
            m_rhi_state
                ->view_ubos[rhi_state_t::view_ubo_key_t { state.series_id, std::int32_t(view) }];
        if (!entry.buffer) {
            entry.buffer.reset(frame.rhi->newBuffer(
                QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, detail::series_view_uniform_size));
            if (entry.buffer->create())
                detail::add_allocation(frame.config_ptr, detail::series_view_uniform_size);
            else
                entry.buffer.reset();
        }
        if (entry.buffer) {
            frame.resource_updates->updateDynamicBuffer(
                entry.buffer.get(), 0, detail::series_view_uniform_size, &view_uniform);
            totals.uniform_bytes += detail::series_view_uniform_size;
            ++totals.uniform_count;
            view_ubo = &entry;
        }
        // evict_unused_layers erases view buffers without the current generation, so the stamp has
        // to be renewed on each frame of use.
        entry.last_used_frame = m_frame_generation;
    }

    drawing_settings_t const settings = drawing_settings(frame);
    // Numbering continues from the commands already queued by other views: with 5 in the list the
    // next one gets 5. Items that are skipped use up no number.
    std::uint64_t sequence = m_rhi_state->draw_commands.size();
    for (draw_item_t const& item : items) {
        if (item.builtin) {
            if (!on_gpu || !would_draw(item))
                continue;
            glm::vec4 color = item.outline ? settings.palette.text : series.color;
            if (item.style == Display_style::AREA) {
                color = area_color(
                    color, frame.dark_mode, settings.area_fill_alpha, window.alpha_scale);
            } else {
                color.a *= window.alpha_scale;
            }
            // With the default settings a line is 1 px wide and the outline 1 + 2 = 3 px.
            float const line_px =
                settings.line_width_px + (item.outline ? settings.outline_extra_width_px : 0.0f);
            std::vector<detail::builtin_segment_span_t> spans;
            if (!detail::rhi_prepare_series_primitive(*m_rhi_state, frame, item.style, vs, window,
                    color, line_px, settings.dot_diameter_px, item.outline, &spans))
                continue;
            prepared_draw_command_t command;
            command.custom = false;
            command.order = item.order;
            command.series_id = state.series_id;
            command.view_kind = std::int32_t(view);
            command.series_index = state.series_index;
            command.sequence = sequence++;
            command.series = state.series;
            command.window = window;
            command.style = item.style;
            // The command keeps a pointer to the view state, not a copy, so that state has to stay
            // in place until render has replayed the list.
            command.view_state = &vs;
            command.outline = item.outline;
            command.color = color;
            command.line_width = line_px;
            command.segment_spans = std::move(spans);
            m_rhi_state->draw_commands.push_back(std::move(command));
            continue;
        }

        auto const inputs = view_inputs(series, view);
        // The key names everything a layer's resource was created for: the program, the source,
        // the data layout, the access policy and the QRhi. A change in one of them leads to a new
        // entry with a new resource, and the old entry is left for evict_unused_layers. Changes of
        // the data itself belong in data_key below.
        rhi_state_t::qrhi_layer_program_key_t key;
        key.series_id = state.series_id;
        key.view_kind = std::int32_t(view);
        key.program_name = std::string(item.layer->program_name());
        key.program_key = item.layer->program_key();
        key.source_identity = identity_of(inputs.first);
        key.layout_key = inputs.second ? inputs.second->layout_key : 0;
        key.access = access_key_of(inputs.second);
        key.rhi = std::uint64_t(reinterpret_cast<std::uintptr_t>(frame.rhi));
        auto& entry = m_rhi_state->layer_cache[key];
        if (!entry.resource && frame.rhi)
            entry.resource = item.layer->create_resources(frame.rhi);

        // Describes the window contents the resource is asked to prepare. Comparing it with the
        // entry's last key yields data_changed, which tells the layer whether data it derived
        // earlier still applies.
        rhi_state_t::qrhi_layer_data_key_t data_key;
        data_key.level = window.level;
        data_key.data_sequence = window.data_sequence;
        data_key.first_sample = window.first_sample;
        data_key.window_sample_count = window.window_sample_count;
        data_key.extended = window.extended;
        data_key.vertex_count = window.vertex_count;
        data_key.extended_flag = window.extended_flag;
        data_key.extension_time = window.extension_time;
        data_key.hold_previous = window.hold_previous;
        data_key.nonfinite_policy = window.nonfinite_policy;
        data_key.span_count = window.spans.size();
        // Folds the span boundaries into one number, so that windows with equal totals but gaps in
        // different places compare as different without storing the span list.
        std::uint64_t span_hash = window.spans.size();
        for (drawable_sample_span_t const& span : window.spans) {
            detail::hash_combine(span_hash, span.first_sample);
            detail::hash_combine(span_hash, span.sample_count);
            detail::hash_combine(span_hash, span.first_vertex);
            detail::hash_combine(span_hash, span.vertex_count);
        }
        data_key.span_hash = span_hash;
        data_key.access = access_key_of(window.access);
        bool const data_changed = !entry.key_set || !(entry.last_key == data_key);
        entry.last_key = data_key;
        entry.key_set = true;
        entry.last_used_frame = m_frame_generation;
        if (!entry.resource)
            continue;

        qrhi_series_prepare_context_t context;
        context.rhi = frame.rhi;
        context.resource_updates = frame.resource_updates;
        context.render_target = frame.render_target;
        context.asset_loader = m_asset_loader;
        context.series = &series;
        context.view_kind = view;
        context.window = window;
        context.spans = window.spans;
        context.view_uniform_buffer = view_ubo ? view_ubo->buffer.get() : nullptr;
        context.view_uniform = view_uniform;
        // The offsets describe the same 16-byte sample that input_layout reads: x at 0, y at 4,
        // and the range minimum and maximum at 8 and 12. A change to the sample format has to be
        // made in both places.
        if (on_gpu && vs.buffers && vs.buffers->sample_buffer) {
            context.sample_buffer = vs.buffers->sample_buffer.get();
            context.sample_vertex_count = window.vertex_count;
            context.sample_stride = 16;
            context.x_rel_offset = 0;
            context.y_offset = 4;
            context.y_min_offset = 8;
            context.y_max_offset = 12;
        }
        context.data_changed = data_changed;
        if (!entry.resource->prepare(context))
            continue;
        prepared_draw_command_t command;
        command.custom = true;
        command.order = item.order;
        command.series_id = state.series_id;
        command.view_kind = std::int32_t(view);
        command.series_index = state.series_index;
        command.sequence = sequence++;
        // Points at the resource itself and not at the cache entry, so later insertions into
        // layer_cache do not disturb it. Erasing the entry would, which is why eviction keeps
        // entries stamped in the current frame.
        command.resource = entry.resource.get();
        command.series = state.series;
        command.window = window;
        command.view_state = &vs;
        m_rhi_state->draw_commands.push_back(std::move(command));
    }

    // sample_bytes describes the view's samples even when they are reused, so it is added to the
    // frame totals only if an upload took place.
    if (vs.sample_upload_count != 0) {
        totals.sample_bytes += vs.sample_bytes;
        totals.sample_count += vs.sample_upload_count;
        if (Profiler* profiler = frame.config_ptr ? frame.config_ptr->profiler.get() : nullptr) {
            profiler->record_value(
                "renderer.series_view.sample_upload_count", double(vs.sample_upload_count));
            profiler->record_value(view == Series_view_kind::MAIN
                    ? "renderer.series_view.main.sample_upload_count"
                    : "renderer.series_view.preview.sample_upload_count",
                double(vs.sample_upload_count));
        }
    }
    if (vs.line_window_upload_count != 0) {
        totals.line_window_bytes += vs.line_window_bytes;
        totals.line_window_count += vs.line_window_upload_count;
    }
    totals.uniform_bytes += vs.uniform_bytes;
    totals.uniform_count += vs.uniform_write_count;
}

// Highlights the topmost main-view area under the pointer. It relies on the commands and sample
// state that prepare_view leaves behind, so it must run after all views are prepared and before
// render clears the list. Without a hit the hover members are left as they were.
void Series_renderer::apply_area_hover(frame_context_t const& frame, frame_totals_t& totals)
{
    if (!frame.area_hover_px)
        return;
    glm::dvec2 const position { frame.area_hover_px->first, frame.area_hover_px->second };
    auto& commands = m_rhi_state->draw_commands;
    // Walks backwards because later commands are drawn over earlier ones, so the first hit is the
    // area the user sees on top.
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        prepared_draw_command_t const& command = *it;
        if (command.custom || command.style != Display_style::AREA
            || command.view_kind != std::int32_t(Series_view_kind::MAIN) || !command.view_state)
            continue;
        if (!area_contains_position(
                command.window, command.view_state->samples, command.segment_spans, position))
            continue;
        m_hovered_area_series = command.series_id;
        m_hovered_area_valid = true;
        drawing_settings_t const settings = drawing_settings(frame);
        // Raises the fill opacity by 0.08, capped at 1: the default 0.3 becomes 0.38. The colour
        // goes through area_color again, so the dark-mode substitute and the stack's alpha scale
        // still apply.
        glm::vec4 const color = area_color(command.series->color, frame.dark_mode,
            std::min(settings.area_fill_alpha + 0.08f, 1.0f), command.window.alpha_scale);
        auto const& buffers = command.view_state->buffers;
        if (buffers && buffers->area.uniform_buffer && frame.resource_updates) {
            float const words[4] = { color.r, color.g, color.b, color.a };
            // Overwrites just the four colour floats at byte 64 of the block that
            // rhi_prepare_series_primitive queued earlier. Queued after the full write, it takes
            // effect over it; the offset must follow the colour's place in Series_view_t.
            frame.resource_updates->updateDynamicBuffer(
                buffers->area.uniform_buffer.get(), 64, 16, words);
            totals.uniform_bytes += 16;
            ++totals.uniform_count;
        }
        return;
    }
}

// Drops custom layer resources and view uniform buffers that are no longer needed. A layer entry
// survives if it was used this frame, or if its series is still enabled and would produce the same
// key again, so a layer that is briefly not drawn does not have to recreate its resource.
void Series_renderer::evict_unused_layers(
    frame_context_t const& frame, detail::series_map_t const& series, bool preview_present)
{
    auto& cache = m_rhi_state->layer_cache;
    for (auto it = cache.begin(); it != cache.end();) {
        auto const& [key, entry] = *it;
        bool keep = entry.last_used_frame == m_frame_generation;
        if (!keep) {
            auto const found = series.find(key.series_id);
            auto const view = Series_view_kind(key.view_kind);
            // Preview entries not used this frame are kept only while a preview is present; main
            // entries do not depend on it.
            if (found != series.end() && found->second && found->second->enabled
                && (view == Series_view_kind::MAIN || preview_present)) {
                auto const inputs = view_inputs(*found->second, view);
                // Mirrors how prepare_view fills the program key. A field added to that key needs
                // a comparison here too, or entries that can no longer be looked up would be kept.
                // A missing source or policy counts as a mismatch.
                bool const same_inputs = inputs.first
                    && identity_of(inputs.first) == key.source_identity && inputs.second
                    && inputs.second->layout_key == key.layout_key
                    && access_key_of(inputs.second) == key.access
                    && std::uint64_t(reinterpret_cast<std::uintptr_t>(frame.rhi)) == key.rhi;
                auto const& layers = qrhi_layers_for(*found->second);
                keep = same_inputs
                    && std::any_of(layers.begin(), layers.end(), [&](auto const& layer) {
                           return layer && layer->applies_to(view)
                               && layer->program_name() == key.program_name
                               && layer->program_key() == key.program_key;
                       });
            }
        }
        if (keep) {
            ++it;
            continue;
        }
        // release must come before erase, which destroys the entry and leaves key and entry
        // dangling.
        if (entry.resource)
            entry.resource->release(m_rhi_state->last_rhi);
        it = cache.erase(it);
    }
    auto& ubos = m_rhi_state->view_ubos;
    // View uniform buffers follow a stricter rule than layer resources: one frame without use is
    // enough, since they are cheap to create and are refilled on every use.
    for (auto it = ubos.begin(); it != ubos.end();) {
        if (it->second.last_used_frame != m_frame_generation)
            it = ubos.erase(it);
        else
            ++it;
    }
}

// Replays the prepared commands in list order. With a QRhi, prepare must have run earlier in the
// frame, as buffer updates cannot be queued from inside the recording step; without one, prepare
// is called here and its commands are discarded because there is nothing to record into.
void Series_renderer::render(frame_context_t const& frame, detail::series_map_t const& series)
{
    if (!frame.rhi) {
        prepare(frame, series);
        m_rhi_state->draw_commands.clear();
        return;
    }
    if (!frame.command_buffer || !m_rhi_state->prepared)
        return;
    QRhiCommandBuffer* cb = frame.command_buffer;
    double const area_width = frame.layout ? frame.layout->usable_width : 0.0;
    double const area_height = frame.layout ? frame.layout->usable_height : 0.0;
    for (prepared_draw_command_t& command : m_rhi_state->draw_commands) {
        if (command.view_kind == std::int32_t(Series_view_kind::PREVIEW)) {
            // QRhi scissors have their origin at the bottom left, while y_offset counts from the
            // top. In a frame 600 high, a preview at y_offset 500 with height 80 gets the scissor
            // y 600 - 580 = 20.
            double const height = double(command.window.height);
            cb->setScissor(QRhiScissor(0,
                int(std::lround(double(frame.height) - (double(command.window.y_offset) + height))),
                frame.width, int(std::max(height, 1.0))));
        } else {
            // Limits main-view drawing to the usable area at the top left: with a frame height of
            // 600 and an area height of 500 the rectangle starts at y 100 and reaches the top
            // edge. The lower bound of 1 keeps the size positive when there is no layout or it is
            // empty.
            cb->setScissor(QRhiScissor(0, int(std::lround(double(frame.height) - area_height)),
                int(std::max(area_width, 1.0)), int(std::max(area_height, 1.0))));
        }
        if (!command.custom) {
            if (command.view_state)
                detail::rhi_record_series_primitive(*m_rhi_state, frame, command.style,
                    *command.view_state, command.window, command.outline, command.segment_spans);
            continue;
        }
        if (!command.resource)
            continue;
        qrhi_series_record_context_t context;
        context.frame = &frame;
        context.series = command.series.get();
        context.view_kind = Series_view_kind(command.view_kind);
        context.window = command.window;
        context.spans = command.window.spans;
        context.order = command.order;
        context.series_index = command.series_index;
        context.sequence = command.sequence;
        command.resource->record(context);
    }
    // Commands are good for a single replay, since the pointers they hold may not outlive the next
    // prepare.
    m_rhi_state->draw_commands.clear();
}

} // namespace kzr::plot
