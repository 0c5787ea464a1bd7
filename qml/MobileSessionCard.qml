pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Framework
import "qrc:/qml/SessionStatusPresentation.js" as SessionStatusPresentation
import "qrc:/qml/kzr_terminal_title.js" as TerminalTitle
import "qrc:/qml" as Shared
import "qrc:/qml/kzr_session_card_presentation" as CardPresentation

// One session in the sessions list: who runs it and where, its titles, its status word, how long
// it has been silent, and how it ended. Status, liveness and lifecycle are separate marks, and
// each claims only what the desktop reported.
Rectangle {
    id: card
    objectName: "mobile_session_card"

    property bool status_current: true
    required property string session_id
    required property string session_title
    property var session_title_sources: ({})
    readonly property var resolved_title: _resolve_title(session_title, session_title_sources)
    required property string repository_name
    property color repository_badge_color: "transparent"
    required property string launcher_name
    required property color account_accent
    required property string launcher_icon_key
    property string launcher_presentation_light_source: ""
    property string launcher_presentation_dark_source: ""
    required property bool launcher_presentation_available
    required property string terminal_state_label
    required property var session_status_snapshot
    readonly property bool observation_degraded: !session_status_snapshot
        || session_status_snapshot.observation_degraded === true
    required property string diagnostic
    required property double activity_age_ms
    required property int liveness
    required property bool needs_attention
    required property bool task_count_known
    required property int task_count
    required property bool read_only
    property int body_font_size: 15
    property int caption_font_size: 13
    property int content_margin: 12
    property int touch_target_height: 48
    required property string action_target_key
    required property string session_group
    readonly property bool historical: session_group !== "live"
    readonly property bool separate_end_status: historical && session_group !== "ended"
        && ["failed", "interrupted", "cancelled"].indexOf(terminal_state_label) >= 0
    readonly property bool diagnostic_visible: session_group !== "resumable" && diagnostic !== ""
    readonly property int horizontal_padding: Math.round(content_margin * 2 / 3)
    readonly property int vertical_padding: Math.round(content_margin / 6)
    readonly property bool action_removal_pending: !!action_state && action_state.removal_pending === true
    property bool selection_active: false
    property bool selected: false
    property bool selection_blocked: false
    property var action_state: ({})
    property Item second_row_action: null
    readonly property bool interaction_blocked: selection_blocked
        || (!!action_state && action_state.blocked === true && !action_removal_pending)
    readonly property bool liveness_quiet: liveness === 2
    readonly property bool liveness_stalled: liveness === 3
    readonly property double visible_status_age_ms: !historical && (liveness_quiet || liveness_stalled)
        ? activity_age_ms : -1
    property double status_age_advance_ms: 0
    // The edge's colour; the account's identity stays on the icon.
    readonly property color mark_color: notice_indicator.fill_color()
    readonly property color live_background: KZR_Globals.dark_mode ? KZR_Globals.panel_primary_background : "#ffffff"
    readonly property color historical_background: KZR_Globals.dark_mode ? KZR_Globals.theme.surface_bright : "#e4e5e6"

    signal selection_requested(string target_key, string session_group, bool start)
    signal open_requested(string session_id)

    function _resolve_title(title, sources) {
        if (sources && sources.version === 2)
            return TerminalTitle.resolve(sources.fallback_title, sources.agent_title, sources.manual_title,
                sources.native_title)
        return TerminalTitle.resolve(title, "", "")
    }

    // How long ago, not what time it was.
    function elapsed_text(age_ms) {
        if (age_ms < 0)
            return ""
        const seconds = Math.max(0, Math.floor((age_ms + status_age_advance_ms) / 1000))
        if (seconds < 45)
            return "just now"
        const minutes = Math.round(seconds / 60)
        if (minutes < 60)
            return minutes <= 1 ? "a minute ago" : minutes + " minutes ago"
        const hours = Math.round(minutes / 60)
        if (hours < 24)
            return hours <= 1 ? "an hour ago" : hours + " hours ago"
        const days = Math.round(hours / 24)
        return days <= 1 ? "yesterday" : days + " days ago"
    }

    onVisible_status_age_msChanged: status_age_advance_ms = 0

    implicitHeight: Math.max(touch_target_height, card_column.implicitHeight + 2 * vertical_padding)
    radius: 6
    color: action_removal_pending ? KZR_Globals.theme.panel_background
        : historical ? historical_background : live_background
    border.width: KZR_Globals.logical_line_width
    border.color: action_removal_pending ? KZR_Globals.theme.text_disabled
        : needs_attention && !observation_degraded ? KZR_Globals.theme.accent_orange
        : KZR_Globals.separator_line

    // The model refreshes the age only when its liveness class or the list changes, so the card
    // advances the reading itself, no more often than the words can change.
    Timer {
        id: elapsed_timer
        objectName: "mobile_session_elapsed_timer"
        readonly property bool within_the_hour: card.visible_status_age_ms + card.status_age_advance_ms < 3600000
        running: card.visible_status_age_ms >= 0
        repeat: true
        interval: within_the_hour ? 30000 : 300000
        onTriggered: card.status_age_advance_ms += interval
    }

    Shared.MobileSessionSelectionTap {
        enabled: !(card.second_row_action !== null && card.second_row_action.pressed === true)
        action_target_key: card.action_target_key
        interaction_blocked: card.interaction_blocked
        selection_active: card.selection_active
        selection_only: card.historical
        onSelection_requested: start => card.selection_requested(card.action_target_key, card.session_group, start)
        onOpen_requested: card.open_requested(card.session_id)
    }

    Shared.MobileSessionRowOverlay {
        radius: card.radius
        selected: card.selected
        selection_blocked: card.selection_blocked
        removal_pending: card.action_removal_pending
        margin: card.content_margin
        caption_font_size: card.caption_font_size
        removal_pending_object_name: "mobile_session_removal_pending_overlay"
    }

    // A 3-pixel window onto the card's whole shape drawn in the notice colour, so the edge turns
    // the rounded corners that a 3-pixel rectangle could not carry.
    Item {
        id: notice_mark
        objectName: "mobile_session_notice_mark"
        readonly property real inset: card.border.width
        visible: SessionStatusPresentation.notice_indicator(activity_badge.notice_class,
            activity_badge.status_colors).visible
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.leftMargin: inset
        anchors.topMargin: inset
        anchors.bottomMargin: inset
        width: 3
        clip: true

        CardPresentation.KZR_SessionNoticeIndicator {
            id: notice_indicator
            objectName: "mobile_session_notice_indicator"
            width: card.width - 2 * notice_mark.inset
            height: card.height - 2 * notice_mark.inset
            pill_width: width
            pill_height: height
            pill_radius: card.radius - notice_mark.inset
            notice_class: activity_badge.notice_class
            opacity: card.action_removal_pending ? 0.62 : 1
        }
    }

    component StatusBadge: Shared.MobileSessionStatus {
        current: card.status_current
        session_status_snapshot: card.session_status_snapshot
        muted: card.action_removal_pending
        caption_font_size: card.caption_font_size
        wrapMode: Text.WordWrap
    }

    ColumnLayout {
        id: card_column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: card.horizontal_padding + 2
        anchors.rightMargin: card.horizontal_padding
        anchors.topMargin: card.vertical_padding
        spacing: 3

        RowLayout {
            Layout.fillWidth: true
            spacing: card.content_margin / 2

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                Layout.minimumWidth: 0
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: card.content_margin / 2
                Layout.bottomMargin: card.content_margin / 2
                spacing: card.content_margin / 2

                Shared.AccountIcon {
                    id: launcher_icon
                    objectName: "mobile_session_launcher_icon"
                    visible: card.launcher_presentation_available
                    Layout.minimumWidth: implicitWidth
                    Layout.maximumWidth: implicitWidth
                    Layout.minimumHeight: implicitHeight
                    Layout.maximumHeight: implicitHeight
                    icon_key: card.launcher_icon_key
                    icon_source_override: KZR_Globals.dark_mode ? card.launcher_presentation_dark_source
                        : card.launcher_presentation_light_source
                    account_accent: card.account_accent
                    icon_size: repository_badge.visible ? Math.max(0, repository_badge.implicitHeight - 4) : 18
                    opacity: card.action_removal_pending ? 0.55 : 1
                    radius: 3
                    frame_color: KZR_Globals.theme.surface_bright
                    border_width: KZR_Globals.logical_line_width
                    border_color: KZR_Globals.dark_mode ? Qt.lighter(KZR_Globals.theme.surface_bright, 2.0)
                        : Qt.darker(KZR_Globals.theme.surface_bright, 1.25)
                }

                CardPresentation.KZR_SessionDirectoryBadge {
                    id: repository_badge
                    objectName: "mobile_session_repository"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    Layout.preferredHeight: implicitHeight
                    Layout.minimumHeight: implicitHeight
                    Layout.maximumHeight: implicitHeight
                    text: card.repository_name
                    badge_color: card.repository_badge_color
                    selected: card.selected
                    font_pixel_size: card.caption_font_size
                }

                Label {
                    objectName: "mobile_session_launcher_name"
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: implicitWidth
                    Layout.maximumWidth: card_column.width / 3
                    visible: card.launcher_name !== ""
                    text: card.launcher_name
                    color: KZR_Globals.disabled_text
                    font.pixelSize: card.caption_font_size
                    font.family: KZR_Globals.font_quvo_name
                    topPadding: 3
                    bottomPadding: 3
                    elide: Text.ElideRight
                }

                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: 0
                }
            }

            StatusBadge {
                id: activity_badge
                objectName: "mobile_session_activity"
                visible: !card.historical || card.session_group === "ended"
                Layout.minimumWidth: 0
                Layout.preferredWidth: implicitWidth
                Layout.maximumWidth: card_column.width / 2
                Layout.alignment: Qt.AlignRight
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }

            Label {
                objectName: "mobile_session_history_label"
                visible: card.session_group === "resumable" || card.session_group === "non_resumable"
                Layout.minimumWidth: 0
                Layout.preferredWidth: implicitWidth
                Layout.maximumWidth: card_column.width / 2
                Layout.alignment: Qt.AlignRight
                text: card.session_group === "resumable" ? "Resumable" : "Non-resumable"
                color: KZR_Globals.secondary_text
                font.family: KZR_Globals.font_quvo_medium_name
                font.pixelSize: card.caption_font_size
                topPadding: 3
                bottomPadding: 3
                horizontalAlignment: Text.AlignRight
                elide: Text.ElideRight
            }
        }

        RowLayout {
            objectName: "mobile_session_title_group"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: card.content_margin / 2

            ColumnLayout {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    spacing: card.content_margin / 2

                    Label {
                        objectName: "mobile_session_title"
                        Layout.fillWidth: true
                        Layout.minimumWidth: 0
                        text: card.resolved_title.primary
                        textFormat: Text.PlainText
                        color: card.action_removal_pending ? KZR_Globals.disabled_text : KZR_Globals.strong_text
                        font.pixelSize: card.body_font_size
                        font.family: KZR_Globals.font_quvo_name
                        font.bold: true
                        elide: Text.ElideRight
                    }

                    Label {
                        objectName: "mobile_session_history_icon"
                        visible: card.historical
                        text: "\uf1da"
                        color: KZR_Globals.secondary_text
                        font.family: KZR_Globals.font_fa7_solid_name
                        font.pixelSize: card.caption_font_size + 1
                    }
                }

                Label {
                    objectName: "mobile_session_actual_terminal_title"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    visible: text !== ""
                    text: card.resolved_title.secondary
                    textFormat: Text.PlainText
                    color: KZR_Globals.disabled_text
                    font.family: KZR_Globals.font_quvo_name
                    font.pixelSize: card.caption_font_size
                    elide: Text.ElideRight
                }
            }
        }

        Flow {
            id: metadata
            Layout.fillWidth: true
            spacing: card.content_margin / 2

            Label {
                objectName: "mobile_session_task_count"
                visible: card.task_count_known && card.task_count > 1
                width: Math.min(implicitWidth, metadata.width)
                // The session itself is one of the counted tasks.
                text: card.task_count === 2 ? "1 delegated task" : (card.task_count - 1) + " delegated tasks"
                color: KZR_Globals.disabled_text
                font.pixelSize: card.caption_font_size
                font.family: KZR_Globals.font_quvo_name
                topPadding: 3
                bottomPadding: 3
                wrapMode: Text.WordWrap
            }

            Label {
                objectName: "mobile_session_read_only"
                visible: card.read_only
                text: "Read only"
                color: KZR_Globals.disabled_text
                font.pixelSize: card.caption_font_size
                font.family: KZR_Globals.font_quvo_name
                topPadding: 3
                bottomPadding: 3
            }

            // Keeps confirmed attention in sight when another status wins the badge.
            Label {
                objectName: "mobile_session_needs_attention"
                visible: card.needs_attention && activity_badge.notice_class !== "permission_required"
                    && !card.observation_degraded
                text: SessionStatusPresentation.status_label("permission_required")
                color: KZR_Globals.theme.accent_orange
                font.pixelSize: card.caption_font_size
                font.family: KZR_Globals.font_quvo_name
                topPadding: 3
                bottomPadding: 3
            }
        }

        Label {
            objectName: "mobile_session_update_age"
            Layout.fillWidth: true
            Layout.bottomMargin: visible ? 2 : 0
            visible: !card.historical && (card.liveness_quiet || card.liveness_stalled)
            text: card.activity_age_ms >= 0
                ? "No session update \u00b7 " + card.elapsed_text(card.activity_age_ms) : "No session update"
            color: card.liveness_stalled ? KZR_Globals.theme.accent_red_light : KZR_Globals.disabled_text
            font.bold: card.liveness_stalled
            font.pixelSize: card.caption_font_size
            font.family: KZR_Globals.font_quvo_name
            wrapMode: Text.WordWrap
        }

        Shared.MobileSessionActionStatus {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            action_state: card.action_state
            removal_pending: card.action_removal_pending
            caption_font_size: card.caption_font_size
        }

        RowLayout {
            objectName: "mobile_session_end_row"
            Layout.fillWidth: true
            spacing: card.content_margin / 2
            visible: card.separate_end_status || card.diagnostic_visible

            StatusBadge {
                id: end_status
                objectName: "mobile_session_end_status"
                visible: card.separate_end_status
                Layout.maximumWidth: card.diagnostic_visible ? card_column.width / 2 : card_column.width
                Layout.preferredWidth: implicitWidth
            }

            Label {
                objectName: "mobile_session_diagnostic"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                visible: card.diagnostic_visible
                text: card.diagnostic
                color: KZR_Globals.primary_text
                font.pixelSize: card.caption_font_size
                font.family: KZR_Globals.font_quvo_name
                elide: Text.ElideRight
            }
        }
    }
}
