/*
 * Checks how several series are stacked on one shared time grid, from the limit on grid size to
 * the finished samples and the position of a time within a range. Most composition tests wrap
 * samples in Member, which supplies a ready plan, and pass the plans to compose_stacked_series
 * bottom member first. They then compare the returned status, the cumulative output and the
 * statistics. Some tests overwrite parts of the plan after construction to reach a particular
 * case.
 */
#include "kzr/plot/stacked_series.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace kzr::plot::detail {
namespace {

struct Sample {
    long long t = 0;
    float v = 0.0f;
};

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A plan over one span of all samples, as the window planner leaves it.
struct Member {
    // The plan points at this object's own policy and at the shared sample buffer. A copied Member
    // would still refer to the original's policy, so the original has to stay alive and in place
    // while a plan is in use.
    explicit Member(std::vector<Sample> values, std::int32_t hold_previous = 0)
        : samples(std::make_shared<std::vector<Sample>>(std::move(values)))
    {
        plan.access_policy = &policy;
        plan.hold_previous = hold_previous;
        plan.snapshot.data = reinterpret_cast<std::byte const*>(samples->data());
        plan.snapshot.count = samples->size();
        plan.snapshot.stride = sizeof(Sample);
        plan.snapshot.sequence = 1;
        plan.snapshot.holder = samples;
        plan.spans = { { 0, samples->size(), 0, samples->size() } };
    }
    std::shared_ptr<std::vector<Sample>> samples;
    Data_access_policy policy = make_access_policy(&Sample::t, &Sample::v).erase();
    Series_view_plan plan;
};

// The values are cumulative: a member's own value on top of those beneath it.
std::vector<float> tops(std::vector<stacked_sample_t> const& samples)
{
    std::vector<float> result;
    for (auto const& s : samples)
        result.push_back(s.value);
    return result;
}

TEST(Stack_timestamp_budget, two_per_pixel_within_the_output_limit)
{
    struct Case {
        double width;
        std::size_t members;
        std::size_t expected;
    };
    // The expected budget is the smaller of 2 * width + 1, with the width rounded up, and 1048576
    // divided by the members. So 799.2 counts as 800 and gives 1601, while 1000 members leave
    // 1048. A NaN or negative width drops the pixel bound, and two million members divide down to
    // 0.
    Case const cases[] = {
        { 800, 3, 1601 },
        { 800, 1000, 1048 },
        { std::nan(""), 2, 524288 },
        { 800, 0, 0 },
        { -5, 4, 262144 },
        { 799.2, 2, 1601 },
        { 800, 2'000'000, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(stack_timestamp_budget(c.width, c.members), c.expected) << c.width;
}

TEST(Compose_stacked_series, interpolates_or_holds_on_the_common_grid)
{
    struct Case {
        std::int32_t hold_previous;
        std::vector<float> b_tops;
    };
    // The domains 0..20 and 5..15 overlap in 5..15, which leaves the grid 5, 10, 15. At 10 the
    // second series has no sample: interpolation gives 3 and a top of 4, holding gives 2 and a top
    // of 3.
    Case const cases[] = { { 0, { 3, 4, 5 } }, { 1, { 3, 3, 5 } } };
    for (auto const& c : cases) {
        Member a({ { 0, 1 }, { 10, 1 }, { 20, 1 } }, c.hold_previous);
        Member b({ { 5, 2 }, { 15, 4 } }, c.hold_previous);
        std::vector<std::vector<stacked_sample_t>> out;
        stack_composition_stats_t stats;
        ASSERT_EQ(compose_stacked_series({ &a.plan, &b.plan }, out, 1601, &stats), stack_ok);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0][0].timestamp, 5);
        EXPECT_EQ(out[0][1].timestamp, 10);
        EXPECT_EQ(out[0][2].timestamp, 15);
        EXPECT_EQ(tops(out[0]), (std::vector<float> { 1, 1, 1 }));
        EXPECT_EQ(out[1][1].base, 1.0f);
        EXPECT_EQ(tops(out[1]), c.b_tops);
        EXPECT_EQ(stats.grid_timestamp_count, 3u);
        EXPECT_FALSE(stats.resampled);
        // Three samples of a and two of b, including those of a outside the common domain.
        EXPECT_EQ(stats.source_read_count, 5u);
    }
}

TEST(Compose_stacked_series, failures_leave_nothing_behind)
{
    auto with_two_spans =
        std::make_unique<Member>(std::vector<Sample> { { 0, 1 }, { 5, nan }, { 10, 1 } });
    // The gap at the NaN splits the data into one span for sample 0 and one for sample 2.
    with_two_spans->plan.spans = { { 0, 1, 0, 1 }, { 2, 1, 1, 1 } };
    // Same data, but the single span still covers the NaN, so composition meets it while reading.
    auto unreadable =
        std::make_unique<Member>(std::vector<Sample> { { 0, 1 }, { 5, nan }, { 10, 1 } });
    auto backwards = std::make_unique<Member>(std::vector<Sample> { { 0, 1 }, { 8, 1 }, { 5, 1 } });
    auto no_snapshot = std::make_unique<Member>(std::vector<Sample> { { 0, 1 } });
    no_snapshot->plan.snapshot = {};
    auto past_snapshot = std::make_unique<Member>(std::vector<Sample> { { 0, 1 } });
    past_snapshot->plan.spans = { { 0, 2, 0, 2 } };
    // Each value fits a float, but their sum of 6e38 exceeds the largest float, about 3.4e38.
    auto huge = std::make_unique<Member>(std::vector<Sample> { { 0, 3.0e38f }, { 10, 3.0e38f } });
    auto early = std::make_unique<Member>(std::vector<Sample> { { 0, 1 }, { 10, 1 } });
    auto late = std::make_unique<Member>(std::vector<Sample> { { 20, 1 }, { 30, 1 } });
    auto held = std::make_unique<Member>(std::vector<Sample> { { 0, 1 }, { 10, 1 } }, 1);

    struct Case {
        char const* name;
        std::vector<Series_view_plan const*> plans;
        std::size_t budget;
        int status;
    };
    // Most cases pair one faulty plan with a good one, so the status comes from the fault. With a
    // budget of one, the domain 0..10 cannot keep both of its ends.
    Case const cases[] = {
        { "one member", { &early->plan }, 100, stack_no_drawable_data },
        { "null member", { &early->plan, nullptr }, 100, stack_no_drawable_data },
        { "zero budget", { &early->plan, &early->plan }, 0, stack_output_limit },
        { "mixed interpolation", { &early->plan, &held->plan }, 100, stack_mixed_interpolation },
        { "no common domain", { &early->plan, &late->plan }, 100, stack_no_common_time_domain },
        { "two spans", { &early->plan, &with_two_spans->plan }, 100, stack_incompatible_data },
        { "unreadable sample", { &early->plan, &unreadable->plan }, 100, stack_incompatible_data },
        { "timestamps backwards", { &early->plan, &backwards->plan }, 100,
            stack_incompatible_data },
        { "no snapshot", { &early->plan, &no_snapshot->plan }, 100, stack_no_drawable_data },
        { "span past the snapshot", { &early->plan, &past_snapshot->plan }, 100,
            stack_incompatible_data },
        { "cumulative overflow", { &huge->plan, &huge->plan }, 100, stack_cumulative_overflow },
        { "budget of one", { &early->plan, &early->plan }, 1, stack_output_limit },
    };
    for (auto const& c : cases) {
        // Output and statistics start with junk, so the checks below prove that a failure clears
        // them.
        std::vector<std::vector<stacked_sample_t>> out { { { 1, 2, 3 } } };
        stack_composition_stats_t stats { 9, 9, true };
        EXPECT_EQ(compose_stacked_series(c.plans, out, c.budget, &stats), c.status) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(stats.grid_timestamp_count, 0u) << c.name;
        EXPECT_EQ(stats.source_read_count, 0u) << c.name;
        EXPECT_FALSE(stats.resampled) << c.name;
    }
    EXPECT_STREQ(stack_composition_status_text(5), "no common time domain");
    EXPECT_STREQ(stack_composition_status_text(8), "unknown");
}

TEST(Compose_stacked_series, large_unions_are_resampled_to_the_budget)
{
    // 2500 + 2500 interleaved timestamps: a union of 5000.
    std::vector<Sample> even;
    std::vector<Sample> odd;
    for (long long i = 0; i < 2500; ++i) {
        even.push_back({ 2 * i, 1.0f });
        odd.push_back({ 2 * i + 1, 2.0f });
    }
    Member a(even);
    Member b(odd);
    std::vector<std::vector<stacked_sample_t>> out;
    stack_composition_stats_t stats;
    // Within the common domain the union still has 4998 timestamps, well above the budget of 1601.
    ASSERT_EQ(compose_stacked_series({ &a.plan, &b.plan }, out, 1601, &stats), stack_ok);
    EXPECT_TRUE(stats.resampled);
    EXPECT_EQ(stats.grid_timestamp_count, 1601u);
    ASSERT_EQ(out[1].size(), 1601u);
    // Domain 1 .. 4998.
    EXPECT_EQ(out[1].front().timestamp, 1);
    EXPECT_EQ(out[1].back().timestamp, 4998);
    // 1600 steps over a range of 4997 are about 3.12 apart, so rounding to whole timestamps need
    // not produce duplicates.
    for (std::size_t i = 1; i < out[1].size(); ++i)
        ASSERT_GT(out[1][i].timestamp, out[1][i - 1].timestamp);
    EXPECT_EQ(out[1][800].value, 3.0f);
}

TEST(Compose_stacked_series, held_last_value_reaches_the_extension_time)
{
    Member a({ { 0, 1 }, { 10, 1 }, { 20, 1 } });
    Member b({ { 0, 2 }, { 10, 4 } });
    // Two source samples but three drawn ones: the extra one repeats the last value 4 at
    // extension_time. That stretches the common domain to 20, where the top is 1 + 4 = 5.
    b.plan.spans = { { 0, 2, 0, 3 } };
    b.plan.extension_time = 20;
    std::vector<std::vector<stacked_sample_t>> out;
    ASSERT_EQ(compose_stacked_series({ &a.plan, &b.plan }, out, 100, nullptr), stack_ok);
    EXPECT_EQ(tops(out[1]), (std::vector<float> { 3, 5, 5 }));
}

TEST(Stacked_sample_access, reads_top_and_band)
{
    stacked_sample_t const sample { 42, 5.0f, 2.0f };
    auto const& policy = stacked_sample_access();
    // The same object comes back on both calls, so a plan can keep its address as access_policy.
    EXPECT_EQ(&policy, &stacked_sample_access());
    sample_draw_value_t drawn;
    ASSERT_EQ(read_sample_draw_value(policy, &sample, Nonfinite_sample_policy::GAP, drawn), 0);
    EXPECT_EQ(drawn.value, 5.0f);
    EXPECT_EQ(drawn.low, 2.0f);
    EXPECT_EQ(drawn.high, 5.0f);
    EXPECT_EQ(policy.timestamp(&sample), 42);
}

TEST(Normalized_time_position, clamped_fraction)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // An empty range yields 0 even for a time beyond it, where a plain division would be by zero.
    EXPECT_EQ(normalized_time_position_ns(5, 7, 5), 0.0);
    EXPECT_EQ(normalized_time_position_ns(0, 5, 10), 0.5);
    EXPECT_EQ(normalized_time_position_ns(0, 50, 10), 1.0);
    EXPECT_EQ(normalized_time_position_ns(0, -50, 10), 0.0);
    // The full range spans 2^64 - 1, too much for a signed 64-bit difference. Zero lies 2^63 above
    // the minimum, and in double precision the quotient is exactly 0.5.
    EXPECT_EQ(normalized_time_position_ns(min, 0, max), 0.5);
}

} // namespace
} // namespace kzr::plot::detail
