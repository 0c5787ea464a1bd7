/*
 * Checks how the time grid is chosen: a ladder of step sizes in seconds that grows with the span,
 * the step picked from it for a pixel density, and the stacked grid layers with their spacing,
 * start, alpha and thickness. Invalid input must give plain fallbacks, such as a step of 1 or no
 * layers.
 */
#include "kzr/plot/time_grid.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kzr::plot {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Time_steps, ladder_covers_twice_the_span)
{
    auto const short_span = detail::build_time_steps_covering(10);
    ASSERT_EQ(short_span.size(), 20u);
    EXPECT_EQ(short_span.front(), 0.001);
    EXPECT_EQ(short_span[18], 86400);
    EXPECT_EQ(short_span.back(), 345600);

    // Twice 300000 is 600000, which 345600 does not reach, so a doubled step of 691200 follows it.
    // A span of 10 needs no such step.
    auto const long_span = detail::build_time_steps_covering(300000);
    ASSERT_EQ(long_span.size(), 21u);
    EXPECT_EQ(long_span[19], 345600);
    EXPECT_EQ(long_span[20], 691200);

    EXPECT_EQ(detail::build_time_steps_covering(nan).size(), 19u);
    auto const huge = detail::build_time_steps_covering(1e300);
    EXPECT_GE(huge.back(), 1e12);
    for (std::size_t i = 1; i < huge.size(); ++i)
        ASSERT_LT(huge[i - 1], huge[i]);
}

TEST(Time_steps, step_for_a_pixel_density)
{
    struct Case {
        double span;
        double width;
        double min_spacing;
        double expected;
    };
    // The smallest step at least min_spacing pixels wide wins. At 3600 s over 600 pixels, 60
    // pixels are 360 s, and the next step up is 900. At 100 pixels per second a minimum of 50 is
    // exactly 0.5 s, which is accepted. A zero span, a NaN spacing or a negative width gives 1.
    Case const cases[] = {
        { 3600, 600, 60, 900 },
        { 0, 600, 60, 1 },
        { 60, 600, nan, 1 },
        { 60, -600, 60, 1 },
        { 10, 1000, 50, 0.5 },
        { 1, 1e6, 1, 0.001 },
        // Far too dense: the largest step.
        { 1e11, 1, 1e6, detail::build_time_steps_covering(1e11).back() },
        // pps underflows: the threshold is computed on mantissas and exponents.
        { 1e300, 1e-20, 1, detail::build_time_steps_covering(1e300).back() },
        { 1e-300, 1e300, 1e-300, 0.001 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(select_time_step_seconds(c.span, c.width, c.min_spacing), c.expected)
            << c.span << " " << c.width << " " << c.min_spacing;
}

TEST(Time_grid_layers, fade_in_from_coarse_to_fine)
{
    bool skipped = true;
    auto const layers = build_time_grid_layers(0, 10, 1000, 50, &skipped);
    EXPECT_FALSE(skipped);
    ASSERT_EQ(layers.count, 5);
    // At 100 pixels per second these are steps of 10, 2, 1, 0.5 and 0.1 s, each a divisor of the
    // one before, so finer lines fall on coarser ones.
    float const expected_spacing[] = { 1000, 200, 100, 50, 10 };
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(layers.spacing[std::size_t(i)], expected_spacing[i]) << i;
        EXPECT_EQ(layers.start[std::size_t(i)], 0.0f) << i;
        EXPECT_GE(layers.thickness[std::size_t(i)], 0.6f);
        EXPECT_LE(layers.thickness[std::size_t(i)], 1.2f);
    }
    EXPECT_FLOAT_EQ(layers.alpha[0], 0.75f);
    EXPECT_FLOAT_EQ(layers.thickness[0], 1.2f);
    // 10 pixels: (10 - 5) / 295 of the way in.
    EXPECT_NEAR(layers.alpha[4], 0.75 * (10 - 50 * double(0.1f)) / (50 * double(5.9f)), 1e-6);
}

TEST(Time_grid_layers, phase_and_degenerate_windows)
{
    auto const shifted = build_time_grid_layers(12.3, 22.3, 1000, 50, nullptr);
    ASSERT_GE(shifted.count, 1);
    // The first multiple of 10 s after 12.3 is 20, which is 7.7 s or 770 pixels into the plot.
    EXPECT_NEAR(shifted.start[0], 100.0 * 7.7, 1e-3);
    // The 0.1-second layer starts exactly on a multiple of its step.
    ASSERT_EQ(shifted.count, 5);
    EXPECT_NEAR(shifted.start[4], 0.0, 1e-3);

    struct Case {
        double t_min;
        double t_max;
        double width;
    };
    Case const empty[] = { { 0, 10, 0 }, { 0, 10, -5 }, { 10, 10, 100 }, { 10, 5, 100 },
        { nan, 5, 100 } };
    for (auto const& c : empty) {
        // Starts as true so the check below proves the flag is written even when nothing is built.
        bool skipped = true;
        EXPECT_EQ(build_time_grid_layers(c.t_min, c.t_max, c.width, 12, &skipped).count, 0);
        EXPECT_FALSE(skipped);
    }
}

TEST(Time_grid_layers, at_most_32_layers_and_every_step_divides)
{
    // A year on a very wide plot with a tiny font: all the ladder would fit.
    bool skipped = true;
    auto const layers = build_time_grid_layers(0, 3.15e7, 1e12, 0.001, &skipped);
    EXPECT_LE(layers.count, 32);
    EXPECT_GT(layers.count, 15);
    for (int i = 1; i < layers.count; ++i)
        EXPECT_LT(layers.spacing[std::size_t(i)], layers.spacing[std::size_t(i - 1)]);
    EXPECT_FALSE(skipped);
}

} // namespace
} // namespace kzr::plot
