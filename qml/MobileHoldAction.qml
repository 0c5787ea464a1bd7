pragma ComponentBehavior: Bound
import QtQuick

// An area that acts only when held for a second, for actions a stray tap must not start. It
// draws nothing: its user draws the frame and a bar of its width times hold_progress.
Item {
    id: action

    property string pointer_object_name: ""
    property real hold_progress: 0.0
    property bool hold_armed: false
    readonly property int hold_duration_ms: 1000

    signal activated()

    function begin_hold() {
        cancel_hold()
        if (!visible || !enabled)
            return
        hold_armed = true
        hold_animation.restart()
    }

    function cancel_hold() {
        hold_animation.stop()
        hold_armed = false
        hold_progress = 0
    }

    onVisibleChanged: {
        if (!visible)
            cancel_hold()
    }
    onEnabledChanged: {
        if (!enabled)
            cancel_hold()
    }

    MouseArea {
        objectName: action.pointer_object_name
        anchors.fill: parent
        z: 1
        hoverEnabled: true
        preventStealing: true
        onPressed: action.begin_hold()
        onReleased: action.cancel_hold()
        onCanceled: action.cancel_hold()
        onPositionChanged: mouse => {
            if (pressed && (mouse.x < 0 || mouse.y < 0 || mouse.x > width || mouse.y > height))
                action.cancel_hold()
        }
    }

    NumberAnimation {
        id: hold_animation
        target: action
        property: "hold_progress"
        from: 0.0
        to: 1.0
        duration: action.hold_duration_ms
        // Stopping is no finish: only a hold that ran its whole time activates.
        onFinished: {
            if (!action.hold_armed)
                return
            action.hold_armed = false
            action.activated()
            Qt.callLater(action.cancel_hold)
        }
    }
}
