#pragma once

// What the render node keeps on the CPU for its glyph work, the value the canvas hands it per
// frame, and the record one preparation fills with its summaries. The node holds the state as a
// plain record so that the passes run, and are tested, without a scene graph. Render thread.

#include "kzr_terminal/internal/glyph_atlas_cache.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_instances.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/internal/text_run_shaping.h"

#include <QByteArray>
#include <QFont>
#include <QPointF>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace kzr_terminal::internal {

// The canvas's optional profiler; nothing here records into it.
class Hierarchical_profiler;

enum class Qsg_atlas_glyph_miss_cause : std::int32_t {
    none = 0,
    unsupported_image = 1,
    atlas_insert_failed = 2,
    rejected_raster_cache = 3,
};

enum class Qsg_atlas_sampler_mode : std::int32_t {
    unknown = 0,
    nearest = 1,
    linear = 2,
};

enum class Terminal_text_renderer_kind : std::int32_t {
    none = 0,
    msdf = 1,
    glyph = 2,
    mixed = 3,
};

// The first glyph that failed in a pass.
struct Qsg_atlas_glyph_image_diagnostic {
    Glyph_coverage_kind coverage_kind = Glyph_coverage_kind::unknown;
    Glyph_image_presentation presentation = Glyph_image_presentation::unknown;
    std::int32_t image_format = 0;
    QSize image_size { -1, -1 };
    std::uint32_t glyph_index = 0;
    QString face_id;
    std::int32_t run_index = 0;
    std::int32_t glyph_run_index = 0;
    std::int32_t glyph_in_run = 0;
    std::int64_t string_start = 0;
    std::int64_t string_end = 0;
};

// What changed since the last complete frame, and what the upload planners make of it.
struct Qsg_atlas_frame_change_flags {
    // One dirty range from row 0 over every row.
    bool full_dirty = false;
    bool full_dirty_origin_kind_1 = false;
    bool full_dirty_origin_version_4 = false;
    bool overlay_changed = false;
    bool cursor_changed = false;
    bool preedit_changed = false;
    bool options_changed = false;
    bool viewport_overlay_changed = false;
    bool epoch_reset = false;
};

struct Qsg_atlas_cursor_probe {
    bool present = false;
    std::uint32_t shape = 0;
    std::int32_t column = -1;
    std::int32_t row = -1;
    bool inside_grid = false;
};

// What the preparation built, and what its glyphs did.
struct Qsg_atlas_frame_build_summary {
    std::int32_t origin_kind = 0;
    std::int32_t origin_version = 0;
    bool provenance_valid = false;
    std::int32_t alternate_screen = 0;
    std::int32_t offset_from_tail = 0;
    std::int32_t scrollback_rows = 0;
    // Sizes of the frame's lists, the backgrounds before merging.
    std::int32_t background_rect_count = 0;
    std::int32_t overlay_rect_count = 0;
    std::int32_t graphic_rect_count = 0;
    std::int32_t graphic_arc_count = 0;
    std::int32_t text_run_count = 0;
    std::int32_t viewport_overlay_rect_count = 0;
    std::int32_t row_descriptor_count = 0;
    // Instances before the slot layout.
    std::int32_t raw_quad_count = 0;
    std::int32_t raw_glyph_count = 0;
    std::int32_t used_face_count = 0;
    std::int32_t fallback_face_count = 0;
    std::int32_t first_run_source_line = 0;
    std::uint64_t first_run_identity = 0;
    std::uint64_t first_run_generation = 0;
    Qsg_atlas_cursor_probe cursor_probe;
    bool full_dirty = false;
    bool full_dirty_origin_kind_1 = false;
    bool full_dirty_origin_version_4 = false;
    std::int32_t emoji_runs = 0;
    // The three glyph failure counts: any of them above 0 makes the frame unusable.
    std::int32_t unrasterisable_glyph_instances = 0;
    std::int32_t atlas_insert_failures = 0;
    std::int32_t failed_glyph_instances = 0;
    Qsg_atlas_glyph_miss_cause glyph_miss_cause = Qsg_atlas_glyph_miss_cause::none;
    bool has_glyph_diagnostic = false;
    Qsg_atlas_glyph_image_diagnostic glyph_diagnostic;
    QSize diagnostic_tile_size { -1, -1 };
    std::int32_t diagnostic_tile_stride = 0;
    std::int32_t diagnostic_page_count = 0;
    std::int32_t diagnostic_max_pages = 0;
    QSize diagnostic_page_size { -1, -1 };
    // Drawn instances by coverage kind 0 to 6.
    std::array<std::int32_t, 7> glyph_instances_by_kind {};
    std::int32_t largest_glyph_page = 0;
    std::int32_t off_grid_pens = 0;
    // Glyphs whose image is larger than an empty page the atlas sized for them: left undrawn,
    // outside the failure counts, so that one such character does not hold the whole canvas.
    std::int32_t oversized_glyph_instances = 0;
    bool has_oversized_glyph_diagnostic = false;
    Qsg_atlas_glyph_image_diagnostic oversized_glyph_diagnostic;
    QSize oversized_tile_size { -1, -1 };
};

// What the preparation drew and how: the node and the GPU steps complete it.
struct Qsg_atlas_render_summary {
    std::int32_t shaping_calls = 0;
    std::int32_t shaped_glyph_records = 0;
    std::int32_t missing_string_indexes = 0;
    std::int32_t clamped_string_indexes = 0;
    std::int32_t backgrounds_before_merge = 0;
    std::int32_t backgrounds_after_merge = 0;
    std::int32_t backgrounds_merged_away = 0;
    std::int32_t image_instance_count = 0;
    std::int32_t quad_groups = 0;
    std::int32_t glyph_groups = 0;
    std::int32_t msdf_groups = 0;
    std::int32_t draw_groups = 0;
    std::int32_t glyph_instance_count = 0;
    std::int32_t msdf_instance_count = 0;
    std::int32_t largest_quad_row_capacity = 0;
    std::int32_t largest_text_glyph_row_capacity = 0;
    std::int32_t largest_cursor_text_glyph_row_capacity = 0;
    Terminal_text_renderer_policy text_renderer_policy = Terminal_text_renderer_policy::automatic;
    bool policy_automatic = false;
    Terminal_text_renderer_kind renderer_kind = Terminal_text_renderer_kind::none;
    bool automatic_resolved_to_glyphs = false;
    QString diagnostic;
    std::int32_t atlas_page_count = 0;
    std::int32_t atlas_max_pages = 0;
    std::uint64_t atlas_page_bytes = 0;
    std::uint64_t atlas_resident_bytes = 0;
    std::uint64_t atlas_capacity_bytes = 0;
    std::uint64_t atlas_tile_bytes = 0;
    std::uint64_t atlas_insert_failures = 0;
    bool atlas_pressure = false;
    bool dual_source_probe_valid = false;
    bool subpixel_text_enabled = false;
    bool dual_source_probed = false;
    bool full_dirty = false;
    Qsg_atlas_frame_change_flags change_flags;
    // The MSDF text path's part, which stays empty here: what a failed MSDF attempt leaves for
    // the shaped-glyph rerun to report.
    std::int32_t msdf_fallback_text_instances = 0;
    std::int32_t msdf_fallback_cursor_text_instances = 0;
    bool msdf_atlas_failed = false;
    bool msdf_bake_failed = false;
    bool msdf_pipeline_failed = false;
    bool msdf_buffer_failed = false;
    bool msdf_prepare_failed = false;
    std::int32_t msdf_glyphs_requested = 0;
    std::int32_t msdf_glyphs_missing = 0;
    std::int32_t msdf_atlas_width = 0;
    std::int32_t msdf_atlas_height = 0;
    std::int32_t msdf_atlas_pages = 0;
    std::int32_t msdf_instance_capacity = 0;
    std::uint64_t msdf_atlas_bytes = 0;
    double msdf_bake_milliseconds = 0;
    bool msdf_text_active = false;
    bool msdf_text_ready = false;
    // The node's inline image textures.
    std::int32_t images_drawn = 0;
    std::uint64_t image_textures_created = 0;
    std::uint64_t image_bytes_uploaded = 0;
    std::uint64_t image_textures_evicted = 0;
    std::int32_t cached_image_textures = 0;
    std::uint64_t cached_image_texture_bytes = 0;
    std::uint64_t drawn_image_texture_bytes = 0;
    std::int32_t images_too_large = 0;
    std::int32_t images_failed = 0;
    bool image_pipelines_ready = false;
    // The render node's own state.
    Qsg_atlas_sampler_mode sampler_mode = Qsg_atlas_sampler_mode::unknown;
    bool glyph_shaders_valid = false;
    // The scalar fields of the instance uploads' plans (no ranges, nothing to commit).
    Qsg_atlas_buffer_update_plan quad_upload;
    Qsg_atlas_buffer_update_plan glyph_upload;
    Qsg_atlas_buffer_update_plan msdf_upload;
};

struct Qsg_atlas_producer_summary {
    std::int32_t runs = 0;
    std::int32_t empty_runs = 0;
    std::int32_t cache_lookups = 0;
    std::int32_t cache_hits = 0;
    std::int32_t cache_misses = 0;
    std::int32_t cache_stores = 0;
    std::int32_t cache_entries_erased = 0;
    std::int32_t cache_entries_left = 0;
    std::int32_t shaping_calls = 0;
    std::int32_t runs_drawn_without_shaping = 0;
    std::int32_t shaped_glyph_records = 0;
    std::int32_t glyphs_drawn_without_shaping = 0;
    std::int32_t non_ascii_runs = 0;
    std::int32_t emoji_checks = 0;
    std::int32_t table_runs = 0;
    std::int32_t reserved_1 = 0;
    std::int32_t rasterisation_requests = 0;
    std::int32_t glyphs_drawn_without_rasterising = 0;
    std::int32_t cell_stable_candidates = 0;
    std::int32_t completed_table_runs = 0;
    std::int32_t table_fallbacks = 0;
    std::int32_t reserved_2 = 0;
};

// A preparation starts it from these defaults with its atlas epoch.
struct Qsg_atlas_warm_lazy_summary {
    bool warm = false;
    bool lazy = true;
    std::uint64_t epoch = 0;
    std::int32_t state_code = 11;
    std::int32_t rasterisations = 0;
    std::int32_t atlas_inserts = 0;
    std::int32_t atlas_insert_failures = 0;
    std::int64_t max_rasterise_microseconds = 0;
    std::int32_t rasterising_passes = 0;
    bool rasterised_this_pass = false;
    double rasterise_milliseconds = 0;
    // Preparations with glyph failures.
    std::int32_t failed_frames = 0;
};

inline constexpr std::size_t k_qsg_atlas_fingerprint_count = 11;
using Qsg_atlas_fingerprints = std::array<QByteArray, k_qsg_atlas_fingerprint_count>;

struct Qsg_atlas_prepare_result {
    bool rasterised_glyphs_flag = false;
    std::uint64_t rasterise_thread_id = 0;
    std::int32_t rasterised_glyphs = 0;
    // The frame font's face.
    QString face_id;
    std::set<QString> used_face_ids;
    std::set<QString> fallback_face_ids;
    Qsg_atlas_frame_build_summary build_summary;
    Qsg_atlas_render_summary render_summary;
    Qsg_atlas_producer_summary producer_summary;
    Qsg_atlas_warm_lazy_summary warm_lazy_summary;
    Qsg_atlas_fingerprints fingerprints;
    std::vector<std::int32_t> content_rows;
    std::uint64_t atlas_epoch = 0;
    bool fingerprints_valid = false;
    bool epoch_valid = false;
    Qsg_atlas_frame_change_flags change_flags;
    bool full_upload_requested = false;
    bool full_upload_forced = false;
    // The quad buffer only.
    bool cursor_upload_forced = false;
};

// Everything the render thread needs of one frame, packed while the GUI thread is blocked.
struct Captured_atlas_frame {
    std::shared_ptr<const Terminal_render_snapshot> snapshot;
    Ime_preedit_state preedit;
    Terminal_render_options options;
    terminal_cell_metrics_t cell_metrics;
    QSizeF item_size { -1, -1 };
    QFont font;
    std::shared_ptr<Hierarchical_profiler> profiler;
    double device_pixel_ratio = 1.0;
    double logical_dpi = 96.0;
    std::uint64_t atlas_epoch = 0;
    std::uint64_t capture_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t render_epoch = 1;
    std::uint64_t frame_generation = 0;
    bool cursor_blink_visible = true;
};

// One printable ASCII character as the probe shaped it; its slot fills in when first drawn.
struct Qsg_atlas_ascii_glyph_entry {
    Qsg_atlas_shaped_glyph_record record;
    Glyph_atlas_slot slot;
    bool has_ink = false;
};

inline constexpr std::size_t k_qsg_atlas_ascii_table_size = 95;
using Qsg_atlas_ascii_table = std::array<Qsg_atlas_ascii_glyph_entry, k_qsg_atlas_ascii_table_size>;

// What the ASCII table was probed for, and the answer.
struct Qsg_atlas_ascii_probe_record {
    bool valid = false;
    std::uint64_t epoch = 0;
    QString font_key;
    double scale = 1;
    terminal_cell_metrics_t metrics;
    bool cell_stable = false;
};

struct Qsg_atlas_cached_glyph {
    Qsg_atlas_shaped_glyph_record record;
    Glyph_image_presentation presentation = Glyph_image_presentation::text;
    Glyph_atlas_slot slot;
};

struct Qsg_atlas_shaped_run_entry {
    // The run's baseline origin when it was stored.
    QPointF baseline;
    std::vector<Qsg_atlas_cached_glyph> glyphs;
    std::uint64_t last_used = 0;
    bool has_emoji = false;
};

// The ten draw groups, in draw order.
struct Qsg_atlas_draw_ranges {
    Qsg_atlas_draw_range background_range;
    Qsg_atlas_draw_range overlay_range;
    Qsg_atlas_draw_range graphic_range;
    Qsg_atlas_draw_range text_glyph_range;
    Qsg_atlas_draw_range text_msdf_range;
    Qsg_atlas_draw_range decoration_range;
    Qsg_atlas_draw_range cursor_range;
    Qsg_atlas_draw_range cursor_text_glyph_range;
    Qsg_atlas_draw_range cursor_text_msdf_range;
    Qsg_atlas_draw_range top_overlay_range;

    bool operator==(const Qsg_atlas_draw_ranges&) const = default;
};

// The render node's CPU state.
struct Qsg_atlas_node_state {
    Captured_atlas_frame current_frame;
    Glyph_atlas_cache committed_atlas_cache { QSize(256, 256) };
    Glyph_atlas_cache working_atlas_cache { QSize(256, 256) };
    // Keys whose rasterisation gave no usable tile; not rasterised again until emptied.
    std::set<Glyph_atlas_cache_key> rejected_raster_keys;
    // Keys whose tile can never fit a page; emptied with the rejected keys.
    std::set<Glyph_atlas_cache_key> oversized_raster_keys;
    std::map<QByteArray, Qsg_atlas_shaped_run_entry> shaped_run_cache;
    std::uint64_t frame_counter = 0;
    Qsg_atlas_ascii_table ascii_table;
    Qsg_atlas_ascii_probe_record ascii_probe;
    // This preparation's probe answer: -1 not asked yet, 0 no, 1 yes.
    std::int32_t ascii_probe_answer = -1;
    bool subpixel_text_enabled = false;
    std::vector<Qsg_atlas_glyph_instance> raw_glyph_instances;
    // The grid row of each raw instance, -2 for none.
    std::vector<std::int32_t> raw_glyph_instance_rows;
    // The frame's quads in slot layout, their rows (-1 every row, -2 none) and row spans.
    std::vector<Qsg_atlas_quad_instance> quad_instances;
    std::vector<std::int32_t> quad_instance_rows;
    std::vector<Qsg_atlas_row_instance_span> quad_row_spans;
    // The glyphs in slot layout.
    std::vector<Qsg_atlas_glyph_instance> glyph_instances;
    std::vector<std::int32_t> glyph_instance_rows;
    std::vector<Qsg_atlas_row_instance_span> glyph_row_spans;
    // Slots per row of the six quad groups (background, overlay, graphic, decoration, cursor,
    // top overlay) and the two glyph groups (text, cursor text); kept across frames.
    std::array<std::vector<std::int32_t>, 8> row_capacities;
    std::int32_t row_count = 0;
    std::int32_t raw_quad_count = 0;
    std::vector<Qsg_atlas_image_instance> image_instances;
    // MSDF text instances; always empty here.
    std::vector<std::array<float, 24>> msdf_instances;
    Qsg_atlas_draw_ranges draw_ranges;
    // QSGRenderNode::inheritedOpacity() when the node prepares.
    double inherited_opacity = 1;
    bool ready = false;
    bool msdf_text_enabled = false;
    bool full_upload_requested = false;
    bool full_upload_forced = false;
    bool cursor_upload_forced = false;
    // Rows whose instances must be uploaded again.
    std::vector<Terminal_render_dirty_row_range> planner_dirty_row_ranges;
    // Of the last complete frame, committed when a preparation succeeds.
    Qsg_atlas_fingerprints stored_fingerprints;
    bool fingerprints_valid = false;
    std::vector<std::int32_t> previous_content_rows;
    std::uint64_t committed_atlas_epoch = 0;
    bool committed_epoch_valid = false;
    Captured_atlas_frame last_complete_frame;
    bool has_last_complete_frame = false;
    bool last_prepare_failed = false;
    Qsg_atlas_warm_lazy_summary warm_lazy_block;
};

} // namespace kzr_terminal::internal
