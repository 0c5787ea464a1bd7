import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// The framework's on/off switch: a rounded rail with a round thumb. The text is written inside
// the rail, in the part the thumb leaves free, and the rail widens to fit it up to twice its base
// width. The thumb follows `checked`, not the base type's position, so it never tracks a drag.
Switch {
    id: control

    property real smooth_position: checked ? 1 : 0
    readonly property real indicator_base_width: 50
    readonly property real indicator_width: Math.min(2 * indicator_base_width,
        Math.max(indicator_base_width, text !== "" ? switch_text_metrics.advanceWidth + 36 : indicator_base_width))
    property bool component_is_completed: false
    property color color_up: enabled ? KZR_Globals.switch_thumb_enabled : KZR_Globals.switch_thumb_disabled
    property color color_down: KZR_Globals.switch_thumb_pressed
    property color color_over: KZR_Globals.switch_thumb_hover
    property color rail_color_on: KZR_Globals.switch_rail_on
    property color rail_color_off: KZR_Globals.theme.surface_light
    property color rail_disabled: KZR_Globals.theme.surface_bright
    property string tip: ""
    // Only shows the lock: it changes neither the state nor the input.
    property bool forced_on: false

    Layout.preferredHeight: KZR_Globals.control_height
    padding: 0
    implicitWidth: indicator_width + leftPadding + rightPadding
    implicitHeight: KZR_Globals.control_height
    hoverEnabled: true
    focusPolicy: Qt.TabFocus

    // The first value comes from the initial `checked` without a slide.
    Behavior on smooth_position {
        enabled: control.component_is_completed
        NumberAnimation {
            duration: Math.trunc(200 * KZR_Globals.animation_speed_factor)
        }
    }

    Component.onCompleted: Qt.callLater(function () { control.component_is_completed = true })

    KZR_Tip {
        objectName: "tip"
        reference_item: control
    }

    Rectangle {
        objectName: "focus_frame"
        anchors.fill: parent
        anchors.margins: -3
        visible: control.activeFocus
        color: "transparent"
        radius: KZR_Globals.control_radius + 2
        border.color: KZR_Globals.theme.accent_blue
        border.width: 2
    }

    TextMetrics {
        id: switch_text_metrics
        text: control.text
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * 10 / 15)
    }

    contentItem: Item {
        implicitWidth: control.indicator_width
        implicitHeight: indc.implicitHeight
    }

    indicator: Rectangle {
        id: indc

        property color cc: control.enabled ? control.rail_color_on : control.rail_disabled
        property color uc: control.enabled ? control.rail_color_off : control.rail_disabled
        property real p: control.smooth_position
        property real thumb_width: 24

        implicitWidth: control.indicator_width
        implicitHeight: 18
        x: control.width - width - control.rightPadding
        y: parent.height / 2 - height / 2
        radius: 12
        color: Qt.rgba(cc.r * p + uc.r * (1 - p), cc.g * p + uc.g * (1 - p), cc.b * p + uc.b * (1 - p), 1)
        border.color: control.enabled ? KZR_Globals.theme.panel_background_alt : KZR_Globals.theme.surface_light

        Label {
            id: rail_text
            objectName: "rail_text"
            readonly property real wanted_x: indc.width / 2 - width / 2 + (0.5 - indc.p) * indc.thumb_width
            visible: control.text !== ""
            text: control.text
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, Math.min(switch_text_metrics.advanceWidth, indc.width - 32))
            x: Math.max(4, Math.min(indc.width - width - 4, wanted_x))
            color: !control.enabled ? KZR_Globals.disabled_text
                                    : control.checked ? KZR_Globals.theme.text_on_surface : KZR_Globals.strong_text
            font.family: KZR_Globals.font_quvo_name
            font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * 10 / 15)
        }

        Rectangle {
            objectName: "thumb"
            width: indc.thumb_width
            height: 24
            radius: 12
            x: control.smooth_position * (indc.width - width)
            y: indc.height / 2 - height / 2
            border.color: KZR_Globals.switch_border
            color: !control.enabled ? control.color_up
                                    : control.pressed ? control.color_down
                                                      : control.hovered ? control.color_over : control.color_up

            Behavior on color {
                enabled: !control.pressed
                ColorAnimation {
                    duration: Math.trunc(60 * KZR_Globals.animation_speed_factor)
                }
            }
        }

        Label {
            objectName: "lock"
            visible: control.forced_on
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.topMargin: 3
            anchors.leftMargin: 11
            text: "\uf023"
            font.family: KZR_Globals.font_fa7_solid_name
            font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * 10 / 15)
            color: KZR_Globals.switch_forced_label
        }
    }
}
