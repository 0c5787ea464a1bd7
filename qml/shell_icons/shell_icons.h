#pragma once

// The known shells (bash, PowerShell, zsh): their keys, names and logos. QML reaches them through
// the singleton ShellIcons of the module KZR_ShellIcons 1.0, registered before any engine exists.

#include <QString>

namespace corvantic::shell_icons {

// The shell key of a program path or name ("C:\\...\\PowerShell.exe" gives "powershell"), or empty.
QString key_for_program(QString program);
// The runner "direct" runs `command_program` itself; any other runner key names its shell.
QString key_for_runner(QString const& runner_key, QString const& command_program);
// The logo's resource URL for that exact key, the dark form in dark mode; empty for unknown keys.
QString icon_source(QString const& shell_key, bool dark_mode);
QString display_name(QString const& shell_key);

// Registers the QML singleton; the library runs it as a pre-routine of the application object.
void register_shell_icons();

} // namespace corvantic::shell_icons
