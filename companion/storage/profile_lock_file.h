#pragma once

#include <QString>

#include <chrono>

// The lock file that threads and processes sharing a profile take before they change a record.
// It is an advisory lock on the open lock file, which the kernel drops with the open file: a
// holder that was killed never leaves the lock taken, whatever it left on disk, and a live holder
// is never taken for a dead one.
namespace corvantic {

class Profile_lock_file {
public:
    // `path` is the lock file itself: by convention the guarded record's path and ".lock".
    explicit Profile_lock_file(QString path);
    Profile_lock_file(Profile_lock_file const&) = delete;
    Profile_lock_file& operator=(Profile_lock_file const&) = delete;
    ~Profile_lock_file();

    // Takes the lock if nobody holds it, in one try without waiting.
    [[nodiscard]] bool try_lock(QString* error = nullptr);
    // Tries again and again until the lock is taken or `wait` has passed.
    [[nodiscard]] bool lock_within(std::chrono::milliseconds wait, QString* error = nullptr);
    void unlock();
    [[nodiscard]] bool is_locked() const noexcept { return m_descriptor >= 0; }

private:
    enum class Attempt : unsigned char { taken, busy, failed };

    Attempt attempt(QString* error);

    QString m_path;
    int m_descriptor = -1;
};

} // namespace corvantic
