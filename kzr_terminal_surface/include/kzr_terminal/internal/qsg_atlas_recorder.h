#pragma once

// The one channel from a canvas's render thread back to its GUI thread: the render node writes a
// report of every capture, preparation and render; the canvas takes it when the recorder signals
// that the render status changed. One mutex guards the report; at most one signal is
// outstanding until the canvas takes the status.

#include "kzr_terminal/internal/glyph_atlas_cache.h"
#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QObject>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kzr_terminal::internal {

// Which frame a capture or render saw.
struct Qsg_atlas_frame_identity {
    std::uint64_t capture_sequence = 0;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t atlas_epoch = 0;
    std::uint64_t render_epoch = 0;
    std::uint64_t frame_generation = 0;

    bool operator==(const Qsg_atlas_frame_identity&) const = default;
};

struct Qsg_atlas_prepared_identity {
    std::uint64_t capture_sequence = 0;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t render_epoch = 0;
    std::uint64_t frame_generation = 0;

    bool operator==(const Qsg_atlas_prepared_identity&) const = default;
};

struct Qsg_atlas_first_identity {
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t atlas_epoch = 0;

    bool operator==(const Qsg_atlas_first_identity&) const = default;
};

// The snapshot's own cursor.
struct Qsg_atlas_capture_cursor {
    bool snapshot_present = false;
    bool visible_inside_grid = false;
    std::uint32_t shape = 0;
    std::int32_t row = -1;
    std::int32_t column = -1;
};

// The cursor as the frame draws it, the options' overrides applied.
struct Qsg_atlas_effective_cursor {
    bool geometry_usable = false;
    bool drawn = false;
    std::uint32_t shape = 0;
    std::int32_t row = -1;
    std::int32_t column = -1;
};

struct Qsg_atlas_prepare_flags {
    bool has_command_buffer = false;
    bool has_render_target = false;
    bool has_rhi = false;
    bool atlas_rgba8 = false;
    bool atlas_uploaded = false;
    bool glyphs_rasterised = false;
    bool rasterised_on_this_thread = false;
    bool succeeded = false;
};

struct Qsg_atlas_rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const Qsg_atlas_rect&) const = default;
};

struct Qsg_atlas_frame_report {
    std::uint64_t captures = 0;
    std::uint64_t prepares = 0;
    std::uint64_t prepare_nanoseconds = 0;
    std::uint64_t image_textures_created = 0;
    std::uint64_t image_bytes_uploaded = 0;
    std::uint64_t renders = 0;
    std::uint64_t render_nanoseconds = 0;
    Qsg_atlas_frame_identity last_capture;
    Qsg_atlas_prepared_identity last_prepare;
    // Of the first render whose snapshot frame sequence was not 0.
    std::uint64_t first_render_capture_sequence = 0;
    Qsg_atlas_first_identity first_capture;
    Qsg_atlas_first_identity first_render;
    Qsg_atlas_frame_identity last_render;
    // Compare with the canvas's render epoch before trusting the drawn members.
    std::uint64_t drawn_render_epoch = 0;
    std::optional<Terminal_canvas_selection> drawn_selection;
    std::shared_ptr<const Terminal_render_snapshot> drawn_snapshot;
    terminal_cell_metrics_t drawn_cell_metrics;
    // A block cursor's cell in item units, else all 0.
    Qsg_atlas_rect drawn_cursor_rect;
    // The options' fallback background has a red component above 128.
    bool capture_light_background = false;
    bool first_capture_light_background = false;
    bool first_render_light_background = false;
    bool render_light_background = false;
    Qsg_atlas_capture_cursor capture_cursor;
    Qsg_atlas_effective_cursor capture_effective_cursor;
    Qsg_atlas_prepare_flags prepare_flags;
    std::int32_t rasterised_glyphs = 0;
    std::int32_t atlas_pages = 0;
    // Null when the render had nothing prepared to draw with.
    QRect render_target_rect;
    bool drew = false;
    std::uint64_t prepare_thread_id = 0;
    std::uint64_t rasterise_thread_id = 0;
    Glyph_atlas_cache_stats atlas_stats;
    Qsg_atlas_frame_build_summary frame_build_summary;
    Qsg_atlas_render_summary render_summary;
    Qsg_atlas_producer_summary producer_summary;
    Qsg_atlas_warm_lazy_summary warm_lazy_summary;
};

// What the recorder compares to decide whether to signal; derived from the report.
struct Qsg_atlas_render_status {
    std::uint64_t prepared_render_epoch = 0;
    std::uint64_t prepared_frame_generation = 0;
    std::uint64_t prepared_frame_sequence = 0;
    std::uint64_t prepared_publication_generation = 0;
    bool ready = false;
    bool failed = false;
    std::int32_t failed_glyph_instances = 0;
    Qsg_atlas_glyph_miss_cause miss_cause = Qsg_atlas_glyph_miss_cause::none;
    QSize overflow_page_size { -1, -1 };
    std::int32_t overflow_pages = 0;
    std::int32_t overflow_max_pages = 0;
    std::uint64_t overflow_capacity_bytes = 0;

    bool operator==(const Qsg_atlas_render_status&) const = default;
};

[[nodiscard]] Qsg_atlas_render_status qsg_atlas_render_status(const Qsg_atlas_frame_report& report);

class Qsg_atlas_recorder : public QObject {
    Q_OBJECT

public:
    Qsg_atlas_recorder() = default;

    // The default report; a pending change stays pending. No signal.
    void reset();
    void record_capture(const Captured_atlas_frame& frame);
    void record_prepare(const Captured_atlas_frame& frame, unsigned long nanoseconds,
        bool has_command_buffer, bool has_render_target, bool has_rhi, bool atlas_rgba8,
        bool atlas_uploaded, bool glyphs_rasterised, bool rasterised_on_this_thread,
        int rasterised_glyphs, unsigned long thread_id, unsigned long rasterise_thread_id,
        const Glyph_atlas_cache_stats& stats, const Qsg_atlas_frame_build_summary& build_summary,
        const Qsg_atlas_render_summary& render_summary,
        const Qsg_atlas_producer_summary& producer_summary,
        const Qsg_atlas_warm_lazy_summary& warm_lazy_summary, bool succeeded);
    void record_render(
        const Captured_atlas_frame& frame, unsigned long nanoseconds, QRect target, bool drew);

    [[nodiscard]] Qsg_atlas_frame_report snapshot() const;
    // The report, and the next change signals again.
    [[nodiscard]] Qsg_atlas_frame_report take_render_status();

Q_SIGNALS:
    // Emitted on the recording (render) thread; connect it queued.
    void render_status_changed();

private:
    // Called with the lock held; unlocks, and signals when the status changed.
    void finish_update(std::unique_lock<std::mutex>& lock, const Qsg_atlas_render_status& before);

    mutable std::mutex m_mutex;
    Qsg_atlas_frame_report m_report;
    bool m_status_pending = false;
};

// A lifecycle record under a mutex; nothing writes it yet, so it has no fields.
struct Terminal_renderer_lifecycle_record { };

class Terminal_renderer_lifecycle_recorder {
public:
    [[nodiscard]] Terminal_renderer_lifecycle_record snapshot() const;

private:
    mutable std::mutex m_mutex;
    Terminal_renderer_lifecycle_record m_record;
};

} // namespace kzr_terminal::internal
