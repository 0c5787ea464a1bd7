#include "companion/channels/relay/relay_wire_size.h"

namespace corvantic::companion {

std::optional<Relay_record_wire_size> relay_record_wire_size(std::int64_t record_length) noexcept
{
    std::int64_t const segments = relay_record_segment_count(record_length);
    if (segments == 0)
        return std::nullopt;

    // Every segment but the last is full, so frames fill with full segments in order; the last
    // segment then joins the open frame when it fits there.
    std::int64_t const full_segments = segments - 1;
    std::int64_t const last_segment_length =
        relay_chunk_length(record_length, segments - 1) + relay_segment_overhead_bytes;
    std::int64_t frames = 1;
    std::int64_t in_open_frame = 0;
    if (full_segments > 0) {
        frames =
            (full_segments + relay_full_segments_per_frame - 1) / relay_full_segments_per_frame;
        in_open_frame = full_segments - (frames - 1) * relay_full_segments_per_frame;
    }
    std::int64_t const open_frame_length =
        relay_frame_header_bytes + in_open_frame * relay_full_segment_wire_bytes;
    if (!relay_frame_has_room(
            open_frame_length, static_cast<std::uint16_t>(in_open_frame), last_segment_length))
        ++frames;

    std::int64_t const bytes = frames * relay_frame_header_bytes
        + full_segments * relay_full_segment_wire_bytes + relay_segment_length_bytes
        + last_segment_length;
    return Relay_record_wire_size { .bytes = bytes, .frames = frames, .segments = segments };
}

} // namespace corvantic::companion
