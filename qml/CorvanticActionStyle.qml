import QtQuick
import KZR_Framework

// Colours of the capsule actions of the header and the terminal chrome, for the colour scheme
// in force, derived from the surface they are painted against.
QtObject {
    id: style

    property color chrome_background_color: KZR_Globals.header_bar_background
    readonly property bool _dark: KZR_Globals.dark_mode
    readonly property real button_width: 36
    readonly property real border_width: KZR_Globals.logical_line_width
    readonly property int color_duration: Math.round(156 * KZR_Globals.animation_speed_factor)
    readonly property real resting_glyph_opacity: 0.75
    readonly property color active_background_color: Qt.tint(chrome_background_color,
        _dark ? "#20ffffff" : "#16000000")
    readonly property color unselected_action_background_color: Qt.tint(chrome_background_color,
        _dark ? "#28000000" : "#10000000")
    readonly property color selected_fill_dark: "#283e44"
    // Light mode moves only value and saturation; the hue stays that of the dark fill.
    readonly property color selected_fill: _dark ? selected_fill_dark
        : Qt.hsva(selected_fill_dark.hsvHue, 0.44, 0.61, 1.0)
    readonly property color selected_glyph_color: "#ffffff"
    readonly property color idle_glyph_color: _dark ? KZR_Globals.icon_text : Qt.darker(KZR_Globals.icon_text, 1.3)
    readonly property color outline_color: _dark ? Qt.tint(chrome_background_color, "#30ffffff") : "#ffffff"
    readonly property color action_separator_color: Qt.tint(chrome_background_color,
        _dark ? "#30ffffff" : "#40000000")

    function lifted_hover_color(resting_color) {
        return Qt.tint(resting_color, _dark ? "#20ffffff" : "#16000000")
    }

    function lifted_pressed_color(resting_color) {
        return Qt.tint(resting_color, _dark ? "#2bffffff" : "#1f000000")
    }
}
