/*
 * Works out the decisions of a recovery that tries a local and a relay side together, as functions
 * over values passed in: the clock reading and the random draw are arguments, and nothing is kept
 * between calls. A failure goes through `count_joint_failure`, whose returned counts replace the
 * caller's. The attempt times in them are what the timer interval and the relay check later
 * compare with `now_ms`.
 */
#include "mobile/src/detail/joint_recovery_rules.h"

#include <algorithm>
#include <limits>

namespace corvantic_mobile::detail {

std::optional<Joint_side> joint_claim_side(bool local_ready, bool relay_ready)
{
    if (local_ready)
        return Joint_side::local;
    if (relay_ready)
        return Joint_side::relay;
    return std::nullopt;
}

int joint_retry_jitter_ms(int delay_ms, std::uint32_t draw)
{
    // At least 1, so a delay under 4 ms gets a jitter of 0. With a delay of 1000 the span is 250,
    // and a draw of 0x80000000 gives 125. The product needs 64 bits before the shift.
    auto const span = static_cast<std::uint64_t>(std::max(1, delay_ms / 4));
    return static_cast<int>((static_cast<std::uint64_t>(draw) * span) >> 32);
}

Joint_failure_outcome count_joint_failure(Joint_failure_counts counts, Joint_side side,
    Joint_failure_context const& context, Joint_retry_policy const& policy, std::int64_t now_ms,
    std::uint32_t draw)
{
    int const limit = policy.sparse_retry_after_failures;
    // A reference into the by-value copy, so the increment shows in both limit checks below.
    int& failures = side == Joint_side::local ? counts.local_failures : counts.relay_failures;
    ++failures;
    bool const local_exhausted =
        counts.local_failures >= limit || !context.local_interfaces_available;
    bool const relay_exhausted = counts.relay_failures >= limit || context.relay_failed_permanently;
    bool const became_sparse = !counts.sparse && relay_exhausted && local_exhausted;
    counts.sparse = counts.sparse || became_sparse;

    // By default a side's first two failures wait 1000 ms plus jitter, and its third 120000 ms
    // even if the other side is still fresh.
    int delay = counts.sparse || failures >= limit
        ? policy.sparse_retry_interval_ms
        : std::max(policy.reconnect_initial_delay_ms, 250);
    delay += joint_retry_jitter_ms(delay, draw);
    std::int64_t const next = now_ms + delay;
    // `max` keeps a later time already set for the other side; the failing side is then set to
    // exactly `next`.
    if (became_sparse) {
        counts.next_local_attempt_ms = std::max(counts.next_local_attempt_ms, next);
        counts.next_relay_attempt_ms = std::max(counts.next_relay_attempt_ms, next);
    }
    (side == Joint_side::local ? counts.next_local_attempt_ms : counts.next_relay_attempt_ms) =
        next;
    return { counts, delay, became_sparse };
}

std::optional<int> joint_recovery_timer_interval(
    Joint_timer_state const& state, std::int64_t now_ms)
{
    std::optional<std::int64_t> wake;
    auto const consider = [&wake](std::int64_t at) { wake = wake ? std::min(*wake, at) : at; };
    if (state.local_attempt_active && state.local_deadline_ms != 0)
        consider(state.local_deadline_ms);
    if (state.relay_attempt_active && state.relay_deadline_ms != 0)
        consider(state.relay_deadline_ms);
    // Once a side is claimed only running deadlines count, since no new attempt is to start.
    if (!state.claimed) {
        if (!state.local_attempt_active)
            consider(state.next_local_attempt_ms);
        if (!state.relay_attempt_active && !state.relay_failed_permanently)
            consider(std::max(state.next_relay_attempt_ms, state.relay_not_before_ms));
    }
    if (!wake)
        return std::nullopt;
    // Limited in 64 bits before the cast. A wake time already past gives a negative wait, which
    // becomes 1.
    std::int64_t const wait =
        std::min<std::int64_t>(*wake - now_ms, std::numeric_limits<std::int32_t>::max());
    return static_cast<int>(std::max<std::int64_t>(1, wait));
}

// Ignores `claimed`, unlike the timer, so a caller has to consider that itself.
bool joint_relay_attempt_due(Joint_timer_state const& state, std::int64_t now_ms)
{
    return !state.relay_attempt_active && !state.relay_failed_permanently
        && now_ms >= state.next_relay_attempt_ms && now_ms >= state.relay_not_before_ms;
}

// The order matters: stopped outranks parked, and parked needs none of the later conditions.
bool manual_reconnect_available(Manual_reconnect_state const& state)
{
    if (state.stopped)
        return false;
    if (state.parked)
        return true;
    return state.started && state.joint_recovery_active && !state.established && state.sparse
        && state.handover_before_promoting;
}

} // namespace corvantic_mobile::detail
