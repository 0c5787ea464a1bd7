#include "companion/channels/relay/relay_record_writer.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/noise/noise_cipher_state.h"

#include <algorithm>
#include <cstring>

namespace corvantic::companion {

namespace {

// Makes `frame` an empty frame (its header reserved) with room for `capacity` bytes. A frame the
// sink has let go of (it sent a copy on) is used again, so that a record needs one buffer at
// most, and none when its sender kept the buffer of an earlier one large enough.
void start_frame(QByteArray& frame, qsizetype capacity)
{
    if (!frame.isDetached())
        frame = QByteArray();
    frame.reserve(capacity);
    frame.resize(relay_frame_header_bytes, '\0');
    std::memset(frame.data(), 0, relay_frame_header_bytes);
}

// The frame length this record still needs, capped at one frame.
qsizetype frame_capacity(qsizetype remaining_bytes, std::int64_t remaining_segments)
{
    qsizetype const wanted = relay_frame_header_bytes + remaining_bytes
        + remaining_segments * (relay_segment_length_bytes + relay_segment_overhead_bytes);
    return std::min<qsizetype>(wanted, relay_maximum_frame_bytes);
}

// Appends segment `index` to `frame` and encrypts it where it lies.
bool append_segment(QByteArray& frame, Noise_cipher_state& cipher,
    Relay_segment_header const& header, QByteArrayView chunk)
{
    qsizetype const segment_length = relay_segment_overhead_bytes + chunk.size();
    append_relay_segment_length(frame, static_cast<std::uint16_t>(segment_length));
    qsizetype const offset = frame.size();
    frame.resize(offset + segment_length);
    char* const segment = frame.data() + offset;
    write_relay_segment_header(
        std::span<char, relay_segment_header_bytes>(segment, relay_segment_header_bytes), header);
    std::memcpy(
        segment + relay_segment_header_bytes, chunk.data(), static_cast<std::size_t>(chunk.size()));
    std::span<unsigned char> const bytes(
        reinterpret_cast<unsigned char*>(segment), static_cast<std::size_t>(segment_length));
    if (cipher.encrypt_with_ad({}, bytes))
        return true;
    secure_wipe(segment, static_cast<std::size_t>(segment_length));
    return false;
}

} // namespace

Result<void, Relay_record_write_error> write_relay_record(Noise_cipher_state& cipher,
    Relay_record_class record_class, std::uint64_t record_sequence, QByteArrayView record,
    Relay_frame_sink const& send_frame)
{
    QByteArray frame;
    return write_relay_record(cipher, record_class, record_sequence, record, frame, send_frame);
}

Result<void, Relay_record_write_error> write_relay_record(Noise_cipher_state& cipher,
    Relay_record_class record_class, std::uint64_t record_sequence, QByteArrayView record,
    QByteArray& frame, Relay_frame_sink const& send_frame)
{
    std::int64_t const segments = relay_record_segment_count(record.size());
    if (segments == 0 || record_sequence == relay_reserved_record_sequence || !cipher.has_key())
        return Relay_record_write_error::invalid_record;

    start_frame(frame, frame_capacity(record.size(), segments));
    std::uint16_t in_frame = 0;
    for (std::int64_t index = 0; index < segments; ++index) {
        auto const header =
            relay_segment_header_for(record_class, record_sequence, index, record.size());
        QByteArrayView const chunk =
            record.sliced(index * relay_maximum_chunk_bytes, header->chunk_length);
        qsizetype const segment_length = relay_segment_overhead_bytes + chunk.size();
        if (!relay_frame_has_room(frame.size(), in_frame, segment_length)) {
            if (!send_frame(frame, in_frame))
                return Relay_record_write_error::frame_refused;
            qsizetype const remaining = record.size() - index * relay_maximum_chunk_bytes;
            start_frame(frame, frame_capacity(remaining, segments - index));
            in_frame = 0;
        }
        if (!append_segment(frame, cipher, *header, chunk))
            return Relay_record_write_error::encryption_failed;
        ++in_frame;
    }
    if (!send_frame(frame, in_frame))
        return Relay_record_write_error::frame_refused;
    return {};
}

} // namespace corvantic::companion
