#pragma once

// Where the service hands over each delivery of a subscription. A delivery stays in flight until
// its completion runs, that is until its last holder destroys it, so a channel that drops a
// delivery lets the service go on and one that holds it back holds the next one back too.

#include "filesystem_observation/types.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kzr::filesystem_observation {

class Delivery_channel {
public:
    virtual ~Delivery_channel() = default;
    virtual void submit(Delivery delivery) = 0;
    // After it returns, no callback of the channel starts.
    virtual void cancel() = 0;
};

// Keeps the newest delivery for a thread that waits for it.
class Wait_channel final : public Delivery_channel {
public:
    Wait_channel();
    ~Wait_channel() override;
    Wait_channel(Wait_channel const&) = delete;
    Wait_channel& operator=(Wait_channel const&) = delete;

    void submit(Delivery delivery) override;
    void cancel() override;
    // Nothing when the timeout passes, the channel is cancelled or the delivery is no longer
    // valid.
    std::optional<Delivery> wait(std::chrono::milliseconds timeout);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Carries each delivery to the thread of a receiver and calls back there. The owner cancels or
// destroys the channel before the receiver goes away.
class Qt_delivery final : public Delivery_channel {
public:
    struct State {
        struct Pending {
            std::optional<Delivery> delivery;
        };

        std::mutex mutex;
        QObject* receiver = nullptr;
        std::function<void(Delivery)> callback;
        // The newest posted delivery; each posted call owns its own.
        std::weak_ptr<Pending> pending;
    };

    // Throws std::invalid_argument unless the receiver lives on the calling thread and the
    // callback is set.
    Qt_delivery(QObject* receiver, std::function<void(Delivery)> callback);
    ~Qt_delivery() override;
    Qt_delivery(Qt_delivery const&) = delete;
    Qt_delivery& operator=(Qt_delivery const&) = delete;

    void submit(Delivery delivery) override;
    void cancel() override;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kzr::filesystem_observation
