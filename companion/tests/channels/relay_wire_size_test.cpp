/*
 * Checks relay_record_wire_size, which gives the bytes, frames and segments a record takes on the
 * wire, in three ways: against a table of worked sizes, against lengths that must give no result,
 * and against packed_wire_size, a plain loop that packs one segment after another. The loop
 * repeats the sizes as literal numbers instead of taking them from the headers, so a changed
 * constant shows up as a mismatch.
 */
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_limits.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/channels/relay/relay_wire_size.h"

#include <gtest/gtest.h>
#include <random>

namespace corvantic::companion {
namespace {

// Packs segments one by one, as a sender does: the reference the closed form must match.
Relay_record_wire_size packed_wire_size(std::int64_t record_length)
{
    // Rounds up to whole segments, and an empty record still takes one. For example, 65,495 bytes
    // give 1 segment and 65,496 give 2.
    std::int64_t const segments = std::max<std::int64_t>(1, (record_length + 65'494) / 65'495);
    Relay_record_wire_size size { .bytes = 0, .frames = 1, .segments = segments };
    std::int64_t frame_length = 12;
    int in_frame = 0;
    for (std::int64_t i = 0; i < segments; ++i) {
        std::int64_t const chunk = std::min<std::int64_t>(record_length - i * 65'495, 65'495);
        std::int64_t const segment_length = 2 + chunk + 40;
        // A full segment is 65,537 bytes, so sixteen of them with the 12 of the frame would be
        // 1,048,604 and too long. Full segments therefore go fifteen to a frame, and a sixteenth
        // fits only when it is shorter.
        if (in_frame == 16 || frame_length + segment_length > 1'048'576) {
            size.bytes += frame_length;
            ++size.frames;
            frame_length = 12;
            in_frame = 0;
        }
        frame_length += segment_length;
        ++in_frame;
    }
    // The loop adds a frame's bytes only when the next one starts, so the last frame is added
    // here; frames began at 1 to match.
    size.bytes += frame_length;
    return size;
}

TEST(Relay_wire_size, records_at_the_bounds)
{
    struct Case {
        std::int64_t record_length;
        Relay_record_wire_size expected;
    };
    // Each size is the record plus 42 per segment and 12 per frame. The last row has 769 segments,
    // fifteen to a frame, hence 52 frames: 50,331,648 + 32,298 + 624 = 50,364,570.
    Case const cases[] = {
        { 0, { 54, 1, 1 } },
        { 1, { 55, 1, 1 } },
        { 65'482, { 65'536, 1, 1 } }, // the largest message that fits lane 2
        { 65'483, { 65'537, 1, 1 } },
        { 65'494, { 65'548, 1, 1 } },
        { 65'495, { 65'549, 1, 1 } },
        { 65'496, { 65'592, 1, 2 } },
        { 15 * 65'495, { 983'067, 1, 15 } },
        { 15 * 65'495 + 65'467, { 1'048'576, 1, 16 } }, // sixteen segments fill one frame exactly
        { 15 * 65'495 + 65'468, { 1'048'589, 2, 16 } },
        { 16 * 65'495, { 1'048'616, 2, 16 } },
        { 50'331'648, { 50'364'570, 52, 769 } },
    };
    for (Case const& c : cases) {
        auto const size = relay_record_wire_size(c.record_length);
        ASSERT_TRUE(size.has_value()) << c.record_length;
        EXPECT_EQ(*size, c.expected) << c.record_length;
    }
    // Ties the constants together: the limit of lane 1 has to equal the wire size of one largest
    // record, so changing one of them means changing the others.
    EXPECT_EQ(
        relay_record_wire_size(relay_maximum_record_bytes)->bytes, relay_maximum_record_wire_bytes);
    EXPECT_EQ(relay_maximum_record_wire_bytes, relay_lane_1_maximum_bytes);
}

TEST(Relay_wire_size, lengths_outside_a_record_have_none)
{
    // One step outside the range on either side, then the extremes, where rounding up before
    // checking the range would overflow.
    EXPECT_FALSE(relay_record_wire_size(-1).has_value());
    EXPECT_FALSE(relay_record_wire_size(50'331'649).has_value());
    EXPECT_FALSE(relay_record_wire_size(std::numeric_limits<std::int64_t>::max()).has_value());
    EXPECT_FALSE(relay_record_wire_size(std::numeric_limits<std::int64_t>::min()).has_value());
}

TEST(Relay_wire_size, matches_segment_by_segment_packing)
{
    std::vector<std::int64_t> lengths;
    // Around every frame and segment boundary of the first frames, and of the largest record.
    for (std::int64_t segments = 1; segments <= 48; ++segments) {
        // Thirty either way covers both kinds of boundary: a new segment starts just after a
        // multiple of 65,495, and a new frame 27 bytes before one, as at 16 * 65,495 - 27.
        for (std::int64_t delta = -30; delta <= 30; ++delta)
            lengths.push_back(segments * 65'495 + delta);
    }
    for (std::int64_t delta = 0; delta < 200; ++delta)
        lengths.push_back(relay_maximum_record_bytes - delta);
    // The fixed seed repeats the same lengths on a given standard library, so a failure can be
    // reproduced.
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<std::int64_t> any_length(0, relay_maximum_record_bytes);
    for (int i = 0; i < 2000; ++i)
        lengths.push_back(any_length(random));

    for (std::int64_t const length : lengths) {
        if (length < 0 || length > relay_maximum_record_bytes)
            continue;
        auto const size = relay_record_wire_size(length);
        ASSERT_TRUE(size.has_value()) << length;
        ASSERT_EQ(*size, packed_wire_size(length)) << length;
    }
}

} // namespace
} // namespace corvantic::companion
