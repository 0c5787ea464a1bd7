import QtQuick
import QtQuick.Controls
import KZR_Framework
import KZR_TextLayout 1.0

// A label for text with file-system paths: narrower than its text, it wraps the paths at their
// separators. Its panel is hidden rather than removed.
Control {
    id: control

    property alias text: label_text.text
    property alias paths: label_text.paths
    property alias path_syntax: label_text.path_syntax
    property alias detect_paths: label_text.detect_paths
    property color color: KZR_Globals.strong_text
    property bool panel_style: false
    property real background_radius: 0
    property real border_width: 1
    property color border_color: KZR_Globals.theme.surface_light
    property color background_color: KZR_Globals.theme.surface_bright

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: KZR_Globals.reference_font_size_px
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    contentItem: PathText {
        id: label_text
        font: control.font
        color: control.color
        horizontalAlignment: control.panel_style ? Text.AlignHCenter : Text.AlignLeft
    }

    background: Rectangle {
        visible: control.panel_style
        color: control.background_color
        radius: control.background_radius
        border.color: control.border_color
        border.width: control.border_width
        opacity: 0.7
    }
}
