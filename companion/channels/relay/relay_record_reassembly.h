#pragma once

#include "companion/base/result.h"
#include "companion/channels/relay/relay_records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>

#include <cstdint>

namespace corvantic::companion {

class Noise_cipher_state;

enum class Relay_reassembly_progress : std::uint8_t {
    incomplete, // the segment was taken; more are due
    complete, // the record is whole: take_record()
};

enum class Relay_reassembly_error : std::uint8_t {
    none = 0,
    invalid_record,
    record_limit, // the record's segments or frames came to more than its largest wire size
};

// How a segment went that decrypt_in_place was given.
enum class Relay_placed_decryption : std::uint8_t {
    not_placed, // it cannot continue the record where it would go; nothing was done
    failed, // it did not decrypt
    decrypted, // its chunk is in place and its header read
};

struct Relay_reassembly_timing {
    std::int64_t record_timeout_ms = 0; // the whole record
    std::int64_t inactivity_timeout_ms = 0; // between two segments
};

// The one record under assembly. Its full length is known from the first segment, so the
// buffer is allocated once; it is zero-filled whenever it is released.
class Relay_record_reassembly {
public:
    Relay_record_reassembly() = default;
    Relay_record_reassembly(Relay_record_reassembly const&) = delete;
    Relay_record_reassembly& operator=(Relay_record_reassembly const&) = delete;
    ~Relay_record_reassembly() { clear(); }

    [[nodiscard]] std::uint16_t expected_index() const noexcept { return m_expected_index; }
    [[nodiscard]] Relay_record_class record_class() const noexcept { return m_class; }

    // Starts a new record at a segment of index 0; any record left unfinished is dropped.
    void begin(Relay_segment_header const& header);
    // `header` is consistent (is_consistent_relay_segment) and `chunk` its chunk;
    // `frame_length` counts only when the segment ends its frame.
    [[nodiscard]] Result<Relay_reassembly_progress, Relay_reassembly_error> add(
        Relay_segment_header const& header, QByteArrayView chunk, qsizetype segment_length,
        bool ends_frame, qsizetype frame_length, Relay_reassembly_timing const& timing);
    // Decrypts the next segment of the record under assembly straight into the place its chunk
    // belongs, so that its plaintext is never copied: the segment header lands on the last bytes
    // of the chunk before, which are kept aside meanwhile and put back. A first segment, or one
    // with more plaintext than the record has room for there, is not placed; the caller decrypts
    // a copy of it and hands the chunk to add().
    [[nodiscard]] Relay_placed_decryption decrypt_in_place(
        Noise_cipher_state& cipher, QByteArrayView segment, Relay_segment_header& header);
    // add() for a segment decrypt_in_place() placed: the same checks, and nothing to copy.
    [[nodiscard]] Result<Relay_reassembly_progress, Relay_reassembly_error> add_in_place(
        Relay_segment_header const& header, qsizetype segment_length, bool ends_frame,
        qsizetype frame_length, Relay_reassembly_timing const& timing);
    // The complete record; the reassembly is empty afterwards.
    [[nodiscard]] QByteArray take_record();
    void clear() noexcept;

private:
    [[nodiscard]] Result<Relay_reassembly_progress, Relay_reassembly_error> take_segment(
        Relay_segment_header const& header, QByteArrayView const* chunk, qsizetype segment_length,
        bool ends_frame, qsizetype frame_length, Relay_reassembly_timing const& timing);

    QByteArray m_buffer;
    Relay_record_class m_class = Relay_record_class::application;
    std::uint16_t m_expected_index = 0;
    std::int64_t m_segment_sum = 0;
    std::int64_t m_frame_sum = 0;
    QElapsedTimer m_record_clock;
    QElapsedTimer m_segment_clock;
};

} // namespace corvantic::companion
