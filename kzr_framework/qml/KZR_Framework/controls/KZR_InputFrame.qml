import QtQuick
import KZR_Framework

// The frame behind the framework's inputs; its border tells enabled, focused and hovered apart.
KZR_Snapped_rectangle {
    id: frame

    property bool focused: false
    property bool hovered: false
    property bool use_border: true

    color: KZR_Globals.panel_primary_background
    radius: KZR_Globals.control_radius
    border_color: use_border ? KZR_Globals.input_edge(enabled, focused, hovered) : "transparent"
    border_width: enabled && focused ? 2 : 1
}
