/*
 * Holds outgoing records in two first-in, first-out queues that share one byte total and one
 * record limit. A sender asks has_room_for() before push(), then looks with front() and removes
 * with take_front(). Each step that adds or removes a record must adjust m_total_bytes with it.
 */
#include "companion/channels/relay/relay_record_queues.h"

#include "companion/base/secure_bytes.h"

#include <utility>

namespace corvantic::companion {

// A record that brings the total to exactly the byte limit still fits. push() does not repeat this
// check.
bool Relay_record_queues::has_room_for(qsizetype record_length) const noexcept
{
    auto const records = static_cast<qsizetype>(m_priority.size() + m_normal.size());
    return m_total_bytes + record_length <= maximum_bytes && records < maximum_records;
}

void Relay_record_queues::push(Relay_record_class record_class, Relay_lane lane,
    QByteArray const& bytes, bool priority, bool barrier)
{
    // A deep copy, so that zero-filling it later cannot touch the caller's bytes.
    Relay_queued_record record { record_class, lane, QByteArray(bytes.constData(), bytes.size()),
        barrier };
    (priority ? m_priority : m_normal).push_back(std::move(record));
    m_total_bytes += bytes.size();
}

// The pointer is good only until that record is taken or the queues are cleared.
Relay_queued_record const* Relay_record_queues::front(bool normal_held) const noexcept
{
    if (!m_priority.empty())
        return &m_priority.front();
    if (!m_normal.empty() && !normal_held)
        return &m_normal.front();
    return nullptr;
}

// Needs a non-empty queue and knows nothing of a held normal queue. The bytes move out unwiped, so
// zero-filling them falls to the caller.
Relay_queued_record Relay_record_queues::take_front()
{
    auto& queue = !m_priority.empty() ? m_priority : m_normal;
    Relay_queued_record record = std::move(queue.front());
    queue.pop_front();
    m_total_bytes -= record.bytes.size();
    return record;
}

std::optional<Relay_queued_record> Relay_record_queues::take_last_priority()
{
    if (m_priority.empty())
        return std::nullopt;
    Relay_queued_record record = std::move(m_priority.back());
    m_priority.pop_back();
    m_total_bytes -= record.bytes.size();
    return record;
}

void Relay_record_queues::clear() noexcept
{
    for (auto* queue : { &m_priority, &m_normal }) {
        for (Relay_queued_record& record : *queue)
            secure_wipe(record.bytes);
        queue->clear();
    }
    m_total_bytes = 0;
}

} // namespace corvantic::companion
