#include "companion/channels/relay/relay_record_reassembly.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_wire_size.h"

#include <cstring>
#include <utility>

namespace corvantic::companion {

void Relay_record_reassembly::begin(Relay_segment_header const& header)
{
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
    bool const same_record = m_record_clock.isValid()
        && header.record_length == static_cast<std::uint64_t>(m_buffer.size())
        && header.record_class == static_cast<std::uint8_t>(m_class)
        && header.segment_index == m_expected_index;
    if (!same_record || m_record_clock.elapsed() >= timing.record_timeout_ms
        || (header.segment_index > 0 && m_segment_clock.elapsed() >= timing.inactivity_timeout_ms))
        return Relay_reassembly_error::invalid_record;

    m_segment_sum += segment_length;
    if (ends_frame)
        m_frame_sum += frame_length;
    if (m_segment_sum > relay_maximum_record_segment_bytes
        || m_frame_sum > relay_maximum_record_wire_bytes)
        return Relay_reassembly_error::record_limit;

    std::memcpy(m_buffer.data() + qsizetype { header.segment_index } * relay_maximum_chunk_bytes,
        chunk.data(), static_cast<std::size_t>(chunk.size()));
    ++m_expected_index;
    m_segment_clock.start();
    return m_expected_index == header.segment_count ? Relay_reassembly_progress::complete
                                                    : Relay_reassembly_progress::incomplete;
}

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
