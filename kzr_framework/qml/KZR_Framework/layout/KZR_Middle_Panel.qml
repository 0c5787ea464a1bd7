import QtQuick
import QtQuick.Layouts
import KZR_Framework

// One panel of the middle layout: application content goes inside; the layout engine reads
// what it presents of the panel from these properties and their change signals.
Rectangle {
    id: panel

    property string title: ""
    property string tab_tip: ""
    property var tab_tip_paths: []
    property color tab_tint: "transparent"
    property url tab_icon_source: ""
    property Component tab_adornment_component: null
    property bool tab_closeable: false
    property var tab_context_menu_actions_provider: null
    property bool layout_visible: true
    property bool layout_available: true
    property real layout_preferred_size: 0

    signal tab_close_requested()

    // The owner decides what closing means; the panel never removes itself.
    function request_tab_close() {
        tab_close_requested()
    }

    color: KZR_Globals.panel_soft_background
    Layout.minimumHeight: 100
    Layout.fillWidth: true
    Layout.fillHeight: true
}
