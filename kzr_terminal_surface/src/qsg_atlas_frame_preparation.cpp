/*
 * Builds what is needed to draw one captured frame: quad, glyph and image instances, their draw
 * ranges, and a result with fingerprints, change flags and summaries. Preparation changes the node
 * in place, but the atlas it configures is a working copy. The outcome is then either committed,
 * which makes that atlas and those fingerprints the base for the next frame, or undone from state
 * saved beforehand. The steps depend on their order, since ranges are index pairs into shared
 * lists that grow group by group and are laid out into slots only near the end.
 */
#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"

#include "kzr_terminal/internal/glyph_pass.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/qsg_atlas_change_detection.h"
#include "kzr_terminal/internal/qsg_atlas_quad_instances.h"
#include "kzr_terminal/internal/text_run_shaping.h"

#include <QFontDatabase>
#include <QRawFont>

#include <algorithm>
#include <cmath>
#include <limits>
#include <rhi/qrhi.h>

namespace kzr_terminal::internal {

namespace {

// Serves both as the largest size of one page and as the budget for all pages together: 64 MiB, at
// four bytes per pixel.
constexpr std::int64_t k_max_page_bytes = 67108864;
constexpr std::int64_t k_unbounded = std::numeric_limits<std::int32_t>::max();

// Ascent and descent need only be finite. The cell sizes must also be above zero, because the
// cursor probe divides by them.
bool finite_metrics(const terminal_cell_metrics_t& m)
{
    return std::isfinite(m.cell_width) && std::isfinite(m.cell_height) && std::isfinite(m.ascent)
        && std::isfinite(m.descent) && m.cell_width > 0 && m.cell_height > 0;
}

// Writes only the fields it names, so counts already in the summary stay. Without a snapshot the
// origin and provenance fields keep the values they had, and the same goes for the first run's
// fields when there is no text.
void fill_build_summary(Qsg_atlas_frame_build_summary& summary,
    const Captured_atlas_frame& captured, const Terminal_render_frame& frame)
{
    if (captured.snapshot) {
        summary.origin_kind = captured.snapshot->origin_kind;
        summary.origin_version = captured.snapshot->origin_version;
        summary.provenance_valid =
            render_snapshot_visible_line_provenance_is_valid(*captured.snapshot);
    }
    summary.alternate_screen = frame.viewport.alternate_screen;
    summary.offset_from_tail = frame.viewport.offset_from_tail;
    summary.scrollback_rows = frame.viewport.scrollback_rows;
    summary.background_rect_count = static_cast<std::int32_t>(frame.background_rects.size());
    summary.overlay_rect_count = static_cast<std::int32_t>(frame.overlay_rects.size());
    summary.graphic_rect_count = static_cast<std::int32_t>(frame.graphic_rects.size());
    summary.graphic_arc_count = static_cast<std::int32_t>(frame.graphic_arcs.size());
    summary.text_run_count = static_cast<std::int32_t>(frame.text_runs.size());
    summary.viewport_overlay_rect_count =
        static_cast<std::int32_t>(frame.viewport_overlay_rects.size());
    summary.row_descriptor_count = static_cast<std::int32_t>(frame.row_descriptors.size());
    if (!frame.text_runs.empty()) {
        summary.first_run_source_line = frame.text_runs.front().source_line;
        summary.first_run_identity = frame.text_runs.front().identity;
        summary.first_run_generation = frame.text_runs.front().generation;
    }
    const terminal_cell_metrics_t& m = captured.cell_metrics;
    if (!frame.cursors.empty() && finite_metrics(m)) {
        const Terminal_render_cursor& cursor = frame.cursors.front();
        Qsg_atlas_cursor_probe& probe = summary.cursor_probe;
        probe.present = true;
        probe.shape = cursor.shape;
        // The probe takes the middle of the first cursor, so a thin bar still lands in its cell: x
        // 80, width 2 and cell width 10 give floor(8.1), column 8.
        const double column =
            std::floor((cursor.rect.x() + cursor.rect.width() / 2) / m.cell_width);
        const double row = std::floor((cursor.rect.y() + cursor.rect.height() / 2) / m.cell_height);
        // The clamp keeps large values within 32 bits, since a cast from a double out of range is
        // undefined. inside_grid below tests the unclamped values.
        probe.column = static_cast<std::int32_t>(std::clamp(column, -2147483648.0, 2147483647.0));
        probe.row = static_cast<std::int32_t>(std::clamp(row, -2147483648.0, 2147483647.0));
        probe.inside_grid = row >= 0 && row < frame.grid_size.rows && column >= 0
            && column < frame.grid_size.columns;
    }
}

} // namespace

// Picks square pages with room for a glyph of the given font size, and as many of them as the byte
// budget and the layer limit allow. A scaled size of 200 wants a side of 404, which gives 512, so
// a page takes 1048576 bytes and at most 64 pages fit. Input that can't be used gives the default
// geometry.
Qsg_atlas_glyph_atlas_geometry qsg_atlas_glyph_atlas_geometry(std::int64_t max_side,
    std::int64_t max_layers, double font_pixel_size, double device_pixel_ratio)
{
    const Qsg_atlas_glyph_atlas_geometry fallback;
    max_side = std::max<std::int64_t>(max_side, 0);
    max_layers = std::max<std::int64_t>(max_layers, 0);
    if (max_side == 0 || max_layers == 0)
        return fallback;
    const double px = font_pixel_size * qsg_atlas_effective_scale(device_pixel_ratio);
    if (!std::isfinite(px) || !(px > 0))
        return fallback;
    const double wanted = std::ceil(2 * px + 4);
    // Doubling a huge size can give infinity, which fails this test and so never reaches the
    // integer cast below.
    if (!(wanted <= static_cast<double>(k_unbounded)))
        return fallback;
    const std::int64_t want = std::max<std::int64_t>(static_cast<std::int64_t>(wanted), 256);
    if (want > max_side)
        return fallback;
    std::int64_t side = 1;
    while (side < want) {
        // Tested before doubling, so the side can't pass the limit. With a limit of 300 and 280
        // wanted, 256 is too small but already above 150, so the side becomes 300 and not 512.
        if (side > max_side / 2) {
            side = max_side;
            break;
        }
        side *= 2;
    }
    const std::int64_t page_bytes = side * side * 4;
    if (page_bytes < 1 || page_bytes > k_max_page_bytes)
        return fallback;
    // A side of 4096 spends the whole budget on one page. A side of 256 leaves room for 256 pages,
    // or fewer if the layer limit is lower.
    const std::int64_t pages = std::min(max_layers, k_max_page_bytes / page_bytes);
    if (pages < 1)
        return fallback;
    return { QSize(static_cast<int>(side), static_cast<int>(side)),
        static_cast<std::int32_t>(pages) };
}

Captured_atlas_frame capture_qsg_atlas_frame(
    std::shared_ptr<const Terminal_render_snapshot> snapshot, Ime_preedit_state preedit,
    Terminal_render_options options, terminal_cell_metrics_t cell_metrics, QSizeF item_size,
    QFont font, std::shared_ptr<Hierarchical_profiler> profiler, double device_pixel_ratio,
    std::uint64_t atlas_epoch, std::uint64_t capture_sequence, bool cursor_blink_visible,
    std::uint64_t render_epoch, std::uint64_t frame_generation, double logical_dpi)
{
    Captured_atlas_frame frame;
    // The snapshot is shared, not copied, and the frame keeps it alive for as long as it exists.
    frame.snapshot = std::move(snapshot);
    frame.preedit = std::move(preedit);
    frame.options = std::move(options);
    frame.cell_metrics = cell_metrics;
    frame.item_size = item_size;
    frame.font = std::move(font);
    frame.profiler = std::move(profiler);
    frame.device_pixel_ratio = device_pixel_ratio;
    frame.atlas_epoch = atlas_epoch;
    frame.capture_sequence = capture_sequence;
    frame.cursor_blink_visible = cursor_blink_visible;
    frame.logical_dpi = normalized_logical_dpi(logical_dpi);
    // Read through frame.snapshot, because the parameter was moved from above and is null by now.
    frame.publication_generation = frame.snapshot ? frame.snapshot->publication_generation : 0;
    // An epoch of 0 is raised to 1, so captures made with 0 and 1 belong to the same epoch when
    // publications are compared.
    frame.render_epoch = std::max<std::uint64_t>(render_epoch, 1);
    frame.frame_generation = frame_generation;
    return frame;
}

// Works on node.current_frame, which has to be set before the call. Instance lists, draw ranges
// and row capacities are replaced in the node at once, so anything to fall back on must be saved
// first. What a commit needs later goes into result.
void prepare_qsg_atlas_frame(
    Qsg_atlas_prepare_result& result, Qsg_atlas_node_state& node, QRhi* rhi)
{
    const Captured_atlas_frame& captured = node.current_frame;

    // 1. A new atlas epoch drops everything laid out for the old one.
    bool epoch_reset = false;
    // Only a committed epoch can be outdated, so a node without one skips this. The outcome is
    // held in a local because result is reset further down; it later forces the uploads.
    if (node.committed_epoch_valid && node.committed_atlas_epoch != captured.atlas_epoch) {
        for (std::vector<std::int32_t>& capacities : node.row_capacities)
            capacities.clear();
        node.rejected_raster_keys.clear();
        node.oversized_raster_keys.clear();
        node.shaped_run_cache.clear();
        epoch_reset = true;
    }
    ++node.frame_counter;

    // 2 and 3. The working atlas, seeded from the committed one, in this frame's geometry.
    node.working_atlas_cache = node.committed_atlas_cache;
    // Read before set_epoch and configure, so that a discard by either of them shows in the
    // comparison below.
    const std::uint64_t invalidations_before = node.working_atlas_cache.stats().invalidations;
    node.working_atlas_cache.set_epoch(captured.atlas_epoch);
    // Without a device the limits stay open and the byte budget bounds the pages. A negative
    // device limit becomes 0, which leads to the default geometry.
    std::int64_t max_side = k_unbounded;
    std::int64_t max_layers = k_unbounded;
    if (rhi != nullptr) {
        max_side = std::max(rhi->resourceLimit(QRhi::TextureSizeMax), 0);
        max_layers = std::max(rhi->resourceLimit(QRhi::TextureArraySizeMax), 0);
    }
    const Qsg_atlas_glyph_atlas_geometry geometry = qsg_atlas_glyph_atlas_geometry(max_side,
        max_layers, qsg_atlas_physical_pixel_size(captured.font, 1, captured.logical_dpi),
        captured.device_pixel_ratio);
    node.working_atlas_cache.configure(geometry.page_size, geometry.pages);
    // Glyphs discarded under the same epoch (another geometry, say on a new device with other
    // limits) leave the table's slots and the cached runs pointing into empty or reused pages.
    if (node.working_atlas_cache.stats().invalidations != invalidations_before) {
        for (Qsg_atlas_ascii_glyph_entry& entry : node.ascii_table)
            entry.slot = {};
        node.shaped_run_cache.clear();
        node.rejected_raster_keys.clear();
        node.oversized_raster_keys.clear();
    }

    // 4. Per-frame state.
    node.quad_instances.clear();
    node.quad_instance_rows.clear();
    node.quad_row_spans.clear();
    node.raw_glyph_instances.clear();
    node.raw_glyph_instance_rows.clear();
    node.glyph_instances.clear();
    node.glyph_instance_rows.clear();
    node.glyph_row_spans.clear();
    node.msdf_instances.clear();
    node.image_instances.clear();
    node.draw_ranges = {};
    // Whatever result held is dropped here, so nothing may be stored in it before this point.
    result = {};

    // 5. The frame font's face.
    const QRawFont raw_font = QRawFont::fromFont(captured.font, QFontDatabase::Any);
    if (raw_font.isValid())
        result.face_id = qsg_atlas_face_id_for_raw_font(raw_font);

    // 6.
    node.warm_lazy_block = {};
    node.warm_lazy_block.epoch = captured.atlas_epoch;

    // 7.
    const Terminal_render_frame frame = build_terminal_render_frame(captured.snapshot.get(),
        captured.item_size, captured.cell_metrics, captured.options, captured.cursor_blink_visible,
        &captured.preedit, { false, false });
    // The content rows, planner ranges and row capacities below use this count, so it has to be
    // set before them.
    node.row_count = frame.grid_size.rows;

    // 10 (the fingerprints need it).
    const double opacity =
        std::isnan(node.inherited_opacity) ? 1.0 : std::clamp(node.inherited_opacity, 0.0, 1.0);

    // 8 and 9.
    result.fingerprints = qsg_atlas_frame_fingerprints(frame, captured, opacity);
    result.content_rows = qsg_atlas_content_rows(frame, node.row_count);
    // The node still holds the fingerprints and cursor rows of the last commit here, and those are
    // what the ranges are worked out against.
    node.planner_dirty_row_ranges =
        qsg_atlas_planner_dirty_row_ranges(node, frame, result.fingerprints, result.content_rows);

    Qsg_atlas_draw_ranges& ranges = node.draw_ranges;
    Qsg_atlas_render_summary& render = result.render_summary;
    const auto quad_count = [&node] {
        return static_cast<std::int32_t>(node.quad_instances.size());
    };

    // 11.
    const std::vector<Terminal_render_rect> backgrounds =
        merge_background_rects(frame.background_rects);
    ranges.background_range = append_rect_quads(node, backgrounds, opacity);
    render.backgrounds_before_merge = static_cast<std::int32_t>(frame.background_rects.size());
    render.backgrounds_after_merge = static_cast<std::int32_t>(backgrounds.size());
    render.backgrounds_merged_away =
        render.backgrounds_before_merge - render.backgrounds_after_merge;

    // 12.
    for (const Terminal_render_image_quad& quad : frame.image_quads) {
        Qsg_atlas_image_instance image;
        image.slice = quad.slice;
        Qsg_atlas_glyph_instance& record = image.record;
        record.rect[0] = static_cast<float>(quad.target.x());
        record.rect[1] = static_cast<float>(quad.target.y());
        record.rect[2] = static_cast<float>(quad.target.width());
        record.rect[3] = static_cast<float>(quad.target.height());
        const double width = quad.slice ? quad.slice->image.width() : 0;
        const double height = quad.slice ? quad.slice->image.height() : 0;
        // Texture coordinates are fractions of the image: a source x of 64 in an image 256 wide
        // gives 0.25. With no slice or an empty image the size is 0 and the division is skipped,
        // but the instance is still added.
        if (width > 0 && height > 0) {
            record.texture_rect[0] = static_cast<float>(quad.source.x() / width);
            record.texture_rect[1] = static_cast<float>(quad.source.y() / height);
            record.texture_rect[2] = static_cast<float>(quad.source.width() / width);
            record.texture_rect[3] = static_cast<float>(quad.source.height() / height);
        }
        record.color[0] = record.color[1] = record.color[2] = 1;
        record.color[3] = static_cast<float>(opacity);
        node.image_instances.push_back(std::move(image));
    }
    render.image_instance_count = static_cast<std::int32_t>(node.image_instances.size());

    // 13.
    ranges.overlay_range = append_rect_quads(node, frame.overlay_rects, opacity);

    // 14.
    const std::int32_t graphic_first = quad_count();
    for (const Terminal_render_rect& rect : frame.graphic_rects) {
        if (rect.stroke)
            append_stroke_coverage_quads(node, rect, opacity);
        else
            append_quad_instance(
                node, rect.rect, rect.color, qsg_atlas_rect_row(node, rect.rect), opacity);
    }
    for (const Terminal_render_arc& arc : frame.graphic_arcs)
        append_arc_coverage_quads(node, arc, opacity);
    ranges.graphic_range = { graphic_first, quad_count() - graphic_first };

    // 15.
    QByteArray font_prefix;
    const qsg_atlas_glyph_pass_ranges_t text =
        qsg_atlas_run_glyph_pass(node, frame.text_runs, result, 0, font_prefix, opacity, nullptr);
    ranges.text_glyph_range = text.glyphs;
    ranges.text_msdf_range = text.msdf;

    // 16 and 17.
    const std::int32_t decoration_first = quad_count();
    for (const Terminal_render_decoration& decoration : frame.decorations)
        append_quad_instance(node, decoration.rect, decoration.color,
            qsg_atlas_rect_row(node, decoration.rect), opacity);
    ranges.decoration_range = { decoration_first, quad_count() - decoration_first };
    // Cursor quads follow the decorations as a range of their own, which keeps the two groups
    // apart in the slot layout.
    const std::int32_t cursor_first = quad_count();
    for (const Terminal_render_cursor& cursor : frame.cursors)
        append_quad_instance(
            node, cursor.rect, cursor.color, qsg_atlas_rect_row(node, cursor.rect), opacity);
    ranges.cursor_range = { cursor_first, quad_count() - cursor_first };

    // 18.
    const qsg_atlas_glyph_pass_ranges_t cursor_text = qsg_atlas_run_glyph_pass(
        node, frame.cursor_text_runs, result, 1, font_prefix, opacity, nullptr);
    ranges.cursor_text_glyph_range = cursor_text.glyphs;
    ranges.cursor_text_msdf_range = cursor_text.msdf;

    // 19. Runs not drawn for nine passes go.
    std::int32_t erased = 0;
    for (auto it = node.shaped_run_cache.begin(); it != node.shaped_run_cache.end();) {
        // An entry last used at 100 stays through pass 108 and goes at 109. One stamped ahead of
        // the counter is kept, as its age can't be worked out by subtraction. erase returns the
        // next entry, so the loop must not advance after it.
        if (node.frame_counter < it->second.last_used
            || node.frame_counter - it->second.last_used <= 8) {
            ++it;
            continue;
        }
        it = node.shaped_run_cache.erase(it);
        ++erased;
    }
    result.producer_summary.cache_entries_erased = erased;
    result.producer_summary.cache_entries_left =
        static_cast<std::int32_t>(node.shaped_run_cache.size());

    // 20.
    const std::int32_t top_first = quad_count();
    append_rect_quads(node, frame.touch_handle_rects, opacity);
    append_rect_quads(node, frame.viewport_overlay_rects, opacity);
    ranges.top_overlay_range = { top_first, quad_count() - top_first };

    // 21. Slots.
    node.raw_quad_count = quad_count();
    // The position in this array ties each range to its group. The ranges are read back afterwards
    // because the layout may move them, and both lists must keep the same order.
    std::array<Qsg_atlas_draw_range, 6> quad_groups { ranges.background_range, ranges.overlay_range,
        ranges.graphic_range, ranges.decoration_range, ranges.cursor_range,
        ranges.top_overlay_range };
    render.largest_quad_row_capacity = layout_quad_instance_slots(node, quad_groups);
    ranges.background_range = quad_groups[0];
    ranges.overlay_range = quad_groups[1];
    ranges.graphic_range = quad_groups[2];
    ranges.decoration_range = quad_groups[3];
    ranges.cursor_range = quad_groups[4];
    ranges.top_overlay_range = quad_groups[5];
    // Entries 6 and 7 belong to the text and the cursor text. They are references into the node,
    // so raising them here also carries over to later frames. Each is raised from the raw rows
    // before its layout is given it.
    std::vector<std::int32_t>& text_capacities = node.row_capacities[6];
    std::vector<std::int32_t>& cursor_capacities = node.row_capacities[7];
    raise_row_capacities(
        text_capacities, node.raw_glyph_instance_rows, text.glyphs, node.row_count);
    raise_row_capacities(
        cursor_capacities, node.raw_glyph_instance_rows, cursor_text.glyphs, node.row_count);
    ranges.text_glyph_range =
        layout_glyph_instance_slots(node, text.glyphs, text_capacities, node.glyph_row_spans);
    ranges.cursor_text_glyph_range = layout_glyph_instance_slots(
        node, cursor_text.glyphs, cursor_capacities, node.glyph_row_spans);

    // 22. Changes, planner flags and summaries.
    qsg_atlas_detect_frame_changes(node, frame, epoch_reset, result);
    Qsg_atlas_frame_build_summary& build = result.build_summary;
    fill_build_summary(build, captured, frame);
    build.raw_quad_count = node.raw_quad_count;
    build.raw_glyph_count = static_cast<std::int32_t>(node.raw_glyph_instances.size());
    build.used_face_count = static_cast<std::int32_t>(result.used_face_ids.size());
    build.fallback_face_count = static_cast<std::int32_t>(result.fallback_face_ids.size());
    build.full_dirty = result.change_flags.full_dirty;
    build.full_dirty_origin_kind_1 = result.change_flags.full_dirty_origin_kind_1;
    build.full_dirty_origin_version_4 = result.change_flags.full_dirty_origin_version_4;
    render.full_dirty = result.change_flags.full_dirty;
    render.change_flags = result.change_flags;
    // Groups without instances don't count. Images have their own counter and stay out of the
    // group total.
    for (const Qsg_atlas_draw_range& group : quad_groups)
        render.quad_groups += group.count > 0 ? 1 : 0;
    render.glyph_groups = (ranges.text_glyph_range.count > 0 ? 1 : 0)
        + (ranges.cursor_text_glyph_range.count > 0 ? 1 : 0);
    render.msdf_groups = 0;
    render.draw_groups = render.quad_groups + render.glyph_groups + render.msdf_groups;
    render.glyph_instance_count = static_cast<std::int32_t>(node.glyph_instances.size());
    render.msdf_instance_count = static_cast<std::int32_t>(node.msdf_instances.size());
    const auto largest = [](const std::vector<std::int32_t>& capacities) {
        // On an empty list max_element returns the end iterator, which must not be read, so that
        // case gives 0.
        return capacities.empty() ? 0 : *std::max_element(capacities.begin(), capacities.end());
    };
    render.largest_text_glyph_row_capacity = largest(text_capacities);
    render.largest_cursor_text_glyph_row_capacity = largest(cursor_capacities);
    render.text_renderer_policy = captured.options.text_renderer_policy;
    render.policy_automatic =
        captured.options.text_renderer_policy == Terminal_text_renderer_policy::automatic;
    render.renderer_kind = render.glyph_groups > 0 ? Terminal_text_renderer_kind::glyph
                                                   : Terminal_text_renderer_kind::none;
    render.automatic_resolved_to_glyphs =
        render.policy_automatic && static_cast<std::int32_t>(render.renderer_kind) >= 2;
    // Forcing MSDF doesn't fail the frame, it only leaves this note. A message that is already
    // there is kept.
    if (captured.options.text_renderer_policy == Terminal_text_renderer_policy::msdf
        && render.diagnostic.isEmpty())
        render.diagnostic = QStringLiteral("forced MSDF text renderer is not compiled");
    const Glyph_atlas_cache_stats stats = node.working_atlas_cache.stats();
    render.atlas_page_count = stats.page_count;
    render.atlas_max_pages = stats.max_pages;
    render.atlas_page_bytes = stats.page_bytes;
    render.atlas_resident_bytes = stats.resident_bytes;
    render.atlas_capacity_bytes = stats.capacity_bytes;
    render.atlas_tile_bytes = stats.tile_bytes;
    render.atlas_insert_failures = stats.insert_failures;
    // Pressure is reported after a failed insert or from nine tenths full: with a capacity of 1000
    // bytes, 900 is enough. A capacity of 0 skips the second test, which 0 >= 0 would otherwise
    // pass.
    render.atlas_pressure = stats.insert_failures > 0
        || (stats.capacity_bytes > 0 && stats.tile_bytes >= stats.capacity_bytes * 9 / 10);
    render.subpixel_text_enabled = node.subpixel_text_enabled;

    // 23.
    result.atlas_epoch = captured.atlas_epoch;
    // These two flags reach the node only through a commit, so a failed frame can't mark
    // fingerprints or an epoch as valid.
    result.fingerprints_valid = true;
    result.epoch_valid = true;
    result.rasterised_glyphs_flag = result.rasterised_glyphs > 0;
    // Adds one for the frame, however many glyphs were affected. The block is copied into result
    // after this so that the copy includes it.
    if (build.unrasterisable_glyph_instances > 0 || build.atlas_insert_failures > 0
        || build.failed_glyph_instances > 0)
        ++node.warm_lazy_block.failed_frames;
    result.warm_lazy_summary = node.warm_lazy_block;
}

// Replaces all eight lists, with their lengths, so rows added since the copy was taken disappear
// again.
void restore_row_capacities(std::array<std::vector<std::int32_t>, 8>& destination,
    const std::array<std::vector<std::int32_t>, 8>& source)
{
    if (&destination == &source)
        return;
    destination = source;
}

// Has to be called before prepare_qsg_atlas_frame, which resets the draw ranges and may clear or
// raise the capacities. The values are copied, so later changes to the node don't reach the saved
// state.
Qsg_atlas_saved_prepare_state qsg_atlas_save_prepare_state(const Qsg_atlas_node_state& node)
{
    return { node.draw_ranges, node.ready, node.msdf_text_enabled, node.row_capacities };
}

// Makes the prepared frame the one that the next frame is compared with. It takes
// node.current_frame as the frame that result was made from, so that must not be replaced between
// prepare and commit.
void qsg_atlas_commit_prepare(Qsg_atlas_node_state& node, const Qsg_atlas_prepare_result& result)
{
    // After the swap the working cache holds the old atlas, and the reset drops that one.
    // Resetting before the swap would throw away the atlas just prepared.
    std::swap(node.working_atlas_cache, node.committed_atlas_cache);
    node.working_atlas_cache.reset();
    node.stored_fingerprints = result.fingerprints;
    node.previous_content_rows = result.content_rows;
    node.committed_atlas_epoch = result.atlas_epoch;
    node.fingerprints_valid = result.fingerprints_valid;
    node.committed_epoch_valid = result.epoch_valid;
    // The copy also shares the snapshot and keeps it alive, so a later snapshot can't get the same
    // address and pass for the same publication.
    node.last_complete_frame = node.current_frame;
    node.has_last_complete_frame = true;
    node.last_prepare_failed = false;
}

// Puts back the saved values and leaves the committed atlas, fingerprints and content rows alone,
// so the next frame is still compared with the last commit.
void qsg_atlas_restore_failed_prepare(
    Qsg_atlas_node_state& node, const Qsg_atlas_saved_prepare_state& saved)
{
    node.draw_ranges = saved.draw_ranges;
    node.ready = saved.ready;
    node.msdf_text_enabled = saved.msdf_text_enabled;
    restore_row_capacities(node.row_capacities, saved.row_capacities);
    // The table and the cached runs may refer to slots in the working atlas, which is dropped
    // here, so they are emptied with it.
    node.ascii_table = {};
    node.shaped_run_cache.clear();
    node.working_atlas_cache.reset();
    // Makes the next prepare request a full upload even if the same publication is drawn again. A
    // commit clears it.
    node.last_prepare_failed = true;
}

} // namespace kzr_terminal::internal
