#include "companion/diagnostics/companion_diagnostics.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>

namespace corvantic::companion {

namespace {

std::atomic<Companion_diagnostic_sink> installed_sink { nullptr };

void write_to_standard_error(Companion_diagnostic_severity severity, QStringView text) noexcept
{
    try {
        // One write per line, so lines from several threads do not interleave.
        QByteArray line = QByteArrayLiteral("[corvantic.companion][");
        line += companion_diagnostic_severity_name(severity);
        line += "] ";
        line += text.toUtf8();
        line += '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    } catch (...) {
        // Out of memory: there is nothing left to report with.
    }
    std::fflush(stderr);
}

} // namespace

void set_companion_diagnostic_sink(Companion_diagnostic_sink sink) noexcept
{
    installed_sink.store(sink, std::memory_order_release);
}

void emit_companion_diagnostic(Companion_diagnostic_severity severity, QStringView text) noexcept
{
    Companion_diagnostic_sink const sink = installed_sink.load(std::memory_order_acquire);
    if (sink) {
        try {
            sink(severity, text);
            return;
        } catch (...) {
            // A failing sink must not lose the line: fall back to standard error.
        }
    }
    write_to_standard_error(severity, text);
}

char const* companion_diagnostic_severity_name(Companion_diagnostic_severity severity) noexcept
{
    switch (severity) {
    case Companion_diagnostic_severity::debug_info:
        return "debug_info";
    case Companion_diagnostic_severity::info:
        return "info";
    case Companion_diagnostic_severity::warning:
        return "warning";
    case Companion_diagnostic_severity::error:
        return "error";
    case Companion_diagnostic_severity::fatal:
        return "fatal";
    }
    return "error";
}

} // namespace corvantic::companion
