import QtQuick
import QtQuick.Layouts
import KZR_Framework

// A thin line whose colour comes from what it is drawn on: darker in the light theme, lighter in
// the dark one. In a layout it stretches across and keeps its thickness.
Rectangle {
    id: separator

    property bool vertical: false
    // A plain Item parent has no colour; the panel background stands in for it.
    property color baseColor: parent && parent.color !== undefined ? parent.color : KZR_Globals.theme.panel_background
    property int level: 0
    readonly property real line_width: KZR_Globals.logical_line_width

    color: KZR_Globals.separator_line_color(baseColor, level)
    antialiasing: true
    implicitWidth: vertical ? line_width : 1
    implicitHeight: vertical ? 1 : line_width
    Layout.fillWidth: !vertical
    Layout.fillHeight: vertical
    Layout.preferredWidth: vertical ? line_width : -1
    Layout.preferredHeight: vertical ? -1 : line_width
    Layout.maximumWidth: vertical ? line_width : -1
    Layout.maximumHeight: vertical ? -1 : line_width
}
