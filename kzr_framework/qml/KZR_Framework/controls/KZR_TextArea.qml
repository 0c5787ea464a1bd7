import QtQuick
import QtQuick.Controls
import KZR_Framework

// The framework's multi-line text input: a validity predicate that fills the frame with the
// error colour, a tip, the edit menu and Escape to leave the field.
TextArea {
    id: control

    property string tip: ""
    readonly property bool clear_focus_on_outside_click: true
    // A predicate on the text; anything that is not a function is ignored.
    property var validator: null
    readonly property bool is_valid: typeof validator === "function" ? !!validator(text) : true
    property color bg_color: KZR_Globals.panel_primary_background
    property bool use_border: true

    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: KZR_Globals.reference_font_size_px
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    selectedTextColor: KZR_Globals.selection_text
    selectionColor: KZR_Globals.theme.status_progress
    color: KZR_Globals.strong_text
    placeholderTextColor: KZR_Globals.disabled_text
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6
    // The tip needs the hover, which the platform's default may leave off.
    hoverEnabled: true

    KZR_Tip {
        objectName: "tip"
        reference_item: control
    }

    // Qt 6.8 has no attached context menu for editors: the area opens its menu itself, at the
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
        hovered: hover_area.containsMouse
        color: !control.is_valid ? KZR_Globals.theme.highlight_error
            : control.enabled ? control.bg_color
            : KZR_Globals.theme.surface_bright
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape && control.activeFocus) {
            control.focus = false
            event.accepted = true
        } else if (event.key === Qt.Key_Menu && control.activeFocus) {
            edit_menu.popup(control, control.cursorRectangle.x, control.cursorRectangle.y + control.cursorRectangle.height)
            event.accepted = true
        }
    }

    // Only reports hovering to the frame; presses go to the text.
    MouseArea {
        id: hover_area
        objectName: "hover_area"
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        hoverEnabled: true
    }
}
