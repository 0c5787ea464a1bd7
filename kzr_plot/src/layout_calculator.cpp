/*
 * Places the text labels of both plot axes. Value labels come first, then time labels, which are
 * taken from a caller's tick provider if it answers and are otherwise chosen automatically. Both
 * automatic searches go from coarse steps to fine ones and accept a step's new labels as a whole
 * or not at all, testing them against the extents accepted so far. Once the finest accepted step
 * is known, the texts are formatted for it and repeated texts are thinned out. Time label texts
 * and widths are kept in a per-thread cache between calls.
 */
#include "kzr/plot/layout_calculator.h"

#include "kzr/plot/time_grid.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kzr::plot {

namespace {

// The dotted names follow the nesting of the scopes. calculate() opens v_span and vertical_axis
// back to back, so they time the same work, and likewise t_range and horizontal_axis.
constexpr char const* pass1 = "renderer.frame.calculate_layout.impl.cache_miss.pass1";
constexpr char const* pass1_v_span = "renderer.frame.calculate_layout.impl.cache_miss.pass1.v_span";
constexpr char const* pass1_vertical =
    "renderer.frame.calculate_layout.impl.cache_miss.pass1.vertical_axis";
constexpr char const* pass1_t_range =
    "renderer.frame.calculate_layout.impl.cache_miss.pass1.t_range";
constexpr char const* pass1_horizontal =
    "renderer.frame.calculate_layout.impl.cache_miss.pass1.horizontal_axis";
constexpr char const* pass1_cache_hits = "renderer.frame.calculate_layout.impl.cache_miss.pass1."
                                         "horizontal_axis.format_labels.cache_hit_count";
constexpr char const* pass1_cache_misses = "renderer.frame.calculate_layout.impl.cache_miss.pass1."
                                           "horizontal_axis.format_labels.cache_miss_count";

// Least free distance in pixels between neighbouring labels, used for rows on the value axis and
// for columns on the time axis.
constexpr float label_gap = 10.0f;
constexpr float label_padding = 3.0f;
constexpr std::int64_t time_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t time_min = std::numeric_limits<std::int64_t>::min();

std::string scientific(double value)
{
    // The shortest round-trip form of a double in scientific notation needs far fewer than 64
    // characters.
    char buffer[64];
    auto const [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (error != std::errc())
        return "0";
    return std::string(buffer, end);
}

// Width of a label: advance times length when every character has it, else the measurer's
// answer when it is a positive finite number.
float label_width(Layout_calculator::parameters_t const& p, std::string const& text)
{
    // A negative advance counts as zero, which here means that no advance is known.
    float const advance = std::max(p.monospace_advance_px, 0.0f);
    float const by_advance = advance * float(text.size());
    if (p.monospace_advance_reliable && advance > 0.0f)
        return by_advance;
    if (p.measure_text) {
        float const measured = p.measure_text(text.c_str());
        if (std::isfinite(measured) && measured > 0.0f)
            return measured;
    }
    return std::isfinite(by_advance) ? by_advance : 0.0f;
}

// One of 1 and 5 times a power of ten, kept as mantissa and exponent so that steps stay exact.
struct decimal_step_t {
    int mantissa = 1;
    int exponent = 0;

    [[nodiscard]] double value() const
    {
        // Powers of ten up to 10^22 are exact in a double, so dividing by one rounds only once.
        // Multiplying by 10^-3 instead would start from a value that is already rounded.
        return exponent >= 0 ? mantissa * std::pow(10.0, exponent)
                             : mantissa / std::pow(10.0, -exponent);
    }
    [[nodiscard]] decimal_step_t larger() const
    {
        // The steps run 1, 5, 10, 50, 100, so each is either five times or twice the one before
        // it.
        return mantissa == 1 ? decimal_step_t { 5, exponent } : decimal_step_t { 1, exponent + 1 };
    }
    [[nodiscard]] decimal_step_t smaller() const
    {
        return mantissa == 1 ? decimal_step_t { 5, exponent - 1 } : decimal_step_t { 1, exponent };
    }
};

decimal_step_t first_value_step(double span)
{
    decimal_step_t step;
    // Floats span about 83 decades; the bounds only stop a runaway loop.
    for (int i = 0; i < 200 && span > step.larger().value(); ++i)
        step = step.larger();
    for (int i = 0; i < 200 && span < step.smaller().value(); ++i)
        step = step.smaller();
    return step;
}

// Finds the fewest decimals that still show the labels exactly at the precision of the finest
// step. It starts from the step's own decimals, returns 0 when the labels are whole numbers, and
// otherwise strips trailing zeros that they share. With step 0.05 and labels 0.5 and 1.0 it starts
// at 2, sees 50 and 100, drops to 1, sees 5 and stops there.
int value_decimals_for(double finest_step, std::vector<v_label_t> const& labels)
{
    if (!std::isfinite(finest_step) || finest_step <= 0.0)
        return 0;
    // A step of 0.5 gives ceil(0.30) = 1 and a step of 0.05 gives ceil(1.30) = 2. Steps of 1 and
    // more give 0.
    int decimals = std::max(int(std::ceil(-std::log10(finest_step))), 0);
    if (decimals < 1)
        return decimals;
    // The largest double below 2^63, so a scaled value within this limit also fits a signed 64-bit
    // integer.
    constexpr double limit = 9223372036854775807.0 - 1024.0;
    double const scale = std::pow(10.0, decimals);
    bool fractional = false;
    for (auto const& label : labels) {
        double const scaled = label.value * scale;
        if (!std::isfinite(scaled) || std::fabs(scaled) > limit)
            return 0;
        double const rounded = std::round(scaled);
        // At one decimal, 2.5 becomes 25, and 25 mod 10 is not zero, so that label needs decimals.
        // The rounding hides the small binary error of values such as 0.1.
        if (std::fmod(rounded, scale) != 0.0) {
            fractional = true;
            break;
        }
    }
    if (!fractional)
        return 0;
    while (decimals >= 1) {
        double const s = std::pow(10.0, decimals);
        bool all_tens = true;
        for (auto const& label : labels) {
            double const rounded = std::round(label.value * s);
            if (std::fabs(rounded) >= 9223372036854775808.0)
                return decimals;
            if (std::fmod(rounded, 10.0) != 0.0) {
                all_tens = false;
                break;
            }
        }
        if (!all_tens)
            break;
        --decimals;
    }
    return decimals;
}

// Both lists must already be sorted. The merge keeps the accepted list sorted, which the binary
// search in fits_with_gap() depends on.
void merge_extents(std::vector<Layout_calculator::extent_t>& accepted,
    std::vector<Layout_calculator::extent_t> const& added)
{
    auto const middle = accepted.size();
    accepted.insert(accepted.end(), added.begin(), added.end());
    std::inplace_merge(accepted.begin(), accepted.begin() + std::ptrdiff_t(middle), accepted.end());
}

// t + n * step, or nothing when that leaves the 64-bit range.
std::optional<std::int64_t> advance_time(std::int64_t t, std::int64_t step, std::int64_t n)
{
    std::int64_t moved = 0;
    std::int64_t result = 0;
    if (__builtin_mul_overflow(step, n, &moved) || __builtin_add_overflow(t, moved, &result))
        return std::nullopt;
    return result;
}

// Number of whole steps of px pixels needed to cover a distance, at least 1 so that a scan always
// moves on. 87 pixels at 40 per step give 3. The negated comparison also sends NaN to 1, and huge
// counts saturate instead of overflowing the cast.
std::int64_t steps_for(double pixels, double px)
{
    double const n = std::ceil(pixels / px);
    if (!(n >= 1.0))
        return 1;
    if (n >= 9.2e18)
        return time_max;
    return std::int64_t(n);
}

// Reduces a formatted time to its shape, so that 12:34:56 and 07:08:09 both become 00:00:00.
std::string zeroed_digits(std::string text)
{
    for (char& c : text) {
        if (c >= '0' && c <= '9')
            c = '0';
    }
    return text;
}

} // namespace

// Formats a value with a fixed number of decimals, or as an integer when decimals is below 1.
// Values too large for either path come out in scientific notation, and non-finite ones as "0".
std::string format_axis_fixed_or_int(int decimals, double value)
{
    if (!std::isfinite(value))
        return "0";
    if (decimals < 1) {
        double const r = std::round(value);
        // The upper bound is exclusive because 2^63 itself does not fit in a long long, while
        // -2^63 does. Casting a double outside this range is undefined.
        if (r >= -9223372036854775808.0 && r < 9223372036854775808.0)
            return std::to_string(static_cast<long long>(r));
        return scientific(value);
    }
    long double const scale = std::pow(10.0L, decimals);
    long double const scaled = static_cast<long double>(value) * scale;
    long double r = std::roundl(scaled) / scale;
    constexpr long double double_max = std::numeric_limits<double>::max();
    if (!std::isfinite(scale) || !std::isfinite(scaled) || std::fabs(scaled) > double_max
        || std::fabs(r) > double_max)
        return scientific(value);
    // Prevents a negative zero. With two decimals, -0.004 scales to -0.4 and rounds to -0, which
    // would print as "-0.00".
    if (std::fabs(r) < 0.5L / scale)
        r = 0.0L;
    // The first call only measures the length. The second needs one extra byte for the terminator,
    // which the resize then cuts off.
    int const length = std::snprintf(nullptr, 0, "%.*f", decimals, double(r));
    if (length <= 0)
        return scientific(value);
    std::string text(std::size_t(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, double(r));
    text.resize(std::size_t(length));
    return text;
}

namespace detail {

// Mixes one part into a running hash. The result depends on the order of the parts, so callers
// must feed them in a fixed order.
std::uint64_t combine_hash(std::uint64_t h, std::uint64_t part)
{
    return h ^ (part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 22));
}

std::uint64_t time_label_context_key_t::hash() const
{
    std::uint64_t h = 0;
    h = combine_hash(h, std::bit_cast<std::uint64_t>(step_seconds));
    h = combine_hash(h, std::bit_cast<std::uint64_t>(span_seconds));
    h = combine_hash(h, std::uint64_t(std::bit_cast<std::uint32_t>(advance_px)));
    h = combine_hash(h, advance_reliable ? 1 : 0);
    h = combine_hash(h, measure_cache_key);
    h = combine_hash(h, std::bit_cast<std::uint64_t>(font_px));
    h = combine_hash(h, signature_hash);
    return h;
}

// Finds or creates the label table of a context. A context that is found moves to the back of the
// list, so the front holds the one unused for longest, and that one is evicted first. The returned
// reference can dangle once later calls evict its context.
Time_label_cache::table_t& Time_label_cache::table(time_label_context_key_t const& key)
{
    std::uint64_t const hash = key.hash();
    for (auto it = m_contexts.begin(); it != m_contexts.end(); ++it) {
        // The hash is a cheap first test. The full key comparison keeps two contexts with
        // colliding hashes apart.
        if (it->hash == hash && it->key == key) {
            m_contexts.splice(m_contexts.end(), m_contexts, it);
            auto& table = m_contexts.back().table;
            if (table.size() > max_labels)
                table.clear();
            return table;
        }
    }
    while (m_contexts.size() >= max_contexts)
        m_contexts.pop_front();
    m_contexts.push_back({ key, hash, {} });
    return m_contexts.back().table;
}

// Stores an entry and returns a reference to it. A full table is emptied first, so references to
// earlier entries must not be used after an insert.
time_label_entry_t& Time_label_cache::insert(
    table_t& table, std::int64_t timestamp, time_label_entry_t entry)
{
    if (table.size() >= max_labels)
        table.clear();
    return table.insert_or_assign(timestamp, std::move(entry)).first->second;
}

bool Time_label_cache::contains(time_label_context_key_t const& key) const
{
    return std::ranges::any_of(m_contexts, [&](context_t const& c) { return c.key == key; });
}

// One cache per thread, so lookups need no lock. References taken from it belong to the calling
// thread.
Time_label_cache& Time_label_cache::for_this_thread()
{
    thread_local Time_label_cache cache;
    return cache;
}

} // namespace detail

// Tells whether the new extents keep the gap among themselves and to the accepted ones. Both lists
// must be sorted, and the accepted extents must already be apart from each other, since the search
// looks only at the two neighbours of each new extent.
bool Layout_calculator::fits_with_gap(std::vector<extent_t> const& new_extents,
    std::vector<extent_t> const& accepted_extents, float gap) const
{
    if (new_extents.empty())
        return true;
    for (std::size_t i = 1; i < new_extents.size(); ++i) {
        if (new_extents[i].first - new_extents[i - 1].second < gap)
            return false;
    }
    // Free space between two extents, whichever comes first: (0, 20) and (35, 50) give 35 - 20 =
    // 15. Overlapping extents give a negative number.
    auto const distance = [](extent_t const& a, extent_t const& b) {
        return std::max(a.first, b.first) - std::min(a.second, b.second);
    };
    for (auto const& extent : new_extents) {
        // Skips the accepted extents that end at least a gap before this one. The first one left
        // is the only candidate for a collision on the right or an overlap.
        auto const it = std::partition_point(accepted_extents.begin(), accepted_extents.end(),
            [&](extent_t const& a) { return a.second + gap <= extent.first; });
        if (it != accepted_extents.end() && distance(*it, extent) < gap)
            return false;
        if (it != accepted_extents.begin() && distance(*std::prev(it), extent) < gap)
            return false;
    }
    return true;
}

// Runs the value axis and then the time axis. The working vectors are members that this const
// method overwrites, so one object must not run two calculations at the same time.
Layout_calculator::result_t Layout_calculator::calculate(parameters_t const& p) const
{
    detail::Profiler_scope scope(p.profiler, pass1);
    result_t result;
    m_accepted_extents.clear();
    m_taken_y.clear();
    m_accepted_values.clear();
    {
        detail::Profiler_scope v_span(p.profiler, pass1_v_span);
        detail::Profiler_scope vertical(p.profiler, pass1_vertical);
        calculate_value_labels(p, result);
    }
    detail::Profiler_scope t_range(p.profiler, pass1_t_range);
    detail::Profiler_scope horizontal(p.profiler, pass1_horizontal);
    // The extents so far are vertical positions. They must go before the time axis starts, which
    // stores horizontal positions in the same vector.
    m_accepted_extents.clear();
    if (!calculate_explicit_horizontal_labels(p, result))
        calculate_automatic_horizontal_labels(p, result);
    return result;
}

// Fills the value labels, going from a coarse step to finer ones. Each level adds only positions
// that coarser levels have not taken, and a level with a collision is skipped as a whole. An
// empty, reversed or non-finite range or a height of zero leaves the result without labels.
void Layout_calculator::calculate_value_labels(parameters_t const& p, result_t& result) const
{
    double const span = double(p.v_max) - double(p.v_min);
    double const h = p.usable_height;
    if (!(span > 0.0) || !(h > 0.0) || !std::isfinite(span))
        return;
    double const f = std::max(p.font_px, 1.0);
    double const v_min = p.v_min;
    decimal_step_t const first = first_value_step(span);
    decimal_step_t step = first;
    double finest = 0.0;

    for (int level = 0; level < 64; ++level, step = step.smaller()) {
        double const s = step.value();
        double const spacing = h / span * s;
        // Finer steps only bring the lines closer together, so the search ends here. The first
        // level is tried whatever its spacing.
        if (level > 0 && !(spacing >= 2.0))
            break;
        double const off = detail::phase_offset(v_min, s);
        // The index range reaches one step beyond each end of the span, and the small tolerance
        // keeps an end value that rounding would lose. Positions outside the label area are
        // filtered out below.
        double const from = std::ceil(-1.0 - off / s - 1e-9);
        double const to = std::floor(span / s + 1.0 - off / s + 1e-9);
        if (!std::isfinite(from) || !std::isfinite(to) || to - from > 1e6)
            continue;
        m_candidates.clear();
        bool crowded = false;
        for (double i = from; i <= to; i += 1.0) {
            double const value = v_min + off + i * s;
            // Pixel rows grow downwards: v_min lies at h and larger values lie above it.
            double const y = h - (value - v_min) * h / span;
            if (!(y > 0.0 && y < p.label_area_height))
                continue;
            // Multiples of a coarser step come up again at finer ones. They are matched by
            // position, with one pixel of tolerance for rounding.
            bool const taken = std::ranges::any_of(
                m_taken_y, [&](float t) { return std::fabs(double(t) - y) <= 1.0; });
            if (taken)
                continue;
            if (!m_candidates.empty() && std::fabs(double(m_candidates.back().second) - y) < f + 10)
                crowded = true;
            m_candidates.push_back({ value, float(y) });
        }
        if (crowded)
            continue;
        m_level_extents.clear();
        for (auto const& [value, y] : m_candidates)
            m_level_extents.push_back({ float(y - f / 2), float(y + f / 2) });
        // Candidates run from low to high values and therefore from large to small y, but
        // fits_with_gap() needs ascending extents.
        std::ranges::sort(m_level_extents);
        if (!fits_with_gap(m_level_extents, m_accepted_extents, label_gap))
            continue;
        for (auto const& [value, y] : m_candidates) {
            result.v_labels.push_back({ value, y, {} });
            m_taken_y.push_back(y);
            m_accepted_values.push_back(value);
        }
        merge_extents(m_accepted_extents, m_level_extents);
        finest = s;
    }
    // No level was accepted, so the starting step serves as the precision for the formatter.
    if (finest == 0.0)
        finest = first.value();

    result.value_decimals = value_decimals_for(finest, result.v_labels);
    for (auto& label : result.v_labels) {
        std::string text;
        if (p.value_formatter) {
            value_format_context_t const context { 0, result.value_decimals, {}, finest };
            text = p.value_formatter(label.value, context);
        }
        if (text.empty())
            text = format_axis_fixed_or_int(result.value_decimals, label.value);
        // The leading space takes the place of a minus sign, so that in a monospace font positive
        // and negative labels have their digits in the same columns.
        if (text.front() != '-')
            text.insert(text.begin(), ' ');
        label.text = std::move(text);
        float const advance = std::max(p.monospace_advance_px, 0.0f);
        float width = 0.0f;
        if (p.monospace_advance_reliable && advance > 0.0f) {
            width = advance * float(label.text.size());
        } else {
            width = p.measure_text ? p.measure_text(label.text.c_str()) : 0.0f;
            if (!(width > 0.0f) && advance > 0.0f)
                width = advance * float(label.text.size());
        }
        if (std::isfinite(width))
            result.max_v_label_width = std::max(result.max_v_label_width, width);
    }
    // Labels were added level by level, so they must be sorted before equal texts can become
    // neighbours. unique() then keeps the lowest value of each run.
    std::ranges::stable_sort(result.v_labels, {}, &v_label_t::value);
    auto const duplicates = std::ranges::unique(result.v_labels, {}, &v_label_t::text);
    result.v_labels.erase(duplicates.begin(), duplicates.end());
}

// Places the ticks of the caller's provider. Returning false hands the axis over to the automatic
// search, while true keeps it from running, even if no label was placed.
bool Layout_calculator::calculate_explicit_horizontal_labels(
    parameters_t const& p, result_t& result) const
{
    if (!(p.t_min < p.t_max) || !p.horizontal_tick_provider || !(p.usable_width > 0.0))
        return false;
    Horizontal_tick_context context;
    context.t_min = p.t_min;
    context.t_max = p.t_max;
    context.width_px = p.usable_width;
    context.total_width_px = p.usable_width + p.vbar_width;
    context.min_label_gap_px = label_gap;
    context.label_padding_px = label_padding;
    // The callback refers to p, so the provider may use it only during the call.
    context.measure_text = [&p](std::string const& text) { return label_width(p, text); };
    auto const ticks = p.horizontal_tick_provider(context);
    if (!ticks)
        return false;
    result.h_label_mode = 1;
    for (std::size_t i = 1; i < ticks->size(); ++i) {
        // Timestamps must rise strictly. Otherwise mode 2 is reported with no labels, and the
        // automatic search does not step in.
        if ((*ticks)[i].timestamp_ns <= (*ticks)[i - 1].timestamp_ns) {
            result.h_label_mode = 2;
            return true;
        }
    }
    // Each time is converted before subtracting, because the difference of two 64-bit times can
    // overflow an integer.
    long double const pixels_per_ns = static_cast<long double>(p.usable_width)
        / (static_cast<long double>(p.t_max) - static_cast<long double>(p.t_min));
    float const y = float(p.usable_height + double(p.h_label_line_factor) * p.font_px);
    double const right_limit = context.total_width_px;
    auto const place = [&](Horizontal_tick const& tick, double& edge, bool forward) {
        if (tick.label.empty())
            return;
        double const x =
            double((static_cast<long double>(tick.timestamp_ns) - static_cast<long double>(p.t_min))
                * pixels_per_ns);
        double const width = label_width(p, tick.label);
        if (!(x < right_limit) || x - label_padding + width <= 0.0)
            return;
        // Going forward, edge is the right end of the last label placed; going backward, it is the
        // left end. After a label at 100 with width 40, a forward tick at 145 is skipped and one
        // at 150 is kept.
        if (forward ? x < edge + label_gap : x + width + label_gap > edge)
            return;
        edge = forward ? x + width : x;
        result.h_labels.push_back({ tick.timestamp_ns, float(x), y, tick.label });
    };
    // The direction decides which of two colliding labels survives: the earlier one going forward,
    // the later one going backward. The infinite starting edge lets the first label through.
    if (p.tick_labels_forward) {
        double edge = -std::numeric_limits<double>::infinity();
        for (auto const& tick : *ticks)
            place(tick, edge, true);
    } else {
        double edge = std::numeric_limits<double>::infinity();
        for (auto it = ticks->rbegin(); it != ticks->rend(); ++it)
            place(*it, edge, false);
        // The backward pass collected the labels from late to early, so this restores ascending
        // time.
        std::ranges::reverse(result.h_labels);
    }
    return true;
}

// Chooses time steps from the largest that fits the span down to finer ones, and adds a step's
// labels only if they all keep their distance. Afterwards the texts are formatted again for the
// finest accepted step, repeats are dropped, and overlaps are checked once more because the new
// texts can have other widths.
void Layout_calculator::calculate_automatic_horizontal_labels(
    parameters_t const& p, result_t& result) const
{
    if (!(p.t_min < p.t_max) || !(p.usable_width > 0.0))
        return;
    long double const span_ld =
        (static_cast<long double>(p.t_max) - static_cast<long double>(p.t_min)) * 1e-9L;
    double const span = double(span_ld);
    if (!(span > 0.0))
        return;
    auto const steps = detail::build_time_steps_covering(span);
    std::size_t top = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] <= span)
            top = i;
    }
    float const advance = std::max(p.monospace_advance_px, 0.0f);
    // Until a label has been measured, its width is guessed as 20 characters, or 100 pixels if no
    // advance is known. With an advance of 7 the guess is 140.
    double const estimated = advance > 0.0f ? 20.0 * advance : 100.0;
    double const min_step_px =
        advance > 0.0f && p.monospace_advance_reliable ? 4.0 * advance : 10.0;
    double const pixels_per_second = p.usable_width / span;
    float const y = float(p.usable_height + double(p.h_label_line_factor) * p.font_px);
    double const right_end = p.usable_width + p.vbar_width;
    auto& cache = detail::Time_label_cache::for_this_thread();

    struct placed_t {
        std::int64_t t;
        float x;
        float right;
    };
    std::vector<placed_t> level_labels;
    std::vector<float> accepted_starts;
    double finest = 0.0;
    std::int64_t finest_ns = 0;

    for (std::size_t index = top + 1; index-- > 0;) {
        double const s = steps[index];
        // Such a step has more nanoseconds than a signed 64-bit integer can hold.
        if (s > 9223372036.854776)
            continue;
        double const px = pixels_per_second * s;
        if (px < 10.0 || px < min_step_px + 10.0)
            break;
        long double const step_ld = std::roundl(static_cast<long double>(s) * 1e9L);
        std::int64_t const step_ns =
            step_ld >= 9223372036854775807.0L ? time_max : std::int64_t(step_ld);
        // A step below half a nanosecond rounds to zero, and the divisions below would then divide
        // by zero.
        if (step_ns <= 0)
            continue;

        // Samples the formatter at three times so that a change in its output shape selects
        // another cache table. The digits are zeroed, so a change that affects digits alone has to
        // show in timestamp_format_key.
        std::uint64_t signature = 0;
        if (p.timestamp_formatter) {
            std::string const text = zeroed_digits(p.timestamp_formatter(0, step_ns)) + "|"
                + zeroed_digits(p.timestamp_formatter(123456789, step_ns)) + "|"
                + zeroed_digits(p.timestamp_formatter(12345678900000, step_ns));
            signature = detail::combine_hash(
                std::hash<std::string> {}(text), std::uint64_t(p.timestamp_format_key));
        }
        // NaN is not equal to itself, so it is replaced by zero to keep the key comparable.
        auto const finite_or_zero = [](double v) { return std::isfinite(v) ? v : 0.0; };
        detail::time_label_context_key_t const key { finite_or_zero(s), finite_or_zero(span),
            std::isfinite(p.monospace_advance_px) ? p.monospace_advance_px : 0.0f,
            p.monospace_advance_reliable, p.measure_cache_key, finite_or_zero(p.font_px),
            signature };
        auto& table = cache.table(key);
        // Returns the cached text and width of a time, formatting and measuring on a miss. The
        // reference holds only until the next miss, which may empty the table.
        auto const label_of = [&](std::int64_t t) -> detail::time_label_entry_t const& {
            if (auto it = table.find(t); it != table.end()) {
                detail::record_value(p.profiler, pass1_cache_hits, 1.0);
                return it->second;
            }
            detail::record_value(p.profiler, pass1_cache_misses, 1.0);
            std::string text = p.timestamp_formatter ? p.timestamp_formatter(t, step_ns) : "";
            float const width = label_width(p, text);
            return detail::Time_label_cache::insert(table, t, { std::move(text), width });
        };

        // The first candidate lies far enough left that a label ending inside the plot is not
        // missed.
        std::int64_t candidate = step_ns * (p.t_min / step_ns);
        // With a guess of 140 pixels, 3 of padding and 40 pixels per step, this goes back ceil(143
        // / 40) + 1 = 5 steps.
        std::int64_t back = steps_for(estimated + label_padding, px) + 1;
        // Integer division truncates towards zero, so for a negative t_min the candidate lies to
        // its right: -7 with step 5 gives -5. One more step back makes up for that.
        if (p.t_min < 0 && p.t_min % step_ns != 0)
            back = back == time_max ? back : back + 1;
        // Whole steps left above the smallest 64-bit time. The unsigned subtraction stays correct
        // where a signed one could overflow.
        std::int64_t const room = std::int64_t(
            (std::uint64_t(candidate) - std::uint64_t(time_min)) / std::uint64_t(step_ns));
        candidate -= std::min(back, room) * step_ns;
        std::int64_t const last = p.t_max > time_max - step_ns ? time_max : p.t_max + step_ns;

        level_labels.clear();
        bool rejected = false;
        float last_width = 0.0f;
        while (candidate <= last) {
            float const x =
                float((static_cast<long double>(candidate) - static_cast<long double>(p.t_min))
                    * 1e-9L * static_cast<long double>(pixels_per_second));
            std::int64_t skip = 1;
            if (double(x) >= right_end)
                break;
            double const w = std::max(double(last_width), estimated);
            if (double(x) + label_padding + w <= 0.0) {
                skip = steps_for(w, px);
            } else if (std::ranges::any_of(accepted_starts,
                           [&](float start) { return std::fabs(start - x) <= 1.0f; })) {
                skip = steps_for(label_gap, px);
            } else if (!level_labels.empty() && x < level_labels.back().right + label_gap) {
                rejected = true;
                break;
            } else {
                auto const& label = label_of(candidate);
                last_width = label.width;
                double const width = label.width;
                // If a step is narrower than one label plus its gap, neighbours would collide, so
                // the whole level is given up. A width of 56 needs at least 66 pixels per step.
                if (px < width + label_gap) {
                    rejected = true;
                    break;
                }
                if (double(x) + label_padding + width <= 0.0) {
                    skip = steps_for(width, px);
                } else {
                    level_labels.push_back({ candidate, x, float(double(x) + width) });
                    skip = steps_for(width + label_gap, px);
                }
            }
            // Running past the 64-bit range ends the scan instead of wrapping round to early
            // times.
            auto const next = advance_time(candidate, step_ns, skip);
            if (!next)
                break;
            candidate = *next;
        }
        if (rejected || level_labels.empty())
            continue;
        std::erase_if(level_labels, [&](placed_t const& label) {
            return std::ranges::any_of(
                accepted_starts, [&](float start) { return std::fabs(start - label.x) <= 1.0f; });
        });
        m_level_extents.clear();
        for (auto const& label : level_labels)
            m_level_extents.push_back({ label.x, label.right });
        if (!fits_with_gap(m_level_extents, m_accepted_extents, label_gap))
            continue;
        for (auto const& label : level_labels) {
            auto const& entry = label_of(label.t);
            if (entry.text.empty())
                continue;
            result.h_labels.push_back({ label.t, label.x, y, entry.text });
            accepted_starts.push_back(label.x);
        }
        merge_extents(m_accepted_extents, m_level_extents);
        if (s < 1.0)
            result.subsecond_labels = true;
        finest = s;
        finest_ns = step_ns;
    }

    if (!(finest > 0.0) || !p.timestamp_formatter || result.h_labels.empty())
        return;
    // One format for all labels: that of the finest accepted step.
    for (auto& label : result.h_labels)
        label.text = p.timestamp_formatter(label.timestamp, finest_ns);
    // Labels were added level by level. The comparisons with neighbours below need them from left
    // to right.
    std::ranges::stable_sort(result.h_labels, {}, &h_label_t::x);
    auto& labels = result.h_labels;
    // The marks are set before any label is moved, because each comparison reads a neighbour's
    // text.
    std::vector<bool> drop(labels.size(), false);
    // Of a run of equal texts, the forward mode keeps the first label and the other mode the last.
    // Texts 12:00, 12:00, 12:01 keep the first and third going forward, or the second and third
    // otherwise, as long as the outer neighbours differ.
    if (p.tick_labels_forward) {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string before;
            if (i > 0) {
                // The first label has no left neighbour, so it is compared with the text one step
                // earlier. If that equals its own, the run began before this label and it is
                // dropped. Where no earlier time can be represented, the label stays.
                before = labels[i - 1].text;
            } else if (auto t = advance_time(labels[i].timestamp, finest_ns, -1)) {
                before = p.timestamp_formatter(*t, finest_ns);
            } else {
                continue;
            }
            drop[i] = labels[i].text == before;
        }
    } else {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::string after;
            if (i + 1 < labels.size()) {
                after = labels[i + 1].text;
            } else if (auto t = advance_time(labels[i].timestamp, finest_ns, 1)) {
                after = p.timestamp_formatter(*t, finest_ns);
            } else {
                continue;
            }
            drop[i] = labels[i].text == after;
        }
    }
    std::vector<h_label_t> kept;
    kept.reserve(labels.size());
    double right = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // This pass goes from left to right in both modes, so on an overlap the left label stays.
        if (drop[i] || double(labels[i].x) < right + label_gap)
            continue;
        right = double(labels[i].x) + label_width(p, labels[i].text);
        kept.push_back(std::move(labels[i]));
    }
    labels = std::move(kept);
}

} // namespace kzr::plot
