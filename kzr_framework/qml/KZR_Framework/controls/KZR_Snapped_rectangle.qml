import QtQuick
import QtQuick.Window

// The framework's plain surface. It draws at the geometry it is given; the border is drawn only
// when both its width and its colour can be seen, so an invisible border never eats into the fill.
Rectangle {
    id: background

    property alias fill_gradient: background.gradient
    property color border_color: "transparent"
    property real border_width: 0
    readonly property real effective_border_width: Math.max(0, border_width)
    // The window's screen gives the ratio: the window itself publishes none to QML.
    readonly property real device_pixel_ratio: Window.window ? Screen.devicePixelRatio : 1
    readonly property bool snapping_active: false

    border.color: effective_border_width > 0 && border_color.a > 0 ? border_color : "transparent"
    border.width: border.color.a > 0 ? effective_border_width : 0
}
