import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// The framework's one-line text input: a validity predicate that colours the field, Escape back
// to where the edit began, an Alt-press peek at the value in effect, the edit menu and optional
// wheel stepping.
TextField {
    id: control

    property string tip: ""
    readonly property bool clear_focus_on_outside_click: true
    // A predicate on the text, in place of the base input's validator object.
    property var validator: null
    readonly property bool is_valid: typeof validator === "function" ? !!validator(text) : true
    property bool white_when_empty: false
    property string effective_value: ""
    property string interim_value: ""
    property color bg_color: KZR_Globals.panel_primary_background
    property bool use_border: true
    readonly property color effective_bg_color: alt_state ? color_alt
        : white_when_empty && text === "" ? bg_color
        : !is_valid ? KZR_Globals.theme.highlight_error
        : is_modified ? KZR_Globals.theme.highlight_modified
        : !enabled ? KZR_Globals.theme.surface_bright
        : bg_color
    readonly property bool is_modified: effective_value !== interim_value
    readonly property bool has_alt_value: is_modified && effective_value !== ""
    readonly property color color_alt: KZR_Globals.theme.accent_blue_soft
    property string swap_text: ""
    property bool alt_state: false
    property bool wheel_step_enabled: false
    property real wheel_step: 1
    property string wheel_mode: "float"
    property var wheel_stepper: null

    Layout.preferredHeight: KZR_Globals.control_height
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: KZR_Globals.reference_font_size_px
    selectByMouse: true
    selectedTextColor: KZR_Globals.selection_text
    selectionColor: KZR_Globals.theme.status_progress
    color: KZR_Globals.strong_text
    placeholderTextColor: KZR_Globals.disabled_text
    verticalAlignment: Text.AlignVCenter
    readOnly: alt_state
    // The tip needs the hover, which the platform's default may leave off.
    hoverEnabled: true

    function wheel_numeric_adjust(direction) {
        let current = 0
        if (text !== "") {
            const parsed = Number(text)
            if (isNaN(parsed))
                return null
            current = parsed
        }
        let step = wheel_step
        if (typeof step !== "number" || isNaN(step) || step <= 0)
            step = 1
        const next = current + direction * step
        if (wheel_mode === "integer")
            return String(Math.round(next))
        const places = Math.max(_decimal_places(text), _decimal_places(step))
        if (places > 0 && places <= 100)
            return next.toFixed(places)
        return String(next)
    }

    function _decimal_places(value) {
        const parts = String(value).split(/[eE]/)
        const dot = parts[0].indexOf(".")
        const mantissa_places = dot < 0 ? 0 : parts[0].length - dot - 1
        const exponent = parts.length > 1 ? Number(parts[1]) : 0
        return Math.max(0, mantissa_places - exponent)
    }

    Loader {
        active: control.hovered && control.tip !== ""
        sourceComponent: KZR_Tip {
            parent: control
            reference_item: control
        }
    }

    // Qt 6.8 has no attached context menu for editors: the field opens its menu itself, at the
    // pointer on a right click and below the cursor on the menu key.
    KZR_TextEditingContextMenu {
        id: edit_menu
        objectName: "edit_menu"
        editor: control
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (event_point) => edit_menu.popup(control, event_point.position.x, event_point.position.y)
    }

    background: TextInputFrame {
        editor: control
        hovered: ma.containsMouse
        animated: !control.alt_state
        color: control.effective_bg_color
    }

    QtObject {
        id: edit_origin

        property string text: ""
        property var edited_text: null

        // Replaces only the differing middle, through the field's own edits (so they can be
        // undone), never splitting a surrogate pair.
        function restore() {
            const current = control.text
            const target = edit_origin.text
            if (current === target)
                return
            const limit = Math.min(current.length, target.length)
            let prefix = 0
            while (prefix < limit && current.charCodeAt(prefix) === target.charCodeAt(prefix))
                ++prefix
            if (prefix > 0 && is_high_surrogate(current.charCodeAt(prefix - 1)))
                --prefix
            let suffix = 0
            while (suffix < limit - prefix
                   && current.charCodeAt(current.length - 1 - suffix) === target.charCodeAt(target.length - 1 - suffix))
                ++suffix
            if (suffix > 0 && is_low_surrogate(current.charCodeAt(current.length - suffix)))
                --suffix
            const current_end = current.length - suffix
            const target_end = target.length - suffix
            if (prefix < current_end)
                control.remove(prefix, current_end)
            if (prefix < target_end)
                control.insert(prefix, target.substring(prefix, target_end))
        }

        function is_high_surrogate(code) {
            return code >= 55296 && code <= 56319
        }

        function is_low_surrogate(code) {
            return code >= 56320 && code <= 57343
        }
    }

    MouseArea {
        id: ma

        property bool alt_down: false

        anchors.fill: parent
        hoverEnabled: true
        propagateComposedEvents: true
        preventStealing: control.alt_state

        onPressed: (mouse) => {
            if (control.has_alt_value && (mouse.modifiers & Qt.AltModifier))
                control.alt_state = true
            else
                mouse.accepted = false
        }
        onReleased: (mouse) => {
            alt_down = (mouse.modifiers & Qt.AltModifier) !== 0
            if (control.alt_state)
                control.alt_state = false
            else
                mouse.accepted = false
        }
        // Here rather than in a wheel handler: Qt's handler takes every turn it sees, even one
        // that steps nothing.
        onWheel: (wheel) => control._wheel_step(wheel)
    }

    // A turn that steps nothing is left unaccepted, so it scrolls what lies under the field.
    function _wheel_step(wheel) {
        wheel.accepted = false
        if (!wheel_step_enabled || !enabled || readOnly)
            return
        let delta = wheel.angleDelta.y
        if (delta === 0)
            delta = wheel.angleDelta.x
        if (delta === 0)
            return
        const direction = delta > 0 ? 1 : -1
        const next = typeof wheel_stepper === "function" ? wheel_stepper(direction, text, wheel)
            : wheel_numeric_adjust(direction)
        if (next === undefined || next === null)
            return
        if (typeof validator === "function" && !validator(next))
            return
        edit_origin.edited_text = next
        text = next
        wheel.accepted = true
    }

    onAlt_stateChanged: {
        if (alt_state) {
            swap_text = text
            text = effective_value
            cursorVisible = true
        } else {
            focus = true
            if (ma.alt_down)
                text = swap_text
            cursorVisible = false
        }
    }

    onActiveFocusChanged: {
        if (activeFocus)
            edit_origin.text = text
        else if (alt_state)
            alt_state = false
    }
    onAccepted: edit_origin.text = text
    onTextEdited: edit_origin.edited_text = text
    onTextChanged: {
        if (text !== edit_origin.edited_text)
            edit_origin.text = text
        edit_origin.edited_text = null
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape && control.activeFocus) {
            edit_origin.restore()
            control.focus = false
            event.accepted = true
        } else if (event.key === Qt.Key_Menu && control.activeFocus) {
            edit_menu.popup(control, control.cursorRectangle.x, control.cursorRectangle.y + control.cursorRectangle.height)
            event.accepted = true
        }
    }
}
