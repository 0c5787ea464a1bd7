pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import KZR_Framework
import "qrc:/qml/RepoTerminalActivity.js" as RepoTerminalActivity
import "qrc:/qml/SessionStatusPresentation.js" as SessionStatusPresentation

// A session's status word on the phone, composed from the desktop's facts the same way as on
// every other surface; "Last known" above it while the phone is not connected.
Item {
    id: badge

    required property var session_status_snapshot
    property int caption_font_size: 13
    property bool muted: false
    property bool current: true
    property alias text: status_label.text
    property alias horizontalAlignment: status_label.horizontalAlignment
    property alias wrapMode: status_label.wrapMode
    property alias elide: status_label.elide
    readonly property var status: _compose(session_status_snapshot)
    readonly property string notice_class: status["class"]
    readonly property var status_colors: SessionStatusPresentation.palette()
    readonly property bool _last_known_shown: !current && text !== ""

    implicitWidth: Math.max(status_label.implicitWidth, _last_known_shown ? last_known.implicitWidth : 0)
    implicitHeight: text === "" ? 0
        : status_label.implicitHeight + 6 + (_last_known_shown ? last_known.implicitHeight : 0)
    opacity: muted ? 0.62 : 1

    function _lifecycle_process(lifecycle) {
        switch (lifecycle) {
        case "pending":
        case "reserved":
            return "starting"
        case "running":
            return "alive"
        case "closed":
            return "exited_success"
        case "failed":
            return "exited_failed"
        case "cancelled":
        case "interrupted":
            return "exited_cancelled"
        default:
            return undefined
        }
    }

    function _compose(snapshot) {
        const facts = snapshot ? snapshot : ({})
        const lifecycle = facts.lifecycle
        if (facts.capability_mode === "structured") {
            const phase = String(facts.phase)
            const state = (lifecycle === "running" || lifecycle === "closed") && phase.startsWith("task_")
                ? phase.substring(5) : lifecycle
            return RepoTerminalActivity.structured_status(state, facts.diagnostic)
        }
        // Only the owner's exit fact tells an ordinary exit from a close or a failure.
        const ordinary_exit = facts.ordinary_exit_code !== undefined && facts.ordinary_exit_code !== null
        const process_fact = _lifecycle_process(lifecycle)
        return RepoTerminalActivity.compose_status({
            terminal_process_fact: process_fact,
            lifecycle_process_is_live: lifecycle === "pending" || lifecycle === "reserved" || lifecycle === "running",
            manager_process_is_authoritative: true,
            terminal_activity_state: facts.output_liveness,
            root_lifecycle_degraded: facts.observation_degraded,
            status_is_error: lifecycle === "failed" && !ordinary_exit,
            ordinary_child_exit: ordinary_exit,
            readiness: facts.readiness,
            process_status_unavailable: false,
            terminal_process_event_received: ordinary_exit,
            session_last_error: facts.diagnostic,
            process_status: ordinary_exit
                ? RepoTerminalActivity.terminal_process_status("terminal_process_exited",
                    { reason_text: "exited", exit_code: facts.ordinary_exit_code }, "finished")
                : RepoTerminalActivity.owner_process_status(process_fact),
            semantic_value: (name, fallback) => facts[name] === undefined || facts[name] === null
                ? fallback : String(facts[name]),
            session_metadata_available: () => (facts.session_id === undefined || facts.session_id === null
                ? "" : String(facts.session_id)) !== ""
        })
    }

    Label {
        id: last_known
        objectName: "mobile_session_last_known"
        width: badge.width
        y: 3
        visible: badge._last_known_shown
        text: "Last known"
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: Math.max(1, badge.caption_font_size - 2)
        color: KZR_Globals.disabled_text
        horizontalAlignment: status_label.horizontalAlignment
        elide: status_label.elide
        background: null
    }

    Label {
        id: status_label
        width: badge.width
        y: 3 + (badge._last_known_shown ? last_known.implicitHeight : 0)
        visible: text !== ""
        text: badge.status.label
        font.family: KZR_Globals.font_quvo_name
        font.pixelSize: badge.caption_font_size
        color: badge.notice_class === "failed" || badge.notice_class === "terminal_error"
            ? (KZR_Globals.dark_mode ? KZR_Globals.theme.accent_red_light : KZR_Globals.theme.highlight_error)
            : KZR_Globals.secondary_text
        background: null
    }
}
