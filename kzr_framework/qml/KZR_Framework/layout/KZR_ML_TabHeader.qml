import QtQuick
import KZR_Framework

// The least tab header the split layout and the tab stack need: the title with its tint and
// icon, the selected look, a close button when closeable, and the requests it makes.
Item {
    id: header

    property bool selected: false
    property bool closeable: false
    property string title: ""
    property color tab_tint: "transparent"
    property url tab_icon_source: ""
    // Read by the tip as its reference item.
    property string tip: ""
    property var tip_paths: []
    readonly property bool hovered: header_area.containsMouse

    signal activated()
    signal close_requested(var anchor_item)
    signal context_menu_requested(point position)

    readonly property real horizontal_padding: 8

    implicitHeight: 24
    implicitWidth: content_row.implicitWidth + 2 * horizontal_padding

    Rectangle {
        anchors.fill: parent
        color: header.selected ? KZR_Globals.tab_background_selected
                               : KZR_Globals.tab_background_inactive
        Rectangle {
            anchors.fill: parent
            color: header.tab_tint
        }
    }

    MouseArea {
        id: header_area
        objectName: "tab_header_area"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onPressed: function (mouse) {
            if (mouse.button === Qt.RightButton)
                header.context_menu_requested(Qt.point(mouse.x, mouse.y))
            else
                header.activated()
        }
    }

    Row {
        id: content_row
        x: header.horizontal_padding
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        Image {
            objectName: "tab_icon"
            visible: header.tab_icon_source.toString() !== ""
            source: header.tab_icon_source
            width: visible ? 14 : 0
            height: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "tab_title"
            text: header.title
            font.family: KZR_Globals.font_quvo_name
            font.pixelSize: KZR_Globals.reference_font_size_px
            color: header.selected ? KZR_Globals.tab_text_selected : KZR_Globals.tab_text_inactive
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: close_glyph
            objectName: "tab_close_button"
            visible: header.closeable
            text: "\u00d7"
            font.pixelSize: KZR_Globals.reference_font_size_px
            color: header.selected ? KZR_Globals.tab_text_selected : KZR_Globals.tab_text_inactive
            anchors.verticalCenter: parent.verticalCenter
            MouseArea {
                anchors.fill: parent
                anchors.margins: -3
                enabled: header.closeable
                onClicked: header.close_requested(close_glyph)
            }
        }
    }

    KZR_Tip {
        objectName: "tab_tip"
        reference_item: header
        paths: header.tip_paths
    }
}
