pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// A chrome button of the header showing one icon glyph.
MobileTerminalChromeButton {
    id: icon_button

    required property real action_size
    required property int glyph_pixel_size
    property color glyph_color: KZR_Globals.strong_text
    property real glyph_opacity: 1
    property string glyph_object_name: ""

    Layout.preferredWidth: action_size
    Layout.preferredHeight: action_size
    focusPolicy: Qt.NoFocus
    radius: 3

    contentItem: Label {
        objectName: icon_button.glyph_object_name
        text: icon_button.text
        color: icon_button.glyph_color
        font.pixelSize: icon_button.glyph_pixel_size
        font.family: KZR_Globals.font_fa7_solid_name
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        opacity: icon_button.glyph_opacity
    }
}
