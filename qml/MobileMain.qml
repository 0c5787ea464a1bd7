pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import KZR_Chrome
import KZR_Framework
import "."

// The companion's window: one section at a time, chosen in the bottom bar, with a drill-down
// history per section change and the back chain that unwinds the interface before closing.
// Every surface reads mirrored state; none owns desktop state.
ApplicationWindow {
    id: window

    width: 420
    height: 860
    visible: true
    title: "Corvantic"
    color: KZR_Globals.theme.window_background
    font.family: KZR_Globals.font_quvo_name

    KZR_TextInputFocusController {
        window: window
        include_controls: true
    }

    // The theme follows the phone's colour scheme, not the desktop session it mirrors.
    Binding {
        target: KZR_Globals
        property: "dark_mode"
        value: Application.styleHints.colorScheme === Qt.Dark
    }

    readonly property CorvanticActionStyle action_style: CorvanticActionStyle {}

    readonly property bool touch_layout: Qt.platform.os === "android" || Qt.platform.os === "ios"
    readonly property int touch_target_height: touch_layout ? 48 : 32
    readonly property int content_margin: touch_layout ? 12 : 8
    readonly property int header_height: touch_layout ? 48 : touch_target_height + content_margin
    readonly property int header_action_size: touch_layout ? 44 : touch_target_height
    readonly property int header_action_inset: touch_layout ? 4 : 0
    readonly property int bar_vertical_margin: touch_layout ? 4 : content_margin
    readonly property int section_target_height: touch_layout ? 38 : touch_target_height
    readonly property int body_font_size: touch_layout ? 15 : 13
    readonly property int caption_font_size: touch_layout ? 13 : 11
    readonly property int accessory_overlay_z: 100
    readonly property int modal_overlay_z: 1000
    // Qt 6.8 publishes no safe-area margins of a window; until it does the insets are zero.
    readonly property real top_system_inset: 0
    readonly property real bottom_system_inset: 0
    readonly property real left_system_inset: 0
    readonly property real right_system_inset: 0
    readonly property bool compact_terminal_header: touch_layout && showing_session && width > height

    property int active_section: 0
    property var navigation_history: []
    property bool showing_about: false
    property string open_session_id: ""
    readonly property var header_repository: corvantic_mirror.selected_repository
    readonly property string open_repository_id: header_repository && header_repository.repository_id
        ? header_repository.repository_id : ""
    readonly property bool session_open: open_session_id !== ""
    readonly property bool repository_open: open_repository_id !== ""
    readonly property bool showing_session: !showing_about && session_open && active_section === 0
    readonly property bool showing_repository: !showing_about && repository_open && active_section === 1
    readonly property bool drilled_in: showing_about || showing_session || showing_repository
    readonly property var section_labels: ["Sessions", "Repositories", "Usage and Quota"]

    readonly property bool _application_available: typeof corvantic_mobile_application !== "undefined"
        && corvantic_mobile_application !== null
    readonly property bool _pairing_available: typeof corvantic_pairing_controller !== "undefined"
        && corvantic_pairing_controller !== null

    component MobilePopupBackground: Rectangle {
        radius: 8
        color: KZR_Globals.theme.panel_background
        border.width: KZR_Globals.logical_line_width
        border.color: KZR_Globals.separator_line_emphasis
    }

    component Mobile_terminal_chrome_button: MobileTerminalChromeButton {
        touch_layout: window.touch_layout
        frame_inset: window.header_action_inset
        dark_outline_color: window.action_style.outline_color
    }

    component Mobile_header_icon_button: MobileHeaderIconButton {
        touch_layout: window.touch_layout
        frame_inset: window.header_action_inset
        dark_outline_color: window.action_style.outline_color
        action_size: window.header_action_size
        glyph_pixel_size: window.body_font_size + 4
    }

    function remember_page() {
        navigation_history = navigation_history.concat([{
            section: active_section,
            session_id: open_session_id,
            repository_id: open_repository_id
        }])
    }

    function open_session(session_id) {
        showing_about = false
        remember_page()
        corvantic_mirror.select_session(session_id)
        open_session_id = session_id
        active_section = 0
    }

    function open_repository(repository_id) {
        showing_about = false
        remember_page()
        if (open_repository_id !== repository_id)
            corvantic_mirror.select_repository(repository_id)
        active_section = 1
    }

    // Choosing the active section again only hides the About page: the drill-down stays.
    function select_section(section_index) {
        showing_about = false
        if (section_index === active_section)
            return
        corvantic_mirror.prepare_session_presentation("")
        navigation_history = []
        active_section = section_index
    }

    function reset_desktop_navigation() {
        showing_about = false
        navigation_history = []
        open_session_id = ""
        active_section = 0
    }

    function navigate_back() {
        if (showing_about) {
            showing_about = false
            return
        }
        // Leaving a loading presentation does not cancel the desktop's request.
        corvantic_mirror.prepare_session_presentation("")
        if (navigation_history.length > 0) {
            const previous = navigation_history[navigation_history.length - 1]
            navigation_history = navigation_history.slice(0, navigation_history.length - 1)
            if (open_repository_id !== previous.repository_id)
                corvantic_mirror.select_repository(previous.repository_id)
            if (open_session_id !== previous.session_id) {
                corvantic_mirror.select_session(previous.session_id)
                open_session_id = previous.session_id
            }
            active_section = previous.section
            return
        }
        if (showing_repository) {
            corvantic_mirror.select_repository("")
            return
        }
        if (showing_session) {
            corvantic_mirror.select_session("")
            open_session_id = ""
        }
    }

    Connections {
        target: corvantic_mirror

        function onDesktop_selection_changed() {
            window.reset_desktop_navigation()
        }

        // A launch takes the reader to the session once the desktop confirmed it exists.
        function onSession_started(session_id) {
            window.open_session(session_id)
        }

        // A restart may make the desktop select a successor without another open from the list.
        function onSelected_session_changed() {
            if (window.open_session_id === "")
                return
            const selected = corvantic_mirror.selected_session_id
            if (selected === "")
                window.open_session_id = ""
            else if (selected !== window.open_session_id)
                window.open_session_id = selected
        }
    }

    // The platform's back gesture and close requests unwind the interface first.
    onClosing: close => {
        if (_pairing_available && (corvantic_pairing_controller.error_text !== ""
                || corvantic_pairing_controller.scanner_visible)) {
            corvantic_pairing_controller.cancel()
            close.accepted = false
            return
        }
        if (drilled_in) {
            navigate_back()
            close.accepted = false
            return
        }
        if (Qt.platform.os === "android" && _application_available
                && corvantic_mobile_application.move_task_to_background())
            close.accepted = false
    }

    header: Item {
        id: connection_header_slot
        objectName: "mobile_connection_header_slot"
        implicitHeight: 0
    }

    StackLayout {
        id: section_stack
        objectName: "mobile_section_stack"
        anchors.fill: parent
        currentIndex: window.showing_about ? 3 : window.active_section

        StackLayout {
            id: sessions_stack
            objectName: "mobile_sessions_stack"
            currentIndex: window.session_open ? 1 : 0

            Item {
                objectName: "mobile_sessions_page_slot"

                MobileSessionsPage {
                    objectName: "mobile_sessions_page"
                    anchors.fill: parent
                    mirror: corvantic_mirror
                    action_states: corvantic_mirror.session_action_states
                        ? corvantic_mirror.session_action_states : ({})
                    body_font_size: window.body_font_size
                    caption_font_size: window.caption_font_size
                    content_margin: window.content_margin
                    touch_target_height: window.touch_target_height
                    onSession_opened: session_id => window.open_session(session_id)
                }
            }
            Item { objectName: "mobile_session_view_slot" }
        }

        StackLayout {
            id: repositories_stack
            objectName: "mobile_repositories_stack"
            currentIndex: window.repository_open ? 1 : 0

            Item { objectName: "mobile_repositories_page_slot" }
            Item { objectName: "mobile_repository_page_slot" }
        }

        Item { objectName: "mobile_usage_page_slot" }
        Item { objectName: "mobile_about_page_slot" }
    }

    footer: ColumnLayout {
        objectName: "mobile_footer"
        spacing: 0
        visible: !window.showing_about

        MobileSectionBar {
            objectName: "mobile_section_bar"
            Layout.fillWidth: true
            section_labels: window.section_labels
            active_section: window.active_section
            touch_target_height: window.section_target_height
            caption_font_size: window.caption_font_size
            bottom_system_inset: window.bottom_system_inset
            left_system_inset: window.left_system_inset
            right_system_inset: window.right_system_inset
            onSection_selected: section_index => window.select_section(section_index)
        }
    }
}
