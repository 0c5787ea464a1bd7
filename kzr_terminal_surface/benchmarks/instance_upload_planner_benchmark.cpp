// The upload plan of the glyph instances of a 200 × 60 screen (one instance a cell, each row's
// instances one span) after one row changed, against memcmp of the old and new instance arrays,
// which finds only that something changed. The plan does strictly more, so the ratio is its
// overhead.
#include "benchmark_screens.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_instances.h"
#include "test_support/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace kzr_terminal::benchmarks;
using namespace kzr_terminal::internal;

constexpr int k_cells = k_screen_rows * k_screen_columns;

// The entries of rows run parallel to the instances, giving the grid row of each, while spans
// holds one entry per row: the row, its first instance and its count.
struct Frames {
    std::vector<Qsg_atlas_glyph_instance> before;
    std::vector<Qsg_atlas_glyph_instance> after;
    std::vector<std::int32_t> rows;
    std::vector<Qsg_atlas_row_instance_span> spans;
};

const Frames& frames()
{
    static const Frames made = [] {
        Frames f;
        f.before.resize(k_cells);
        for (int i = 0; i < k_cells; ++i) {
            Qsg_atlas_glyph_instance& instance = f.before[static_cast<std::size_t>(i)];
            // Instances lie row by row: number 6245 is column 45 of row 31, so its rect starts at
            // 405, 527.
            instance.rect[0] = static_cast<float>(i % k_screen_columns) * 9;
            instance.rect[1] = static_cast<float>(i / k_screen_columns) * 17;
            instance.rect[2] = 8;
            instance.rect[3] = 14;
            instance.texture_rect[0] = static_cast<float>(i % 94) / 256;
            instance.color[3] = 1;
            f.rows.push_back(i / k_screen_columns);
        }
        // Row 31, for example, covers 200 instances from 6200 on.
        for (int row = 0; row < k_screen_rows; ++row)
            f.spans.push_back({ row, row * k_screen_columns, k_screen_columns });
        // Copied before row 31 is altered, so the arrays are equal outside instances 6200 to 6399.
        // The texture coordinate there is at most 93/256, so adding 0.5 changes it and keeps it
        // below 1.
        f.after = f.before;
        // Row 31 shows new output.
        for (int column = 0; column < k_screen_columns; ++column)
            f.after[static_cast<std::size_t>(31 * k_screen_columns + column)].texture_rect[0] +=
                0.5F;
        return f;
    }();
    return made;
}

// The input holds pointers to the instances, rows and spans and owns none of them. They must
// outlive it, which the static Frames ensures for the callers here.
Qsg_atlas_buffer_update_input input_of(const std::vector<Qsg_atlas_glyph_instance>& instances)
{
    const Frames& f = frames();
    Qsg_atlas_buffer_update_input input;
    input.frames_in_flight = 2;
    input.row_count = k_screen_rows;
    input.stride = sizeof(Qsg_atlas_glyph_instance);
    input.data = instances.data();
    input.byte_size =
        static_cast<std::int32_t>(instances.size() * sizeof(Qsg_atlas_glyph_instance));
    input.instance_rows = &f.rows;
    input.layout_signature = "glyphs";
    // Row 31 alone is declared dirty, matching the one row in which before and after differ.
    input.dirty_row_ranges = { { 31, 1 } };
    input.has_instances = true;
    input.row_spans = &f.spans;
    return input;
}

void finish(benchmark::State& state)
{
    state.SetLabel("one changed row");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_cells
        * static_cast<std::int64_t>(sizeof(Qsg_atlas_glyph_instance)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void plan(benchmark::State& state)
{
    Qsg_atlas_buffer_upload_planner planner;
    // Commits a plan of the old instances once, so the planner has a state to compare the new ones
    // with.
    planner.commit(planner.plan(input_of(frames().before)));
    // Made outside the loop to keep filling in the input out of the timing.
    const Qsg_atlas_buffer_update_input next = input_of(frames().after);
    for (auto _ : state) {
        // The result is not committed, so every iteration plans the same step from before to
        // after. Committing it would leave later iterations without a change to find.
        Qsg_atlas_buffer_update_plan result = planner.plan(next);
        benchmark::DoNotOptimize(result.ranges.data());
    }
    finish(state);
}

void instance_memcmp(benchmark::State& state)
{
    const Frames& f = frames();
    for (auto _ : state) {
        // The first difference lies in instance 6200 of 12,000, so a little over half of the bytes
        // must be found equal before the answer is known.
        int differs = std::memcmp(
            f.before.data(), f.after.data(), f.before.size() * sizeof(Qsg_atlas_glyph_instance));
        benchmark::DoNotOptimize(differs);
    }
    finish(state);
}

BENCHMARK(plan);
BENCHMARK(instance_memcmp);

} // namespace

int main(int argc, char** argv)
{
    // The name given here has to match the function registered above, as BENCHMARK names a
    // benchmark after its function.
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "plan", corvantic::benchmarks::Ratio_style::overhead, "plans");
}
