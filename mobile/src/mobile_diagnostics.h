#pragma once

#include "companion/diagnostics/companion_diagnostics.h"

#include <QLoggingCategory>
#include <QString>
#include <QStringView>
#include <QtGlobal>

// The phone application's diagnostic records: whole single lines in the category
// "corvantic.mobile", and those of the shared core in "corvantic.companion"; info and above on by
// default in both.
namespace corvantic_mobile {

[[nodiscard]] QLoggingCategory const& mobile_diagnostic_category();
[[nodiscard]] QLoggingCategory const& companion_diagnostic_category();

// Writes `text` unchanged as one record of `type` in `category`, when the category is enabled for
// that level. A fatal type ends the process.
void write_mobile_diagnostic(QtMsgType type, QString const& text, QLoggingCategory const& category);

// Ends the process with `text` as a fatal record of "corvantic.mobile".
[[noreturn]] void fatal_mobile_diagnostic(QString const& text);

// The Qt level a shared-core severity is written at. A core "fatal" is only critical: the core
// never decides to end the application.
[[nodiscard]] QtMsgType companion_diagnostic_message_type(
    corvantic::companion::Companion_diagnostic_severity severity) noexcept;

// Routes every later diagnostic of the shared core into "corvantic.companion".
void install_companion_diagnostic_sink();

} // namespace corvantic_mobile
