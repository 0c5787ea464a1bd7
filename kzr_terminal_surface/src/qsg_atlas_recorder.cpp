/*
 * Collects what happens to captured frames as they are captured, prepared and rendered, and
 * announces changes in the status derived from that. The record methods update one shared report
 * under a mutex; prepare and render also compare the status before and after. A difference raises
 * render_status_changed once, and further announcements are held back until take_render_status is
 * called. Reading through snapshot leaves that handshake alone.
 */
#include "kzr_terminal/internal/qsg_atlas_recorder.h"

#include <cmath>

namespace kzr_terminal::internal {

namespace {

std::uint64_t frame_sequence_of(const Captured_atlas_frame& frame)
{
    return frame.snapshot ? frame.snapshot->frame_sequence : 0;
}

// A nonzero generation on the frame wins over the snapshot's own; 0 means that neither supplied
// one.
std::uint64_t publication_of(const Captured_atlas_frame& frame)
{
    if (frame.publication_generation != 0)
        return frame.publication_generation;
    return frame.snapshot ? frame.snapshot->publication_generation : 0;
}

Qsg_atlas_frame_identity identity_of(const Captured_atlas_frame& frame)
{
    return { frame.capture_sequence, frame_sequence_of(frame), publication_of(frame),
        frame.atlas_epoch, frame.render_epoch, frame.frame_generation };
}

Qsg_atlas_first_identity first_identity_of(const Qsg_atlas_frame_identity& identity)
{
    return { identity.frame_sequence, identity.publication_generation, identity.atlas_epoch };
}

// Only the red channel is compared, and exactly 128 counts as dark.
bool light_background(const Captured_atlas_frame& frame)
{
    return frame.options.fallback_background.red() > 128;
}

bool inside_grid(const Terminal_render_snapshot& snapshot)
{
    return snapshot.cursor.row >= 0 && snapshot.cursor.row < snapshot.rows
        && snapshot.cursor.column >= 0 && snapshot.cursor.column < snapshot.columns;
}

// The option override applies even when the frame has no snapshot. Without either, the shape is 0.
std::uint32_t effective_shape(const Captured_atlas_frame& frame)
{
    if (frame.options.cursor_shape_override)
        return static_cast<std::uint32_t>(frame.options.cursor_shape);
    return frame.snapshot ? static_cast<std::uint32_t>(frame.snapshot->cursor.shape) : 0;
}

// Ascent and descent only have to be finite, while the cell size must also be positive. NaN and
// infinite metrics are refused.
bool geometry_usable(const Captured_atlas_frame& frame)
{
    const terminal_cell_metrics_t& m = frame.cell_metrics;
    return frame.snapshot && frame.snapshot->rows > 0 && frame.snapshot->columns > 0
        && std::isfinite(m.cell_width) && std::isfinite(m.cell_height) && std::isfinite(m.ascent)
        && std::isfinite(m.descent) && m.cell_width > 0 && m.cell_height > 0;
}

// Records the cursor as the snapshot states it, ignoring the option overrides and blink phase that
// effective_cursor_of applies. Without a snapshot the defaults stay.
Qsg_atlas_capture_cursor capture_cursor_of(const Captured_atlas_frame& frame)
{
    Qsg_atlas_capture_cursor cursor;
    if (!frame.snapshot)
        return cursor;
    const Terminal_render_snapshot& snapshot = *frame.snapshot;
    cursor.snapshot_present = true;
    cursor.visible_inside_grid = snapshot.cursor.visible && inside_grid(snapshot);
    cursor.shape = static_cast<std::uint32_t>(snapshot.cursor.shape);
    cursor.row = snapshot.cursor.row;
    cursor.column = snapshot.cursor.column;
    return cursor;
}

Qsg_atlas_effective_cursor effective_cursor_of(const Captured_atlas_frame& frame)
{
    Qsg_atlas_effective_cursor cursor;
    cursor.geometry_usable = geometry_usable(frame);
    cursor.shape = effective_shape(frame);
    if (!frame.snapshot)
        return cursor;
    const Terminal_render_snapshot& snapshot = *frame.snapshot;
    cursor.row = snapshot.cursor.row;
    cursor.column = snapshot.cursor.column;
    const bool blinks =
        frame.options.cursor_blink_override ? frame.options.cursor_blink : snapshot.cursor.blink;
    // A steady cursor ignores the blink phase; a blinking one is drawn only in its visible half.
    // Row, column and shape are filled in even when the cursor isn't drawn.
    cursor.drawn = cursor.geometry_usable && inside_grid(snapshot) && snapshot.cursor.visible
        && !frame.options.hide_cursor && (!blinks || frame.cursor_blink_visible);
    return cursor;
}

std::uint32_t rgba_of(const QColor& color)
{
    return static_cast<std::uint32_t>(color.rgba());
}

} // namespace

// Derives the status purely from the report, so comparing two results shows whether an update
// mattered. Ready and failed can both be true: a prepare may succeed while some glyphs failed.
Qsg_atlas_render_status qsg_atlas_render_status(const Qsg_atlas_frame_report& report)
{
    Qsg_atlas_render_status status;
    status.prepared_render_epoch = report.last_prepare.render_epoch;
    status.prepared_frame_generation = report.last_prepare.frame_generation;
    status.prepared_frame_sequence = report.last_prepare.frame_sequence;
    status.prepared_publication_generation = report.last_prepare.publication_generation;
    // The last render must belong to the last prepare. Preparing capture 8 after rendering capture
    // 7 clears ready until capture 8 is rendered too.
    status.ready = report.prepare_flags.succeeded && report.renders > 0
        && report.last_render.capture_sequence == report.last_prepare.capture_sequence
        && report.last_render.render_epoch == report.last_prepare.render_epoch
        && report.last_render.frame_generation == report.last_prepare.frame_generation;
    const Qsg_atlas_frame_build_summary& build = report.frame_build_summary;
    const bool glyph_failures = build.unrasterisable_glyph_instances > 0
        || build.atlas_insert_failures > 0 || build.failed_glyph_instances > 0;
    const Qsg_atlas_prepare_flags& flags = report.prepare_flags;
    // An unsuccessful prepare counts as a failure only if command buffer, render target and RHI
    // were all present; lacking one of them isn't reported as failed. Glyph failures count in
    // either case.
    status.failed = report.prepares > 0
        && (glyph_failures
            || (flags.has_command_buffer && flags.has_render_target && flags.has_rhi
                && !flags.succeeded));
    status.failed_glyph_instances = status.failed ? build.failed_glyph_instances : 0;
    status.miss_cause = build.failed_glyph_instances > 0 ? build.glyph_miss_cause
                                                         : Qsg_atlas_glyph_miss_cause::none;
    // The overflow fields describe the atlas only when inserting a glyph was the cause; otherwise
    // they keep their defaults.
    if (status.miss_cause == Qsg_atlas_glyph_miss_cause::atlas_insert_failed) {
        status.overflow_page_size = report.atlas_stats.page_size;
        status.overflow_pages = report.atlas_stats.page_count;
        status.overflow_max_pages = report.atlas_stats.max_pages;
        status.overflow_capacity_bytes = report.atlas_stats.capacity_bytes;
    }
    return status;
}

// Clears the counters and the first-frame records, so the next capture becomes the first again. It
// emits no signal and leaves m_status_pending unchanged.
void Qsg_atlas_recorder::reset()
{
    const std::lock_guard lock(m_mutex);
    m_report = Qsg_atlas_frame_report();
}

// Captures don't feed into the derived status, so no comparison or signal is needed here.
void Qsg_atlas_recorder::record_capture(const Captured_atlas_frame& frame)
{
    const std::lock_guard lock(m_mutex);
    const Qsg_atlas_frame_identity identity = identity_of(frame);
    if (m_report.captures == 0) {
        m_report.first_capture = first_identity_of(identity);
        m_report.first_capture_light_background = light_background(frame);
    }
    m_report.last_capture = identity;
    m_report.capture_light_background = light_background(frame);
    ++m_report.captures;
    m_report.capture_cursor = capture_cursor_of(frame);
    m_report.capture_effective_cursor = effective_cursor_of(frame);
}

void Qsg_atlas_recorder::record_prepare(const Captured_atlas_frame& frame,
    unsigned long nanoseconds, bool has_command_buffer, bool has_render_target, bool has_rhi,
    bool atlas_rgba8, bool atlas_uploaded, bool glyphs_rasterised, bool rasterised_on_this_thread,
    int rasterised_glyphs, unsigned long thread_id, unsigned long rasterise_thread_id,
    const Glyph_atlas_cache_stats& stats, const Qsg_atlas_frame_build_summary& build_summary,
    const Qsg_atlas_render_summary& render_summary,
    const Qsg_atlas_producer_summary& producer_summary,
    const Qsg_atlas_warm_lazy_summary& warm_lazy_summary, bool succeeded)
{
    std::unique_lock lock(m_mutex);
    // Taken before the first change and under the same lock, so finish_update compares exactly
    // this update's effect.
    const Qsg_atlas_render_status before = qsg_atlas_render_status(m_report);
    ++m_report.prepares;
    // Time, created textures and uploaded bytes add up over all prepares since the last reset,
    // whereas flags, glyph counts, thread ids and summaries describe only the latest one.
    m_report.prepare_nanoseconds += nanoseconds;
    // The values are matched to the members by position, so their order must follow the
    // declaration of the flags type.
    m_report.prepare_flags = { has_command_buffer, has_render_target, has_rhi, atlas_rgba8,
        atlas_uploaded, glyphs_rasterised, rasterised_on_this_thread, succeeded };
    m_report.rasterised_glyphs = rasterised_glyphs;
    m_report.prepare_thread_id = thread_id;
    m_report.rasterise_thread_id = rasterise_thread_id;
    m_report.image_textures_created += render_summary.image_textures_created;
    m_report.image_bytes_uploaded += render_summary.image_bytes_uploaded;
    const Qsg_atlas_frame_identity identity = identity_of(frame);
    m_report.last_prepare = { identity.capture_sequence, identity.frame_sequence,
        identity.publication_generation, identity.render_epoch, identity.frame_generation };
    m_report.atlas_stats = stats;
    m_report.atlas_pages = stats.page_count;
    m_report.frame_build_summary = build_summary;
    m_report.render_summary = render_summary;
    m_report.producer_summary = producer_summary;
    m_report.warm_lazy_summary = warm_lazy_summary;
    finish_update(lock, before);
}

void Qsg_atlas_recorder::record_render(
    const Captured_atlas_frame& frame, unsigned long nanoseconds, QRect target, bool drew)
{
    std::unique_lock lock(m_mutex);
    const Qsg_atlas_render_status before = qsg_atlas_render_status(m_report);
    ++m_report.renders;
    m_report.render_nanoseconds += nanoseconds;
    m_report.last_render = identity_of(frame);
    m_report.render_light_background = light_background(frame);
    m_report.render_target_rect = target;
    m_report.drew = drew;
    // The drawn fields change only when something was drawn, so after a render that drew nothing
    // they still describe the last frame that did.
    if (drew) {
        m_report.drawn_snapshot = frame.snapshot;
        m_report.drawn_render_epoch = frame.render_epoch;
        m_report.drawn_selection = frame.snapshot ? frame.snapshot->selection : std::nullopt;
        m_report.drawn_cell_metrics = frame.cell_metrics;
        // Emptied first, so that a frame without a matching cursor doesn't keep the previous
        // rectangle.
        m_report.drawn_cursor_rect = {};
        if (frame.snapshot) {
            const Terminal_render_snapshot& snapshot = *frame.snapshot;
            // Only shape 0 gets a rectangle, and the blink phase isn't consulted. With cells of 8
            // by 16, a cursor at row 2, column 3 gives x = 24, y = 32, width 8 and height 16.
            if (effective_shape(frame) == 0 && snapshot.rows > 0 && snapshot.columns > 0
                && inside_grid(snapshot) && snapshot.cursor.visible && !frame.options.hide_cursor) {
                const double width = frame.cell_metrics.cell_width;
                const double height = frame.cell_metrics.cell_height;
                m_report.drawn_cursor_rect = { width * snapshot.cursor.column,
                    height * snapshot.cursor.row, width, height };
            }
        }
        if (m_report.drawn_selection) {
            // The colours are written into the report's own copy of the selection; the snapshot
            // keeps its values.
            m_report.drawn_selection->background_rgba = rgba_of(frame.options.selection_background);
            m_report.drawn_selection->foreground_rgba = rgba_of(frame.options.selection_foreground);
        }
    }
    // Tests the sequence rather than the render count, so renders without a snapshot, whose
    // sequence is 0, are replaced by the first one with a nonzero sequence. The first capture, in
    // contrast, is fixed at once.
    if (m_report.first_render.frame_sequence == 0) {
        m_report.first_render_capture_sequence = m_report.last_render.capture_sequence;
        m_report.first_render = first_identity_of(m_report.last_render);
        m_report.first_render_light_background = m_report.render_light_background;
    }
    finish_update(lock, before);
}

// Expects the lock to be held and releases it on every path. While an announcement is pending,
// further changes stay silent, because the receiver will read the newest report anyway.
void Qsg_atlas_recorder::finish_update(
    std::unique_lock<std::mutex>& lock, const Qsg_atlas_render_status& before)
{
    if (m_status_pending) {
        lock.unlock();
        return;
    }
    if (qsg_atlas_render_status(m_report) == before) {
        lock.unlock();
        return;
    }
    // Set before unlocking, so another thread finishing an update meanwhile sees the pending flag
    // and doesn't emit a second time.
    m_status_pending = true;
    lock.unlock();
    // Emitted without the lock because a directly connected slot runs inside this call. If it then
    // called take_render_status, locking the same non-recursive mutex again would deadlock.
    Q_EMIT render_status_changed();
}

Qsg_atlas_frame_report Qsg_atlas_recorder::snapshot() const
{
    const std::lock_guard lock(m_mutex);
    return m_report;
}

// Clears the pending flag and copies the report under one lock. A status change is thus either in
// the returned copy or, coming later, triggers a new signal.
Qsg_atlas_frame_report Qsg_atlas_recorder::take_render_status()
{
    const std::lock_guard lock(m_mutex);
    m_status_pending = false;
    return m_report;
}

// Returns a copy made under the lock, so the caller can read it without holding the mutex.
Terminal_renderer_lifecycle_record Terminal_renderer_lifecycle_recorder::snapshot() const
{
    const std::lock_guard lock(m_mutex);
    return m_record;
}

} // namespace kzr_terminal::internal
