#pragma once

// The arithmetic of a joint recovery, apart from the transport that runs it: which side a claim
// takes, how a counted failure moves the failure counts, the sparse mode and the next attempt
// times, the jitter of a retry delay, when the recovery's timer wakes and whether a manual
// reconnect is offered. Times are milliseconds of the transport's monotonic clock.
#include <cstdint>
#include <optional>

namespace corvantic_mobile::detail {

enum class Joint_side : std::uint8_t {
    local,
    relay,
};

// The side a claim takes: the local one whenever it is ready, else the relay one when it is.
[[nodiscard]] std::optional<Joint_side> joint_claim_side(bool local_ready, bool relay_ready);

// A uniform 32-bit `draw` spread over [0, max(1, delay_ms / 4)).
[[nodiscard]] int joint_retry_jitter_ms(int delay_ms, std::uint32_t draw);

struct Joint_retry_policy {
    int sparse_retry_after_failures = 3;
    int sparse_retry_interval_ms = 120'000;
    int reconnect_initial_delay_ms = 1'000;
};

struct Joint_failure_counts {
    int local_failures = 0;
    int relay_failures = 0;
    bool sparse = false; // both sides exhausted; once set, a failure never clears it
    std::int64_t next_local_attempt_ms = 0;
    std::int64_t next_relay_attempt_ms = 0;
};

// What the recovery knows besides its counts when a failure is counted.
struct Joint_failure_context {
    bool relay_failed_permanently = false;
    // Whether a local recovery interface is left; asked only while the local side has failed
    // fewer times than the limit.
    bool local_interfaces_available = true;
};

struct Joint_failure_outcome {
    Joint_failure_counts counts;
    int delay_ms = 0; // with its jitter: what the "joint_recovery_retry" diagnostic reports
    bool became_sparse = false;
};

// One counted failure of `side` at `now_ms`. The delay is the sparse interval once sparse or once
// this side reached the limit, else the initial reconnect delay but at least 250 ms; `draw` picks
// its jitter. This side's next attempt is now plus the delay; when the recovery has just become
// sparse, both sides' next attempts are pushed at least that far.
[[nodiscard]] Joint_failure_outcome count_joint_failure(Joint_failure_counts counts,
    Joint_side side, Joint_failure_context const& context, Joint_retry_policy const& policy,
    std::int64_t now_ms, std::uint32_t draw);

// What the recovery's single timer waits for. A deadline of 0 is not timed.
struct Joint_timer_state {
    bool claimed = false;
    bool local_attempt_active = false;
    std::int64_t local_deadline_ms = 0;
    bool relay_attempt_active = false;
    std::int64_t relay_deadline_ms = 0;
    std::int64_t next_local_attempt_ms = 0;
    std::int64_t next_relay_attempt_ms = 0;
    std::int64_t relay_not_before_ms = 0; // a relay authority's Retry-After
    bool relay_failed_permanently = false;
};

// The timer's interval: to the earliest running deadline and, while nothing is claimed, the next
// attempt of each idle side (the relay's not before its Retry-After), at least 1 ms and at most
// the largest 32-bit int; nothing when there is nothing to wait for.
[[nodiscard]] std::optional<int> joint_recovery_timer_interval(
    Joint_timer_state const& state, std::int64_t now_ms);

// Whether an idle relay side may try again at `now_ms`.
[[nodiscard]] bool joint_relay_attempt_due(Joint_timer_state const& state, std::int64_t now_ms);

struct Manual_reconnect_state {
    bool stopped = false;
    bool parked = false;
    bool started = false;
    bool joint_recovery_active = false;
    bool established = false;
    bool sparse = false;
    // No local handover, or one still before its promoting stage.
    bool handover_before_promoting = true;
};

// Offered to a parked connection, and to a sparse joint recovery that is not established while no
// handover is promoting.
[[nodiscard]] bool manual_reconnect_available(Manual_reconnect_state const& state);

} // namespace corvantic_mobile::detail
