import QtQuick
import QtQuick.Window
import KZR_Framework

// A draggable handle between two areas: turns pointer drags into requests to move the boundary,
// which its owner's adjustment handler carries out, and reports the end of every drag.
Item {
    id: splitter

    property bool horizontal: true
    property QtObject host_window: Window.window
    property bool input_blocked: false
    property real reveal_progress: 0
    property var adjustment_handler: null
    property var wheel_handler: null
    property real blocked_drag_difference: 0
    property real last_applied_difference: 0
    property bool hover_active: pointer_area.containsMouse || pointer_area.resizing
    property real hover_thickness: horizontal ? width : height
    property real hover_opacity: 1
    property color hover_color: KZR_Globals.splitter_hover
    readonly property bool drag_active: pointer_area.resizing

    signal drag_finished()

    z: 10
    implicitWidth: horizontal ? 10 : 0
    implicitHeight: horizontal ? 0 : 10
    width: horizontal ? implicitWidth : (parent ? parent.width : 0)
    height: horizontal ? (parent ? parent.height : 0) : implicitHeight

    function clear_blocked_drag() {
        last_applied_difference = 0
        blocked_drag_difference = 0
    }

    function adjust_items(difference) {
        last_applied_difference = 0
        if (input_blocked || typeof adjustment_handler !== "function"
                || typeof difference !== "number" || !Number.isFinite(difference)) {
            blocked_drag_difference = 0
            return false
        }
        if (Math.abs(difference) < 0.001) {
            blocked_drag_difference = 0
            return true
        }
        const result = adjustment_handler(difference)
        let applied = result === true ? difference : 0
        if (typeof result === "number")
            applied = result
        else if (result && result.applied_difference !== undefined)
            applied = Number(result.applied_difference)
        if (!Number.isFinite(applied))
            applied = 0
        if (difference > 0)
            applied = Math.max(0, Math.min(difference, applied))
        else
            applied = Math.min(0, Math.max(difference, applied))
        last_applied_difference = applied
        blocked_drag_difference = difference - applied
        return Math.abs(applied) >= 0.001
    }

    function end_drag() {
        if (!pointer_area.resizing)
            return
        pointer_area.resizing = false
        clear_blocked_drag()
        drag_finished()
    }

    Rectangle {
        id: separator_line
        objectName: "separator_line"

        // A window as QML sees it may not publish its ratio; its screen's then stands in.
        readonly property real device_pixel_ratio: {
            if (!splitter.host_window)
                return 1
            const ratio = Number(splitter.host_window.devicePixelRatio)
            return Math.max(1, Number.isFinite(ratio) ? ratio : Screen.devicePixelRatio)
        }
        readonly property real line_thickness: 1 / device_pixel_ratio
        readonly property real centred_offset:
            ((splitter.horizontal ? splitter.width : splitter.height) - line_thickness) / 2
        // Read the handle's geometry so that the line snaps again after every move.
        readonly property real grid_offset: {
            const geometry = [splitter.x, splitter.y, splitter.width, splitter.height]
            const origin = splitter.mapToItem(null, 0, 0)
            const s = splitter.horizontal ? origin.x : origin.y
            return Math.round((s + centred_offset) * device_pixel_ratio) / device_pixel_ratio - s
        }

        color: KZR_Globals.panel_border
        opacity: 1 - splitter.reveal_progress
        visible: opacity > 0
        x: splitter.horizontal ? grid_offset : 0
        y: splitter.horizontal ? 0 : grid_offset
        width: splitter.horizontal ? line_thickness : splitter.width
        height: splitter.horizontal ? splitter.height : line_thickness
    }

    Rectangle {
        id: hover_fill
        objectName: "hover_fill"

        property real thickness: splitter.hover_active ? splitter.hover_thickness
                                                       : KZR_Globals.logical_line_width

        x: splitter.horizontal ? (splitter.width - width) / 2 : 0
        y: splitter.horizontal ? 0 : (splitter.height - height) / 2
        width: splitter.horizontal ? thickness : splitter.width
        height: splitter.horizontal ? splitter.height : thickness
        color: splitter.hover_color
        opacity: splitter.hover_active ? splitter.hover_opacity : 0

        Behavior on thickness {
            NumberAnimation { duration: 100 * KZR_Globals.animation_speed_factor }
        }
        Behavior on opacity {
            NumberAnimation { duration: 100 * KZR_Globals.animation_speed_factor }
        }
    }

    MouseArea {
        id: pointer_area
        objectName: "pointer_area"

        property bool resizing: false
        property real origin: 0

        anchors.fill: parent
        enabled: !splitter.input_blocked
        hoverEnabled: enabled
        cursorShape: splitter.horizontal ? Qt.SplitHCursor : Qt.SplitVCursor

        function axis_position(mouse) {
            const global = mapToGlobal(mouse.x, mouse.y)
            return splitter.horizontal ? global.x : global.y
        }

        onPressed: function (mouse) {
            resizing = true
            splitter.clear_blocked_drag()
            origin = axis_position(mouse)
        }
        onPositionChanged: function (mouse) {
            if (!resizing || !splitter.host_window || !splitter.visible || !enabled)
                return
            const difference = axis_position(mouse) - origin
            if (splitter.adjust_items(difference))
                origin += splitter.last_applied_difference
        }
        onReleased: splitter.end_drag()
        onCanceled: splitter.end_drag()
        onEnabledChanged: {
            if (!enabled)
                splitter.end_drag()
        }
        onWheel: function (wheel) {
            if (typeof splitter.wheel_handler === "function")
                splitter.wheel_handler(wheel)
            else
                wheel.accepted = false
        }
    }

    Connections {
        target: splitter.host_window
        function onActiveFocusItemChanged() {
            if (splitter.host_window && splitter.host_window.activeFocusItem === null)
                splitter.end_drag()
        }
    }
}
