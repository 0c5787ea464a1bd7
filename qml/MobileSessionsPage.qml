pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework
import "qrc:/qml" as Shared
import "qrc:/qml/MobileConnectionState.js" as MobileConnectionState
import "qrc:/qml/SessionGroupCollapse.js" as SessionGroupCollapse

// The Sessions section's first level: the desktop's sessions as cards, cut into group sections at
// each change of session_group. The order is the session model's; this page orders nothing.
Item {
    id: page

    property var mirror: null
    property int body_font_size: 15
    property int caption_font_size: 13
    property int content_margin: 12
    property int touch_target_height: 48
    property var selected_action_keys: ({})
    property var action_states: ({})
    property string selection_group: ""
    property var collapsed_session_groups: ({})
    readonly property var session_model: page.mirror ? page.mirror.session_model : null
    readonly property var pending_removals: page.mirror && page.mirror.pending_removals
        ? page.mirror.pending_removals : []
    readonly property var action_observations: page.mirror && page.mirror.session_action_observations
        ? page.mirror.session_action_observations : []
    readonly property var empty_state_copy: MobileConnectionState.empty_state(
        page.mirror ? page.mirror.connection_state : "",
        { content_name: "sessions", online_title: "No sessions",
            online_detail: "The connected desktop has no sessions to show." })

    readonly property var _overview: page.session_model ? page.session_model.overview_model : null
    readonly property bool _has_rows: !!page.session_model && page.session_model.count > 0
    readonly property bool _online: !!page.mirror && page.mirror.connection_state === "online"
    readonly property string _run_summary: page._summary_text()

    signal selection_requested(string target_key, string session_group, bool start)
    signal session_opened(string session_id)

    function collapse_application() {
        return typeof corvantic_mobile_application !== "undefined" ? corvantic_mobile_application : null
    }

    function toggle_session_group(group) {
        if (!SessionGroupCollapse.collapsible(group))
            return
        collapsed_session_groups = SessionGroupCollapse.toggled(collapsed_session_groups, group)
        SessionGroupCollapse.save(collapse_application(), "global", collapsed_session_groups)
    }

    function _summary_text() {
        const model = page.session_model
        if (!model)
            return ""
        const working = model.working_count
        let text = working === 1 ? "1 session working or showing output"
            : working + " sessions working or showing output"
        if (model.attention_count > 0)
            text += " \u00b7 " + model.attention_count + " need attention"
        if (model.unobserved_count > 0)
            text += " \u00b7 " + model.unobserved_count + " unobserved"
        return page._online ? text : "Last known: " + text
    }

    function _action_name(action) {
        switch (action) {
        case "end":
            return "End"
        case "close_remember":
            return "Close and remember"
        case "close_forget":
            return "Close and forget"
        case "remove":
            return "Remove"
        case "resume":
            return "Resume"
        default:
            return "Session action"
        }
    }

    function observation_title(record) {
        // The mirror's lists arrive as sequences, not arrays: walk them by index.
        const targets = record.targets
        const titles = []
        const count = targets && targets.length !== undefined ? targets.length : 0
        for (let i = 0; i < count; ++i) {
            const target = targets[i]
            titles.push(target && target.title ? String(target.title) : "Recorded session")
        }
        return _action_name(record.action) + ": " + titles.join(", ")
    }

    function observation_message(record) {
        if (record.checking === true)
            return "Checking status\u2026"
        if (record.phase === "accepted")
            return "The desktop still reports this action pending."
        if (record.phase === "completed" && record.uncertain !== true)
            return "The desktop confirmed this action's result."
        if (record.phase === "completed")
            return "The desktop finished reporting this action. Some outcomes remain unknown."
                + (record.acknowledged === true ? " Acknowledged." : "")
        if (record.phase === "rejected")
            return "The desktop rejected this action."
        let text = record.acknowledged === true ? "Acknowledged. Its outcome remains unknown."
            : "Outcome unknown. This action was not retried."
        if (record.acknowledged === true && record.admission_released !== true)
            text += " Other actions remain blocked until authority can be verified."
        if (record.message !== undefined && record.message !== null && String(record.message) !== "")
            text += " " + record.message
        return text
    }

    function _submit(action, keys) {
        if (page.mirror)
            page.mirror.submit_session_action(action, keys)
    }

    Component.onCompleted: collapsed_session_groups = SessionGroupCollapse.load(collapse_application(), "global")

    ColumnLayout {
        id: search_controls
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: page.content_margin
        visible: page.pending_removals.length > 0 || page.action_observations.length > 0
            || (!!page.mirror && page.mirror.removal_requests_available === false) || page._has_rows

        Shared.MobilePathText {
            objectName: "mobile_removal_requests_status"
            Layout.fillWidth: true
            visible: !!page.mirror && page.mirror.removal_requests_available === false
            text: page.mirror && page.mirror.removal_requests_disabled_reason
                ? page.mirror.removal_requests_disabled_reason : ""
            font.pixelSize: page.caption_font_size
            color: KZR_Globals.secondary_text
        }

        Label {
            Layout.fillWidth: true
            visible: page.action_observations.length > 0
            text: "Recorded actions"
            font.pixelSize: page.body_font_size
            color: KZR_Globals.primary_text
        }

        ListView {
            id: observation_list
            objectName: "mobile_session_action_observations"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, page.height * 0.3)
            visible: page.action_observations.length > 0
            clip: true
            spacing: page.content_margin
            model: page.action_observations
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            delegate: ColumnLayout {
                id: observation
                required property var modelData
                width: observation_list.width
                spacing: 4

                Shared.MobilePathText {
                    objectName: "mobile_session_action_observation_title"
                    Layout.fillWidth: true
                    text: page.observation_title(observation.modelData)
                    font.pixelSize: page.body_font_size
                    color: KZR_Globals.primary_text
                }

                Shared.MobilePathText {
                    objectName: "mobile_session_action_observation_message"
                    Layout.fillWidth: true
                    text: page.observation_message(observation.modelData)
                    font.pixelSize: page.caption_font_size
                    color: KZR_Globals.secondary_text
                }

                Flow {
                    Layout.fillWidth: true
                    spacing: 4

                    Button {
                        objectName: "mobile_session_action_check"
                        text: "Check status"
                        height: Math.max(implicitHeight, page.touch_target_height)
                        enabled: observation.modelData.check_enabled === true
                        onClicked: page._submit("check_action_status", [observation.modelData.request_id])
                    }

                    Button {
                        objectName: "mobile_session_action_acknowledge"
                        text: "Acknowledge"
                        height: Math.max(implicitHeight, page.touch_target_height)
                        enabled: observation.modelData.acknowledge_enabled === true
                        onClicked: page._submit("acknowledge_action", [observation.modelData.request_id])
                    }
                }
            }
        }

        Label {
            visible: page.pending_removals.length > 0
            text: "Pending removals"
            font.pixelSize: page.body_font_size
            color: KZR_Globals.primary_text
        }

        ListView {
            id: removal_list
            objectName: "mobile_pending_removals"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, page.height * 0.4)
            visible: page.pending_removals.length > 0
            clip: true
            spacing: page.content_margin
            model: page.pending_removals
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            delegate: ColumnLayout {
                id: removal
                required property var modelData
                width: removal_list.width
                spacing: 4

                Shared.MobilePathText {
                    objectName: "mobile_pending_removal_title"
                    Layout.fillWidth: true
                    text: removal.modelData.title ? String(removal.modelData.title) : "Recorded session"
                    font.pixelSize: page.body_font_size
                    color: KZR_Globals.primary_text
                }

                Shared.MobilePathText {
                    objectName: "mobile_pending_removal_message"
                    Layout.fillWidth: true
                    text: removal.modelData.message ? String(removal.modelData.message) : ""
                    font.pixelSize: page.caption_font_size
                    color: KZR_Globals.secondary_text
                }

                Button {
                    objectName: "mobile_pending_removal_cancel"
                    Layout.minimumHeight: page.touch_target_height
                    text: removal.modelData.queued === true ? "Cancel removal" : "Stop tracking"
                    enabled: removal.modelData.cancel_enabled === true
                    onClicked: page._submit("revoke_removal", [removal.modelData.target_key])
                }
            }
        }

        KZR_TextField {
            id: search_field
            objectName: "mobile_resumable_search"
            Layout.fillWidth: true
            visible: page._has_rows
            enabled: !!page._overview && page._overview.available === true
            placeholderText: enabled ? "Search sessions" : "Search unavailable on this desktop"
            text: page._overview ? page._overview.query : ""
            onTextEdited: {
                if (page._overview)
                    page._overview.query = text
            }
        }

        Label {
            objectName: "mobile_sessions_no_matches"
            visible: !!page._overview && String(page._overview.query).trim() !== ""
                && page._overview.visible_count === 0
            text: "No matching sessions"
            color: KZR_Globals.secondary_text
            font.pixelSize: page.caption_font_size
        }
    }

    Shared.MobileEmptyState {
        objectName: "mobile_sessions_empty_state"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: search_controls.visible ? search_controls.bottom : parent.top
        visible: !page._has_rows
        connection_state_copy: page.empty_state_copy
        body_font_size: page.body_font_size
        caption_font_size: page.caption_font_size
        content_margin: page.content_margin
    }

    ListView {
        id: session_list
        objectName: "mobile_sessions_list"

        // The gap after a row or a header is part of its own height, so a folded group's
        // zero-height rows add none; a list spacing would add one for each of them.
        readonly property int session_spacing: page.content_margin / 2
        readonly property real row_width: width - leftMargin - rightMargin

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: search_controls.bottom
        visible: page._has_rows && !!page._overview && page._overview.visible_count > 0
        model: page._overview
        clip: true
        spacing: 0
        boundsBehavior: Flickable.StopAtBounds
        topMargin: page.content_margin / 2
        bottomMargin: page.content_margin
        leftMargin: page.content_margin
        rightMargin: page.content_margin
        ScrollBar.vertical: ScrollBar {}

        section.property: "session_group"
        section.criteria: ViewSection.FullString
        section.delegate: Item {
            id: section_item
            required property string section
            readonly property bool _expanded: SessionGroupCollapse.expanded(page.collapsed_session_groups, section)
            objectName: "mobile_sessions_section_" + section
            width: session_list.row_width
            height: section_heading.implicitHeight + session_list.session_spacing
                + (section_pager.visible ? section_pager.implicitHeight + session_list.session_spacing : 0)

            Shared.MobileSessionSection {
                id: section_heading
                width: parent.width
                session_group: section_item.section
                session_count: page._overview && page._overview.group_counts[section_item.section] !== undefined
                    ? page._overview.group_counts[section_item.section] : 0
                caption_font_size: page.caption_font_size
                collapsible: SessionGroupCollapse.collapsible(section_item.section)
                expanded: section_item._expanded
                onToggled: page.toggle_session_group(section_item.section)
            }

            Shared.SessionPager {
                id: section_pager
                objectName: section_item.section === "resumable" ? "mobile_sessions_pager" : ""
                name_prefix: "mobile_sessions_"
                anchors.top: section_heading.bottom
                anchors.topMargin: session_list.session_spacing
                width: parent.width
                visible: section_item.section === "resumable" && section_item._expanded && item_count > 0
                item_count: page._overview ? page._overview.match_count : 0
                page_index: page._overview ? page._overview.page : 0
                page_size: page._overview ? page._overview.page_size : 50
                onPage_requested: index => {
                    if (page._overview)
                        page._overview.page = index
                }
                onPage_size_requested: size => {
                    if (page._overview)
                        page._overview.page_size = size
                }
            }
        }

        header: Item {
            width: session_list.row_width
            height: run_summary_label.implicitHeight + page.content_margin + session_list.session_spacing

            Label {
                id: run_summary_label
                objectName: "mobile_sessions_run_summary"
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.WordWrap
                text: page._run_summary
                color: KZR_Globals.disabled_text
                font.pixelSize: page.caption_font_size
                font.family: KZR_Globals.font_quvo_name
            }
        }

        delegate: Item {
            id: session_delegate
            objectName: "mobile_session_row"

            required property int index
            required property string session_id
            required property string session_title
            required property var session_title_sources
            required property string repository_name
            required property color repository_badge_color
            required property string launcher_name
            required property color account_accent
            required property string launcher_icon_key
            required property string launcher_presentation_light_source
            required property string launcher_presentation_dark_source
            required property bool launcher_presentation_available
            required property string terminal_state_label
            required property var session_status_snapshot
            required property string diagnostic
            required property double activity_age_ms
            required property int liveness
            required property bool needs_attention
            required property bool task_count_known
            required property int task_count
            required property bool read_only
            required property string action_target_key
            required property string session_group
            readonly property bool group_expanded: SessionGroupCollapse.expanded(page.collapsed_session_groups, session_group)

            width: session_list.row_width
            height: group_expanded && card_loader.item
                ? card_loader.item.height + (index < session_list.count - 1 ? session_list.session_spacing : 0)
                : 0

            // A folded group's rows are all made at once; they make no card, bindings or timers.
            Loader {
                id: card_loader
                width: session_delegate.width
                active: session_delegate.group_expanded
                sourceComponent: Shared.MobileSessionCard {
                    width: card_loader.width
                    status_current: page._online
                    session_id: session_delegate.session_id
                    session_title: session_delegate.session_title
                    session_title_sources: session_delegate.session_title_sources
                    repository_name: session_delegate.repository_name
                    repository_badge_color: session_delegate.repository_badge_color
                    launcher_name: session_delegate.launcher_name
                    account_accent: session_delegate.account_accent
                    launcher_icon_key: session_delegate.launcher_icon_key
                    launcher_presentation_light_source: session_delegate.launcher_presentation_light_source
                    launcher_presentation_dark_source: session_delegate.launcher_presentation_dark_source
                    launcher_presentation_available: session_delegate.launcher_presentation_available
                    terminal_state_label: session_delegate.terminal_state_label
                    session_status_snapshot: session_delegate.session_status_snapshot
                    diagnostic: session_delegate.diagnostic
                    activity_age_ms: session_delegate.activity_age_ms
                    liveness: session_delegate.liveness
                    needs_attention: session_delegate.needs_attention
                    task_count_known: session_delegate.task_count_known
                    task_count: session_delegate.task_count
                    read_only: session_delegate.read_only
                    action_target_key: session_delegate.action_target_key
                    session_group: session_delegate.session_group
                    body_font_size: page.body_font_size
                    caption_font_size: page.caption_font_size
                    content_margin: page.content_margin
                    touch_target_height: page.touch_target_height
                    action_state: page.action_states && page.action_states[session_delegate.action_target_key]
                        ? page.action_states[session_delegate.action_target_key] : ({})
                    selection_active: page.selection_group !== ""
                    selected: !!page.selected_action_keys
                        && page.selected_action_keys[session_delegate.action_target_key] === true
                    selection_blocked: page.selection_group !== "" && session_delegate.session_group !== page.selection_group
                    onSelection_requested: (key, group, start) => page.selection_requested(key, group, start)
                    onOpen_requested: session_id => page.session_opened(session_id)
                }
            }
        }
    }
}
