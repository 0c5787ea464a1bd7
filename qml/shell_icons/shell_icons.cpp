/*
 * Resolves programs and runners to the keys of a fixed table of shells, and keys to icon URLs and
 * names. Program lookups normalise a path first, while icon and name lookups need the exact key;
 * an unknown shell gives an empty string throughout. The QML singleton only forwards to the free
 * functions, and its registration runs while the application object is being constructed.
 */
#include "qml/shell_icons/shell_icons.h"

#include <QCoreApplication>
#include <QObject>
#include <QQmlEngine>

#include <array>

namespace corvantic::shell_icons {

namespace {

using namespace Qt::StringLiterals;

struct Shell {
    QLatin1StringView key;
    // The executable's lower-case name without ".exe"; it can differ from the key, as "pwsh" does
    // from "powershell".
    QLatin1StringView program;
    QLatin1StringView name;
    QLatin1StringView light_icon;
    QLatin1StringView dark_icon;
};

constexpr std::array shells {
    Shell { "bash"_L1, "bash"_L1, "Bash"_L1, "qrc:/icons/shell-icons/bash.svg"_L1,
        "qrc:/icons/shell-icons/bash.svg"_L1 },
    Shell { "powershell"_L1, "pwsh"_L1, "PowerShell"_L1, "qrc:/icons/shell-icons/powershell.svg"_L1,
        "qrc:/icons/shell-icons/powershell.svg"_L1 },
    Shell { "zsh"_L1, "zsh"_L1, "Zsh"_L1, "qrc:/icons/shell-icons/zsh.svg"_L1,
        "qrc:/icons/shell-icons/zsh-white.svg"_L1 },
};

// The result points into the constant table, so it stays valid; null means an unknown key.
Shell const* shell_of(QString const& key)
{
    for (Shell const& shell : shells) {
        if (key == shell.key)
            return &shell;
    }
    return nullptr;
}

class Shell_icons : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE QString key_for_runner(
        QString const& runner_key, QString const& command_program) const
    {
        // Qualified, because the plain name would find this member and recurse.
        return shell_icons::key_for_runner(runner_key, command_program);
    }

    Q_INVOKABLE QString icon_source(QString const& shell_key, bool dark_mode) const
    {
        return shell_icons::icon_source(shell_key, dark_mode);
    }
};

} // namespace

QString key_for_program(QString program)
{
    // "C:\Tools\PWSH.EXE" becomes "pwsh" and yields "powershell". A bare name has no slash, so the
    // index of -1 plus 1 keeps all of it.
    program.replace(u'\\', u'/');
    program = program.mid(program.lastIndexOf(u'/') + 1).toLower();
    // Tested after lowering the case, so ".EXE" goes too.
    if (program.endsWith(".exe"_L1))
        program.chop(4);
    for (Shell const& shell : shells) {
        if (program == shell.key || program == shell.program)
            return shell.key;
    }
    return {};
}

QString key_for_runner(QString const& runner_key, QString const& command_program)
{
    return runner_key == "direct"_L1 ? key_for_program(command_program)
                                     : key_for_program(runner_key);
}

QString icon_source(QString const& shell_key, bool dark_mode)
{
    Shell const* const shell = shell_of(shell_key);
    if (shell == nullptr)
        return {};
    return dark_mode ? QString(shell->dark_icon) : QString(shell->light_icon);
}

QString display_name(QString const& shell_key)
{
    Shell const* const shell = shell_of(shell_key);
    return shell == nullptr ? QString() : QString(shell->name);
}

void register_shell_icons()
{
    // Each engine owns the instance it is given.
    qmlRegisterSingletonType<Shell_icons>("KZR_ShellIcons", 1, 0, "ShellIcons",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new Shell_icons; });
}

} // namespace corvantic::shell_icons

namespace {

void register_shell_icons_at_start()
{
    corvantic::shell_icons::register_shell_icons();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(register_shell_icons_at_start)

#include "shell_icons.moc"
