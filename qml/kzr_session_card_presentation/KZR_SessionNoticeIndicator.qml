import QtQuick
import QtQuick.Controls
import KZR_Framework
import "SessionNoticePresentation.js" as SessionNoticePresentation

// A pill in the colour of a session's notice, with an optional tap and an optional hover tip.
Item {
    id: indicator

    property string notice_class: "none"
    property string fill_object_name: ""
    property string tap_object_name: ""
    property bool tap_enabled: false
    property string tip_text: ""
    property real pill_width: 10
    property real pill_height: 20
    property real pill_radius: pill_width / 2
    readonly property var status_colors: SessionNoticePresentation.palette()
    readonly property color attention_color: status_colors.attention

    signal notice_tapped()

    function fill_color() {
        return SessionNoticePresentation.notice_color(notice_class, status_colors)
    }

    function fill_opacity() {
        return notice_class === "finished" ? 0.48 : 1
    }

    width: 18
    height: 22

    KZR_Snapped_rectangle {
        objectName: indicator.fill_object_name
        anchors.centerIn: parent
        width: indicator.pill_width
        height: indicator.pill_height
        radius: indicator.pill_radius
        border_width: KZR_Globals.logical_line_width
        border_color: KZR_Globals.separator_line
        color: indicator.fill_color()
        opacity: indicator.fill_opacity()
    }

    HoverHandler {
        id: notice_indicator_hover
    }

    TapHandler {
        objectName: indicator.tap_object_name
        enabled: indicator.tap_enabled
        onTapped: indicator.notice_tapped()
    }

    // Made on the first hover that wants it and kept, so a leaving pointer lets it finish.
    Loader {
        id: notice_tip_loader
        property bool retained: false
        readonly property bool demanded: notice_indicator_hover.hovered && indicator.tip_text !== ""
        active: retained
        onDemandedChanged: {
            if (demanded)
                retained = true
        }
        sourceComponent: KZR_Tip {
            objectName: "terminal_notice_indicator_tip"
            parent: indicator
            reference_item: indicator
            visible: notice_indicator_hover.hovered && indicator.tip_text !== ""
            text: indicator.tip_text
        }
    }
}
