/*
 * Exercises the credit accounting of a relay lane and the provisional budget that admits frames by
 * count and by bytes. A lane starts with nothing to spend; recording a request makes it able to
 * take a grant with the same sequence, and spending then draws down bytes and frames together. The
 * order is request, grant, spend, and a later grant sets the allowance afresh.
 */
#include "companion/channels/relay/relay_credit_lane.h"
#include "companion/channels/relay/relay_provisional_budget.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

Relay_credit_frame grant(std::uint32_t sequence, std::uint32_t bytes, std::uint16_t frames)
{
    return Relay_credit_frame { .lane = 2, .request_sequence = sequence, .bytes = bytes,
        .frames = frames };
}

TEST(Relay_credit_lane, starts_empty_and_a_grant_replaces_the_allowance)
{
    Relay_credit_lane lane(Relay_lane::lane_2);
    EXPECT_FALSE(lane.covers(1, 1));
    lane.record_request(1, 100, 1);
    EXPECT_TRUE(lane.has_outstanding_request());
    ASSERT_EQ(lane.accept_grant(grant(1, 1'000, 4)), Relay_grant_result::accepted);
    EXPECT_FALSE(lane.has_outstanding_request());
    EXPECT_TRUE(lane.spend_frame(600));
    // 1,000 - 600 leaves 400, so 401 is refused, and the refusal costs neither bytes nor a frame:
    // 4 - 1 = 3 frames stay.
    EXPECT_FALSE(lane.spend_frame(401));
    EXPECT_EQ(lane.available_bytes(), 400);
    EXPECT_EQ(lane.available_frames(), 3);

    lane.record_request(2, 500, 1);
    ASSERT_EQ(lane.accept_grant(grant(2, 500, 1)), Relay_grant_result::accepted);
    EXPECT_EQ(lane.available_bytes(), 500); // replaced, not 900
    EXPECT_EQ(lane.available_frames(), 1);
}

TEST(Relay_credit_lane, refuses_grants_that_answer_nothing_fall_short_or_overshoot)
{
    struct Case {
        char const* what;
        Relay_credit_frame grant;
    };
    Case const cases[] = {
        { "no request of that sequence", grant(2, 200, 2) },
        { "sequence zero", grant(0, 200, 2) },
        { "fewer bytes", grant(1, 199, 2) },
        { "fewer frames", grant(1, 200, 1) },
        { "more bytes than lane 2 may have", grant(1, 65'537, 2) },
        { "more frames than lane 2 may have", grant(1, 200, 17) },
    };
    for (Case const& c : cases) {
        // A fresh lane for each case keeps one outcome from influencing the next.
        Relay_credit_lane lane(Relay_lane::lane_2);
        lane.record_request(1, 200, 2);
        EXPECT_EQ(lane.accept_grant(c.grant), Relay_grant_result::refused) << c.what;
    }
    Relay_credit_lane lane(Relay_lane::lane_2);
    lane.record_request(1, 200, 2);
    // A grant may exceed the 200 bytes and 2 frames requested, up to and including the lane's
    // maxima.
    EXPECT_EQ(lane.accept_grant(grant(1, 65'536, 16)), Relay_grant_result::accepted);
}

TEST(Relay_credit_lane, the_same_grant_twice_is_a_repetition_but_a_changed_one_is_refused)
{
    Relay_credit_lane lane(Relay_lane::lane_1);
    lane.record_request(5, 70'000, 2);
    ASSERT_EQ(lane.accept_grant({ .lane = 1, .request_sequence = 5, .bytes = 70'000, .frames = 2 }),
        Relay_grant_result::accepted);
    EXPECT_EQ(lane.accept_grant({ .lane = 1, .request_sequence = 5, .bytes = 70'000, .frames = 2 }),
        Relay_grant_result::repetition);
    // 80,000 covers the request and fits lane 1, so size alone cannot explain the refusal.
    EXPECT_EQ(lane.accept_grant({ .lane = 1, .request_sequence = 5, .bytes = 80'000, .frames = 2 }),
        Relay_grant_result::refused);
}

TEST(Relay_provisional_budget, allows_eight_frames_and_a_quarter_mebibyte)
{
    Relay_provisional_budget frames;
    // Eight times 100 bytes is far below the byte limit, so the frame count refuses the ninth.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(frames.admit(100)) << i;
    EXPECT_FALSE(frames.admit(100));

    Relay_provisional_budget bytes;
    EXPECT_TRUE(bytes.admit(262'000));
    EXPECT_TRUE(bytes.admit(144));
    // 262,000 + 144 = 262,144 bytes exhausts the budget after only two frames.
    EXPECT_FALSE(bytes.admit(1));
}

} // namespace
} // namespace corvantic::companion
