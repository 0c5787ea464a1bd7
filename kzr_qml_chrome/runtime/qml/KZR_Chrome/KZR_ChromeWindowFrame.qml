import QtQuick

// Four thin lines along the sides of the item it covers. Decorative: it takes no input, so
// presses reach what lies beneath.
Item {
    id: frame

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    property bool frame_visible: true
    property real frame_width: 1
    property bool top_edge_visible: true
    property bool bottom_edge_visible: true
    property bool left_edge_visible: true
    property bool right_edge_visible: true

    readonly property real effective_frame_width: isFinite(frame.frame_width)
                                                  ? Math.max(0, frame.frame_width) : 0
    // A line never grows beyond the item it outlines.
    readonly property real horizontal_line_width: Math.min(frame.effective_frame_width,
                                                           Math.max(0, frame.height))
    readonly property real vertical_line_width: Math.min(frame.effective_frame_width,
                                                         Math.max(0, frame.width))
    readonly property bool effective_frame_visible: frame.frame_visible
                                                    && frame.effective_frame_width > 0
                                                    && frame.theme.window_frame_border.a > 0

    objectName: "chrome_window_frame"
    z: 1000
    enabled: false
    visible: frame.effective_frame_visible

    Rectangle {
        objectName: "chrome_window_frame_top"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: frame.horizontal_line_width
        color: frame.theme.window_frame_border
        visible: frame.effective_frame_visible && frame.top_edge_visible && height > 0
    }

    Rectangle {
        objectName: "chrome_window_frame_bottom"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: frame.horizontal_line_width
        color: frame.theme.window_frame_border
        visible: frame.effective_frame_visible && frame.bottom_edge_visible && height > 0
    }

    Rectangle {
        objectName: "chrome_window_frame_left"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: frame.vertical_line_width
        color: frame.theme.window_frame_border
        visible: frame.effective_frame_visible && frame.left_edge_visible && width > 0
    }

    Rectangle {
        objectName: "chrome_window_frame_right"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: frame.vertical_line_width
        color: frame.theme.window_frame_border
        visible: frame.effective_frame_visible && frame.right_edge_visible && width > 0
    }
}
