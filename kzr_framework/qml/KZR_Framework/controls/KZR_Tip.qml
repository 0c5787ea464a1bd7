import QtQuick
import QtQuick.Controls
import KZR_Framework
import KZR_TextLayout 1.0

// A hover tool tip above the top-left corner of its reference item. Plain text is laid out as
// path-aware text so that file paths wrap at their separators.
ToolTip {
    id: control

    property Item reference_item: null
    property int maximumWidth: 350
    property int internalPadding: 6
    property int positionOffsetY: 5
    property int textFormat: Text.PlainText
    property var paths: []

    delay: 800
    timeout: 15000
    visible: reference_item !== null && !!reference_item.hovered && reference_item.tip !== ""
    text: reference_item !== null ? reference_item.tip : ""
    font.family: KZR_Globals.font_quvo_name
    font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * 12 / 15)
    leftPadding: internalPadding
    rightPadding: internalPadding
    topPadding: internalPadding
    bottomPadding: internalPadding
    implicitWidth: Math.min(tipText.implicitWidth, maximumWidth) + leftPadding + rightPadding
    implicitHeight: tipText.implicitHeight + topPadding + bottomPadding

    x: _reference_corner().x
    y: reference_item !== null && parent !== null ? _reference_corner().y - height - positionOffsetY : 0

    // mapFromItem tracks no geometry, so the reads of the positions keep the binding live when
    // the reference item or the parent moves.
    function _reference_corner() {
        if (reference_item === null || parent === null)
            return Qt.point(0, 0)
        const moved = reference_item.x + reference_item.y + parent.x + parent.y
        void moved
        return parent.mapFromItem(reference_item, 0, 0)
    }

    contentItem: Loader {
        id: tipText
        sourceComponent: control.textFormat === Text.PlainText ? plain_tip : formatted_tip
    }

    Component {
        id: plain_tip
        PathText {
            text: control.text
            paths: control.paths
            font: control.font
            detect_paths: true
            color: KZR_Globals.strong_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Component {
        id: formatted_tip
        Text {
            text: control.text
            font: control.font
            textFormat: control.textFormat
            wrapMode: control.textFormat === Text.MarkdownText ? Text.Wrap : Text.WordWrap
            color: KZR_Globals.strong_text
        }
    }

    background: KZR_Snapped_rectangle {
        color: KZR_Globals.theme.surface_bright
        border_width: 1
        border_color: KZR_Globals.theme.surface_light
    }
}
