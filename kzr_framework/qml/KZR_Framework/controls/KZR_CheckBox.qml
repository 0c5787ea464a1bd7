import QtQuick
import QtQuick.Controls.Basic
import KZR_Framework

// The framework's check box: a small rounded square that draws all three check states, a focus
// frame around the square and the label to the right. Nothing animates; hover and press change
// nothing drawn.
CheckBox {
    id: control

    // The control height, even where a larger font would need more.
    implicitHeight: KZR_Globals.control_height
    hoverEnabled: true
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px)
    spacing: 8

    indicator: Rectangle {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: KZR_Globals.control_radius
        opacity: control.enabled ? 1 : 0.45
        color: control.checkState !== Qt.Unchecked ? KZR_Globals.theme.accent_blue : "transparent"
        border.width: KZR_Globals.logical_line_width
        border.color: control.checkState !== Qt.Unchecked ? KZR_Globals.theme.accent_blue
                                                           : KZR_Globals.separator_line_emphasis

        Text {
            objectName: "check_mark"
            anchors.centerIn: parent
            visible: control.checkState === Qt.Checked
            text: "\uf00c"
            color: KZR_Globals.theme.text_on_surface
            font.family: KZR_Globals.font_fa7_solid_name
            font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * 8 / 15)
        }

        Rectangle {
            objectName: "focus_frame"
            anchors.fill: parent
            anchors.margins: -3
            visible: control.activeFocus
            color: "transparent"
            radius: parent.radius + 2
            border.color: KZR_Globals.theme.accent_blue
            border.width: 2
        }

        Rectangle {
            objectName: "dash"
            anchors.centerIn: parent
            width: 8
            height: 2
            visible: control.checkState === Qt.PartiallyChecked
            color: KZR_Globals.theme.text_on_surface
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
        leftPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
