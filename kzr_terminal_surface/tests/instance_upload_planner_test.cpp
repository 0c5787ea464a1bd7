// The instance buffer upload planner: first and full uploads, ranges by instance and by row span,
// what forces a full upload, stopped plans, normalised inputs; the instance record layouts; the
// software renderer names and the MSDF retry rules.
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/qsg_atlas_instances.h"

#include <cstring>
#include <gtest/gtest.h>
#include <rhi/qrhi.h>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using Range = Qsg_atlas_buffer_update_range;
using Ranges = std::vector<Range>;

// Glyph-sized instances, instance i filled with byte i + 1.
std::vector<char> instances(int count, int stride = 64)
{
    // A shorter set is a prefix of a longer one: the first 640 bytes of `instances(12)` equal
    // `instances(10)`. The cases that grow a frame depend on this, so that just the added
    // instances differ.
    std::vector<char> bytes(static_cast<std::size_t>(count * stride));
    for (int i = 0; i < count; ++i)
        std::memset(bytes.data() + i * stride, i + 1, static_cast<std::size_t>(stride));
    return bytes;
}

// Owns the arrays that a planner input points into. The frame has to outlive the input, and its
// vectors must not be resized while the input is in use.
struct Frame {
    std::vector<char> bytes;
    std::vector<std::int32_t> rows;
    std::vector<Qsg_atlas_row_instance_span> spans;
    QByteArray signature = "layout";
    std::vector<Terminal_render_dirty_row_range> dirty;
    int row_count = 10;
    bool use_spans = false;

    // Builds the input from the present contents, so changes to the frame must be made before this
    // call. A vector that grows afterwards could leave the pointers dangling.
    Qsg_atlas_buffer_update_input input() const
    {
        Qsg_atlas_buffer_update_input in;
        in.frames_in_flight = 2;
        in.row_count = row_count;
        in.stride = 64;
        in.data = bytes.data();
        in.byte_size = static_cast<std::int32_t>(bytes.size());
        in.instance_rows = &rows;
        in.layout_signature = signature;
        in.dirty_row_ranges = dirty;
        in.has_instances = !bytes.empty();
        // A null pointer selects the comparison by single instances; with spans, a change is
        // widened to the whole span that holds it.
        in.row_spans = use_spans ? &spans : nullptr;
        return in;
    }
};

// Ten instances, instance i in row i.
Frame ten_rows()
{
    Frame frame;
    frame.bytes = instances(10);
    for (int i = 0; i < 10; ++i)
        frame.rows.push_back(i);
    return frame;
}

// Gives a test its starting point: a planner whose last commit is this frame. The commit is needed
// because planning alone leaves the planner without state.
Qsg_atlas_buffer_upload_planner committed_to(const Frame& frame)
{
    Qsg_atlas_buffer_upload_planner planner;
    planner.commit(planner.plan(frame.input()));
    EXPECT_TRUE(planner.has_state());
    return planner;
}

TEST(Instance_upload_planner, the_first_plan_uploads_everything_and_commits_it)
{
    const Frame frame = ten_rows();
    Qsg_atlas_buffer_upload_planner planner;
    const Qsg_atlas_buffer_update_plan plan = planner.plan(frame.input());
    EXPECT_TRUE(plan.first_upload);
    EXPECT_TRUE(plan.full_upload);
    EXPECT_EQ(plan.full_uploads, 1);
    // A range is a byte offset and a byte size: ten instances of 64 bytes are 640 bytes from
    // offset 0.
    EXPECT_EQ(plan.ranges, (Ranges { { 0, 640 } }));
    EXPECT_EQ(plan.upload_bytes, 640);
    EXPECT_EQ(plan.instance_count, 10);
    EXPECT_EQ(plan.reported_instance_count, 10);
    EXPECT_EQ(plan.required_bytes, 640);
    EXPECT_EQ(plan.frame_count, 2);
    EXPECT_TRUE(plan.commit.apply);
    // Planning does not change the planner. A caller can therefore drop the plan when the upload
    // fails, and the next plan still compares with what was last committed.
    EXPECT_FALSE(planner.has_state());
    planner.commit(plan);
    EXPECT_EQ(planner.bytes(), QByteArray(frame.bytes.data(), 640));
    EXPECT_EQ(planner.layout_signature(), QByteArray("layout"));

    // Nothing to upload the first time: unchanged, still committed.
    Frame empty;
    Qsg_atlas_buffer_upload_planner fresh;
    // With no instances, the plan is a first upload and unchanged at the same time, and its commit
    // still applies.
    const Qsg_atlas_buffer_update_plan none = fresh.plan(empty.input());
    EXPECT_TRUE(none.unchanged);
    EXPECT_TRUE(none.first_upload);
    EXPECT_TRUE(none.ranges.empty());
    EXPECT_TRUE(none.commit.apply);
    // The required size is one stride and not zero, so a buffer sized from it is not empty even
    // when there is nothing to draw.
    EXPECT_EQ(none.required_bytes, 64);
}

TEST(Instance_upload_planner, changes_against_the_committed_state)
{
    struct Case {
        const char* name;
        // Changes the committed frame into the next one.
        void (*change)(Frame&);
        // Expected byte offsets and sizes. `forced` stands for reasons found in the rows
        // themselves; a request by the caller is added separately in the loop.
        Ranges ranges;
        bool full;
        bool forced;
    };
    const std::vector<Case> cases {
        { "same bytes", [](Frame&) {}, {}, false, false },
        { "one instance of row 5", [](Frame& f) { f.bytes[5 * 64 + 3] ^= 1; }, { { 320, 64 } },
            false, false },
        { "two adjacent",
            [](Frame& f) {
                // Instances 2 and 3 start at bytes 128 and 192. They touch, so they become one
                // range of 128 bytes.
                f.bytes[2 * 64] ^= 1;
                f.bytes[3 * 64] ^= 1;
            },
            { { 128, 128 } }, false, false },
        { "instances 3 and 5",
            [](Frame& f) {
                // Instance 4 between them is unchanged, so the ranges stay apart: 3 * 64 = 192 and
                // 5 * 64 = 320. The gap is not uploaded to save a range.
                f.bytes[3 * 64] ^= 1;
                f.bytes[5 * 64] ^= 1;
            },
            { { 192, 64 }, { 320, 64 } }, false, false },
        { "row -2 always forces",
            [](Frame& f) {
                // The signature and dirty rows are left alone here, so the row value by itself is
                // what turns a change of 64 bytes into a full upload.
                f.rows[4] = -2;
                f.bytes[4 * 64] ^= 1;
            },
            { { 0, 640 } }, true, true },
        { "row -1 while a row is clean",
            [](Frame& f) {
                // No rows are marked dirty in this case, so an instance in row -1 cannot be
                // limited to a dirty part and the whole buffer is uploaded.
                f.rows[4] = -1;
                f.bytes[4 * 64] ^= 1;
                f.signature = "other";
            },
            { { 0, 640 } }, true, true },
        { "row -1 with every row dirty",
            [](Frame& f) {
                // The dirty ranges are a first row and a count: rows 0 to 3 and rows 4 to 9 cover
                // the grid, so the partial upload of instance 4 at byte 256 is accepted. It also
                // shows that a new signature alone does not force a full upload.
                f.rows[4] = -1;
                f.bytes[4 * 64] ^= 1;
                f.signature = "other";
                f.dirty = { { 0, 4 }, { 4, 6 } };
            },
            { { 256, 64 } }, false, false },
        { "a row outside the grid",
            [](Frame& f) {
                // The grid has ten rows, so 9 is the last valid row and 10 the first one outside
                // it.
                f.rows[7] = 10;
                f.bytes[7 * 64] ^= 1;
            },
            { { 0, 640 } }, true, true },
        { "a missing row entry",
            [](Frame& f) {
                // Six entries remain for ten instances, so changed instance 8 has no row to be
                // judged by, and the planner falls back to a full upload.
                f.rows.resize(6);
                f.bytes[8 * 64] ^= 1;
            },
            { { 0, 640 } }, true, true },
        { "longer with new instances in dirty rows",
            [](Frame& f) {
                // The first ten instances keep their bytes, so just the two new ones at 10 * 64 =
                // 640 are uploaded. Their rows, 8 and 9, are both dirty.
                const std::vector<char> more = instances(12);
                f.bytes = more;
                f.rows = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 9 };
                f.signature = "longer";
                f.dirty = { { 8, 2 } };
            },
            { { 640, 128 } }, false, false },
        { "longer with a new instance in a clean row",
            [](Frame& f) {
                // The eleventh instance belongs to row 2, outside the dirty rows 8 and 9. The plan
                // does not trust the partial range and uploads 11 * 64 = 704 bytes.
                f.bytes = instances(11);
                f.rows.push_back(2);
                f.signature = "longer";
                f.dirty = { { 8, 2 } };
            },
            { { 0, 704 } }, true, true },
        { "the caller forces", [](Frame&) {}, { { 0, 640 } }, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame committed = ten_rows();
        Qsg_atlas_buffer_upload_planner planner = committed_to(committed);
        // The change is applied to a copy, so the committed frame keeps the bytes the planner was
        // given.
        Frame next = committed;
        c.change(next);
        Qsg_atlas_buffer_update_input input = next.input();
        // The flag belongs to the input and not to the frame, so the change function cannot set
        // it; the case is picked by name. std::string makes this a comparison of text and not of
        // pointers.
        input.full_upload_forced = std::string(c.name) == "the caller forces";
        const Qsg_atlas_buffer_update_plan plan = planner.plan(input);
        EXPECT_FALSE(plan.first_upload);
        EXPECT_EQ(plan.ranges, c.ranges);
        EXPECT_EQ(plan.full_upload, c.full);
        EXPECT_EQ(plan.partial_update, !c.full && !c.ranges.empty());
        EXPECT_EQ(plan.unchanged, c.ranges.empty());
        // Reports either reason, the one found in the rows or the caller's own request, which is
        // why the last case has `forced` set to false.
        EXPECT_EQ(plan.full_upload_forced, c.forced || input.full_upload_forced);
        // The shadow copy is what the buffer holds once the ranges are written.
        EXPECT_EQ(plan.commit.bytes,
            QByteArray(next.bytes.data(), static_cast<qsizetype>(next.bytes.size())));
    }
}

TEST(Instance_upload_planner, a_changed_row_span_uploads_the_whole_span)
{
    Frame frame = ten_rows();
    frame.use_spans = true;
    // Rows of five slots each: row 0 in 0..4, row 1 in 5..9.
    frame.rows = { 0, 0, 0, 0, 0, 1, 1, 1, 1, 1 };
    // A span is a row, its first instance and its number of instances.
    frame.spans = { { 0, 0, 5 }, { 1, 5, 5 } };
    Qsg_atlas_buffer_upload_planner planner = committed_to(frame);
    Frame next = frame;
    next.bytes[7 * 64 + 1] ^= 1;
    const Qsg_atlas_buffer_update_plan plan = planner.plan(next.input());
    // Only instance 7 changed, yet the whole of row 1 is uploaded: 5 * 64 = 320 bytes from 5 * 64
    // = 320. Without spans it would be 64 bytes from 448.
    EXPECT_EQ(plan.ranges, (Ranges { { 320, 320 } }));
    EXPECT_TRUE(plan.partial_update);

    // Spans in any order find the same range.
    Frame reordered = frame;
    reordered.spans = { { 1, 5, 5 }, { 0, 0, 5 } };
    Qsg_atlas_buffer_upload_planner any_order = committed_to(reordered);
    Frame reordered_next = reordered;
    reordered_next.bytes[7 * 64 + 1] ^= 1;
    EXPECT_EQ(any_order.plan(reordered_next.input()).ranges, (Ranges { { 320, 320 } }));

    // A change in an instance no span holds is not left behind.
    Frame outside = frame;
    // Instance 8 now lies in no span. Comparing span by span would miss its change and leave old
    // bytes in the buffer, so the plan must become a full upload.
    outside.spans = { { 0, 0, 5 } };
    Qsg_atlas_buffer_upload_planner partial = committed_to(outside);
    Frame changed = outside;
    changed.bytes[8 * 64] ^= 1;
    const Qsg_atlas_buffer_update_plan full = partial.plan(changed.input());
    EXPECT_TRUE(full.full_upload);
    EXPECT_TRUE(full.full_upload_forced);
    // These spans are out of order and leave instances 3 and 4 uncovered. The change in instance 4
    // shows that a hole between spans is noticed too, not just a missing end.
    outside.spans = { { 1, 5, 5 }, { 0, 0, 3 } };
    Qsg_atlas_buffer_upload_planner unordered = committed_to(outside);
    changed = outside;
    changed.bytes[4 * 64] ^= 1;
    EXPECT_TRUE(unordered.plan(changed.input()).full_upload);
}

TEST(
    Instance_upload_planner, missing_data_stops_the_plan_and_the_next_compares_with_the_last_commit)
{
    const Frame frame = ten_rows();
    Qsg_atlas_buffer_upload_planner planner = committed_to(frame);
    // Only the data pointer is taken away; the byte size and the instance flag still promise 640
    // bytes, so the plan cannot be treated as an empty frame.
    Qsg_atlas_buffer_update_input missing = frame.input();
    missing.data = nullptr;
    missing.dirty_row_ranges = { { 2, 3 }, { 8, 9 } };
    const Qsg_atlas_buffer_update_plan stopped = planner.plan(missing);
    EXPECT_TRUE(stopped.unchanged);
    EXPECT_FALSE(stopped.commit.apply);
    EXPECT_EQ(stopped.frame_count, 0);
    // Dirty rows are counted even when the plan stops: rows 2, 3 and 4 from the first range, and
    // rows 8 and 9 from the second, which is cut at the grid's end.
    EXPECT_EQ(stopped.dirty_rows, 5);
    // A stopped plan carries a commit that does not apply, so passing it on must leave the earlier
    // bytes in place.
    planner.commit(stopped);
    EXPECT_EQ(planner.bytes(), QByteArray(frame.bytes.data(), 640));

    Frame next = frame;
    next.bytes[64] ^= 1;
    // One range for instance 1 proves the comparison used the last applied commit; lost state
    // would have given a first, full upload.
    EXPECT_EQ(planner.plan(next.input()).ranges, (Ranges { { 64, 64 } }));

    planner.reset();
    EXPECT_FALSE(planner.has_state());
    EXPECT_TRUE(planner.plan(next.input()).first_upload);
}

TEST(Instance_upload_planner, inputs_are_normalised)
{
    struct Case {
        int frames;
        int slot;
        int normal_frames;
        int normal_slot;
    };
    // The slot is clamped and not wrapped: 7 with three frames becomes 2, where a remainder would
    // give 1. Zero frames become one, which leaves slot 0 as the only choice.
    for (const Case& c :
        { Case { 3, -3, 3, 0 }, Case { 3, 7, 3, 2 }, Case { 0, 5, 1, 0 }, Case { 2, 1, 2, 1 } }) {
        Qsg_atlas_buffer_update_input input;
        input.frames_in_flight = c.frames;
        input.frame_slot = c.slot;
        const Qsg_atlas_buffer_update_plan plan = Qsg_atlas_buffer_upload_planner().plan(input);
        EXPECT_EQ(plan.frames_in_flight, c.normal_frames);
        EXPECT_EQ(plan.frame_slot, c.normal_slot);
    }
    // Thirty bytes are allocated and 25 are announced, so the byte count is not a multiple of ten
    // and stays within the allocation.
    const std::vector<char> bytes = instances(3, 10);
    Qsg_atlas_buffer_update_input odd;
    odd.stride = 0;
    odd.data = bytes.data();
    odd.byte_size = 25;
    odd.reported_instance_count = 7;
    const Qsg_atlas_buffer_update_plan plan = Qsg_atlas_buffer_upload_planner().plan(odd);
    // A stride of zero becomes 1, which avoids a division by zero and makes 25 instances of the 25
    // bytes. The reported count of 7 is passed through and does not affect that.
    EXPECT_EQ(plan.stride, 1);
    EXPECT_EQ(plan.instance_count, 25);
    EXPECT_EQ(plan.reported_instance_count, 7);
    Qsg_atlas_buffer_update_input negative = odd;
    // A negative size counts as nothing to upload, even though the data pointer is set.
    negative.byte_size = -4;
    EXPECT_TRUE(Qsg_atlas_buffer_upload_planner().plan(negative).unchanged);
    // Dirty rows are clamped into the grid and counted once.
    Qsg_atlas_buffer_update_input dirty;
    dirty.row_count = 6;
    dirty.dirty_row_ranges = { { -2, 3 }, { 4, 10 }, { 5, 1 } };
    // The first range keeps row 0, the second rows 4 and 5, and the third names row 5 again: three
    // distinct rows.
    EXPECT_EQ(Qsg_atlas_buffer_upload_planner().plan(dirty).dirty_rows, 3);
}

TEST(Instance_records, layouts_and_colours)
{
    Qsg_atlas_quad_instance quad;
    quad.color[0] = 0.5F;
    quad.color[3] = 0.5F;
    Qsg_atlas_glyph_instance glyph;
    glyph.color[0] = 1;
    glyph.color[3] = 0.5F;
    unsigned char bytes[64];
    std::memcpy(bytes, &glyph, sizeof(glyph));
    float alpha = 0;
    // The fourth colour component lies at byte 44, so the colour starts at 32. Red is 1 and alpha
    // 0.5, so reading the wrong component would show. Moving a field breaks whatever reads these
    // records by offset.
    std::memcpy(&alpha, bytes + 44, sizeof(alpha));
    EXPECT_EQ(alpha, 0.5F);
    std::memcpy(bytes, &quad, sizeof(quad));
    // In the quad record the colour starts at byte 16, which puts its alpha at 16 + 3 * 4 = 28.
    std::memcpy(&alpha, bytes + 28, sizeof(alpha));
    EXPECT_EQ(alpha, 0.5F);
    EXPECT_EQ(sizeof(Qsg_atlas_image_instance::record), 64U);
}

TEST(Render_policy, software_renderers_and_msdf_retries)
{
    struct Case {
        QRhiDriverInfo::DeviceType type;
        const char* name;
        bool software;
    };
    // A CPU device counts as software whatever its name. For the other types the name decides, so
    // llvmpipe is recognised even when it reports itself as integrated.
    for (const Case& c : { Case { QRhiDriverInfo::CpuDevice, "Anything", true },
             Case { QRhiDriverInfo::IntegratedDevice, "llvmpipe (LLVM 19.1.7, 256 bits)", true },
             Case { QRhiDriverInfo::UnknownDevice, "Google SwiftShader", true },
             Case { QRhiDriverInfo::UnknownDevice, "Microsoft Basic Render Driver", true },
             Case { QRhiDriverInfo::DiscreteDevice, "NVIDIA GeForce RTX 4070", false },
             Case { QRhiDriverInfo::IntegratedDevice, "Mali-G78", false } }) {
        QRhiDriverInfo info;
        info.deviceType = c.type;
        info.deviceName = c.name;
        EXPECT_EQ(qsg_atlas_driver_info_is_known_software_renderer(info), c.software) << c.name;
    }
    // This is the combination that allows a retry. The next two calls each flip one argument, the
    // first to true and the third to false, and either is enough to prevent it.
    EXPECT_TRUE(qsg_atlas_should_retry_msdf_text_fallback_after_prepare(false, true, true, true));
    EXPECT_FALSE(qsg_atlas_should_retry_msdf_text_fallback_after_prepare(true, true, true, true));
    EXPECT_FALSE(qsg_atlas_should_retry_msdf_text_fallback_after_prepare(false, true, false, true));
    using Result = Qsg_atlas_buffer_update_result;
    // The two calls differ only in the result: a failed MSDF text buffer leads to a retry, a
    // failed glyph buffer does not.
    EXPECT_TRUE(qsg_atlas_should_retry_msdf_text_fallback_after_buffer_update(
        false, true, true, Result::msdf_text_buffer_failed));
    EXPECT_FALSE(qsg_atlas_should_retry_msdf_text_fallback_after_buffer_update(
        false, true, true, Result::glyph_buffer_failed));

    Qsg_atlas_render_summary failed_attempt;
    failed_attempt.msdf_fallback_text_instances = 3;
    failed_attempt.msdf_bake_failed = true;
    // Negative widths on both sides tell the larger value apart from the larger magnitude and from
    // a clamp at zero: of -7 and -3, the merge must keep -3.
    failed_attempt.msdf_atlas_width = -7;
    failed_attempt.msdf_glyphs_missing = 9;
    failed_attempt.msdf_atlas_bytes = 100;
    failed_attempt.msdf_bake_milliseconds = 2.5;
    failed_attempt.diagnostic = QStringLiteral("bake failed");
    Qsg_atlas_render_summary rerun;
    rerun.msdf_fallback_text_instances = 2;
    rerun.msdf_atlas_width = -3;
    rerun.msdf_glyphs_missing = 4;
    rerun.msdf_atlas_bytes = 200;
    rerun.msdf_text_active = true;
    rerun.msdf_text_ready = true;
    rerun.diagnostic = QStringLiteral("kept unless replaced");
    // The second summary is changed in place. Instance counts add up, 3 + 2 = 5, while missing
    // glyphs and atlas bytes take the larger value, 9 and 200.
    qsg_atlas_merge_msdf_text_failure_diagnostics(failed_attempt, rerun);
    EXPECT_EQ(rerun.msdf_fallback_text_instances, 5);
    EXPECT_TRUE(rerun.msdf_bake_failed);
    EXPECT_EQ(rerun.msdf_atlas_width, -3);
    EXPECT_EQ(rerun.msdf_glyphs_missing, 9);
    EXPECT_EQ(rerun.msdf_atlas_bytes, 200U);
    EXPECT_EQ(rerun.msdf_bake_milliseconds, 2.5);
    // The rerun had both flags set; merging a failed attempt clears them, so the summary does not
    // report MSDF text as in use.
    EXPECT_FALSE(rerun.msdf_text_active || rerun.msdf_text_ready);
    EXPECT_EQ(rerun.diagnostic, QStringLiteral("bake failed"));
    Qsg_atlas_render_summary quiet;
    qsg_atlas_merge_msdf_text_failure_diagnostics(quiet, rerun);
    // Merging a summary that has no diagnostic leaves the earlier text standing.
    EXPECT_EQ(rerun.diagnostic, QStringLiteral("bake failed"));

    qsg_atlas_fail_rect_buffer_create_for_testing(true);
    qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(41);
    // The injected failures are shared by the process and not tied to an object. These checks use
    // EXPECT, so a mismatch does not skip the lines below that clear them, and later tests do not
    // inherit the failures.
    EXPECT_TRUE(qsg_atlas_failure_injection_for_testing().rect_buffer_create);
    EXPECT_EQ(qsg_atlas_failure_injection_for_testing().resource_prepare_sequence, 41U);
    qsg_atlas_fail_rect_buffer_create_for_testing(false);
    qsg_atlas_clear_resource_prepare_failure_for_testing();
    EXPECT_FALSE(qsg_atlas_failure_injection_for_testing().rect_buffer_create);
    EXPECT_EQ(qsg_atlas_failure_injection_for_testing().resource_prepare_sequence, 0U);
}

} // namespace
