#pragma once

// The handle of one subscription to the observation service. It ends its subscription when it is
// reset, destroyed or assigned over, and is how the subscriber acknowledges what it processed,
// asks for rescans and asks how far native coverage of a directory has come.

#include "filesystem_observation/coverage.h"
#include "filesystem_observation/types.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kzr::filesystem_observation {

namespace detail {
struct Service_state;
}

class Subscription {
public:
    // Inactive.
    Subscription() = default;
    // Made by Service::subscribe only.
    Subscription(std::shared_ptr<detail::Service_state> state, std::uint64_t id);
    Subscription(Subscription&& other) noexcept;
    // Ends the target's own subscription first.
    Subscription& operator=(Subscription&& other);
    Subscription(Subscription const&) = delete;
    Subscription& operator=(Subscription const&) = delete;
    ~Subscription();

    // After it returns no callback of the subscription runs or starts on another thread, and
    // every delivery of it is invalid.
    void reset();

    // Throws std::invalid_argument outside 1 ms to 24 h, std::logic_error when inactive. Applies
    // from the next hand-over.
    void update_interval(std::chrono::milliseconds interval);
    // 0 when inactive or ended.
    std::chrono::milliseconds effective_interval() const;
    // Declares everything up to the receipt processed; false for a receipt of something not
    // delivered, of another subscription, or with a coverage change still on its way.
    bool acknowledge(capture_t capture);
    bool rescan_required() const;

    bool covers_directory(QString const& path) const;
    coverage_status_t coverage_status(QString const& path) const;
    std::uint64_t coverage_revision(QString const& path) const;

    // The next delivery is a whole rescan with `reason` (its first 1024 code units).
    void request_rescan(QString const& reason);
    // False on an inactive handle, for an empty filter, and for a subscription made without a
    // filter or watching roots only.
    bool replace_directory_filter(std::function<bool(QString const&, QString const&)> filter);

private:
    std::shared_ptr<detail::Service_state> m_state;
    std::uint64_t m_id = 0;
};

} // namespace kzr::filesystem_observation
