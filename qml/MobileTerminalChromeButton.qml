pragma ComponentBehavior: Bound
import QtQuick
import KZR_Framework

// The framework button as the header and terminal chrome draw it: a capsule inset in its cell
// with a hairline frame, and no hover on touch screens.
KZR_Button {
    id: chrome_button

    required property bool touch_layout
    required property real frame_inset
    required property color dark_outline_color
    readonly property real mobile_frame_width: KZR_Globals.logical_line_width

    readonly property color _chrome_fill: !enabled ? color_disabled
        : is_pressed ? color_down
        : checked ? color_up_checked
        : (highlighted || hovered) ? color_over
        : color_up_mod
    property bool _chrome_painted: false

    hoverEnabled: !touch_layout
    checked_border_color: border_color

    // In light mode the action style's outline is white and would vanish on a white button, so
    // the button keeps the edge it derives from its fill.
    Binding {
        target: chrome_button
        property: "border_color"
        value: chrome_button.dark_outline_color
        when: KZR_Globals.dark_mode
        restoreMode: Binding.RestoreBindingOrValue
    }

    // Written rather than bound, so the fade's switch is read at the moment of the write: a
    // press shows at once.
    function _paint_chrome() {
        chrome_fade.enabled = _chrome_painted && component_is_completed && !touch_layout
            && !is_pressed && chrome_fade_animation.duration > 0
        chrome_background.color = _chrome_fill
        _chrome_painted = true
    }

    on_Chrome_fillChanged: _paint_chrome()
    onIs_pressedChanged: _paint_chrome()
    Component.onCompleted: _paint_chrome()

    background: Rectangle {
        id: chrome_background
        readonly property real _inset: Math.max(0, chrome_button.frame_inset)
        width: Math.max(0, chrome_button.width - 2 * _inset)
        height: Math.max(0, chrome_button.height - 2 * _inset)
        x: (chrome_button.width - width) / 2
        y: (chrome_button.height - height) / 2
        border.width: chrome_button.mobile_frame_width
        border.color: chrome_button.checked ? chrome_button.checked_border_color : chrome_button.border_color
        radius: chrome_button.radius

        Behavior on color {
            id: chrome_fade
            enabled: false
            ColorAnimation {
                id: chrome_fade_animation
                objectName: "chrome_fade_animation"
                duration: Math.trunc(60 * KZR_Globals.animation_speed_factor)
            }
        }
    }
}
