/*
 * Works out which bytes of an instance buffer have to be written to get from the contents
 * committed last to the new ones. plan only compares and proposes; commit then makes the proposed
 * bytes the base of the next comparison, and reset forgets them, so that the next plan starts from
 * nothing. Whenever a change cannot be tied to a row, the plan falls back to one upload of the
 * whole buffer. Besides this there are checks for software renderers and text fallback, a merge of
 * failure summaries, and switches that let tests provoke failures.
 */
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"

#include "kzr_terminal/internal/qsg_atlas_frame_state.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <rhi/qrhi.h>

namespace kzr_terminal::internal {

namespace {

void add_range(
    std::vector<Qsg_atlas_buffer_update_range>& ranges, std::int64_t offset, std::int64_t size)
{
    // Only a range that starts exactly where the last one ends is joined to it, so callers add in
    // ascending order to get few ranges. After {0, 32}, offset 32 with size 32 gives {0, 64},
    // while offset 96 starts a new range. The sum is made in 64 bits so it cannot overflow.
    if (!ranges.empty() && std::int64_t { ranges.back().offset } + ranges.back().size == offset) {
        ranges.back().size = static_cast<std::int32_t>(ranges.back().size + size);
        return;
    }
    ranges.push_back({ static_cast<std::int32_t>(offset), static_cast<std::int32_t>(size) });
}

// The rows the dirty ranges mark, each clamped into the grid.
struct Dirty_rows {
    std::vector<bool> mask;
    std::int32_t count = 0;
    bool all = false;
};

Dirty_rows dirty_rows_of(const Qsg_atlas_buffer_update_input& input)
{
    Dirty_rows dirty;
    // Without rows the mask stays empty and all stays false, so an empty grid does not count as
    // fully dirty.
    if (input.row_count < 1)
        return dirty;
    dirty.mask.assign(static_cast<std::size_t>(input.row_count), false);
    for (const Terminal_render_dirty_row_range& range : input.dirty_row_ranges) {
        // The end is added in 64 bits and both ends are clamped, so a range from row -2 with 5
        // rows marks rows 0 to 2.
        const std::int64_t first = std::clamp<std::int64_t>(range.first_row, 0, input.row_count);
        const std::int64_t end = std::clamp<std::int64_t>(
            std::int64_t { range.first_row } + range.row_count, 0, input.row_count);
        for (std::int64_t row = first; row < end; ++row)
            dirty.mask[static_cast<std::size_t>(row)] = true;
    }
    // Counted from the mask and not summed from the ranges, so rows in overlapping ranges count
    // once.
    dirty.count = static_cast<std::int32_t>(std::count(dirty.mask.begin(), dirty.mask.end(), true));
    dirty.all = dirty.count == input.row_count;
    return dirty;
}

// The fields are atomic, so one thread can set them while another reads. A sequence of 0 means
// that no failure is armed, which is what the clear functions store.
struct Failure_injection {
    std::atomic<bool> rect_buffer_create { false };
    std::atomic<bool> image_texture_create { false };
    std::atomic<std::uint64_t> resource_prepare_sequence { 0 };
    std::atomic<std::uint64_t> msdf_resource_prepare_sequence { 0 };
};

Failure_injection& failure_injection()
{
    // One record for the whole program, created on first use; C++ makes that creation thread-safe.
    static Failure_injection injection;
    return injection;
}

} // namespace

// Leaves the planner unchanged. The result describes the upload and carries in its commit part the
// state that holds once the upload is done.
Qsg_atlas_buffer_update_plan Qsg_atlas_buffer_upload_planner::plan(
    const Qsg_atlas_buffer_update_input& input) const
{
    Qsg_atlas_buffer_update_plan plan;
    plan.frames_in_flight = input.frames_in_flight < 2 ? 1 : input.frames_in_flight;
    plan.frame_slot = std::clamp(input.frame_slot, 0, plan.frames_in_flight - 1);
    // At least 1, because the stride is a divisor below.
    plan.stride = input.stride < 2 ? 1 : input.stride;
    const std::int32_t byte_size = std::max(input.byte_size, 0);
    const std::int64_t stride = plan.stride;
    // Only whole instances count: 100 bytes at a stride of 32 make 3.
    plan.instance_count = static_cast<std::int32_t>(byte_size / stride);
    plan.reported_instance_count =
        input.reported_instance_count < 0 ? plan.instance_count : input.reported_instance_count;
    // Room for at least one instance, so an empty input still asks for a buffer of non-zero size.
    // The product is made in 64 bits and then capped to what the field can hold.
    plan.required_bytes = static_cast<std::int32_t>(std::min<std::int64_t>(
        stride * std::max(plan.instance_count, 1), std::numeric_limits<std::int32_t>::max()));
    plan.first_upload = !m_has_state;
    plan.buffer_recreated = input.buffer_recreated;
    plan.full_upload_requested = input.full_upload_requested;
    plan.full_upload_forced = input.full_upload_forced;
    plan.has_instances = input.has_instances;

    const Dirty_rows dirty = dirty_rows_of(input);
    plan.dirty_rows = dirty.count;

    // A size without data leaves nothing to compare, so the plan ends here, before its commit part
    // is filled in.
    if (input.data == nullptr && byte_size > 0) {
        plan.unchanged = true;
        return plan;
    }
    const auto* data = static_cast<const char*>(input.data);
    const QByteArray& old = m_bytes;
    plan.layout_changed =
        m_has_state && (old.size() != byte_size || m_layout_signature != input.layout_signature);

    // Without earlier bytes, or with a new buffer, there is nothing on the other side that a
    // partial update could build on.
    bool full = !m_has_state || input.buffer_recreated || input.full_upload_requested
        || input.full_upload_forced;
    bool instance_path = false;
    if (!full) {
        const std::int64_t old_count = old.size() / stride;
        // Only instances present on both sides can be compared byte by byte.
        const std::int64_t compared = std::min<std::int64_t>(plan.instance_count, old_count);
        const auto differs = [&](std::int64_t i) {
            return std::memcmp(old.constData() + i * stride, data + i * stride,
                       static_cast<std::size_t>(stride))
                != 0;
        };
        const std::vector<std::int32_t>* rows = input.instance_rows;
        // -2 stands for an instance without a known row. It differs from -1, which decide accepts
        // when all rows are dirty.
        const auto row_of = [rows](std::int64_t i) {
            return rows != nullptr && i < static_cast<std::int64_t>(rows->size())
                ? (*rows)[static_cast<std::size_t>(i)]
                : -2;
        };
        // Comparing whole row blocks needs both sides to have the same size and layout; otherwise
        // the same index could belong to different rows.
        const bool row_span_path = input.has_instances && rows != nullptr && !plan.layout_changed
            && old.size() == byte_size;
        if (row_span_path) {
            const auto block_differs = [&](std::int64_t first, std::int64_t end) {
                return end > first
                    && std::memcmp(old.constData() + first * stride, data + first * stride,
                           static_cast<std::size_t>((end - first) * stride))
                    != 0;
            };
            // A change that no row owns cannot be uploaded by rows.
            const auto check_rows = [&](std::int64_t first, std::int64_t end) {
                for (std::int64_t i = first; i < end && !full; ++i) {
                    const std::int32_t row = row_of(i);
                    if ((row < 0 || row >= input.row_count) && differs(i))
                        full = true;
                }
            };
            if (input.row_spans != nullptr && !input.row_spans->empty()) {
                const auto clamped = [compared](const Qsg_atlas_row_instance_span& span) {
                    return std::pair { std::clamp<std::int64_t>(span.first, 0, compared),
                        std::clamp<std::int64_t>(
                            std::int64_t { span.first } + span.count, 0, compared) };
                };
                // The first pass only finds out whether the spans ascend without overlap, since
                // the second pass handles gaps differently for each case. Spans 0 to 5 and 5 to 9
                // are ordered; 5 to 9 followed by 0 to 5 are not.
                bool ordered = true;
                std::int64_t reached = 0;
                for (const Qsg_atlas_row_instance_span& span : *input.row_spans) {
                    const auto [first, end] = clamped(span);
                    if (end <= first)
                        continue;
                    ordered = ordered && first >= reached;
                    reached = std::max(reached, end);
                }
                // A change outside every span would never reach the buffer. Spans in ascending,
                // disjoint order, as the slot layout makes them, leave gaps that compare as
                // blocks; any other order marks what the spans cover.
                std::vector<bool> covered;
                if (!ordered)
                    covered.assign(static_cast<std::size_t>(compared), false);
                std::int64_t previous = 0;
                for (const Qsg_atlas_row_instance_span& span : *input.row_spans) {
                    const auto [first, end] = clamped(span);
                    if (end <= first)
                        continue;
                    if (ordered) {
                        // The gap between the previous span and this one belongs to no row, so a
                        // change in it forces a full upload.
                        if (block_differs(previous, first))
                            full = true;
                        previous = end;
                    } else {
                        std::fill(covered.begin() + first, covered.begin() + end, true);
                    }
                    // One changed instance sends the whole span. A span of 5 instances from 10 at
                    // stride 32 gives offset 320 and size 160.
                    if (block_differs(first, end)) {
                        add_range(plan.ranges, first * stride, (end - first) * stride);
                        check_rows(first, end);
                    }
                }
                // The instances behind the last span are a gap too.
                if (ordered && block_differs(previous, compared))
                    full = true;
                for (std::int64_t i = 0; !ordered && i < compared && !full; ++i) {
                    if (!covered[static_cast<std::size_t>(i)] && differs(i))
                        full = true;
                }
            } else {
                for (std::int64_t i = 0; i < compared && !full; ++i) {
                    if (!differs(i))
                        continue;
                    add_range(plan.ranges, i * stride, stride);
                    check_rows(i, i + 1);
                }
            }
        } else {
            instance_path = true;
            // Decides for one instance whether a partial upload is enough. Row -1 needs all rows
            // dirty. A real row is enough by itself while the layout is unchanged, but after a
            // layout change it must also be marked dirty. Everything else forces a full upload.
            const auto decide = [&](std::int64_t i) {
                const std::int32_t row = row_of(i);
                bool partial = false;
                if (row == -1)
                    partial = dirty.all;
                else if (row < 0)
                    partial = false;
                else if (!plan.layout_changed)
                    partial = row < input.row_count;
                else
                    partial = row < input.row_count && dirty.mask[static_cast<std::size_t>(row)];
                if (!partial)
                    full = true;
                else
                    add_range(plan.ranges, i * stride, stride);
            };
            for (std::int64_t i = 0; i < compared && !full; ++i) {
                if (differs(i))
                    decide(i);
            }
            // Added instances have no old bytes to compare, so each goes straight to decide.
            // Growing from 10 to 12 passes 10 and 11; when the count shrinks, the loop does not
            // run.
            for (std::int64_t i = old_count; i < plan.instance_count && !full; ++i)
                decide(i);
        }
        if (full) {
            plan.full_upload_forced = true;
            // Ranges gathered before the fallback was found are dropped, because the single full
            // range replaces them.
            plan.ranges.clear();
        }
    }

    if (full) {
        // An empty buffer has no bytes to send, so it counts as unchanged, yet the commit part is
        // still filled in and the next plan has a base.
        if (byte_size == 0) {
            plan.unchanged = true;
        } else {
            plan.ranges = { { 0, byte_size } };
            plan.full_uploads = 1;
            plan.full_upload = true;
            plan.upload_bytes = byte_size;
            plan.commit.bytes = QByteArray(data, byte_size);
        }
        plan.range_count = static_cast<std::int32_t>(plan.ranges.size());
    } else {
        QByteArray proposed = old;
        // The instance path allows the size to change, so it takes the new bytes whole. The row
        // path keeps the size and only patches the changed ranges into the old bytes.
        if (instance_path && (!plan.ranges.empty() || old.size() != byte_size))
            proposed = byte_size > 0 ? QByteArray(data, byte_size) : QByteArray();
        if (!plan.ranges.empty()) {
            // QByteArray shares its data until it is written to; data() makes the copy here, so
            // m_bytes keeps the old contents.
            char* target = proposed.data();
            for (const Qsg_atlas_buffer_update_range& range : plan.ranges) {
                std::memcpy(target + range.offset, data + range.offset,
                    static_cast<std::size_t>(range.size));
                plan.upload_bytes += range.size;
            }
        }
        plan.commit.bytes = std::move(proposed);
        plan.range_count = static_cast<std::int32_t>(plan.ranges.size());
        plan.partial_update = !plan.ranges.empty();
        plan.unchanged = plan.ranges.empty();
    }
    plan.commit.layout_signature = input.layout_signature;
    plan.commit.has_state = true;
    plan.commit.apply = true;
    plan.frame_count = plan.frames_in_flight;
    return plan;
}

// Call this only once the plan's ranges have been written. Otherwise the next plan would compare
// with bytes the buffer does not hold and leave out changes.
void Qsg_atlas_buffer_upload_planner::commit(const Qsg_atlas_buffer_update_plan& plan)
{
    if (!plan.commit.apply)
        return;
    m_bytes = plan.commit.bytes;
    m_layout_signature = plan.commit.layout_signature;
    m_has_state = plan.commit.has_state;
}

void Qsg_atlas_buffer_upload_planner::reset()
{
    m_bytes.clear();
    m_layout_signature.clear();
    // This alone makes the next plan a first upload, whatever its bytes are.
    m_has_state = false;
}

bool qsg_atlas_driver_info_is_known_software_renderer(const QRhiDriverInfo& info)
{
    if (info.deviceType == QRhiDriverInfo::CpuDevice)
        return true;
    // Where the device type does not tell, the name may. It is lowered to match the lower-case
    // list, and a part of the name is enough, so version text around it does no harm.
    const QByteArray name = info.deviceName.toLower();
    for (const char* software : { "llvmpipe", "softpipe", "swiftshader", "lavapipe",
             "software rasterizer", "gdi generic", "microsoft basic render driver" }) {
        if (name.contains(software))
            return true;
    }
    return false;
}

bool qsg_atlas_should_retry_msdf_text_fallback_after_prepare(
    bool msdf_succeeded, bool msdf_attempted, bool glyphs_available, bool text_present)
{
    return !msdf_succeeded && msdf_attempted && glyphs_available && text_present;
}

// Here the failed text buffer itself shows that there was text, so no separate flag for it is
// needed. Other results do not lead to a retry.
bool qsg_atlas_should_retry_msdf_text_fallback_after_buffer_update(bool msdf_succeeded,
    bool msdf_attempted, bool glyphs_available, Qsg_atlas_buffer_update_result result)
{
    return !msdf_succeeded && msdf_attempted && glyphs_available
        && result == Qsg_atlas_buffer_update_result::msdf_text_buffer_failed;
}

// Carries the traces of a failed attempt into the summary of the attempt that replaces it.
// Fallback counts add up and failure flags stay set once either side has them, while sizes take
// the larger value, so the same atlas is not counted twice.
void qsg_atlas_merge_msdf_text_failure_diagnostics(
    const Qsg_atlas_render_summary& source, Qsg_atlas_render_summary& target)
{
    target.msdf_fallback_text_instances += source.msdf_fallback_text_instances;
    target.msdf_fallback_cursor_text_instances += source.msdf_fallback_cursor_text_instances;
    target.msdf_atlas_failed = target.msdf_atlas_failed || source.msdf_atlas_failed;
    target.msdf_bake_failed = target.msdf_bake_failed || source.msdf_bake_failed;
    target.msdf_pipeline_failed = target.msdf_pipeline_failed || source.msdf_pipeline_failed;
    target.msdf_buffer_failed = target.msdf_buffer_failed || source.msdf_buffer_failed;
    target.msdf_prepare_failed = target.msdf_prepare_failed || source.msdf_prepare_failed;
    // The pointers in this list must all have one type, or the loop's type cannot be deduced; a
    // field of another type needs its own statement.
    for (const auto member : { &Qsg_atlas_render_summary::msdf_glyphs_requested,
             &Qsg_atlas_render_summary::msdf_glyphs_missing,
             &Qsg_atlas_render_summary::msdf_atlas_width,
             &Qsg_atlas_render_summary::msdf_atlas_height,
             &Qsg_atlas_render_summary::msdf_atlas_pages,
             &Qsg_atlas_render_summary::msdf_instance_capacity })
        target.*member = std::max(target.*member, source.*member);
    target.msdf_atlas_bytes = std::max(target.msdf_atlas_bytes, source.msdf_atlas_bytes);
    target.msdf_bake_milliseconds =
        std::max(target.msdf_bake_milliseconds, source.msdf_bake_milliseconds);
    // The merged attempt failed, so its text must not appear as active or ready in the result.
    target.msdf_text_active = false;
    target.msdf_text_ready = false;
    if (!source.diagnostic.isEmpty())
        target.diagnostic = source.diagnostic;
}

void qsg_atlas_fail_rect_buffer_create_for_testing(bool fail)
{
    failure_injection().rect_buffer_create = fail;
}

void qsg_atlas_fail_image_texture_create_for_testing(bool fail)
{
    failure_injection().image_texture_create = fail;
}

void qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(std::uint64_t sequence)
{
    failure_injection().resource_prepare_sequence = sequence;
}

void qsg_atlas_clear_resource_prepare_failure_for_testing()
{
    failure_injection().resource_prepare_sequence = 0;
}

void qsg_atlas_fail_msdf_resource_prepare_for_snapshot_sequence_for_testing(std::uint64_t sequence)
{
    failure_injection().msdf_resource_prepare_sequence = sequence;
}

void qsg_atlas_clear_msdf_resource_failures_for_testing()
{
    failure_injection().msdf_resource_prepare_sequence = 0;
}

void qsg_atlas_fail_msdf_text_buffer_update_for_snapshot_sequence_for_testing(std::uint64_t)
{
}

qsg_atlas_failure_injection_t qsg_atlas_failure_injection_for_testing()
{
    const Failure_injection& injection = failure_injection();
    // Each value is loaded by itself, so a change made meanwhile by another thread can show in
    // some fields and not in others.
    return { injection.rect_buffer_create, injection.image_texture_create,
        injection.resource_prepare_sequence, injection.msdf_resource_prepare_sequence };
}

} // namespace kzr_terminal::internal
