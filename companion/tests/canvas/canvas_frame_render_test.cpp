// Frames from the desktop's encoder, decoded and mapped as the phone does, through the
// renderer's acceptance: their render snapshots validate, every presented window of them fails
// or validates, and their render frames carry the same signatures when built twice.
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/tests/canvas/canvas_frame_received.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal_surface/tests/render_test_frames.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Snapshot = std::shared_ptr<const kzr_terminal::internal::Terminal_render_snapshot>;

using canvas_samples::received;

// One named frame; the name goes into the failure trace, which is how a failing sample in the
// loops below is identified.
struct Sample {
    std::string name;
    Terminal_canvas_frame frame;
};

// Each variant of screen() starts from a fresh copy and changes a few members, so a failure points
// at that change. The last sample has neither presentation nor row coverage.
std::vector<Sample> samples()
{
    std::vector<Sample> all;
    all.push_back({ "screen", canvas_samples::screen() });

    Terminal_canvas_frame covered = canvas_samples::screen();
    // Raises the covered rows from 10 to all 24 rows of the screen.
    covered.presentation->covered_rows = 24;
    all.push_back({ "screen_covering_all_rows", covered });

    Terminal_canvas_frame scrolled = canvas_samples::screen();
    // The offset is held both in the content extent and in the presentation, so the two are
    // changed together. The mouse mapping belongs to the unscrolled screen and is removed.
    scrolled.content_extent->offset_from_tail = 7;
    scrolled.presentation->offset_from_tail = 7;
    scrolled.mouse_input.reset();
    all.push_back({ "screen_scrolled", scrolled });

    Terminal_canvas_frame bare_coverage = canvas_samples::screen();
    // The screen keeps its own selection here; only the one inside the coverage goes. The next
    // sample removes both.
    bare_coverage.row_coverage->selection.reset();
    all.push_back({ "screen_with_a_coverage_without_selection", bare_coverage });

    Terminal_canvas_frame unselected = canvas_samples::screen();
    unselected.selection.reset();
    unselected.row_coverage->selection.reset();
    all.push_back({ "screen_without_selection", unselected });

    Terminal_canvas_frame native = canvas_samples::screen();
    // Policy 0 in place of the sample's 1, with all 24 rows both covered and visible. The row
    // coverage stays in the frame although this presentation names no content end.
    native.presentation =
        kzr_terminal::Terminal_canvas_presentation { 2, 0, 0, 0, 24, 24, 0, false, true };
    all.push_back({ "screen_native_with_coverage", native });

    Terminal_canvas_frame plain = canvas_samples::grid(12, 40);
    // The wide character takes columns 38 and 39, the last two of the 40. The cursor in row 6 is
    // the lowest content, which matches the extent's exclusive bottom of 7.
    plain.cells = { { 0, 0, 4, 0, u"ls -"_s }, { 5, 38, 2, 0, u"\u4e2d"_s } };
    plain.cursor = { 6, 0, 0, true, false };
    plain.content_extent = Terminal_canvas_content_extent { 2, 7, 50, 3, 0 };
    all.push_back({ "grid_with_history", plain });
    return all;
}

TEST(Canvas_frame_render, desktop_frames_become_valid_snapshots_and_windows)
{
    for (Sample const& sample : samples()) {
        SCOPED_TRACE(sample.name);
        std::optional<kzr_terminal::Terminal_canvas_frame> const surface = received(sample.frame);
        // A failed ASSERT leaves the whole test, so samples after the first broken one are not
        // run.
        ASSERT_TRUE(surface);
        Snapshot const snapshot = kzr_terminal::test::accepted_snapshot(*surface);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->rows, sample.frame.rows);
        EXPECT_EQ(snapshot->selection.has_value(), sample.frame.selection.has_value());
        // The snapshot has a coverage part only if the frame has both row coverage and a
        // presentation; grid_with_history has neither.
        EXPECT_EQ(snapshot->coverage_snapshot != nullptr,
            sample.frame.row_coverage && sample.frame.presentation);
        // The callback is empty because the helper's own checks are enough here. The count must be
        // above zero, or the sweep would have shown nothing.
        int const cut = kzr_terminal::test::sweep_presented_requests(
            snapshot, [](kzr_terminal::internal::Terminal_render_snapshot const&, int) { });
        EXPECT_GT(cut, 0);
    }
}

TEST(Canvas_frame_render, the_content_tail_screen_fills_its_window_from_the_coverage)
{
    // The sample covers only its first ten screen rows; here it covers all.
    Terminal_canvas_frame sent = canvas_samples::screen();
    sent.presentation->covered_rows = 24;
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface = received(sent);
    ASSERT_TRUE(surface);
    Snapshot const snapshot = kzr_terminal::test::accepted_snapshot(*surface);
    ASSERT_TRUE(snapshot);
    // The unchanged sample, with 10 covered rows, gives no window for the same request. This shows
    // that the larger coverage is what makes the window below possible.
    EXPECT_FALSE(kzr_terminal::internal::make_presented_snapshot(
        kzr_terminal::test::accepted_snapshot(*received(canvas_samples::screen())), 30, 0));
    // The presentation asks for 30 rows at the tail: T = max(0, 30 + 90 - 113) + 113 = 120, so
    // lines 90..119, the coverage's ten first, blank from the content end (113) on.
    Snapshot const window = kzr_terminal::internal::make_presented_snapshot(snapshot, 30, 0);
    ASSERT_TRUE(window);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(window->row_map[static_cast<std::size_t>(i)], 90 + i < 113 ? 90 + i : -1) << i;
    // Coverage row 0 holds "abc" from column 0.
    auto const first = std::find_if(window->cells.begin(), window->cells.end(),
        [](kzr_terminal::internal::Terminal_render_cell const& cell) { return cell.row == 0; });
    ASSERT_NE(first, window->cells.end());
    EXPECT_EQ(first->text.to_string(), u"abc"_s);
    // The coverage has its own style list, placed after the screen's three styles in the window.
    // Its style 1 therefore becomes 3 + 1 = 4.
    EXPECT_EQ(first->style_index, 4U);
    EXPECT_EQ(kzr_terminal::internal::validate_render_snapshot(*window),
        kzr_terminal::internal::Terminal_render_snapshot_defect::none);
}

TEST(Canvas_frame_render, render_frames_of_desktop_frames_are_signed_alike_twice)
{
    for (Sample const& sample : samples()) {
        SCOPED_TRACE(sample.name);
        std::optional<kzr_terminal::Terminal_canvas_frame> const surface = received(sample.frame);
        ASSERT_TRUE(surface);
        Snapshot const snapshot = kzr_terminal::test::accepted_snapshot(*surface);
        ASSERT_TRUE(snapshot);
        kzr_terminal::internal::terminal_cell_metrics_t const metrics { 9, 17, 13, 4 };
        // Both builds use the same snapshot and the same arguments, so a differing signature can
        // only come from the builder itself. The size follows the snapshot's grid: 720 x 408 for
        // the screen samples and 360 x 204 for the 12 x 40 grid.
        auto const build = [&] {
            return kzr_terminal::internal::build_terminal_render_frame(snapshot.get(),
                QSizeF(9.0 * snapshot->columns, 17.0 * snapshot->rows), metrics, {}, true, nullptr,
                { true, true });
        };
        kzr_terminal::internal::Terminal_render_frame const first = build();
        kzr_terminal::internal::Terminal_render_frame const second = build();
        EXPECT_EQ(first.layer_descriptor_count, 13U);
        // Checked with ASSERT because the loop below indexes both row lists by this size.
        ASSERT_EQ(first.row_descriptors.size(), static_cast<std::size_t>(snapshot->rows));
        EXPECT_EQ(first.layer_descriptors.text_runs, second.layer_descriptors.text_runs);
        EXPECT_EQ(first.layer_descriptors.overlays, second.layer_descriptors.overlays);
        EXPECT_EQ(first.layer_descriptors.color_table, second.layer_descriptors.color_table);
        for (std::size_t row = 0; row < first.row_descriptors.size(); ++row) {
            EXPECT_EQ(first.row_descriptors[row].content, second.row_descriptors[row].content);
            EXPECT_EQ(first.row_descriptors[row].text_runs, second.row_descriptors[row].text_runs);
        }
        // Each sample made from screen() has one image slice, which becomes one quad; the plain
        // grid has no images and gives none.
        EXPECT_EQ(first.image_quad_count, sample.frame.images ? 1 : 0);
        EXPECT_EQ(first.rejected_image_slices, 0);
    }
}

} // namespace
} // namespace corvantic::companion
