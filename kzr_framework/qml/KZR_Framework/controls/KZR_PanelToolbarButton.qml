import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// A 20-pixel glyph button for the tool row of a panel; its glyph turns red under the pointer.
KZR_Button {
    Layout.preferredWidth: 20
    Layout.preferredHeight: 20
    Layout.rightMargin: 5
    topPadding: 0
    bottomPadding: 0
    font_name: KZR_Globals.font_fa7_solid_name
    font_size: 11
    font_color_enabled: KZR_Globals.theme.text_primary
    font_color_over: KZR_Globals.bright_red
    color_up: KZR_Globals.panel_alt_button_base
    color_over: KZR_Globals.panel_alt_button_hover
    color_up_checked: KZR_Globals.panel_alt_button_checked
    checked_border_color: KZR_Globals.panel_alt_button_border
}
