#pragma once

#include <QString>

namespace corvantic::detail {

// Storage functions fill an optional error slot: a failure replaces what it held, success
// leaves it alone.
inline void report_error(QString* error, QString const& message)
{
    if (error)
        *error = message;
}

} // namespace corvantic::detail
