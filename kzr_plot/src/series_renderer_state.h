/*
 * Declares what the series renderer keeps between frames and what it works out for one series at a
 * time. Uniform buffers and layer resources sit in hash maps under value keys, and their entries
 * carry the last frame that used them. A series_draw_state_t pairs the main and preview plans of
 * one series and hands out either by view kind. Preparation and recording are separate functions
 * over the same rhi_state_t, because QRhi takes buffer uploads outside a render pass while draw
 * calls go inside one.
 */
#pragma once

// The GPU side of the series renderer shared by its preparation and its draws.

#include "kzr/plot/series_renderer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kzr::plot {

// Can be neither copied nor moved: the pipelines own their objects through unique_ptr, and the
// declared destructor suppresses the implicit moves. References to it therefore stay good for its
// whole life.
struct Series_renderer::rhi_state_t {
    // A QRhi pipeline works only with a compatible render pass and a matching sample count, so
    // both are kept beside it for comparison. The render pass is not owned.
    struct rhi_pipeline_t {
        std::unique_ptr<QRhiGraphicsPipeline> pipeline;
        QRhiRenderPassDescriptor const* render_pass = nullptr;
        std::int32_t sample_count = 1;
    };

    struct view_ubo_key_t {
        std::int32_t series_id = 0;
        std::int32_t view_kind = 0;

        friend bool operator==(view_ubo_key_t const&, view_ubo_key_t const&) = default;
    };
    struct view_ubo_key_hash_t {
        std::size_t operator()(view_ubo_key_t const& key) const
        {
            // Puts the series in the high half and the view in the low half: series 5 with view 1
            // gives 0x0000000500000001. The casts to uint32 matter for negative values, since a
            // sign-extended view_kind would overwrite the series bits.
            return std::hash<std::uint64_t>()(
                (std::uint64_t(std::uint32_t(key.series_id)) << 32) | std::uint32_t(key.view_kind));
        }
    };
    struct view_ubo_state_t {
        std::unique_ptr<QRhiBuffer> buffer;
        std::uint64_t last_used_frame = 0;
    };

    // Equality covers every field, so programs whose hashes collide still get separate cache
    // entries, and so do equal programs under different rhi values.
    struct qrhi_layer_program_key_t {
        std::int32_t series_id = 0;
        std::int32_t view_kind = 0;
        std::string program_name;
        std::uint64_t program_key = 0;
        std::uint64_t source_identity = 0;
        std::uint64_t layout_key = 0;
        detail::access_policy_cache_key_t access;
        std::uint64_t rhi = 0;

        friend bool operator==(
            qrhi_layer_program_key_t const&, qrhi_layer_program_key_t const&) = default;
    };
    struct qrhi_layer_program_key_hash_t {
        std::size_t operator()(qrhi_layer_program_key_t const& key) const;
    };

    struct qrhi_layer_data_key_t {
        std::uint64_t level = 0;
        std::uint64_t data_sequence = 0;
        std::uint64_t first_sample = 0;
        std::uint64_t window_sample_count = 0;
        std::uint64_t extended = 0;
        std::uint64_t vertex_count = 0;
        bool extended_flag = false;
        std::int64_t extension_time = 0;
        std::int32_t hold_previous = 0;
        std::int32_t nonfinite_policy = 0;
        std::uint64_t span_count = 0;
        std::uint64_t span_hash = 0;
        detail::access_policy_cache_key_t access;

        friend bool operator==(
            qrhi_layer_data_key_t const&, qrhi_layer_data_key_t const&) = default;
    };

    struct qrhi_layer_cache_entry_t {
        std::unique_ptr<detail::Series_layer_resource> resource;
        qrhi_layer_data_key_t last_key;
        // A default last_key is itself a possible key, so this flag tells an entry that has
        // recorded no key from one whose key is all defaults.
        bool key_set = false;
        std::uint64_t last_used_frame = 0;
    };

    using prepared_draw_command_t = Series_renderer::prepared_draw_command_t;

    rhi_state_t();
    ~rhi_state_t() = default;

    void clear_layer_resources();

    std::array<rhi_pipeline_t, 3> pipelines;
    std::unordered_map<view_ubo_key_t, view_ubo_state_t, view_ubo_key_hash_t> view_ubos;
    std::unordered_map<qrhi_layer_program_key_t, qrhi_layer_cache_entry_t,
        qrhi_layer_program_key_hash_t>
        layer_cache;
    std::vector<prepared_draw_command_t> draw_commands;
    QShader dot_vertex;
    QShader dot_fragment;
    QShader line_vertex;
    QShader line_fragment;
    QShader area_vertex;
    QShader area_fragment;
    bool shaders_loaded = false;
    // Not owned. QRhi resources have to be released before the QRhi that created them.
    QRhi* last_rhi = nullptr;
    bool prepared = false;
};

struct Series_renderer::series_draw_state_t {
    std::int32_t series_id = 0;
    std::uint64_t series_index = 0;
    std::shared_ptr<series_data_t const> series;
    // Borrowed, unlike series, whose shared_ptr keeps the data alive as long as this state.
    vbo_state_t* vbo_state = nullptr;
    Series_view_plan main_plan;
    Series_view_plan preview_plan;
    bool preview_planned = false;
    bool main_reused = false;
    bool preview_reused = false;
    bool main_stack_top = false;
    bool preview_stack_top = false;

    // Every kind other than MAIN selects the preview. The reference lets callers write the plan in
    // place; preview_planned is not consulted, so a preview plan that was not made comes back with
    // its defaults.
    Series_view_plan& plan(Series_view_kind view)
    {
        return view == Series_view_kind::MAIN ? main_plan : preview_plan;
    }
    bool& reused(Series_view_kind view)
    {
        return view == Series_view_kind::MAIN ? main_reused : preview_reused;
    }
    bool& stack_top(Series_view_kind view)
    {
        return view == Series_view_kind::MAIN ? main_stack_top : preview_stack_top;
    }
};

struct Series_renderer::frame_totals_t {
    std::uint64_t sample_bytes = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t line_window_bytes = 0;
    std::uint64_t line_window_count = 0;
    std::uint64_t uniform_bytes = 0;
    std::uint64_t uniform_count = 0;
};

namespace detail {

inline constexpr std::uint32_t series_uniform_size = 144;
inline constexpr std::uint32_t series_view_uniform_size = 128;

// h ^= v + 0x9e3779b9 + (h << 6) + (h >> 2)
inline void hash_combine(std::uint64_t& h, std::uint64_t v)
{
    // The shifts feed the earlier state back in, so the result depends on the order of the values.
    // A zero still counts: h = 0 and v = 0 give 0x9e3779b9. Overflow wraps, as the arithmetic is
    // unsigned.
    h ^= v + 0x9e3779b9ull + (h << 6) + (h >> 2);
}

void add_allocation(Plot_config const* config, std::uint64_t bytes);

// The preview's source, policy and modes, as the series' preview configuration gives them: its
// own policy only when that can read timestamps and values or ranges.
struct preview_inputs_t {
    Data_source* source = nullptr;
    Data_access_policy const* policy = nullptr;
    Display_style style = Display_style::NONE;
    std::int32_t hold_previous = 0;
};
preview_inputs_t preview_inputs(series_data_t const& series);

bool rhi_prepare_series_primitive(Series_renderer::rhi_state_t& rhi_state,
    frame_context_t const& frame, Display_style style, Series_renderer::vbo_view_state_t& state,
    sample_window_t const& window, glm::vec4 const& color, float line_px, float point_diameter_px,
    bool outline, std::vector<builtin_segment_span_t>* spans);

// Builds and uploads the line window of a view when its samples changed; false draws no line.
bool line_window_for(Series_renderer::vbo_view_state_t& state, frame_context_t const& frame,
    sample_window_t const& window, std::vector<builtin_segment_span_t> const& spans);

void rhi_record_series_primitive(Series_renderer::rhi_state_t& rhi_state,
    frame_context_t const& frame, Display_style style, Series_renderer::vbo_view_state_t& state,
    sample_window_t const& window, bool outline, std::vector<builtin_segment_span_t> const& spans);

} // namespace detail
} // namespace kzr::plot
