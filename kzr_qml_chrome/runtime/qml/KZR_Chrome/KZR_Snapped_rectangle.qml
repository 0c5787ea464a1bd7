import QtQuick
import QtQuick.Shapes
import KZR_Chrome.Private 1.0 as Private

// A rectangle with an optional border and rounded corners whose box lies on whole device
// pixels: the geometry item snaps itself over the root and the shape fills it.
Item {
    id: control

    property color color: "transparent"
    property color border_color: "transparent"
    property real border_width: 0
    readonly property real effective_border_width: Math.max(0, control.border_width)
    readonly property real device_pixel_ratio: geometry.device_pixel_ratio
    readonly property bool snapping_active: geometry.snapping_active
    property alias fill_gradient: border_path.fillGradient
    property alias radius: border_rectangle.radius
    property alias topLeftRadius: border_rectangle.topLeftRadius
    property alias topRightRadius: border_rectangle.topRightRadius
    property alias bottomLeftRadius: border_rectangle.bottomLeftRadius
    property alias bottomRightRadius: border_rectangle.bottomRightRadius

    Private.KZR_DevicePixelGeometryItem {
        id: geometry
        objectName: "snapped_rectangle_geometry"

        // A new scene graph needs the shape's geometry built anew.
        onScene_graph_recreated: {
            painted_shape.data = []
            painted_shape.data = [border_path]
        }

        Shape {
            id: painted_shape
            objectName: "painted_shape"
            anchors.fill: parent
            preferredRendererType: Shape.CurveRenderer
            antialiasing: true

            ShapePath {
                id: border_path
                objectName: "border_shape_path"
                fillColor: control.color
                strokeColor: control.effective_border_width > 0 && control.border_color.a > 0
                             ? control.border_color : "transparent"
                strokeWidth: border_path.strokeColor.a > 0 ? control.effective_border_width : 0

                PathRectangle {
                    id: border_rectangle
                    objectName: "border_path_rectangle"
                    x: 0
                    y: 0
                    width: painted_shape.width
                    height: painted_shape.height
                    radius: 0
                    strokeAdjustment: border_path.strokeWidth
                }
            }
        }
    }
}
