import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import KZR_Chrome

// The title bar of a frameless desktop window: the mark, an activity marker, a leading and a
// trailing action, the title (editable in place), custom buttons and the window buttons, with
// resize areas along its top. It acts on the window only for stay-on-top; moves, resizes,
// window buttons and title edits leave as signals for the host.
Rectangle {
    id: titlebar

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    property string title: ""
    property string title_rich_text: ""
    property string title_font_family: ""
    property bool title_editing_enabled: false
    property bool title_reset_available: false
    property bool active: true
    property bool maximized: false
    property bool resize_enabled: true
    property real resize_target_extent: KZR_chrome_geometry.default_resize_target_extent
    property real top_frame_extent: 0
    property real left_frame_extent: 0
    property real right_frame_extent: 0
    property real content_left_inset: titlebar.snapped_left_resize_near_extent
    // A QML window publishes no ratio of its own; the attached Screen follows the window's
    // screen, and has none until the item is placed on one.
    readonly property real window_device_pixel_ratio: {
        const window = titlebar.Window.window
        const ratio = window && window.devicePixelRatio !== undefined ? window.devicePixelRatio
                                                                      : titlebar.Screen.devicePixelRatio
        return ratio === undefined ? 1 : ratio
    }
    property real device_pixel_ratio: titlebar.window_device_pixel_ratio
    property bool animated_mark_visible: true
    property bool mark_pid_reveal_enabled: true
    property bool mark_stay_on_top_enabled: true
    property string mark_shape: "square"
    readonly property bool window_stays_on_top: topmost_window_tracker.stays_on_top
    property string activity_marker_text: ""
    property bool window_frame_top_visible: false
    property real window_frame_width: 0
    property Component leading_action_component: null
    property Component trailing_action_component: null
    property var custom_buttons: []
    property bool minimize_button_visible: true
    property bool maximize_button_visible: true
    property bool close_button_visible: true
    readonly property int move_drag_threshold: Application.styleHints.startDragDistance
    readonly property font local_ui_font: titlebar.ApplicationWindow.window
                                          ? titlebar.ApplicationWindow.window.font
                                          : KZR_system_window.application_font

    readonly property real top_frame: titlebar.non_negative(titlebar.top_frame_extent)
    readonly property real top_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(titlebar.top_frame, titlebar.resize_target_extent)
    readonly property real top_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(titlebar.top_frame, titlebar.resize_target_extent)
    readonly property real snapped_top_resize_near_extent:
        titlebar.snapped_extent(titlebar.top_frame + titlebar.top_resize_inward_extent)
    readonly property real snapped_top_resize_outward_extent:
        titlebar.snapped_extent(titlebar.top_resize_outward_extent)
    readonly property real snapped_top_resize_hit_extent:
        titlebar.snapped_top_resize_near_extent + titlebar.snapped_top_resize_outward_extent

    readonly property real left_frame: titlebar.non_negative(titlebar.left_frame_extent)
    readonly property real left_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(titlebar.left_frame, titlebar.resize_target_extent)
    readonly property real left_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(titlebar.left_frame, titlebar.resize_target_extent)
    readonly property real snapped_left_resize_near_extent:
        titlebar.snapped_extent(titlebar.left_frame + titlebar.left_resize_inward_extent)
    readonly property real snapped_left_resize_outward_extent:
        titlebar.snapped_extent(titlebar.left_resize_outward_extent)
    readonly property real snapped_left_resize_hit_extent:
        titlebar.snapped_left_resize_near_extent + titlebar.snapped_left_resize_outward_extent

    readonly property real right_frame: titlebar.non_negative(titlebar.right_frame_extent)
    readonly property real right_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(titlebar.right_frame, titlebar.resize_target_extent)
    readonly property real right_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(titlebar.right_frame,
                                                  titlebar.resize_target_extent)
    readonly property real snapped_right_resize_near_extent:
        titlebar.snapped_extent(titlebar.right_frame + titlebar.right_resize_inward_extent)
    readonly property real snapped_right_resize_outward_extent:
        titlebar.snapped_extent(titlebar.right_resize_outward_extent)
    readonly property real snapped_right_resize_hit_extent:
        titlebar.snapped_right_resize_near_extent + titlebar.snapped_right_resize_outward_extent

    readonly property real snapped_content_left_inset:
        titlebar.snapped_extent(titlebar.non_negative(titlebar.content_left_inset))
    readonly property real content_border_width:
        1 / KZR_chrome_geometry.normalized_device_pixel_ratio(titlebar.device_pixel_ratio)
    readonly property real window_frame_top_width:
        Number.isFinite(titlebar.window_frame_width) && titlebar.window_frame_width > 0
        ? Math.min(KZR_chrome_geometry.snapped_logical_edge(titlebar.window_frame_width,
                                                            titlebar.device_pixel_ratio),
                   titlebar.height)
        : 0

    signal move_requested()
    signal resize_requested(int edges)
    signal minimize_requested()
    signal maximize_toggle_requested()
    signal close_requested()
    signal title_edit_accepted(string title)
    signal title_reset_requested()
    signal theme_toggle_requested()

    function non_negative(value) {
        const number = Number(value)
        return Number.isFinite(number) ? Math.max(0, number) : 0
    }

    function snapped_extent(value) {
        return KZR_chrome_geometry.snapped_logical_edge(value, titlebar.device_pixel_ratio)
    }

    function begin_title_edit() {
        if (!titlebar.title_editing_enabled)
            return false
        if (title_editor_frame.visible)
            return true
        const window = titlebar.Window.window
        title_editor.previous_focus_item = window ? window.activeFocusItem : null
        title_editor.text = titlebar.title
        title_editor.initial_text = title_editor.text
        title_editor_frame.visible = true
        title_editor.forceActiveFocus()
        title_editor.selectAll()
        return true
    }

    function maybe_begin_title_edit(mouse) {
        if (mouse.button !== Qt.LeftButton || (mouse.modifiers & Qt.AltModifier) === 0)
            return false
        if (!titlebar.begin_title_edit())
            return false
        mouse.accepted = true
        return true
    }

    function accept_title_edit(restore_previous_focus) {
        const restore = restore_previous_focus === undefined ? true : restore_previous_focus
        if (!title_editor_frame.visible || title_editor.finishing_edit)
            return
        const accepted_title = title_editor.text
        const changed = accepted_title !== title_editor.initial_text
        titlebar.finish_title_edit(restore)
        if (changed)
            titlebar.title_edit_accepted(accepted_title)
    }

    function cancel_title_edit() {
        titlebar.finish_title_edit(true)
    }

    function request_title_reset() {
        titlebar.finish_title_edit(true)
        titlebar.title_reset_requested()
    }

    function finish_title_edit(restore_previous_focus) {
        if (!title_editor_frame.visible || title_editor.finishing_edit)
            return
        title_editor.finishing_edit = true
        const previous = title_editor.previous_focus_item
        title_editor_frame.visible = false
        title_editor.previous_focus_item = null
        title_editor.finishing_edit = false
        if (restore_previous_focus && previous)
            previous.forceActiveFocus()
    }

    function maybe_start_system_move(move_area, mouse) {
        if (title_editor_frame.visible || move_area.system_move_started
                || (mouse.buttons & Qt.LeftButton) === 0)
            return
        const dx = mouse.x - move_area.system_move_press_x
        const dy = mouse.y - move_area.system_move_press_y
        if (dx * dx + dy * dy < titlebar.move_drag_threshold * titlebar.move_drag_threshold)
            return
        move_area.system_move_started = true
        titlebar.move_requested()
        mouse.accepted = true
    }

    function handle_move_area_press(mouse) {
        if (mouse.button === Qt.LeftButton) {
            titlebar_move_area.system_move_press_x = mouse.x
            titlebar_move_area.system_move_press_y = mouse.y
            titlebar_move_area.system_move_started = false
        }
        if (titlebar.maybe_begin_title_edit(mouse))
            return
        if (mouse.button === Qt.LeftButton)
            mouse.accepted = true
    }

    function handle_move_area_double_click(mouse) {
        if (title_editor_frame.visible || mouse.button !== Qt.LeftButton
                || !titlebar.maximize_button_visible)
            return
        titlebar.maximize_toggle_requested()
        mouse.accepted = true
    }

    function request_stay_on_top(active) {
        KZR_system_window.set_window_stays_on_top(titlebar.Window.window, active)
        topmost_window_tracker.refresh()
    }

    function call_custom_action(entry) {
        if (typeof entry.action === "function")
            entry.action.call(entry)
    }

    objectName: "titlebar"
    color: titlebar.theme.titlebar
    z: 40
    implicitHeight: Math.ceil(Math.max(32, title_label.implicitHeight + 12,
                                       activity_marker_label.implicitHeight + 12,
                                       title_editor_frame.implicitHeight + 8,
                                       animated_mark.implicitHeight + 12))
    height: implicitHeight

    onTitle_editing_enabledChanged: {
        if (!titlebar.title_editing_enabled)
            titlebar.cancel_title_edit()
    }

    QtObject {
        id: title_font_factory

        function requested_font(family) {
            const font = KZR_system_window.chrome_font(titlebar.local_ui_font)
            if (family.length > 0)
                font.family = family
            return font
        }
    }

    QtObject {
        id: topmost_window_tracker

        property var tracked_window: titlebar.Window.window
        // Window flags notify nothing: read on a window change and after a change made here.
        property bool stays_on_top: false

        function refresh() {
            const window = topmost_window_tracker.tracked_window
            topmost_window_tracker.stays_on_top = window
                ? (window.flags & Qt.WindowStaysOnTopHint) !== 0 : false
        }

        function track() {
            KZR_system_window.track_window_stays_on_top(topmost_window_tracker,
                                                        topmost_window_tracker.tracked_window)
            topmost_window_tracker.refresh()
        }

        onTracked_windowChanged: topmost_window_tracker.track()
        Component.onCompleted: topmost_window_tracker.track()
    }

    Rectangle {
        objectName: "titlebar_window_frame_top"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: titlebar.window_frame_top_width
        color: titlebar.theme.window_frame_border
        visible: titlebar.window_frame_top_visible && titlebar.window_frame_top_width > 0
                 && titlebar.theme.window_frame_border.a > 0
        enabled: false
        z: 3
    }

    MouseArea {
        id: titlebar_move_area

        property real system_move_press_x: 0
        property real system_move_press_y: 0
        property bool system_move_started: false

        objectName: "titlebar_move_area"
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.LeftButton
        hoverEnabled: false
        onPressed: mouse => titlebar.handle_move_area_press(mouse)
        onPositionChanged: mouse => titlebar.maybe_start_system_move(titlebar_move_area, mouse)
        onReleased: titlebar_move_area.system_move_started = false
        onCanceled: titlebar_move_area.system_move_started = false
        onDoubleClicked: mouse => titlebar.handle_move_area_double_click(mouse)
    }

    RowLayout {
        id: content_layout
        anchors.fill: parent
        anchors.leftMargin: titlebar.snapped_content_left_inset
        spacing: 0
        z: 2

        KZR_AnimatedMark {
            id: animated_mark
            objectName: "kzr_animated_mark"
            Layout.preferredWidth: animated_mark.pid_pill_active ? animated_mark.pid_layout_width
                                                                 : animated_mark.mark_size
            Layout.preferredHeight: animated_mark.mark_size
            Layout.alignment: Qt.AlignVCenter
            Layout.rightMargin: titlebar.animated_mark_visible ? 8 : 0
            theme: titlebar.theme
            mark_size: 20
            move_enabled: !title_editor_frame.visible
            alt_click_enabled: titlebar.title_editing_enabled
            move_drag_threshold: titlebar.move_drag_threshold
            alt_reveal_forced: title_editor_frame.visible
            pid_reveal_enabled: titlebar.mark_pid_reveal_enabled
            stay_on_top_enabled: titlebar.mark_stay_on_top_enabled
            mark_shape: titlebar.mark_shape
            stay_on_top_active: titlebar.window_stays_on_top
            visible: titlebar.animated_mark_visible
            onMove_requested: titlebar.move_requested()
            onAlt_click_requested: titlebar.begin_title_edit()
            onStay_on_top_change_requested: active => titlebar.request_stay_on_top(active)
            onTheme_toggle_requested: titlebar.theme_toggle_requested()
        }

        Label {
            id: activity_marker_label

            property bool marker_visible: false

            // Once shown, the slot stays so that the title does not shift back.
            function retain_marker_placeholder_if_needed() {
                if (activity_marker_label.text !== "")
                    activity_marker_label.marker_visible = true
            }

            objectName: "activity_marker_label"
            Layout.preferredWidth: activity_marker_label.marker_visible ? 18 : 0
            Layout.rightMargin: activity_marker_label.marker_visible ? 6 : 0
            Layout.alignment: Qt.AlignVCenter
            visible: activity_marker_label.marker_visible
            text: titlebar.activity_marker_text
            color: titlebar.theme.titlebar_activity_marker
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font: title_font_factory.requested_font("")
            onTextChanged: activity_marker_label.retain_marker_placeholder_if_needed()
            Component.onCompleted: activity_marker_label.retain_marker_placeholder_if_needed()
        }

        Loader {
            id: leading_action_loader
            objectName: "leading_action_loader"
            Layout.rightMargin: leading_action_loader.active ? 6 : 0
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: titlebar.leading_action_component
            active: titlebar.leading_action_component !== null
        }

        Label {
            id: title_label
            objectName: "title_label"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.rightMargin: 8
            Layout.alignment: Qt.AlignVCenter
            text: titlebar.title_rich_text !== "" ? titlebar.title_rich_text : titlebar.title
            textFormat: titlebar.title_rich_text !== "" ? Text.StyledText : Text.AutoText
            color: titlebar.theme.titlebar_text
            elide: Text.ElideRight
            font: title_font_factory.requested_font(titlebar.title_font_family)
            visible: !title_editor_frame.visible
        }

        Item {
            id: title_editor_frame
            objectName: "title_editor_frame"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: title_editor_frame.implicitHeight
            Layout.rightMargin: 8
            Layout.alignment: Qt.AlignVCenter
            visible: false
            implicitHeight: Math.max(24, title_editor.implicitHeight + 6)

            Rectangle {
                id: title_editor_background
                objectName: "title_editor_background"
                anchors.fill: parent
                radius: 2
                color: titlebar.theme.titlebar_button_hover
                border.color: titlebar.theme.titlebar_activity_marker
                border.width: titlebar.content_border_width
            }

            TextInput {
                id: title_editor

                property Item previous_focus_item: null
                property string initial_text: ""
                property bool finishing_edit: false

                objectName: "title_editor"
                anchors.fill: parent
                anchors.leftMargin: 6
                rightPadding: title_reset_button.visible ? title_reset_button.width : 6
                visible: title_editor_frame.visible
                color: titlebar.theme.titlebar_text
                selectionColor: titlebar.theme.titlebar_activity_marker
                selectedTextColor: titlebar.theme.titlebar
                clip: true
                selectByMouse: true
                verticalAlignment: TextInput.AlignVCenter
                font: title_font_factory.requested_font(titlebar.title_font_family)
                onAccepted: titlebar.accept_title_edit()
                Keys.onEscapePressed: titlebar.cancel_title_edit()
                onActiveFocusChanged: {
                    if (!title_editor.activeFocus && title_editor_frame.visible
                            && !title_editor.finishing_edit)
                        titlebar.accept_title_edit(false)
                }

                MouseArea {
                    id: title_reset_button
                    objectName: "title_reset_button"
                    anchors.top: parent.top
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: height
                    visible: titlebar.title_reset_available
                    hoverEnabled: true
                    onClicked: titlebar.request_title_reset()

                    Loader {
                        anchors.centerIn: parent
                        active: title_reset_button.visible
                        sourceComponent: KZR_MonochromeIcon {
                            icon_object_name: "title_reset_icon"
                            extent: 16
                            source: Qt.resolvedUrl("kzr_title_reset.svg")
                            tint: titlebar.theme.titlebar_text
                            behind: title_editor_background
                            opacity: title_reset_button.containsMouse ? 1 : 0.6
                        }
                    }
                }
            }
        }

        Loader {
            id: trailing_action_loader
            objectName: "trailing_action_loader"
            sourceComponent: titlebar.trailing_action_component
            active: titlebar.trailing_action_component !== null
            Layout.rightMargin: trailing_action_loader.active ? 8 : 0
            Layout.alignment: Qt.AlignVCenter
        }

        Row {
            id: custom_buttons_row
            objectName: "custom_buttons_row"
            spacing: 0
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignVCenter

            Repeater {
                model: titlebar.custom_buttons

                delegate: KZR_ChromeWindowButton {
                    id: custom_button

                    required property var modelData

                    objectName: custom_button.modelData.object_name !== undefined
                                ? custom_button.modelData.object_name : ""
                    theme: titlebar.theme
                    hover_color: custom_button.modelData.hover_color !== undefined
                                 ? custom_button.modelData.hover_color
                                 : titlebar.theme.titlebar_button_hover
                    width: custom_button.modelData.width !== undefined
                           ? custom_button.modelData.width : 46
                    height: titlebar.height
                    onClicked: titlebar.call_custom_action(custom_button.modelData)

                    KZR_ChromeToolTip {
                        id: custom_button_tooltip
                        objectName: "custom_button_tooltip"
                        parent: custom_button
                        theme: custom_button.theme
                        text: custom_button.modelData.tooltip !== undefined
                              ? custom_button.modelData.tooltip : ""
                        delay: 500
                        visible: custom_button.hovered && custom_button_tooltip.text !== ""
                    }

                    Loader {
                        anchors.fill: parent
                        active: custom_button.modelData.component !== undefined
                                && custom_button.modelData.component !== null
                        sourceComponent: active ? custom_button.modelData.component : null
                    }
                }
            }
        }

        RowLayout {
            id: titlebar_buttons
            objectName: "titlebar_buttons"
            spacing: 0
            Layout.fillHeight: true
            Layout.preferredWidth: (titlebar.minimize_button_visible ? 46 : 0)
                                   + (titlebar.maximize_button_visible ? 46 : 0)
                                   + (titlebar.close_button_visible ? 46 : 0)

            KZR_ChromeWindowButton {
                id: minimize_button
                objectName: "minimize_button"
                theme: titlebar.theme
                visible: titlebar.minimize_button_visible
                Layout.fillHeight: true
                Layout.preferredWidth: minimize_button.visible ? 46 : 0
                onClicked: titlebar.minimize_requested()

                Canvas {
                    id: minimize_glyph
                    property color stroke_color: titlebar.theme.titlebar_button_icon
                    objectName: "minimize_glyph"
                    anchors.fill: parent
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onStroke_colorChanged: requestPaint()
                    onPaint: {
                        const context = minimize_glyph.getContext("2d")
                        const w = minimize_glyph.width
                        const h = minimize_glyph.height
                        context.clearRect(0, 0, w, h)
                        context.strokeStyle = minimize_glyph.stroke_color
                        context.lineWidth = 1.3
                        context.lineCap = "square"
                        const size = 10
                        const x = (w - size) / 2
                        const y = (h - size) / 2 + 3
                        context.beginPath()
                        context.moveTo(x, y)
                        context.lineTo(x + size, y)
                        context.stroke()
                    }
                }
            }

            KZR_ChromeWindowButton {
                id: maximize_button
                objectName: "maximize_button"
                theme: titlebar.theme
                visible: titlebar.maximize_button_visible
                Layout.fillHeight: true
                Layout.preferredWidth: maximize_button.visible ? 46 : 0
                onClicked: titlebar.maximize_toggle_requested()

                Canvas {
                    id: maximize_glyph
                    property color stroke_color: titlebar.theme.titlebar_button_icon
                    property bool restored: titlebar.maximized
                    objectName: "maximize_glyph"
                    anchors.fill: parent
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onStroke_colorChanged: requestPaint()
                    onRestoredChanged: requestPaint()
                    onPaint: {
                        const context = maximize_glyph.getContext("2d")
                        const w = maximize_glyph.width
                        const h = maximize_glyph.height
                        context.clearRect(0, 0, w, h)
                        context.strokeStyle = maximize_glyph.stroke_color
                        context.lineWidth = 1.3
                        context.lineCap = "square"
                        const size = 10
                        let x = (w - size) / 2
                        let y = (h - size) / 2
                        if (!maximize_glyph.restored) {
                            context.strokeRect(x + 0.5, y + 0.5, size - 1, size - 1)
                            return
                        }
                        x -= 1
                        y += 1
                        context.strokeRect(x + 3.5, y - 2.5, size - 1, size - 1)
                        context.strokeRect(x + 0.5, y + 0.5, size - 1, size - 1)
                    }
                }
            }

            KZR_ChromeWindowButton {
                id: close_button
                objectName: "close_button"
                theme: titlebar.theme
                visible: titlebar.close_button_visible
                hover_color: titlebar.theme.titlebar_close_hover
                pressed_color: titlebar.theme.titlebar_close_pressed
                Layout.fillHeight: true
                Layout.preferredWidth: close_button.visible ? 46 : 0
                onClicked: titlebar.close_requested()

                Canvas {
                    id: close_glyph
                    property color stroke_color: titlebar.theme.titlebar_button_icon
                    objectName: "close_glyph"
                    anchors.fill: parent
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                    onStroke_colorChanged: requestPaint()
                    onPaint: {
                        const context = close_glyph.getContext("2d")
                        const w = close_glyph.width
                        const h = close_glyph.height
                        context.clearRect(0, 0, w, h)
                        context.strokeStyle = close_glyph.stroke_color
                        context.lineWidth = 1.3
                        context.lineCap = "square"
                        const size = 8
                        const x = (w - size) / 2
                        const y = (h - size) / 2
                        context.beginPath()
                        context.moveTo(x, y)
                        context.lineTo(x + size, y + size)
                        context.moveTo(x, y + size)
                        context.lineTo(x + size, y)
                        context.stroke()
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "titlebar_content_border"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: titlebar.content_border_width
        color: titlebar.theme.titlebar_content_border
        visible: titlebar.theme.titlebar_content_border.a > 0
        z: 2
    }

    KZR_ChromeResizeArea {
        objectName: "top_resize_area"
        z: 4
        anchors.left: parent.left
        anchors.leftMargin: titlebar.snapped_left_resize_near_extent
        anchors.right: parent.right
        anchors.rightMargin: titlebar_buttons.width + custom_buttons_row.width
        y: -titlebar.snapped_top_resize_outward_extent
        height: titlebar.snapped_top_resize_hit_extent
        edges: Qt.TopEdge
        cursorShape: Qt.SizeVerCursor
        enabled: titlebar.resize_enabled
        onResize_requested: edges => titlebar.resize_requested(edges)
    }

    KZR_ChromeResizeArea {
        objectName: "top_left_resize_area"
        z: 5
        x: -titlebar.snapped_left_resize_outward_extent
        width: titlebar.snapped_left_resize_hit_extent
        y: -titlebar.snapped_top_resize_outward_extent
        height: titlebar.snapped_top_resize_hit_extent
        edges: Qt.LeftEdge | Qt.TopEdge
        cursorShape: Qt.SizeFDiagCursor
        enabled: titlebar.resize_enabled
        onResize_requested: edges => titlebar.resize_requested(edges)
    }

    KZR_ChromeResizeArea {
        objectName: "top_right_resize_area"
        z: 5
        x: titlebar.width - titlebar.snapped_right_resize_near_extent
        width: titlebar.snapped_right_resize_hit_extent
        y: -titlebar.snapped_top_resize_outward_extent
        height: titlebar.snapped_top_resize_hit_extent
        edges: Qt.RightEdge | Qt.TopEdge
        cursorShape: Qt.SizeBDiagCursor
        enabled: titlebar.resize_enabled
        onResize_requested: edges => titlebar.resize_requested(edges)
    }
}
