// The frame preparation pass: atlas geometry, a 200 x 60 frame prepared twice with one changed
// row through the glyph upload planner, a failed preparation that leaves the committed state, and
// glyph slots after the geometry changes under the same epoch.
#include "glyph_test_support.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <rhi/qrhi.h>
#include <set>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;
using Geometry = Qsg_atlas_glyph_atlas_geometry;

// The page side grows with the pixel size times the ratio, up to the device's largest side, and
// the page count shrinks as the side grows. Input that gives no usable page yields the default
// geometry.
TEST(Atlas_geometry, pages_for_limits_pixel_sizes_and_ratios)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t max_side;
        std::int64_t max_layers;
        double pixel_size;
        double ratio;
        Geometry expected;
    };
    // In each row with a page, side * side * pages stays within 16777216 texels: 256 pages of 256,
    // 16 of 1024 or one of 4096. Size 150 at ratio 2 equals 300 at ratio 1, while ratios of 0.5,
    // NaN and infinity act as 1. A side limit of 3000 is taken as it is for size 1248, but 1000 is
    // too small for 600. The last row checks that huge limits neither overflow nor enlarge the
    // result.
    const std::vector<Case> cases {
        { 4096, 2048, 20, 1, { QSize(256, 256), 256 } },
        { 4096, 2048, 300, 1, { QSize(1024, 1024), 16 } },
        { 4096, 2048, 1100, 1, { QSize(4096, 4096), 1 } },
        { 4096, 2048, 150, 2, { QSize(1024, 1024), 16 } },
        { 3000, 2048, 1248, 1, { QSize(3000, 3000), 1 } },
        { 4096, 2048, 300, 0.5, { QSize(1024, 1024), 16 } },
        { 4096, 2048, 300, nan, { QSize(1024, 1024), 16 } },
        { 4096, 2048, 300, inf, { QSize(1024, 1024), 16 } },
        { 4096, 0, 20, 1, {} },
        { 0, 2048, 20, 1, {} },
        { 1000, 2048, 600, 1, {} },
        { 4096, 2048, nan, 1, {} },
        { 4096, 2048, -3, 1, {} },
        { 2147483647, 2147483647, 20, 1, { QSize(256, 256), 256 } },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Geometry geometry = qsg_atlas_glyph_atlas_geometry(
            cases[i].max_side, cases[i].max_layers, cases[i].pixel_size, cases[i].ratio);
        EXPECT_EQ(geometry.page_size, cases[i].expected.page_size);
        EXPECT_EQ(geometry.pages, cases[i].expected.pages);
    }
}

// Fills 60 rows of 200 columns from the 94 printable ASCII characters after the space, shifted by
// 7 a row. As 200 is more than 94, each unchanged row shows all of them. The default of -1 matches
// no row.
std::vector<QString> screen_lines(int changed_row = -1)
{
    std::vector<QString> lines;
    for (int row = 0; row < 60; ++row) {
        QString line;
        for (int column = 0; column < 200; ++column)
            line.append(QChar(u'!' + (row * 7 + column) % 94));
        // The replacement is as long as what it replaces, so the row keeps its glyph count. In row
        // 17, column 10 holds '!' + (119 + 10) % 94, which is 'D', so DEFGH becomes CHANG and all
        // five cells differ.
        if (row == changed_row)
            line.replace(10, 5, QStringLiteral("CHANG"));
        lines.push_back(line);
    }
    return lines;
}

// A captured 200 x 60 screen; `dirty_row` narrows its dirty ranges to one row, as a desktop
// that sends only the changed rows would.
Captured_atlas_frame capture(
    const QFont& font, const std::vector<QString>& lines, int dirty_row = -1)
{
    Captured_atlas_frame captured;
    captured.font = font;
    captured.options = glyph_options();
    captured.cell_metrics =
        Qt_grid_metrics_provider(font, 1, Font_advance_policy::ceil_advance, 96).cell_metrics();
    captured.atlas_epoch = 1;
    const std::shared_ptr<const Terminal_render_snapshot> snapshot =
        accepted_snapshot(text_frame(60, 200, lines));
    EXPECT_TRUE(snapshot);
    // The accepted snapshot is const, so the narrower range goes into a copy. The check for null
    // is needed because EXPECT_TRUE does not end the function.
    if (snapshot && dirty_row >= 0) {
        auto narrowed = std::make_shared<Terminal_render_snapshot>(*snapshot);
        narrowed->dirty_row_ranges = { { dirty_row, 1 } };
        captured.snapshot = narrowed;
    } else {
        captured.snapshot = snapshot;
    }
    captured.item_size =
        QSizeF(captured.cell_metrics.cell_width * 200, captured.cell_metrics.cell_height * 60);
    captured.publication_generation = snapshot ? snapshot->publication_generation : 0;
    return captured;
}

// One glyph that could not be rasterised, stored or built is enough to fail the whole frame, since
// committing it would leave that glyph missing on screen.
bool failed(const Qsg_atlas_prepare_result& result)
{
    const Qsg_atlas_frame_build_summary& b = result.build_summary;
    return b.unrasterisable_glyph_instances > 0 || b.atlas_insert_failures > 0
        || b.failed_glyph_instances > 0;
}

// One preparation as the node runs it, committed on success.
Qsg_atlas_prepare_result prepare(Qsg_atlas_node_state& node, Captured_atlas_frame captured)
{
    node.current_frame = std::move(captured);
    // Taken before the pass, which writes into the node as it goes. After a failure this is what
    // the node is put back to.
    const Qsg_atlas_saved_prepare_state saved = qsg_atlas_save_prepare_state(node);
    Qsg_atlas_prepare_result result;
    // With no QRhi there are no device limits to query, so the atlas size does not depend on the
    // machine that runs the test.
    prepare_qsg_atlas_frame(result, node, nullptr);
    if (failed(result))
        qsg_atlas_restore_failed_prepare(node, saved);
    else
        qsg_atlas_commit_prepare(node, result);
    return result;
}

// The glyph planner's input as the buffer update builds it: the slotted glyphs, their rows and
// spans, and a layout signature of the counts and spans.
Qsg_atlas_buffer_update_input glyph_input(const Qsg_atlas_node_state& node)
{
    // The input borrows the node's instances, rows and spans by pointer. It has to be used before
    // the node is prepared again or destroyed.
    Qsg_atlas_buffer_update_input input;
    input.frames_in_flight = 2;
    input.row_count = node.row_count;
    input.stride = sizeof(Qsg_atlas_glyph_instance);
    input.data = node.glyph_instances.data();
    input.byte_size =
        static_cast<std::int32_t>(node.glyph_instances.size() * sizeof(Qsg_atlas_glyph_instance));
    input.instance_rows = &node.glyph_instance_rows;
    // Holds only counts and positions, such as 13440,0:0+224 for the start of 60 rows with 224
    // slots each. New text in a row that keeps its slots gives the same signature, which is what
    // allows a partial upload.
    QByteArray signature = QByteArray::number(static_cast<qlonglong>(node.glyph_instances.size()));
    for (const Qsg_atlas_row_instance_span& span : node.glyph_row_spans)
        signature += ',' + QByteArray::number(span.row) + ':' + QByteArray::number(span.first) + '+'
            + QByteArray::number(span.count);
    input.layout_signature = signature;
    input.dirty_row_ranges = node.planner_dirty_row_ranges;
    input.full_upload_requested = node.full_upload_requested;
    input.full_upload_forced = node.full_upload_forced;
    input.has_instances = !node.glyph_instances.empty();
    input.row_spans = &node.glyph_row_spans;
    return input;
}

// glyph_input() reads these flags from the node, while the preparation reports them in its result.
// Call this after prepare() and before planning, or the planner may see the flags of an earlier
// frame.
void hand_flags(Qsg_atlas_node_state& node, const Qsg_atlas_prepare_result& result)
{
    node.full_upload_requested = result.full_upload_requested;
    node.full_upload_forced = result.full_upload_forced;
    node.cursor_upload_forced = result.cursor_upload_forced;
}

TEST(Frame_preparation, one_changed_row_uploads_only_that_rows_slots)
{
    Qsg_atlas_node_state node;
    const QFont font = dejavu_font(13);
    const Qsg_atlas_prepare_result first = prepare(node, capture(font, screen_lines()));
    ASSERT_FALSE(failed(first));
    hand_flags(node, first);
    EXPECT_TRUE(first.full_upload_requested);
    EXPECT_EQ(node.row_count, 60);
    EXPECT_EQ(node.glyph_row_spans.size(), 60U);
    // A row of 200 glyphs takes 224 slots. The 24 spare ones let a row gain a few glyphs without
    // moving the rows after it.
    EXPECT_EQ(node.draw_ranges.text_glyph_range.count, 60 * 224);
    // One run a row, all served from the ASCII table because the screen holds nothing but
    // printable ASCII.
    EXPECT_EQ(first.producer_summary.table_runs, 60);
    Qsg_atlas_buffer_upload_planner planner;
    const Qsg_atlas_buffer_update_plan initial = planner.plan(glyph_input(node));
    EXPECT_TRUE(initial.full_upload);
    // Makes the full upload the state that the next plan is compared with; a partial update needs
    // such a base.
    planner.commit(initial);

    // Both the text and the dirty range change in row 17 only. A changed row missing from the
    // dirty ranges would not be a valid input for this test.
    const Qsg_atlas_prepare_result second = prepare(node, capture(font, screen_lines(17), 17));
    ASSERT_FALSE(failed(second));
    hand_flags(node, second);
    EXPECT_FALSE(second.full_upload_requested);
    EXPECT_FALSE(second.full_upload_forced);
    const Qsg_atlas_buffer_update_plan plan = planner.plan(glyph_input(node));
    EXPECT_TRUE(plan.partial_update);
    EXPECT_FALSE(plan.layout_changed);
    const Qsg_atlas_row_instance_span& row17 = node.glyph_row_spans[17];
    ASSERT_EQ(row17.row, 17);
    // Offsets and sizes are in bytes and the spans in instances of 64 bytes, so each range has to
    // lie between the first and the last byte of row 17's slots.
    for (const Qsg_atlas_buffer_update_range& range : plan.ranges) {
        EXPECT_GE(range.offset, row17.first * 64);
        EXPECT_LE(range.offset + range.size, (row17.first + row17.count) * 64);
    }
    // The row is uploaded whole, not just its five changed glyphs. With 224 slots that is 14336
    // bytes, against 860160 for all 60 rows.
    EXPECT_EQ(plan.upload_bytes, row17.count * 64);
}

TEST(Frame_preparation, a_failed_preparation_leaves_the_committed_state)
{
    Qsg_atlas_node_state node;
    const QFont font = dejavu_font(13);
    ASSERT_FALSE(failed(prepare(node, capture(font, screen_lines()))));
    // Copies of the committed state, compared again after the failure.
    const Qsg_atlas_fingerprints fingerprints = node.stored_fingerprints;
    const auto capacities = node.row_capacities;
    const auto committed_storage = node.committed_atlas_cache.storage();

    // A glyph whose image was once unusable fails the frame that shows it.
    Terminal_render_text_run run;
    run.text = QStringLiteral("\u00e9");
    // Shapes the character alone to learn its glyph index, face and pixel size. The metrics are
    // those of the node, so that the record matches what the pass itself will find.
    const Qsg_atlas_shaped_text_run_result shaped =
        qsg_atlas_shape_text_run(run, font, node.current_frame.cell_metrics, 1, 0, false);
    ASSERT_EQ(shaped.records.size(), 1U);
    // The key has to equal the one the pass builds in every field. If one differed, the glyph
    // would be rasterised as usual and the frame would not fail.
    node.rejected_raster_keys.insert(qsg_atlas_cache_key(shaped.records[0].glyph_index,
        shaped.records[0].face_id, shaped.records[0].pixel_size, 0,
        Glyph_coverage_kind::grayscale_mask, Glyph_image_presentation::text));
    std::vector<QString> lines = screen_lines();
    lines[40] = QStringLiteral("caf\u00e9");
    const Qsg_atlas_prepare_result result = prepare(node, capture(font, lines, 40));
    ASSERT_TRUE(failed(result));
    // Pins the reason as well, so that a failure from some other cause does not pass for the
    // intended one.
    EXPECT_EQ(
        result.build_summary.glyph_miss_cause, Qsg_atlas_glyph_miss_cause::rejected_raster_cache);
    EXPECT_EQ(node.stored_fingerprints, fingerprints);
    EXPECT_EQ(node.row_capacities, capacities);
    // Compares the storage itself, not its contents: the committed atlas must not even have been
    // replaced by an equal copy.
    EXPECT_EQ(node.committed_atlas_cache.storage(), committed_storage);
    EXPECT_TRUE(node.last_prepare_failed);
    // 33 is the code of '!', which the committed screen shows. The table and the shaped runs are
    // emptied on a failure, since their slots may belong to the working atlas that was given up.
    EXPECT_FALSE(node.ascii_table[33].slot.is_valid());
    EXPECT_TRUE(node.shaped_run_cache.empty());
    // The next preparation asks for everything again.
    node.rejected_raster_keys.clear();
    const Qsg_atlas_prepare_result next = prepare(node, capture(font, lines, 40));
    EXPECT_FALSE(failed(next));
    // The capture marks only row 40 dirty; the request for everything comes from the failure
    // before it.
    EXPECT_TRUE(next.full_upload_requested);
}

TEST(Frame_preparation, glyph_slots_stay_live_when_the_geometry_changes_under_the_same_epoch)
{
    Qsg_atlas_node_state node;
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    // A size in points, so the pixel size follows the logical DPI: 10 points are about 13.3 pixels
    // at 96 and about 139 at 1000. That moves the page side from 256 to 512 while the epoch and
    // the cell metrics stay.
    font.setPointSizeF(10);
    Captured_atlas_frame first = capture(font, screen_lines());
    ASSERT_FALSE(failed(prepare(node, first)));
    ASSERT_EQ(node.committed_atlas_cache.page_size(), QSize(256, 256));

    // The same epoch, font and metrics; a logical DPI that needs larger pages.
    Captured_atlas_frame second = capture(font, screen_lines(3), 3);
    second.logical_dpi = 1000;
    const Qsg_atlas_prepare_result result = prepare(node, second);
    ASSERT_FALSE(failed(result));
    ASSERT_EQ(node.committed_atlas_cache.page_size(), QSize(512, 512));
    // The larger pages begin empty, so glyphs are rasterised again even though only row 3 is
    // marked dirty.
    EXPECT_GT(result.rasterised_glyphs, 0);
    // QRect has no ordering of its own, so the set compares the page and then the four numbers of
    // the rect.
    std::set<std::pair<int, QRect>,
        bool (*)(const std::pair<int, QRect>&, const std::pair<int, QRect>&)>
        live([](const std::pair<int, QRect>& a, const std::pair<int, QRect>& b) {
            return std::tuple(
                       a.first, a.second.x(), a.second.y(), a.second.width(), a.second.height())
                < std::tuple(
                    b.first, b.second.x(), b.second.y(), b.second.width(), b.second.height());
        });
    for (const auto& [key, entry] : node.committed_atlas_cache.storage()->entries)
        live.insert({ entry.slot.page, entry.slot.rect });
    int slots = 0;
    // Every slot left in the table has to be one the committed atlas still holds. A slot kept from
    // the 256 pages would make the glyph sample texels that now belong to something else.
    for (const Qsg_atlas_ascii_glyph_entry& entry : node.ascii_table) {
        if (!entry.slot.is_valid())
            continue;
        ++slots;
        EXPECT_TRUE(live.contains({ entry.slot.page, entry.slot.rect }));
    }
    // Guards against a loop that passes because it skipped everything; the screen uses 94
    // characters.
    EXPECT_GT(slots, 90);
}

} // namespace

namespace {

TEST(Frame_preparation, capture_defaults_and_normalising)
{
    const Captured_atlas_frame defaults;
    EXPECT_EQ(defaults.item_size, QSizeF(-1, -1));
    EXPECT_EQ(defaults.device_pixel_ratio, 1.0);
    EXPECT_EQ(defaults.logical_dpi, 96.0);
    EXPECT_EQ(defaults.render_epoch, 1U);
    EXPECT_TRUE(defaults.cursor_blink_visible);
    EXPECT_EQ(defaults.options.fallback_background, QColor(0x09, 0x0c, 0x10));

    const std::shared_ptr<const Terminal_render_snapshot> snapshot =
        accepted_snapshot(text_frame(2, 5, { QStringLiteral("ab") }));
    ASSERT_TRUE(snapshot);
    // The render epoch of 0 and the logical DPI of -1 are not usable and come back as the defaults
    // 1 and 96. The values 3, 4 and 6 arrive unchanged as atlas epoch, capture sequence and frame
    // generation.
    const Captured_atlas_frame captured = capture_qsg_atlas_frame(snapshot, {}, {},
        { 8, 16, 12, 4 }, QSizeF(40, 32), dejavu_font(), nullptr, 2, 3, 4, false, 0, 6, -1);
    EXPECT_EQ(captured.snapshot, snapshot);
    EXPECT_EQ(captured.render_epoch, 1U);
    EXPECT_EQ(captured.logical_dpi, 96.0);
    EXPECT_EQ(captured.publication_generation, snapshot->publication_generation);
    EXPECT_EQ(captured.atlas_epoch, 3U);
    EXPECT_EQ(captured.capture_sequence, 4U);
    EXPECT_EQ(captured.frame_generation, 6U);
    EXPECT_FALSE(captured.cursor_blink_visible);
}

TEST(Frame_preparation, cached_runs_go_after_nine_unused_passes_and_forced_msdf_is_reported_once)
{
    Qsg_atlas_node_state node;
    Captured_atlas_frame captured = capture(dejavu_font(13), screen_lines());
    prepare(node, captured);
    // The next pass is number 101, so the entries below were last used in passes 93 and 92. An age
    // of 8 is kept and an age of 9 is erased, which fixes the limit from both sides.
    node.frame_counter = 100;
    Qsg_atlas_shaped_run_entry entry;
    node.shaped_run_cache.emplace(QByteArray("eight"), entry);
    node.shaped_run_cache.emplace(QByteArray("nine"), entry);
    node.shaped_run_cache[QByteArray("eight")].last_used = node.frame_counter + 1 - 8;
    node.shaped_run_cache[QByteArray("nine")].last_used = node.frame_counter + 1 - 9;
    const Qsg_atlas_prepare_result result = prepare(node, captured);
    EXPECT_TRUE(node.shaped_run_cache.contains(QByteArray("eight")));
    EXPECT_FALSE(node.shaped_run_cache.contains(QByteArray("nine")));
    EXPECT_EQ(result.producer_summary.cache_entries_erased, 1);

    captured.options.text_renderer_policy = Terminal_text_renderer_policy::msdf;
    // Runs the pass directly, without the commit or restore of the helper, because only the result
    // and the working instances matter here.
    node.current_frame = captured;
    Qsg_atlas_prepare_result forced;
    prepare_qsg_atlas_frame(forced, node, nullptr);
    // The whole string equals one message although 60 runs were skipped, so the message is not
    // repeated for each run.
    EXPECT_EQ(forced.render_summary.diagnostic,
        QStringLiteral("forced MSDF text renderer is not compiled"));
    // Every run skipped; the rows keep their (empty) slots.
    EXPECT_TRUE(node.raw_glyph_instances.empty());
    EXPECT_EQ(forced.producer_summary.runs, 60);
    // The runs are dropped before shaping, so a renderer that can't draw them costs no shaping
    // work.
    EXPECT_EQ(forced.producer_summary.shaping_calls, 0);
}

TEST(Frame_preparation, without_a_snapshot_only_the_clear_rect)
{
    Qsg_atlas_node_state node;
    node.current_frame.cell_metrics = { 8, 16, 12, 4 };
    node.current_frame.item_size = QSizeF(80, 32);
    Qsg_atlas_prepare_result result;
    // The node's frame has no snapshot, yet the pass still has to leave one background quad so
    // that the item is cleared instead of showing old content.
    prepare_qsg_atlas_frame(result, node, nullptr);
    EXPECT_EQ(node.draw_ranges.background_range.count, 1);
    EXPECT_TRUE(node.glyph_instances.empty());
    EXPECT_EQ(result.render_summary.quad_groups, 1);
    EXPECT_EQ(result.render_summary.renderer_kind, Terminal_text_renderer_kind::none);
}

} // namespace

namespace {

TEST(Frame_preparation, a_device_sizes_the_atlas_by_its_limits)
{
    QRhiNullInitParams params;
    // The null backend needs neither a window nor a graphics device but still reports resource
    // limits.
    const std::unique_ptr<QRhi> rhi(QRhi::create(QRhi::Null, &params));
    ASSERT_TRUE(rhi);
    Qsg_atlas_node_state node;
    node.current_frame = capture(dejavu_font(13), screen_lines());
    Qsg_atlas_prepare_result result;
    prepare_qsg_atlas_frame(result, node, rhi.get());
    // Built from the limits the device reports, with the font's 13 pixels and a ratio of 1, so the
    // test holds whatever those limits are.
    const Geometry expected =
        qsg_atlas_glyph_atlas_geometry(rhi->resourceLimit(QRhi::TextureSizeMax),
            rhi->resourceLimit(QRhi::TextureArraySizeMax), 13, 1);
    // Nothing was committed here, so the new geometry is found in the working atlas.
    EXPECT_EQ(node.working_atlas_cache.page_size(), expected.page_size);
    EXPECT_EQ(node.working_atlas_cache.max_pages(), expected.pages);
    EXPECT_FALSE(failed(result));
}

} // namespace
