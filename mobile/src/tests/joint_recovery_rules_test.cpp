// The arithmetic of a joint recovery: claims, failure counts and sparse mode, retry delays with
// their jitter, the timer's wake-up and the manual reconnect offer.
#include "mobile/src/detail/joint_recovery_rules.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <limits>

namespace corvantic_mobile::detail {
namespace {

// Pins down the pure functions behind a joint recovery, in which a local and a relay side try to
// reconnect at once. Time and random draw are passed in as plain numbers, so a row of a table
// fully determines its result and no test has to sleep. Failure counting yields the next attempt
// times, and the timer and due checks take such times as input. The two draws here are the ends of
// the generator's 32-bit range and give the smallest and the largest jitter.
constexpr std::uint32_t lowest_draw = 0;
constexpr std::uint32_t highest_draw = std::numeric_limits<std::uint32_t>::max();

// The four rows are the whole truth table. Only the last one shows the preference: with both sides
// ready, the relay loses.
TEST(Joint_recovery_rules, a_claim_takes_the_local_side_whenever_it_is_ready)
{
    struct Case {
        bool local_ready;
        bool relay_ready;
        std::optional<Joint_side> claimed;
    };
    Case const cases[] = {
        { false, false, std::nullopt },
        { true, false, Joint_side::local },
        { false, true, Joint_side::relay },
        { true, true, Joint_side::local },
    };
    for (Case const& c : cases)
        EXPECT_EQ(joint_claim_side(c.local_ready, c.relay_ready), c.claimed)
            << c.local_ready << ' ' << c.relay_ready;
}

// The jitter is the draw scaled onto a span of a quarter of the delay, rounded down. For 250 ms
// the span is 62, so the highest draw gives 61 and the middle one 31. A remainder would not do: it
// would give 3 and 2 for those same draws.
TEST(Joint_recovery_rules, the_jitter_stays_below_a_quarter_of_the_delay)
{
    struct Case {
        int delay_ms;
        std::uint32_t draw;
        int jitter_ms;
    };
    Case const cases[] = {
        { 250, lowest_draw, 0 },
        { 250, highest_draw, 61 },
        { 250, 0x8000'0000u, 31 },
        { 2'000, highest_draw, 499 },
        { 3, highest_draw, 0 }, // a span of at least 1 ms: only 0
        { 0, highest_draw, 0 },
    };
    for (Case const& c : cases)
        EXPECT_EQ(joint_retry_jitter_ms(c.delay_ms, c.draw), c.jitter_ms)
            << c.delay_ms << ' ' << c.draw;
    // Real draws check the bounds only, as their exact results are not predictable: a quarter of
    // 120,000 is 30,000, which is itself excluded.
    for (int i = 0; i < 1'000; ++i) {
        int const jitter = joint_retry_jitter_ms(120'000, QRandomGenerator::global()->generate());
        EXPECT_GE(jitter, 0);
        EXPECT_LT(jitter, 30'000);
    }
}

// The policy of the joint tests: sparse after 3 failures, a sparse interval of 2 s.
Joint_retry_policy const policy { 3, 2'000, 100 };
// An arbitrary instant, well above zero so that rows can lie before it, and so that a deadline of
// 0 stays distinct from a real one.
constexpr std::int64_t now = 50'000;

// Sparse mode needs both sides exhausted. A side counts as exhausted after three failures under
// this policy, or at once when its context rules it out: no local interface left, or a relay that
// failed for good. The outcome also tells entering sparse mode apart from already being in it.
TEST(Joint_recovery_rules, failures_become_sparse_only_when_both_sides_are_exhausted)
{
    struct Case {
        char const* name;
        Joint_failure_counts before;
        Joint_side side;
        Joint_failure_context context;
        int local_failures;
        int relay_failures;
        bool sparse;
        bool became_sparse;
        int base_delay_ms; // before jitter
    };
    // The counts before are listed as local failures, relay failures, sparse, next local attempt
    // and next relay attempt. With { 1, 2 } a relay failure makes { 1, 3 }: the relay is
    // exhausted, the local side is not, so the recovery stays out of sparse mode although the
    // delay is already 2,000 ms.
    Case const cases[] = {
        { "a first failure waits the initial delay, at least 250 ms", {}, Joint_side::local, {}, 1,
            0, false, false, 250 },
        { "the relay's third failure alone is not sparse", { 1, 2, false, 0, 0 }, Joint_side::relay,
            {}, 1, 3, false, false, 2'000 },
        { "the local third failure after the relay's makes it sparse", { 2, 3, false, 0, 0 },
            Joint_side::local, {}, 3, 3, true, true, 2'000 },
        { "no local interface left exhausts the local side at once", { 0, 2, false, 0, 0 },
            Joint_side::relay, { false, false }, 0, 3, true, true, 2'000 },
        { "a relay failed for good exhausts the relay side at once", { 2, 0, false, 0, 0 },
            Joint_side::local, { true, true }, 3, 0, true, true, 2'000 },
        { "a relay failed for good and local failures left is not sparse", { 0, 0, false, 0, 0 },
            Joint_side::local, { true, true }, 1, 0, false, false, 250 },
        { "sparse stays sparse and waits the sparse interval", { 0, 0, true, 0, 0 },
            Joint_side::local, {}, 1, 0, true, false, 2'000 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both ends of the draw range must give the same counts and flags; the draw may move the
        // delay and nothing else.
        for (std::uint32_t const draw : { lowest_draw, highest_draw }) {
            Joint_failure_outcome const outcome =
                count_joint_failure(c.before, c.side, c.context, policy, now, draw);
            EXPECT_EQ(outcome.counts.local_failures, c.local_failures);
            EXPECT_EQ(outcome.counts.relay_failures, c.relay_failures);
            EXPECT_EQ(outcome.counts.sparse, c.sparse);
            EXPECT_EQ(outcome.became_sparse, c.became_sparse);
            EXPECT_GE(outcome.delay_ms, c.base_delay_ms);
            // The bound is open and matches the jitter's span: a base of 250 ms allows 250 to 311,
            // a base of 2,000 ms allows 2,000 to 2,499.
            EXPECT_LT(outcome.delay_ms, c.base_delay_ms + std::max(1, c.base_delay_ms / 4));
            // Only the side that failed is compared here; what happens to the other side's time is
            // the next test's subject.
            std::int64_t const next = c.side == Joint_side::local
                ? outcome.counts.next_local_attempt_ms
                : outcome.counts.next_relay_attempt_ms;
            EXPECT_EQ(next, now + outcome.delay_ms);
        }
    }
    // The policy's third value is the initial delay. The shared policy has 100 there, which the
    // 250 ms floor lifts in the first row above; 1,500 is over the floor, and the lowest draw adds
    // nothing.
    Joint_failure_outcome const initial =
        count_joint_failure({}, Joint_side::relay, {}, { 3, 2'000, 1'500 }, now, lowest_draw);
    EXPECT_EQ(initial.delay_ms, 1'500) << "an initial delay above 250 ms is kept";
}

// Without the push, a side whose next attempt was already due would try again at once and defeat
// the sparse interval.
TEST(Joint_recovery_rules, becoming_sparse_pushes_both_next_attempts_ahead)
{
    // The relay was due already: it waits at least the sparse delay as well.
    Joint_failure_counts const before { 2, 3, false, now + 100'000, now - 10 };
    // The local side's old time, 100 s ahead, is replaced by the new delay even though that is
    // earlier. A failure sets its own side's time outright.
    Joint_failure_outcome const outcome =
        count_joint_failure(before, Joint_side::local, {}, policy, now, highest_draw);
    ASSERT_TRUE(outcome.became_sparse);
    EXPECT_EQ(outcome.counts.next_local_attempt_ms, now + outcome.delay_ms);
    EXPECT_EQ(outcome.counts.next_relay_attempt_ms, now + outcome.delay_ms);

    // For the other side the later of the two times wins: 100 s ahead beats the sparse delay of
    // about 2 s.
    Joint_failure_counts const later_relay { 2, 3, false, 0, now + 100'000 };
    Joint_failure_outcome const kept =
        count_joint_failure(later_relay, Joint_side::local, {}, policy, now, lowest_draw);
    EXPECT_EQ(kept.counts.next_relay_attempt_ms, now + 100'000) << "pushed ahead, never back";

    // Without becoming sparse the other side's time is left alone.
    Joint_failure_outcome const alone =
        count_joint_failure({ 0, 0, false, 7, 9 }, Joint_side::local, {}, policy, now, lowest_draw);
    // The 9 lies long before now and is still left as it is, because a single failure out of
    // sparse mode does not concern the relay.
    EXPECT_EQ(alone.counts.next_relay_attempt_ms, 9);
}

// The interval is the shortest wait among the deadlines of running sides and the next attempts of
// idle ones. A deadline of 0 means the side runs untimed, and no value at all means that the timer
// has nothing to do.
TEST(Joint_recovery_rules, the_timer_wakes_at_the_earliest_thing_it_waits_for)
{
    // The interval is an int while times are 64-bit. The last row is 10,000,000,000 ms ahead, far
    // more than the 2,147,483,647 that fit, so a plain narrowing would give a wrong interval.
    constexpr int largest = std::numeric_limits<std::int32_t>::max();
    struct Case {
        char const* name;
        Joint_timer_state state;
        std::optional<int> interval;
    };
    // Fields: claimed, local active, local deadline, relay active, relay deadline, next local,
    // next relay, relay not before, relay failed for good.
    Case const cases[] = {
        { "both sides running untimed, nothing to wait for",
            { false, true, 0, true, 0, now + 10, now + 10, 0, false }, std::nullopt },
        { "the local deadline comes first",
            { false, true, now + 300, true, now + 900, 0, 0, 0, false }, 300 },
        { "the relay deadline comes first",
            { false, true, now + 300, true, now + 100, 0, 0, 0, false }, 100 },
        { "an idle side's next attempt",
            { false, true, now + 3'000, false, 0, 0, now + 2'000, 0, false }, 2'000 },
        { "Retry-After holds the relay back past its next attempt",
            { false, true, 0, false, 0, now + 90'000, now + 10, now + 5'000, false }, 5'000 },
        { "a relay failed for good is not waited for",
            { false, true, 0, false, 0, 0, now + 10, 0, true }, std::nullopt },
        { "once claimed, only the running deadlines count",
            { true, true, now + 700, false, 0, now + 10, now + 10, 0, false }, 700 },
        { "what is already due wakes after 1 ms",
            { false, false, 0, false, 0, now - 5'000, now - 1, 0, false }, 1 },
        { "a far wake-up is capped at the largest 32-bit int",
            { false, false, 0, true, 0, now + 10'000'000'000, 0, 0, false }, largest },
    };
    // In the Retry-After row the relay waits for the later of 10 and 5,000 ms, and the local
    // side's next attempt is ignored because that side is running. In the claimed row the 10 ms
    // attempts drop out and the 700 ms deadline remains.
    for (Case const& c : cases)
        EXPECT_EQ(joint_recovery_timer_interval(c.state, now), c.interval) << c.name;
}

TEST(Joint_recovery_rules, the_relay_is_due_only_after_its_next_attempt_and_its_retry_after)
{
    struct Case {
        char const* name;
        Joint_timer_state state;
        bool due;
    };
    // The first row sets both times to exactly now, so the comparison has to be inclusive; the
    // next two move one of them a single millisecond ahead.
    Case const cases[] = {
        { "both times passed", { false, false, 0, false, 0, 0, now, now, false }, true },
        { "its next attempt ahead", { false, false, 0, false, 0, 0, now + 1, 0, false }, false },
        { "Retry-After ahead", { false, false, 0, false, 0, 0, 0, now + 1, false }, false },
        { "an attempt running", { false, false, 0, true, 0, 0, 0, 0, false }, false },
        { "failed for good", { false, false, 0, false, 0, 0, 0, 0, true }, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(joint_relay_attempt_due(c.state, now), c.due) << c.name;
}

// Being stopped overrules everything, and being parked suffices even when nothing was started.
// Otherwise all the conditions of a sparse recovery must hold together: each of the last five rows
// changes exactly one field of the sparse row and loses the offer.
TEST(Joint_recovery_rules, a_manual_reconnect_is_offered_when_parked_or_sparse)
{
    struct Case {
        char const* name;
        Manual_reconnect_state state;
        bool offered;
    };
    // Fields: stopped, parked, started, joint active, established, sparse, handover before
    // promoting.
    Case const cases[] = {
        { "parked", { false, true, false, false, false, false, true }, true },
        { "parked but stopped", { true, true, true, true, false, true, true }, false },
        { "a sparse joint recovery", { false, false, true, true, false, true, true }, true },
        { "not yet sparse", { false, false, true, true, false, false, true }, false },
        { "established", { false, false, true, true, true, true, true }, false },
        { "a handover promoting", { false, false, true, true, false, true, false }, false },
        { "no joint recovery", { false, false, true, false, false, true, true }, false },
        { "not started", { false, false, false, true, false, true, true }, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(manual_reconnect_available(c.state), c.offered) << c.name;
}

} // namespace
} // namespace corvantic_mobile::detail
