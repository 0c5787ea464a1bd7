import QtQuick
import KZR_Framework
import KZR_ShellIcons 1.0

// The badge of a session, launcher or account: the provider's picture when the desktop gave one,
// the shell's logo for a plain shell, else the terminal glyph.
KZR_IconBadge {
    id: control

    property string icon_key: "terminal"
    property string runner_key: ""
    property url icon_source_override: ""
    readonly property url icon_source: icon_source_override.toString() !== "" ? icon_source_override
        : icon_source_for_key(icon_key)

    function icon_source_for_key(key) {
        const shell_key = key === "terminal" ? runner_key : key
        const found = ShellIcons.icon_source(shell_key, KZR_Globals.dark_mode)
        return found !== "" ? found : ShellIcons.icon_source(runner_key, KZR_Globals.dark_mode)
    }

    source: icon_source
    fallback_glyph: "\uf120"
}
