import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import KZR_Framework

// The framework's radio button: a vector ring with a centre dot, a focus ring just outside it
// and the label to the right. Nothing animates; hover and press change nothing drawn.
RadioButton {
    id: control

    implicitHeight: Math.max(KZR_Globals.control_height, implicitContentHeight + topPadding + bottomPadding)
    hoverEnabled: true
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px)
    spacing: 8

    indicator: Item {
        implicitWidth: 16
        implicitHeight: 16
        x: control.leftPadding
        y: (control.height - height) / 2
        opacity: control.enabled ? 1 : 0.45

        Shape {
            objectName: "mark"
            anchors.fill: parent
            preferredRendererType: Shape.CurveRenderer

            ShapePath {
                objectName: "ring"
                strokeWidth: KZR_Globals.logical_line_width
                strokeColor: control.checked ? KZR_Globals.theme.accent_blue : KZR_Globals.primary_text
                fillColor: Qt.alpha(KZR_Globals.theme.accent_blue, 0)
                PathAngleArc {
                    centerX: control.indicator.width / 2
                    centerY: control.indicator.height / 2
                    radiusX: (control.indicator.width - KZR_Globals.logical_line_width) / 2
                    radiusY: radiusX
                    startAngle: 0
                    sweepAngle: 360
                }
            }

            ShapePath {
                objectName: "dot"
                strokeWidth: 0
                strokeColor: Qt.alpha(KZR_Globals.theme.accent_blue, 0)
                fillColor: Qt.alpha(KZR_Globals.theme.accent_blue, control.checked ? 1 : 0)
                PathAngleArc {
                    centerX: control.indicator.width / 2
                    centerY: control.indicator.height / 2
                    radiusX: control.indicator.width * 0.25
                    radiusY: radiusX
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }

        Shape {
            id: focus_ring
            objectName: "focus_ring"
            anchors.fill: parent
            anchors.margins: -3
            visible: control.activeFocus
            preferredRendererType: Shape.CurveRenderer

            ShapePath {
                strokeWidth: 2 * KZR_Globals.logical_line_width
                strokeColor: KZR_Globals.control_focus
                fillColor: Qt.alpha(KZR_Globals.control_focus, 0)
                PathAngleArc {
                    centerX: focus_ring.width / 2
                    centerY: focus_ring.height / 2
                    radiusX: (focus_ring.width - 2 * KZR_Globals.logical_line_width) / 2
                    radiusY: radiusX
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
        leftPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
