/*
 * Fits a time window into an available range, and turns a nanosecond timestamp into a short UTC
 * label where no formatter is configured. Neither function keeps state: ranges and timestamps come
 * in by value and a new value goes out. The window fit keeps the width where it can and uses
 * saturating arithmetic, so bounds near the ends of the 64-bit range do not wrap.
 */
#include "kzr/plot/plot_config.h"

#include "kzr/plot/detail/saturating.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kzr::plot {

using detail::add_saturating;
using detail::sub_saturating;
using detail::time_max;
using detail::time_min;
using detail::unsigned_span;

std::optional<time_range_t> clamp_time_range_to_available_ns(
    time_range_t window, time_range_t available)
{
    // An empty or reversed window gives no result, while an empty available range sets no limit
    // and returns the window as it came.
    if (window.t_max <= window.t_min)
        return std::nullopt;
    if (available.t_max <= available.t_min)
        return window;
    std::uint64_t const window_span = unsigned_span(window.t_min, window.t_max);
    std::uint64_t const width =
        std::min(window_span, unsigned_span(available.t_min, available.t_max));
    std::int64_t const centre = add_saturating(window.t_min, window_span / 2);
    std::int64_t lo = sub_saturating(centre, width / 2);
    std::int64_t hi = add_saturating(centre, width - width / 2);
    if (unsigned_span(lo, hi) != width) {
        if (hi == time_max)
            lo = sub_saturating(time_max, width);
        else if (lo == time_min)
            hi = add_saturating(time_min, width);
    }
    // The window slides inwards instead of shrinking: 0 to 10 against 20 to 100 gives 20 to 30. As
    // width is at most the available span, no more than one side needs moving.
    if (hi > available.t_max) {
        hi = available.t_max;
        lo = sub_saturating(available.t_max, width);
    }
    if (lo < available.t_min) {
        lo = available.t_min;
        hi = add_saturating(available.t_min, width);
    }
    return time_range_t { lo, hi };
}

std::string default_format_timestamp(std::int64_t timestamp_ns, std::int64_t step_ns)
{
    constexpr std::int64_t billion = 1'000'000'000;
    std::int64_t seconds = timestamp_ns / billion;
    // Rounds towards minus infinity, so nanos is not negative: -1 becomes second -1 plus
    // 999,999,999.
    if (timestamp_ns % billion < 0)
        --seconds;
    std::int64_t const nanos = timestamp_ns - seconds * billion;

    int digits = 0;
    // A step of 1,000,000 needs three digits; steps of a second or more, or not above zero, get
    // none.
    if (step_ns > 0 && step_ns <= billion - 1) {
        std::int64_t threshold = billion / 10;
        for (int d = 1; d <= 9; ++d, threshold /= 10) {
            if (step_ns >= threshold) {
                digits = d;
                break;
            }
        }
    }
    char fraction[16] = "";
    std::tm calendar {};
    std::time_t const time = std::time_t(seconds);
    if (gmtime_r(&time, &calendar)) {
        char text[32];
        std::size_t const length = step_ns >= 60 * billion
            ? std::strftime(text, sizeof text, "%H:%M", &calendar)
            : std::strftime(text, sizeof text, "%H:%M:%S", &calendar);
        std::string result(text, length);
        if (digits > 0) {
            std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
            result += '.';
            result.append(fraction, std::size_t(digits));
        }
        return result;
    }
    if (digits == 0)
        return std::to_string(seconds) + "s";
    std::string result;
    if (timestamp_ns < 0 && timestamp_ns > -billion)
        result = "-0";
    else
        result = std::to_string(timestamp_ns / billion);
    std::int64_t remainder = timestamp_ns % billion;
    std::snprintf(fraction, sizeof fraction, "%09lld",
        static_cast<long long>(remainder < 0 ? -remainder : remainder));
    result += '.';
    result.append(fraction, std::size_t(digits));
    result += 's';
    return result;
}

} // namespace kzr::plot
