import QtQuick
import QtQuick.Shapes
import QtQuick.Controls
import KZR_Chrome

// The brand mark of the title bar, and a control: hover shows its circle form, a click asks to
// toggle stay-on-top, a double-click asks for a theme toggle (undoing its first click), a drag
// asks for a window move, Alt+click for title editing, and Ctrl+press reveals the process id
// in a pill. Every effect on the window leaves as a signal.
Item {
    id: mark

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    readonly property font local_ui_font: mark.ApplicationWindow.window
                                          ? mark.ApplicationWindow.window.font
                                          : KZR_system_window.application_font
    property real mark_size: 20
    property string mark_shape: "square"
    property real cross_morph: 0
    property bool move_enabled: false
    property bool alt_click_enabled: false
    property int move_drag_threshold: 2
    property bool alt_reveal_forced: false
    property bool pid_reveal_enabled: true
    property bool stay_on_top_enabled: true
    property bool stay_on_top_active: false
    // "", "forming", "elongating", "revealed" or "retracting".
    property string pid_phase: ""
    // Deferred calls compare against it, so one left over from an earlier reveal does nothing.
    property int pid_reveal_generation: 0
    readonly property bool pid_circle_settled: mark.pid_phase === "forming"
                                               && mark.circle_settled()
    property bool pid_pill_growing: true
    readonly property bool pid_pill_active: mark.pid_phase === "elongating"
                                            || mark.pid_phase === "revealed"
                                            || mark.pid_phase === "retracting"
    readonly property real pid_text_left_margin: (mark.mark_size
                                                  - mark.hover_circle_radius_inset) / 2 + 2
    readonly property real pid_text_right_margin: 8
    readonly property real pid_caption_spacing: 4
    readonly property real pid_layout_width: pid_pill.x + pid_pill.width
    readonly property real pid_pill_target_width: Math.max(mark.mark_size,
        Math.ceil(pid_caption_metrics.advanceWidth + mark.pid_caption_spacing
                  + pid_metrics.advanceWidth)
        + mark.pid_text_left_margin + mark.pid_text_right_margin)
    readonly property bool alt_hover_active: icon_hover.hovered
                                             && KZR_system_window.alt_modifier_active
    readonly property string pose: {
        if (mark.pid_phase !== "")
            return "pill"
        if (mark.stay_on_top_active)
            return "stay_on_top"
        if (mark.alt_reveal_forced || mark.alt_hover_active)
            return "alt"
        // The hover form waits until the rotor is home from the alt pose.
        if (icon_hover.hovered && Math.abs(icon_rotor.rotation) <= 0.01
                && (!icon_press_area.pressed || mark.pid_reveal_enabled
                    || mark.stay_on_top_enabled))
            return "hover"
        return "idle"
    }
    property bool hover_active: mark.pose === "hover"
    property bool alt_reveal_active: mark.pose === "alt" || Math.abs(icon_rotor.rotation) > 0.01
    readonly property real orange_scale: 290 / 193
    readonly property int alt_reveal_duration: 213
    readonly property real hover_circle_radius_inset: 0.5
    readonly property real hover_circle_x_offset: 0.5
    readonly property bool cross_shape: mark.mark_shape === "cross"
    readonly property real cross_corner_size: mark.mark_size * 193 / 580
    readonly property real cross_arm_thickness: mark.mark_size - 2 * mark.cross_corner_size
    readonly property real alt_morph: Math.min(Math.max(icon_rotor.rotation / 45, 0), 1)
    property bool stay_on_top_toggled_by_first_click: false
    property bool last_stay_on_top_request: false

    signal move_requested()
    signal alt_click_requested()
    signal stay_on_top_change_requested(bool active)
    signal theme_toggle_requested()

    function handle_primary_press(mouse) {
        icon_press_area.stay_on_top_press_candidate = false
        const alt_held = (mouse.modifiers & Qt.AltModifier) !== 0
        const ctrl_held = (mouse.modifiers & Qt.ControlModifier) !== 0
        const left = mouse.button === Qt.LeftButton
        if (mark.pid_phase !== "" && !alt_held) {
            // While a reveal is under way a press only retracts a shown pill.
            if (left && ctrl_held && mark.pid_pill_active)
                mark.request_pid_retract()
            mouse.accepted = true
            return
        }
        if (mark.pid_phase !== "" && alt_held)
            mark.dismiss_pid_reveal()
        if (mark.alt_click_enabled && left && alt_held) {
            mark.alt_click_requested()
            mouse.accepted = true
            return
        }
        if (alt_held) {
            mouse.accepted = true
            return
        }
        if (!left)
            return
        icon_press_area.system_move_press_x = mouse.x
        icon_press_area.system_move_press_y = mouse.y
        icon_press_area.system_move_started = false
        if (ctrl_held)
            mark.request_pid_reveal()
        else if (mouse.modifiers === Qt.NoModifier)
            icon_press_area.stay_on_top_press_candidate = mark.stay_on_top_enabled
        mouse.accepted = true
    }

    function maybe_start_system_move(mouse) {
        if (!mark.move_enabled || mark.pid_pill_active || icon_press_area.system_move_started
                || (mouse.buttons & Qt.LeftButton) === 0
                || (mouse.modifiers & Qt.AltModifier) !== 0)
            return
        const dx = mouse.x - icon_press_area.system_move_press_x
        const dy = mouse.y - icon_press_area.system_move_press_y
        if (dx * dx + dy * dy < mark.move_drag_threshold * mark.move_drag_threshold)
            return
        icon_press_area.system_move_started = true
        icon_press_area.stay_on_top_press_candidate = false
        // A Ctrl+press that turns into a drag ends its reveal.
        mark.cancel_pid_reveal()
        mark.move_requested()
        mouse.accepted = true
    }

    function handle_primary_release(mouse) {
        const inside = mouse.x >= 0 && mouse.x < icon_press_area.width
                       && mouse.y >= 0 && mouse.y < icon_press_area.height
        const toggle = icon_press_area.stay_on_top_press_candidate
                       && !icon_press_area.system_move_started && inside
                       && mouse.button === Qt.LeftButton && mouse.modifiers === Qt.NoModifier
        icon_press_area.system_move_started = false
        mark.stay_on_top_toggled_by_first_click = toggle
        if (toggle) {
            mark.last_stay_on_top_request = !mark.stay_on_top_active
            mark.stay_on_top_change_requested(mark.last_stay_on_top_request)
            mouse.accepted = true
        }
        icon_press_area.stay_on_top_press_candidate = false
    }

    function cancel_primary_press() {
        icon_press_area.system_move_started = false
        icon_press_area.stay_on_top_press_candidate = false
        mark.cancel_pid_reveal()
    }

    // The second press of a double-click, after it went through handle_primary_press.
    function handle_double_click(mouse) {
        if (mouse.button !== Qt.LeftButton)
            return
        mouse.accepted = true
        icon_press_area.stay_on_top_press_candidate = false
        if (mark.stay_on_top_toggled_by_first_click) {
            // The first click's release already asked; ask for the reverse.
            mark.stay_on_top_toggled_by_first_click = false
            mark.stay_on_top_change_requested(!mark.last_stay_on_top_request)
        }
        if (mouse.modifiers !== Qt.NoModifier)
            return
        mark.theme_toggle_requested()
    }

    function handle_pill_press(mouse) {
        icon_press_area.stay_on_top_press_candidate = false
        if (mouse.button === Qt.LeftButton && (mouse.modifiers & Qt.ControlModifier) !== 0) {
            mark.request_pid_retract()
            mouse.accepted = true
            return
        }
        // Let the digits beneath place their cursor or start a selection.
        mouse.accepted = false
    }

    function circle_settled() {
        if (mark.state !== "normal_hover")
            return false
        const radius = orange_mark.width / 2 - mark.hover_circle_radius_inset / mark.orange_scale
        return Math.abs(orange_mark.scale - mark.orange_scale) < 0.01
               && Math.abs(orange_mark.circle_x_offset - mark.hover_circle_x_offset) < 0.05
               && Math.abs(orange_mark.radius - radius) < 0.05
    }

    function request_pid_reveal() {
        if (!mark.pid_reveal_enabled || mark.pid_phase !== "" || mark.alt_reveal_active)
            return
        mark.pid_reveal_generation += 1
        const generation = mark.pid_reveal_generation
        pid_edit.previous_focus_item = null
        mark.pid_phase = "forming"
        icon_press_area.stay_on_top_press_candidate = false
        mark.maybe_begin_pid_elongation(generation)
    }

    function maybe_begin_pid_elongation(generation) {
        if (generation === mark.pid_reveal_generation && mark.pid_phase === "forming"
                && mark.circle_settled())
            mark.begin_pid_elongation()
    }

    function cancel_pid_reveal() {
        if (mark.pid_phase !== "forming")
            return
        pid_edit.previous_focus_item = null
        mark.pid_phase = ""
    }

    function dismiss_pid_reveal() {
        if (mark.pid_phase === "forming")
            mark.cancel_pid_reveal()
        else if (mark.pid_phase === "elongating" || mark.pid_phase === "revealed")
            mark.request_pid_retract()
    }

    function begin_pid_elongation() {
        pid_pill.width = mark.mark_size
        pid_edit.opacity = 0
        mark.pid_phase = "elongating"
        mark.pid_pill_growing = true
        mark.animate_pid_pill_to_current_target()
        pid_edit_fade_animation.to = 1
        pid_edit_fade_animation.start()
    }

    function request_pid_retract() {
        if (mark.pid_phase !== "revealed" && mark.pid_phase !== "elongating")
            return
        mark.pid_phase = "retracting"
        mark.pid_pill_growing = false
        pid_edit_fade_animation.stop()
        mark.animate_pid_pill_to_current_target()
        if (mark.pid_phase === "retracting") {
            pid_edit_fade_animation.to = 0
            pid_edit_fade_animation.start()
        }
    }

    function pid_pill_current_target() {
        return mark.pid_phase === "elongating" ? mark.pid_pill_target_width : mark.mark_size
    }

    function animate_pid_pill_to_current_target() {
        if (mark.pid_phase !== "elongating" && mark.pid_phase !== "retracting")
            return
        const target = mark.pid_pill_current_target()
        // This stop is a new aim, not an arrival.
        pid_pill_grow_animation.retargeting = true
        pid_pill_grow_animation.stop()
        pid_pill_grow_animation.retargeting = false
        if (Math.abs(pid_pill.width - target) <= 0.5) {
            pid_pill.width = target
            mark.settle_pid_pill_animation()
            return
        }
        pid_pill_grow_animation.to = target
        pid_pill_grow_animation.start()
    }

    function on_pid_pill_animation_stopped() {
        if (pid_pill_grow_animation.retargeting
                || (mark.pid_phase !== "elongating" && mark.pid_phase !== "retracting"))
            return
        const target = mark.pid_pill_current_target()
        if (Math.abs(pid_pill.width - target) > 0.5) {
            // The target moved while the animation ran.
            mark.animate_pid_pill_to_current_target()
            return
        }
        pid_pill.width = target
        mark.settle_pid_pill_animation()
    }

    function settle_pid_pill_animation() {
        if (mark.pid_phase === "elongating" && mark.pid_pill_growing) {
            mark.pid_phase = "revealed"
            const window = mark.Window.window
            const focused = window ? window.activeFocusItem : null
            pid_edit.previous_focus_item = focused === pid_edit ? null : focused
            // Ctrl+C and Escape reach the digits at once.
            pid_edit.forceActiveFocus()
        } else if (mark.pid_phase === "retracting" && !mark.pid_pill_growing) {
            const had_focus = pid_edit.activeFocus
            const previous = pid_edit.previous_focus_item
            pid_edit_fade_animation.stop()
            pid_edit.focus = false
            pid_edit.previous_focus_item = null
            pid_edit.opacity = 0
            mark.pid_phase = ""
            if (had_focus && previous)
                previous.forceActiveFocus()
        }
    }

    onPid_reveal_enabledChanged: {
        if (!mark.pid_reveal_enabled)
            mark.dismiss_pid_reveal()
    }
    onPid_circle_settledChanged: {
        if (mark.pid_circle_settled)
            Qt.callLater(mark.maybe_begin_pid_elongation, mark.pid_reveal_generation)
    }
    onPid_pill_target_widthChanged: {
        if (mark.pid_phase === "revealed")
            pid_pill.width = mark.pid_pill_target_width
        else if (mark.pid_phase === "elongating")
            mark.animate_pid_pill_to_current_target()
    }
    onMark_sizeChanged: {
        if (mark.pid_phase === "retracting")
            mark.animate_pid_pill_to_current_target()
    }
    onStay_on_top_enabledChanged: {
        if (!mark.stay_on_top_enabled)
            icon_press_area.stay_on_top_press_candidate = false
    }

    width: mark.mark_size
    height: mark.mark_size
    implicitHeight: Math.max(mark.mark_size, pid_caption.implicitHeight + 4,
                             pid_edit.implicitHeight + 4)
    state: mark.hover_active || mark.stay_on_top_active
           || icon_press_area.stay_on_top_press_candidate || mark.pid_phase !== ""
           ? "normal_hover" : ""

    HoverHandler {
        id: icon_hover
        // Leaving abandons a reveal that has not shown its pill yet.
        onHoveredChanged: {
            if (!icon_hover.hovered)
                mark.cancel_pid_reveal()
        }
    }

    Item {
        id: icon_clip
        // Cuts what the turned rotor puts left of the mark; room above, below and right.
        x: 0
        y: -mark.mark_size
        width: 2 * mark.mark_size
        height: 3 * mark.mark_size
        clip: true

        Rectangle {
            id: icon_under
            x: 0
            y: mark.mark_size
            width: mark.mark_size
            height: mark.mark_size
            color: mark.theme.mark_underlay
            antialiasing: true
            opacity: mark.alt_reveal_active ? 1 : 0
            Behavior on opacity {
                NumberAnimation {
                    duration: 120
                    easing.type: Easing.OutQuad
                }
            }
        }

        Item {
            id: icon_rotor
            objectName: "kzr_mark_rotor"
            readonly property bool alt_pose_active: !mark.stay_on_top_active
                                                    && (mark.alt_reveal_forced
                                                        || mark.alt_hover_active)
                                                    && mark.pid_phase === ""
            x: icon_rotor.alt_pose_active ? -mark.mark_size * 0.245998 : 0
            y: mark.mark_size
            width: mark.mark_size
            height: mark.mark_size
            scale: icon_rotor.alt_pose_active ? 1.055 : 1
            rotation: icon_rotor.alt_pose_active ? 45 : 0
            transformOrigin: Item.Center
            Behavior on x {
                NumberAnimation {
                    duration: mark.alt_reveal_duration
                    easing.type: Easing.Linear
                }
            }
            Behavior on scale {
                NumberAnimation {
                    duration: mark.alt_reveal_duration
                    easing.type: Easing.Linear
                }
            }
            Behavior on rotation {
                NumberAnimation {
                    duration: mark.alt_reveal_duration
                    easing.type: Easing.Linear
                }
            }

            Item {
                id: normal_mark
                // True whenever the orange layer is away from its resting square.
                readonly property bool animating: Math.abs(orange_mark.scale - 1) > 0.01
                                                  || orange_mark.radius > 0.01
                                                  || Math.abs(orange_mark.circle_x_offset) > 0.01
                anchors.fill: parent
                visible: mark.cross_shape
                         ? !mark.pid_pill_active
                         : (!mark.alt_reveal_active || normal_mark.animating)
                           && !mark.pid_pill_active

                Rectangle {
                    id: grey_mark
                    objectName: "kzr_mark_grey"
                    anchors.fill: parent
                    color: mark.theme.mark_grey
                    opacity: 1
                    antialiasing: true
                    visible: !mark.cross_shape
                }

                Item {
                    id: cross_mark
                    objectName: "kzr_mark_cross"
                    // Follows the hidden orange layer's offset into the circle form.
                    x: orange_mark.circle_x_offset
                    width: parent.width
                    height: parent.height
                    visible: mark.cross_shape

                    Rectangle {
                        objectName: "kzr_mark_cross_field"
                        anchors.fill: parent
                        color: mark.theme.mark_orange
                        radius: (mark.mark_size / 2) * mark.cross_morph
                        antialiasing: true
                    }

                    Shape {
                        id: cross_arms
                        objectName: "kzr_mark_cross_arms"
                        readonly property real thickness: mark.cross_arm_thickness
                                                          * (1 - mark.cross_morph)
                        readonly property real band_x: (cross_arms.width - cross_arms.thickness)
                                                       * (1 + mark.alt_morph) / 2
                        readonly property real band_y: (cross_arms.height - cross_arms.thickness)
                                                       * (1 - mark.alt_morph) / 2
                        readonly property real band_x_far: cross_arms.band_x + cross_arms.thickness
                        readonly property real band_y_far: cross_arms.band_y + cross_arms.thickness
                        anchors.fill: parent
                        preferredRendererType: Shape.CurveRenderer

                        ShapePath {
                            fillColor: mark.theme.mark_grey
                            strokeWidth: -1
                            startX: cross_arms.band_x
                            startY: 0
                            PathLine { x: cross_arms.band_x_far; y: 0 }
                            PathLine { x: cross_arms.band_x_far; y: cross_arms.band_y }
                            PathLine { x: cross_arms.width; y: cross_arms.band_y }
                            PathLine { x: cross_arms.width; y: cross_arms.band_y_far }
                            PathLine { x: cross_arms.band_x_far; y: cross_arms.band_y_far }
                            PathLine { x: cross_arms.band_x_far; y: cross_arms.height }
                            PathLine { x: cross_arms.band_x; y: cross_arms.height }
                            PathLine { x: cross_arms.band_x; y: cross_arms.band_y_far }
                            PathLine { x: 0; y: cross_arms.band_y_far }
                            PathLine { x: 0; y: cross_arms.band_y }
                            PathLine { x: cross_arms.band_x; y: cross_arms.band_y }
                            PathLine { x: cross_arms.band_x; y: 0 }
                        }
                    }
                }

                Rectangle {
                    id: orange_mark
                    objectName: "kzr_mark_orange"
                    property real circle_x_offset: 0
                    width: parent.width * 193 / 290
                    height: parent.height * 193 / 290
                    anchors.left: parent.left
                    anchors.leftMargin: orange_mark.circle_x_offset
                    anchors.bottom: parent.bottom
                    color: mark.theme.mark_orange
                    radius: 0
                    scale: 1
                    transformOrigin: Item.BottomLeft
                    antialiasing: true
                    visible: !mark.cross_shape
                }
            }

            Item {
                id: alt_mark
                // The square's resting picture, shown once the animated one is at rest.
                anchors.fill: parent
                visible: !mark.cross_shape && mark.alt_reveal_active && !normal_mark.animating

                Rectangle {
                    anchors.fill: parent
                    color: mark.theme.mark_grey
                    antialiasing: true
                }

                Rectangle {
                    width: alt_mark.width * 193 / 290
                    height: alt_mark.height * 193 / 290
                    anchors.left: alt_mark.left
                    anchors.bottom: alt_mark.bottom
                    color: mark.theme.mark_orange
                    antialiasing: true
                }
            }
        }
    }

    MouseArea {
        id: icon_press_area
        objectName: "kzr_mark_press_area"
        property real system_move_press_x: 0
        property real system_move_press_y: 0
        property bool system_move_started: false
        property bool stay_on_top_press_candidate: false
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: mouse => mark.handle_primary_press(mouse)
        onPositionChanged: mouse => mark.maybe_start_system_move(mouse)
        onReleased: mouse => mark.handle_primary_release(mouse)
        onCanceled: mark.cancel_primary_press()
        onDoubleClicked: mouse => mark.handle_double_click(mouse)
    }

    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: mark.pid_phase !== "" && !mark.alt_reveal_forced
        onActivated: mark.dismiss_pid_reveal()
    }

    Image {
        id: stay_on_top_eye
        objectName: "kzr_mark_stay_on_top_eye"
        width: mark.mark_size * 0.8
        height: stay_on_top_eye.width
        anchors.centerIn: parent
        z: 1
        source: "kzr_mark_eye.svg"
        fillMode: Image.PreserveAspectFit
        smooth: true
        sourceSize.width: stay_on_top_eye.width * 2
        sourceSize.height: stay_on_top_eye.height * 2
        opacity: mark.stay_on_top_active && mark.pid_phase === "" ? 1 : 0
        // Presses reach the press area beneath.
        enabled: false
        Behavior on opacity {
            NumberAnimation {
                duration: 180
                easing.type: Easing.InOutQuad
            }
        }
    }

    Rectangle {
        id: pid_pill
        objectName: "kzr_mark_pid_pill"
        z: 2
        color: "#c44d28"
        antialiasing: true
        // Grows to the right out of the circle form's left edge.
        x: mark.hover_circle_x_offset
        y: (mark.mark_size - pid_pill.height) / 2
        width: mark.mark_size
        height: mark.implicitHeight
        radius: (mark.mark_size - mark.hover_circle_radius_inset) / 2
        visible: mark.pid_pill_active

        Item {
            id: pid_text_area
            anchors.left: parent.left
            anchors.leftMargin: mark.pid_text_left_margin
            anchors.right: parent.right
            anchors.rightMargin: mark.pid_text_right_margin
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            // Uncovers the text from left to right as the pill widens.
            clip: true

            Text {
                id: pid_caption
                objectName: "kzr_mark_pid_caption"
                text: "PID:"
                color: "white"
                font: pid_edit.font
                opacity: pid_edit.opacity
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
            }

            TextInput {
                id: pid_edit
                objectName: "kzr_mark_pid_edit"
                property Item previous_focus_item: null
                anchors.left: pid_caption.right
                anchors.leftMargin: mark.pid_caption_spacing
                anchors.verticalCenter: parent.verticalCenter
                readOnly: true
                selectByMouse: true
                persistentSelection: true
                text: String(KZR_system_window.process_id)
                color: "white"
                selectionColor: mark.theme.titlebar
                selectedTextColor: "white"
                font: KZR_system_window.chrome_font(mark.local_ui_font)
                opacity: 0
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_C && (event.modifiers & Qt.ControlModifier) !== 0) {
                        if (pid_edit.selectedText.length === 0)
                            pid_edit.selectAll()
                        pid_edit.copy()
                        mark.request_pid_retract()
                        event.accepted = true
                    }
                }
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            propagateComposedEvents: true
            cursorShape: Qt.IBeamCursor
            onPressed: mouse => mark.handle_pill_press(mouse)
        }
    }

    TextMetrics {
        id: pid_caption_metrics
        font: pid_caption.font
        text: pid_caption.text
    }

    TextMetrics {
        id: pid_metrics
        font: pid_edit.font
        text: pid_edit.text
    }

    NumberAnimation {
        id: pid_pill_grow_animation
        property bool retargeting: false
        target: pid_pill
        property: "width"
        duration: 240
        easing.type: Easing.InOutQuad
        onStopped: mark.on_pid_pill_animation_stopped()
    }

    NumberAnimation {
        id: pid_edit_fade_animation
        target: pid_edit
        property: "opacity"
        duration: 240
        easing.type: Easing.InOutQuad
    }

    states: State {
        name: "normal_hover"
        PropertyChanges {
            target: orange_mark
            circle_x_offset: mark.hover_circle_x_offset
            scale: mark.orange_scale
            radius: orange_mark.width / 2 - mark.hover_circle_radius_inset / mark.orange_scale
        }
        PropertyChanges {
            target: grey_mark
            opacity: 0
        }
        PropertyChanges {
            target: mark
            cross_morph: 1
        }
    }

    transitions: [
        Transition {
            from: ""
            to: "normal_hover"
            ParallelAnimation {
                SequentialAnimation {
                    NumberAnimation {
                        target: orange_mark
                        property: "scale"
                        duration: 190
                        easing.type: Easing.InQuad
                    }
                    NumberAnimation {
                        target: orange_mark
                        property: "radius"
                        duration: 140
                        easing.type: Easing.OutQuad
                    }
                }
                NumberAnimation {
                    target: orange_mark
                    property: "circle_x_offset"
                    duration: 330
                    easing.type: Easing.InOutQuad
                }
                NumberAnimation {
                    target: mark
                    property: "cross_morph"
                    duration: 330
                    easing.type: Easing.InOutQuad
                }
                SequentialAnimation {
                    PauseAnimation {
                        duration: 190
                    }
                    PropertyAction {
                        target: grey_mark
                        property: "opacity"
                    }
                }
            }
        },
        Transition {
            from: "normal_hover"
            to: ""
            ParallelAnimation {
                SequentialAnimation {
                    NumberAnimation {
                        target: orange_mark
                        property: "radius"
                        duration: 140
                        easing.type: Easing.InQuad
                    }
                    NumberAnimation {
                        target: orange_mark
                        property: "scale"
                        duration: 190
                        easing.type: Easing.OutQuad
                    }
                }
                NumberAnimation {
                    target: orange_mark
                    property: "circle_x_offset"
                    duration: 330
                    easing.type: Easing.InOutQuad
                }
                NumberAnimation {
                    target: mark
                    property: "cross_morph"
                    duration: 330
                    easing.type: Easing.InOutQuad
                }
                SequentialAnimation {
                    PauseAnimation {
                        duration: 140
                    }
                    PropertyAction {
                        target: grey_mark
                        property: "opacity"
                    }
                }
            }
        }
    ]
}
