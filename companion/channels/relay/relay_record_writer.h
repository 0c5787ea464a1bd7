#pragma once

#include "companion/base/result.h"
#include "companion/channels/relay/relay_records.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>

namespace corvantic::companion {

class Noise_cipher_state;

enum class Relay_record_write_error : std::uint8_t {
    none = 0,
    invalid_record, // too long, or the sequence is the reserved value
    encryption_failed,
    frame_refused, // the frame sink said no
};

// Takes one complete carrier frame: the header's 12 bytes are reserved, not yet filled, and
// `segment_count` segments follow. Returns false to stop the record. A sink may keep the frame
// (move it away); one that leaves it behind has its buffer used for the next frame.
using Relay_frame_sink = std::function<bool(QByteArray& frame, std::uint16_t segment_count)>;

// Cuts a record into segments, encrypts each with `cipher` and packs them into carrier frames
// the way relay_record_wire_size counts them. Plaintext only ever exists inside the frame being
// built and is encrypted there; a segment that fails to encrypt is zero-filled.
[[nodiscard]] Result<void, Relay_record_write_error> write_relay_record(Noise_cipher_state& cipher,
    Relay_record_class record_class, std::uint64_t record_sequence, QByteArrayView record,
    Relay_frame_sink const& send_frame);
// The same, with the frames built in `frame`. A sender that keeps it from one record to the next
// spares each record the allocation (and the fresh pages) of its frame; between records it holds
// only ciphertext.
[[nodiscard]] Result<void, Relay_record_write_error> write_relay_record(Noise_cipher_state& cipher,
    Relay_record_class record_class, std::uint64_t record_sequence, QByteArrayView record,
    QByteArray& frame, Relay_frame_sink const& send_frame);

} // namespace corvantic::companion
