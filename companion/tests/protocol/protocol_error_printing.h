#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QString>

#include <ostream>

namespace corvantic::companion {

// Lets failed expectations show the whole (code, field, message) triple.
inline void PrintTo(Protocol_error const& error, std::ostream* out)
{
    *out << '{' << protocol_error_code_name(error.code).toStdString() << ", \""
         << error.field.toStdString() << "\", \"" << error.message.toStdString() << "\"}";
}

[[nodiscard]] inline Protocol_error refusal(
    Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

} // namespace corvantic::companion
