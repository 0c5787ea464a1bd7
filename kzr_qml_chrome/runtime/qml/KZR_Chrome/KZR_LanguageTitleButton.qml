import QtQuick

// Names the active language; the tooltip is that of the language a click switches to. The
// host owns primary_active and answers toggle_requested.
KZR_TitleBarRoundButton {
    id: control

    property string primary_label: "DE"
    property string secondary_label: "EN"
    property bool primary_active: true
    property string primary_tooltip_text: "Switch language"
    property string secondary_tooltip_text: "Switch language"

    signal toggle_requested()

    label: control.primary_active ? control.primary_label : control.secondary_label
    tooltip_text: control.primary_active ? control.secondary_tooltip_text
                                         : control.primary_tooltip_text

    onClicked: control.toggle_requested()
}
