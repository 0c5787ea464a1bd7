#pragma once

// A network change observer whose changes a test makes: trigger() calls the callback as the
// platform would after a change. The probe outlives the observer, so a test can still read and
// trigger after the owner destroyed it (trigger then does nothing).
#include "mobile/src/mobile_network_change_observer.h"

#include <functional>
#include <memory>

namespace corvantic_mobile::testing {

struct Network_observer_probe {
    bool startable = true; // false: start fails, as without an activity
    bool active = false;
    bool exists = false;
    int starts = 0;
    int stops = 0;
    std::function<void()> callback;

    void trigger() const
    {
        if (active && callback) {
            std::function<void()> const changed = callback; // it may stop the observer
            changed();
        }
    }
};

class Test_network_observer final : public Mobile_network_change_observer {
public:
    explicit Test_network_observer(std::shared_ptr<Network_observer_probe> probe)
        : m_probe(std::move(probe))
    {
        m_probe->exists = true;
    }
    ~Test_network_observer() override
    {
        stop();
        m_probe->exists = false;
    }

    bool start(std::function<void()> changed) override
    {
        stop();
        ++m_probe->starts;
        if (!m_probe->startable)
            return false;
        m_probe->active = true;
        m_probe->callback = std::move(changed);
        return true;
    }

    void stop() override
    {
        if (m_probe->active)
            ++m_probe->stops;
        m_probe->active = false;
        m_probe->callback = nullptr;
    }

    [[nodiscard]] bool active() const override { return m_probe->active; }

private:
    std::shared_ptr<Network_observer_probe> m_probe;
};

// The settings hook that hands out observers reporting to `probe`.
inline std::function<std::unique_ptr<Mobile_network_change_observer>()> test_network_observers(
    std::shared_ptr<Network_observer_probe> probe)
{
    return [probe] { return std::make_unique<Test_network_observer>(probe); };
}

} // namespace corvantic_mobile::testing
