#pragma once

// Which byte ranges of a frame's instance data an instance buffer must receive: everything, the
// changed ranges, or nothing. The planner keeps a shadow copy of what the buffer last received
// and the layout signature of the frame that produced it, and uploads everything whenever a
// change cannot be pinned to known rows. Also the small policy rules of the atlas renderer:
// software rasterisers, the MSDF fallback predicates and the failure-injection switches.
// Render thread.

#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

// Qt's <rhi/qrhi.h>, which only callers of the driver check need.
struct QRhiDriverInfo;

namespace kzr_terminal::internal {

struct Qsg_atlas_render_summary;

struct Qsg_atlas_row_instance_span {
    std::int32_t row = 0;
    std::int32_t first = 0;
    // The row's slot capacity; a row's instances are contiguous.
    std::int32_t count = 0;

    bool operator==(const Qsg_atlas_row_instance_span&) const = default;
};

struct Qsg_atlas_buffer_update_input {
    // Below 2 counts as 1.
    std::int32_t frames_in_flight = 1;
    // Clamped into the frames in flight.
    std::int32_t frame_slot = 0;
    // The rows the dirty ranges refer to.
    std::int32_t row_count = 0;
    // Bytes per instance; below 2 counts as 1.
    std::int32_t stride = 1;
    const void* data = nullptr;
    // Negative counts as 0.
    std::int32_t byte_size = 0;
    // Per instance: its row, -1 for every row, -2 (or missing) for none. May be null.
    const std::vector<std::int32_t>* instance_rows = nullptr;
    // Changes whenever the arrangement of the instances changes; compared byte for byte.
    QByteArray layout_signature;
    std::vector<Terminal_render_dirty_row_range> dirty_row_ranges;
    bool buffer_recreated = false;
    bool full_upload_requested = false;
    bool full_upload_forced = false;
    // Negative: the instance count.
    std::int32_t reported_instance_count = -1;
    bool has_instances = false;
    // One per row with instances. May be null.
    const std::vector<Qsg_atlas_row_instance_span>* row_spans = nullptr;
};

struct Qsg_atlas_buffer_update_range {
    std::int32_t offset = 0;
    std::int32_t size = 0;

    bool operator==(const Qsg_atlas_buffer_update_range&) const = default;
};

// The state a plan proposes to keep.
struct Qsg_atlas_buffer_upload_commit {
    QByteArray bytes;
    QByteArray layout_signature;
    bool has_state = false;
    // The plan completed and may be committed.
    bool apply = false;
};

struct Qsg_atlas_buffer_update_plan {
    std::int32_t frames_in_flight = 1;
    std::int32_t frame_slot = 0;
    std::int32_t instance_count = 0;
    std::int32_t reported_instance_count = 0;
    std::int32_t stride = 1;
    // stride x max(instance count, 1).
    std::int32_t required_bytes = 0;
    // Distinct rows inside the grid that the dirty ranges cover.
    std::int32_t dirty_rows = 0;
    // The frames in flight when the plan completes, 0 when it stopped early.
    std::int32_t frame_count = 0;
    std::int32_t full_uploads = 0;
    std::int32_t range_count = 0;
    std::int32_t upload_bytes = 0;
    bool full_upload = false;
    bool partial_update = false;
    bool unchanged = false;
    bool first_upload = false;
    bool buffer_recreated = false;
    bool layout_changed = false;
    bool full_upload_requested = false;
    // Also set when the planner gave up on a partial update.
    bool full_upload_forced = false;
    bool has_instances = false;
    // In the order found; contiguous ones merged.
    std::vector<Qsg_atlas_buffer_update_range> ranges;
    Qsg_atlas_buffer_upload_commit commit;
};

class Qsg_atlas_buffer_upload_planner {
public:
    // Reads the committed state only.
    [[nodiscard]] Qsg_atlas_buffer_update_plan plan(
        const Qsg_atlas_buffer_update_input& input) const;
    // After the plan's uploads were issued; a plan that stopped early changes nothing.
    void commit(const Qsg_atlas_buffer_update_plan& plan);
    // Whenever the planner's buffer is replaced.
    void reset();

    [[nodiscard]] const QByteArray& bytes() const { return m_bytes; }
    [[nodiscard]] const QByteArray& layout_signature() const { return m_layout_signature; }
    [[nodiscard]] bool has_state() const { return m_has_state; }

private:
    QByteArray m_bytes;
    QByteArray m_layout_signature;
    bool m_has_state = false;
};

// 1 success; 2 and 3 the quad and glyph instance buffers could not be made; 4 the MSDF text
// buffer's failure, which nothing here reports.
enum class Qsg_atlas_buffer_update_result : std::int32_t {
    success = 1,
    quad_buffer_failed = 2,
    glyph_buffer_failed = 3,
    msdf_text_buffer_failed = 4,
};

[[nodiscard]] bool qsg_atlas_driver_info_is_known_software_renderer(const QRhiDriverInfo& info);

// The MSDF text path is compiled out; its retry rules stay part of the interface.
[[nodiscard]] bool qsg_atlas_should_retry_msdf_text_fallback_after_prepare(
    bool msdf_succeeded, bool msdf_attempted, bool glyphs_available, bool text_present);
[[nodiscard]] bool qsg_atlas_should_retry_msdf_text_fallback_after_buffer_update(
    bool msdf_succeeded, bool msdf_attempted, bool glyphs_available,
    Qsg_atlas_buffer_update_result result);

// Folds the summary of a failed MSDF attempt into that of the shaped-glyph rerun: fallback counts
// added, failure flags or-ed, sizes and counts the larger, the target's MSDF status cleared, the
// source's diagnostic kept when it has one.
void qsg_atlas_merge_msdf_text_failure_diagnostics(
    const Qsg_atlas_render_summary& source, Qsg_atlas_render_summary& target);

// Process-wide switches that make a named step of the render path fail, for tests.
void qsg_atlas_fail_rect_buffer_create_for_testing(bool fail);
void qsg_atlas_fail_image_texture_create_for_testing(bool fail);
void qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(std::uint64_t sequence);
void qsg_atlas_clear_resource_prepare_failure_for_testing();
void qsg_atlas_fail_msdf_resource_prepare_for_snapshot_sequence_for_testing(std::uint64_t sequence);
void qsg_atlas_clear_msdf_resource_failures_for_testing();
// Stores nothing: there is no MSDF text buffer.
void qsg_atlas_fail_msdf_text_buffer_update_for_snapshot_sequence_for_testing(
    std::uint64_t sequence);

// What the render path consults.
struct qsg_atlas_failure_injection_t {
    bool rect_buffer_create = false;
    bool image_texture_create = false;
    // 0: none.
    std::uint64_t resource_prepare_sequence = 0;
    std::uint64_t msdf_resource_prepare_sequence = 0;
};
[[nodiscard]] qsg_atlas_failure_injection_t qsg_atlas_failure_injection_for_testing();

} // namespace kzr_terminal::internal
