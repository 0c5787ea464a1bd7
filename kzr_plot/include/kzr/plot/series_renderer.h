#pragma once

// The data series of one plot on the render thread: each series' planned windows in the main
// area and the preview strip, converted to float vertices relative to a per-view time origin,
// stacked where a group asks for it, uploaded into growing GPU buffers, and drawn as areas, lines,
// dots and stack outlines (plus custom layers) in a fixed order.

#include "kzr/plot/data_source.h"
#include "kzr/plot/frame_context.h"
#include "kzr/plot/frame_range_planner.h"
#include "kzr/plot/plot_config.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>
#include <map>
#include <memory>
#include <rhi/qrhi.h>
#include <rhi/qshader.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kzr::plot {

// What one view of one series draws in one frame.
struct sample_window_t {
    std::int32_t view_kind = 0;
    Data_snapshot snapshot;
    Data_access_policy const* access = nullptr;
    std::uint64_t first_sample = 0;
    std::uint64_t window_sample_count = 0;
    std::uint64_t extended = 0;
    std::uint64_t vertex_count = 0;
    std::vector<drawable_sample_span_t> spans;
    std::uint64_t level = 0;
    double pixels_per_sample = 0.0;
    std::uint64_t data_sequence = 0;
    std::int32_t hold_previous = 0;
    bool stacked = false;
    std::int32_t nonfinite_policy = 0;
    std::int64_t t_min = 0;
    std::int64_t t_max = 0;
    std::int64_t time_origin = 0;
    bool extended_flag = false;
    std::int64_t extension_time = 0;
    float v_min = 0.0f;
    float v_max = 1.0f;
    float width = 0.0f;
    float height = 0.0f;
    float y_offset = 0.0f;
    float alpha_scale = 1.0f;
};

sample_window_t make_sample_window(Series_view_plan const& plan);

// The view part of every series uniform block (std140).
struct Series_view_t {
    float pmv[16] = {};
    float color[4] = {};
    float t_min = 0.0f;
    float t_max = 0.0f;
    float v_min = 0.0f;
    float v_max = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float y_offset = 0.0f;
    float win_h = 0.0f;
    std::int32_t framebuffer_y_up = 0;
    std::int32_t reserved[3] = {};
};
static_assert(sizeof(Series_view_t) == 128);

// The colour of the series with its alpha times the window's alpha scale.
Series_view_t make_series_view_uniform(
    frame_context_t const& frame, series_data_t const& series, sample_window_t const& window);
Series_view_t make_series_view_uniform(
    frame_context_t const& frame, glm::vec4 color, sample_window_t const& window);

struct qrhi_series_prepare_context_t;
struct qrhi_series_record_context_t;

namespace detail {

struct builtin_segment_span_t {
    std::uint64_t first = 0;
    std::uint64_t count = 0;

    friend bool operator==(builtin_segment_span_t const&, builtin_segment_span_t const&) = default;
};

// GPU objects a custom layer made for one QRhi.
class Series_layer_resource {
public:
    virtual ~Series_layer_resource() = default;
    virtual void release(QRhi* rhi) = 0;
    virtual bool prepare(qrhi_series_prepare_context_t& context) = 0;
    virtual void record(qrhi_series_record_context_t& context) = 0;
};

// A drawing of a series beside the built-in primitives.
class Series_render_layer {
public:
    virtual ~Series_render_layer() = default;
    [[nodiscard]] virtual std::string_view program_name() const = 0;
    [[nodiscard]] virtual std::uint64_t program_key() const = 0;
    [[nodiscard]] virtual std::int32_t order() const = 0;
    [[nodiscard]] virtual bool applies_to(Series_view_kind view) const = 0;
    virtual std::unique_ptr<Series_layer_resource> create_resources(QRhi* rhi) = 0;
};

// The view's origin: t0 floored to a unit that grows with the span, so that panning within a
// unit keeps float coordinates of unchanged samples stable.
std::int64_t series_time_origin(std::int64_t t0, std::int64_t t1);
// (timestamp - origin) seconds, exact to one rounding to float over the whole int64 range.
float relative_seconds(std::int64_t timestamp, std::int64_t origin);

} // namespace detail

// The custom layers of a series; empty for any series that is not an rhi_series_data_t.
std::vector<std::shared_ptr<detail::Series_render_layer>> const& qrhi_layers_for(
    series_data_t const& series);

class Series_renderer {
public:
    // Vertex format of both vertex buffers.
    struct gpu_sample_t {
        float x_rel = 0.0f;
        float y = 0.0f;
        float y_min = 0.0f;
        float y_max = 0.0f;

        friend bool operator==(gpu_sample_t const&, gpu_sample_t const&) = default;
    };
    static_assert(sizeof(gpu_sample_t) == 16);

    struct line_span_t {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::uint64_t offset = 0;
        std::uint64_t expanded_count = 0;

        friend bool operator==(line_span_t const&, line_span_t const&) = default;
    };

    struct vbo_view_state_t {
        struct uniform_slot_t {
            std::unique_ptr<QRhiBuffer> uniform_buffer;
            std::unique_ptr<QRhiShaderResourceBindings> bindings;
            QRhiBuffer const* bound_buffer = nullptr;
            std::uint64_t uniform_capacity = 0;
        };
        struct rhi_buffers_t {
            std::unique_ptr<QRhiBuffer> sample_buffer;
            std::unique_ptr<QRhiBuffer> line_window_buffer;
            uniform_slot_t dots;
            uniform_slot_t line;
            uniform_slot_t outline;
            uniform_slot_t area;
        };

        bool valid = false;
        std::unique_ptr<detail::series_window_state_t> window_state =
            std::make_unique<detail::series_window_state_t>();
        std::vector<gpu_sample_t> samples;
        std::uint64_t sample_bytes = 0;
        std::uint64_t sample_upload_count = 0;
        std::uint64_t line_window_bytes = 0;
        std::uint64_t line_window_upload_count = 0;
        std::uint64_t uniform_bytes = 0;
        std::uint64_t uniform_write_count = 0;
        std::vector<gpu_sample_t> line_window;
        std::vector<line_span_t> line_spans;
        bool line_window_dirty = true;
        std::vector<std::uint64_t> stack_signature;
        Data_snapshot stacked_samples;
        bool stack_resampled = false;
        bool stack_suppressed = false;
        std::unique_ptr<rhi_buffers_t> buffers;
        std::uint64_t sample_capacity = 0;
        std::uint64_t line_window_capacity = 0;

        vbo_view_state_t() = default;
        vbo_view_state_t(vbo_view_state_t&&) noexcept = default;
        vbo_view_state_t& operator=(vbo_view_state_t&&) noexcept = default;
        void reset() { *this = vbo_view_state_t(); }
    };

    struct vbo_state_t {
        std::int32_t stack_group = 0;
        bool monotonic_reported = false;
        vbo_view_state_t main;
        vbo_view_state_t preview;
        std::unique_ptr<detail::frame_snapshot_cache_t> snapshot_cache =
            std::make_unique<detail::frame_snapshot_cache_t>();

        vbo_state_t() = default;
        vbo_state_t(vbo_state_t&&) noexcept = default;
        vbo_state_t& operator=(vbo_state_t&&) noexcept = default;
    };

    struct prepared_draw_command_t {
        bool custom = false;
        std::int32_t order = 0;
        std::int32_t series_id = 0;
        std::int32_t view_kind = 0;
        std::uint64_t series_index = 0;
        std::uint64_t sequence = 0;
        detail::Series_layer_resource* resource = nullptr;
        std::shared_ptr<series_data_t const> series;
        sample_window_t window;
        Display_style style = Display_style::NONE;
        vbo_view_state_t* view_state = nullptr;
        bool outline = false;
        glm::vec4 color { 0.0f };
        float line_width = 0.0f;
        std::vector<detail::builtin_segment_span_t> segment_spans;
    };

    Series_renderer();
    ~Series_renderer();
    Series_renderer(Series_renderer const&) = delete;
    Series_renderer& operator=(Series_renderer const&) = delete;

    void initialize(Asset_loader& loader);
    void prepare(frame_context_t const& frame, detail::series_map_t const& series);
    void render(frame_context_t const& frame, detail::series_map_t const& series);
    void clear_frame_snapshot_caches();

    // Converts and uploads a window's samples; false when nothing of it is on the GPU.
    static bool rhi_prepare_series_view_samples(frame_context_t const& frame,
        vbo_view_state_t& state, sample_window_t const& window, bool reuse);
    // The runs lines and areas draw without a break.
    static std::vector<detail::builtin_segment_span_t> segment_spans(sample_window_t const& window);
    static bool area_contains_position(sample_window_t const& window,
        std::vector<gpu_sample_t> const& samples,
        std::vector<detail::builtin_segment_span_t> const& spans, glm::dvec2 const& position);

    // What the frame left behind, for the feedback to the GUI thread and for tests.
    [[nodiscard]] std::map<int, std::vector<detail::Rendered_stack_source>> const&
    stack_sources() const;
    [[nodiscard]] std::map<std::pair<int, Series_view_kind>, detail::Rendered_stack_status> const&
    stack_statuses() const;
    [[nodiscard]] std::int32_t hovered_area_series() const;
    [[nodiscard]] bool hovered_area_valid() const;
    [[nodiscard]] std::uint64_t frame_generation() const;
    [[nodiscard]] vbo_state_t const* view_state(int series_id) const;
    [[nodiscard]] std::vector<prepared_draw_command_t> const& draw_commands() const;
    [[nodiscard]] bool prepared() const;

    struct rhi_state_t;

private:
    struct series_draw_state_t;
    struct frame_totals_t;

    void plan_series(frame_context_t const& frame, int id,
        std::shared_ptr<series_data_t const> const& series, bool preview_present,
        std::int64_t main_origin, std::int64_t preview_origin,
        std::vector<series_draw_state_t>& states);
    void compose_stacks(frame_context_t const& frame, Series_view_kind view,
        std::vector<series_draw_state_t>& states);
    void prepare_view(frame_context_t const& frame, series_draw_state_t& state,
        Series_view_kind view, frame_totals_t& totals);
    void apply_area_hover(frame_context_t const& frame, frame_totals_t& totals);
    void report_once(Plot_config const* config, std::uint64_t key, std::string const& message);
    void evict_unused_layers(
        frame_context_t const& frame, detail::series_map_t const& series, bool preview_present);

    Asset_loader* m_asset_loader = nullptr;
    std::unordered_map<int, vbo_state_t> m_view_states;
    std::unordered_set<std::uint64_t> m_reported_keys;
    std::map<int, std::vector<detail::Rendered_stack_source>> m_stack_sources;
    std::map<std::pair<int, Series_view_kind>, detail::Rendered_stack_status> m_stack_statuses;
    std::int32_t m_hovered_area_series = 0;
    bool m_hovered_area_valid = false;
    std::unique_ptr<rhi_state_t> m_rhi_state;
    std::uint64_t m_frame_generation = 0;
};

struct qrhi_series_prepare_context_t {
    QRhi* rhi = nullptr;
    QRhiResourceUpdateBatch* resource_updates = nullptr;
    QRhiRenderTarget* render_target = nullptr;
    Asset_loader* asset_loader = nullptr;
    series_data_t const* series = nullptr;
    Series_view_kind view_kind = Series_view_kind::MAIN;
    sample_window_t window;
    std::vector<drawable_sample_span_t> spans;
    QRhiBuffer* view_uniform_buffer = nullptr;
    Series_view_t view_uniform;
    QRhiBuffer* sample_buffer = nullptr;
    std::uint64_t sample_vertex_count = 0;
    std::uint32_t sample_stride = 0;
    std::uint32_t x_rel_offset = 0;
    std::uint32_t y_offset = 0;
    std::uint32_t y_min_offset = 0;
    std::uint32_t y_max_offset = 0;
    bool data_changed = false;
};

struct qrhi_series_record_context_t {
    frame_context_t const* frame = nullptr;
    series_data_t const* series = nullptr;
    Series_view_kind view_kind = Series_view_kind::MAIN;
    sample_window_t window;
    std::vector<drawable_sample_span_t> spans;
    std::int32_t order = 0;
    std::uint64_t series_index = 0;
    std::uint64_t sequence = 0;
};

} // namespace kzr::plot
