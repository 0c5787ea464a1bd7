pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import KZR_Framework

// A small chip stating a git status or another short fact with a kind: a text with a kind, a
// file's or repository's status word, or a repository's modified and untracked counts.
Rectangle {
    id: badge

    property string text: ""
    property string kind: "muted"
    property bool icon: false
    property bool compact: false
    property bool compact_metrics: compact
    property int compact_size: 22
    property real minimum_width: 0
    property string tip: ""
    property var text_color_override: undefined
    property string vcs_status: ""
    property var changed_count: -1
    property var untracked_count: -1
    property bool repository_summary: false
    readonly property color branch_fill_dark: "#3b425f"
    readonly property color ok_fill_source: KZR_Globals.theme.status_active_bg
    readonly property color info_fill_source: KZR_Globals.theme.accent_blue_soft
    readonly property real chip_saturation: 0.29
    readonly property real chip_value: 0.745

    readonly property bool tracked_known: _known(changed_count)
    readonly property bool untracked_known: _known(untracked_count)
    readonly property bool summary_clean: tracked_known && untracked_known
        && changed_count === 0 && untracked_count === 0
    readonly property string summary_kind: tracked_known && changed_count > 0 ? "warn"
        : untracked_known && untracked_count > 0 ? "info"
        : summary_clean ? "ok" : "muted"
    readonly property string summary_description: _summary_description()
    readonly property var compact_summary_segments: _compact_summary_segments()
    readonly property bool segmented_summary: repository_summary && compact && !summary_clean
        && (tracked_known || untracked_known)
    readonly property string compact_summary_text: summary_clean ? "\uf00c"
        : !tracked_known && !untracked_known ? "?"
        : compact_summary_segments.map(segment => segment.text).join(" \u00b7 ")
    readonly property bool uses_vcs_status: vcs_status !== ""
    readonly property bool counted_vcs_status: vcs_status === "contains-changes"
    readonly property bool tracked_file_vcs_status: ["modified", "added", "deleted", "renamed",
        "conflicted"].indexOf(vcs_status) >= 0
    readonly property bool untracked_vcs_status: vcs_status === "untracked"
    readonly property bool changed_vcs_status: counted_vcs_status || tracked_file_vcs_status
    readonly property string effective_kind: repository_summary ? summary_kind
        : !uses_vcs_status ? (kind === "warning" ? "warn" : kind)
        : vcs_status === "clean" ? "ok"
        : changed_vcs_status ? "warn"
        : untracked_vcs_status ? "info" : "muted"
    readonly property bool effective_icon: repository_summary ? summary_clean
        : uses_vcs_status ? vcs_status === "clean" : icon
    readonly property string effective_text: _effective_text()
    readonly property string effective_tip: _effective_tip()
    property bool _tip_demanded: false

    function _known(count) {
        return typeof count === "number" && isFinite(count) && count >= 0
    }

    function _plural(count, one, many) {
        return String(count) + (count === 1 ? one : many)
    }

    function _summary_description() {
        if (!tracked_known && !untracked_known)
            return "Git status unavailable"
        if (summary_clean)
            return "Clean working tree"
        const tracked = tracked_known ? _plural(changed_count, " modified file", " modified files")
            : "Modified file count unavailable"
        const untracked = untracked_known ? _plural(untracked_count, " untracked path", " untracked paths")
            : "Untracked file count unavailable"
        return tracked + " \u00b7 " + untracked
    }

    function compact_count(count) {
        return count > 99 ? "99+" : String(count)
    }

    function _compact_summary_segments() {
        const segments = []
        if (!tracked_known || changed_count > 0 || !untracked_known)
            segments.push({ text: (tracked_known ? compact_count(changed_count) : "?") + " M",
                kind: tracked_known && changed_count > 0 ? "warn" : "muted" })
        if (!untracked_known || untracked_count > 0 || !tracked_known)
            segments.push({ text: (untracked_known ? compact_count(untracked_count) : "?") + " U",
                kind: untracked_known && untracked_count > 0 ? "info" : "muted" })
        return segments
    }

    function _changed_number() {
        return typeof changed_count === "number" && isFinite(changed_count) ? changed_count : 0
    }

    function _effective_text() {
        if (repository_summary)
            return compact ? compact_summary_text : summary_description
        if (!uses_vcs_status)
            return text
        if (vcs_status === "clean")
            return "\uf00c"
        if (counted_vcs_status)
            return _changed_number() > 99 ? "99+" : String(Math.max(1, _changed_number()))
        if (tracked_file_vcs_status)
            return "!"
        if (untracked_vcs_status)
            return "?"
        return ""
    }

    function _effective_tip() {
        if (tip !== "")
            return tip
        if (repository_summary)
            return summary_description
        if (!uses_vcs_status)
            return ""
        switch (vcs_status) {
        case "clean":
            return "Clean working tree"
        case "contains-changes":
            return _changed_number() <= 1 ? "1 modified file" : String(_changed_number()) + " modified files"
        case "added":
            return "Added file"
        case "deleted":
            return "Deleted file"
        case "renamed":
            return "Renamed file"
        case "conflicted":
            return "Conflicted file"
        case "modified":
            return "Modified file"
        case "untracked":
            return "Untracked path"
        default:
            return "Git status unavailable"
        }
    }

    // Light mode keeps the kind's hue and lowers its value so that white ink reads on it.
    function chip_fill(source) {
        if (KZR_Globals.dark_mode)
            return source
        return Qt.hsva(source.hsvHue, chip_saturation, chip_value, 1.0)
    }

    function fill_color(fill_kind) {
        switch (fill_kind) {
        case "ok":
            return chip_fill(ok_fill_source)
        case "warn":
            return KZR_Globals.theme.status_blocked_bg
        case "branch":
            return chip_fill(branch_fill_dark)
        case "info":
            return chip_fill(info_fill_source)
        default:
            return KZR_Globals.theme.surface_light
        }
    }

    function text_color(ink_kind) {
        if (text_color_override !== undefined)
            return text_color_override
        switch (ink_kind) {
        case "warn":
            return KZR_Globals.dark_mode ? KZR_Globals.theme.accent_red_light : KZR_Globals.theme.accent_red_bold
        case "muted":
            return KZR_Globals.disabled_text
        case "ok":
        case "branch":
        case "info":
            return KZR_Globals.dark_mode ? KZR_Globals.strong_text : "#ffffff"
        default:
            return KZR_Globals.strong_text
        }
    }

    visible: repository_summary || !uses_vcs_status
        || (vcs_status !== "unknown" && vcs_status !== "ignored")
    radius: compact ? width / 2 : 3
    border.width: 0
    implicitWidth: segmented_summary
        ? Math.max(compact_size, segment_row.implicitWidth + 2 * border.width)
        : compact ? (repository_summary ? Math.max(compact_size, badge_label.implicitWidth + 10) : compact_size)
        : Math.max(minimum_width, badge_label.implicitWidth + 14)
    implicitHeight: compact_metrics ? compact_size : badge_label.implicitHeight + 6
    color: segmented_summary ? "transparent" : fill_color(effective_kind)

    Label {
        id: badge_label
        objectName: "repo_status_badge_label"
        anchors.centerIn: parent
        visible: !badge.segmented_summary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        text: badge.effective_text
        color: badge.text_color(badge.effective_kind)
        font.family: badge.effective_icon ? KZR_Globals.font_fa7_solid_name : KZR_Globals.font_quvo_name
        font.pixelSize: Math.trunc(KZR_Globals.reference_font_size_px * (badge.compact_metrics ? 11 : 12) / 15)
    }

    Row {
        id: segment_row
        spacing: 0
        anchors.horizontalCenter: parent.horizontalCenter
        y: badge.border.width
        height: badge.height - 2 * badge.border.width

        Repeater {
            model: badge.segmented_summary ? badge.compact_summary_segments : []

            Rectangle {
                id: segment
                required property int index
                required property var modelData
                readonly property bool _first: index === 0
                readonly property bool _last: index === badge.compact_summary_segments.length - 1
                objectName: "repo_status_summary_segment_" + index
                width: segment_label.implicitWidth
                height: segment_row.height
                // The scene graph paints a rectangle without a radius as a plain one, black
                // outside its rounded corners; so the radius is set and the inner corners undo it.
                radius: _first || _last ? height / 2 : 0
                topLeftRadius: _first ? height / 2 : 0
                bottomLeftRadius: _first ? height / 2 : 0
                topRightRadius: _last ? height / 2 : 0
                bottomRightRadius: _last ? height / 2 : 0
                color: badge.fill_color(modelData.kind)

                Label {
                    id: segment_label
                    anchors.centerIn: parent
                    leftPadding: segment._first ? 5 : 2
                    rightPadding: segment._last ? 5 : 2
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                    text: segment.modelData.text
                    color: badge.text_color(segment.modelData.kind)
                    font: badge_label.font
                }
            }
        }
    }

    HoverHandler {
        id: badge_hover
        enabled: badge.effective_tip !== ""
        onHoveredChanged: {
            if (hovered && badge.effective_tip !== "")
                badge._tip_demanded = true
        }
    }

    // Once made, the tip stays, so a leaving pointer lets the popup finish its own exit.
    Loader {
        active: badge._tip_demanded
        sourceComponent: KZR_Tip {
            objectName: "repo_status_badge_tip"
            parent: badge
            reference_item: badge
            text: badge.effective_tip
            visible: badge_hover.hovered && badge.effective_tip !== ""
        }
    }
}
