pragma Singleton
import QtQuick
import KZR_Framework.Private 1.0 as Private

// Colours, metrics and font families of every framework component and of the phone interface.
// Everything below the switches follows dark_mode, which only the host writes.
QtObject {
    id: root

    readonly property QtObject startup_manager: typeof kzr_startup_manager !== "undefined" ? kzr_startup_manager : null
    readonly property QtObject startup_utils: typeof kzr_startup_utils !== "undefined" ? kzr_startup_utils : null
    readonly property QtObject startup_provider_color_service: typeof kzr_startup_provider_color_service !== "undefined" ? kzr_startup_provider_color_service : null
    property bool dark_mode: false
    property real animation_speed_factor: 1
    property QtObject manager: startup_manager
    property QtObject utils: startup_utils
    property QtObject provider_color_service: startup_provider_color_service
    readonly property real logical_line_width: 1
    readonly property real control_radius: 4
    readonly property color bright_red: "#eb1c23"

    readonly property string font_quvo_name: Private.KZR_FontFamilies.quvo
    readonly property string font_quvo_medium_name: Private.KZR_FontFamilies.quvo_medium
    readonly property string font_mono_name: Private.KZR_FontFamilies.mono
    readonly property string font_jetbrains_mono_name: Private.KZR_FontFamilies.jetbrains_mono
    readonly property string font_fa7_regular_name: Private.KZR_FontFamilies.fa7_regular
    readonly property string font_fa7_solid_name: Private.KZR_FontFamilies.fa7_solid
    readonly property string font_fa7_brands_name: Private.KZR_FontFamilies.fa7_brands
    readonly property string font_symbols_name: Private.KZR_FontFamilies.symbols

    readonly property var light_palette: ({
        text_primary: "#ff6d6f72",
        text_on_surface: "#ffffffff",
        surface_bright: "#ffeaeaea",
        surface_light: "#ffdadada",
        titlebar_surface: "#ff637980",
        panel_background: "#ffe1e7ea",
        panel_background_alt: "#ffbdc0c3",
        window_background: "#ffe1e7ea",
        status_progress: "#ff6a7fad",
        text_disabled: "#ffaaaaaa",
        highlight_modified: "#ffffda",
        highlight_error: "#ffcccc",
        highlight_combo: "#f2ebba",
        accent_blue_soft: "#badaef",
        accent_blue: "#638ceb",
        accent_red_light: "#ff9396",
        accent_red_bold: "#ef494e",
        accent_orange: "#e8a040",
        status_active_bg: "#4d5a9a5a",
        status_blocked_bg: "#4da05050",
        elevator: "#a0c0ef",
        button_pressed: "#ffbabfcf",
        button_hover: "#ffdadaef"
    })
    readonly property var dark_palette: ({
        text_primary: "#ffe6e6e6",
        text_on_surface: "#ffe6e6e6",
        surface_bright: "#ff2c2c2c",
        surface_light: "#ff353535",
        titlebar_surface: "#ff202020",
        panel_background: "#ff202020",
        panel_background_alt: "#ff292929",
        window_background: "#ff181818",
        status_progress: "#ff707070",
        text_disabled: "#ff858585",
        highlight_modified: "#664a3d18",
        highlight_error: "#66b03a3a",
        highlight_combo: "#665a5324",
        accent_blue_soft: "#ff4b5664",
        accent_blue: "#ff8094b0",
        accent_red_light: "#ffcf6669",
        accent_red_bold: "#fff05b60",
        accent_orange: "#ffc87840",
        status_active_bg: "#4d4a7a4a",
        status_blocked_bg: "#4d8b4545",
        elevator: "#ff424242",
        button_pressed: "#ff434343",
        button_hover: "#ff505050"
    })
    readonly property var theme: dark_mode ? dark_palette : light_palette

    readonly property color surface_button_base: dark_mode ? theme.surface_bright : "#ffffff"
    readonly property color surface_button_disabled: dark_mode ? Qt.tint(theme.surface_light, "#14ffffff") : "#7fcacaca"
    readonly property color panel_alt_button_base: dark_mode ? theme.panel_background_alt : "#ffffff"
    readonly property color panel_alt_button_hover: dark_mode ? Qt.lighter(theme.panel_background_alt, 1.2) : "#eaeaff"
    readonly property color panel_alt_button_checked: dark_mode ? Qt.darker(theme.panel_background_alt, 0.9) : "#f5f5f5"
    readonly property color panel_alt_button_border: dark_mode ? Qt.lighter(theme.panel_background_alt, 1.6) : "#7f7f7f"
    readonly property color primary_text: dark_mode ? theme.text_on_surface : theme.text_primary
    readonly property color secondary_text: dark_mode ? theme.text_on_surface : "#666666"
    readonly property color disabled_text: dark_mode ? theme.text_disabled : "#808080"
    readonly property color strong_text: dark_mode ? theme.text_on_surface : "#ff000000"
    readonly property color icon_text: dark_mode ? theme.text_on_surface : theme.text_primary
    readonly property color status_bar_background: dark_mode ? theme.panel_background : "#ff6d6f72"
    readonly property color status_bar_hover: dark_mode ? Qt.tint(status_bar_background, "#38ffffff") : theme.button_hover
    readonly property color status_bar_pressed: dark_mode ? Qt.tint(status_bar_background, "#47ffffff") : theme.button_pressed
    readonly property color status_bar_font: dark_mode ? theme.text_on_surface : theme.highlight_combo
    readonly property color status_bar_splitter: dark_mode ? Qt.lighter(theme.panel_background, 1.8) : "#1fffffff"
    readonly property color status_bar_label: dark_mode ? theme.text_on_surface : "#ffffffff"
    readonly property color status_bar_separator: dark_mode ? Qt.tint(theme.panel_background, "#19ffffff") : "#00ffffff"
    readonly property color separator_line: separator_line_color(theme.panel_background, 0)
    readonly property color separator_line_emphasis: separator_line_color(theme.panel_background, 1)
    readonly property color control_focus: theme.accent_blue
    readonly property color selection_text: dark_mode ? theme.text_on_surface : "#ffffff"
    readonly property color window_overlay: dark_mode ? Qt.tint(theme.window_background, "#14ffffff") : Qt.tint(theme.window_background, "#14000000")
    readonly property color switch_thumb_enabled: dark_mode ? Qt.tint(theme.surface_light, "#bfffffff") : "#ffffff"
    readonly property color switch_thumb_disabled: dark_mode ? theme.surface_light : "#f8f8f8"
    readonly property color switch_thumb_pressed: dark_mode ? Qt.tint(theme.surface_light, "#99ffffff") : "#cccccc"
    readonly property color switch_thumb_hover: dark_mode ? Qt.tint(theme.surface_light, "#d1ffffff") : "#eaeaff"
    readonly property color switch_rail_on: "#4472c4"
    readonly property color switch_border: dark_mode ? Qt.tint(theme.surface_light, "#66ffffff") : theme.surface_light
    readonly property color switch_forced_label: dark_mode ? Qt.tint(theme.status_progress, "#4dffffff") : "#888844"
    readonly property color panel_move_hover_light: "#eaeaff"
    readonly property color panel_button_base: dark_mode ? theme.panel_background : theme.surface_bright
    readonly property color panel_soft_background: dark_mode ? theme.panel_background : "#55ffffff"
    readonly property color panel_title_text: dark_mode ? theme.text_on_surface : "#aa000000"
    readonly property color panel_border: dark_mode ? Qt.lighter(theme.panel_background, 1.6) : theme.text_disabled
    readonly property color panel_primary_background: theme.panel_background
    readonly property color panel_title_background: dark_mode ? theme.panel_background : "#fff0f0f0"
    readonly property color header_bar_background: dark_mode ? theme.panel_background : theme.surface_bright
    readonly property string branding_logo_source: dark_mode ? "qrc:/rc/sembranova_logo_dark.png" : "qrc:/rc/sembranova_logo.png"
    readonly property color combo_indicator_pressed: dark_mode ? Qt.lighter(theme.surface_bright, 1.2) : surface_button_base
    readonly property color combo_highlight_light: Qt.tint(theme.surface_bright, "#3388aaff")
    readonly property color titlebar_background: theme.titlebar_surface
    readonly property color titlebar_foreground: theme.text_on_surface
    readonly property color titlebar_button_hover: dark_mode ? Qt.tint(titlebar_background, "#38ffffff") : Qt.tint(titlebar_background, "#38000000")
    readonly property color titlebar_button_pressed: dark_mode ? Qt.tint(titlebar_background, "#47ffffff") : Qt.tint(titlebar_background, "#47000000")
    readonly property color chrome_content_overlay: dark_mode ? theme.window_background : "transparent"
    readonly property color text_field_border_idle: dark_mode ? Qt.lighter(theme.surface_light, 1.2) : Qt.darker(theme.surface_light, 1.05)
    readonly property color combo_background_idle: dark_mode ? theme.surface_bright : "#cbd3d6"
    readonly property color combo_popup_item_highlight: dark_mode ? theme.status_progress : combo_highlight_light
    readonly property color combo_popup_item_idle: dark_mode ? theme.panel_background : theme.surface_bright
    readonly property color combo_level_highlight: dark_mode ? Qt.lighter(theme.panel_background, 1.65) : combo_highlight_light
    readonly property color level_combo_label_border: dark_mode ? Qt.lighter(theme.panel_background_alt, 1.4) : theme.button_hover
    readonly property color level_combo_label_background: dark_mode ? theme.panel_background_alt : "white"
    readonly property color tab_background_selected: dark_mode ? panel_title_background : panel_primary_background
    readonly property color tab_background_inactive: dark_mode ? panel_soft_background : panel_title_background
    readonly property color tab_text_selected: dark_mode ? "#ffffff" : "#000000"
    readonly property color tab_text_inactive: disabled_text
    readonly property color tab_close_button_base: dark_mode ? Qt.lighter(theme.surface_light, 1.35) : theme.surface_light
    readonly property color tab_close_button_base_selected: dark_mode ? Qt.lighter(theme.surface_light, 1.35) : theme.surface_bright
    readonly property color link_hover_overlay: dark_mode ? Qt.rgba(0.46, 0.62, 0.9, 0.38) : Qt.rgba(0.22, 0.46, 0.9, 0.32)
    readonly property color link_flash_overlay: dark_mode ? Qt.rgba(0.46, 0.62, 0.9, 0.6) : Qt.rgba(0.2, 0.44, 0.9, 0.5)
    readonly property color log_meta_text: dark_mode ? Qt.lighter(theme.text_disabled, 1.3) : "#6B7280"
    readonly property color log_selection_highlight: dark_mode ? Qt.tint(theme.panel_background_alt, "#1f4d70b3") : "#d0e0ff"
    readonly property color splitter_hover: Qt.alpha(theme.accent_blue, 0.55)
    readonly property color side_column_scrollbar_thumb: dark_mode ? theme.accent_blue : Qt.darker(theme.accent_blue, 1.15)
    readonly property color tab_insertion_caret: dark_mode ? Qt.rgba(0.55, 0.7, 0.95, 0.95) : Qt.rgba(0.2, 0.45, 0.85, 0.95)

    readonly property int control_height: 30
    readonly property real reference_font_size_px: 14
    readonly property int side_column_spacing: 10
    readonly property int max_side_columns: 4

    // The level is compared strictly: the string "1" is not the emphasised line.
    function separator_line_color(base_color, level) {
        if (dark_mode)
            return level === 1 ? Qt.lighter(base_color, 2.1) : Qt.lighter(base_color, 2)
        return level === 1 ? Qt.darker(base_color, 1.3) : Qt.darker(base_color, 1.18)
    }

    function control_edge(enabled, focused, hovered) {
        if (enabled && focused)
            return control_focus
        if (enabled && hovered)
            return Qt.tint(separator_line_emphasis, Qt.rgba(control_focus.r, control_focus.g, control_focus.b, 0.28))
        return separator_line_emphasis
    }

    function input_edge(enabled, focused, hovered) {
        if (enabled && focused)
            return control_focus
        if (enabled && hovered)
            return Qt.tint(separator_line_emphasis, Qt.rgba(control_focus.r, control_focus.g, control_focus.b, 0.5))
        return separator_line_emphasis
    }

    function panel_alt_button_hover_color(base) {
        return dark_mode ? Qt.lighter(base, 1.15) : panel_move_hover_light
    }
}
