pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import KZR_Framework

// Drawn over a session row's content: the frame of a selected row, the veil of a row outside
// the selected group, and the note on a row whose removal waits to be confirmed.
Item {
    id: overlay

    required property real radius
    required property bool selected
    required property bool selection_blocked
    required property bool removal_pending
    required property real margin
    required property int caption_font_size
    property alias removal_pending_object_name: removal_pending_badge.objectName

    anchors.fill: parent
    z: 1

    Rectangle {
        objectName: "session_row_overlay_frame"
        anchors.fill: parent
        radius: overlay.radius
        color: overlay.selection_blocked ? KZR_Globals.theme.panel_background : "transparent"
        opacity: overlay.selection_blocked ? 0.65 : 1
        border.width: overlay.selected ? KZR_Globals.logical_line_width : 0
        border.color: KZR_Globals.theme.accent_blue
    }

    Rectangle {
        id: removal_pending_badge
        visible: overlay.removal_pending
        enabled: false
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: overlay.margin
        anchors.bottomMargin: overlay.margin
        implicitWidth: removal_label.implicitWidth + 16
        width: Math.max(0, Math.min(implicitWidth, overlay.width - 2 * overlay.margin))
        height: removal_label.implicitHeight + 8
        radius: 4
        color: KZR_Globals.theme.surface_bright
        border.width: KZR_Globals.logical_line_width
        border.color: KZR_Globals.theme.text_disabled
        opacity: 0.94

        Label {
            id: removal_label
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            text: "Removal pending confirmation"
            color: KZR_Globals.disabled_text
            font.family: KZR_Globals.font_quvo_name
            font.pixelSize: overlay.caption_font_size - 1
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
