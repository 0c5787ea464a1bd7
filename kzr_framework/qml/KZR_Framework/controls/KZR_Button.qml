import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// The framework's push button: theme colours per state, an optional selection group (an item
// with a writable selected_button) and an optional checked state kept by the settings manager.
Button {
    id: control

    property color color_up: KZR_Globals.surface_button_base
    readonly property color color_up_mod: group_reference === null || group_reference === undefined
        || (group_reference.selected_button !== null && group_reference.selected_button !== undefined)
        ? color_up : KZR_Globals.theme.highlight_error
    property color color_disabled: KZR_Globals.surface_button_disabled
    property color color_up_checked: KZR_Globals.theme.accent_blue_soft
    property color color_down: KZR_Globals.theme.button_pressed
    property color color_over: KZR_Globals.theme.button_hover
    property string font_name: KZR_Globals.font_quvo_name
    property int font_size: Math.trunc(KZR_Globals.reference_font_size_px)
    property color font_color_enabled: KZR_Globals.icon_text
    property color font_color_over: KZR_Globals.icon_text
    property color font_color_disabled: KZR_Globals.dark_mode ? KZR_Globals.disabled_text
        : Qt.lighter(font_color_enabled, 1.55)
    property color checked_border_color: KZR_Globals.dark_mode ? KZR_Globals.theme.accent_blue
        : KZR_Globals.theme.text_disabled
    property int checked_border_width: activeFocus ? 2 : 1
    property color border_color: KZR_Globals.dark_mode
        ? KZR_Globals.control_edge(enabled, activeFocus, hovered) : Qt.darker(color_up, 1.3)
    property real border_width: activeFocus ? 2 : 1
    property real radius: KZR_Globals.control_radius
    property bool persistent: false
    property bool component_is_completed: false
    property QtObject settings_manager: KZR_Globals.manager
    property Item group_reference: null
    property bool selected_in_group: group_reference !== null && group_reference !== undefined
        && group_reference.selected_button === control
    property int h_alignment: Text.AlignHCenter
    property int v_alignment: Text.AlignVCenter
    property string tip: ""
    readonly property bool is_pressed: selected_in_group ? false : pressed

    readonly property color _fill: !enabled ? color_disabled
        : is_pressed ? color_down
        : checked ? color_up_checked
        : hovered ? color_over
        : color_up_mod

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Layout.preferredHeight: KZR_Globals.control_height

    function _persisting() {
        return persistent && objectName !== "" && settings_manager !== null && settings_manager !== undefined
    }

    // The fill is written here rather than bound, so that the fade's switch is read at the moment
    // of the write: a bound switch could still be stale when the pressed fill arrives.
    function _apply_fill() {
        // A user background replaces this one, which then may never be made.
        if (!bg)
            return
        fill_fade.enabled = component_is_completed && !is_pressed && fill_fade_animation.duration > 0
        bg.color = _fill
    }

    Loader {
        active: control.hovered && control.tip.length > 0
        sourceComponent: KZR_Tip {
            parent: control
            reference_item: control
        }
    }

    contentItem: Text {
        text: control.text
        font.family: control.font_name
        font.pixelSize: control.font_size
        color: !control.enabled ? control.font_color_disabled
            : control.is_pressed ? control.font_color_enabled
            : control.hovered ? control.font_color_over
            : control.font_color_enabled
        horizontalAlignment: control.h_alignment
        verticalAlignment: control.v_alignment
        elide: Text.ElideRight
        enabled: false
    }

    Component.onCompleted: {
        if (_persisting())
            checked = !!settings_manager.conf_get(objectName + "_checked", 0)
        _apply_fill()
        component_is_completed = true
    }

    onCheckedChanged: {
        if (_persisting())
            settings_manager.conf_set(objectName + "_checked", checked ? 1 : 0)
    }
    on_FillChanged: _apply_fill()
    onIs_pressedChanged: _apply_fill()

    background: KZR_Snapped_rectangle {
        id: bg
        border_width: control.checked ? control.checked_border_width : control.border_width
        border_color: control.checked ? control.checked_border_color : control.border_color
        radius: control.radius

        Behavior on color {
            id: fill_fade
            enabled: false
            ColorAnimation {
                id: fill_fade_animation
                objectName: "fill_fade_animation"
                duration: Math.trunc(60 * KZR_Globals.animation_speed_factor)
            }
        }
    }

    onClicked: {
        if (group_reference !== null && group_reference !== undefined)
            group_reference.selected_button = control
    }
}
