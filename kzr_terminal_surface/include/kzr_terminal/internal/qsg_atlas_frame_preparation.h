#pragma once

// The CPU half of every preparation of the render node: the render frame, the working glyph
// atlas sized and seeded, every list of the frame as instance records in per-row slots, what
// changed since the last complete frame, and the summaries. Nothing here makes GPU objects; the
// node keeps the result only when the whole preparation succeeds, and these functions also hold
// its saving, committing and restoring. Render thread.

#include "kzr_terminal/internal/qsg_atlas_frame_state.h"

#include <QSize>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class QRhi;

namespace kzr_terminal::internal {

struct Qsg_atlas_glyph_atlas_geometry {
    QSize page_size { 1, 1 };
    std::int32_t pages = 1;

    bool operator==(const Qsg_atlas_glyph_atlas_geometry&) const = default;
};

// Square pages of a power-of-two side (or the device's largest) that take a glyph of the font's
// pixel size at the effective ratio, as many as fit 64 MiB and the layer limit; one 1 x 1 page,
// in which no glyph fits, when that cannot be had.
[[nodiscard]] Qsg_atlas_glyph_atlas_geometry qsg_atlas_glyph_atlas_geometry(std::int64_t max_side,
    std::int64_t max_layers, double font_pixel_size, double device_pixel_ratio);

// What the canvas hands its render node while the scene graph synchronises: the arguments moved
// in, the logical DPI normalised, the snapshot's publication, a render epoch of at least 1.
[[nodiscard]] Captured_atlas_frame capture_qsg_atlas_frame(
    std::shared_ptr<const Terminal_render_snapshot> snapshot, Ime_preedit_state preedit,
    Terminal_render_options options, terminal_cell_metrics_t cell_metrics, QSizeF item_size,
    QFont font, std::shared_ptr<Hierarchical_profiler> profiler, double device_pixel_ratio,
    std::uint64_t atlas_epoch, std::uint64_t capture_sequence, bool cursor_blink_visible,
    std::uint64_t render_epoch, std::uint64_t frame_generation, double logical_dpi);

// Fills the result and the node's per-frame state from the node's current frame. `rhi` may be
// null (limits then count as unbounded).
void prepare_qsg_atlas_frame(
    Qsg_atlas_prepare_result& result, Qsg_atlas_node_state& node, QRhi* rhi);

void restore_row_capacities(std::array<std::vector<std::int32_t>, 8>& destination,
    const std::array<std::vector<std::int32_t>, 8>& source);

// What a preparation may overwrite and a failed one puts back.
struct Qsg_atlas_saved_prepare_state {
    Qsg_atlas_draw_ranges draw_ranges;
    bool ready = false;
    bool msdf_text_enabled = false;
    std::array<std::vector<std::int32_t>, 8> row_capacities;
};

[[nodiscard]] Qsg_atlas_saved_prepare_state qsg_atlas_save_prepare_state(
    const Qsg_atlas_node_state& node);
// A successful preparation: the working atlas becomes the committed one, the bookkeeping of
// change detection is kept, the frame is the last complete one.
void qsg_atlas_commit_prepare(Qsg_atlas_node_state& node, const Qsg_atlas_prepare_result& result);
// A failed one: the saved state back, and nothing that points into the dropped working atlas.
void qsg_atlas_restore_failed_prepare(
    Qsg_atlas_node_state& node, const Qsg_atlas_saved_prepare_state& saved);

} // namespace kzr_terminal::internal
