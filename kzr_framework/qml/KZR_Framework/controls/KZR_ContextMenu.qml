import QtQuick
import QtQuick.Controls
import KZR_Framework

// The framework's pop-up menu: rows drawn from actions that may carry a separator or emphasis
// flag, an icon and a trailing component. Its width follows the widest action text, measured by
// update_width(), which whoever changes the actions calls afterwards.
Menu {
    id: control

    property real widest_text_width: 0
    property bool has_action_icons: false
    property bool compact_action_padding: false
    property real trailing_column_width: 0
    readonly property real action_icon_size: 20
    readonly property int edge_text_margin: 26
    readonly property real row_text_margin: has_action_icons
        ? action_icon_size + (compact_action_padding ? 4 : 10)
        : edge_text_margin - leftPadding
    readonly property real menu_content_width: widest_text_width + row_text_margin
        + (compact_action_padding ? 0 : edge_text_margin - rightPadding) + trailing_reservation
    readonly property real trailing_reservation: trailing_column_width > 0 ? trailing_column_width + 4 : 0

    implicitWidth: menu_content_width + leftPadding + rightPadding
    padding: 4

    function update_width() {
        let widest = 0
        let icons = false
        let trailing = 0
        for (let i = 0; i < count; ++i) {
            const action = actionAt(i)
            icons = icons || (!!action && !!action.icon_component)
            trailing = Math.max(trailing, action ? (Number(action.trailing_width) || 0) : 0)
            const measure = action && action.emphasized === true ? measure_emphasized_text : measure_text
            measure.text = action && action.text ? action.text : ""
            widest = Math.max(widest, measure.advanceWidth)
        }
        widest_text_width = widest
        has_action_icons = icons
        trailing_column_width = trailing
    }

    delegate: MenuItem {
        id: menu_item

        readonly property bool separator: !!action && action.separator === true
        readonly property bool emphasized: !!action && action.emphasized === true
        readonly property int text_margin: control.row_text_margin

        objectName: action && action.objectName ? action.objectName + "_item" : ""
        indicator: null
        width: ListView.view ? ListView.view.width : implicitWidth
        implicitWidth: control.menu_content_width
        implicitHeight: separator ? 9 : 24
        enabled: !separator && !!action && action.enabled

        Binding {
            target: menu_item
            property: "leftPadding"
            value: 0
            when: control.compact_action_padding
        }
        Binding {
            target: menu_item
            property: "rightPadding"
            value: 0
            when: control.compact_action_padding
        }

        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: KZR_Globals.reference_font_size_px
        font.bold: emphasized

        contentItem: Item {
            implicitWidth: control.menu_content_width
            implicitHeight: menu_item.implicitHeight

            Rectangle {
                objectName: "separator_line"
                visible: menu_item.separator
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                height: KZR_Globals.logical_line_width
                color: KZR_Globals.separator_line_emphasis
                opacity: 0.75
            }

            Text {
                objectName: "check_glyph"
                visible: !menu_item.separator && menu_item.checkable
                width: 10
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                text: menu_item.checked ? "\uf14a" : "\uf0c8"
                font.family: KZR_Globals.font_fa7_regular_name
                font.pixelSize: KZR_Globals.reference_font_size_px - 1
                color: menu_item.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
            }

            Loader {
                objectName: "icon_loader"
                readonly property var icon_data: menu_item.action ? menu_item.action.icon_data : null
                anchors.left: parent.left
                anchors.leftMargin: control.compact_action_padding ? 0 : 4
                anchors.verticalCenter: parent.verticalCenter
                width: control.action_icon_size
                height: width
                active: !menu_item.separator && !!menu_item.action && !!menu_item.action.icon_component
                sourceComponent: menu_item.action ? menu_item.action.icon_component : null
                opacity: menu_item.enabled ? 1 : 0.55
            }

            Text {
                id: menu_text
                objectName: "menu_text"
                anchors.left: parent.left
                anchors.leftMargin: menu_item.text_margin
                anchors.right: parent.right
                anchors.rightMargin: control.trailing_reservation
                anchors.verticalCenter: parent.verticalCenter
                text: menu_item.text
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font: menu_item.font
                color: menu_item.enabled ? KZR_Globals.strong_text : KZR_Globals.disabled_text
            }

            Loader {
                objectName: "trailing_loader"
                readonly property var trailing_data: menu_item.action ? menu_item.action.trailing_data : null
                readonly property bool interaction_hovered: menu_item.highlighted
                readonly property bool interaction_pressed: menu_item.down
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: control.trailing_column_width
                height: 22
                active: !menu_item.separator && !!menu_item.action && !!menu_item.action.trailing_component
                sourceComponent: menu_item.action ? menu_item.action.trailing_component : null
                opacity: menu_item.enabled ? 1 : 0.55
            }
        }

        background: Rectangle {
            objectName: "row_background"
            visible: !menu_item.separator
            radius: 2
            color: menu_item.down ? KZR_Globals.theme.button_pressed
                : menu_item.highlighted ? KZR_Globals.theme.button_hover
                : "transparent"
        }
    }

    contentItem: ListView {
        implicitWidth: control.menu_content_width
        implicitHeight: contentHeight
        model: control.contentModel
        currentIndex: control.currentIndex
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
    }

    background: Rectangle {
        color: KZR_Globals.panel_primary_background
        radius: 3
        border.width: KZR_Globals.logical_line_width
        border.color: KZR_Globals.separator_line
    }

    TextMetrics {
        id: measure_text
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: KZR_Globals.reference_font_size_px
    }

    TextMetrics {
        id: measure_emphasized_text
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: KZR_Globals.reference_font_size_px
        font.bold: true
    }
}
