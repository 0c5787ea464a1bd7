import QtQuick
import QtQuick.Controls.Basic as Basic

// A flat, borderless title-bar button: a background that follows hover and press, and a slot
// for the glyph that the instance declares inside it. Hosts size it.
Basic.Button {
    id: control

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    property color background_color: "transparent"
    property color hover_color: control.theme.titlebar_button_hover
    property color pressed_color: control.theme.titlebar_button_pressed
    default property alias icon_content: icon_slot.data

    padding: 0
    hoverEnabled: true
    flat: true

    contentItem: Item {
        id: icon_slot
    }

    background: Rectangle {
        color: control.pressed ? control.pressed_color
                               : (control.hovered ? control.hover_color : control.background_color)
    }
}
