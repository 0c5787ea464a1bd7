import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// The framework's text label, with its own tool tip and an optional translucent panel.
Label {
    id: control

    property bool panel_style: false
    property real background_radius: 0
    property real border_width: 1
    property color border_color: KZR_Globals.theme.surface_light
    property color background_color: KZR_Globals.theme.surface_bright
    property string tip: ""
    property int tipFormat: Text.PlainText
    property alias tooltip: label_tip
    property bool hovered: hover_handler.hovered

    background: panel_style ? rect : null
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: panel_style ? Text.AlignHCenter : Text.AlignLeft
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: KZR_Globals.reference_font_size_px
    color: KZR_Globals.strong_text

    KZR_Tip {
        id: label_tip
        reference_item: control
        textFormat: control.tipFormat
    }

    Rectangle {
        id: rect
        color: control.background_color
        radius: control.background_radius
        border.color: control.border_color
        border.width: control.border_width
        opacity: 0.7
        visible: control.panel_style
    }

    HoverHandler {
        id: hover_handler
    }
}
