#pragma once

// When the render node cannot prepare a frame, nothing on the GUI side would ask for another
// attempt: the render thread asks for a repaint after 16 ms, doubling to 512 ms, and after six
// retries warns once until new content arrives or the resources are invalidated. The generation
// and sequence a request carries make it void when anything happened in between, so queued
// calls and running timers never need cancelling.

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kzr_terminal::internal {

class Atlas_retry_completion;

class Bounded_render_retry {
public:
    static constexpr std::array<std::int32_t, 6> s_delays_ms { 16, 32, 64, 128, 256, 512 };

    // Render thread (also during synchronisation).
    void reset();
    void request(Atlas_retry_completion& completion);
    void disable();

    // GUI thread: the queued request, and what its timer does.
    static void deliver(const std::shared_ptr<Bounded_render_retry>& retry,
        std::uint64_t generation, std::uint64_t sequence, int delay_ms, QObject* context,
        const std::function<void()>& request_update);

private:
    // Takes the request when it is still the latest of this generation.
    bool take(std::uint64_t generation, std::uint64_t sequence);
    bool current(std::uint64_t generation, std::uint64_t sequence) const;

    mutable std::mutex m_mutex;
    std::uint64_t m_generation = 1;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_attempts = 0;
    bool m_enabled = true;
    bool m_pending = false;
    bool m_exhausted = false;
};

// Carries a request across threads: it has no thread, so the render thread may emit from it.
class Atlas_retry_completion : public QObject {
    Q_OBJECT

public:
    Atlas_retry_completion() = default;

Q_SIGNALS:
    // A delay of -1: the budget is used up.
    void retry_requested(unsigned long long generation, unsigned long long sequence, int delay_ms);
};

// A completion without a thread whose requests reach `retry` queued on `context`'s thread,
// which then calls `request_update`.
[[nodiscard]] std::shared_ptr<Atlas_retry_completion> make_atlas_retry_completion(
    const std::shared_ptr<Bounded_render_retry>& retry, QObject* context,
    std::function<void()> request_update);

} // namespace kzr_terminal::internal
