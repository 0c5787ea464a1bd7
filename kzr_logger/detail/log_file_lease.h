#pragma once

// The lease beside a log file: a kernel lock on "<file>.lock" that goes with its holder, so a
// process killed while it holds one never keeps the next start out.

#include <QString>

namespace kzr_log_detail {

class Log_file_lease {
public:
    explicit Log_file_lease(QString path);
    Log_file_lease(Log_file_lease const&) = delete;
    Log_file_lease& operator=(Log_file_lease const&) = delete;
    ~Log_file_lease();

    // One try, no waiting.
    [[nodiscard]] bool try_lock();
    void unlock();
    [[nodiscard]] bool is_locked() const noexcept { return m_descriptor >= 0; }

private:
    QString m_path;
    int m_descriptor = -1;
};

} // namespace kzr_log_detail
