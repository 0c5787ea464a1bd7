/*
 * Reads samples of any layout through a small table of access functions and scans them for the
 * value range visible in a time window. A snapshot hands out sample addresses, the erased policy
 * view turns an address into a timestamp and values, and read_sample_draw_value applies the rule
 * for non-finite numbers. query_v_range joins these steps, including the sample before the window
 * whose value is held into it. Layout hashing and the colour palette are independent helpers.
 */
#include "kzr/plot/data_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kzr::plot {

// Samples lie in two runs: the first count - tail_count at data, the rest at tail_data. With count
// 10 and tail_count 3, index 8 is the second sample of the tail. An index past the end or an
// inconsistent snapshot gives null.
void const* Data_snapshot::at(std::size_t i) const
{
    if (!data || i >= count || stride == 0 || tail_count > count || (tail_count != 0 && !tail_data))
        return nullptr;
    std::size_t const head = count - tail_count;
    if (i < head)
        return data + i * stride;
    return tail_data + (i - head) * stride;
}

// Makes the checks of at() once for the whole snapshot, so that a usable one yields an address for
// each index below count.
bool Data_snapshot::usable() const
{
    return data && count != 0 && stride != 0 && tail_count <= count
        && (tail_count == 0 || tail_data);
}

namespace detail {

std::int64_t member_timestamp_access(erased_access_policy_t const& policy, void const* sample)
{
    long long value;
    // Copying the bytes puts no alignment demand on the sample's address, which a cast pointer
    // would.
    std::memcpy(
        &value, static_cast<std::byte const*>(sample) + policy.timestamp_offset, sizeof value);
    return value;
}

float member_value_access(erased_access_policy_t const& policy, void const* sample)
{
    float value;
    std::memcpy(&value, static_cast<std::byte const*>(sample) + policy.value_offset, sizeof value);
    return value;
}

// The three adapters below forward to the callables of a Data_access_policy. They need context to
// point at it, which make_erased_access_policy_view arranges.
std::int64_t std_function_access_timestamp(erased_access_policy_t const& policy, void const* sample)
{
    return static_cast<Data_access_policy const*>(policy.context)->timestamp(sample);
}

float std_function_access_value(erased_access_policy_t const& policy, void const* sample)
{
    return static_cast<Data_access_policy const*>(policy.context)->value(sample);
}

std::pair<float, float> std_function_access_range(
    erased_access_policy_t const& policy, void const* sample)
{
    return static_cast<Data_access_policy const*>(policy.context)->range(sample);
}

namespace {

std::uint64_t fnv_feed(std::uint64_t hash, std::uint64_t word)
{
    // Bytes go in lowest first by shifting, so the hash does not depend on the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) {
        hash ^= (word >> (8 * i)) & 0xffu;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool not_finite(float v)
{
    return !std::isfinite(v);
}

} // namespace

std::uint64_t compute_sample_layout_key(std::uint64_t size, std::uint64_t timestamp_offset,
    std::uint64_t value_offset, bool has_range, std::uint64_t extra_0, std::uint64_t extra_1)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint64_t word : { size, timestamp_offset, value_offset,
             std::uint64_t(has_range ? 1 : 0), extra_0, extra_1 })
        hash = fnv_feed(hash, word);
    return hash;
}

// Unlike the layout key, this one also feeds the type after each offset, so a field that changes
// its type but not its place changes the hashed input. The order of the words is part of the key
// in both functions.
std::uint64_t compute_sample_semantics_key(std::uint64_t size, std::uint64_t timestamp_offset,
    std::uint64_t timestamp_type, std::uint64_t value_offset, std::uint64_t value_type,
    bool has_range, std::uint64_t extra_0, std::uint64_t extra_0_type, std::uint64_t extra_1,
    std::uint64_t extra_1_type)
{
    std::uint64_t hash = 0x13869a32e881752dull;
    for (std::uint64_t word : { size, timestamp_offset, timestamp_type, value_offset, value_type,
             std::uint64_t(has_range ? 1 : 0), extra_0, extra_0_type, extra_1, extra_1_type })
        hash = fnv_feed(hash, word);
    return hash;
}

// Functions already present in the erased part win; a callable only fills a slot that is empty. A
// filled view points back at policy, so policy must outlive it and stay at its address.
erased_access_policy_t make_erased_access_policy_view(Data_access_policy const& policy)
{
    erased_access_policy_t view = policy.erased;
    bool filled = false;
    if (!view.timestamp_fn && policy.timestamp) {
        view.timestamp_fn = &std_function_access_timestamp;
        filled = true;
    }
    if (!view.value_fn && policy.value) {
        view.value_fn = &std_function_access_value;
        filled = true;
    }
    if (!view.range_fn && policy.range) {
        view.range_fn = &std_function_access_range;
        filled = true;
    }
    if (filled) {
        view.context = &policy;
        view.kind = std::uint8_t(view.kind | 2u);
    }
    return view;
}

// Returns 0 for a usable sample, 1 for one to leave out and 2 for a refusal, which a null sample
// also gets. Unless the result is 0, out keeps its default state. A non-finite value decides the
// outcome before the range is even read.
int read_sample_draw_value(erased_access_policy_t const& policy, void const* sample,
    Nonfinite_sample_policy nonfinite_policy, sample_draw_value_t& out)
{
    out = {};
    if (!sample)
        return 2;
    bool const zero = nonfinite_policy == Nonfinite_sample_policy::ZERO;
    int const refusal = nonfinite_policy == Nonfinite_sample_policy::REJECT ? 2 : 1;
    float v = policy.value_fn ? policy.value_fn(policy, sample) : 0.0f;
    if (not_finite(v)) {
        if (!zero)
            return refusal;
        v = 0.0f;
    }
    // Without a range function the value serves as both ends, so the sample has no extent.
    std::pair<float, float> range =
        policy.range_fn ? policy.range_fn(policy, sample) : std::pair { v, v };
    if (not_finite(range.first)) {
        if (!zero)
            return refusal;
        // Under ZERO a range of NaN and 5 becomes 0 to 5. This branch is reached under ZERO alone,
        // so the second end needs no further policy check.
        range.first = 0.0f;
        if (not_finite(range.second))
            range.second = 0.0f;
    } else if (not_finite(range.second)) {
        if (!zero)
            return refusal;
        range.second = 0.0f;
    }
    out.value = v;
    // The ends may come in either order; low and high are sorted here so that callers need not do
    // it.
    out.low = std::min(range.first, range.second);
    out.high = std::max(range.first, range.second);
    return 0;
}

int read_sample_draw_value(Data_access_policy const& policy, void const* sample,
    Nonfinite_sample_policy nonfinite_policy, sample_draw_value_t& out)
{
    return read_sample_draw_value(
        make_erased_access_policy_view(policy), sample, nonfinite_policy, out);
}

std::vector<std::size_t> compute_lod_scales(Data_source const& source)
{
    std::size_t const levels = source.lod_levels();
    std::vector<std::size_t> scales;
    scales.reserve(levels);
    // A reported scale of 0 is raised to 1, so each entry is at least 1.
    for (std::size_t i = 0; i < levels; ++i)
        scales.push_back(std::max<std::size_t>(source.lod_scale(i), 1));
    return scales;
}

} // namespace detail

Data_source::~Data_source() = default;

std::vector<std::size_t> Data_source::lod_scales() const
{
    return detail::compute_lod_scales(*this);
}

// Takes one snapshot and scans it completely; timestamps need not be sorted. The sequence is
// filled in even when the status is not OK, provided the policy was complete enough to take a
// snapshot.
v_range_result_t Data_source::query_v_range(std::size_t lod, data_query_context_t const& context)
{
    v_range_result_t result;
    Data_access_policy const* policy = context.policy;
    if (!policy || !policy->timestamp || (!policy->value && !policy->range))
        return result;

    snapshot_result_t const taken = try_snapshot(lod);
    Data_snapshot const& snapshot = taken.snapshot;
    result.sequence = snapshot.sequence;
    switch (taken.status) {
    case Snapshot_status::READY:
        break;
    case Snapshot_status::EMPTY:
        result.status = V_range_status::EMPTY;
        return result;
    case Snapshot_status::BUSY:
        result.status = V_range_status::BUSY;
        return result;
    default:
        result.status = V_range_status::FAILED;
        return result;
    }
    if (!snapshot.data) {
        result.status = snapshot.count == 0 ? V_range_status::EMPTY : V_range_status::FAILED;
        return result;
    }
    if (snapshot.count == 0) {
        result.status = V_range_status::EMPTY;
        return result;
    }
    if (snapshot.stride == 0 || snapshot.tail_count > snapshot.count
        || (snapshot.tail_count != 0 && !snapshot.tail_data)) {
        result.status = V_range_status::FAILED;
        return result;
    }
    if (context.t_min > context.t_max) {
        result.status = V_range_status::EMPTY;
        return result;
    }
    // Counted after the early returns, so the counter tells real scans and not queries.
    detail::record_value(context.counters, "renderer.auto_range.range_scan_count", 1.0);

    auto const view = detail::make_erased_access_policy_view(*policy);
    auto const nonfinite = Nonfinite_sample_policy(context.nonfinite_policy);
    bool const hold_previous = context.hold_previous == 1;
    bool widened = false;
    float lo = 0.0f;
    float hi = 0.0f;
    // The first call replaces the zeros in lo and hi, which would otherwise pull the range towards
    // 0.
    auto widen = [&](float low, float high) {
        if (!widened) {
            lo = low;
            hi = high;
            widened = true;
        } else {
            lo = std::min(lo, low);
            hi = std::max(hi, high);
        }
    };
    // State of the latest sample before the window. REFUSED is only remembered, since it is an
    // error just when the held value is really needed.
    enum class Pending { NONE, USABLE, REFUSED, GAP };
    Pending pending = Pending::NONE;
    std::int64_t pending_t = 0;
    float pending_low = 0.0f;
    float pending_high = 0.0f;
    bool reached_window = false;

    for (std::size_t i = 0; i < snapshot.count; ++i) {
        void const* sample = snapshot.at(i);
        if (!sample) {
            result.status = V_range_status::FAILED;
            return result;
        }
        // The check at the top guarantees a timestamp callable, so the view has this function set.
        std::int64_t const t = view.timestamp_fn(view, sample);
        if (t >= context.t_min)
            reached_window = true;
        detail::sample_draw_value_t drawn;
        if (t >= context.t_min && t <= context.t_max) {
            int const read = detail::read_sample_draw_value(view, sample, nonfinite, drawn);
            if (read == 2) {
                result.status = V_range_status::FAILED;
                return result;
            }
            if (read == 0)
                widen(drawn.low, drawn.high);
        } else if (t < context.t_min && hold_previous) {
            // The latest timestamp wins, and on a tie the sample with the higher index.
            if (pending != Pending::NONE && t < pending_t)
                continue;
            int const read = detail::read_sample_draw_value(view, sample, nonfinite, drawn);
            if (read == 0) {
                pending = Pending::USABLE;
                pending_t = t;
                pending_low = drawn.low;
                pending_high = drawn.high;
            } else if (read == 2) {
                pending = Pending::REFUSED;
                pending_t = t;
            } else if (nonfinite == Nonfinite_sample_policy::GAP) {
                // A gap sample ends the hold of an earlier value. Under a policy that merely
                // skips, pending stays as it was and the earlier usable value goes on holding.
                pending = Pending::GAP;
                pending_t = t;
            }
        }
    }
    // The held value counts if a sample lies at or after t_min, even beyond t_max. For a window of
    // 100 to 200, samples at 90 and 250 hold the one at 90; without the one at 250 this takes
    // hold_last.
    if (reached_window || (hold_previous && context.hold_last == 1)) {
        if (pending == Pending::REFUSED) {
            result.status = V_range_status::FAILED;
            return result;
        }
        if (pending == Pending::USABLE)
            widen(pending_low, pending_high);
    }
    if (!widened) {
        result.status = V_range_status::EMPTY;
        return result;
    }
    result.status = V_range_status::OK;
    result.v_min = lo;
    result.v_max = hi;
    return result;
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

// The first pair of digits ends up in the fourth component: "a8949ea4" gives about 0.58, 0.62,
// 0.64 and 0.66. A character that is no hex digit counts as 0, and null text gives all zeros.
glm::vec4 hex_to_vec4(char const* text)
{
    float bytes[4] = { 0, 0, 0, 0 };
    bool ended = !text;
    for (int b = 0; b < 4; ++b) {
        int value = 0;
        for (int d = 0; d < 2; ++d) {
            // A short text reads as zeros past its end.
            char const c = ended ? '\0' : text[2 * b + d];
            if (c == '\0')
                ended = true;
            value = value * 16 + hex_digit(c);
        }
        bytes[b] = float(value) / 255.0f;
    }
    return { bytes[1], bytes[2], bytes[3], bytes[0] };
}

Color_palette Color_palette::light()
{
    Color_palette palette;
    palette.background = hex_to_vec4("ffCDD2D5");
    palette.h_label_background = hex_to_vec4("ffbadaef");
    palette.v_label_background = hex_to_vec4("ffc1c6c9");
    palette.preview_background = hex_to_vec4("ffeeeeee");
    palette.border = hex_to_vec4("ff999999");
    palette.grid_line = hex_to_vec4("ff000000");
    palette.preview_shade = hex_to_vec4("a8949ea4");
    palette.preview_window_pad = hex_to_vec4("94949ea4");
    palette.text = hex_to_vec4("ff192033");
    return palette;
}

} // namespace kzr::plot
