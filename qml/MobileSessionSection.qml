pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import KZR_Framework

// The heading of one session group: a separator, a chevron when the group folds, its name with
// its count, and a tap that asks to fold or unfold. The user decides folding and answers toggled().
Item {
    id: heading

    required property string session_group
    required property int session_count
    property int caption_font_size: 13
    property bool collapsible: false
    property bool expanded: true

    signal toggled()

    function group_title(group) {
        switch (group) {
        case "live":
            return "Live sessions"
        case "resumable":
            return "Resumable sessions"
        case "non_resumable":
            return "Non-resumable sessions"
        default:
            return "Ended sessions"
        }
    }

    implicitHeight: label.implicitHeight + 18

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        y: 4
        height: KZR_Globals.logical_line_width
        color: KZR_Globals.separator_line_emphasis
        opacity: 0.75
    }

    Row {
        anchors.left: parent.left
        anchors.right: parent.right
        y: 9
        height: label.implicitHeight
        spacing: 6

        Label {
            objectName: "mobile_session_section_chevron"
            readonly property string section_group: heading.session_group
            visible: heading.collapsible
            text: "\uf054"
            transformOrigin: Item.Center
            rotation: heading.expanded ? 90 : 0
            color: KZR_Globals.disabled_text
            font.family: KZR_Globals.font_fa7_solid_name
            font.pixelSize: heading.caption_font_size - 4
            Behavior on rotation {
                RotationAnimator {
                    duration: Math.trunc(140 * KZR_Globals.animation_speed_factor)
                    easing.type: Easing.OutCubic
                }
            }
        }

        Label {
            id: label
            objectName: "mobile_session_section_label"
            text: heading.group_title(heading.session_group) + " (" + heading.session_count + ")"
            color: KZR_Globals.disabled_text
            font.family: KZR_Globals.font_quvo_name
            font.pixelSize: heading.caption_font_size - 2
        }
    }

    TapHandler {
        objectName: "mobile_session_section_toggle"
        readonly property string section_group: heading.session_group
        enabled: heading.collapsible
        onTapped: heading.toggled()
    }
}
