/*
 * Holds two ways to hand a delivery to its consumer: one parks the newest delivery until a waiting
 * thread takes it, the other posts a call that runs on the receiver's thread. Both keep their
 * state under a mutex, and cancelling is final for both: what is still untaken is dropped and
 * later submissions are refused. A refused delivery is destroyed, so the service can go on.
 */
#include "filesystem_observation/delivery_channel.h"

#include "kzr_framework/post.h"

#include <QThread>
#include <QtGlobal>

#include <condition_variable>
#include <stdexcept>
#include <utility>

namespace kzr::filesystem_observation {

struct Wait_channel::Private {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Delivery> pending;
    bool cancelled = false;
};

Wait_channel::Wait_channel()
    : d(std::make_unique<Private>())
{
}

Wait_channel::~Wait_channel()
{
    cancel();
}

void Wait_channel::submit(Delivery delivery)
{
    std::lock_guard const lock(d->mutex);
    if (d->cancelled || !delivery.valid())
        return;
    // A delivery still untaken is destroyed here, which runs its completion.
    d->pending = std::move(delivery);
    d->ready.notify_one();
}

void Wait_channel::cancel()
{
    // Lives outside the locked block, so the dropped delivery's completion runs without the mutex
    // held.
    std::optional<Delivery> taken;
    {
        std::lock_guard const lock(d->mutex);
        d->cancelled = true;
        taken = std::move(d->pending);
        // A moved-from optional still counts as set, so without the reset a later wait would take
        // the emptied shell for a delivery.
        d->pending.reset();
        d->ready.notify_all();
    }
}

std::optional<Delivery> Wait_channel::wait(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    auto const now = Clock::now();
    // Saturate instead of overflowing the clock for very long timeouts.
    auto const room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    // A zero or negative timeout puts the deadline at now, so the call just picks up what is
    // already there. With milliseconds::max() the sum would overflow, hence the comparison with
    // the room left before it is formed.
    auto const deadline = timeout <= std::chrono::milliseconds::zero() ? now
        : timeout >= room                                              ? Clock::time_point::max()
                                                                       : now + timeout;

    std::optional<Delivery> taken;
    {
        std::unique_lock lock(d->mutex);
        // The loop absorbs spurious wake-ups. After a timeout the code below still looks at the
        // pending slot, so a delivery that came in at the last moment is not lost.
        while (!d->cancelled && !d->pending) {
            if (d->ready.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
        taken = std::move(d->pending);
        d->pending.reset();
    }
    if (taken && taken->valid())
        return taken;
    // An invalid one is destroyed after the lock is released.
    return std::nullopt;
}

Qt_delivery::Qt_delivery(QObject* receiver, std::function<void(Delivery)> callback)
{
    QThread* const thread = receiver ? receiver->thread() : nullptr;
    if (!callback || !thread || !thread->isCurrentThread())
        throw std::invalid_argument(
            "Qt observation delivery requires a live receiver on the calling thread");
    // Shared with the posted calls: one that runs after the channel is gone still finds a live
    // mutex and a cleared receiver, and returns.
    m_state = std::make_shared<State>();
    m_state->receiver = receiver;
    m_state->callback = std::move(callback);
}

Qt_delivery::~Qt_delivery()
{
    cancel();
}

void Qt_delivery::submit(Delivery delivery)
{
    std::shared_ptr<State::Pending> refused;
    kzr::qt::Post_result result = kzr::qt::Post_result::posted;
    {
        std::lock_guard const lock(m_state->mutex);
        if (!m_state->receiver || !delivery.valid())
            return;
        // The posted call owns the delivery and the state keeps a weak reference, so a call that
        // is discarded unrun takes its delivery with it.
        auto pending = std::make_shared<State::Pending>();
        pending->delivery = std::move(delivery);
        m_state->pending = pending;
        result = kzr::qt::post(m_state->receiver, [state = m_state, pending] {
            std::unique_lock state_lock(state->mutex);
            if (!state->receiver || !pending->delivery)
                return;
            std::optional<Delivery> taken = std::move(pending->delivery);
            pending->delivery.reset();
            // A newer post stays reachable for cancel.
            if (state->pending.lock() == pending)
                state->pending.reset();
            if (!taken->valid()) {
                state_lock.unlock();
                return;
            }
            // Copied, because later posts need the original, and called unlocked, so that the
            // callback may submit to or cancel this channel.
            std::function<void(Delivery)> const callback = state->callback;
            state_lock.unlock();
            callback(std::move(*taken));
        });
        if (result != kzr::qt::Post_result::posted) {
            m_state->pending.reset();
            refused = std::move(pending);
        }
    }
    if (result != kzr::qt::Post_result::posted) {
        // The refused delivery's completion runs here, outside the channel's lock.
        refused.reset();
        qWarning(
            "Filesystem observation: Qt delivery submission failed (%d)", static_cast<int>(result));
    }
}

void Qt_delivery::cancel()
{
    // Both outlive the locked block, so the completion and the destructors of whatever the
    // callback captured run without the mutex.
    std::function<void(Delivery)> callback;
    std::optional<Delivery> dropped;
    {
        std::lock_guard const lock(m_state->mutex);
        m_state->receiver = nullptr;
        callback = std::move(m_state->callback);
        m_state->callback = nullptr;
        // Only the newest delivery can be reached from here. Older posted calls keep theirs until
        // they run or are discarded, and find no receiver.
        if (std::shared_ptr<State::Pending> const newest = m_state->pending.lock()) {
            dropped = std::move(newest->delivery);
            newest->delivery.reset();
        }
        m_state->pending.reset();
    }
}

} // namespace kzr::filesystem_observation
