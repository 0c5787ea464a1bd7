import QtQuick
import KZR_Chrome

// Resize bands along a window's bottom edge and its two bottom corners. Each band reaches its
// inward part plus the frame into the window and its outward part beyond the layer's edge.
Item {
    id: layer

    property bool resize_enabled: true
    property real resize_target_extent: KZR_chrome_geometry.default_resize_target_extent
    property real left_frame_extent: 0
    property real right_frame_extent: 0
    property real bottom_frame_extent: 0

    readonly property real left_frame: layer.non_negative(layer.left_frame_extent)
    readonly property real right_frame: layer.non_negative(layer.right_frame_extent)
    readonly property real bottom_frame: layer.non_negative(layer.bottom_frame_extent)

    readonly property real left_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(layer.left_frame, layer.resize_target_extent)
    readonly property real left_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(layer.left_frame, layer.resize_target_extent)
    readonly property real left_resize_hit_extent:
        layer.left_resize_inward_extent + layer.left_frame + layer.left_resize_outward_extent

    readonly property real right_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(layer.right_frame, layer.resize_target_extent)
    readonly property real right_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(layer.right_frame, layer.resize_target_extent)
    readonly property real right_resize_hit_extent:
        layer.right_resize_inward_extent + layer.right_frame + layer.right_resize_outward_extent

    readonly property real bottom_resize_inward_extent:
        KZR_chrome_geometry.resize_inward_extent(layer.bottom_frame, layer.resize_target_extent)
    readonly property real bottom_resize_outward_extent:
        KZR_chrome_geometry.resize_outward_extent(layer.bottom_frame, layer.resize_target_extent)
    readonly property real bottom_resize_hit_extent:
        layer.bottom_resize_inward_extent + layer.bottom_frame + layer.bottom_resize_outward_extent

    signal resize_requested(int edges)

    function non_negative(value) {
        const number = Number(value)
        return isFinite(number) ? Math.max(0, number) : 0
    }

    objectName: "bottom_resize_layer"
    z: 30
    implicitHeight: layer.bottom_resize_hit_extent

    KZR_ChromeResizeArea {
        objectName: "bottom_resize_area"
        z: 1
        enabled: layer.resize_enabled
        edges: Qt.BottomEdge
        cursorShape: Qt.SizeVerCursor
        anchors.left: parent.left
        anchors.leftMargin: layer.left_frame + layer.left_resize_inward_extent
        anchors.right: parent.right
        anchors.rightMargin: layer.right_frame + layer.right_resize_inward_extent
        y: layer.height - layer.bottom_frame - layer.bottom_resize_inward_extent
        height: layer.bottom_resize_hit_extent
        onResize_requested: edges => layer.resize_requested(edges)
    }

    KZR_ChromeResizeArea {
        objectName: "bottom_left_resize_area"
        z: 2
        enabled: layer.resize_enabled
        edges: Qt.LeftEdge | Qt.BottomEdge
        cursorShape: Qt.SizeBDiagCursor
        x: -layer.left_resize_outward_extent
        width: layer.left_resize_hit_extent
        y: layer.height - layer.bottom_frame - layer.bottom_resize_inward_extent
        height: layer.bottom_resize_hit_extent
        onResize_requested: edges => layer.resize_requested(edges)
    }

    KZR_ChromeResizeArea {
        objectName: "bottom_right_resize_area"
        z: 2
        enabled: layer.resize_enabled
        edges: Qt.RightEdge | Qt.BottomEdge
        cursorShape: Qt.SizeFDiagCursor
        x: layer.width - layer.right_frame - layer.right_resize_inward_extent
        width: layer.right_resize_hit_extent
        y: layer.height - layer.bottom_frame - layer.bottom_resize_inward_extent
        height: layer.bottom_resize_hit_extent
        onResize_requested: edges => layer.resize_requested(edges)
    }
}
