#pragma once

// Stream-style front end of the framework logger: `ls_error() << "text" << value;` logs one entry
// when the temporary dies at the end of the statement.

#include "kzr_logger/log_entry.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

class Log_stream {
public:
    Log_stream(Log_entry::Level level, bool enabled, std::string suffix, unsigned long stream_id);
    // Returned by value through guaranteed elision only: a moved-from stream would log twice.
    Log_stream(Log_stream&&) = delete;
    Log_stream(Log_stream const&) = delete;
    Log_stream& operator=(Log_stream const&) = delete;
    Log_stream& operator=(Log_stream&&) = delete;
    ~Log_stream();

    template <typename T> Log_stream& operator<<(T const& value)
    {
        if (m_enabled)
            m_stream << value;
        return *this;
    }

    Log_stream& operator<<(QString const& value);

private:
    std::ostringstream m_stream;
    Log_entry::Level m_level;
    bool m_enabled;
    std::string m_suffix;
    std::uint64_t m_stream_id;
};

Log_stream ls_error();
Log_stream ls_warning();

namespace kzr_log_detail {

struct Throttle_result {
    bool allowed = false;
    std::uint32_t suppressed_count = 0;
};

// At most one caller per `seconds` is allowed; the first allowed after a quiet period learns how
// many were refused meanwhile. The caller owns the two atomics (one pair per call site).
Throttle_result throttle_seconds_counted(
    std::atomic<long>& last_time, std::atomic<unsigned>& suppressed, double seconds);

// " (+N suppressed)", or empty for 0.
std::string make_suppressed_suffix(unsigned count);

} // namespace kzr_log_detail
