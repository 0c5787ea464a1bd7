import QtQuick
import QtQuick.Controls
import KZR_Framework

// The chip with the name of a session's repository or directory, in the repository's own badge
// colour when the desktop gave one.
Rectangle {
    id: badge

    property string text: ""
    property color badge_color: "transparent"
    property bool selected: false
    property real font_pixel_size: KZR_Globals.reference_font_size_px * 12 / 14

    implicitWidth: label.implicitWidth + 16
    implicitHeight: 24
    radius: 3
    color: badge_color.a > 0 ? badge_color : "#59606d"
    border.width: selected ? KZR_Globals.logical_line_width : 0
    border.color: selected ? KZR_Globals.panel_alt_button_border : KZR_Globals.separator_line

    Label {
        id: label
        objectName: "session_directory_badge_label"
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        text: badge.text
        textFormat: Text.PlainText
        color: "white"
        font.family: KZR_Globals.font_quvo_medium_name
        font.pixelSize: badge.font_pixel_size
        font.underline: false
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
