/*
 * Turns the enabled series of a plot into vertex data and a sorted list of draw commands, frame by
 * frame. prepare() drives it: it clears the last results, plans a sample window per series and
 * view, lets compose_stacks() rewrite the plans of stacked groups, and then prepares the views for
 * drawing. State in m_view_states outlives the frame, so windows, stacked output and uploads are
 * reused while their flags and signatures hold. Timestamps are 64-bit nanoseconds on the CPU and
 * float seconds from a common origin in the vertices and uniforms.
 */
#include "kzr/plot/series_renderer.h"

#include "kzr/plot/stacked_series.h"
#include "series_renderer_state.h"

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace kzr::plot {

namespace {

// Wide enough to hold a 64-bit nanosecond count without loss; __extension__ keeps pedantic builds
// quiet about the non-standard type.
__extension__ typedef __float128 quad_t;

// Doubles as the "no origin" mark in invalidate() and as the lower clamp in series_time_origin().
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// Vertex counts from here on would overflow 32-bit byte offsets of 16-byte vertices.
constexpr std::uint64_t vertex_limit = std::uint64_t(1) << 28;

Profiler* profiler_of(Plot_config const* config)
{
    return config ? config->profiler.get() : nullptr;
}

// Gives cache signatures an integer to compare; a null source becomes 0.
std::uint64_t identity_of(Data_source const* source)
{
    return source ? std::uint64_t(reinterpret_cast<std::uintptr_t>(source->identity())) : 0;
}

Series_renderer::vbo_view_state_t& view_of(
    Series_renderer::vbo_state_t& state, Series_view_kind view)
{
    return view == Series_view_kind::MAIN ? state.main : state.preview;
}

// Marks the view as having no usable vertices. Buffers and their capacities stay, so the next
// upload can fill them without a new allocation. window_state must not be null.
void invalidate(Series_renderer::vbo_view_state_t& state)
{
    state.valid = false;
    state.window_state->time_origin = int64_min;
    state.samples.clear();
    state.line_spans.clear();
    state.sample_bytes = 0;
    // Makes line_window_for() rebuild instead of returning the line vertices of the dropped
    // samples.
    state.line_window_dirty = true;
}

std::vector<std::size_t> lod_scales_of(Data_source& source)
{
    std::vector<std::size_t> scales = source.lod_scales();
    // The list and the level count come from separate calls and can disagree if the source changes
    // in between. The list is then read once more, and that second answer is taken as it is.
    if (scales.size() != source.lod_levels())
        scales = source.lod_scales();
    for (std::size_t& scale : scales)
        scale = std::max<std::size_t>(scale, 1);
    return scales;
}

bool preview_strip_present(frame_context_t const& frame)
{
    // Without a config the preview counts as fully visible. Both tests below are false for NaN,
    // which hides the strip.
    double const visibility = frame.config_ptr ? frame.config_ptr->preview_visibility : 1.0;
    return frame.preview_height_px > 0.0 && visibility > 0.0;
}

// Grows the buffer when it is missing or too small and never shrinks it. Growing discards the old
// contents, so the caller must upload the whole range again afterwards. The headroom is counted in
// 16-byte vertices, so bytes should be a multiple of 16: 1600 bytes are 100 vertices and reserve
// 2000.
bool ensure_vertex_buffer(QRhi* rhi, std::unique_ptr<QRhiBuffer>& buffer, std::uint64_t& capacity,
    std::uint64_t bytes, Plot_config const* config)
{
    if (buffer && capacity >= bytes)
        return true;
    // A quarter of headroom, so that steady growth reallocates rarely.
    std::uint64_t const size = std::min<std::uint64_t>(bytes / 16 * 20, 0xFFFFFFFFull);
    // The cap keeps the size within quint32. It still covers the request, because callers stay
    // below vertex_limit and so ask for at most 2^32 - 16 bytes.
    buffer.reset(rhi->newBuffer(QRhiBuffer::Static, QRhiBuffer::VertexBuffer, quint32(size)));
    if (!buffer->create()) {
        // With no buffer and a capacity of 0, the next call tries to allocate again instead of
        // taking the early return.
        buffer.reset();
        capacity = 0;
        return false;
    }
    capacity = size;
    detail::add_allocation(config, size);
    return true;
}

} // namespace

namespace detail {

// Rounds t0 down to a unit that grows with the visible span, so float seconds measured from the
// result stay small where fine steps matter. The origin also stays put while t0 moves within one
// unit. A 10 s span uses whole seconds: t0 = 1'500'000'000 gives 1'000'000'000. An empty or
// reversed range counts as span 0 and returns t0 itself.
std::int64_t series_time_origin(std::int64_t t0, std::int64_t t1)
{
    // The difference is taken unsigned, because t1 - t0 can exceed the signed range when the two
    // lie far apart.
    std::uint64_t span = 0;
    if (t1 > t0)
        span = std::min<std::uint64_t>(std::uint64_t(t1) - std::uint64_t(t0), int64_max);
    // Units in nanoseconds, starting from a day for spans above 365 days. Spans up to 1 ms use 1
    // ns, up to 1 s use 1 us, up to a day use 1 s and up to 365 days use 1 h.
    std::int64_t unit = 86'400'000'000'000;
    if (span <= 1'000'000)
        unit = 1;
    else if (span <= 1'000'000'000)
        unit = 1'000;
    else if (span <= 86'400'000'000'000)
        unit = 1'000'000'000;
    else if (span <= 31'536'000'000'000'000)
        unit = 3'600'000'000'000;
    std::int64_t quotient = t0 / unit;
    // Division truncates toward zero, so negative times need one step down to round the right way:
    // -1'500'000'000 in seconds gives quotient -1, then -2, and the origin -2'000'000'000 lies
    // before t0.
    if (t0 % unit != 0 && t0 < 0)
        --quotient;
    // The step down can pass the last multiple that fits in 64 bits. With the day unit the limit
    // is -106751, and a quotient of -106752 would overflow in the product below.
    if (quotient < int64_min / unit)
        return int64_min;
    return quotient * unit;
}

// Converts a timestamp to float seconds from origin, with the sign split off first. Vertices,
// uniforms and the hover test all go through here, so equal times compare equal as floats.
float relative_seconds(std::int64_t timestamp, std::int64_t origin)
{
    bool const negative = timestamp < origin;
    // Unsigned subtraction gives the exact distance even where the signed difference would
    // overflow, for example between the smallest and largest timestamps.
    std::uint64_t const magnitude = negative ? std::uint64_t(origin) - std::uint64_t(timestamp)
                                             : std::uint64_t(timestamp) - std::uint64_t(origin);
    static quad_t const nanosecond = quad_t(1) / quad_t(1'000'000'000);
    // The product is formed in quad precision, so the cast to float is where precision is really
    // given up. A distance of 500'000'000 ns becomes 0.5.
    float const seconds = float(quad_t(magnitude) * nanosecond);
    return negative ? -seconds : seconds;
}

// Resolves what the preview draws by starting from the main series and overriding from the preview
// config. The result points into series, which must outlive it.
preview_inputs_t preview_inputs(series_data_t const& series)
{
    preview_inputs_t inputs { series.data_source.source, &series.access, series.style,
        series.hold_previous };
    if (!series.preview_config)
        return inputs;
    series_preview_config_t const& config = *series.preview_config;
    // Taken even when null: a preview config without a source does not fall back to the main data,
    // and plan_series() reports it.
    inputs.source = config.data_source.source;
    auto const view = detail::make_erased_access_policy_view(config.access);
    // A policy counts as set when it can read a timestamp and either a value or a range. Otherwise
    // the preview reads with the main policy.
    if (view.timestamp_fn && (view.value_fn || view.range_fn))
        inputs.policy = &config.access;
    inputs.style = config.style.value_or(series.style);
    inputs.hold_previous = config.hold_previous.value_or(series.hold_previous);
    return inputs;
}

void add_allocation(Plot_config const* config, std::uint64_t bytes)
{
    Profiler* profiler = profiler_of(config);
    record_value(profiler, "renderer.frame.gpu_buffer_allocation_bytes", double(bytes));
    record_value(profiler, "renderer.frame.gpu_buffer_allocation_count", 1.0);
}

} // namespace detail

// Copies what upload and hit testing need out of a plan, so later changes to the plan do not reach
// the window. The access policy is carried as a pointer and must stay alive as long as the window
// is used.
sample_window_t make_sample_window(Series_view_plan const& plan)
{
    sample_window_t window;
    window.view_kind = plan.view_kind;
    window.snapshot = plan.snapshot;
    window.access = plan.access_policy;
    window.first_sample = plan.first_sample;
    window.window_sample_count = plan.window_sample_count;
    window.extended = plan.extended;
    window.vertex_count = plan.vertex_count;
    window.spans = plan.spans;
    window.level = plan.level;
    window.pixels_per_sample = plan.pixels_per_sample;
    window.data_sequence = plan.data_sequence;
    window.hold_previous = plan.hold_previous;
    window.stacked = plan.stacked;
    window.nonfinite_policy = plan.nonfinite_policy;
    window.t_min = plan.t_min;
    window.t_max = plan.t_max;
    window.time_origin = plan.time_origin;
    window.extended_flag = plan.extended_flag;
    window.extension_time = plan.extension_time;
    window.v_min = plan.v_min;
    window.v_max = plan.v_max;
    window.width = plan.width;
    window.height = plan.height;
    window.y_offset = plan.y_offset;
    window.alpha_scale = plan.alpha_scale;
    return window;
}

// Fills the uniform block for one view. The time limits are made relative to the window's own
// origin, which has to be the one its vertices were converted with, or the curve shifts sideways.
Series_view_t make_series_view_uniform(
    frame_context_t const& frame, glm::vec4 color, sample_window_t const& window)
{
    Series_view_t view;
    // glm stores matrices as consecutive columns, so the sixteen floats can be copied in one
    // block.
    std::memcpy(view.pmv, &frame.pmv[0][0], sizeof view.pmv);
    view.color[0] = color.r;
    view.color[1] = color.g;
    view.color[2] = color.b;
    view.color[3] = color.a;
    view.t_min = detail::relative_seconds(window.t_min, window.time_origin);
    view.t_max = detail::relative_seconds(window.t_max, window.time_origin);
    view.v_min = window.v_min;
    view.v_max = window.v_max;
    view.width = window.width;
    view.height = window.height;
    view.y_offset = window.y_offset;
    // Height of the whole frame, not of the view: together with y_offset it places the view inside
    // the frame.
    view.win_h = float(frame.height);
    view.framebuffer_y_up = frame.rhi && frame.rhi->isYUpInFramebuffer() ? 1 : 0;
    return view;
}

// Scales the series alpha by the view's own factor, so a color alpha of 0.8 at preview visibility
// 0.5 is drawn with 0.4. The main view's plan sets the factor to 1.
Series_view_t make_series_view_uniform(
    frame_context_t const& frame, series_data_t const& series, sample_window_t const& window)
{
    glm::vec4 color = series.color;
    color.a *= window.alpha_scale;
    return make_series_view_uniform(frame, color, window);
}

// Returns the custom layers of a series, or a shared empty list when the series is not of the type
// that carries them. The reference into a series is valid only while that series lives.
std::vector<std::shared_ptr<detail::Series_render_layer>> const& qrhi_layers_for(
    series_data_t const& series)
{
    static std::vector<std::shared_ptr<detail::Series_render_layer>> const none;
    auto const* rhi_series = dynamic_cast<rhi_series_data_t const*>(&series);
    return rhi_series ? rhi_series->layers : none;
}

Series_renderer::Series_renderer()
    : m_rhi_state(std::make_unique<rhi_state_t>())
{
    m_view_states.max_load_factor(1.0f);
    m_reported_keys.max_load_factor(1.0f);
}

// Releases the state in a fixed order that does not depend on how the members are declared:
// pipelines and layer resources go before the view states and their buffers.
Series_renderer::~Series_renderer()
{
    m_rhi_state.reset();
    m_stack_statuses.clear();
    m_stack_sources.clear();
    m_reported_keys.clear();
    m_view_states.clear();
}

// Keeps the address and takes no ownership, so the loader must outlive its use by this renderer.
void Series_renderer::initialize(Asset_loader& loader)
{
    m_asset_loader = &loader;
}

// Drops the cached snapshots of each series but leaves uploaded vertices and stacked output alone.
void Series_renderer::clear_frame_snapshot_caches()
{
    for (auto& [id, state] : m_view_states)
        state.snapshot_cache->reset();
}

// Holds an entry per member of each group that was composed in the main view. Preview groups,
// single-member groups and suppressed groups add nothing. prepare() empties it at its start.
auto Series_renderer::stack_sources() const
    -> std::map<int, std::vector<detail::Rendered_stack_source>> const&
{
    return m_stack_sources;
}

// Covers each group planned in a view, including groups with one member. State 1 means drawn
// normally; state 2 means suppressed, with the cause in reason.
auto Series_renderer::stack_statuses() const
    -> std::map<std::pair<int, Series_view_kind>, detail::Rendered_stack_status> const&
{
    return m_stack_statuses;
}

// Meaningful only while hovered_area_valid() is true: prepare() clears the flag at its start but
// not the id, which can then be left from an earlier frame.
std::int32_t Series_renderer::hovered_area_series() const
{
    return m_hovered_area_series;
}

bool Series_renderer::hovered_area_valid() const
{
    return m_hovered_area_valid;
}

// Rises once per prepare() that gets past the empty-plot check, and also numbers the stacked
// snapshots composed in that frame.
std::uint64_t Series_renderer::frame_generation() const
{
    return m_frame_generation;
}

// Returns null for an id without state. The pointer must not be kept across prepare(), which
// erases the states of removed series.
auto Series_renderer::view_state(int series_id) const -> vbo_state_t const*
{
    auto const found = m_view_states.find(series_id);
    return found == m_view_states.end() ? nullptr : &found->second;
}

auto Series_renderer::draw_commands() const -> std::vector<prepared_draw_command_t> const&
{
    return m_rhi_state->draw_commands;
}

// False after a prepare() that returned early because there were no series or no usable area.
bool Series_renderer::prepared() const
{
    return m_rhi_state->prepared;
}

// Logs one message per key. The text plays no part in the comparison, so a different message under
// a known key is dropped.
void Series_renderer::report_once(
    Plot_config const* config, std::uint64_t key, std::string const& message)
{
    // Tested before the key is stored, so a problem met without a logger can still be reported
    // once a logger is set.
    if (!config || !config->log_error)
        return;
    if (!m_reported_keys.insert(key).second)
        return;
    config->log_error(message);
}

// Runs the frame in fixed phases: reset results, drop stale resources, plan, compose stacks,
// prepare views, sort. Each phase relies on the one before it, as the notes below explain.
void Series_renderer::prepare(frame_context_t const& frame, detail::series_map_t const& series)
{
    // Cleared ahead of the early return, so an empty plot leaves no commands or stack records from
    // the last frame.
    m_stack_sources.clear();
    m_stack_statuses.clear();
    m_hovered_area_valid = false;
    m_rhi_state->draw_commands.clear();
    m_rhi_state->prepared = false;

    double const area_width = frame.layout ? frame.layout->usable_width : 0.0;
    double const area_height = frame.layout ? frame.layout->usable_height : 0.0;
    // The negated comparisons also reject NaN. A null layout gives an area of 0 and stops here,
    // which is why plan_series() can use frame.layout without a test.
    if (series.empty() || !(area_width > 0.0) || !(area_height > 0.0))
        return;

    ++m_frame_generation;
    Plot_config const* config = frame.config_ptr;
    Profiler* profiler = profiler_of(config);
    detail::Profiler_scope const scope(
        profiler, "renderer.frame.execute_passes.render_data_series.prepare");

    // GPU objects belong to the QRhi that made them and cannot be used with another one.
    // Pipelines, layer resources and view states are therefore dropped before anything is planned
    // for the new device.
    if (frame.rhi != m_rhi_state->last_rhi) {
        m_rhi_state->clear_layer_resources();
        for (auto& pipeline : m_rhi_state->pipelines) {
            pipeline.pipeline.reset();
            pipeline.render_pass = nullptr;
            pipeline.sample_count = 1;
        }
        for (auto& [id, state] : m_view_states) {
            state.main.reset();
            state.preview.reset();
            state.snapshot_cache->reset();
        }
        m_rhi_state->last_rhi = frame.rhi;
    }

    // Goes by presence in the map, so a series that is merely disabled keeps its state. This must
    // run before planning, because draw states hold raw pointers to these entries.
    for (auto it = m_view_states.begin(); it != m_view_states.end();) {
        if (series.find(it->first) == series.end())
            it = m_view_states.erase(it);
        else
            ++it;
    }

    bool const preview_present = preview_strip_present(frame);
    // One origin per view, shared by its series. Stack members can then be combined on a common
    // time axis, and a view's uniforms fit its vertices.
    std::int64_t const main_origin = detail::series_time_origin(frame.t_min, frame.t_max);
    std::int64_t const preview_origin = preview_present
        ? detail::series_time_origin(frame.t_available_min, frame.t_available_max)
        : main_origin;

    std::vector<series_draw_state_t> states;
    for (auto const& [id, data] : series) {
        detail::Profiler_scope const series_scope(
            profiler, "renderer.frame.execute_passes.render_data_series.series");
        if (!data || !data->enabled || !data->data_source)
            continue;
        plan_series(frame, id, data, preview_present, main_origin, preview_origin, states);
    }

    // Needs the complete list: groups keep pointers into states, and a later push_back could move
    // its elements. It must also come before prepare_view(), because it replaces the plans of
    // stacked members.
    compose_stacks(frame, Series_view_kind::MAIN, states);
    if (preview_present)
        compose_stacks(frame, Series_view_kind::PREVIEW, states);

    frame_totals_t totals;
    for (series_draw_state_t& state : states) {
        prepare_view(frame, state, Series_view_kind::MAIN, totals);
        if (state.preview_planned && preview_present)
            prepare_view(frame, state, Series_view_kind::PREVIEW, totals);
    }

    // std::sort is not stable, so series_index and sequence settle ties and keep the draw order
    // the same from frame to frame.
    std::sort(m_rhi_state->draw_commands.begin(), m_rhi_state->draw_commands.end(),
        [](prepared_draw_command_t const& a, prepared_draw_command_t const& b) {
            if (a.view_kind != b.view_kind)
                return a.view_kind < b.view_kind;
            if (a.order != b.order)
                return a.order < b.order;
            if (a.series_index != b.series_index)
                return a.series_index < b.series_index;
            return a.sequence < b.sequence;
        });
    apply_area_hover(frame, totals);

    if (profiler) {
        auto const put = [profiler](char const* name, std::uint64_t value) {
            profiler->record_value(name, double(value));
        };
        // The same sample counters are recorded under an older-style name and as "primary", so the
        // totals below add them once. For 100 vertices in one plain line span, 1600 sample bytes
        // and (100 + 2) * 16 = 1632 line bytes give 3232 plus the uniforms.
        put("renderer.frame.uploaded_sample_bytes", totals.sample_bytes);
        put("renderer.frame.sample_upload_count", totals.sample_count);
        put("renderer.frame.upload.primary_bytes", totals.sample_bytes);
        put("renderer.frame.upload.primary_count", totals.sample_count);
        put("renderer.frame.upload.line_window_bytes", totals.line_window_bytes);
        put("renderer.frame.upload.line_window_count", totals.line_window_count);
        put("renderer.frame.upload.uniform_bytes", totals.uniform_bytes);
        put("renderer.frame.upload.uniform_count", totals.uniform_count);
        put("renderer.frame.upload.known_custom_bytes", 0);
        put("renderer.frame.upload.known_custom_count", 0);
        put("renderer.frame.upload.total_bytes",
            totals.sample_bytes + totals.line_window_bytes + totals.uniform_bytes);
        put("renderer.frame.upload.total_count",
            totals.sample_count + totals.line_window_count + totals.uniform_count);
    }

    evict_unused_layers(frame, series, preview_present);
    m_rhi_state->prepared = true;
}

// Plans the main window and, if wanted, the preview window of one series and appends the result to
// states. It also creates the series' persistent state on first use. data->data_source must be
// set, which prepare() checks.
void Series_renderer::plan_series(frame_context_t const& frame, int id,
    std::shared_ptr<series_data_t const> const& data, bool preview_present,
    std::int64_t main_origin, std::int64_t preview_origin, std::vector<series_draw_state_t>& states)
{
    series_data_t const& series = *data;
    Plot_config const* config = frame.config_ptr;
    Profiler* profiler = profiler_of(config);

    bool custom_main = false;
    bool custom_preview = false;
    for (auto const& layer : qrhi_layers_for(series)) {
        if (!layer)
            continue;
        custom_main = custom_main || layer->applies_to(Series_view_kind::MAIN);
        custom_preview = custom_preview || layer->applies_to(Series_view_kind::PREVIEW);
    }

    Data_source* main_source = series.data_source.source;
    Data_access_policy const* main_policy = &series.access;
    detail::preview_inputs_t const preview = detail::preview_inputs(series);
    // The id is narrowed to 32 bits before widening, so a negative id does not spill into the
    // upper half of the key. Stack messages put 2 there, which keeps the two kinds of key apart.
    if (series.preview_config && !preview.source) {
        report_once(config, std::uint64_t(std::uint32_t(id)),
            "Preview config set but preview data_source is null (series " + std::to_string(id)
                + ")");
    }
    // A custom layer for the preview is enough to plan it, even when the built-in style is NONE.
    bool const preview_wanted = preview_present && preview.source
        && (preview.style != Display_style::NONE || custom_preview);

    auto [found, inserted] = m_view_states.try_emplace(id);
    // This address is kept in the draw state while later series add their own entries, so the map
    // must keep element addresses stable on insertion.
    vbo_state_t* vbo = &found->second;
    // Samples, buffers and signatures were made for the old group. Starting from fresh state keeps
    // them from being reused under the new one.
    if (!inserted && vbo->stack_group != series.stack_group)
        *vbo = vbo_state_t();
    vbo->stack_group = series.stack_group;

    std::vector<std::size_t> const main_scales = lod_scales_of(*main_source);
    // Policies are compared by address. The preview shares the main scales when it has no readable
    // policy of its own; one with its own policy asks for its scales again, even if the contents
    // match.
    bool const same_lod = preview.source == main_source && preview.policy == main_policy
        && preview.hold_previous == series.hold_previous;
    std::vector<std::size_t> preview_scales;
    if (preview_wanted && !same_lod)
        preview_scales = lod_scales_of(*preview.source);

    series_draw_state_t state;
    state.series_id = id;
    // Position among the planned series, without the disabled ones. It serves as a tie-breaker
    // when draw commands are sorted.
    state.series_index = states.size();
    state.series = data;
    state.vbo_state = vbo;

    detail::series_window_plan_request_t request;
    request.series_id = id;
    request.view_kind = std::int32_t(Series_view_kind::MAIN);
    request.window_state = vbo->main.window_state.get();
    request.snapshot_cache = vbo->snapshot_cache.get();
    request.frame_generation = m_frame_generation;
    request.data_source = main_source;
    request.access_policy = main_policy;
    request.lod_scales = &main_scales;
    request.t_min = frame.t_min;
    request.t_max = frame.t_max;
    request.time_origin = main_origin;
    request.width = frame.layout->usable_width;
    request.hold_last = series.hold_last;
    request.nonfinite_policy = std::int32_t(series.nonfinite_policy);
    request.style = std::uint32_t(series.style);
    request.hold_previous = series.hold_previous;
    // Stacks and custom layers work on the samples themselves, not just on uploaded vertices. The
    // conditional applies to the whole || expression.
    request.need_snapshot = custom_main || series.stack_group != 0 ? 1 : 0;
    // A view that was invalidated has no vertices to fall back on, so its planned window must not
    // be taken from the cache.
    request.cache_allowed = vbo->main.valid;
    request.profiler = profiler;
    // Read before planning, which updates window_state in place. The debug line below then appears
    // only when the level really changes.
    std::uint64_t const level_before = vbo->main.window_state->level;
    state.main_plan = detail::plan_series_window(request);
    state.main_plan.v_min = frame.v_min;
    state.main_plan.v_max = frame.v_max;
    state.main_plan.width = float(frame.layout->usable_width);
    state.main_plan.height = float(frame.layout->usable_height);
    state.main_plan.y_offset = 0.0f;
    state.main_plan.alpha_scale = 1.0f;
    if (config && config->log_debug && state.main_plan.vertex_count != 0
        && state.main_plan.level != level_before) {
        config->log_debug("LOD selection: series=" + std::to_string(id)
            + " level=" + std::to_string(state.main_plan.level)
            + " pps=" + std::to_string(state.main_plan.pixels_per_sample));
    }

    if (preview_wanted) {
        // The request is reused. Series id, snapshot cache, frame generation, hold_last,
        // non-finite policy and profiler carry over from the main view; whatever differs for the
        // preview must be set again here.
        request.view_kind = std::int32_t(Series_view_kind::PREVIEW);
        request.window_state = vbo->preview.window_state.get();
        request.data_source = preview.source;
        request.access_policy = preview.policy;
        request.lod_scales = same_lod ? &main_scales : &preview_scales;
        request.t_min = frame.t_available_min;
        request.t_max = frame.t_available_max;
        request.time_origin = preview_origin;
        request.width = double(frame.width);
        request.style = std::uint32_t(preview.style);
        request.hold_previous = preview.hold_previous;
        request.need_snapshot = custom_preview || series.stack_group != 0 ? 1 : 0;
        request.cache_allowed = vbo->preview.valid;
        state.preview_plan = detail::plan_series_window(request);
        state.preview_plan.v_min = frame.preview_v_min;
        state.preview_plan.v_max = frame.preview_v_max;
        state.preview_plan.width = float(frame.width);
        state.preview_plan.height = float(frame.preview_height_px);
        // Puts the strip at the bottom edge of the frame: a height of 600 with a strip of 80 gives
        // an offset of 520.
        state.preview_plan.y_offset = float(double(frame.height) - frame.preview_height_px);
        state.preview_plan.alpha_scale = float(config ? config->preview_visibility : 1.0);
        state.preview_planned = true;
    }

    detail::series_window_state_t const& main_window = *vbo->main.window_state;
    detail::series_window_state_t const& preview_window = *vbo->preview.window_state;
    bool const main_bad = !main_window.monotonic;
    // window_state can still hold a verdict from an earlier frame, so it counts only if the
    // preview was planned this time.
    bool const preview_bad = state.preview_planned && !preview_window.monotonic;
    if (main_bad || preview_bad) {
        // Reported once per spell of bad data: the flag is cleared when the order is right again,
        // so a relapse is logged anew. If both views are affected, the message describes the main
        // one.
        if (!vbo->monotonic_reported && config && config->log_error) {
            detail::series_window_state_t const& bad = main_bad ? main_window : preview_window;
            config->log_error("Series " + std::to_string(id) + " is not drawn in the "
                + (main_bad ? "main" : "preview") + " view: its timestamps decrease from "
                + std::to_string(bad.previous_timestamp) + " ns at sample "
                + std::to_string(bad.first_bad_index - 1) + " to "
                + std::to_string(bad.bad_timestamp) + " ns at sample "
                + std::to_string(bad.first_bad_index)
                + ". A data source must provide samples in non-decreasing timestamp order.");
        }
        vbo->monotonic_reported = true;
    } else {
        vbo->monotonic_reported = false;
    }

    // Copied into the draw state because compose_stacks() may override the value for stacked
    // members without touching window_state.
    state.main_reused = main_window.reused;
    state.preview_reused = state.preview_planned && preview_window.reused;
    states.push_back(std::move(state));
}

// Replaces the plans of each stack group in one view with composed samples, or suppresses the
// group as a whole. The composed output is cached in the members' view states and recognized by a
// signature of the inputs.
void Series_renderer::compose_stacks(
    frame_context_t const& frame, Series_view_kind view, std::vector<series_draw_state_t>& states)
{
    Plot_config const* config = frame.config_ptr;
    Profiler* profiler = profiler_of(config);
    detail::Profiler_scope const scope(profiler, "renderer.frame.compose_stacks");
    // The flag is only ever set further down, so it is cleared for each series first, including
    // those that have left their group.
    for (series_draw_state_t& state : states)
        view_of(*state.vbo_state, view).stack_suppressed = false;

    // Members keep the order of states, which is the stacking order: the last one ends up on top.
    // Group 0 means not stacked.
    std::map<int, std::vector<series_draw_state_t*>> groups;
    for (series_draw_state_t& state : states) {
        if (state.series->stack_group == 0)
            continue;
        if (view == Series_view_kind::PREVIEW && !state.preview_planned)
            continue;
        groups[state.series->stack_group].push_back(&state);
    }

    auto const source_record = [view](series_draw_state_t const& state) {
        Series_view_plan const& plan =
            view == Series_view_kind::MAIN ? state.main_plan : state.preview_plan;
        detail::Rendered_stack_source record;
        record.series_id = state.series_id;
        record.data_source = plan.data_source;
        record.level = plan.level;
        record.data_sequence = plan.data_sequence;
        // A sequence of 0 is treated as unknown, and the source is asked for its current one.
        // Without a source it stays 0.
        if (plan.data_sequence == 0 && plan.data_source)
            record.data_sequence = plan.data_source->current_sequence(std::size_t(plan.level));
        record.hold_previous = plan.hold_previous;
        return record;
    };

    for (auto const& [group, members] : groups) {
        detail::Rendered_stack_status& status = m_stack_statuses[{ group, view }];
        status.group = group;
        status.view_kind = std::int32_t(view);
        status.state = 1;
        status.member_series_ids.clear();
        status.member_sources.clear();
        for (series_draw_state_t* member : members) {
            status.member_series_ids.push_back(member->series_id);
            status.member_sources.push_back(source_record(*member));
        }

        // A lone member is drawn from its own samples and keeps status 1, with no composition.
        if (members.size() == 1) {
            vbo_view_state_t& single = view_of(*members.front()->vbo_state, view);
            if (single.stacked_samples.holder) {
                // Its own samples replace the stacked output it drew before.
                single.stacked_samples = {};
                single.stack_signature.clear();
                single.stack_resampled = false;
                // The vertex buffer still holds stacked values. Clearing both flags forces an
                // upload of the plain samples.
                single.valid = false;
                members.front()->reused(view) = false;
            }
            continue;
        }

        // Lists whatever the composition depends on: 18 numbers per member and the budget at the
        // end, so two members give 37. An input that affects the result but is left out here would
        // let stale output pass as a cache hit.
        std::vector<std::uint64_t> signature;
        bool monotonic = true;
        std::vector<Series_view_plan const*> plans;
        for (series_draw_state_t* member : members) {
            Series_view_plan const& plan = member->plan(view);
            plans.push_back(&plan);
            monotonic = monotonic && view_of(*member->vbo_state, view).window_state->monotonic;
            signature.push_back(identity_of(plan.data_source));
            signature.push_back(plan.data_sequence);
            signature.push_back(plan.level);
            signature.push_back(plan.first_sample);
            signature.push_back(plan.window_sample_count);
            signature.push_back(plan.extended);
            signature.push_back(std::uint64_t(plan.extension_time));
            signature.push_back(std::uint64_t(plan.hold_previous));
            signature.push_back(std::uint64_t(plan.nonfinite_policy));
            signature.push_back(std::uint64_t(plan.time_origin));
            signature.push_back(std::uint64_t(plan.t_min));
            signature.push_back(std::uint64_t(plan.t_max));
            if (plan.access_policy) {
                Data_access_policy const& policy = *plan.access_policy;
                auto const key = detail::make_access_policy_cache_key(
                    policy, detail::make_erased_access_policy_view(policy));
                signature.push_back(std::uint64_t(reinterpret_cast<std::uintptr_t>(key.policy)));
                signature.push_back(key.layout_key);
                signature.push_back(policy.semantics_key);
                signature.push_back(key.generation);
                signature.push_back(key.kind);
                // Packs three flags into one number: timestamp 1, value 2, range 4. A policy with
                // a timestamp and a range gives 5.
                signature.push_back(std::uint64_t(key.has_timestamp)
                    | std::uint64_t(key.has_value) << 1 | std::uint64_t(key.has_range) << 2);
            } else {
                // Fills the places of the six policy fields, so the entries of later members stay
                // at the same positions.
                signature.insert(signature.end(), 6, 0);
            }
        }
        // Members of one view share the same width, so the first can speak for the group.
        std::size_t const budget =
            detail::stack_timestamp_budget(double(plans.front()->width), members.size());
        signature.push_back(budget);

        int code = detail::stack_ok;
        bool cache_hit = false;
        std::vector<std::vector<detail::stacked_sample_t>> outputs;
        detail::stack_composition_stats_t statistics;
        if (!monotonic) {
            code = detail::stack_nonmonotonic_timestamps;
        } else {
            // Each member stores the signature of the whole group, so one member that was reset or
            // newly added makes the group compose again.
            cache_hit = std::all_of(members.begin(), members.end(), [&](auto const* member) {
                vbo_view_state_t const& state = view_of(*member->vbo_state, view);
                return state.stack_signature == signature && state.stacked_samples.usable();
            });
            if (!cache_hit)
                code = detail::compose_stacked_series(plans, outputs, budget, &statistics);
        }

        if (code == detail::stack_ok) {
            std::uint64_t input_count = 0;
            std::uint64_t output_count = 0;
            for (std::size_t i = 0; i < members.size(); ++i) {
                series_draw_state_t& member = *members[i];
                vbo_view_state_t& state = view_of(*member.vbo_state, view);
                Series_view_plan& plan = member.plan(view);
                // Read before the plan is rewritten below, so it counts the input vertices and not
                // the composed ones.
                input_count += plan.vertex_count;
                if (!cache_hit) {
                    auto shared = std::make_shared<std::vector<detail::stacked_sample_t> const>(
                        std::move(outputs[i]));
                    // The snapshot points into the shared vector and owns it through holder.
                    // Pointer and count are read first, because moving shared leaves it empty.
                    Data_snapshot output;
                    output.data = reinterpret_cast<std::byte const*>(shared->data());
                    output.count = shared->size();
                    output.stride = sizeof(detail::stacked_sample_t);
                    output.sequence = m_frame_generation;
                    output.holder = std::move(shared);
                    state.stacked_samples = std::move(output);
                    state.stack_signature = signature;
                    state.stack_resampled = statistics.resampled;
                }
                // A cache hit alone is not enough: if the view was invalidated meanwhile, the
                // cached samples still have to be uploaded.
                member.reused(view) = cache_hit && state.valid;
                if (view == Series_view_kind::MAIN) {
                    detail::Rendered_stack_source record = source_record(member);
                    record.output = state.stacked_samples;
                    m_stack_sources[group].push_back(std::move(record));
                }
                std::uint64_t const m = state.stacked_samples.count;
                output_count += m;
                // From here on the plan describes the composed samples: one span from sample 0 to
                // m with a vertex each. extended must be 0, otherwise
                // rhi_prepare_series_view_samples() would expect m + 1 vertices in the last span
                // and reject the window.
                plan.access_policy = &detail::stacked_sample_access();
                plan.snapshot = state.stacked_samples;
                plan.first_sample = 0;
                plan.window_sample_count = m;
                plan.vertex_count = m;
                plan.spans = { { 0, m, 0, m } };
                plan.extended = 0;
                plan.extended_flag = false;
                plan.stacked = true;
            }
            members.back()->stack_top(view) = true;
            if (profiler) {
                // Taken from the stored state, because on a cache hit nothing was composed and
                // statistics says nothing about how the output was made.
                bool const resampled = view_of(*members.front()->vbo_state, view).stack_resampled;
                profiler->record_value("renderer.stacking.input_sample_count", double(input_count));
                profiler->record_value(
                    "renderer.stacking.output_sample_count", double(output_count));
                profiler->record_value("renderer.stacking.grid_timestamp_count",
                    double(statistics.grid_timestamp_count));
                profiler->record_value(
                    "renderer.stacking.source_read_count", double(statistics.source_read_count));
                profiler->record_value(resampled ? "renderer.stacking.resampled_group_count"
                                                 : "renderer.stacking.exact_group_count",
                    1.0);
                if (cache_hit)
                    profiler->record_value("renderer.stacking.cache_hit_count", 1.0);
            }
            continue;
        }

        // A group fails as a unit, so no member is drawn without the others below it. Clearing the
        // signatures makes the next frame try again.
        status.state = 2;
        status.reason = code;
        for (series_draw_state_t* member : members) {
            vbo_view_state_t& state = view_of(*member->vbo_state, view);
            state.stacked_samples = {};
            state.stack_signature.clear();
            state.stack_resampled = false;
            state.stack_suppressed = true;
            Series_view_plan& plan = member->plan(view);
            plan.snapshot = {};
            // With no vertices, rhi_prepare_series_view_samples() invalidates the view instead of
            // keeping old stacked vertices.
            plan.vertex_count = 0;
            plan.spans.clear();
            plan.extended = 0;
            plan.extended_flag = false;
        }
        report_once(config, (std::uint64_t(2) << 32) | std::uint32_t(members.front()->series_id),
            std::string("Stack composition suppressed: ")
                + detail::stack_composition_status_text(code) + " (group " + std::to_string(group)
                + ")");
        if (code == detail::stack_output_limit)
            detail::record_value(profiler, "renderer.stacking.output_limit_count", 1.0);
    }
}

// Brings the view's vertex buffer in line with the window and returns whether there is something
// to draw. The CPU copy in state.samples is kept, because line_window_for() builds on it.
bool Series_renderer::rhi_prepare_series_view_samples(frame_context_t const& frame,
    vbo_view_state_t& state, sample_window_t const& window, bool reuse)
{
    std::uint64_t const n = window.vertex_count;
    if (n == 0) {
        invalidate(state);
        return false;
    }
    // Without a device the state is left untouched, so earlier results are not lost.
    if (!frame.rhi)
        return false;
    if (!state.buffers)
        state.buffers = std::make_unique<vbo_view_state_t::rhi_buffers_t>();
    detail::erased_access_policy_t const view = window.access
        ? detail::make_erased_access_policy_view(*window.access)
        : detail::erased_access_policy_t {};

    Data_snapshot const& snapshot = window.snapshot;
    // With no samples at hand, vertices uploaded earlier remain in use if they are still valid.
    if (!snapshot.usable())
        return state.valid && state.buffers->sample_buffer;
    if (!view.timestamp_fn || !frame.resource_updates) {
        invalidate(state);
        return false;
    }

    // Every span inside the window, one after the other, covering every vertex.
    bool consistent = (window.extended == 0 || window.extended == 1) && !window.spans.empty()
        && window.first_sample <= snapshot.count
        && window.window_sample_count <= snapshot.count - window.first_sample;
    // Walks the spans and checks that they tile the vertices without gaps. For samples 10 to 14
    // with 13 left out and one extension, the spans cover samples 10-12 as vertices 0-2 and sample
    // 14 as vertices 3-4, so total is 5.
    std::uint64_t total = 0;
    for (std::size_t i = 0; consistent && i < window.spans.size(); ++i) {
        drawable_sample_span_t const& span = window.spans[i];
        bool const last = i + 1 == window.spans.size();
        std::uint64_t const end = window.first_sample + window.window_sample_count;
        // The extension vertex belongs to the last span and has no sample of its own.
        std::uint64_t const expected = span.sample_count + (last ? window.extended : 0);
        // Bounds are tested by subtracting from end after first_sample <= end is known, so huge
        // counts cannot wrap around and pass.
        consistent = span.sample_count != 0 && span.first_sample >= window.first_sample
            && span.first_sample <= end && span.sample_count <= end - span.first_sample
            && span.first_vertex == total && span.vertex_count == expected;
        total += span.vertex_count;
    }
    if (!consistent || total != n || n >= vertex_limit) {
        invalidate(state);
        return false;
    }
    // Comes after the checks, so even a reusable view is dropped when its window does not add up.
    if (reuse && state.valid && state.buffers->sample_buffer)
        return true;

    state.samples.resize(std::size_t(n));
    auto const nonfinite = Nonfinite_sample_policy(window.nonfinite_policy);
    for (std::size_t s = 0; s < window.spans.size(); ++s) {
        drawable_sample_span_t const& span = window.spans[s];
        for (std::uint64_t i = 0; i < span.sample_count; ++i) {
            void const* sample = snapshot.at(std::size_t(span.first_sample + i));
            detail::sample_draw_value_t drawn;
            // One missing or unreadable sample drops the whole view; a partly filled vertex array
            // is never uploaded.
            if (!sample || detail::read_sample_draw_value(view, sample, nonfinite, drawn) != 0) {
                invalidate(state);
                return false;
            }
            std::int64_t const timestamp = view.timestamp_fn(view, sample);
            // Time, value, low and high as four floats make up the 16 bytes per vertex that the
            // size computations assume.
            state.samples[std::size_t(span.first_vertex + i)] = {
                detail::relative_seconds(timestamp, window.time_origin), drawn.value, drawn.low,
                drawn.high
            };
        }
        // Carries the last value on to extension_time by copying the last vertex and moving its
        // time. A last sample of 7 at 4 s with an extension to 6 s adds a vertex of 7 at 6 s.
        if (span.vertex_count > span.sample_count) {
            gpu_sample_t extension =
                state.samples[std::size_t(span.first_vertex + span.sample_count - 1)];
            extension.x_rel = detail::relative_seconds(window.extension_time, window.time_origin);
            state.samples[std::size_t(span.first_vertex + span.sample_count)] = extension;
        }
    }

    std::uint64_t const bytes = 16 * n;
    if (!ensure_vertex_buffer(frame.rhi, state.buffers->sample_buffer, state.sample_capacity, bytes,
            frame.config_ptr)) {
        invalidate(state);
        return false;
    }
    frame.resource_updates->uploadStaticBuffer(
        state.buffers->sample_buffer.get(), 0, quint32(bytes), state.samples.data());
    state.valid = true;
    state.sample_bytes = bytes;
    ++state.sample_upload_count;
    return true;
}

// Lists the vertex ranges that are joined by lines. Fewer than two vertices give an empty list.
std::vector<detail::builtin_segment_span_t> Series_renderer::segment_spans(
    sample_window_t const& window)
{
    std::vector<detail::builtin_segment_span_t> spans;
    if (window.vertex_count < 2)
        return spans;
    // Skipped samples leave no vertex, so the line joins across them.
    if (Nonfinite_sample_policy(window.nonfinite_policy) == Nonfinite_sample_policy::SKIP) {
        spans.push_back({ 0, window.vertex_count });
        return spans;
    }
    for (drawable_sample_span_t const& span : window.spans) {
        // A lone vertex has no segment. A single sample with an extension has two vertices and
        // does count.
        if (span.vertex_count > 1)
            spans.push_back({ span.first_vertex, span.vertex_count });
    }
    return spans;
}

// Expands the samples into line vertices, with the first and last vertex of each span doubled so
// that the end segments also have a neighbor on both sides. Needs state.buffers, a device and an
// update batch, so it has to follow a successful sample upload.
bool detail::line_window_for(Series_renderer::vbo_view_state_t& state, frame_context_t const& frame,
    sample_window_t const& window, std::vector<builtin_segment_span_t> const& spans)
{
    // The cached result is returned without looking at spans, so a change of samples, spans or
    // step mode must set line_window_dirty beforehand.
    if (!state.line_window_dirty && state.buffers->line_window_buffer && !state.line_spans.empty())
        return true;
    bool const steps = window.hold_previous == 1;
    std::uint64_t expanded_total = 0;
    std::uint64_t total = 0;
    // Validates and counts before anything is modified: a refused call leaves the previous line
    // window as it was.
    for (builtin_segment_span_t const& span : spans) {
        if (span.count == 0 || span.first > state.samples.size()
            || span.count > state.samples.size() - span.first)
            return false;
        // In step mode each sample after the first brings a corner vertex: 3 samples give 5
        // vertices instead of 3, and 7 with the doubled ends.
        std::uint64_t const expanded = steps ? 2 * span.count - 1 : span.count;
        expanded_total += expanded;
        total += expanded + 2;
    }
    if (expanded_total < 2 || total >= vertex_limit)
        return false;

    state.line_window.clear();
    state.line_window.reserve(std::size_t(total));
    state.line_spans.clear();
    for (builtin_segment_span_t const& span : spans) {
        // Index of the doubled first vertex, so a span's real vertices begin one further on.
        std::uint64_t const offset = state.line_window.size();
        auto const& first = state.samples[std::size_t(span.first)];
        state.line_window.push_back(first);
        state.line_window.push_back(first);
        for (std::uint64_t k = 1; k < span.count; ++k) {
            auto const& current = state.samples[std::size_t(span.first + k)];
            // The corner holds the previous value up to the current time. Samples (0,1), (1,3),
            // (2,2) become (0,1), (0,1), (1,1), (1,3), (2,3), (2,2), (2,2).
            if (steps) {
                Series_renderer::gpu_sample_t corner =
                    state.samples[std::size_t(span.first + k - 1)];
                corner.x_rel = current.x_rel;
                state.line_window.push_back(corner);
            }
            state.line_window.push_back(current);
        }
        state.line_window.push_back(state.line_window.back());
        std::uint64_t const expanded = steps ? 2 * span.count - 1 : span.count;
        state.line_spans.push_back({ span.first, span.count, offset, expanded });
    }

    std::uint64_t const bytes = 16 * total;
    if (!ensure_vertex_buffer(frame.rhi, state.buffers->line_window_buffer,
            state.line_window_capacity, bytes, frame.config_ptr)) {
        // Both settings keep the early return above from handing out a window that never reached
        // the GPU.
        state.line_spans.clear();
        state.line_window_dirty = true;
        return false;
    }
    frame.resource_updates->uploadStaticBuffer(
        state.buffers->line_window_buffer.get(), 0, quint32(bytes), state.line_window.data());
    state.line_window_bytes = bytes;
    ++state.line_window_upload_count;
    state.line_window_dirty = false;
    return true;
}

// Tells whether a pixel position lies on the filled area of a series. It maps the pixel back to
// time and value and compares it with the area's vertical extent there. Samples must be in
// non-decreasing time order within each span.
bool Series_renderer::area_contains_position(sample_window_t const& window,
    std::vector<gpu_sample_t> const& samples,
    std::vector<detail::builtin_segment_span_t> const& spans, glm::dvec2 const& position)
{
    double const x = position.x;
    double const y = position.y;
    // Right and bottom edges are excluded, and the negated test also rejects NaN positions.
    if (!(x >= 0.0 && x < double(window.width) && y >= double(window.y_offset)
            && y < double(window.y_offset) + double(window.height)))
        return false;
    double const t_min = detail::relative_seconds(window.t_min, window.time_origin);
    double const t_max = detail::relative_seconds(window.t_max, window.time_origin);
    // With width 200 and times 0 to 10, x = 50 gives t = 2.5. The value runs the other way, since
    // y grows downward and v_max sits at the top edge.
    double const t = x / double(window.width) * (t_max - t_min) + t_min;
    double const v = double(window.v_max)
        - (y - double(window.y_offset)) / double(window.height)
            * (double(window.v_max) - double(window.v_min));
    for (detail::builtin_segment_span_t const& span : spans) {
        if (span.count < 2 || span.first > samples.size()
            || span.count > samples.size() - span.first)
            continue;
        auto const begin = samples.begin() + std::ptrdiff_t(span.first);
        auto const end = begin + std::ptrdiff_t(span.count);
        if (!(double(begin->x_rel) <= t && t < double((end - 1)->x_rel)))
            continue;
        // Finds the first vertex later than t. Among equal timestamps the last one becomes a, so b
        // is strictly later and the division below never has a zero divisor.
        auto const after = std::upper_bound(begin, end, t,
            [](double time, gpu_sample_t const& sample) { return time < double(sample.x_rel); });
        if (after == begin || after == end)
            continue;
        gpu_sample_t const& a = *(after - 1);
        gpu_sample_t const& b = *after;
        // In step mode the value of a holds until b, so nothing is interpolated.
        double const f = window.hold_previous == 1
            ? 0.0
            : (t - double(a.x_rel)) / (double(b.x_rel) - double(a.x_rel));
        double const top = double(a.y) + f * (double(b.y) - double(a.y));
        // An unstacked area reaches from the curve to zero, on whichever side the value lies.
        double low = std::min(top, 0.0);
        double high = std::max(top, 0.0);
        if (window.stacked) {
            // The curve runs along one end of the sample's range, so the base is the end farther
            // from y. With y 5 and range 2 to 5 it is 2; with y -5 and range -5 to -2 it is -2.
            auto const base_of = [](gpu_sample_t const& s) {
                return std::abs(double(s.y) - double(s.y_min))
                        > std::abs(double(s.y) - double(s.y_max))
                    ? double(s.y_min)
                    : double(s.y_max);
            };
            double const base_a = base_of(a);
            double const base_b = base_of(b);
            double const bottom = base_a + f * (base_b - base_a);
            // Treats the segment as two triangles sharing the edge from a's base to b's top. It
            // matters where top and base cross: base 0 to 6 and top 4 to 2 meet at 3 halfway, yet
            // the diagonal is at 1, so the area there spans 1 to 3.
            double const diagonal = base_a + f * (double(b.y) - base_a);
            low = std::min({ top, bottom, diagonal });
            high = std::max({ top, bottom, diagonal });
        }
        // An area without height cannot be hit, such as an unstacked value of exactly 0.
        if (low != high && v >= low && v <= high)
            return true;
    }
    return false;
}

} // namespace kzr::plot
