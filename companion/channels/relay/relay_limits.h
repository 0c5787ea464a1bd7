#pragma once

#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_wire_size.h"

#include <cstdint>

// What a relay channel may be granted per lane and may leave in its socket's write buffer.

namespace corvantic::companion {

// Lane 1 takes any record, so it may be granted the largest record's wire size; lane 2 carries
// handshake messages, control records and small messages.
inline constexpr std::int64_t relay_lane_1_maximum_bytes = relay_maximum_record_wire_bytes;
inline constexpr std::uint16_t relay_lane_1_maximum_frames = 128;
inline constexpr std::int64_t relay_lane_2_maximum_bytes = 65'536;
inline constexpr std::uint16_t relay_lane_2_maximum_frames = 16;

static_assert(relay_lane_1_maximum_bytes == 50'364'570);

[[nodiscard]] constexpr std::int64_t relay_lane_maximum_bytes(Relay_lane lane) noexcept
{
    return lane == Relay_lane::lane_1 ? relay_lane_1_maximum_bytes : relay_lane_2_maximum_bytes;
}

[[nodiscard]] constexpr std::uint16_t relay_lane_maximum_frames(Relay_lane lane) noexcept
{
    return lane == Relay_lane::lane_1 ? relay_lane_1_maximum_frames : relay_lane_2_maximum_frames;
}

// Room a record must find in the socket's write buffer before its first frame: the largest
// record's wire size. A frame joins the buffer while the two stay within both lanes' maxima.
inline constexpr std::int64_t relay_record_write_room_bytes = relay_maximum_record_wire_bytes;
inline constexpr std::int64_t relay_frame_write_room_bytes =
    relay_lane_1_maximum_bytes + relay_lane_2_maximum_bytes;

static_assert(relay_record_write_room_bytes == 50'364'570);
static_assert(relay_frame_write_room_bytes == 50'430'106);

} // namespace corvantic::companion
