#pragma once

// One framework log record and the text of its line.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct Log_entry {
    Q_GADGET

public:
    // Single bits, so that sets of levels are masks (all six: 63).
    enum Level : std::uint32_t {
        error = 1,
        warning = 2,
        info = 4,
        external = 8,
        debug_info = 16,
        debug_warning = 32,
    };
    Q_ENUM(Level)

    QString text;
    Level level = info;
    std::uint64_t stream_id = 0;
    // Code units at the start of `text` taken by the timestamp and the level marker.
    std::int32_t meta_length = 0;
};

Q_DECLARE_METATYPE(Log_entry)

struct Log_level_marker {
    Log_entry::Level level;
    std::string_view marker;
};

inline constexpr std::array<Log_level_marker, 6> k_log_level_markers { {
    { Log_entry::error, ": ERROR:    " },
    { Log_entry::warning, ": WARNING:  " },
    { Log_entry::info, ": INFO:     " },
    { Log_entry::external, ": EXTERNAL: " },
    { Log_entry::debug_info, ": DBG_INFO: " },
    { Log_entry::debug_warning, ": DBG_WARN: " },
} };

inline constexpr std::size_t k_log_line_limit = 65536;
inline constexpr std::string_view k_log_truncation_suffix = " [log entry truncated]";
inline constexpr int k_log_line_feed_limit = 255;

namespace kzr_log_detail {

struct Built_log_line {
    std::string line;
    std::int32_t meta_length = 0;
};

// The marker of a level, empty for a value outside the six.
std::string_view level_marker(Log_entry::Level level);

// The local wall-clock time as the line's timestamp.
std::string current_log_timestamp();

// Sanitises timestamp, marker and message into one bounded UTF-8 line: control characters and
// bidirectional marks escaped, malformed UTF-8 replaced, at most 65536 bytes and 256 lines.
Built_log_line build_log_line(
    std::string_view timestamp, Log_entry::Level level, std::string_view message);

void register_log_meta_types();

} // namespace kzr_log_detail
