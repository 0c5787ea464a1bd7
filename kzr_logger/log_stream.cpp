/*
 * Gathers streamed values in memory and passes them to KZR_logger as a single entry when the
 * Log_stream is destroyed. The throttle helper decides whether a call site may log now and hands
 * back the number of refusals, which make_suppressed_suffix() turns into text.
 */
#include "kzr_logger/log_stream.h"

#include "kzr_logger/kzr_logger.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>

Log_stream::Log_stream(
    Log_entry::Level level, bool enabled, std::string suffix, unsigned long stream_id)
    : m_level(level)
    , m_enabled(enabled)
    , m_suffix(std::move(suffix))
    , m_stream_id(stream_id)
{
}

Log_stream::~Log_stream()
{
    if (!m_enabled)
        return;
    // An exception that left a destructor would end the process. It is reported on stderr because
    // the logger itself may be what failed.
    try {
        std::string text = m_stream.str();
        if (!m_suffix.empty())
            text.append(m_suffix);
        KZR_logger::instance()->log(m_level, text, static_cast<unsigned long>(m_stream_id));
    } catch (std::exception const& exception) {
        std::fprintf(stderr, "Exception in Log_stream destructor: %s\n", exception.what());
    } catch (...) {
        std::fprintf(stderr, "Unknown exception in Log_stream destructor.\n");
    }
}

Log_stream& Log_stream::operator<<(QString const& value)
{
    if (m_enabled)
        m_stream << value.toStdString();
    return *this;
}

Log_stream ls_error()
{
    // Must stay an unnamed temporary: copy and move are deleted, so returning a named local would
    // not compile.
    return Log_stream(Log_entry::error, true, std::string(), 0);
}

Log_stream ls_warning()
{
    return Log_stream(Log_entry::warning, true, std::string(), 0);
}

namespace kzr_log_detail {

Throttle_result throttle_seconds_counted(
    std::atomic<long>& last_time, std::atomic<unsigned>& suppressed, double seconds)
{
    // exchange() reads and clears in one step, so a refusal counted by another thread meanwhile is
    // kept for the next report.
    auto const allowed = [&suppressed] { return Throttle_result { true, suppressed.exchange(0) }; };
    // Written as a negation so that NaN, like zero and negative values, means no throttling.
    if (!(seconds > 0.0))
        return allowed();
    long long interval = std::numeric_limits<long long>::max();
    // Beyond this bound the nanosecond count would not fit in long long and the conversion would
    // be undefined, so the interval stays at the maximum. 0.5 seconds gives 500000000.
    if (seconds < 9223372036.854776)
        interval = static_cast<long long>(seconds * 1'000'000'000.0);
    if (interval < 1)
        return allowed();
    long const now = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
            .count());
    long previous = last_time.load();
    if (previous != 0 && now - previous < interval) {
        suppressed.fetch_add(1);
        return {};
    }
    // Several threads can get past the time check with the same previous value. The exchange
    // succeeds for one of them; the others count as suppressed.
    if (last_time.compare_exchange_strong(previous, now))
        return allowed();
    suppressed.fetch_add(1);
    return {};
}

std::string make_suppressed_suffix(unsigned count)
{
    if (count == 0)
        return {};
    char buffer[48];
    // The cap keeps the number to at most 10 digits, so the text is at most 25 characters long and
    // fits the buffer.
    std::snprintf(buffer, sizeof buffer, " (+%u suppressed)", std::min(count, 1000000000u));
    return buffer;
}

} // namespace kzr_log_detail
