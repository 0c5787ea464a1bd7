/*
 * Turns what a frame will draw into byte strings and compares them with those of the last
 * committed frame, to tell how much has to be uploaded again. Fingerprints and the rows touched by
 * the cursor come first, the planner's dirty rows are derived from them, and the change flags and
 * upload requests follow. The comparisons read stored state in the node without writing to it, so
 * they have to run before a commit replaces that state. Until a first commit there is nothing to
 * compare with, and the flags then go by what the frame itself contains.
 */
#include "kzr_terminal/internal/qsg_atlas_change_detection.h"

#include "kzr_terminal/internal/glyph_pass.h"

#include <algorithm>
#include <cmath>

namespace kzr_terminal::internal {

namespace {

// Copies the value's raw bytes, so T fixes the width it takes in the key. Doubles match only bit
// for bit: 0.0 and -0.0 count as different.
template <typename T> void append_value(QByteArray& bytes, T value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void append_color(QByteArray& bytes, const QColor& color)
{
    // rgba() keeps eight bits per channel, so colours that differ by less than that give the same
    // bytes.
    append_value<std::uint64_t>(bytes, color.rgba());
}

void append_rect(QByteArray& bytes, const QRectF& rect)
{
    append_value(bytes, rect.x());
    append_value(bytes, rect.y());
    append_value(bytes, rect.width());
    append_value(bytes, rect.height());
}

void append_render_rect(QByteArray& bytes, const Terminal_render_rect& rect)
{
    append_rect(bytes, rect.rect);
    append_color(bytes, rect.color);
    append_value<std::int32_t>(bytes, rect.stroke ? 1 : 0);
}

// The length goes in front so that neighbouring parts can't run together: AB then C and A then BC
// would otherwise give the same bytes.
void append_sized(QByteArray& bytes, const QByteArray& part)
{
    append_value<std::int32_t>(bytes, static_cast<std::int32_t>(part.size()));
    bytes.append(part);
}

QByteArray rects_fingerprint(const std::vector<Terminal_render_rect>& rects)
{
    QByteArray bytes;
    append_value<std::int32_t>(bytes, static_cast<std::int32_t>(rects.size()));
    for (const Terminal_render_rect& rect : rects)
        append_render_rect(bytes, rect);
    return bytes;
}

// Answers false while the node has no valid stored fingerprints, so a first frame never looks
// changed here. Callers that must react to a first frame test its content together with !valid.
bool changed(
    const Qsg_atlas_node_state& node, const Qsg_atlas_fingerprints& fingerprints, std::size_t index)
{
    return node.fingerprints_valid && fingerprints[index] != node.stored_fingerprints[index];
}

std::uint64_t effective_publication(const Captured_atlas_frame& frame)
{
    // Zero counts as not set, so the snapshot's own generation steps in; with no snapshot either,
    // the result is 0.
    if (frame.publication_generation != 0)
        return frame.publication_generation;
    return frame.snapshot ? frame.snapshot->publication_generation : 0;
}

} // namespace

QByteArray render_options_fingerprint(const Terminal_render_options& options)
{
    QByteArray bytes;
    // The order of the fields is part of the key. An option that is left out here could change
    // without fingerprints 4 and 10 noticing.
    for (const QColor* color : { &options.fallback_background, &options.preedit_foreground,
             &options.selection_background, &options.selection_foreground,
             &options.highlight_background, &options.highlight_foreground,
             &options.active_highlight_background, &options.active_highlight_foreground,
             &options.cursor_color, &options.preedit_background, &options.viewport_overlay_color })
        append_color(bytes, *color);
    append_value<std::int32_t>(bytes, options.cursor_shape_override ? 1 : 0);
    // The shape counts only while its override is on. Otherwise 0 is stored, so a new value in an
    // unused shape doesn't register as a change. The blink value below is treated the same way.
    append_value<std::int32_t>(bytes, options.cursor_shape_override ? options.cursor_shape : 0);
    append_value<std::int32_t>(bytes, options.cursor_blink_override ? 1 : 0);
    append_value<std::int32_t>(bytes, options.hide_cursor ? 1 : 0);
    append_value<std::int32_t>(
        bytes, options.cursor_blink_override && options.cursor_blink ? 1 : 0);
    append_value<std::int32_t>(bytes, options.viewport_overlay_enabled ? 1 : 0);
    append_value<std::int32_t>(bytes, options.underline_hyperlinks ? 1 : 0);
    append_value<std::int32_t>(bytes, options.invert_brightness ? 1 : 0);
    append_value<std::int32_t>(bytes, static_cast<std::int32_t>(options.text_renderer_policy));
    append_value<std::int32_t>(bytes, options.subpixel_text_requested);
    return bytes;
}

QByteArray cursor_fingerprint(const Terminal_render_frame& frame)
{
    QByteArray bytes;
    append_value<std::int32_t>(bytes, static_cast<std::int32_t>(frame.cursors.size()));
    for (const Terminal_render_cursor& cursor : frame.cursors) {
        append_value<std::int32_t>(bytes, static_cast<std::int32_t>(cursor.shape));
        append_rect(bytes, cursor.rect);
        append_color(bytes, cursor.color);
    }
    return bytes;
}

void append_string_fingerprint(QByteArray& fingerprint, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The length is in UTF-8 bytes, not QString characters: é is one QChar but two bytes.
    append_value<std::int32_t>(fingerprint, static_cast<std::int32_t>(utf8.size()));
    fingerprint.append(utf8);
}

void append_text_run_fingerprint(QByteArray& fingerprint, const Terminal_render_text_run& run)
{
    append_value<std::int32_t>(fingerprint, run.row);
    append_value<std::int32_t>(fingerprint, run.source_line);
    // Identity and generation take part beside the visible text, so a run that gets a new one of
    // either counts as changed even when its characters are the same.
    append_value<std::uint64_t>(fingerprint, run.identity);
    append_value<std::uint64_t>(fingerprint, run.generation);
    append_value<std::int32_t>(fingerprint, run.column);
    append_rect(fingerprint, run.rect);
    append_value(fingerprint, run.clip_rect.x);
    append_value(fingerprint, run.clip_rect.y);
    append_value(fingerprint, run.clip_rect.width);
    append_value(fingerprint, run.clip_rect.height);
    append_value(fingerprint, run.baseline_origin.x());
    append_value(fingerprint, run.baseline_origin.y());
    append_string_fingerprint(fingerprint, run.text);
    append_color(fingerprint, run.foreground);
    append_color(fingerprint, run.background);
    append_value<std::uint64_t>(fingerprint, run.style_index);
    append_value<std::int32_t>(fingerprint, static_cast<std::int32_t>(run.hyperlink_id));
    append_value<std::int32_t>(fingerprint, run.underline ? 1 : 0);
    append_value<std::int32_t>(fingerprint, run.strikethrough ? 1 : 0);
}

// qsg_atlas_detect_frame_changes reads the slots by number, so both must stay in step: 0 overlays,
// 1 cursor with its text, 2 cursor alone, 3 preedit, 4 options, 5 to 8 single layer descriptors, 9
// opacity, 10 a combined key.
Qsg_atlas_fingerprints qsg_atlas_frame_fingerprints(
    const Terminal_render_frame& frame, const Captured_atlas_frame& captured, double opacity)
{
    Qsg_atlas_fingerprints f;
    f[0] = rects_fingerprint(frame.overlay_rects);
    f[2] = cursor_fingerprint(frame);
    // Slot 1 starts as a copy of slot 2, so slot 2 must be finished first. A moved cursor changes
    // both, while new text under a still cursor changes slot 1 alone.
    f[1] = f[2];
    append_value<std::int32_t>(f[1], static_cast<std::int32_t>(frame.cursor_text_runs.size()));
    for (const Terminal_render_text_run& run : frame.cursor_text_runs)
        append_text_run_fingerprint(f[1], run);
    append_string_fingerprint(f[3], captured.preedit.text);
    append_value<std::int32_t>(f[3], captured.preedit.cursor_position);
    append_value<std::int32_t>(f[3], captured.preedit.active ? 1 : 0);
    const QByteArray options = render_options_fingerprint(captured.options);
    f[4] = options;
    const Terminal_render_layer_descriptors& layers = frame.layer_descriptors;
    f[5] = layers.viewport_overlay;
    f[6] = layers.color_table;
    f[7] = layers.reverse_video;
    f[8] = layers.metrics;
    append_value(f[9], opacity);
    for (const QByteArray* layer :
        { &layers.color_table, &layers.reverse_video, &layers.options, &layers.metrics })
        append_sized(f[10], *layer);
    append_value<std::uint64_t>(f[10], captured.atlas_epoch);
    append_value(f[10], opacity);
    append_value(f[10], frame.cell_metrics.cell_width);
    append_value(f[10], frame.cell_metrics.cell_height);
    append_value(f[10], frame.cell_metrics.ascent);
    append_value(f[10], frame.cell_metrics.descent);
    append_sized(f[10], options);
    return f;
}

// Lists the rows that hold a cursor or its text, sorted and without duplicates. A commit stores
// the list, and the next frame's planner uses it to find the rows the cursor has left.
std::vector<std::int32_t> qsg_atlas_content_rows(
    const Terminal_render_frame& frame, std::int32_t row_count)
{
    std::vector<std::int32_t> rows;
    const double ch = frame.cell_metrics.cell_height;
    for (const Terminal_render_cursor& cursor : frame.cursors) {
        const double y = cursor.rect.y();
        const double h = cursor.rect.height();
        if (row_count < 1 || !(h > 0) || !(ch > 0))
            continue;
        // A rectangle over the whole grid touches each row: with 3 rows of height 20, y 0 and
        // height 60 add rows 0, 1 and 2.
        if (y <= 0 && h >= ch * row_count) {
            for (std::int32_t row = 0; row < row_count; ++row)
                rows.push_back(row);
            continue;
        }
        const double r = std::floor(y / ch);
        // Start and end must fall in one row. With cell height 20, y 40 and height 20 end at
        // 59.999, so both give row 2; without the 0.001 the end would count as row 3. At y 30 the
        // ends fall in rows 1 and 2, and nothing is added.
        if (r >= 0 && r < row_count && std::floor(std::max(y + h - 0.001, 0.0) / ch) == r)
            rows.push_back(static_cast<std::int32_t>(r));
    }
    for (const Terminal_render_text_run& run : frame.cursor_text_runs) {
        if (run.row >= 0 && run.row < row_count)
            rows.push_back(run.row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Passes the frame's ranges through unless the cursor or its text has changed. Then the cursor
// rows of the last commit and of this frame join them: a cursor going from row 3 to row 7 needs 7
// to appear and 3 to disappear.
std::vector<Terminal_render_dirty_row_range> qsg_atlas_planner_dirty_row_ranges(
    const Qsg_atlas_node_state& node, const Terminal_render_frame& frame,
    const Qsg_atlas_fingerprints& fingerprints, const std::vector<std::int32_t>& content_rows)
{
    if (node.row_count < 1 || !changed(node, fingerprints, 1))
        return frame.dirty_row_ranges;
    std::vector<std::int32_t> rows;
    append_dirty_range_rows(rows, frame.dirty_row_ranges);
    rows.insert(rows.end(), node.previous_content_rows.begin(), node.previous_content_rows.end());
    rows.insert(rows.end(), content_rows.begin(), content_rows.end());
    return compact_dirty_row_ranges(std::move(rows), node.row_count, false);
}

void qsg_atlas_detect_frame_changes(const Qsg_atlas_node_state& node,
    const Terminal_render_frame& frame, bool epoch_reset, Qsg_atlas_prepare_result& result)
{
    const Qsg_atlas_fingerprints& f = result.fingerprints;
    const bool valid = node.fingerprints_valid;
    const bool dirty_empty = frame.dirty_row_ranges.empty();
    const Captured_atlas_frame& current = node.current_frame;
    Qsg_atlas_frame_change_flags& flags = result.change_flags;
    // Takes a single range from row 0 over at least the whole grid. For 24 rows {0, 24} counts,
    // but {0, 12} with {12, 12} doesn't.
    flags.full_dirty = node.row_count >= 1 && frame.dirty_row_ranges.size() == 1
        && frame.dirty_row_ranges[0].first_row == 0
        && frame.dirty_row_ranges[0].row_count >= node.row_count;
    flags.full_dirty_origin_kind_1 =
        flags.full_dirty && current.snapshot && current.snapshot->origin_kind == 1;
    flags.full_dirty_origin_version_4 =
        flags.full_dirty && current.snapshot && current.snapshot->origin_version == 4;
    // This flag and the next four that test dirty_empty report changes that arrive without dirty
    // rows. Once a row is dirty they stay false, though a changed fingerprint can still force an
    // upload below.
    flags.overlay_changed =
        dirty_empty && (changed(node, f, 0) || (!frame.overlay_rects.empty() && !valid));
    flags.cursor_changed = dirty_empty
        && (changed(node, f, 1)
            || ((!frame.cursors.empty() || !frame.cursor_text_runs.empty()) && !valid));
    flags.preedit_changed = dirty_empty
        && (changed(node, f, 3)
            || (current.preedit.active && !current.preedit.text.isEmpty() && !valid));
    // With nothing stored yet, options count as changed only if they differ from the defaults.
    flags.options_changed = dirty_empty
        && (changed(node, f, 4)
            || (f[4] != render_options_fingerprint(Terminal_render_options {}) && !valid));
    flags.viewport_overlay_changed =
        dirty_empty && (changed(node, f, 5) || (!frame.viewport_overlay_rects.empty() && !valid));
    flags.epoch_reset = epoch_reset;

    // A full range alone doesn't request an upload: when the same publication is drawn again it is
    // ignored, unless the last prepare failed.
    const bool new_publication = !node.has_last_complete_frame
        || !qsg_atlas_same_snapshot_publication(current, node.last_complete_frame);
    result.full_upload_requested =
        node.last_prepare_failed || (flags.full_dirty && new_publication);
    bool forced = changed(node, f, 0);
    // Slots 1 and 2 are skipped, because a cursor change beside dirty rows is covered by the
    // planner's ranges. Without dirty rows, cursor_changed forces the upload instead.
    for (std::size_t i = 3; i < k_qsg_atlas_fingerprint_count; ++i)
        forced = forced || changed(node, f, i);
    result.full_upload_forced = forced || flags.overlay_changed || flags.cursor_changed
        || flags.preedit_changed || flags.options_changed || flags.viewport_overlay_changed
        || flags.epoch_reset;
    result.cursor_upload_forced =
        changed(node, f, 2) || flags.epoch_reset || (!frame.cursors.empty() && !valid);
}

// Snapshots are compared by pointer, not by content, so equal text in another snapshot object is a
// new publication.
bool qsg_atlas_same_snapshot_publication(
    const Captured_atlas_frame& a, const Captured_atlas_frame& b)
{
    return a.snapshot == b.snapshot && effective_publication(a) == effective_publication(b)
        && a.render_epoch == b.render_epoch && a.frame_generation == b.frame_generation;
}

} // namespace kzr_terminal::internal
