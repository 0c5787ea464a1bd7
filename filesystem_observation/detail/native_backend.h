#pragma once

// The only code that talks to inotify: watched directories as numbered registrations, their
// notifications as changes, and every case in which detail may be missing as a rescan request.

#include "filesystem_observation/detail/native_changes.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace kzr::filesystem_observation::detail {

class Direct_native_backend {
public:
    Direct_native_backend();
    ~Direct_native_backend();
    Direct_native_backend(Direct_native_backend const&) = delete;
    Direct_native_backend& operator=(Direct_native_backend const&) = delete;

    // Admits a normalized absolute directory as registration `id`; `error` is set on failure.
    bool arm(unsigned long long id, QString const& path, QString& error);
    void retire(unsigned long long id);
    // The registration exists and its directory is still the one armed.
    bool identity_matches(unsigned long long id) const;
    // A timeout of std::chrono::milliseconds::max() waits for ever.
    Native_wait_result wait(std::chrono::milliseconds timeout);
    void wake();

    // Registrations plus descriptors whose removal the kernel has not confirmed yet.
    std::size_t allocated_registrations() const;
    std::size_t allocated_bytes() const;
    static std::size_t registration_bytes(QString const& path);
    // IN_Q_OVERFLOW notifications, and reads that had to refuse an event.
    std::pair<unsigned long long, unsigned long long> loss_counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace kzr::filesystem_observation::detail
