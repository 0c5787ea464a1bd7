import QtQuick

// Names the mode a click asks for; the host owns dark_mode and answers toggle_requested.
KZR_TitleBarRoundButton {
    id: control

    property bool dark_mode: false
    property string dark_label: "D"
    property string light_label: "L"
    property string dark_tooltip_text: "Switch to dark mode"
    property string light_tooltip_text: "Switch to light mode"

    signal toggle_requested()

    label: control.dark_mode ? control.light_label : control.dark_label
    tooltip_text: control.dark_mode ? control.light_tooltip_text : control.dark_tooltip_text

    onClicked: control.toggle_requested()
}
