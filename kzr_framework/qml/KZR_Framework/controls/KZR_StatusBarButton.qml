import QtQuick
import QtQuick.Layouts
import KZR_Framework

// A round 20-pixel glyph button for the window's status bar.
KZR_Button {
    id: control

    Layout.preferredWidth: 20
    Layout.preferredHeight: 20
    Layout.leftMargin: 4
    Layout.rightMargin: 4
    font_name: KZR_Globals.font_fa7_solid_name
    font_color_enabled: KZR_Globals.status_bar_font
    font_color_over: KZR_Globals.theme.accent_blue
    color_up: KZR_Globals.status_bar_background
    color_over: KZR_Globals.status_bar_hover
    color_down: KZR_Globals.status_bar_pressed
    radius: control.width / 2
}
