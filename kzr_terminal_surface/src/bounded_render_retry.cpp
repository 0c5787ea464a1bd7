/*
 * Limits how often a failed atlas preparation may ask for another render, using a finite table of
 * delays. request() claims the single pending slot and emits a signal; its queued connection runs
 * deliver(), which starts a timer or, once the delays are used up, logs a warning. take() frees
 * the slot before the update is requested. The generation and sequence travel along, so a delivery
 * from before a reset() or disable() is dropped.
 */
#include "kzr_terminal/internal/bounded_render_retry.h"

#include <QDebug>
#include <QTimer>

namespace kzr_terminal::internal {

// Refills the budget but leaves m_enabled alone, so a disabled retry stays disabled.
void Bounded_render_retry::reset()
{
    const std::lock_guard lock(m_mutex);
    ++m_generation;
    m_attempts = 0;
    m_pending = false;
    m_exhausted = false;
}

void Bounded_render_retry::disable()
{
    const std::lock_guard lock(m_mutex);
    ++m_generation;
    m_enabled = false;
    m_pending = false;
}

void Bounded_render_retry::request(Atlas_retry_completion& completion)
{
    std::unique_lock lock(m_mutex);
    if (!m_enabled || m_pending || m_exhausted)
        return;
    m_pending = true;
    ++m_sequence;
    int delay = -1;
    // With three delays, for example, requests one to three use entries 0 to 2 and the fourth
    // sends -1.
    if (m_attempts == s_delays_ms.size())
        m_exhausted = true;
    else
        delay = s_delays_ms[m_attempts++];
    const std::uint64_t generation = m_generation;
    const std::uint64_t sequence = m_sequence;
    // Unlocked before the emit, so a slot that runs directly could lock m_mutex itself.
    lock.unlock();
    Q_EMIT completion.retry_requested(generation, sequence, delay);
}

// Takes no lock: the caller must hold m_mutex.
bool Bounded_render_retry::current(std::uint64_t generation, std::uint64_t sequence) const
{
    return m_enabled && m_pending && generation == m_generation && sequence == m_sequence;
}

bool Bounded_render_retry::take(std::uint64_t generation, std::uint64_t sequence)
{
    const std::lock_guard lock(m_mutex);
    if (!current(generation, sequence))
        return false;
    m_pending = false;
    return true;
}

void Bounded_render_retry::deliver(const std::shared_ptr<Bounded_render_retry>& retry,
    std::uint64_t generation, std::uint64_t sequence, int delay_ms, QObject* context,
    const std::function<void()>& request_update)
{
    {
        // The scope ends before take(), which locks the same mutex again.
        const std::lock_guard lock(retry->m_mutex);
        if (!retry->current(generation, sequence))
            return;
    }
    if (delay_ms >= 0) {
        // The timer holds the retry alive; it dies with the context.
        QTimer::singleShot(delay_ms, context, [retry, generation, sequence, request_update]() {
            if (retry->take(generation, sequence) && request_update)
                request_update();
        });
        return;
    }
    if (retry->take(generation, sequence))
        qWarning("kzr_terminal: atlas preparation retry budget exhausted; waiting for new content "
                 "or resource invalidation");
}

std::shared_ptr<Atlas_retry_completion> make_atlas_retry_completion(
    const std::shared_ptr<Bounded_render_retry>& retry, QObject* context,
    std::function<void()> request_update)
{
    auto completion = std::make_shared<Atlas_retry_completion>();
    QObject::connect(
        completion.get(), &Atlas_retry_completion::retry_requested, context,
        [retry, context, request_update = std::move(request_update)](
            unsigned long long generation, unsigned long long sequence, int delay_ms) {
            Bounded_render_retry::deliver(
                retry, generation, sequence, delay_ms, context, request_update);
        },
        Qt::QueuedConnection);
    // Without a thread the object handles no events and is tied to no event loop; the thread that
    // made it has to make this call.
    completion->moveToThread(nullptr);
    return completion;
}

} // namespace kzr_terminal::internal
