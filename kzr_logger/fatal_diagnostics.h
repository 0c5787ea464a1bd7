#pragma once

// The last-resort channel for fatal conditions (stderr and "startup_fatal.log", without the
// logger), and the process handlers that route std::terminate and Qt's messages into the logger.

#include <QString>

#include <string>

void kzr_emit_fatal_diagnostic(std::string const& text);
// Refuses a relative path or one holding U+0000; an empty path restores the default file.
bool kzr_set_fatal_diagnostic_path(QString const& path);
QString kzr_fatal_diagnostic_path();
void kzr_report_fatal_diagnostic(char const* where, std::string const& text);
[[noreturn]] void kzr_fatal(char const* where, std::string const& text);
void kzr_install_terminate_handlers();
void kzr_install_process_diagnostics();
