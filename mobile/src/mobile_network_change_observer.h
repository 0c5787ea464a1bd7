#pragma once

#include <functional>
#include <memory>

// Watches the phone's network for changes of links and addresses. Android observes the system's
// connectivity; host builds read rtnetlink (platform/host).
namespace corvantic_mobile {

class Mobile_network_change_observer {
public:
    virtual ~Mobile_network_change_observer() = default;

    // Begins watching; `changed` is called on the main thread after each change (a burst of
    // changes may come as one call). Starting again replaces the previous callback.
    virtual bool start(std::function<void()> changed) = 0;
    // No call of `changed` follows.
    virtual void stop() = 0;
    [[nodiscard]] virtual bool active() const = 0;
};

// The platform's observer, created on the main thread; null when the platform has none.
[[nodiscard]] std::unique_ptr<Mobile_network_change_observer> make_mobile_network_change_observer();

} // namespace corvantic_mobile
