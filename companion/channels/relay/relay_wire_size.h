#pragma once

#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_records.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvantic::companion {

// What one record occupies on the wire once cut into segments and packed into carrier frames.
// Credit requests ask for exactly this, and write-buffer checks reserve it.
struct Relay_record_wire_size {
    std::int64_t bytes = 0;
    std::int64_t frames = 0;
    std::int64_t segments = 0;

    friend bool operator==(Relay_record_wire_size const&, Relay_record_wire_size const&) = default;
};

// Empty for a length below 0 or above 50,331,648.
[[nodiscard]] std::optional<Relay_record_wire_size> relay_record_wire_size(
    std::int64_t record_length) noexcept;

// A full segment in its frame: length prefix, then chunk, header and tag.
inline constexpr std::int64_t relay_full_segment_wire_bytes =
    relay_segment_length_bytes + relay_maximum_segment_bytes;
// Full segments fill a frame up to its length or its segment count, whichever comes first.
inline constexpr std::int64_t relay_full_segments_per_frame =
    std::min<std::int64_t>(relay_maximum_segments_per_frame,
        (relay_maximum_frame_bytes - relay_frame_header_bytes) / relay_full_segment_wire_bytes);

// The largest record: every segment full but the last, which still fits the last frame.
inline constexpr std::int64_t relay_maximum_record_segments =
    (relay_maximum_record_bytes + relay_maximum_chunk_bytes - 1) / relay_maximum_chunk_bytes;
inline constexpr std::int64_t relay_maximum_record_frames =
    (relay_maximum_record_segments + relay_full_segments_per_frame - 1)
    / relay_full_segments_per_frame;
// Its segments as they stand in their frames, without their length prefixes.
inline constexpr std::int64_t relay_maximum_record_segment_bytes =
    relay_maximum_record_bytes + relay_maximum_record_segments * relay_segment_overhead_bytes;
// Its wire size: the most one record can ask of lane 1.
inline constexpr std::int64_t relay_maximum_record_wire_bytes = relay_maximum_record_segment_bytes
    + relay_maximum_record_segments * relay_segment_length_bytes
    + relay_maximum_record_frames * relay_frame_header_bytes;

static_assert(relay_full_segments_per_frame == 15);
static_assert(relay_maximum_record_segments == 769);
static_assert(relay_maximum_record_frames == 52);
static_assert(relay_maximum_record_segment_bytes == 50'362'408);
static_assert(relay_maximum_record_wire_bytes == 50'364'570);

} // namespace corvantic::companion
