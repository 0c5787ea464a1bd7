pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework

// What a section shows while it has nothing to show: a centred title and detail, the pairing
// steps while unpaired, and an optional action.
Item {
    id: empty_state

    property var connection_state_copy: null
    readonly property bool _has_copy: connection_state_copy !== null && connection_state_copy !== undefined
    property string title: _has_copy && connection_state_copy.title !== undefined ? connection_state_copy.title : ""
    property string detail: _has_copy && connection_state_copy.detail !== undefined ? connection_state_copy.detail : ""
    property int body_font_size: 15
    property int caption_font_size: 13
    property int content_margin: 12
    property bool welcome: _has_copy && connection_state_copy.kind === "unpaired"
    property var welcome_steps: _has_copy && Array.isArray(connection_state_copy.welcome_steps)
        ? connection_state_copy.welcome_steps : []
    property string action_text: ""
    property string action_object_name: ""

    signal action_clicked()

    function reading_parts() {
        return [{ role: "title", item: title_label }, { role: "detail", item: detail_text }]
    }

    function settle_layout() {
        message_column.ensurePolished()
    }

    ColumnLayout {
        id: message_column
        objectName: "mobile_empty_state_column"
        anchors.centerIn: parent
        width: Math.max(0, Math.min(empty_state.width - 2 * empty_state.content_margin,
            empty_state.welcome ? 560 : 420))
        spacing: empty_state.welcome ? KZR_Globals.reference_font_size_px * 1.2 : empty_state.content_margin / 2

        Label {
            id: title_label
            objectName: "mobile_empty_state_title"
            Layout.fillWidth: true
            text: empty_state.title
            wrapMode: Text.WordWrap
            color: empty_state.welcome ? KZR_Globals.strong_text : KZR_Globals.primary_text
            font.pixelSize: empty_state.welcome ? KZR_Globals.reference_font_size_px * 1.8 : empty_state.body_font_size
            font.family: empty_state.welcome ? KZR_Globals.font_quvo_medium_name : KZR_Globals.font_quvo_name
            horizontalAlignment: empty_state.welcome ? Text.AlignLeft : Text.AlignHCenter
        }

        MobilePathText {
            id: detail_text
            objectName: "mobile_empty_state_detail"
            Layout.fillWidth: true
            visible: empty_state.detail !== ""
            text: empty_state.detail
            color: empty_state.welcome ? KZR_Globals.secondary_text : KZR_Globals.disabled_text
            font.pixelSize: empty_state.welcome ? KZR_Globals.reference_font_size_px * 1.1 : empty_state.caption_font_size
            horizontalAlignment: empty_state.welcome ? Text.AlignLeft : Text.AlignHCenter
        }

        Label {
            objectName: "mobile_empty_state_steps_heading"
            Layout.fillWidth: true
            visible: empty_state.welcome && empty_state.welcome_steps.length > 0
            text: "To pair this companion"
            wrapMode: Text.WordWrap
            color: KZR_Globals.strong_text
            font.pixelSize: empty_state.body_font_size
            font.family: KZR_Globals.font_quvo_medium_name
        }

        Repeater {
            model: empty_state.welcome ? empty_state.welcome_steps : []

            RowLayout {
                id: step_row
                required property int index
                required property var modelData
                objectName: "mobile_empty_state_step_" + index
                Layout.fillWidth: true
                spacing: empty_state.content_margin

                Label {
                    objectName: "mobile_empty_state_step_number_" + step_row.index
                    Layout.alignment: Qt.AlignTop
                    text: String(step_row.index + 1)
                    color: KZR_Globals.disabled_text
                    font.pixelSize: empty_state.body_font_size
                    font.family: KZR_Globals.font_quvo_medium_name
                }

                Label {
                    objectName: "mobile_empty_state_step_text_" + step_row.index
                    Layout.fillWidth: true
                    text: String(step_row.modelData)
                    wrapMode: Text.WordWrap
                    color: KZR_Globals.secondary_text
                    font.pixelSize: empty_state.body_font_size
                    font.family: KZR_Globals.font_quvo_name
                }
            }
        }

        KZR_Button {
            id: action_button
            objectName: empty_state.action_object_name
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.max(120, implicitWidth)
            Layout.preferredHeight: 48
            radius: height / 2
            focusPolicy: Qt.NoFocus
            visible: empty_state.action_text !== ""
            text: empty_state.action_text
            Accessible.name: empty_state.action_text
            onClicked: empty_state.action_clicked()
        }
    }
}
