import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// Paging of a long list: a stepper when there is more than one page, else a plain count, and a
// page-size choice. It keeps no paging state: it shows what it is given and asks by signals.
RowLayout {
    id: pager

    property int item_count: 0
    property int page_index: 0
    property int page_size: 10
    property var page_sizes: [10, 20, 50, 100]
    property string name_prefix: "sessions_resumable_"
    readonly property int last_page: Math.max(0, Math.ceil(item_count / page_size) - 1)
    readonly property string count_text: item_count + (item_count === 1 ? " session" : " sessions")
    readonly property string position_text: item_count === 0 ? "0 of 0"
        : (page_index * page_size + 1) + "\u2013"
            + Math.min((page_index + 1) * page_size, item_count) + " of " + item_count

    signal page_requested(int page)
    signal page_size_requested(int size)

    component Page_button: KZR_Button {
        Layout.preferredWidth: 22
        Layout.minimumWidth: 22
        Layout.preferredHeight: 26
        font_name: KZR_Globals.font_fa7_solid_name
        font_size: KZR_Globals.reference_font_size_px * 13 / 15
        font_color_enabled: KZR_Globals.secondary_text
        font_color_over: KZR_Globals.primary_text
        color_up: "transparent"
        color_disabled: "transparent"
        color_over: KZR_Globals.theme.button_hover
        color_down: KZR_Globals.theme.button_pressed
        border_width: 0
    }

    spacing: 6

    Item {
        objectName: pager.name_prefix + "page_control"
        visible: pager.last_page > 0
        Layout.preferredWidth: stepper_row.implicitWidth + 4
        Layout.preferredHeight: 30

        KZR_Snapped_rectangle {
            anchors.fill: parent
            radius: 4
            color: KZR_Globals.theme.surface_bright
            border_width: 1
            border_color: KZR_Globals.text_field_border_idle
        }

        RowLayout {
            id: stepper_row
            anchors.fill: parent
            anchors.margins: 2
            spacing: 0

            Page_button {
                objectName: pager.name_prefix + "previous"
                text: "\uf053"
                tip: "Previous page"
                Accessible.name: "Previous resumable sessions"
                enabled: pager.page_index > 0
                onClicked: pager.page_requested(pager.page_index - 1)
            }

            Label {
                objectName: pager.name_prefix + "page_position_label"
                Layout.fillWidth: true
                Layout.leftMargin: 4
                Layout.rightMargin: 4
                text: pager.position_text
                color: KZR_Globals.secondary_text
                font.family: KZR_Globals.font_quvo_name
                font.pixelSize: KZR_Globals.reference_font_size_px * 12 / 15
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            Page_button {
                objectName: pager.name_prefix + "next"
                text: "\uf054"
                tip: "Next page"
                Accessible.name: "Next resumable sessions"
                enabled: pager.page_index < pager.last_page
                onClicked: pager.page_requested(pager.page_index + 1)
            }
        }
    }

    Label {
        objectName: pager.name_prefix + "count_label"
        visible: pager.last_page === 0
        text: pager.count_text
        color: KZR_Globals.secondary_text
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: KZR_Globals.reference_font_size_px * 12 / 15
        verticalAlignment: Text.AlignVCenter
    }

    Item {
        Layout.fillWidth: true
    }

    KZR_Combo {
        objectName: pager.name_prefix + "page_size"
        Layout.preferredWidth: 120
        model: pager.page_sizes.map(size => size + " per page")
        currentIndex: pager.page_sizes.indexOf(pager.page_size)
        onActivated: index => pager.page_size_requested(pager.page_sizes[index])
    }
}
