pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import KZR_Framework

// The bottom section switcher: one equal-width button per section. The window decides the
// active section; the bar only reports taps.
Rectangle {
    id: bar

    property var section_labels: []
    property int active_section: 0
    property int touch_target_height: 48
    property int caption_font_size: 13
    // The window's insets, not the bar's own safe area, which would depend on its height.
    property real bottom_system_inset: 0
    property real left_system_inset: 0
    property real right_system_inset: 0

    signal section_selected(int section_index)

    // A list from C++ is a sequence rather than an array; both have a length.
    readonly property int _count: section_labels !== null && section_labels !== undefined
        && typeof section_labels !== "string" && section_labels.length > 0 ? section_labels.length : 0

    implicitHeight: touch_target_height + 8 + bottom_system_inset
    color: KZR_Globals.theme.panel_background

    Rectangle {
        objectName: "mobile_section_bar_top_line"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: KZR_Globals.separator_line_emphasis
    }

    Row {
        id: buttons
        objectName: "mobile_section_buttons"
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.bottomMargin: bar.bottom_system_inset
        anchors.leftMargin: bar.left_system_inset
        anchors.rightMargin: bar.right_system_inset

        Repeater {
            model: bar._count > 0 ? bar.section_labels : []

            AbstractButton {
                id: section_button
                required property int index
                required property var modelData
                readonly property bool selected: bar.active_section === index
                objectName: "mobile_section_button_" + index
                width: buttons.width / Math.max(1, bar._count)
                height: bar.height - 1 - bar.bottom_system_inset
                text: String(modelData)
                Accessible.name: text
                onClicked: bar.section_selected(index)

                background: Rectangle {
                    color: section_button.selected ? KZR_Globals.tab_background_selected : "transparent"

                    Rectangle {
                        objectName: "mobile_section_button_marker_" + section_button.index
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 2
                        color: KZR_Globals.theme.accent_blue
                        visible: section_button.selected
                    }
                }

                contentItem: Label {
                    objectName: "mobile_section_button_label_" + section_button.index
                    text: section_button.text
                    color: section_button.selected ? KZR_Globals.strong_text : KZR_Globals.disabled_text
                    font.pixelSize: bar.caption_font_size
                    font.family: KZR_Globals.font_quvo_name
                    font.bold: section_button.selected
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
            }
        }
    }
}
