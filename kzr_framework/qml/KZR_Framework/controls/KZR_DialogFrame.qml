import QtQuick
import KZR_Framework

// The background of the framework's dialogs; the dialog sizes it to itself.
KZR_Snapped_rectangle {
    color: KZR_Globals.panel_primary_background
    radius: KZR_Globals.control_radius + 2
    border_color: KZR_Globals.separator_line_emphasis
    border_width: KZR_Globals.logical_line_width
}
