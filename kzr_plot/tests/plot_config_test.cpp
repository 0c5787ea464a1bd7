/*
 * Checks the plot configuration's helpers and defaults: fitting a time window into the available
 * range, turning a timestamp into text, and the values of a fresh configuration. The first two run
 * tables of cases that include the ends of the 64-bit range and times before the epoch.
 */
#include "kzr/plot/plot_config.h"

#include <gtest/gtest.h>
#include <limits>

namespace kzr::plot {
namespace {

constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();

TEST(Clamp_time_range, fits_the_window_into_the_available_range)
{
    struct Case {
        time_range_t window;
        time_range_t available;
        std::optional<time_range_t> expected;
    };
    // A window longer than the available range becomes that range. Otherwise it is shifted and
    // keeps its length: 90 to 110 within 0 to 100 moves back to 80 to 100. An empty or reversed
    // window has no result, while an empty available range leaves the window as it was.
    Case const cases[] = {
        { { 0, 100 }, { 50, 60 }, time_range_t { 50, 60 } },
        { { 0, 10 }, { 5, 100 }, time_range_t { 5, 15 } },
        { { 90, 110 }, { 0, 100 }, time_range_t { 80, 100 } },
        { { 20, 30 }, { 0, 100 }, time_range_t { 20, 30 } },
        { { 10, 10 }, { 0, 100 }, std::nullopt },
        { { 30, 20 }, { 0, 100 }, std::nullopt },
        { { 0, 10 }, { 100, 100 }, time_range_t { 0, 10 } },
        // The whole time line: the centre sits mid-way and nothing wraps.
        { { min, max }, { min, max }, time_range_t { min, max } },
        { { max - 10, max }, { 0, max }, time_range_t { max - 10, max } },
        { { min, min + 4 }, { min + 10, 0 }, time_range_t { min + 10, min + 14 } },
    };
    for (auto const& c : cases) {
        auto const result = clamp_time_range_to_available_ns(c.window, c.available);
        EXPECT_EQ(result, c.expected) << c.window.t_min << ".." << c.window.t_max;
    }
}

TEST(Default_format_timestamp, calendar_text_with_step_digits)
{
    struct Case {
        std::int64_t timestamp;
        std::int64_t step;
        char const* expected;
    };
    // The step sets the digits: a minute drops the seconds, 100 milliseconds gives one decimal, 1
    // nanosecond gives nine. Digits are cut, not rounded. Times before the epoch round down, so
    // -1.5 seconds is 58 seconds plus .500 of the previous day.
    Case const cases[] = {
        { 1'500'000'000, 1'000'000, "00:00:01.500" },
        { 1'500'000'000, 60'000'000'000, "00:00" },
        { -1, 0, "23:59:59" },
        { 1'500'000'000, 100'000'000, "00:00:01.5" },
        { 1'234'567'891, 1, "00:00:01.234567891" },
        { 1'500'000'000, 1'000'000'000, "00:00:01" },
        // 2026-12-27 01:30:05 UTC.
        { 1'798'335'005'000'000'000, 1'000'000'000, "01:30:05" },
        { -1'500'000'000, 1'000'000, "23:59:58.500" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(default_format_timestamp(c.timestamp, c.step), c.expected) << c.timestamp;
}

TEST(Plot_config, defaults)
{
    Plot_config const config;
    EXPECT_TRUE(config.show_text);
    EXPECT_EQ(config.base_label_band_px, 14.0);
    EXPECT_EQ(config.area_fill_alpha, 0.3);
    EXPECT_TRUE(config.tick_labels_forward);
    EXPECT_TRUE(config.lcd_request.automatic);
    EXPECT_EQ(config.lcd_request.order, msdf_text::lcd::Resolved_lcd_subpixel_order::NONE);
    // Palettes are compared with what their factory functions return, so changing a colour there
    // does not break this test.
    EXPECT_TRUE(config.dark_palette == Color_palette::dark());
    EXPECT_TRUE(config.light_palette == Color_palette::light());
    EXPECT_FALSE(config.timestamp_formatter);
}

} // namespace
} // namespace kzr::plot
