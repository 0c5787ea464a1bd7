#pragma once

#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_records.h"

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <optional>

namespace corvantic::companion {

struct Relay_queued_record {
    Relay_record_class record_class = Relay_record_class::application;
    Relay_lane lane = Relay_lane::lane_2;
    QByteArray bytes; // the queue's own copy
    bool barrier = false;
};

// Records waiting for credit and socket room: control records jump the line in the priority
// queue; application messages and barrier requests keep their order in the normal queue, so
// nothing sent after a barrier overtakes it. Every record is zero-filled when it leaves.
class Relay_record_queues {
public:
    static constexpr std::int64_t maximum_bytes = 67'108'864;
    static constexpr qsizetype maximum_records = 256;

    Relay_record_queues() = default;
    Relay_record_queues(Relay_record_queues const&) = delete;
    Relay_record_queues& operator=(Relay_record_queues const&) = delete;
    ~Relay_record_queues() { clear(); }

    [[nodiscard]] bool has_room_for(qsizetype record_length) const noexcept;
    // Copies `bytes`; the caller's array is left as it was.
    void push(Relay_record_class record_class, Relay_lane lane, QByteArray const& bytes,
        bool priority, bool barrier);
    // The next record to send: the priority queue first, then the normal queue unless it is
    // held; null when there is none.
    [[nodiscard]] Relay_queued_record const* front(bool normal_held) const noexcept;
    // Takes the first record out of its queue, the priority queue first; call after front().
    [[nodiscard]] Relay_queued_record take_front();
    // Takes the record queued last in the priority queue out of it; empty when there is none.
    [[nodiscard]] std::optional<Relay_queued_record> take_last_priority();

    [[nodiscard]] bool empty() const noexcept { return m_priority.empty() && m_normal.empty(); }
    [[nodiscard]] std::int64_t total_bytes() const noexcept { return m_total_bytes; }
    void clear() noexcept;

private:
    std::deque<Relay_queued_record> m_priority;
    std::deque<Relay_queued_record> m_normal;
    std::int64_t m_total_bytes = 0;
};

} // namespace corvantic::companion
