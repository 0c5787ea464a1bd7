import QtQuick
import KZR_Chrome

// Resize bands along a window's left and right edges; near the top and bottom they resize the
// corner instead, with the matching diagonal cursor.
Item {
    id: layer

    property bool resize_enabled: true
    property real resize_target_extent: KZR_chrome_geometry.default_resize_target_extent
    property real left_frame_extent: 0
    property real right_frame_extent: 0

    readonly property real left_frame: layer.non_negative(layer.left_frame_extent)
    readonly property real right_frame: layer.non_negative(layer.right_frame_extent)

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

    signal resize_requested(int edges)

    function non_negative(value) {
        const number = Number(value)
        return isFinite(number) ? Math.max(0, number) : 0
    }

    // The larger side band serves both sides as the corner band; the top wins where the two
    // corner bands meet.
    function resize_edges_for_y(base_edges, local_y) {
        const corner = Math.max(0, Math.min(Math.max(layer.left_resize_hit_extent,
                                                     layer.right_resize_hit_extent),
                                            layer.height / 2))
        if (local_y <= corner)
            return base_edges | Qt.TopEdge
        if (local_y >= layer.height - corner)
            return base_edges | Qt.BottomEdge
        return base_edges
    }

    function resize_cursor_for_y(base_edges, local_y) {
        const edges = layer.resize_edges_for_y(base_edges, local_y)
        const left_side = (base_edges & Qt.LeftEdge) !== 0
        if (edges & Qt.TopEdge)
            return left_side ? Qt.SizeFDiagCursor : Qt.SizeBDiagCursor
        if (edges & Qt.BottomEdge)
            return left_side ? Qt.SizeBDiagCursor : Qt.SizeFDiagCursor
        return Qt.SizeHorCursor
    }

    objectName: "side_resize_layer"
    z: 10

    KZR_ChromeResizeArea {
        objectName: "left_resize_area"
        enabled: layer.resize_enabled
        hoverEnabled: true
        edges: Qt.LeftEdge
        x: -layer.left_resize_outward_extent
        width: layer.left_resize_hit_extent
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        resolve_edges: mouse => layer.resize_edges_for_y(Qt.LeftEdge, mouse.y)
        cursorShape: containsMouse ? layer.resize_cursor_for_y(Qt.LeftEdge, mouseY)
                                   : Qt.SizeHorCursor
        onResize_requested: edges => layer.resize_requested(edges)
    }

    KZR_ChromeResizeArea {
        objectName: "right_resize_area"
        enabled: layer.resize_enabled
        hoverEnabled: true
        edges: Qt.RightEdge
        x: layer.width - layer.right_frame - layer.right_resize_inward_extent
        width: layer.right_resize_hit_extent
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        resolve_edges: mouse => layer.resize_edges_for_y(Qt.RightEdge, mouse.y)
        cursorShape: containsMouse ? layer.resize_cursor_for_y(Qt.RightEdge, mouseY)
                                   : Qt.SizeHorCursor
        onResize_requested: edges => layer.resize_requested(edges)
    }
}
