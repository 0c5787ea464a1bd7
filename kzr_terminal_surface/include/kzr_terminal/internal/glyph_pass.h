#pragma once

// One list of text runs of a render frame to glyph instances drawn from the working atlas, with
// the grid row of every instance for the upload planner. Shaping is the expensive part, so it is
// avoided wherever the result is known: cell-stable ASCII runs come from a table of 95 glyphs
// shaped once, runs with a provenance identity from a cache of shaped runs; only the rest is
// shaped and rasterised. Render thread, inside the node's preparation.

#include "kzr_terminal/internal/glyph_atlas_cache.h"
#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/text_run_shaping.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

struct qsg_atlas_glyph_pass_ranges_t {
    Qsg_atlas_draw_range glyphs;
    // Always empty: there is no MSDF text path.
    Qsg_atlas_draw_range msdf;
};

// `mode` 0 for the frame's text runs, 1 for its cursor text runs. `font_prefix` is empty at the
// first call of a preparation and shared by both calls; `opacity` is 0 to 1.
qsg_atlas_glyph_pass_ranges_t qsg_atlas_run_glyph_pass(Qsg_atlas_node_state& node,
    const std::vector<Terminal_render_text_run>& runs, Qsg_atlas_prepare_result& result,
    std::int32_t mode, QByteArray& font_prefix, double opacity, Hierarchical_profiler* profiler);

void qsg_atlas_append_glyph_instance(Qsg_atlas_node_state& node, const Glyph_atlas_slot& slot,
    const Terminal_render_text_run& run, const float (&color)[4],
    Qsg_atlas_prepare_result& statistics, bool pen_already_snapped, bool clip_disabled,
    double pen_x, double pen_y, double device_pixel_ratio, double inverse_page_width,
    double inverse_page_height);

// A scalar of the default emoji class, or one an emoji presentation selector follows.
[[nodiscard]] bool qsg_atlas_text_has_emoji_presentation(const QString& text);

void qsg_atlas_note_face_id(const QString& face_id, Qsg_atlas_prepare_result& result);

// The probe texts: the 95 printable ASCII characters in order, and the same followed by the
// character pairs fonts like to join.
[[nodiscard]] QString qsg_atlas_ascii_probe_text();
[[nodiscard]] QString qsg_atlas_ascii_ligature_probe_text();

// The first probe: every record one character on its own cell, each character once, every
// character but the space present. Fills the table either way.
[[nodiscard]] bool qsg_atlas_ascii_probe_fill_table(const Qsg_atlas_shaped_text_run_result& shaped,
    terminal_cell_metrics_t metrics, Qsg_atlas_ascii_table& table);
// The second probe: every unit of the ligature text drawn by its table glyph on its own cell.
[[nodiscard]] bool qsg_atlas_ascii_probe_check_ligatures(
    const Qsg_atlas_shaped_text_run_result& shaped, terminal_cell_metrics_t metrics,
    const Qsg_atlas_ascii_table& table);

// Every row of every range with a count above 0, in order; nothing clamped or merged.
void append_dirty_range_rows(
    std::vector<std::int32_t>& rows, const std::vector<Terminal_render_dirty_row_range>& ranges);
// Sorted, unique rows inside 0 .. row count - 1 merged into ranges; `full` gives all rows.
[[nodiscard]] std::vector<Terminal_render_dirty_row_range> compact_dirty_row_ranges(
    std::vector<std::int32_t> rows, std::int32_t row_count, bool full);

} // namespace kzr_terminal::internal
