#pragma once

// What changed since the last complete frame: byte fingerprints of the overlays, cursors, cursor
// text, preedit, options and appearance compared with the stored ones, the rows the cursor
// occupies, the dirty rows the upload planners get, and the flags that make them upload rows,
// everything, or the cursor's rows again. Text and backgrounds are not fingerprinted: their
// changes come as the frame's dirty row ranges. Render thread, inside the frame preparation.

#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/terminal_render_frame.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

[[nodiscard]] QByteArray render_options_fingerprint(const Terminal_render_options& options);
[[nodiscard]] QByteArray cursor_fingerprint(const Terminal_render_frame& frame);
void append_text_run_fingerprint(QByteArray& fingerprint, const Terminal_render_text_run& run);
void append_string_fingerprint(QByteArray& fingerprint, const QString& text);

// The eleven, in their stored order.
[[nodiscard]] Qsg_atlas_fingerprints qsg_atlas_frame_fingerprints(
    const Terminal_render_frame& frame, const Captured_atlas_frame& captured, double opacity);

// The rows the cursors and the cursor text occupy, ascending, once each.
[[nodiscard]] std::vector<std::int32_t> qsg_atlas_content_rows(
    const Terminal_render_frame& frame, std::int32_t row_count);

// The frame's dirty ranges, widened by the rows the cursor left and entered when the cursor
// text changed.
[[nodiscard]] std::vector<Terminal_render_dirty_row_range> qsg_atlas_planner_dirty_row_ranges(
    const Qsg_atlas_node_state& node, const Terminal_render_frame& frame,
    const Qsg_atlas_fingerprints& fingerprints, const std::vector<std::int32_t>& content_rows);

// Change flags and the three planner flags into the result, from its fingerprints against the
// node's stored ones. `epoch_reset` comes from the pass's epoch check.
void qsg_atlas_detect_frame_changes(const Qsg_atlas_node_state& node,
    const Terminal_render_frame& frame, bool epoch_reset, Qsg_atlas_prepare_result& result);

// The same snapshot publication, render epoch and frame generation.
[[nodiscard]] bool qsg_atlas_same_snapshot_publication(
    const Captured_atlas_frame& a, const Captured_atlas_frame& b);

} // namespace kzr_terminal::internal
