import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic as Basic

// A small round title-bar button with a short label and a tooltip on hover.
Basic.RoundButton {
    id: control

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    property string label: ""
    property string tooltip_text: ""

    width: 22
    height: 22
    padding: 0
    hoverEnabled: true

    KZR_ChromeToolTip {
        objectName: "round_button_tooltip"
        parent: control
        theme: control.theme
        delay: 350
        text: control.tooltip_text
        visible: control.hovered && control.tooltip_text.length > 0
    }

    background: Rectangle {
        radius: width / 2
        color: control.pressed ? control.theme.titlebar_button_pressed
                               : control.theme.round_button_background
        border.width: 1
        border.color: control.theme.round_button_border
    }

    contentItem: Text {
        text: control.label
        font.pixelSize: 8
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: control.theme.round_button_text
    }
}
