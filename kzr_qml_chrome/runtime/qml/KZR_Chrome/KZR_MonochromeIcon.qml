import QtQuick
import QtQuick.Window

// A square icon drawn in one tint on exact device pixels: the image's alpha, rasterised three
// by three times per device pixel, is filtered into a coverage per pixel by a shader that mixes
// the captured item behind towards the tint. Nothing is drawn while `behind` is unset.
Item {
    id: icon

    property url source
    property real extent: 16
    property color tint: "white"
    property Item behind: null
    property bool scene_animation_running: false
    property bool track_ancestor_motion: true
    property string icon_object_name: ""
    readonly property alias icon_status: supersampled.status
    readonly property alias shader_status: tinted.status
    readonly property alias shader_log: tinted.log
    readonly property var icon_window: icon.Window.window ? icon.Window.window : null
    property int lcd_subpixel_order: 0
    readonly property real effective_device_pixel_ratio: {
        // A QML window publishes no ratio of its own; the attached Screen follows its screen.
        const window = icon.icon_window
        const ratio = !window ? 1 : Number(window.devicePixelRatio !== undefined
                                           ? window.devicePixelRatio : icon.Screen.devicePixelRatio)
        return Number.isFinite(ratio) ? Math.max(1, ratio) : 1
    }
    readonly property int device_extent: Math.max(1, Math.round(icon.extent
                                                                * icon.effective_device_pixel_ratio))
    property point sampled_scene_origin: Qt.point(0, 0)
    property real sampled_device_pixel_ratio: 1
    property point settled_device_origin_snap: Qt.point(0, 0)
    property bool scene_tracking_initialized: false
    property bool scene_motion_pending: false
    readonly property bool scene_motion_active: icon.scene_animation_running
                                                || icon.scene_motion_pending
    readonly property int scene_settle_quiet_interval: 75
    // The arguments only name what the direct form follows.
    readonly property point device_origin_snap: icon.track_ancestor_motion
        ? icon.settled_device_origin_snap
        : icon.direct_device_origin_snap(icon.x, icon.y, icon.parent,
                                         icon.effective_device_pixel_ratio)
    readonly property rect region_behind: icon.region_behind_for(icon.x, icon.y, icon.width,
        icon.height, icon.behind, icon.device_origin_snap, icon.behind ? icon.behind.x : 0,
        icon.behind ? icon.behind.y : 0)

    function snapped_scene_coordinate(coordinate, ratio) {
        let c = Number(coordinate)
        if (!Number.isFinite(c))
            c = 0
        let r = Number(ratio)
        r = Number.isFinite(r) ? Math.max(1, r) : 1
        return Math.round(c * r) / r
    }

    function current_scene_origin() {
        if (icon.parent !== null)
            return icon.parent.mapToItem(null, icon.x, icon.y)
        return Qt.point(0, 0)
    }

    function snap_for_scene_origin(scene_origin, ratio) {
        const snapped = Qt.point(icon.snapped_scene_coordinate(scene_origin.x, ratio),
                                 icon.snapped_scene_coordinate(scene_origin.y, ratio))
        return icon.mapFromItem(null, snapped.x, snapped.y)
    }

    function scene_sample_changed(scene_origin, ratio) {
        return Math.abs(scene_origin.x - icon.sampled_scene_origin.x) > 0.000001
            || Math.abs(scene_origin.y - icon.sampled_scene_origin.y) > 0.000001
            || Math.abs(ratio - icon.sampled_device_pixel_ratio) > 0.000001
    }

    function direct_device_origin_snap(x, y, parent_item, ratio) {
        if (parent_item === null)
            return Qt.point(0, 0)
        const origin = icon.current_scene_origin()
        const r = ratio
        return Qt.point((Math.round(origin.x * r) - origin.x * r) / r,
                        (Math.round(origin.y * r) - origin.y * r) / r)
    }

    function region_behind_for(x, y, width, height, behind_item, snap, behind_x, behind_y) {
        if (behind_item === null)
            return Qt.rect(0, 0, 0, 0)
        return icon.mapToItem(behind_item, snap.x, snap.y, width, height)
    }

    function track_scene_geometry() {
        if (!icon.track_ancestor_motion)
            return
        const origin = icon.current_scene_origin()
        const ratio = icon.effective_device_pixel_ratio
        if (!icon.scene_tracking_initialized) {
            icon.sampled_scene_origin = origin
            icon.sampled_device_pixel_ratio = ratio
            icon.settled_device_origin_snap = icon.snap_for_scene_origin(origin, ratio)
            icon.scene_tracking_initialized = true
            icon.scene_motion_pending = false
            return
        }
        if (!icon.scene_sample_changed(origin, ratio))
            return
        icon.sampled_scene_origin = origin
        icon.sampled_device_pixel_ratio = ratio
        icon.scene_motion_pending = true
        if (icon.scene_animation_running)
            scene_settle_timer.stop()
        else
            scene_settle_timer.restart()
    }

    function settle_scene_geometry() {
        if (!icon.scene_motion_pending)
            return
        if (icon.scene_animation_running) {
            scene_settle_timer.stop()
            return
        }
        const origin = icon.current_scene_origin()
        const ratio = icon.effective_device_pixel_ratio
        if (icon.scene_sample_changed(origin, ratio)) {
            icon.sampled_scene_origin = origin
            icon.sampled_device_pixel_ratio = ratio
            scene_settle_timer.restart()
            return
        }
        icon.settled_device_origin_snap = icon.snap_for_scene_origin(origin, ratio)
        icon.scene_motion_pending = false
        scene_settle_timer.stop()
    }

    function handle_scene_animation_running_changed() {
        if (!icon.track_ancestor_motion)
            return
        icon.track_scene_geometry()
        if (icon.scene_animation_running) {
            icon.scene_motion_pending = true
            scene_settle_timer.stop()
            return
        }
        icon.settle_scene_geometry()
    }

    width: icon.device_extent / icon.effective_device_pixel_ratio
    height: icon.width

    Component.onCompleted: icon.track_scene_geometry()
    onParentChanged: icon.track_scene_geometry()
    onIcon_windowChanged: icon.track_scene_geometry()
    onEffective_device_pixel_ratioChanged: icon.track_scene_geometry()
    onScene_animation_runningChanged: icon.handle_scene_animation_running_changed()

    Connections {
        target: icon.icon_window
        enabled: target !== null && icon.track_ancestor_motion
        function onAfterAnimating() {
            icon.track_scene_geometry()
        }
    }

    Timer {
        id: scene_settle_timer
        interval: icon.scene_settle_quiet_interval
        repeat: false
        onTriggered: icon.settle_scene_geometry()
    }

    Item {
        id: supersampled_frame
        width: icon.width
        height: icon.height
        visible: false

        Image {
            id: supersampled
            objectName: icon.icon_object_name
            anchors.fill: parent
            source: icon.source
            sourceSize.width: 3 * icon.device_extent
            sourceSize.height: 3 * icon.device_extent
            fillMode: Image.PreserveAspectFit
            smooth: false
        }
    }

    ShaderEffectSource {
        id: supersampled_source
        visible: false
        live: true
        recursive: false
        smooth: false
        hideSource: false
        sourceItem: supersampled_frame
        textureSize: Qt.size(3 * icon.device_extent, 3 * icon.device_extent)
    }

    ShaderEffectSource {
        id: behind_source
        visible: false
        live: true
        recursive: false
        smooth: false
        hideSource: false
        sourceItem: icon.behind
        sourceRect: icon.region_behind
        textureSize: Qt.size(icon.device_extent, icon.device_extent)
    }

    ShaderEffect {
        id: tinted

        property Item icon_source: supersampled_source
        property Item background_source: behind_source
        property color foreground_color: icon.tint
        property vector2d source_extent: Qt.vector2d(3 * icon.device_extent,
                                                     3 * icon.device_extent)
        property vector2d output_extent: Qt.vector2d(icon.device_extent, icon.device_extent)
        property int lcd_subpixel_order: icon.lcd_subpixel_order

        x: icon.device_origin_snap.x
        y: icon.device_origin_snap.y
        width: icon.width
        height: icon.height
        visible: icon.behind !== null
        fragmentShader: "qrc:/kzr_qml_chrome/shaders/monochrome_icon.frag.qsb"
    }
}
