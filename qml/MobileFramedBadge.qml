import QtQuick
import KZR_Framework
import "."

// The shared status chip with an edge of its own: the companion's chips sit on flatter ground
// than the desktop's panels.
RepoStatusBadge {
    border.width: KZR_Globals.logical_line_width
    border.color: KZR_Globals.dark_mode ? Qt.lighter(KZR_Globals.theme.surface_bright, 2.0)
        : Qt.darker(KZR_Globals.theme.surface_bright, 1.25)
}
