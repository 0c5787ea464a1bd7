import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic as BasicControls
import KZR_Framework

// A dense menu row in the theme's colours.
BasicControls.MenuItem {
    id: control

    required property Menu owner_menu

    width: owner_menu.availableWidth
    implicitHeight: 24
    indicator: null
    font: owner_menu.font
    leftPadding: 6
    rightPadding: 6
    topPadding: 0
    bottomPadding: 0

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        verticalAlignment: Text.AlignVCenter
        color: control.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
    }

    background: Rectangle {
        radius: 2
        color: control.pressed ? KZR_Globals.theme.button_pressed
            : control.highlighted ? KZR_Globals.theme.button_hover : "transparent"
    }
}
