import QtQuick
import QtQuick.Window
import KZR_Chrome

// A frameless window's whole chrome: the title bar, a framed and clipped content area and the
// side and bottom resize layers, with every band on whole device pixels. When the render
// target's physical size is known, the right and bottom bands are measured from its last pixel
// and match the left ones. Requests are re-emitted for the host.
Item {
    id: shell

    property KZR_ChromeTheme theme: KZR_ChromeTheme {}
    property color frame_color: "#12171e"
    property real frame_outer_edge: 1
    property color frame_outer_edge_color: "#2a313c"
    property real frame_gap: 3
    property real frame_inner_edge: 1
    property color frame_inner_edge_color: "#2a313c"
    property real resize_target_extent: KZR_chrome_geometry.default_resize_target_extent
    property real device_pixel_ratio: shell.window_device_pixel_ratio
    property real render_target_physical_width: 0
    property real render_target_physical_height: 0
    property real titlebar_height: titlebar.implicitHeight
    property bool resize_enabled: true

    property alias title: titlebar.title
    property alias title_font_family: titlebar.title_font_family
    property alias title_editing_enabled: titlebar.title_editing_enabled
    property alias title_reset_available: titlebar.title_reset_available
    property alias active: titlebar.active
    property alias maximized: titlebar.maximized
    property alias activity_marker_text: titlebar.activity_marker_text
    property alias mark_pid_reveal_enabled: titlebar.mark_pid_reveal_enabled
    property alias mark_stay_on_top_enabled: titlebar.mark_stay_on_top_enabled
    property alias mark_shape: titlebar.mark_shape
    property alias titlebar_content_left_inset: titlebar.content_left_inset
    property alias leading_action_component: titlebar.leading_action_component
    property alias trailing_action_component: titlebar.trailing_action_component
    property alias custom_buttons: titlebar.custom_buttons
    property alias minimize_button_visible: titlebar.minimize_button_visible
    property alias maximize_button_visible: titlebar.maximize_button_visible
    property alias close_button_visible: titlebar.close_button_visible

    default property alias content: content_host.data

    // A QML window publishes no ratio of its own; the attached Screen follows the window's
    // screen, and has none until the item is placed on one.
    readonly property real window_device_pixel_ratio: {
        const window = shell.Window.window
        const ratio = window && window.devicePixelRatio !== undefined ? window.devicePixelRatio
                                                                      : shell.Screen.devicePixelRatio
        return ratio === undefined ? 1 : ratio
    }
    readonly property bool window_stays_on_top: titlebar.window_stays_on_top
    readonly property Item titlebar_item: titlebar

    readonly property real outer_edge: shell.non_negative(shell.frame_outer_edge)
    readonly property real inner_edge: shell.non_negative(shell.frame_inner_edge)
    readonly property real side_gap: shell.non_negative(shell.frame_gap)
    readonly property real titlebar_extent: shell.non_negative(shell.titlebar_height)

    readonly property size detected_render_target_physical_size:
        KZR_system_window.native_window_physical_size(shell.Window.window, shell.width,
                                                      shell.height, shell.device_pixel_ratio)
    readonly property real effective_render_target_physical_width: shell.usable_physical_extent(
        shell.width, shell.positive_or_default(shell.render_target_physical_width,
                                               shell.detected_render_target_physical_size.width))
    readonly property real effective_render_target_physical_height: shell.usable_physical_extent(
        shell.height, shell.positive_or_default(shell.render_target_physical_height,
                                                shell.detected_render_target_physical_size.height))
    readonly property bool physical_width_known: shell.effective_render_target_physical_width > 0
    readonly property bool physical_height_known: shell.effective_render_target_physical_height > 0

    readonly property real outer_right_far_edge:
        shell.physical_far_edge(shell.width, shell.effective_render_target_physical_width)
    readonly property real outer_bottom_far_edge:
        shell.physical_far_edge(shell.height, shell.effective_render_target_physical_height)
    readonly property real outer_top_far_edge:
        Math.min(shell.snapped_edge(shell.outer_edge), shell.outer_bottom_far_edge)
    readonly property real outer_left_far_edge:
        Math.min(shell.snapped_edge(shell.outer_edge), shell.outer_right_far_edge)
    readonly property real outer_right_edge_width: shell.physical_width_known
        ? Math.min(shell.snapped_edge(shell.outer_edge), shell.outer_right_far_edge)
        : shell.outer_edge
    readonly property real outer_bottom_edge_width: shell.physical_height_known
        ? Math.min(shell.snapped_edge(shell.outer_edge), shell.outer_bottom_far_edge)
        : shell.outer_edge
    readonly property real outer_right_near_edge: shell.physical_width_known
        ? Math.max(0, shell.outer_right_far_edge - shell.outer_right_edge_width)
        : Math.max(0, shell.width - shell.outer_edge)
    readonly property real outer_bottom_near_edge: shell.physical_height_known
        ? Math.max(0, shell.outer_bottom_far_edge - shell.outer_bottom_edge_width)
        : Math.max(0, shell.height - shell.outer_edge)

    readonly property real side_inner_left: shell.snapped_edge(shell.outer_edge + shell.side_gap)
    readonly property real side_gap_width: Math.max(0, shell.side_inner_left
                                                       - shell.outer_left_far_edge)
    readonly property real content_left:
        shell.snapped_edge(shell.outer_edge + shell.side_gap + shell.inner_edge)
    readonly property real inner_edge_width: Math.max(0, shell.content_left - shell.side_inner_left)
    readonly property real content_top: shell.snapped_edge(shell.titlebar_extent + shell.inner_edge)

    readonly property real inner_right_far_edge: shell.physical_width_known
        ? Math.max(0, shell.outer_right_near_edge - shell.side_gap_width)
        : shell.snapped_edge(shell.width - shell.outer_edge - shell.side_gap)
    readonly property real side_inner_right: shell.physical_width_known
        ? Math.max(0, shell.inner_right_far_edge - shell.inner_edge_width)
        : shell.snapped_edge(shell.width - shell.outer_edge - shell.side_gap - shell.inner_edge)
    readonly property real content_right: shell.side_inner_right
    readonly property real inner_bottom_far_edge: shell.physical_height_known
        ? Math.max(0, shell.outer_bottom_near_edge - shell.side_gap_width)
        : shell.snapped_edge(shell.height - shell.outer_edge - shell.side_gap)
    readonly property real content_bottom: shell.physical_height_known
        ? Math.max(0, shell.inner_bottom_far_edge - shell.inner_edge_width)
        : shell.snapped_edge(shell.height - shell.outer_edge - shell.side_gap - shell.inner_edge)

    readonly property real content_interior_x: shell.content_left
    readonly property real content_interior_y: shell.content_top
    readonly property real content_interior_width: Math.max(0, shell.content_right
                                                               - shell.content_left)
    readonly property real content_interior_height: Math.max(0, shell.content_bottom
                                                                - shell.content_top)
    readonly property rect content_interior_rect: Qt.rect(shell.content_interior_x,
        shell.content_interior_y, shell.content_interior_width, shell.content_interior_height)

    readonly property real left_resize_frame_extent: shell.content_left
    readonly property real right_resize_frame_extent: Math.max(0, shell.outer_right_far_edge
                                                                  - shell.content_right)
    readonly property real top_resize_frame_extent: shell.outer_top_far_edge
    readonly property real bottom_resize_frame_extent: Math.max(0, shell.outer_bottom_far_edge
                                                                   - shell.content_bottom)
    readonly property real left_resize_outward_extent: KZR_chrome_geometry.resize_outward_extent(
        shell.left_resize_frame_extent, shell.resize_target_extent)
    readonly property real right_resize_outward_extent: KZR_chrome_geometry.resize_outward_extent(
        shell.right_resize_frame_extent, shell.resize_target_extent)
    readonly property real top_resize_outward_extent: KZR_chrome_geometry.resize_outward_extent(
        shell.top_resize_frame_extent, shell.resize_target_extent)
    readonly property real bottom_resize_outward_extent: KZR_chrome_geometry.resize_outward_extent(
        shell.bottom_resize_frame_extent, shell.resize_target_extent)

    signal move_requested()
    signal resize_requested(int edges)
    signal minimize_requested()
    signal maximize_toggle_requested()
    signal close_requested()
    signal title_edit_accepted(string title)
    signal title_reset_requested()
    signal theme_toggle_requested()

    function non_negative(value) {
        return Number.isFinite(value) ? Math.max(0, value) : 0
    }

    function positive_or_default(value, default_value) {
        return Number.isFinite(value) && value > 0 ? value : shell.non_negative(default_value)
    }

    function usable_physical_extent(logical_extent, physical_extent) {
        return KZR_chrome_geometry.physical_extent_matches_logical(logical_extent,
                   physical_extent, shell.device_pixel_ratio) ? physical_extent : 0
    }

    function physical_far_edge(logical_edge, physical_extent) {
        return KZR_chrome_geometry.physical_far_edge(logical_edge, physical_extent,
                                                     shell.device_pixel_ratio)
    }

    function snapped_edge(value) {
        return KZR_chrome_geometry.snapped_logical_edge(value, shell.device_pixel_ratio)
    }

    objectName: "chrome_frame_shell"

    KZR_ChromeTheme {
        id: titlebar_theme
        titlebar: shell.theme.titlebar
        titlebar_text: shell.theme.titlebar_text
        titlebar_button_icon: shell.theme.titlebar_button_icon
        titlebar_button_hover: shell.theme.titlebar_button_hover
        titlebar_button_pressed: shell.theme.titlebar_button_pressed
        titlebar_close_hover: shell.theme.titlebar_close_hover
        titlebar_close_pressed: shell.theme.titlebar_close_pressed
        titlebar_activity_marker: shell.theme.titlebar_activity_marker
        round_button_background: shell.theme.round_button_background
        round_button_border: shell.theme.round_button_border
        round_button_text: shell.theme.round_button_text
        mark_grey: shell.theme.mark_grey
        mark_orange: shell.theme.mark_orange
        mark_underlay: shell.theme.mark_underlay
        titlebar_content_border: "transparent"
        window_frame_border: shell.frame_outer_edge_color
    }

    Item {
        id: frame_fill

        property color color: shell.frame_color

        objectName: "chrome_frame_shell_frame_fill"
        anchors.fill: parent
        enabled: false
        z: -100

        Rectangle {
            objectName: "chrome_frame_shell_frame_fill_top"
            x: 0
            y: 0
            width: parent.width
            height: shell.content_top
            color: frame_fill.color
            visible: width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_frame_fill_bottom"
            x: 0
            y: shell.content_bottom
            width: parent.width
            height: Math.max(0, parent.height - y)
            color: frame_fill.color
            visible: width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_frame_fill_left"
            x: 0
            y: shell.content_top
            width: shell.content_left
            height: Math.max(0, shell.content_bottom - y)
            color: frame_fill.color
            visible: width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_frame_fill_right"
            x: shell.content_right
            y: shell.content_top
            width: Math.max(0, parent.width - x)
            height: Math.max(0, shell.content_bottom - y)
            color: frame_fill.color
            visible: width > 0 && height > 0 && color.a > 0
        }
    }

    Item {
        id: content_host
        objectName: "chrome_frame_shell_content"
        x: shell.content_interior_x
        y: shell.content_interior_y
        width: shell.content_interior_width
        height: shell.content_interior_height
        clip: true
        z: 0
    }

    KZR_ChromeTitleBar {
        id: titlebar
        objectName: "chrome_frame_shell_titlebar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: shell.titlebar_extent
        theme: titlebar_theme
        resize_enabled: shell.resize_enabled
        resize_target_extent: shell.resize_target_extent
        top_frame_extent: shell.top_resize_frame_extent
        left_frame_extent: shell.left_resize_frame_extent
        right_frame_extent: shell.right_resize_frame_extent
        device_pixel_ratio: shell.device_pixel_ratio
        window_frame_top_visible: shell.outer_edge > 0
        window_frame_width: shell.outer_edge
        onMove_requested: shell.move_requested()
        onResize_requested: edges => shell.resize_requested(edges)
        onMinimize_requested: shell.minimize_requested()
        onMaximize_toggle_requested: shell.maximize_toggle_requested()
        onClose_requested: shell.close_requested()
        onTitle_edit_accepted: title => shell.title_edit_accepted(title)
        onTitle_reset_requested: shell.title_reset_requested()
        onTheme_toggle_requested: shell.theme_toggle_requested()
    }

    Item {
        id: inner_edge_layer

        readonly property real titlebar_bottom: shell.snapped_edge(shell.titlebar_extent)

        objectName: "chrome_frame_shell_inner_edge_layer"
        anchors.fill: parent
        enabled: false
        z: 900

        Rectangle {
            objectName: "chrome_frame_shell_inner_edge_top"
            x: shell.side_inner_left
            y: inner_edge_layer.titlebar_bottom
            width: Math.max(0, shell.inner_right_far_edge - x)
            height: Math.max(0, shell.content_top - y)
            color: shell.frame_inner_edge_color
            visible: shell.inner_edge > 0 && width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_inner_edge_bottom"
            x: shell.side_inner_left
            y: shell.content_bottom
            width: Math.max(0, shell.inner_right_far_edge - x)
            height: Math.max(0, shell.inner_bottom_far_edge - y)
            color: shell.frame_inner_edge_color
            visible: shell.inner_edge > 0 && width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_inner_edge_left"
            x: shell.side_inner_left
            y: inner_edge_layer.titlebar_bottom
            width: Math.max(0, shell.content_left - x)
            height: Math.max(0, shell.inner_bottom_far_edge - y)
            color: shell.frame_inner_edge_color
            visible: shell.inner_edge > 0 && width > 0 && height > 0 && color.a > 0
        }
        Rectangle {
            objectName: "chrome_frame_shell_inner_edge_right"
            x: shell.side_inner_right
            y: inner_edge_layer.titlebar_bottom
            width: Math.max(0, shell.inner_right_far_edge - x)
            height: Math.max(0, shell.inner_bottom_far_edge - y)
            color: shell.frame_inner_edge_color
            visible: shell.inner_edge > 0 && width > 0 && height > 0 && color.a > 0
        }
    }

    KZR_ChromeSideResizeLayer {
        objectName: "chrome_frame_shell_side_resize_layer"
        anchors.fill: parent
        resize_enabled: shell.resize_enabled
        resize_target_extent: shell.resize_target_extent
        left_frame_extent: shell.left_resize_frame_extent
        right_frame_extent: shell.right_resize_frame_extent
        onResize_requested: edges => shell.resize_requested(edges)
    }

    KZR_ChromeBottomResizeLayer {
        objectName: "chrome_frame_shell_bottom_resize_layer"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: implicitHeight
        resize_enabled: shell.resize_enabled
        resize_target_extent: shell.resize_target_extent
        left_frame_extent: shell.left_resize_frame_extent
        right_frame_extent: shell.right_resize_frame_extent
        bottom_frame_extent: shell.bottom_resize_frame_extent
        onResize_requested: edges => shell.resize_requested(edges)
    }

    Item {
        id: outer_edge_layer

        property bool frame_visible: shell.outer_edge > 0
        property real frame_width: shell.outer_edge
        property bool top_edge_visible: false
        property bool bottom_edge_visible: true
        property bool left_edge_visible: true
        property bool right_edge_visible: true

        objectName: "chrome_frame_shell_outer_frame"
        anchors.fill: parent
        enabled: false
        visible: outer_edge_layer.frame_visible && shell.frame_outer_edge_color.a > 0
        z: 1000

        Rectangle {
            objectName: "chrome_window_frame_top"
            x: 0
            y: 0
            width: Math.max(0, shell.outer_right_far_edge)
            height: Math.max(0, shell.outer_top_far_edge)
            color: shell.frame_outer_edge_color
            visible: outer_edge_layer.top_edge_visible && width > 0 && height > 0
        }
        Rectangle {
            objectName: "chrome_window_frame_bottom"
            x: 0
            y: shell.outer_bottom_near_edge
            width: Math.max(0, shell.outer_right_far_edge)
            height: Math.max(0, shell.outer_bottom_far_edge - y)
            color: shell.frame_outer_edge_color
            visible: outer_edge_layer.bottom_edge_visible && width > 0 && height > 0
        }
        Rectangle {
            objectName: "chrome_window_frame_left"
            x: 0
            y: 0
            width: Math.max(0, shell.outer_left_far_edge)
            height: Math.max(0, shell.outer_bottom_far_edge)
            color: shell.frame_outer_edge_color
            visible: outer_edge_layer.left_edge_visible && width > 0 && height > 0
        }
        Rectangle {
            objectName: "chrome_window_frame_right"
            x: shell.outer_right_near_edge
            y: 0
            width: Math.max(0, shell.outer_right_far_edge - x)
            height: Math.max(0, shell.outer_bottom_far_edge)
            color: shell.frame_outer_edge_color
            visible: outer_edge_layer.right_edge_visible && width > 0 && height > 0
        }
    }
}
