pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework
import "qrc:/qml" as Shared

// The progress or the result of a session action on a row's session. A removal shows as the
// overlay's note instead.
ColumnLayout {
    id: status
    objectName: "mobile_session_action_status"

    property var action_state: ({})
    property bool removal_pending: false
    property int caption_font_size: 13
    readonly property bool pending: !!action_state && action_state.pending === true
    readonly property bool removal_request_pending: pending && action_state.action === "remove"
    readonly property Item reading_text: action_text
    readonly property string _status: !action_state || action_state.status === undefined
        || action_state.status === null ? "" : String(action_state.status)

    function _text() {
        if (pending) {
            switch (action_state.action) {
            case "resume":
                return "Resuming\u2026"
            case "remove":
                return "Removing\u2026"
            default:
                return "Ending\u2026"
            }
        }
        const message = action_state && action_state.message ? String(action_state.message) : ""
        if (message !== "")
            return message
        if (_status === "completed")
            return "Completed."
        if (_status === "indeterminate")
            return "The action result is unknown."
        return "The action was not completed."
    }

    spacing: 4
    visible: !removal_pending && !removal_request_pending && (pending || _status !== "")

    Shared.MobilePathText {
        id: action_text
        objectName: "mobile_session_action_text"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        text: status._text()
        color: KZR_Globals.primary_text
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: status.caption_font_size
    }

    Shared.CorvanticProgressBar {
        objectName: "mobile_session_action_progress"
        Layout.fillWidth: true
        Layout.preferredHeight: 4
        indeterminate: true
        padding: 0
        visible: status.pending && !status.removal_pending && !status.removal_request_pending
    }
}
