// The chrome's grid arithmetic: value levels of round steps with their fades, and explicit vertical
// lines cut into strips of at most 32 lines.
#include "kzr/plot/chrome_grid.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <vector>

namespace kzr::plot {
namespace {

TEST(Chrome_grid_params, levels_from_the_coarsest_step_fade_with_their_spacing)
{
    const grid_layer_params_t levels = Chrome_renderer::calculate_grid_params(0, 100, 500, 10);
    ASSERT_EQ(levels.count, 5);
    const float spacing[] = { 250.0f, 50.0f, 25.0f, 5.0f, 2.5f };
    const float alpha[] = { 0.75f, 0.62288f, 0.30508f, 0.05085f, 0.01907f };
    const float thickness[] = { 1.2f, 1.0983f, 0.8441f, 0.6407f, 0.6153f };
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(levels.spacing[i], spacing[i]);
        EXPECT_NEAR(levels.alpha[i], alpha[i], 1e-4);
        EXPECT_NEAR(levels.thickness[i], thickness[i], 1e-4);
        EXPECT_FLOAT_EQ(levels.start[i], 500.0f);
    }

    struct Case {
        double v_min;
        double v_max;
        double span_px;
        // The top step's spacing and the first level's start.
        int count;
        float top_spacing;
        float top_start;
    };
    const Case cases[] = {
        // 0..0.3: the top step 0.5 is wider than the range.
        { 0.0, 0.3, 300.0, 5, 500.0f, 300.0f },
        // The first multiple of 1 above 0.3 is 0.7 units up.
        { 0.3, 3.3, 300.0, 4, 100.0f, 230.0f },
        { -0.3, 2.7, 300.0, 4, 100.0f, 270.0f },
        // Above 5: the largest step below the range.
        { 0.0, 6.0, 600.0, 5, 500.0f, 600.0f },
        { 5.3, 8.3, 300.0, 4, 100.0f, 230.0f },
        { 0.0, 0.0, 300.0, 0, 0.0f, 0.0f },
        { 1.0, 0.0, 300.0, 0, 0.0f, 0.0f },
        { 0.0, 1.0, 0.0, 0, 0.0f, 0.0f },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v_min << ".." << c.v_max);
        const grid_layer_params_t got =
            Chrome_renderer::calculate_grid_params(c.v_min, c.v_max, c.span_px, 10.0);
        EXPECT_EQ(got.count, c.count);
        if (c.count == 0)
            continue;
        EXPECT_FLOAT_EQ(got.spacing[0], c.top_spacing);
        EXPECT_NEAR(got.start[0], c.top_start, 1e-3);
        // Each level finer than the one before, none closer than a tenth of the font.
        for (int i = 1; i < got.count; ++i)
            EXPECT_LT(got.spacing[i], got.spacing[i - 1]);
        EXPECT_GE(got.spacing[got.count - 1], 1.0f);
    }
}

TEST(Chrome_grid_strips, long_rows_of_lines_are_cut_into_strips_of_32)
{
    std::vector<detail::horizontal_grid_line_t> lines;
    for (int k = 0; k < 40; ++k)
        lines.push_back({ 5.0f + 10.0f * float(k), 0.75f, 1.2f });
    const auto strips = detail::build_horizontal_grid_strips(lines, 400.0f, false);
    ASSERT_EQ(strips.size(), 2U);
    EXPECT_EQ(strips[0].x, 0);
    EXPECT_EQ(strips[0].width, 322);
    EXPECT_EQ(strips[0].lines.count, 32);
    EXPECT_EQ(strips[0].lines.start[0], 5.0f);
    EXPECT_EQ(strips[0].lines.start[31], 315.0f);
    EXPECT_EQ(strips[0].lines.spacing[0], 1'000'000.0f);
    EXPECT_EQ(strips[1].x, 322);
    EXPECT_EQ(strips[1].width, 78);
    EXPECT_EQ(strips[1].lines.count, 8);
    EXPECT_EQ(strips[1].lines.start[0], 3.0f);
    EXPECT_EQ(strips[1].lines.alpha[7], 0.75f);
    EXPECT_EQ(strips[1].lines.thickness[7], 1.2f);

    // Few lines: one strip over the whole width; lines far past the edge are left out.
    const auto one = detail::build_horizontal_grid_strips(
        { { 10.0f, 1.0f, 1.0f }, { 50.0f, 1.0f, 1.0f }, { 500.0f, 1.0f, 1.0f } }, 99.6f, false);
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0].width, 100);
    EXPECT_EQ(one[0].lines.count, 2);

    for (const float width : { 0.0f, 0.4f, -5.0f, std::numeric_limits<float>::quiet_NaN(),
             std::numeric_limits<float>::infinity(), 3e9f })
        EXPECT_TRUE(detail::build_horizontal_grid_strips(lines, width, false).empty()) << width;
}

TEST(Chrome_grid_strips, lines_too_dense_to_advance_fill_one_pixel_columns)
{
    std::vector<detail::horizontal_grid_line_t> lines;
    for (int k = 0; k < 100; ++k)
        lines.push_back({ 0.05f * float(k), 0.5f, 1.2f });
    for (const bool lcd : { false, true }) {
        SCOPED_TRACE(lcd);
        const auto strips = detail::build_horizontal_grid_strips(lines, 20.0f, lcd);
        ASSERT_FALSE(strips.empty());
        // Strips tile the width in order.
        std::int32_t next = 0;
        for (const auto& strip : strips) {
            EXPECT_EQ(strip.x, next);
            EXPECT_GT(strip.width, 0);
            EXPECT_LE(strip.lines.count, 32);
            next = strip.x + strip.width;
        }
        EXPECT_EQ(next, 20);
        ASSERT_EQ(strips[0].width, 1);
        const int count = strips[0].lines.count;
        if (lcd) {
            EXPECT_GE(count, 2);
            EXPECT_LE(count, 7);
        } else {
            EXPECT_EQ(count, 1);
            EXPECT_NEAR(strips[0].lines.start[0], 0.5f, 0.121f);
        }
        std::set<float> starts(
            strips[0].lines.start.begin(), strips[0].lines.start.begin() + count);
        EXPECT_EQ(starts.size(), std::size_t(count));
    }
}

} // namespace
} // namespace kzr::plot
