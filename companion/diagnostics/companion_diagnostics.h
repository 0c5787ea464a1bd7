#pragma once

#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

enum class Companion_diagnostic_severity : std::uint8_t {
    debug_info = 0,
    info = 1,
    warning = 2,
    error = 3,
    fatal = 4,
};

// Must be callable from any thread.
using Companion_diagnostic_sink = void (*)(Companion_diagnostic_severity, QStringView);

// Installs the process-wide sink; null removes it. Later diagnostics from any thread use it.
void set_companion_diagnostic_sink(Companion_diagnostic_sink sink) noexcept;

// Hands one line to the installed sink. Without a sink, or when the sink throws, the line goes
// to standard error as "[corvantic.companion][severity] text". Never fails.
void emit_companion_diagnostic(Companion_diagnostic_severity severity, QStringView text) noexcept;

// The name the default output writes: "debug_info" … "fatal", and "error" for unknown values.
[[nodiscard]] char const* companion_diagnostic_severity_name(
    Companion_diagnostic_severity severity) noexcept;

} // namespace corvantic::companion
