/*
 * Rebuilds one record from segments that must arrive in index order. After begin(), a segment goes
 * either through add(), which copies its chunk, or through decrypt_in_place() and then
 * add_in_place(); both ways end in the same checks. A valid record clock marks a record as under
 * assembly. A refused segment does not reset the state, which is left to the caller.
 */
#include "companion/channels/relay/relay_record_reassembly.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_wire_size.h"
#include "companion/noise/noise_cipher_state.h"

#include <cstring>
#include <utility>

namespace corvantic::companion {

void Relay_record_reassembly::begin(Relay_segment_header const& header)
{
    // Replacing the buffer would only release the old bytes, so they are wiped first.
    secure_wipe(m_buffer);
    m_buffer = QByteArray(static_cast<qsizetype>(header.record_length), '\0');
    m_class = static_cast<Relay_record_class>(header.record_class);
    m_expected_index = 0;
    m_segment_sum = 0;
    m_frame_sum = 0;
    m_record_clock.start();
    m_segment_clock.start();
}

Result<Relay_reassembly_progress, Relay_reassembly_error> Relay_record_reassembly::add(
    Relay_segment_header const& header, QByteArrayView chunk, qsizetype segment_length,
    bool ends_frame, qsizetype frame_length, Relay_reassembly_timing const& timing)
{
    return take_segment(header, &chunk, segment_length, ends_frame, frame_length, timing);
}

Result<Relay_reassembly_progress, Relay_reassembly_error> Relay_record_reassembly::add_in_place(
    Relay_segment_header const& header, qsizetype segment_length, bool ends_frame,
    qsizetype frame_length, Relay_reassembly_timing const& timing)
{
    return take_segment(header, nullptr, segment_length, ends_frame, frame_length, timing);
}

Relay_placed_decryption Relay_record_reassembly::decrypt_in_place(
    Noise_cipher_state& cipher, QByteArrayView segment, Relay_segment_header& header)
{
    qsizetype const plaintext_length = segment.size() - Noise_cipher_state::tag_bytes;
    // A first segment has no chunk before it to take its header: with index 0 the position below
    // would be negative.
    if (!m_record_clock.isValid() || m_expected_index == 0
        || plaintext_length < relay_segment_header_bytes)
        return Relay_placed_decryption::not_placed;
    // Where the header goes when the chunk lands at its offset: within the chunk before it.
    qsizetype const at =
        qsizetype { m_expected_index } * relay_maximum_chunk_bytes - relay_segment_header_bytes;
    // Also refuses a position beyond the buffer, since the right side is then negative. The cipher
    // has not been used yet, so the caller can still decrypt this segment by the copying path.
    if (plaintext_length > m_buffer.size() - at)
        return Relay_placed_decryption::not_placed;
    auto* const place = reinterpret_cast<unsigned char*>(m_buffer.data() + at);
    Secure_array<relay_segment_header_bytes> covered;
    // These bytes are the end of the previous chunk, and decryption is about to write the header
    // over them.
    std::memcpy(covered.data(), place, relay_segment_header_bytes);
    bool const decrypted =
        cipher.decrypt_into({ reinterpret_cast<unsigned char const*>(segment.data()),
                                static_cast<std::size_t>(segment.size()) },
            { place, static_cast<std::size_t>(plaintext_length) });
    // The header must be read before the covered bytes return to the same place. On failure
    // `header` is left untouched.
    if (decrypted)
        header = read_relay_segment_header(std::span<char const, relay_segment_header_bytes>(
            reinterpret_cast<char const*>(place), relay_segment_header_bytes));
    // Runs after a failed decryption as well, so the previous chunk is whole either way.
    std::memcpy(place, covered.data(), relay_segment_header_bytes);
    return decrypted ? Relay_placed_decryption::decrypted : Relay_placed_decryption::failed;
}

// A null `chunk` means the bytes already stand in the buffer; checks and counting are the same.
Result<Relay_reassembly_progress, Relay_reassembly_error> Relay_record_reassembly::take_segment(
    Relay_segment_header const& header, QByteArrayView const* chunk, qsizetype segment_length,
    bool ends_frame, qsizetype frame_length, Relay_reassembly_timing const& timing)
{
    // A repeated or skipped index fails here, as does a segment whose record length or class
    // differs from what begin() stored.
    bool const same_record = m_record_clock.isValid()
        && header.record_length == static_cast<std::uint64_t>(m_buffer.size())
        && header.record_class == static_cast<std::uint8_t>(m_class)
        && header.segment_index == m_expected_index;
    // Reaching a timeout counts as exceeding it, so a record timeout of 0 refuses every segment.
    if (!same_record || m_record_clock.elapsed() >= timing.record_timeout_ms
        || (header.segment_index > 0 && m_segment_clock.elapsed() >= timing.inactivity_timeout_ms))
        return Relay_reassembly_error::invalid_record;

    m_segment_sum += segment_length;
    // A frame counts once, at its last segment: three segments sharing a frame add its length one
    // time, not three.
    if (ends_frame)
        m_frame_sum += frame_length;
    if (m_segment_sum > relay_maximum_record_segment_bytes
        || m_frame_sum > relay_maximum_record_wire_bytes)
        return Relay_reassembly_error::record_limit;

    // Every chunk before this one is taken to have the maximum size, so the index alone gives the
    // offset. The header's consistency keeps the copy within the buffer.
    if (chunk)
        std::memcpy(
            m_buffer.data() + qsizetype { header.segment_index } * relay_maximum_chunk_bytes,
            chunk->data(), static_cast<std::size_t>(chunk->size()));
    ++m_expected_index;
    m_segment_clock.start();
    // The index has already moved on: in a record of three segments, index 2 makes it 3 and
    // completes the record.
    return m_expected_index == header.segment_count ? Relay_reassembly_progress::complete
                                                    : Relay_reassembly_progress::incomplete;
}

// Does not check that the record is whole, so call it only after `complete`. The caller takes over
// the bytes and their wiping.
QByteArray Relay_record_reassembly::take_record()
{
    QByteArray record = std::exchange(m_buffer, QByteArray());
    m_expected_index = 0;
    m_record_clock.invalidate();
    return record;
}

void Relay_record_reassembly::clear() noexcept
{
    secure_wipe(m_buffer);
    m_expected_index = 0;
    m_record_clock.invalidate();
}

} // namespace corvantic::companion
