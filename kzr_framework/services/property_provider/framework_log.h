#pragma once

// Where the framework services write their own failures: the framework log's levels, carried
// into the Qt logging category "kzr.framework" until the framework logger takes them.

#include <QLoggingCategory>
#include <QString>

namespace kzr::detail {

enum class Framework_log_level {
    error = 1,
    debug_warning = 32,
};

[[nodiscard]] QLoggingCategory const& framework_log_category();

// One line at `level`: errors are critical records, debug warnings debug records.
void write_framework_log(Framework_log_level level, QString const& text);

} // namespace kzr::detail
