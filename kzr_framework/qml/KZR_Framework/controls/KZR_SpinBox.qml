import QtQuick
import QtQuick.Controls.Basic
import KZR_Framework

// The framework's number entry: an editable, centred number between a minus and a plus button,
// drawn from the theme. Value, range and keys are the base spin box's.
SpinBox {
    id: control

    implicitWidth: Math.max(110, leftPadding + rightPadding + implicitContentWidth)
    implicitHeight: KZR_Globals.control_height
    editable: true
    hoverEnabled: true
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: KZR_Globals.reference_font_size_px
    leftPadding: down.indicator.width + 4
    rightPadding: up.indicator.width + 4

    background: KZR_Snapped_rectangle {
        radius: KZR_Globals.control_radius
        color: control.enabled ? KZR_Globals.surface_button_base : KZR_Globals.surface_button_disabled
        border_width: KZR_Globals.logical_line_width
        border_color: KZR_Globals.input_edge(control.enabled, control.activeFocus, control.hovered)
    }

    contentItem: TextInput {
        id: editor
        text: control.displayText
        font: control.font
        color: control.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
        selectionColor: KZR_Globals.theme.accent_blue
        selectedTextColor: KZR_Globals.selection_text
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !control.editable
        selectByMouse: control.editable
        validator: control.validator
        inputMethodHints: Qt.ImhFormattedNumbersOnly
        clip: true
        cursorDelegate: Rectangle {
            objectName: "spin_cursor"
            width: KZR_Globals.logical_line_width
            color: KZR_Globals.control_focus
            border.color: Qt.alpha(KZR_Globals.control_focus, 0)
            visible: editor.cursorVisible && !editor.readOnly
        }
    }

    down.indicator: Item {
        x: 0
        width: Math.max(KZR_Globals.control_height, control.height)
        height: control.height
        opacity: control.enabled && control.down.indicator.enabled ? 1 : 0.45

        KZR_Snapped_rectangle {
            objectName: "down_fill"
            anchors.fill: parent
            anchors.margins: 2
            radius: KZR_Globals.control_radius
            color: control.down.pressed ? KZR_Globals.theme.button_pressed
                : control.down.hovered ? KZR_Globals.theme.button_hover
                : Qt.alpha(KZR_Globals.theme.button_hover, 0)
            border_color: Qt.alpha(KZR_Globals.separator_line_emphasis, 0)
        }

        Text {
            anchors.centerIn: parent
            text: "\u2212"
            font: control.font
            color: KZR_Globals.primary_text
        }
    }

    up.indicator: Item {
        x: control.width - width
        width: Math.max(KZR_Globals.control_height, control.height)
        height: control.height
        opacity: control.enabled && control.up.indicator.enabled ? 1 : 0.45

        KZR_Snapped_rectangle {
            objectName: "up_fill"
            anchors.fill: parent
            anchors.margins: 2
            radius: KZR_Globals.control_radius
            color: control.up.pressed ? KZR_Globals.theme.button_pressed
                : control.up.hovered ? KZR_Globals.theme.button_hover
                : Qt.alpha(KZR_Globals.theme.button_hover, 0)
            border_color: Qt.alpha(KZR_Globals.separator_line_emphasis, 0)
        }

        Text {
            anchors.centerIn: parent
            text: "+"
            font: control.font
            color: KZR_Globals.primary_text
        }
    }
}
